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

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

template <class Int>
std::optional<Int> wholeNumber(std::string_view s) {
  Int value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Unreserved characters as they are, everything else %XX; blanks never occur.
void appendQueryValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
}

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
  }
  return "new";
}

}  // namespace

bool TopicFilter::selectsAll() const {
  return words.empty() && dealer.empty() && !minScore && !limit && order == TopicOrder::New;
}

std::string TopicFilter::canonicalQuery() const {
  std::string out;
  const auto parameter = [&](std::string_view name) {
    if (!out.empty()) out.push_back('&');
    out.append(name);
    out.push_back('=');
  };
  if (!words.empty()) {
    parameter("q");
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.push_back('+');
      appendQueryValue(out, words[i]);
    }
  }
  if (!dealer.empty()) {
    parameter("dealer");
    appendQueryValue(out, dealer);
  }
  if (minScore) {
    parameter("min_score");
    out.append(std::to_string(*minScore));
  }
  if (limit) {
    parameter("limit");
    out.append(std::to_string(*limit));
  }
  if (order != TopicOrder::New) {
    parameter("order");
    out.append(orderName(order));
  }
  return out;
}

std::variant<TopicFilter, std::string> parseTopicFilter(std::string_view query) {
  // The last value of each known parameter, still encoded.
  std::optional<std::string_view> q, dealer, minScore, limit, order;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    const auto name = platform::url::unescapeQueryComponent(piece.substr(0, eq));
    if (!name) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (*name.value == "q") {
      q = value;
    } else if (*name.value == "dealer") {
      dealer = value;
    } else if (*name.value == "min_score") {
      minScore = value;
    } else if (*name.value == "limit") {
      limit = value;
    } else if (*name.value == "order") {
      order = value;
    }
  }

  TopicFilter filter;
  const auto textOf = [](std::string_view encoded) -> std::optional<std::string> {
    auto decoded = platform::url::unescapeQueryComponent(encoded);
    if (!decoded || !text::isValidUtf8(*decoded.value)) return std::nullopt;
    return text::foldCase(*decoded.value);
  };
  if (q) {
    auto decoded = platform::url::unescapeQueryComponent(*q);
    if (!decoded || !text::isValidUtf8(*decoded.value)) {
      return std::string("q must be percent-encoded UTF-8 text");
    }
    const std::string_view tooLong = "q must be at most 32 words and 512 bytes";
    if (decoded.value->size() > kMaxQueryBytes) return std::string(tooLong);
    const std::string words = text::foldCase(*decoded.value);
    std::string_view rest = words;
    while (!rest.empty()) {
      const auto start = std::find_if_not(rest.begin(), rest.end(), isBlank);
      const auto stop = std::find_if(start, rest.end(), isBlank);
      const std::string_view word(start, stop);
      rest = std::string_view(stop, rest.end());
      if (word.empty() ||
          std::find(filter.words.begin(), filter.words.end(), word) != filter.words.end()) {
        continue;
      }
      if (filter.words.size() == kMaxQueryWords) return std::string(tooLong);
      filter.words.emplace_back(word);
    }
  }
  if (dealer) {
    auto folded = textOf(*dealer);
    if (!folded) return std::string("dealer must be percent-encoded UTF-8 text");
    filter.dealer = std::move(*folded);
  }
  if (minScore) {
    auto decoded = platform::url::unescapeQueryComponent(*minScore);
    filter.minScore = decoded ? wholeNumber<std::int64_t>(*decoded.value) : std::nullopt;
    if (!filter.minScore) return std::string("min_score must be a whole number");
  }
  if (limit) {
    auto decoded = platform::url::unescapeQueryComponent(*limit);
    filter.limit = decoded ? wholeNumber<std::size_t>(*decoded.value) : std::nullopt;
    if (!filter.limit || *filter.limit < 1 || *filter.limit > kMaxTopicLimit) {
      return std::string("limit must be a whole number from 1 to 1000");
    }
  }
  if (order) {
    auto decoded = platform::url::unescapeQueryComponent(*order);
    const std::string_view name = decoded ? std::string_view(*decoded.value) : "";
    if (name == "new") {
      filter.order = TopicOrder::New;
    } else if (name == "score") {
      filter.order = TopicOrder::Score;
    } else if (name == "trending") {
      filter.order = TopicOrder::Trending;
    } else {
      return std::string("order must be new, score or trending");
    }
  }
  return filter;
}

TopicIndex indexTopics(std::shared_ptr<const std::vector<Topic>> topics,
                       std::vector<double> scorePerHour) {
  TopicIndex index;
  const std::vector<Topic>& list = *topics;
  index.topics = std::move(topics);
  index.scorePerHour = std::move(scorePerHour);
  index.scorePerHour.resize(list.size());
  for (double& rate : index.scorePerHour) {
    if (!std::isfinite(rate)) rate = 0;  // so that the trending order is an order
  }
  index.foldedTitles.reserve(list.size());
  index.foldedDealers.reserve(list.size());
  std::vector<std::int64_t> posted;  // nanoseconds since the epoch; unparseable ones sort last
  posted.reserve(list.size());
  for (const Topic& topic : list) {
    index.foldedTitles.push_back(text::foldCase(topic.Title));
    index.titleBytes += index.foldedTitles.back().size();
    index.foldedDealers.push_back(text::foldCase(topic.Offer.DealerName));
    const auto at = parseTopicTime(topic.PostTime);
    posted.push_back(
        at ? std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count()
           : std::numeric_limits<std::int64_t>::min());
  }
  std::vector<std::uint32_t> positions(list.size());
  std::iota(positions.begin(), positions.end(), 0);
  const auto sorted = [&](auto before) {
    std::vector<std::uint32_t> order = positions;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return before(a, b) || (!before(b, a) && list[a].TopicID > list[b].TopicID);
    });
    return order;
  };
  index.byNew = sorted([&](std::uint32_t a, std::uint32_t b) { return posted[a] > posted[b]; });
  index.byScore =
      sorted([&](std::uint32_t a, std::uint32_t b) { return list[a].Score > list[b].Score; });
  index.byTrending = sorted([&](std::uint32_t a, std::uint32_t b) {
    const double x = index.scorePerHour[a], y = index.scorePerHour[b];
    return x > y || (x == y && list[a].Score > list[b].Score);
  });
  return index;
}

std::vector<std::uint32_t> selectTopics(const TopicIndex& index, const TopicFilter& filter) {
  const std::vector<std::uint32_t>& order = filter.order == TopicOrder::Score ? index.byScore
                                            : filter.order == TopicOrder::Trending
                                                ? index.byTrending
                                                : index.byNew;
  const std::size_t wanted = filter.limit.value_or(order.size());
  std::vector<std::uint32_t> selected;
  for (const std::uint32_t i : order) {
    if (selected.size() == wanted) break;
    const Topic& topic = (*index.topics)[i];
    if (filter.minScore && topic.Score < *filter.minScore) continue;
    if (!filter.dealer.empty() && index.foldedDealers[i] != filter.dealer) continue;
    const std::string& title = index.foldedTitles[i];
    if (!std::all_of(filter.words.begin(), filter.words.end(),
                     [&](const std::string& word) { return contains(title, word); })) {
      continue;
    }
    selected.push_back(i);
  }
  return selected;
}

}  // namespace dealfeed
