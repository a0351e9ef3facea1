// The thread's event loop: the rules of readiness its connections rely on
// (more ready entries than one wait takes; an entry ended while its event
// waits in the batch), posts from other threads, and timers.

#include "host/loop/EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

// An eventfd the loop watches, counting the events it is told of.
struct Ready final : Pollable {
  Ready() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Ready() {
    if (fd >= 0) close(fd);
  }
  void Fire() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void OnReady(std::uint32_t) override {
    ++events;
    if (closed) ++eventsWhileClosed;
    if (onReady) onReady(*this);
  }
  int fd;
  int events = 0;
  int eventsWhileClosed = 0;
  bool closed = false;
  std::function<void(Ready&)> onReady;
};

TEST(EventLoopTest, ReadyEntriesBeyondOneWaitComeWithTheNextWaits) {
  EventLoop loop;
  constexpr int kCount = 2 * EventLoop::kReadyBatch + 44;
  std::vector<std::unique_ptr<Ready>> all;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(std::make_unique<Ready>());
    ASSERT_TRUE(loop.Watch(all.back()->fd, *all.back()));
    all.back()->Fire();
  }
  // Edge-triggered: each entry comes once, and the ones a wait cannot take
  // stay ready for the next, without a new edge.
  for (int turn = 0; turn < 3; ++turn) loop.Turn(0ms);
  int once = 0;
  for (const auto& r : all) once += r->events == 1;
  EXPECT_EQ(once, kCount);
  loop.Turn(0ms);
  int events = 0;
  for (const auto& r : all) events += r->events;
  EXPECT_EQ(events, kCount) << "no entry is told twice of one edge";
}

TEST(EventLoopTest, AnEntryEndedWhileItsEventWaitsInTheBatchIsNotFreedUnderIt) {
  EventLoop loop;
  auto first = std::make_shared<Ready>();
  auto second = std::make_shared<Ready>();
  std::shared_ptr<Ready> owners[] = {first, second};
  std::weak_ptr<Ready> watched[] = {first, second};
  first.reset();
  second.reset();
  // Whichever is told first ends the other: its descriptor closed (which
  // takes it out of the set) and its object handed to the loop, as a
  // connection ends another through the table.
  for (int i = 0; i < 2; ++i) {
    owners[i]->onReady = [&, other = 1 - i](Ready& self) {
      if (self.closed || !owners[other]) return;
      Ready& victim = *owners[other];
      close(victim.fd);
      victim.fd = -1;
      victim.closed = true;
      loop.Release(std::move(owners[other]));
    };
    ASSERT_TRUE(loop.Watch(owners[i]->fd, *owners[i]));
    owners[i]->Fire();
  }
  loop.Turn(0ms);
  const int ended = owners[0] ? 1 : 0;
  ASSERT_FALSE(owners[ended]) << "one of them ended the other";
  EXPECT_TRUE(watched[ended].expired()) << "freed once the batch was over";
  EXPECT_EQ(owners[1 - ended]->events, 1);
}

TEST(EventLoopTest, WorkPostedFromAnotherThreadWakesTheWait) {
  EventLoop loop;
  bool ran = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    loop.Post([&] { ran = true; });
  });
  const auto start = EventLoop::Clock::now();
  while (!ran && EventLoop::Clock::now() - start < 5s) loop.Turn(10s);
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(EventLoop::Clock::now() - start, 5s) << "the post ended the wait";
}

TEST(EventLoopTest, TimersRunWhenDueInOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> ran;
  const auto start = EventLoop::Clock::now();
  loop.After(40ms, [&] { ran.push_back(2); });
  loop.After(20ms, [&] { ran.push_back(1); });
  const auto cancelled = loop.After(30ms, [&] { ran.push_back(0); });
  loop.Cancel(cancelled);
  loop.After(60ms, [&] {
    ran.push_back(3);
    loop.Stop();
  });
  loop.Run();  // the wait's timeout is the nearest timer's
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(EventLoop::Clock::now() - start, 60ms);
}

TEST(EventLoopTest, SoonWorkThatQueuesMoreLetsTheSetBeAskedBetween) {
  EventLoop loop;
  Ready ready;
  ASSERT_TRUE(loop.Watch(ready.fd, ready));
  int rounds = 0;
  std::function<void()> again = [&] {
    ++rounds;
    loop.Soon(again);
  };
  loop.Soon(again);
  ready.Fire();
  loop.Turn(0ms);
  loop.Turn(0ms);
  EXPECT_EQ(ready.events, 1) << "ready entries do not wait behind work that keeps queueing";
  EXPECT_EQ(rounds, 2);
}

TEST(EventLoopTest, LaterWorkRunsOnePieceATurnBehindWhatIsReady) {
  EventLoop loop;
  Ready ready;
  ASSERT_TRUE(loop.Watch(ready.fd, ready));
  loop.Turn(0ms);  // the channel's first edge: writable
  const int before = ready.events;
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) {
    loop.Later([&, i] {
      order.push_back(i);
      ready.Fire();  // a request arrives while the costly work runs
    });
  }
  const auto start = EventLoop::Clock::now();
  for (int turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    loop.Turn(10s);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(turn)) << "one piece a turn";
    EXPECT_EQ(ready.events - before, turn - 1) << "what became ready came before the next piece";
  }
  EXPECT_LT(EventLoop::Clock::now() - start, 5s) << "no turn waited while work was queued";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace host
