#pragma once
// Which published topics a feed (or any page of them) shows, in what order:
// the query parameters q, dealer, min_score, max_price, max_age,
// min_score_per_hour, limit and order, and the published list made ready for
// them once per publication.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/model.hpp"
#include "model/price.hpp"

namespace dealfeed {

enum class TopicOrder {
  New,       // post_time, newest first; then the higher topic id
  Score,     // score, highest first; then the higher topic id
  Trending,  // score_per_hour, highest first; then score, then the higher topic id
  Price,     // the title's price, cheapest first, topics without one last; then as New
};

inline constexpr std::size_t kMaxTopicLimit = 1000;
// The most q may hold: bytes once decoded, and different words (each
// alternative and each excluded word counts as one).
inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr std::size_t kMaxQueryWords = 32;

struct TopicFilter {
  // q split at blanks into terms, each case-folded. A term "a|b|c" is a set of
  // alternatives, one of which must appear; "-word" excludes titles holding
  // it, and "-a|b" excludes each of a and b. Every set is sorted and kept
  // once; a set of one word is a word. None of them: any title.
  std::vector<std::string> words;                      // each must appear; sorted
  std::vector<std::vector<std::string>> alternatives;  // one of each set must appear
  std::vector<std::string> excluded;                   // none may appear; sorted
  std::vector<std::string> dealers;                    // folded, sorted; any of them; none: any
  std::optional<std::int64_t> minScore;                // score at least this
  // The price's amount at most this; topics without a price never pass. Kept
  // as its decimal text ("9.9") too, for canonicalQuery.
  std::optional<double> maxPrice;
  std::string maxPriceText;
  std::optional<std::int64_t> maxAgeSeconds;  // posted at most this long before the index's time
  std::optional<double> minScorePerHour;      // score_per_hour at least this
  std::optional<std::size_t> limit;           // at most this many (1 to kMaxTopicLimit); none: all
  TopicOrder order = TopicOrder::New;

  // Nothing filtered, newest first: the form made once per publication.
  bool selectsAll() const;
  // Every word searched for in a title: what one topic's test reads, in
  // titles' lengths.
  std::size_t searchedWords() const;
  // The parameters again, in one fixed spelling ("q=a+b&order=score"), empty
  // for selectsAll(): two queries that select alike give the same text.
  std::string canonicalQuery() const;
};

// The filter of a query string (without "?"). Names are exact; an unknown
// one is ignored; of one given twice the last counts, but for dealer, of
// which every value counts. For a bad value, the error text naming the
// parameter and what it takes ("min_score must be a whole number"); a q past
// kMaxQueryBytes or kMaxQueryWords is a bad value.
std::variant<TopicFilter, std::string> parseTopicFilter(std::string_view query);

// A published list with what filtering compares, made once per publication
// so that a filtered answer folds and sorts nothing.
struct TopicIndex {
  std::shared_ptr<const std::vector<Topic>> topics;
  std::vector<double> scorePerHour;  // of topics[i], from the TrendingTracker
  std::vector<std::string> foldedTitles;
  std::vector<std::string> foldedDealers;
  std::vector<std::optional<Price>> prices;  // extractPrice of each title
  std::vector<double> priceValues;           // their values; NaN without a price
  // Post times in nanoseconds since the epoch; the least int64 for one that
  // does not parse.
  std::vector<std::int64_t> posted;
  std::chrono::system_clock::time_point at;  // the time the list is of, for max_age
  std::size_t titleBytes = 0;  // of foldedTitles, all together: what one word's search reads
  // Positions in topics, in each order.
  std::vector<std::uint32_t> byNew, byScore, byTrending, byPrice;
};

// `scorePerHour` holds one rate per topic, in the list's order; `at` is the
// publication's time. Left out, it is the time of the call.
TopicIndex indexTopics(std::shared_ptr<const std::vector<Topic>> topics,
                       std::vector<double> scorePerHour,
                       std::chrono::system_clock::time_point at = {});

// The most a filtered answer may read and write (its search and the entries
// it copies, in bytes) on the thread that took the request, one of the
// loops that serve every answer; past it the answer is made on a worker.
inline constexpr std::size_t kInlineFilterWork = std::size_t{2} << 20;

// Whether the topic at `position` in index.topics passes `filter` (all but
// its order and limit).
bool topicMatches(const TopicIndex& index, std::uint32_t position, const TopicFilter& filter);

// Positions in index.topics of the topics `filter` selects, in its order.
// Each word is searched in time linear in a title's bytes, so a selection
// reads at most kMaxQueryWords * index.titleBytes bytes.
std::vector<std::uint32_t> selectTopics(const TopicIndex& index, const TopicFilter& filter);

}  // namespace dealfeed
