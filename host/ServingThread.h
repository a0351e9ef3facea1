#pragma once
// One of the server's threads: its event loop, the connections it serves,
// its accepting on every listener, its timers (the deadline sweep, the
// accept backoff) and its start and halt. A connection lives on the thread
// that took it from its listener or was handed it, and is touched by no
// other thread but through the loop's posts.

#include "host/Exchange.h"
#include "host/Listener.h"
#include "host/loop/EventLoop.h"

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct ServerState;
class ConnectionBase;
class Accepter;

class ServingThread {
 public:
  using Threads = std::vector<std::unique_ptr<ServingThread>>;

  // The most connections a thread takes from a listener in one turn, so
  // that a burst spreads over the threads.
  static constexpr unsigned kAcceptsPerTurn = 16;

  // Throws std::system_error when its loop cannot be made. Takes
  // connections from every listener; threads (this one among them, the
  // number-th from 0) is where a burst of them is spread.
  ServingThread(ServerState& state, const std::vector<Listener>& listeners, const Threads& threads,
                unsigned number);
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Begins accepting and the sweep, and runs the loop on a thread of its own.
  void Start();
  // Serves fd (accepted from listener, from peer) on this thread; from any
  // thread.
  void HandOver(int fd, std::string peer, const Listener& listener);
  // The stop's end: stops accepting, ends every connection and the loop;
  // from any thread. Join waits for it.
  void Halt();
  void Join();

  // The connections it serves, for whoever hands out new ones.
  unsigned Connections() const { return connectionCount_.load(std::memory_order_relaxed); }

  // For the thread's connections.
  ServerState& State() { return state_; }
  // Its place among the server's threads, from 0.
  unsigned Number() const { return number_; }
  EventLoop& Loop() { return loop_; }
  ThreadRooms& Rooms() { return rooms_; }
  // What a read takes the bytes into before they are parsed; shared by the
  // thread's connections, so that an idle connection holds none.
  std::span<char> ReadRoom() { return readRoom_; }
  // Whether one turn of accepts on every thread could fill the table,
  // where the oldest connection without a head yields to each newcomer.
  bool TableNearlyFull() const;
  void Link(ConnectionBase& connection);
  void Unlink(ConnectionBase& connection);

 private:
  friend class Accepter;
  // Serves fd on this thread; on this thread.
  void Serve(int fd, std::string peer, const Listener& listener);
  // Spreads a connection this thread took: to the least loaded thread.
  void Place(int fd, std::string peer, const Listener& listener);
  void Sweep();

  ServerState& state_;
  const Threads& threads_;
  const unsigned number_;
  EventLoop loop_;
  std::vector<std::unique_ptr<Accepter>> accepters_;
  std::atomic<unsigned> connectionCount_{0};
  ConnectionBase* connections_ = nullptr;  // the head of the thread's list
  bool halted_ = false;                    // the stop's end: nothing is started any more
  ThreadRooms rooms_;
  std::array<char, 64 * 1024> readRoom_;
  std::thread thread_;
};

// Takes the connections the system completed already on listener and
// hands them to the threads in turn (a stop, before the port is left).
void TakeQueued(const Listener& listener, const ServingThread::Threads& threads, std::size_t& turn);

}  // namespace host
