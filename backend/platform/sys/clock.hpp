#pragma once
// The clocks and the pause that time-dependent code reads through one
// object, so that a test can stand in for the system's.

#include <chrono>
#include <thread>

namespace platform::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: the times shown.
  virtual std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now();
  }
  // The monotonic clock: ages, pauses and expiries, which a step of the wall
  // clock must not move.
  virtual std::chrono::steady_clock::time_point steadyNow() const {
    return std::chrono::steady_clock::now();
  }
  virtual void sleep(std::chrono::milliseconds pause) const { std::this_thread::sleep_for(pause); }

  static const Clock& system() {
    static const Clock clock;
    return clock;
  }
};

}  // namespace platform::sys
