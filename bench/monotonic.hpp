#pragma once
// The load programs' clock: nanoseconds of CLOCK_MONOTONIC, cheap to read
// per event and comparable across their threads.

#include <time.h>

#include <cstdint>

namespace bench {

inline std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace bench
