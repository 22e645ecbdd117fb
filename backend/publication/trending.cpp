#include "publication/trending.hpp"

#include <algorithm>

namespace dealfeed {
namespace {

using std::chrono::system_clock;

// `digits` decimal digits at `at`, or -1.
int number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

double hours(system_clock::duration span) {
  return std::chrono::duration<double, std::ratio<3600>>(span).count();
}

// Hours from `from` to `to`; times centuries apart are farther than the
// clock's ticks reach, so their difference is taken in floating point.
double hoursBetween(system_clock::time_point from, system_clock::time_point to) {
  system_clock::rep ticks = 0;
  if (!__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                              &ticks)) {
    return hours(system_clock::duration(ticks));
  }
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  return (Hours(to.time_since_epoch()) - Hours(from.time_since_epoch())).count();
}

}  // namespace

std::optional<system_clock::time_point> parseTopicTime(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  const int hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // A leap second is taken as the second before it.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    std::int64_t nanoseconds = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (at - first < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
    }
    if (at == first) return std::nullopt;
    for (std::size_t digits = at - first; digits < 9; ++digits) nanoseconds *= 10;
    fraction = std::chrono::nanoseconds(nanoseconds);
  }
  std::chrono::minutes offset{0};
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int h = number(text, at + 1, 2), m = number(text, at + 4, 2);
    if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
    offset = std::chrono::hours(h) + std::chrono::minutes(m);
    if (text[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Years 0 to 9999 fit in seconds; the clock's ticks hold only some 292
  // years either side of 1970, so the sum is checked before it is one.
  std::chrono::seconds whole = std::chrono::sys_days(date).time_since_epoch() +
                               std::chrono::hours(hour) + std::chrono::minutes(minute) +
                               std::chrono::seconds(std::min(second, 59)) - offset;
  // Before 1970 the fraction is taken from the next second, so that the
  // earliest tick, whose second alone is out of reach, is reached.
  if (whole.count() < 0 && fraction.count() > 0) {
    whole += std::chrono::seconds(1);
    fraction -= std::chrono::seconds(1);
  }
  using Ticks = system_clock::duration;
  static_assert(Ticks::period::num == 1, "the clock counts fractions of a second");
  Ticks::rep ticks = 0;
  if (__builtin_mul_overflow(whole.count(), Ticks::period::den, &ticks) ||
      __builtin_add_overflow(ticks, std::chrono::duration_cast<Ticks>(fraction).count(), &ticks)) {
    return std::nullopt;
  }
  return system_clock::time_point(Ticks(ticks));
}

void TrendingTracker::record(TimePoint at, const std::vector<Topic>& topics) {
  const TimePoint oldest = at - kWindow;
  for (auto it = samples_.begin(); it != samples_.end();) {
    auto& kept = it->second;
    std::erase_if(kept, [&](const Sample& s) { return s.at < oldest || s.at > at; });
    it = kept.empty() ? samples_.erase(it) : std::next(it);
  }
  for (const Topic& topic : topics) {
    auto& kept = samples_[topic.TopicID];
    const Sample sample{at, topic.Score};
    if (!kept.empty() && kept.back().at == at) {
      kept.back() = sample;  // the same publication, or one at the same instant
    } else if (kept.size() >= 2 && kept.back().at - kept[kept.size() - 2].at < kSpacing) {
      kept.back() = sample;  // the newest was a close one: its successor stands in for it
    } else {
      kept.push_back(sample);
    }
  }
}

void TrendingTracker::restore(std::uint64_t topicID, TimePoint at, std::int64_t score) {
  auto& kept = samples_[topicID];
  if (!kept.empty() && kept.back().at >= at) return;  // out of order: the later one stands
  kept.push_back(Sample{at, score});
}

double TrendingTracker::scorePerHour(const Topic& topic) const {
  const auto found = samples_.find(topic.TopicID);
  if (found == samples_.end()) return 0;
  const std::vector<Sample>& kept = found->second;
  const Sample& now = kept.back();
  if (kept.size() >= 2) {
    const Sample& first = kept.front();
    return (static_cast<double>(now.score) - static_cast<double>(first.score)) /
           hours(now.at - first.at);
  }
  const auto posted = parseTopicTime(topic.PostTime);
  if (!posted) return 0;
  const double span = std::max(hoursBetween(*posted, now.at), hours(kShortestSpan));
  return static_cast<double>(now.score) / span;
}

std::vector<double> TrendingTracker::scoresPerHour(const std::vector<Topic>& topics) const {
  std::vector<double> rates;
  rates.reserve(topics.size());
  for (const Topic& topic : topics) rates.push_back(scorePerHour(topic));
  return rates;
}

std::size_t TrendingTracker::samplesOf(std::uint64_t topicID) const {
  const auto found = samples_.find(topicID);
  return found == samples_.end() ? 0 : found->second.size();
}

}  // namespace dealfeed
