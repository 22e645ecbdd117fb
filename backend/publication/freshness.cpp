// How long a cache in front may keep the published documents: until the
// refresh task's current pause ends, as no list can change before then.

#include <algorithm>
#include <array>
#include <string>

#include "publication/publication.hpp"

namespace dealfeed {

namespace {

using std::chrono::steady_clock;

// A pause is drawn from 60 to 90 s; a longer one (a test's) is promised no
// more than this, which is merely shorter than the truth.
constexpr int kLongestMaxAge = 90;

// A cache may serve the list it holds while it asks for a new one, for as
// long as a cycle takes (a few upstream round trips, each bound by the
// client's 30 s); and while the service cannot be reached, for as long as
// /healthz would still call a list fresh (10 minutes).
constexpr int kStaleWhileRevalidate = 30;
constexpr int kStaleIfError = 600;

// Every value there can be, made once: an answer borrows its header from here.
const std::array<std::string, kLongestMaxAge + 1>& cacheControls() {
  static const auto values = [] {
    std::array<std::string, kLongestMaxAge + 1> out;
    for (int age = 0; age <= kLongestMaxAge; ++age) {
      out[age] = "public, max-age=" + std::to_string(age) +
                 ", stale-while-revalidate=" + std::to_string(kStaleWhileRevalidate) +
                 ", stale-if-error=" + std::to_string(kStaleIfError);
    }
    return out;
  }();
  return values;
}

}  // namespace

platform::http::Borrowed Publications::cacheControl() const {
  const std::int64_t endsAt = pauseEndsAt_.load(std::memory_order_relaxed);
  long long age = 0;
  if (endsAt != 0) {
    const steady_clock::time_point end(
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(endsAt)));
    const auto left = end - clock_->steadyNow();
    age = std::chrono::floor<std::chrono::seconds>(left).count();
  }
  age = std::clamp<long long>(age, 0, kLongestMaxAge);
  return platform::http::Borrowed{cacheControls()[static_cast<std::size_t>(age)]};
}

void Publications::cycleBegins() {
  pauseEndsAt_.store(0, std::memory_order_relaxed);
}

void Publications::pauseBegins(std::chrono::seconds pause) {
  const auto endsAt = clock_->steadyNow() + pause;
  pauseEndsAt_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(endsAt.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

}  // namespace dealfeed
