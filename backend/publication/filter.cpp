/*
 * Turns a query string into a TopicFilter and applies it to an indexed list of topics. The parser
 * first collects the raw values, then decodes and checks them parameter by parameter, and returns
 * either the filter or the text of the first error it meets. Indexing does the folding, price
 * extraction, time parsing and sorting up front, so that selecting only walks a ready-made order
 * and tests each topic by its position. Query words, dealers, titles and dealer names go through
 * the same case folding, and the filter's lists are kept sorted, which both the binary searches
 * and the canonical text rely on.
 */
#include "publication/filter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/text/fold.hpp"
#include "platform/text/text.hpp"
#include "platform/url/query.hpp"
#include "publication/trending.hpp"

namespace dealfeed {
namespace {

namespace text = platform::text;

// Compares with ASCII characters only, so no byte of a multi-byte UTF-8 character can split a
// word, whatever the locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

using platform::text::wholeNumber;

// glibc's memmem is linear in the haystack whatever the needle (two-way for
// long needles, a hashed shift table with a fallback to two-way for short
// ones); std::string::find compares at each position, quadratic at worst.
bool contains(std::string_view text, std::string_view word) {
  return memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

std::string_view orderName(TopicOrder order) {
  switch (order) {
    case TopicOrder::New:
      return "new";
    case TopicOrder::Score:
      return "score";
    case TopicOrder::Trending:
      return "trending";
    case TopicOrder::Price:
      return "price";
  }
  return "new";
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sortUnique(std::vector<std::string>& words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

// A term of q as canonicalQuery writes it. One that starts with '-' would
// read back as an exclusion, so it leads with an empty alternative.
void appendTerm(std::string& out, const std::vector<std::string>& alternatives,
                std::string_view prefix = {}) {
  out.append(prefix);
  // The word "-5" is written "%7C-5", which decodes to "|-5"; the parser drops the empty piece and
  // keeps "-5" as a word. With the prefix "-" no guard is needed, since the parser strips just one
  // '-' and "--5" reads back as the exclusion of "-5".
  if (prefix.empty() && alternatives.front().starts_with('-')) out.append("%7C");
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out.append("%7C");
    platform::url::appendQueryComponent(out, alternatives[i]);
  }
}

// "12.50" -> "12.5", "007" -> "7", "3.00" -> "3": digits, at most one '.'
// with digits on both sides; nullopt for anything else.
std::optional<std::string> decimalAmount(std::string_view s) {
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A second '.' ends up in the fraction and fails the digit test, as in "1.2.3"; ".5" and "5."
  // fail because one side is empty. The limit of 20 counts the text as given, leading zeros and
  // the '.' included.
  if (!digits(whole) || (dot != std::string_view::npos && !digits(fraction)) || s.size() > 20) {
    return std::nullopt;
  }
  // For a text of zeros only, find_first_not_of gives npos; std::min turns that into the size, so
  // the result is empty and becomes "0" below.
  std::string out(whole.substr(std::min(whole.find_first_not_of('0'), whole.size())));
  if (out.empty()) out = "0";
  // For "50" the last digit other than '0' is at 0, so one character, "5", is kept. For "00" or no
  // fraction at all, npos + 1 wraps to 0 and nothing is kept.
  const std::string_view cents = fraction.substr(0, fraction.find_last_not_of('0') + 1);
  if (cents.empty()) return out;
  return out + "." + std::string(cents);
}

// "90m", "6h", "2d", "45s" or whole seconds, in seconds; bounded so that it
// fits in nanoseconds.
std::optional<std::int64_t> durationSeconds(std::string_view s) {
  std::int64_t unit = 1;
  if (!s.empty() && (s.back() < '0' || s.back() > '9')) {
    switch (s.back()) {
      case 's':
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return std::nullopt;
    }
    s.remove_suffix(1);
  }
  const auto n = wholeNumber<std::int64_t>(s);
  constexpr std::int64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Dividing the bound by the unit checks the product without computing it, so the multiplication
  // below cannot overflow. The bound is 9223372036 seconds, so in days 106751 is the most that
  // passes; "6h" gives 6 * 3600 = 21600.
  if (!n || *n < 0 || *n > kMostSeconds / unit) return std::nullopt;
  return *n * unit;
}

// A finite decimal number ("-1.5", "12"), without exponent or sign '+'.
std::optional<double> decimalNumber(std::string_view s) {
  double value = 0;
  const auto [end, error] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  // from_chars stops at the first character it cannot use, so "1e3" and "5x" are caught by the
  // test of the end position. It does accept "inf" and "nan", which is why finiteness is tested as
  // well.
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // A negative zero would otherwise be spelled "-0" by shortest(), giving two canonical texts for
  // the same condition.
  return value + 0.0;  // -0 is 0
}

// Without a precision, to_chars writes the shortest text that converts back to the same double, so
// 2.50 and 2.5 give one spelling. The longest such text has 24 characters and fits the buffer.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

}  // namespace

// A limit or an order other than New counts as a selection too, although neither rejects a topic
// by its content. A condition added to the filter has to be added here, in canonicalQuery() and in
// topicMatches(). maxPriceText is not tested because the parser sets it together with maxPrice.
bool TopicFilter::selectsAll() const {
  return words.empty() && alternatives.empty() && excluded.empty() && dealers.empty() &&
         !minScore && !maxPrice && !maxAgeSeconds && !minScorePerHour && !limit &&
         order == TopicOrder::New;
}

// Counts the words inside each set, not the sets: "a b|c -d" gives 4.
std::size_t TopicFilter::searchedWords() const {
  std::size_t n = words.size() + excluded.size();
  for (const auto& set : alternatives) n += set.size();
  return n;
}

// Parameters are written in a fixed sequence and the word lists arrive sorted, so the spelling of
// the request drops out: "order=price&q=B+a&max_age=6h" becomes "q=a+b&max_age=21600&order=price".
std::string TopicFilter::canonicalQuery() const {
  std::string out;
  const auto parameter = [&](std::string_view name) {
    if (!out.empty()) out.push_back('&');
    out.append(name);
    out.push_back('=');
  };
  if (searchedWords() > 0) {
    parameter("q");
    bool first = true;
    const auto term = [&](const std::vector<std::string>& alternatives, std::string_view prefix) {
      // The '+' decodes to a space, which is what separates terms when the text is parsed again.
      if (!first) out.push_back('+');
      first = false;
      appendTerm(out, alternatives, prefix);
    };
    for (const std::string& word : words) term({word}, {});
    for (const auto& set : alternatives) term(set, {});
    for (const std::string& word : excluded) term({word}, "-");
  }
  for (const std::string& dealer : dealers) {
    parameter("dealer");
    platform::url::appendQueryComponent(out, dealer);
  }
  if (minScore) {
    parameter("min_score");
    out.append(std::to_string(*minScore));
  }
  if (maxPrice) {
    parameter("max_price");
    out.append(maxPriceText);
  }
  if (maxAgeSeconds) {
    parameter("max_age");
    out.append(std::to_string(*maxAgeSeconds));
  }
  if (minScorePerHour) {
    parameter("min_score_per_hour");
    out.append(shortest(*minScorePerHour));
  }
  if (limit) {
    parameter("limit");
    out.append(std::to_string(*limit));
  }
  // The default order is left out, so that a filter that selects everything yields an empty text.
  if (order != TopicOrder::New) {
    parameter("order");
    out.append(orderName(order));
  }
  return out;
}

std::variant<TopicFilter, std::string> parseTopicFilter(std::string_view query) {
  // The last value of each known parameter, still encoded; every dealer.
  std::optional<std::string_view> q, minScore, maxPrice, maxAge, minRate, limit, order;
  std::vector<std::string_view> dealers;
  // Splits at '&' and '=' before decoding, so an encoded %26 or %3D stays part of its name or
  // value. The collected views point into the caller's query text.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    const auto name = platform::url::unescapeQueryComponent(piece.substr(0, eq));
    // A name that cannot be decoded is skipped like an unknown one, whereas a known parameter with
    // a bad value is an error.
    if (!name) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (*name.value == "q") {
      // Overwriting unchecked values means only the last one is ever validated: "limit=x&limit=5"
      // is accepted as 5.
      q = value;
    } else if (*name.value == "dealer") {
      dealers.push_back(value);
    } else if (*name.value == "min_score") {
      minScore = value;
    } else if (*name.value == "max_price") {
      maxPrice = value;
    } else if (*name.value == "max_age") {
      maxAge = value;
    } else if (*name.value == "min_score_per_hour") {
      minRate = value;
    } else if (*name.value == "limit") {
      limit = value;
    } else if (*name.value == "order") {
      order = value;
    }
  }

  TopicFilter filter;
  const auto decodedText = [](std::string_view encoded) -> std::optional<std::string> {
    auto decoded = platform::url::unescapeQueryComponent(encoded);
    if (!decoded) return std::nullopt;
    return std::string(*decoded.value);
  };
  if (q) {
    auto decoded = platform::url::unescapeQueryComponent(*q);
    if (!decoded || !text::isValidUtf8(*decoded.value)) {
      return std::string("q must be percent-encoded UTF-8 text");
    }
    // The numbers repeat kMaxQueryWords and kMaxQueryBytes as text, so they must change together.
    const std::string_view tooLong = "q must be at most 32 words and 512 bytes";
    // Measured after decoding, so "%41" counts as one byte, and before folding and splitting,
    // which keeps the work on an overlong q small.
    if (decoded.value->size() > kMaxQueryBytes) return std::string(tooLong);
    const std::string folded = text::foldCase(*decoded.value);
    // The terms cut from here are views into `folded`; the words are copied into strings before
    // they are stored in the filter.
    std::string_view rest = folded;
    while (!rest.empty()) {
      const auto start = std::find_if_not(rest.begin(), rest.end(), isBlank);
      const auto stop = std::find_if(start, rest.end(), isBlank);
      std::string_view term(start, stop);
      rest = std::string_view(stop, rest.end());
      // Happens when only blanks were left, for example after a trailing space.
      if (term.empty()) continue;
      const bool exclude = term.front() == '-';
      if (exclude) term.remove_prefix(1);
      std::vector<std::string> set;
      // Cuts the term at each '|' and drops empty pieces. "a||b" yields "a", then nothing for the
      // piece at position 0, then "b". A lone "|" or "-" leaves the set empty, and the term then
      // adds no condition.
      while (true) {
        const std::size_t bar = term.find('|');
        if (bar != 0 && !term.empty()) set.emplace_back(term.substr(0, bar));
        if (bar == std::string_view::npos) break;
        term.remove_prefix(bar + 1);
      }
      if (exclude) {
        // Excluded alternatives need no grouping, because a title holding any one of them is
        // rejected.
        filter.excluded.insert(filter.excluded.end(), set.begin(), set.end());
      } else if (set.size() == 1) {
        filter.words.push_back(std::move(set.front()));
      } else if (!set.empty()) {
        filter.alternatives.push_back(std::move(set));
      }
    }
    sortUnique(filter.words);
    sortUnique(filter.excluded);
    // A set whose words are one, or which holds a word every title must
    // hold anyway, asks nothing more.
    std::vector<std::vector<std::string>> sets = std::move(filter.alternatives);
    // A moved-from vector has an unspecified content, so it is emptied before it is filled again.
    filter.alternatives.clear();
    for (auto& set : sets) {
      sortUnique(set);
      // Duplicates are gone by now, so "a|a" arrives here as a single word and moves to the words
      // every title must hold.
      if (set.size() == 1) {
        filter.words.push_back(std::move(set.front()));
      } else {
        filter.alternatives.push_back(std::move(set));
      }
    }
    // The loop above may have appended words out of order, and the binary search below needs them
    // sorted.
    sortUnique(filter.words);
    // With "a a|b" a title must hold "a" already, which satisfies the set, so the filter becomes
    // the same as for "a".
    std::erase_if(filter.alternatives, [&](const std::vector<std::string>& set) {
      return std::any_of(set.begin(), set.end(), [&](const std::string& word) {
        return std::binary_search(filter.words.begin(), filter.words.end(), word);
      });
    });
    // Each set is sorted inside, so "a|b" and "b|a" are equal here, end up next to each other and
    // are kept once.
    std::sort(filter.alternatives.begin(), filter.alternatives.end());
    filter.alternatives.erase(std::unique(filter.alternatives.begin(), filter.alternatives.end()),
                              filter.alternatives.end());
    // Checked only after the reduction, so repeated words and redundant sets do not use up the
    // allowance.
    if (filter.searchedWords() > kMaxQueryWords) return std::string(tooLong);
  }
  for (const std::string_view dealer : dealers) {
    auto decoded = platform::url::unescapeQueryComponent(dealer);
    if (!decoded || !text::isValidUtf8(*decoded.value)) {
      return std::string("dealer must be percent-encoded UTF-8 text");
    }
    // An empty value is dropped, so "dealer=" alone leaves the list empty and restricts nothing.
    if (!decoded.value->empty()) filter.dealers.push_back(text::foldCase(*decoded.value));
  }
  // topicMatches() looks dealers up by binary search, which needs this order.
  sortUnique(filter.dealers);
  if (minScore) {
    auto decoded = platform::url::unescapeQueryComponent(*minScore);
    // Text that does not decode and text that is no whole number both end as nullopt and share one
    // error.
    filter.minScore = decoded ? wholeNumber<std::int64_t>(*decoded.value) : std::nullopt;
    if (!filter.minScore) return std::string("min_score must be a whole number");
  }
  if (maxPrice) {
    const auto decoded = decodedText(*maxPrice);
    auto amount = decoded ? decimalAmount(*decoded) : std::nullopt;
    if (!amount) return std::string("max_price must be a decimal amount like 20 or 9.99");
    // Computed from the normalised text, and before the next line moves that text away.
    filter.maxPrice = Price{*amount, ""}.value();
    filter.maxPriceText = std::move(*amount);
  }
  if (maxAge) {
    const auto decoded = decodedText(*maxAge);
    filter.maxAgeSeconds = decoded ? durationSeconds(*decoded) : std::nullopt;
    if (!filter.maxAgeSeconds) return std::string("max_age must be a duration like 90m, 6h or 2d");
  }
  if (minRate) {
    const auto decoded = decodedText(*minRate);
    filter.minScorePerHour = decoded ? decimalNumber(*decoded) : std::nullopt;
    if (!filter.minScorePerHour) return std::string("min_score_per_hour must be a number");
  }
  if (limit) {
    auto decoded = platform::url::unescapeQueryComponent(*limit);
    filter.limit = decoded ? wholeNumber<std::size_t>(*decoded.value) : std::nullopt;
    // Both ends are allowed and 0 is refused. The message spells out kMaxTopicLimit as 1000, so
    // the two must change together.
    if (!filter.limit || *filter.limit < 1 || *filter.limit > kMaxTopicLimit) {
      return std::string("limit must be a whole number from 1 to 1000");
    }
  }
  if (order) {
    auto decoded = platform::url::unescapeQueryComponent(*order);
    // A value that does not decode matches none of the names and so reaches the error at the end
    // of the chain.
    const std::string_view name = decoded ? std::string_view(*decoded.value) : "";
    if (name == "new") {
      filter.order = TopicOrder::New;
    } else if (name == "score") {
      filter.order = TopicOrder::Score;
    } else if (name == "trending") {
      filter.order = TopicOrder::Trending;
    } else if (name == "price") {
      filter.order = TopicOrder::Price;
    } else {
      return std::string("order must be new, score, trending or price");
    }
  }
  return filter;
}

TopicIndex indexTopics(std::shared_ptr<const std::vector<Topic>> topics,
                       std::vector<double> scorePerHour, std::chrono::system_clock::time_point at) {
  TopicIndex index;
  // Taken before the pointer is moved; the list itself stays where it is, kept alive by
  // index.topics. The pointer must not be null.
  const std::vector<Topic>& list = *topics;
  index.topics = std::move(topics);
  // A default-constructed time stands for "not given", so the epoch itself cannot be passed as the
  // publication's time.
  index.at = at == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : at;
  index.scorePerHour = std::move(scorePerHour);
  // Makes the rates as long as the list, so that every position is valid: absent ones become 0 and
  // surplus ones are cut off.
  index.scorePerHour.resize(list.size());
  for (double& rate : index.scorePerHour) {
    if (!std::isfinite(rate)) rate = 0;  // so that the trending order is an order
  }
  index.foldedTitles.reserve(list.size());
  index.foldedDealers.reserve(list.size());
  index.prices.reserve(list.size());
  index.priceValues.reserve(list.size());
  std::vector<std::int64_t>& posted = index.posted;  // unparseable ones sort last
  posted.reserve(list.size());
  // Appends one entry to each per-topic vector on every pass, so that position i means the same
  // topic in all of them; skipping a topic in just one would shift the rest.
  for (const Topic& topic : list) {
    index.foldedTitles.push_back(text::foldCase(topic.Title));
    index.titleBytes += index.foldedTitles.back().size();
    index.foldedDealers.push_back(text::foldCase(topic.Offer.DealerName));
    index.prices.push_back(extractPrice(topic.Title));
    index.priceValues.push_back(index.prices.back() ? index.prices.back()->value()
                                                    : std::numeric_limits<double>::quiet_NaN());
    const auto time = parseTopicTime(topic.PostTime);
    posted.push_back(
        time
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count()
            : std::numeric_limits<std::int64_t>::min());
  }
  std::vector<std::uint32_t> positions(list.size());
  std::iota(positions.begin(), positions.end(), 0);
  // Sorts a fresh copy of the positions by `before`. When neither topic comes before the other,
  // the higher id wins: equal scores with ids 10 and 12 put 12 first. std::sort does not keep
  // equal elements in their old order, so this tie-break is what makes the result repeatable.
  const auto sorted = [&](auto before) {
    std::vector<std::uint32_t> order = positions;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return before(a, b) || (!before(b, a) && list[a].TopicID > list[b].TopicID);
    });
    return order;
  };
  const auto newer = [&](std::uint32_t a, std::uint32_t b) { return posted[a] > posted[b]; };
  index.byNew = sorted(newer);
  index.byScore =
      sorted([&](std::uint32_t a, std::uint32_t b) { return list[a].Score > list[b].Score; });
  index.byTrending = sorted([&](std::uint32_t a, std::uint32_t b) {
    const double x = index.scorePerHour[a], y = index.scorePerHour[b];
    // Equal rates fall back to the score here, and equal scores to the id in sorted().
    return x > y || (x == y && list[a].Score > list[b].Score);
  });
  index.byPrice = sorted([&](std::uint32_t a, std::uint32_t b) {
    const double x = index.priceValues[a], y = index.priceValues[b];
    const bool hasX = !std::isnan(x), hasY = !std::isnan(y);
    // NaN compares false with everything, so a plain x < y would treat a topic without a price as
    // equal to each priced one, and the sort would have no consistent order. Priced topics go
    // first; equal prices, and pairs without any, are ordered by time.
    if (hasX != hasY) return hasX;
    if (hasX && x != y) return x < y;
    return newer(a, b);
  });
  return index;
}

