#pragma once
// A clock whose readings and pauses a test sets: each function left empty
// falls back to the system's.

#include <chrono>
#include <functional>

#include "platform/sys/clock.hpp"

namespace testing_support {

class TestClock final : public platform::sys::Clock {
 public:
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<void(std::chrono::milliseconds)> pause;

  std::chrono::system_clock::time_point now() const override {
    return wall ? wall() : Clock::now();
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return steady ? steady() : Clock::steadyNow();
  }
  void sleep(std::chrono::milliseconds d) const override { pause ? pause(d) : Clock::sleep(d); }
};

}  // namespace testing_support
