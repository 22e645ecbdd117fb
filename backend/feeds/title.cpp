// A feed's title in words: what its filter selects, in the order a reader
// would say it.

#include <fmt/format.h>

#include "feeds/feeds.hpp"

namespace dealfeed {
namespace {

// Turns a topic filter into one readable line, such as "Deals: ssd or nvme, score 50 or more,
// cheapest first". feedTitle collects a phrase for each condition that is set, in a fixed order,
// and joins them with commas. The helpers join words and put an age into its unit.
std::string joined(const std::vector<std::string>& words, std::string_view between) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += between;
    out += word;
  }
  return out;
}

// "2 hours", "1 day", "90 seconds": the largest unit that divides it whole.
std::string ageText(std::int64_t seconds) {
  if (seconds <= 0) return "0 seconds";
  static constexpr std::pair<std::int64_t, std::string_view> kUnits[] = {
      {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  for (const auto& [size, name] : kUnits) {
    // 7200 is no whole number of days but is 2 hours; 5400 fails for hours too and reads "90
    // minutes".
    if (seconds % size != 0 && size != 1) continue;
    const std::int64_t count = seconds / size;
    // One unit drops its number, so 3600 gives "posted in the last hour".
    if (count == 1) return std::string(name);
    return fmt::format("{} {}s", count, name);
  }
  return "";
}

}  // namespace

std::string feedTitle(const TopicFilter& filter) {
  std::vector<std::string> parts;
  if (!filter.words.empty()) parts.push_back(joined(filter.words, " "));
  for (const auto& set : filter.alternatives) parts.push_back(joined(set, " or "));
  // The prefix covers the first word and the separator repeats "not" for the others: "not a, not
  // b".
  if (!filter.excluded.empty()) parts.push_back("not " + joined(filter.excluded, ", not "));
  if (!filter.dealers.empty()) parts.push_back("at " + joined(filter.dealers, " or "));
  // Tests whether a threshold is present, not its value, so a minimum of 0 is still named.
  if (filter.minScore) parts.push_back(fmt::format("score {} or more", *filter.minScore));
  if (filter.minScorePerHour) {
    // As given, fractions too: a threshold is not rounded.
    parts.push_back(fmt::format("rising {:+.10g}/h or faster", *filter.minScorePerHour));
  }
  if (filter.maxPrice) parts.push_back("price " + filter.maxPriceText + " or less");
  if (filter.maxAgeSeconds) parts.push_back("posted in the last " + ageText(*filter.maxAgeSeconds));
  switch (filter.order) {
    // Adds no phrase, so a filter with nothing else set stays plain "Deals".
    case TopicOrder::New:
      break;
    case TopicOrder::Score:
      parts.push_back("highest score first");
      break;
    case TopicOrder::Trending:
      parts.push_back("fastest rising first");
      break;
    case TopicOrder::Price:
      parts.push_back("cheapest first");
      break;
  }
  if (filter.limit) parts.push_back(fmt::format("top {}", *filter.limit));
  if (parts.empty()) return "Deals";
  return "Deals: " + joined(parts, ", ");
}

}  // namespace dealfeed
