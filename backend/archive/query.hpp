#pragma once
// What an archive request asks for, and the text both engines search: the
// query parameters of /archive/topics read into an ArchiveQuery, the words
// of titles and dealers cut into search terms alike for SQLite's FTS5 and
// PostgreSQL's tsvector, and the terms quoted into each engine's syntax.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dealfeed {

// Times are kept as milliseconds since the epoch, one integer in both engines.
std::int64_t toMillis(std::chrono::system_clock::time_point at);
// RFC 3339 in UTC, with milliseconds only when there are some.
std::string formatMillis(std::int64_t millis);

// Search terms of folded text: runs of ASCII letters and digits and of any
// non-ASCII bytes, split at every other ASCII byte, each cut to
// kMaxTermBytes (at a character's start). Both engines index these terms as
// they are, so that they match alike.
inline constexpr std::size_t kMaxTermBytes = 100;
std::vector<std::string> searchTerms(std::string_view folded);
// The indexed text of a topic: the terms of its folded title, then of its
// folded dealer, separated by single spaces.
std::string searchText(std::string_view title, std::string_view dealer);

// Every term a word prefix, all of them required: FTS5's query syntax
// ("a"* AND "b"*) and PostgreSQL's tsquery input ('a':* & 'b':*). Each term
// is quoted whatever it holds. Empty for no terms.
std::string fts5Query(const std::vector<std::string>& terms);
std::string tsQuery(const std::vector<std::string>& terms);

// A word of q as the archive searches it: its terms, all required.
using TermGroup = std::vector<std::string>;
// What q asks of the search text: every one of `terms`, one group of each
// set of `alternatives`, none of the `excluded` groups.
struct ArchiveSearch {
  std::vector<std::string> terms;
  std::vector<std::vector<TermGroup>> alternatives;
  std::vector<TermGroup> excluded;

  bool required() const { return !terms.empty() || !alternatives.empty(); }
};
// What a title must match, as one query: the terms, then each set
// ("a"* AND ("b"* OR ("c"* AND "d"*)); 'a':* & ('b':* | 'c':* & 'd':*)).
// Empty when nothing is required.
std::string fts5Required(const ArchiveSearch& search);
std::string tsRequired(const ArchiveSearch& search);
// What a title must not match: any excluded group, as one query. Empty for none.
std::string fts5Excluded(const ArchiveSearch& search);
std::string tsExcluded(const ArchiveSearch& search);

enum class ArchiveOrder : char {
  New = 'n',    // first seen, newest first
  Score = 's',  // peak score, highest first
  Ended = 'e',  // only topics that left the list, the most recently ended first
  Price = 'p',  // price in cents, cheapest first, none last (kNoPriceKey); then the higher id
};

// The price order's key of a topic without a price.
inline constexpr std::int64_t kNoPriceKey = std::numeric_limits<std::int64_t>::max();

// Where a page ends: the last topic's sort key and id, in its order.
struct ArchiveCursor {
  ArchiveOrder order = ArchiveOrder::New;
  std::int64_t key = 0;
  std::uint64_t topicID = 0;
};
// An opaque token (base64url), and the cursor back from one, nullopt for
// anything this archive did not give.
std::string encodeCursor(const ArchiveCursor& cursor);
std::optional<ArchiveCursor> decodeCursor(std::string_view token);

// A decimal amount ("1299.00", "9.999") in whole cents, the rest cut off;
// nullopt for one that is not digits with at most one '.', or past int64.
std::optional<std::int64_t> centsOf(std::string_view amount);

inline constexpr std::size_t kArchiveDefaultLimit = 50;
inline constexpr std::size_t kArchiveMaxLimit = 100;

struct ArchiveQuery {
  ArchiveSearch search;                       // from q's terms (the feeds' rules); none: any
  std::vector<std::string> dealers;           // folded; any of them; none: any
  std::optional<std::int64_t> minScore;       // the latest score at least this
  std::optional<std::int64_t> maxPriceCents;  // a price of at most this many cents
  std::optional<std::int64_t> maxAgeSeconds;  // posted at most this long before the archive's now
  std::optional<std::int64_t> since;          // last seen at or after, milliseconds
  std::optional<std::int64_t> until;          // last seen at or before, milliseconds
  ArchiveOrder order = ArchiveOrder::New;
  std::size_t limit = kArchiveDefaultLimit;
  std::optional<ArchiveCursor> after;  // the page after this one
};

// The query of a query string (without "?"): q, dealer, min_score,
// max_price and max_age as the feeds read them, then since, until, order,
// limit and cursor. An unknown parameter is ignored; of one given twice the
// last counts, but every dealer does. For a bad value, the error text naming
// the parameter. min_score_per_hour is refused whatever its value: the
// archive keeps no rate to compare. A word of q without letters or digits
// searches nothing here.
std::variant<ArchiveQuery, std::string> parseArchiveQuery(std::string_view query);

}  // namespace dealfeed
