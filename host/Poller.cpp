#include "host/Poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace host {

namespace {
// Ready descriptors taken at a time, and batches per turn of the event
// loop: while connections keep becoming ready the set is asked again
// (cheaper than a wait through the loop), and after kRounds the loop's
// other work (accepts, timers, posts) has its turn.
constexpr int kBatch = 128;
constexpr int kRounds = 4;
}  // namespace

Poller::Poller(boost::asio::io_context& io) : fd_(epoll_create1(EPOLL_CLOEXEC)), set_(io) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  set_.assign(fd_);
}

Poller::~Poller() {
  boost::system::error_code ignored;
  set_.close(ignored);  // closes fd_
}

bool Poller::Watch(int fd, Pollable& target) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &target;
  return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Poller::Forget(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Start() { Wait(); }

void Poller::Stop() {
  boost::system::error_code ignored;
  set_.cancel(ignored);
}

void Poller::Wait() {
  set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [this](boost::system::error_code ec) {
                    if (ec) return;
                    epoll_event events[kBatch];
                    for (int round = 0; round < kRounds; ++round) {
                      const int n = epoll_wait(fd_, events, kBatch, 0);
                      if (n <= 0) break;
                      // A target can only end itself here (others are ended
                      // through posts), and its memory lasts until its
                      // posted completions ran: every entry is live.
                      for (int i = 0; i < n; ++i) {
                        static_cast<Pollable*>(events[i].data.ptr)->OnReady(events[i].events);
                      }
                    }
                    Wait();
                  });
}

}  // namespace host
