#pragma once
// A time as RFC 3339 in UTC, to the second ("2026-12-31T08:23:00Z"), by
// <chrono>'s calendar: whatever TZ says, and without gmtime's static state.

#include <chrono>
#include <cstdio>
#include <string>

namespace platform::text {

inline std::string formatUtcTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto second = floor<seconds>(at);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  char out[32];
  const int length = std::snprintf(
      out, sizeof(out), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  return std::string(out, static_cast<std::size_t>(length));
}

}  // namespace platform::text
