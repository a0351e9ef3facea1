#include "platform/win32/Win32.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace {

std::mutex g_sourceMutex;
std::function<SYSTEMTIME()> g_source;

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
  std::function<SYSTEMTIME()> source;
  {
    std::lock_guard lock(g_sourceMutex);
    source = g_source;
  }
  // system_clock counts Unix time, which is UTC.
  *time = source ? source() : FromClock(std::chrono::system_clock::now());
}

namespace win32 {

void SetSystemTimeSource(std::function<SYSTEMTIME()> source) {
  std::lock_guard lock(g_sourceMutex);
  g_source = std::move(source);
}

}  // namespace win32
