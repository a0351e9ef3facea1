/*
 * Measures many URLs at the same time, one thread for each URL, and returns one result per URL in
 * the order given. Workers put their results into a shared block under its mutex and wake the
 * calling thread, which starts the next URL as places free up. A worker that overruns its deadline
 * is detached and its URL gets an error result instead.
 */
#include "client/SoapTimeFleet.h"

#include "client/SoapTimeMeasure.h"
#include "platform/com/Runtime.h"
#include "xmlservices/XmlServices.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace soaptime {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A measurement still running this long after its budget is stuck (parsing
// a costly reply, which the transport's timeout does not cover).
constexpr auto kStuckGrace = std::chrono::milliseconds(250);

tarvo::UrlResult ResultOf(const Measurement& m, double seconds) {
  tarvo::UrlResult r;
  r.url = m.shownUrl;
  r.seconds = seconds;
  // A failed measurement leaves the estimate and sample fields at their defaults.
  if (m.failure) {
    r.error = m.failure->text;
    r.noReply = m.failure->noReply;
    r.failureCode = m.failure->code;
    return r;
  }
  r.estimate = m.estimate;
  r.remoteSecond = m.remoteSecond;
  r.remoteText = m.remoteText;
  r.samples = m.samples;
  return r;
}

// What the workers and the thread that waits for them share; a worker given
// up keeps it alive until it ends.
struct Shared {
  std::mutex mutex;
  std::condition_variable done;
  // Indexed like the URL list; an empty slot means that URL has no outcome yet.
  std::vector<std::optional<tarvo::UrlResult>> results;
};

tarvo::UrlResult MeasureOne(const std::string& url, int samples, SteadyClock::time_point start,
                            std::chrono::milliseconds budget) {
  // COM is initialised per thread, so each worker does it for itself and balances it with
  // CoUninitialize after a success.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    tarvo::UrlResult r;
    r.url = xmlservices::UrlForDisplay(url);
    r.error = "Unable to initialize the application";
    return r;
  }
  const Measurement m = Measure(url, samples, budget);
  CoUninitialize();
  return ResultOf(m, std::chrono::duration<double>(SteadyClock::now() - start).count());
}

}  // namespace

// parallel must be at least 1, or no worker starts and the wait has nothing to end it.
FleetRun MeasureAll(const std::vector<std::string>& urls, int samples, int parallel,
                    std::chrono::milliseconds budget) {
  auto shared = std::make_shared<Shared>();
  shared->results.resize(urls.size());
  struct Running {
    std::size_t index;
    SteadyClock::time_point start;
    SteadyClock::time_point giveUpAt;
    std::thread thread;
  };
  std::vector<Running> running;
  FleetRun run;
  std::size_t next = 0;
  std::unique_lock lock(shared->mutex);
  while (next < urls.size() || !running.empty()) {
    while (next < urls.size() && running.size() < static_cast<std::size_t>(parallel)) {
      const auto start = SteadyClock::now();
      // The worker owns copies of the URL and the shared pointer, because once detached it may
      // outlive this call and the caller's list. With a budget of 1000 ms it is given up 1250 ms
      // after start.
      running.push_back(
          {next, start, start + budget + kStuckGrace,
           std::thread([shared, url = urls[next], index = next, samples, start, budget] {
             tarvo::UrlResult result = MeasureOne(url, samples, start, budget);
             std::lock_guard guard(shared->mutex);
             shared->results[index] = std::move(result);
             shared->done.notify_all();
           })});
      ++next;
    }
    SteadyClock::time_point wakeAt = SteadyClock::time_point::max();
    for (const Running& r : running) wakeAt = std::min(wakeAt, r.giveUpAt);
    // Waiting releases the mutex, which lets workers store results. An early wake-up does no harm,
    // as the pass below checks each slot and deadline again.
    shared->done.wait_until(lock, wakeAt);
    const auto now = SteadyClock::now();
    std::erase_if(running, [&](Running& r) {
      // The result is looked at before the deadline, so one that came in late but before this pass
      // still counts.
      if (shared->results[r.index]) {
        // It has handed in its result and only has to end: the lock is
        // let go while it does.
        lock.unlock();
        r.thread.join();
        lock.lock();
        return true;
      }
      if (now < r.giveUpAt) return false;
      // A thread must be joined or detached before its entry is erased; destroying a joinable
      // std::thread terminates the program.
      r.thread.detach();
      tarvo::UrlResult stuck;
      stuck.url = xmlservices::UrlForDisplay(urls[r.index]);
      stuck.error = StuckText(stuck.url, budget);
      stuck.noReply = true;
      stuck.seconds = std::chrono::duration<double>(now - r.start).count();
      shared->results[r.index] = std::move(stuck);
      // Tells the caller that a detached worker may still be running after the return.
      run.abandoned = true;
      return true;
    });
  }
  // Each slot is filled by now: an entry leaves running only with a result in place.
  for (auto& result : shared->results) run.results.push_back(std::move(*result));
  return run;
}

}  // namespace soaptime
