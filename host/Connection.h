#pragma once
// One accepted connection on its thread: its bytes in and out through its
// transport, its phases and their deadlines in the connection table. What
// its requests mean is the exchange's (Exchange.h).

#include "host/ConnectionTable.h"
#include "host/Listener.h"
#include "host/loop/EventLoop.h"

#include <string>

namespace host {

class ServingThread;

// What every connection is to its thread: an entry in its list, and the
// clocks the sweep looks at.
class ConnectionBase : public Pollable {
 public:
  ConnectionBase() = default;
  virtual ~ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Closes the connection now (it leaves its thread's list at once).
  virtual void End() = 0;

  ConnectionBase* Next() const { return next_; }
  const ConnectionRecord& Record() const { return record_; }
  Clock::time_point LastActivity() const { return lastActivity_; }

 protected:
  ConnectionRecord record_;
  Clock::time_point lastActivity_ = Clock::now();

 private:
  friend class ServingThread;
  ConnectionBase* prev_ = nullptr;
  ConnectionBase* next_ = nullptr;
};

// Serves fd, accepted from listener, from peer (its numeric address), on
// thread; called there.
void ServeConnection(ServingThread& thread, int fd, std::string peer, const Listener& listener);

}  // namespace host
