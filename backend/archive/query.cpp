/*
 * Turns the query string of a request into an ArchiveQuery and writes its search words as FTS5 or
 * tsquery text. Stored titles and dealers pass through the same searchTerms as the words asked
 * for, so a change to the cutting leaves rows already stored with the old terms. parseArchiveQuery
 * lets parseTopicFilter read the shared parameters, cuts the resulting words again, and checks the
 * cursor last, against the order. The storage code then calls the quoting functions for its
 * conditions and encodeCursor for the next page. No state is kept between calls; bad input comes
 * back as nullopt or as an error text.
 */
#include "archive/query.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/text/fold.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utc_time.hpp"
#include "platform/url/query.hpp"
#include "publication/filter.hpp"
#include "publication/trending.hpp"

namespace dealfeed {
namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using platform::text::wholeNumber;

// `term` cut to at most kMaxTermBytes without splitting a character.
std::string_view shortened(std::string_view term) {
  if (term.size() <= kMaxTermBytes) return term;
  // term[end] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // would fall inside a character, so it moves back: with a two-byte character at bytes 99 and
  // 100, end goes from 100 to 99 and the whole character is dropped.
  std::size_t end = kMaxTermBytes;
  while (end > 0 && (static_cast<unsigned char>(term[end]) & 0xC0) == 0x80) --end;
  return term.substr(0, end);
}

// Percent-decodes into a string of its own. The caller decides what nullopt means: a name that
// fails is skipped, a value that fails is an error.
std::optional<std::string> decoded(std::string_view encoded) {
  auto text = platform::url::unescapeQueryComponent(encoded);
  if (!text) return std::nullopt;
  return std::string(*text.value);
}

std::string base64url(std::string_view bytes) {
  // Four characters for every three bytes begun: 5 bytes need 8. EVP_EncodeBlock also writes a NUL
  // after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> fromBase64url(std::string_view token) {
  // One character left over carries only 6 bits, less than a byte, so no encoding has that length.
  // The longest cursor is 43 bytes (a letter, two dots, two numbers of 20 characters), or 58
  // characters, well under the cap.
  if (token.empty() || token.size() % 4 == 1 || token.size() > 128) return std::nullopt;
  std::string standard;
  for (const char c : token) {
    if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else if (isAsciiAlnum(static_cast<unsigned char>(c))) {
      standard.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // Puts back the '=' that base64url removed, worked out from the length alone: 58 characters
  // leave 2 over and get 2, while 56 get none.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  // EVP_DecodeBlock counts the padding as zero bytes in its result. Two characters and "==" decode
  // to 3 bytes, of which 1 is real, hence the subtraction.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The letters are the enumerators' own values, which encodeCursor writes by a cast. Going back
// needs a switch, so that an unknown letter gives nullopt and not an invalid enum value. A new
// order must be added here too.
std::optional<ArchiveOrder> orderOf(char letter) {
  switch (letter) {
    case 'n':
      return ArchiveOrder::New;
    case 's':
      return ArchiveOrder::Score;
    case 'e':
      return ArchiveOrder::Ended;
    case 'p':
      return ArchiveOrder::Price;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t toMillis(std::chrono::system_clock::time_point at) {
  // floor rounds towards the past, also before 1970: half a millisecond before the epoch is -1,
  // where a plain cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string formatMillis(std::int64_t millis) {
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(millis)};
  std::string text = platform::text::formatUtcTime(at);
  // The remainder of a negative number is negative in C++; adding 1000 brings it into 0 to 999, so
  // -1 gives 999.
  const auto fraction = (millis % 1000 + 1000) % 1000;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
    // Goes before the last character, so this relies on formatUtcTime ending in a one-character
    // zone, the 'Z'.
    text.insert(text.size() - 1, digits);
  }
  return text;
}

std::vector<std::string> searchTerms(std::string_view folded) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  const auto cut = [&](std::size_t end) {
    // An empty run adds nothing, so separators in a row or at either end make no empty terms:
    // "rtx--4070 " gives "rtx" and "4070".
    if (end > start) terms.emplace_back(shortened(folded.substr(start, end - start)));
  };
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const auto c = static_cast<unsigned char>(folded[i]);
    if (c < 0x80 && !isAsciiAlnum(c)) {
      cut(i);
      start = i + 1;
    }
  }
  cut(folded.size());
  // Folding leaves ASCII capitals only where the text was not folded.
  for (std::string& term : terms) {
    // PostgreSQL's array_to_tsvector keeps terms byte for byte, so a capital left here would not
    // match the same term in lower case.
    for (char& c : term) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return terms;
}

// Each field is cut on its own, so no term runs from the title's end into the dealer. Terms hold
// no space, which lets PostgreSQL split the text at spaces back into the same terms.
std::string searchText(std::string_view title, std::string_view dealer) {
  std::string text;
  for (const std::string_view field : {title, dealer}) {
    for (const std::string& term : searchTerms(platform::text::foldCase(field))) {
      if (!text.empty()) text.push_back(' ');
      text += term;
    }
  }
  return text;
}

std::string fts5Query(const std::vector<std::string>& terms) {
  return fts5Required(ArchiveSearch{terms, {}, {}});
}

std::string tsQuery(const std::vector<std::string>& terms) {
  return tsRequired(ArchiveSearch{terms, {}, {}});
}

namespace {

// `quote` writes one term; groups and sets are bracketed whenever they hold
// more than one, so that no engine's precedence is relied on.
template <class Quote>
std::string joined(const TermGroup& group, std::string_view glue, Quote quote) {
  std::string out;
  for (const std::string& term : group) {
    if (!out.empty()) out += glue;
    quote(out, term);
  }
  return group.size() > 1 ? "(" + out + ")" : out;
}

// Each set must hold a group and each group a term, or an empty clause would leave an operator
// without an operand. Terms a and one set of b or (c, d) become a AND (b OR (c AND d)), each term
// quoted.
template <class Quote>
std::string required(const ArchiveSearch& search, std::string_view all, std::string_view any,
                     Quote quote) {
  std::string out;
  const auto add = [&](const std::string& clause) {
    if (!out.empty()) out += all;
    out += clause;
  };
  for (const std::string& term : search.terms) add(joined({term}, all, quote));
  for (const auto& set : search.alternatives) {
    std::string either;
    for (const TermGroup& group : set) {
      if (!either.empty()) either += any;
      either += joined(group, all, quote);
    }
    add(set.size() > 1 ? "(" + either + ")" : either);
  }
  return out;
}

// Written as a positive query that matches when any one group does; the caller negates the whole
// of it.
template <class Quote>
std::string excluded(const ArchiveSearch& search, std::string_view all, std::string_view any,
                     Quote quote) {
  std::string out;
  for (const TermGroup& group : search.excluded) {
    if (!out.empty()) out += any;
    out += joined(group, all, quote);
  }
  return out;
}

// Inside an FTS5 string a quote is doubled. The star must follow the closing quote to mean a
// prefix; within the quotes it would be text.
void quoteFts5(std::string& out, const std::string& term) {
  out.push_back('"');
  for (const char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out += "\"*";
}

// tsquery input treats both the quote and the backslash as special inside quotes, so each is
// doubled: o'n becomes 'o''n':*.
void quoteTs(std::string& out, const std::string& term) {
  out.push_back('\'');
  for (const char c : term) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out += "':*";
}

}  // namespace

std::string fts5Required(const ArchiveSearch& search) {
  // FTS5 knows its operators only in capitals; a lower-case "and" would be read as a search word.
  return required(search, " AND ", " OR ", quoteFts5);
}

std::string tsRequired(const ArchiveSearch& search) {
  return required(search, " & ", " | ", quoteTs);
}

std::string fts5Excluded(const ArchiveSearch& search) {
  return excluded(search, " AND ", " OR ", quoteFts5);
}

std::string tsExcluded(const ArchiveSearch& search) {
  return excluded(search, " & ", " | ", quoteTs);
}

std::optional<std::int64_t> centsOf(std::string_view amount) {
  const std::size_t dot = amount.find('.');
  const std::string_view whole = amount.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? "" : amount.substr(dot + 1));
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !digits(whole) || !digits(fraction)) return std::nullopt;
  // Pads and cuts in one step: "5" becomes "50" and "999" becomes "99", so "9.999" is 999 cents
  // and "12" is 1200. A second dot has already failed the digit check.
  fraction.resize(2, '0');
  std::int64_t cents = 0;
  for (const char c : std::string(whole) + fraction) {
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a final
    // 7 still fits int64 and an 8 is refused.
    if (cents > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    cents = cents * 10 + (c - '0');
  }
  return cents;
}

std::string encodeCursor(const ArchiveCursor& cursor) {
  return base64url(std::string(1, static_cast<char>(cursor.order)) + "." +
                   std::to_string(cursor.key) + "." + std::to_string(cursor.topicID));
}

std::optional<ArchiveCursor> decodeCursor(std::string_view token) {
  const auto text = fromBase64url(token);
  // The shortest cursor, such as "n.0.1", has 5 characters; this check also makes the reads at 0
  // and 1 valid.
  if (!text || text->size() < 5 || (*text)[1] != '.') return std::nullopt;
  const auto order = orderOf((*text)[0]);
  const std::string_view rest = std::string_view(*text).substr(2);
  const std::size_t dot = rest.find('.');
  if (!order || dot == std::string_view::npos) return std::nullopt;
  // For "s.250.91" the rest is "250.91", giving key 250 and id 91. std::to_string writes no plus
  // sign, so a token with one is refused below.
  const auto key = wholeNumber<std::int64_t>(rest.substr(0, dot));
  const auto id = wholeNumber<std::uint64_t>(rest.substr(dot + 1));
  if (!key || !id || rest[0] == '+' || rest[dot + 1] == '+') return std::nullopt;
  return ArchiveCursor{*order, *key, *id};
}

std::variant<ArchiveQuery, std::string> parseArchiveQuery(std::string_view query) {
  // q, dealer, min_score, max_price and max_age go to the feeds' reader as
  // they came, so that they split, fold and read alike; the rest is the
  // archive's own.
  std::string shared;
  bool ratePerHour = false;
  // Views into the caller's string, still encoded. A later value replaces an earlier one before
  // any is checked, so a bad value followed by a good one causes no error.
  std::optional<std::string_view> since, until, order, limit, cursor;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    const auto name = decoded(piece.substr(0, eq));
    if (!name) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (*name == "q" || *name == "dealer" || *name == "min_score" || *name == "max_price" ||
        *name == "max_age") {
      if (!shared.empty()) shared.push_back('&');
      shared += piece;
    } else if (*name == "min_score_per_hour") {
      ratePerHour = true;
    } else if (*name == "since") {
      since = value;
    } else if (*name == "until") {
      until = value;
    } else if (*name == "order") {
      order = value;
    } else if (*name == "limit") {
      limit = value;
    } else if (*name == "cursor") {
      cursor = value;
    }
  }

  // Silently ignored, it would answer topics the filter excludes.
  if (ratePerHour) return std::string("min_score_per_hour is not kept in the archive");
  auto filtered = parseTopicFilter(shared);
  if (auto* problem = std::get_if<std::string>(&filtered)) return std::move(*problem);
  TopicFilter& filter = std::get<TopicFilter>(filtered);
  ArchiveQuery out;
  ArchiveSearch& search = out.search;
  // A word may become several terms here, all required: "rtx-4070" asks for both "rtx" and "4070".
  for (const std::string& word : filter.words) {
    for (std::string& term : searchTerms(word)) search.terms.push_back(std::move(term));
  }
  // unique drops only neighbours, hence the sort; the order of terms is free because all of them
  // are required.
  std::sort(search.terms.begin(), search.terms.end());
  search.terms.erase(std::unique(search.terms.begin(), search.terms.end()), search.terms.end());
  for (const auto& set : filter.alternatives) {
    std::vector<TermGroup> groups;
    bool always = false;  // an alternative with no terms matches every title
    for (const std::string& word : set) {
      groups.push_back(searchTerms(word));
      always = always || groups.back().empty();
    }
    // The whole set is dropped, not just its empty alternative: keeping the rest of "ssd" or "!!"
    // would make "ssd" compulsory.
    if (!always) search.alternatives.push_back(std::move(groups));
  }
  for (const std::string& word : filter.excluded) {
    TermGroup group = searchTerms(word);
    if (!group.empty()) search.excluded.push_back(std::move(group));
  }
  out.dealers = std::move(filter.dealers);
  out.minScore = filter.minScore;
  out.maxAgeSeconds = filter.maxAgeSeconds;
  // Stored prices are cut to cents by the same centsOf, so a limit of 9.999 becomes 999 and a
  // price of 9.99 still passes.
  if (filter.maxPrice) {
    // Past int64 cents: every price is below it.
    out.maxPriceCents =
        centsOf(filter.maxPriceText).value_or(std::numeric_limits<std::int64_t>::max());
  }

  // An absent parameter succeeds and leaves its field unset; only a value that was given and
  // cannot be read returns false.
  const auto time = [](std::optional<std::string_view> value,
                       std::optional<std::int64_t>& into) -> bool {
    if (!value) return true;
    const auto text = decoded(*value);
    const auto at = text ? parseTopicTime(*text) : std::nullopt;
    if (!at) return false;
    into = toMillis(*at);
    return true;
  };
  if (!time(since, out.since)) return std::string("since must be an RFC 3339 time");
  if (!time(until, out.until)) return std::string("until must be an RFC 3339 time");
  if (order) {
    const auto name = decoded(*order);
    // A value that could not be decoded is nullopt, equals none of the names, and so ends in the
    // error below.
    if (name == "new") {
      out.order = ArchiveOrder::New;
    } else if (name == "score") {
      out.order = ArchiveOrder::Score;
    } else if (name == "ended") {
      out.order = ArchiveOrder::Ended;
    } else if (name == "price") {
      out.order = ArchiveOrder::Price;
    } else {
      return std::string("order must be new, score, ended or price");
    }
  }
  if (limit) {
    const auto text = decoded(*limit);
    const auto n = text ? wholeNumber<std::size_t>(*text) : std::nullopt;
    // The error text spells out the upper bound, so it must change together with kArchiveMaxLimit.
    if (!n || *n < 1 || *n > kArchiveMaxLimit) {
      return std::string("limit must be a whole number from 1 to 100");
    }
    out.limit = *n;
  }
  if (cursor) {
    const auto text = decoded(*cursor);
    out.after = text ? decodeCursor(*text) : std::nullopt;
    // The key is a value of the order's own column, so a peak score of 250 must not be compared
    // with first_seen times. Without an order parameter the order is New, and a cursor from
    // another order is refused.
    if (!out.after || out.after->order != out.order) {
      return std::string("cursor must be a next_cursor given for the same order");
    }
  }
  return out;
}

}  // namespace dealfeed
