// When a topic first met a feed's thresholds: the highs of its figures, kept
// from publication to publication.

#include <algorithm>

#include "feeds/feeds.hpp"

namespace dealfeed {

void Envelope::see(std::chrono::system_clock::time_point at, double value) {
  if (!points.empty() && !(value > points.back().value)) return;
  points.push_back({at, value});
  if (points.size() <= kEnvelopePoints) return;
  // The first (the first sighting) and the last (the high now) always stay.
  std::size_t closest = 1;
  for (std::size_t i = 2; i + 1 < points.size(); ++i) {
    if (points[i].value - points[i - 1].value < points[closest].value - points[closest - 1].value) {
      closest = i;
    }
  }
  points.erase(points.begin() + static_cast<std::ptrdiff_t>(closest));
}

std::optional<std::chrono::system_clock::time_point> Envelope::reached(double threshold) const {
  const auto found = std::find_if(points.begin(), points.end(),
                                  [&](const Point& p) { return p.value >= threshold; });
  if (found == points.end()) return std::nullopt;
  return found->at;
}

std::vector<std::chrono::system_clock::time_point> thresholdDates(
    const PublishedFeeds& published, const TopicFilter& filter,
    std::span<const std::uint32_t> selected) {
  std::vector<std::chrono::system_clock::time_point> dates;
  if (!filter.minScore && !filter.minScorePerHour) return dates;
  dates.reserve(selected.size());
  for (const std::uint32_t i : selected) {
    // A selected topic is at or above each threshold now, so each is found;
    // the publication stands in should its highs be missing. Of two
    // thresholds, the later crossing: it met both only then.
    std::optional<std::chrono::system_clock::time_point> at;
    const auto meets = [&](const Envelope& envelope, double threshold) {
      const auto reached = envelope.reached(threshold);
      if (!reached) return;
      if (!at || *reached > *at) at = reached;
    };
    if (i < published.highs.size()) {
      const TopicHighs& highs = published.highs[i];
      if (filter.minScore) meets(highs.score, static_cast<double>(*filter.minScore));
      if (filter.minScorePerHour) meets(highs.rate, *filter.minScorePerHour);
    }
    dates.push_back(at.value_or(published.publishedAt));
  }
  return dates;
}

}  // namespace dealfeed
