#pragma once
// Waiting in a test for what another thread or process does: a bound for a
// broken build, never a figure the test checks.

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Whether `done` holds within `within`, looked at every `every`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  for (const auto until = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(every)) {
    if (done()) return true;
  }
  return done();
}

}  // namespace testing_support
