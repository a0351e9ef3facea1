#include "platform/win32/Win32.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace {

std::mutex g_sourceMutex;
std::function<SYSTEMTIME()> g_source;
// Whether g_source is set: every reply reads the time, on every thread, and
// without a source set that takes no lock (one shared mutex is a cache line
// the threads pass around on every call).
std::atomic<bool> g_sourced{false};

SYSTEMTIME FromClock(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<milliseconds>(now - day)};
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(static_cast<int>(date.year()));
  t.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
  t.wDayOfWeek = static_cast<WORD>(weekday{day}.c_encoding());
  t.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
  t.wHour = static_cast<WORD>(clock.hours().count());
  t.wMinute = static_cast<WORD>(clock.minutes().count());
  t.wSecond = static_cast<WORD>(clock.seconds().count());
  t.wMilliseconds = static_cast<WORD>(clock.subseconds().count());
  return t;
}

}  // namespace

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  if (g_sourced.load(std::memory_order_acquire)) {
    std::function<SYSTEMTIME()> source;
    {
      std::lock_guard lock(g_sourceMutex);
      source = g_source;
    }
    if (source) {
      *time = source();
      return;
    }
  }
  // system_clock counts Unix time, which is UTC.
  *time = FromClock(std::chrono::system_clock::now());
}

namespace win32 {

void SetSystemTimeSource(std::function<SYSTEMTIME()> source) {
  std::lock_guard lock(g_sourceMutex);
  g_source = std::move(source);
  g_sourced.store(static_cast<bool>(g_source), std::memory_order_release);
}

}  // namespace win32
