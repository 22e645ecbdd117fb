#pragma once
// How fast each published topic's score grows. At each publication the
// tracker takes every listed topic's score; score_per_hour compares a
// topic's score now with the oldest of its samples of the last 60 minutes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/model.hpp"

namespace dealfeed {

// A topic time as the forum writes it, RFC 3339 ("2026-12-31T08:23:00Z",
// fractions of a second and offsets allowed), or nullopt.
std::optional<std::chrono::system_clock::time_point> parseTopicTime(std::string_view text);

// Not synchronised: one publishing thread records and reads; readers on
// other threads get the rates through what that thread publishes.
class TrendingTracker {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::minutes kWindow{60};
  // The shortest time a topic's first sample is measured against its post_time.
  static constexpr std::chrono::minutes kShortestSpan{5};
  // Samples kept per topic however often publications come: at most
  // kMaxSamples + 2, as samples closer than kSpacing to the one before are
  // replaced by their successor (refresh cycles are a minute apart or more,
  // so theirs never are).
  static constexpr std::size_t kMaxSamples = 64;
  static constexpr auto kSpacing =
      std::chrono::duration_cast<std::chrono::milliseconds>(kWindow) / kMaxSamples;

  // One publication at `at`: every topic's score is taken (one sample per
  // topic and publication), samples older than the window or later than `at`
  // (a clock set back) are dropped, and a topic left without samples is forgotten.
  void record(TimePoint at, const std::vector<Topic>& topics);

  // score_per_hour of `topic` as of the last record: (its latest score -
  // its oldest score in the window) / hours between the two. With a single
  // sample the baseline is a score of 0 at its post_time, at least
  // kShortestSpan before; 0 when post_time does not parse. 0 for a topic
  // never recorded.
  double scorePerHour(const Topic& topic) const;
  // The same for each of `topics`, in their order.
  std::vector<double> scoresPerHour(const std::vector<Topic>& topics) const;

  // A sample kept from before a restart, in time order per topic: what the
  // tracker had taken then. Only before the first record.
  void restore(std::uint64_t topicID, TimePoint at, std::int64_t score);

  std::size_t topicsRemembered() const { return samples_.size(); }
  // How many samples `topicID` has now.
  std::size_t samplesOf(std::uint64_t topicID) const;

 private:
  struct Sample {
    TimePoint at;
    std::int64_t score;
  };

  std::unordered_map<std::uint64_t, std::vector<Sample>> samples_;
};

}  // namespace dealfeed
