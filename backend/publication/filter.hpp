#pragma once
// Which published topics a feed (or any page of them) shows, in what order:
// the query parameters q, dealer, min_score, limit and order, and the
// published list made ready for them once per publication.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/model.hpp"

namespace dealfeed {

enum class TopicOrder {
  New,       // post_time, newest first; then the higher topic id
  Score,     // score, highest first; then the higher topic id
  Trending,  // score_per_hour, highest first; then score, then the higher topic id
};

inline constexpr std::size_t kMaxTopicLimit = 1000;
// The most q may hold: bytes once decoded, and different words.
inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr std::size_t kMaxQueryWords = 32;

struct TopicFilter {
  // q split at blanks, each word case-folded and kept once, in the order it
  // first came: every one must appear in the folded title. None: any title.
  std::vector<std::string> words;
  std::string dealer;                    // folded; equal to the folded dealer name; empty: any
  std::optional<std::int64_t> minScore;  // score at least this
  std::optional<std::size_t> limit;      // at most this many (1 to kMaxTopicLimit); none: all
  TopicOrder order = TopicOrder::New;

  // Nothing filtered, newest first: the form made once per publication.
  bool selectsAll() const;
  // The parameters again, in one fixed spelling ("q=a+b&order=score"), empty
  // for selectsAll(): two queries that select alike give the same text.
  std::string canonicalQuery() const;
};

// The filter of a query string (without "?"). Names are exact; an unknown
// one is ignored, and of one given twice the last counts. For a bad value,
// the error text naming the parameter and what it takes
// ("min_score must be a whole number"); a q past kMaxQueryBytes or
// kMaxQueryWords is a bad value.
std::variant<TopicFilter, std::string> parseTopicFilter(std::string_view query);

// A published list with what filtering compares, made once per publication
// so that a filtered answer folds and sorts nothing.
struct TopicIndex {
  std::shared_ptr<const std::vector<Topic>> topics;
  std::vector<double> scorePerHour;  // of topics[i], from the TrendingTracker
  std::vector<std::string> foldedTitles;
  std::vector<std::string> foldedDealers;
  std::size_t titleBytes = 0;  // of foldedTitles, all together: what one word's search reads
  // Positions in topics, in each order.
  std::vector<std::uint32_t> byNew, byScore, byTrending;
};

// `scorePerHour` holds one rate per topic, in the list's order.
TopicIndex indexTopics(std::shared_ptr<const std::vector<Topic>> topics,
                       std::vector<double> scorePerHour);

// The most a filtered answer may read and write (its search and the entries
// it copies, in bytes) on the thread that took the request, one of the
// loops that serve every answer; past it the answer is made on a worker.
inline constexpr std::size_t kInlineFilterWork = std::size_t{2} << 20;

// Positions in index.topics of the topics `filter` selects, in its order.
// Each word is searched in time linear in a title's bytes, so a selection
// reads at most kMaxQueryWords * index.titleBytes bytes.
std::vector<std::uint32_t> selectTopics(const TopicIndex& index, const TopicFilter& filter);

}  // namespace dealfeed