// All conditions must hold. The number and dealer tests come first because they are cheap; the
// title searches run only for topics that passed them. `i` must be a valid position in
// index.topics.
bool topicMatches(const TopicIndex& index, std::uint32_t i, const TopicFilter& filter) {
  const Topic& topic = (*index.topics)[i];
  if (filter.minScore && topic.Score < *filter.minScore) return false;
  if (filter.minScorePerHour && index.scorePerHour[i] < *filter.minScorePerHour) return false;
  // NaN, no price, compares false.
  if (filter.maxPrice && !(index.priceValues[i] <= *filter.maxPrice)) return false;
  if (filter.maxAgeSeconds) {
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(index.at.time_since_epoch()).count();
    // Cannot overflow for a parsed filter, since durationSeconds() bounds the seconds. One hour is
    // 3600 * 1'000'000'000 ns, and a topic exactly that old still passes, as does one dated after
    // index.at. The test of `at` below keeps at - age from falling under the least int64.
    const std::int64_t age = *filter.maxAgeSeconds * 1'000'000'000;
    // Unparseable times are the least int64 and never pass.
    if (index.posted[i] == std::numeric_limits<std::int64_t>::min() ||
        (at >= std::numeric_limits<std::int64_t>::min() + age && index.posted[i] < at - age)) {
      return false;
    }
  }
  // A dealer has to equal the whole folded name, unlike the words below, which may appear anywhere
  // in the title.
  if (!filter.dealers.empty() &&
      !std::binary_search(filter.dealers.begin(), filter.dealers.end(), index.foldedDealers[i])) {
    return false;
  }
  const std::string& title = index.foldedTitles[i];
  // Matches bytes anywhere in the title, not whole words: "ham" is found in "hamper".
  const auto found = [&](const std::string& word) { return contains(title, word); };
  return std::all_of(filter.words.begin(), filter.words.end(), found) &&
         std::none_of(filter.excluded.begin(), filter.excluded.end(), found) &&
         std::all_of(filter.alternatives.begin(), filter.alternatives.end(),
                     [&](const std::vector<std::string>& set) {
                       // Would reject every title for an empty set, but the parser stores only
                       // sets of two or more words.
                       return std::any_of(set.begin(), set.end(), found);
                     });
}

std::vector<std::uint32_t> selectTopics(const TopicIndex& index, const TopicFilter& filter) {
  // Picks an order sorted in advance; walking it and keeping the matches gives a sorted result
  // without another sort.
  const std::vector<std::uint32_t>& order = filter.order == TopicOrder::Score ? index.byScore
                                            : filter.order == TopicOrder::Trending
                                                ? index.byTrending
                                            : filter.order == TopicOrder::Price ? index.byPrice
                                                                                : index.byNew;
  // Without a limit this is the length of the list, which the number of matches cannot exceed.
  const std::size_t wanted = filter.limit.value_or(order.size());
  std::vector<std::uint32_t> selected;
  for (const std::uint32_t i : order) {
    // Stops before testing further topics once enough are found: with limit 2 and matches at 7, 3
    // and 9, the result is 7, 3 and position 9 is not tested.
    if (selected.size() == wanted) break;
    if (topicMatches(index, i, filter)) selected.push_back(i);
  }
  return selected;
}

}  // namespace dealfeed
