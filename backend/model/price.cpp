#include "model/price.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

namespace dealfeed {
namespace {

// An amount marked by a currency before it (group 1: the mark, 2: the
// amount) or after it (3: the amount, 4: the mark). Digits are ASCII only, so
// that an amount normalizes by bytes. A code is a whole word, and a mark after
// an amount must not lead into another one ("2 $10" is two, then ten dollars).
constexpr std::string_view kAmountPattern =
    R"re((?:((?<![\p{L}\p{N}])(?:US|CA|C|AU|A|NZ|HK|S)\$|\$|€|£|¥|₹)re"
    R"re(|(?<![\p{L}\p{N}])(?:USD|EUR|GBP|CAD|AUD|NZD|JPY|INR|CHF|HKD|SGD)(?=\s?[0-9])))re"
    R"re(\s?(NUM))re"
    R"re(|(?<![0-9.,])(NUM)\s?(€|£|\$|(?:USD|EUR|GBP|CAD|AUD|NZD|JPY|INR|CHF|HKD|SGD)(?!\p{L})))re"
    R"re((?!\s?[0-9])))re";
// Groups of three after the first one to three digits, or plain digits;
// either with one or two decimals.
constexpr std::string_view kNumber =
    R"((?:[0-9]{1,3}(?:[,.][0-9]{3})+(?:[.,][0-9]{1,2})?|[0-9]+(?:[.,][0-9]{1,2})?)(?![0-9]))";
constexpr std::string_view kFreePattern = R"((?<![\p{L}\p{N}-])free(?![\p{L}\p{N}-]))";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(
        "price pattern does not compile: " + std::string(reinterpret_cast<const char*>(message)) +
        " at " + std::to_string(offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it still matches
  return Code(code);
}

std::string withNumbers(std::string_view pattern) {
  std::string out(pattern);
  for (std::size_t at = out.find("NUM"); at != std::string::npos; at = out.find("NUM", at)) {
    out.replace(at, 3, kNumber);
    at += kNumber.size();
  }
  return out;
}

const pcre2_code* amountCode() {
  static const Code code = compile(withNumbers(kAmountPattern), 0);
  return code.get();
}

const pcre2_code* freeCode() {
  static const Code code = compile(kFreePattern, PCRE2_CASELESS);
  return code.get();
}

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Each match of `code` in `text`: its offsets vector, from one start to the
// next. Titles may hold bytes that are not UTF-8: the patterns are compiled
// to match around them (PCRE2_MATCH_INVALID_UTF).
template <class Each>
void eachMatch(const pcre2_code* code, std::string_view text, Each each) {
  // One per thread and pattern: a title's few matches cost no allocation.
  thread_local MatchData amounts(amountCode()), frees(freeCode());
  MatchData& match = code == amountCode() ? amounts : frees;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               0, match.data, nullptr);
    if (rc < 0) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    each(ovector, rc);
    if (ovector[1] == ovector[0]) return;  // no pattern here matches empty
    start = ovector[1];
  }
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isWordByte(char c) {
  const char l = lower(c);
  return (l >= 'a' && l <= 'z') || (c >= '0' && c <= '9');
}

// The context words around an amount are ASCII; a non-ASCII byte ends one.
bool isGap(char c) {
  return c == ' ' || c == '\t' || c == '(' || c == '[' || c == ':' || c == ',' || c == '.' ||
         c == '-' || c == '~' || c == '"' || c == '\'';
}

// The word that ends before `end` (letters and digits, lower case), skipping
// gaps; "@" is a word of its own.
std::string wordBefore(std::string_view text, std::size_t end) {
  while (end > 0 && isGap(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == '@') return "@";
  std::size_t start = end;
  while (start > 0 && isWordByte(text[start - 1])) --start;
  std::string word(text.substr(start, end - start));
  std::transform(word.begin(), word.end(), word.begin(), lower);
  return word;
}

std::size_t startOfWordBefore(std::string_view text, std::size_t end) {
  while (end > 0 && isGap(text[end - 1])) --end;
  while (end > 0 && isWordByte(text[end - 1])) --end;
  return end;
}

// The word that starts at or after `start`, past blanks; "+" right after
// ("$35+", not "$5 + free shipping") and an arrow ("->", "→") are words of
// their own.
std::string wordAfter(std::string_view text, std::size_t start) {
  if (text.substr(start).starts_with("+")) return "+";
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  const std::string_view rest = text.substr(start);
  if (rest.starts_with("->") || rest.starts_with("→")) return "->";
  std::size_t end = start;
  while (end < text.size() && isWordByte(text[end])) ++end;
  std::string word(text.substr(start, end - start));
  std::transform(word.begin(), word.end(), word.begin(), lower);
  return word;
}

template <std::size_t N>
bool oneOf(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Before an amount: what it was, a discount, a threshold.
constexpr std::array<std::string_view, 22> kNotPriceBefore = {
    "was",   "reg",      "regular", "orig",  "original", "msrp",  "list", "retail",
    "save",  "saving",   "savings", "off",   "over",     "spend", "min",  "minimum",
    "above", "normally", "usually", "extra", "worth",    "valued"};
// After an amount: the same, seen from the other side.
constexpr std::array<std::string_view, 15> kNotPriceAfter = {
    "off",       "value", "credit", "+",        "or",   "minimum", "min", "purchase",
    "purchases", "order", "orders", "cashback", "back", "rebate",  "->"};
// Before an amount: the price the title offers at.
constexpr std::array<std::string_view, 13> kOfferBefore = {
    "for",   "now", "only", "just",     "at",    "@",  "from",
    "price", "is",  "to",   "starting", "costs", "pay"};
// Before "free": a kind of product ("gluten free"), or one of several ("get 1 free").
constexpr std::array<std::string_view, 28> kNotFreeBefore = {
    "gluten",  "sugar", "fat",       "dairy", "lactose", "nut",      "tax",
    "duty",    "hands", "wire",      "cord",  "ad",      "ads",      "bpa",
    "cruelty", "scent", "fragrance", "toll",  "hassle",  "risk",     "interest",
    "get",     "one",   "fee",       "ship",  "ships",   "shipping", "delivery"};
// After "free": what comes with the deal rather than its price.
constexpr std::array<std::string_view, 14> kNotFreeAfter = {
    "shipping", "ship",  "shipped", "delivery",     "returns",  "return",    "trial",
    "gift",     "gifts", "with",    "installation", "standard", "expedited", "s"};

std::string currencyOf(std::string_view mark) {
  if (mark == "$" || mark == "US$") return "USD";
  if (mark == "C$" || mark == "CA$") return "CAD";
  if (mark == "A$" || mark == "AU$") return "AUD";
  if (mark == "NZ$") return "NZD";
  if (mark == "HK$") return "HKD";
  if (mark == "S$") return "SGD";
  if (mark == "€") return "EUR";
  if (mark == "£") return "GBP";
  if (mark == "¥") return "JPY";
  if (mark == "₹") return "INR";
  return std::string(mark);  // a code already
}

// "1.299,00" -> "1299.00", "14,5" -> "14.50", "1,299" -> "1299", "007" -> "7":
// the last separator is the decimal point when one or two digits follow it.
std::string normalizedAmount(std::string_view number) {
  const std::size_t last = number.find_last_of(".,");
  std::string whole, cents;
  std::string_view integer = number;
  if (last != std::string_view::npos && number.size() - last - 1 <= 2) {
    integer = number.substr(0, last);
    cents = std::string(number.substr(last + 1));
    if (cents.size() == 1) cents.push_back('0');
  }
  for (const char c : integer) {
    if (c >= '0' && c <= '9' && !(whole.empty() && c == '0')) whole.push_back(c);
  }
  if (whole.empty()) whole = "0";
  return cents.empty() ? whole : whole + "." + cents;
}

struct Candidate {
  Price price;
  bool offered = false;  // after an offer word
};

bool isFreeOffer(std::string_view title, std::size_t start, std::size_t end) {
  const std::string before = wordBefore(title, start);
  if (oneOf(before, kNotFreeBefore)) return false;
  if (!before.empty() && before.front() >= '0' && before.front() <= '9') return false;
  if (oneOf(wordAfter(title, end), kNotFreeAfter)) return false;
  // "free 2-day shipping", "FREE next day delivery"
  std::string soon(title.substr(end, 24));
  std::transform(soon.begin(), soon.end(), soon.begin(), lower);
  return soon.find("ship") == std::string::npos && soon.find("deliver") == std::string::npos;
}

}  // namespace

double Price::value() const {
  double out = 0;
  std::from_chars(amount.data(), amount.data() + amount.size(), out);
  return out;
}

// PCRE2 finds the marked amounts; which of them is the price is a matter of
// the words around each, which no pattern says as plainly as the lists above.
std::optional<Price> extractPrice(std::string_view title) {
  std::vector<Candidate> candidates;
  eachMatch(amountCode(), title, [&](const PCRE2_SIZE* ov, int groups) {
    const auto group = [&](int n) -> std::string_view {
      if (n >= groups || ov[2 * n] == PCRE2_UNSET) return {};
      return title.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    const bool markFirst = !group(2).empty();
    const std::string_view mark = markFirst ? group(1) : group(4);
    const std::string_view number = markFirst ? group(2) : group(3);
    const std::size_t start = ov[0], end = ov[1];
    const std::string before = wordBefore(title, start);
    if (oneOf(before, kNotPriceBefore) || oneOf(wordAfter(title, end), kNotPriceAfter)) return;
    if (before == "at") {  // "compare at", "value at", "valued at"
      const std::string earlier = wordBefore(title, startOfWordBefore(title, start));
      if (earlier == "compare" || earlier == "value" || earlier == "valued") return;
    }
    candidates.push_back(
        {Price{normalizedAmount(number), currencyOf(mark)}, oneOf(before, kOfferBefore)});
  });
  for (const Candidate& c : candidates) {
    if (c.offered) return c.price;
  }
  if (!candidates.empty()) return candidates.front().price;
  std::optional<Price> free;
  eachMatch(freeCode(), title, [&](const PCRE2_SIZE* ov, int) {
    if (!free && isFreeOffer(title, ov[0], ov[1])) free = Price{"0", ""};
  });
  return free;
}

}  // namespace dealfeed
