/*
 * Works out, from request headers, which coding to send and whether a stored answer needs sending
 * again, and makes the tag and date that those checks compare. Accept-Encoding is parsed into one
 * weight per known coding, and the heaviest available coding wins. Tags are compared as quoted
 * text and dates as whole seconds. Nothing here keeps state between calls, and input that does not
 * parse counts as absent or as no match rather than as an error.
 */
#include "platform/http/negotiate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kOWS = " \t";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kOWS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kOWS) - first + 1);
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> parseQ(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "0.85" this adds 8 * 100 and 5 * 10, giving 850; "1.001" reaches 1001 and is refused
    // below.
    value += (c - '0') * scale;
    scale /= 10;
  }
  if (value > 1000) return std::nullopt;
  return value;
}

// The weight of each coding that the Accept-Encoding value names, in
// thousandths; -1 where it is not named. A member with a malformed weight
// counts as not named.
struct Weights {
  // Zero differs from -1: it is an explicit refusal, which a weight on "*" does not override.
  int gzip = -1, brotli = -1, identity = -1, any = -1;
};

Weights parseAccept(std::string_view accept) {
  Weights weights;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view member = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);

    const std::size_t semicolon = member.find(';');
    const std::string_view coding = trim(member.substr(0, semicolon));
    if (coding.empty()) continue;
    std::optional<int> q = 1000;
    for (std::string_view params = semicolon == std::string_view::npos
                                       ? std::string_view()
                                       : member.substr(semicolon + 1);
         !params.empty();) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        q = parseQ(param.substr(2));
      }
    }
    // Skipped before any slot is filled, so a later well-formed mention of the same coding can
    // still count.
    if (!q) continue;
    int* slot = nullptr;
    if (text::equalsIgnoringAsciiCase(coding, "gzip") ||
        text::equalsIgnoringAsciiCase(coding, "x-gzip")) {
      slot = &weights.gzip;
    } else if (text::equalsIgnoringAsciiCase(coding, "br")) {
      slot = &weights.brotli;
    } else if (text::equalsIgnoringAsciiCase(coding, "identity")) {
      slot = &weights.identity;
    } else if (coding == "*") {
      slot = &weights.any;
    }
    if (slot != nullptr && *slot < 0) *slot = *q;  // the first mention counts
  }
  return weights;
}

}  // namespace

Coding chooseCoding(std::optional<std::string_view> accept, Codings available) {
  if (!accept) return Coding::Identity;
  const Weights w = parseAccept(*accept);
  // Doubled, so that an identity the client did not name can weigh half of
  // the least weight a named coding can have.
  const auto weightOf = [&](int named) { return 2 * (named >= 0 ? named : std::max(w.any, 0)); };
  // With "gzip;q=0.5, *;q=0.2" and both codings available, gzip weighs 1000 and brotli and
  // identity 400 each, so gzip wins. With "gzip;q=0.001", gzip weighs 2 and the unnamed identity
  // 1.
  const struct {
    Coding coding;
    bool available;
    int weight;
  } options[] = {
      // In the order that breaks ties: the smallest body first.
      {Coding::Brotli, available.brotli, weightOf(w.brotli)},
      {Coding::Gzip, available.gzip, weightOf(w.gzip)},
      {Coding::Identity, true, w.identity < 0 && w.any < 0 ? 1 : weightOf(w.identity)},
  };
  Coding choice = Coding::Identity;  // also when nothing is acceptable (RFC 9110 12.5.3)
  int best = 0;
  for (const auto& option : options) {
    // Being strict, this keeps the earlier option on a tie and never picks a weight of zero.
    if (option.available && option.weight > best) {
      best = option.weight;
      choice = option.coding;
    }
  }
  return choice;
}

std::string_view codingName(Coding coding) {
  switch (coding) {
    case Coding::Gzip:
      return "gzip";
    case Coding::Brotli:
      return "br";
    case Coding::Identity:
      break;
  }
  return {};
}

// Walks the list tag by tag instead of splitting at commas, since a quoted tag may itself contain
// one. True means the tag was found, so the client's copy is current.
bool noneMatch(std::string_view list, std::string_view etag) {
  // Weak comparison: W/ on either side is ignored.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (trim(list) == "*") return true;
  std::size_t at = 0;
  for (;;) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    if (at >= list.size()) return false;
    if (list.compare(at, 2, "W/") == 0) at += 2;
    if (at >= list.size() || list[at] != '"') return false;  // malformed: nothing matches
    const std::size_t close = list.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    // Both sides include their quotes, so the etag has to be passed quoted, as strongETag builds
    // it.
    if (list.substr(at, close - at + 1) == etag) return true;
    at = close + 1;
  }
}

bool notModifiedSince(std::string_view ifModifiedSince,
                      std::chrono::system_clock::time_point lastModified) {
  const auto since = parseHTTPDate(trim(ifModifiedSince));
  // An HTTP date has no fractions: a resource modified at 10.7 s is announced as 10, and without
  // the floor it would look newer than its own date.
  return since && std::chrono::floor<std::chrono::seconds>(lastModified) <= *since;
}

bool unchanged(const Request& request, std::string_view etag,
               std::chrono::system_clock::time_point lastModified) {
  if (auto tags = request.header("If-None-Match")) return noneMatch(*tags, etag);
  if (auto since = request.header("If-Modified-Since"))
    return notModifiedSince(*since, lastModified);
  return false;
}

std::string strongETag(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    size = 0;
  }
  // Half the SHA-256 digest is far more than one resource's versions can collide in.
  constexpr std::size_t kBytes = 16;
  constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (std::size_t i = 0; i < kBytes && i < size; ++i) {
    // High half first, so the byte 0xA7 becomes "a7"; 16 bytes give 32 digits between the quotes.
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 15]);
  }
  tag.push_back('"');
  return tag;
}

std::string formatHTTPDate(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  // The C locale's day and month names are the ones HTTP wants.
  const std::size_t n = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, so that fields filled by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, whatever the process's time zone.
    const std::time_t t = timegm(&tm);
    if (t == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace platform::http
