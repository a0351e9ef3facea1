#pragma once
// A thread's own epoll set for its plain TCP connections. Each connection
// is registered once, edge-triggered, and the whole set waits in the
// thread's event loop as one descriptor. Asio re-arms a descriptor with
// epoll_ctl on every readiness wait, one system call per request; here a
// batch of ready connections costs one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>

namespace host {

// What the set tells of a descriptor it watches.
class Pollable {
 public:
  // events: the epoll bits that fired (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...).
  virtual void OnReady(std::uint32_t events) = 0;

 protected:
  ~Pollable() = default;
};

class Poller {
 public:
  explicit Poller(boost::asio::io_context& io);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches fd for input, output and the peer's close until fd is closed
  // or forgotten; target must outlive that. False (errno set) when the set
  // refuses it.
  bool Watch(int fd, Pollable& target);
  // Stops watching fd, which stays open.
  void Forget(int fd);
  // Waits for ready descriptors in the event loop and calls their targets,
  // until Stop.
  void Start();
  // Ends the wait, so that the event loop can run out.
  void Stop();

 private:
  void Wait();

  int fd_;
  boost::asio::posix::stream_descriptor set_;
};

}  // namespace host
