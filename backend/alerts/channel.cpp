/*
 * Turns a rule's channel URL into a destination, a message into the request that destination
 * takes, and its answer into a verdict. Channel::parse checks the URL once and fixes the target,
 * the secret, the redacted name and the pace key; request(), judge() and pace() then only read
 * them. Text from outside goes through oneLine, is cut, and is escaped for the format last, while
 * links go through safeLink. The size limits apply to the finished markup, so renderMessage
 * measures what it rendered and shortens until it fits. Nothing here sends, waits or stores:
 * judge() just says delivered, retry or disable, with the wait the receiver asked for.
 */
#include "alerts/channel.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <ctime>

#include "platform/http/negotiate.hpp"
#include "platform/text/text.hpp"

namespace dealfeed::alerts {

namespace {

using platform::client::Request;
using platform::client::Result;
using Clock = std::chrono::system_clock;

// --- outside text -------------------------------------------------------------

// Well-formed UTF-8 on one line: every control character (C0, DEL, C1) and
// the Unicode line and paragraph separators become a space, so no outside
// text can start a line, a header or a command of its own.
std::string oneLine(std::string_view raw) {
  std::string valid;
  // Made valid first, so the loop below can step from one whole sequence to the next.
  platform::text::appendSanitized(valid, raw);
  std::string out;
  out.reserve(valid.size());
  const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
  for (std::size_t i = 0; i < valid.size();) {
    // Decoded rather than looked at byte by byte, because U+0085 or U+2028 take two or three bytes
    // in UTF-8. One character becomes one space, so "a\r\nb" ends up with two of them.
    auto [c, n, wellFormed] = platform::text::decode(s + i, valid.size() - i);
    (void)wellFormed;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029)
      out.push_back(' ');
    else
      out.append(valid, i, n);
    i += n;
  }
  return out;
}

// Code points of well-formed UTF-8.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx, and the other bytes each start a code point: "é" has
  // two bytes and counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// UTF-16 code units: how Discord and Telegram count a message's length.
std::size_t utf16Units(std::string_view s) {
  // An emoji in four bytes counts 2 and "€" in three bytes counts 1. Both go by the sequence's
  // first byte, so the input must be well-formed.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // a four-byte sequence is a surrogate pair
  }
  return n;
}

// The first `count` code points of well-formed UTF-8 `s`.
std::string_view firstCodePoints(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the byte that starts the code point after the last one wanted, so a sequence is
      // not cut in half. A text with no more than `count` code points comes back whole.
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// One code point but three bytes, which matters where the limit counts bytes.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// `s` cut to `count` code points, the last of them "…" when cut.
std::string cutText(std::string_view s, std::size_t count) {
  // The ellipsis is part of the count: "abcdef" cut to 4 is "abc…", cut to 1 just "…", and cut to
  // 0 is empty.
  if (codePoints(s) <= count) return std::string(s);
  if (count == 0) return {};
  std::string out(firstCodePoints(s, count - 1));
  out.append(kEllipsis);
  return out;
}

// A link we put in a message: http(s) only (no "javascript:" in an href),
// and every byte outside what RFC 3986 allows in a URL percent-encoded, so
// that none of <>"'`|\ or a space ends the link in any markup.
std::string safeLink(std::string_view url) {
  // The empty result tells the callers to leave the link out.
  if (!platform::text::startsWithIgnoringAsciiCase(url, "https://") &&
      !platform::text::startsWithIgnoringAsciiCase(url, "http://"))
    return {};
  // The percent sign is allowed, so what is already encoded in the URL is not encoded twice.
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&()*+,;=%";
  // Works on bytes: a space becomes %20, a double quote %22, and "é" becomes %C3%A9.
  std::string out;
  for (unsigned char c : url) {
    if (c != '\'' && allowed.find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out.append(fmt::format("%{:02X}", c));
  }
  return out;
}

// --- the formats -----------------------------------------------------------------

enum class Format { Plain, Discord, Slack, TelegramHtml };

// Going byte by byte is fine, since the characters looked for are ASCII and do not occur inside a
// longer UTF-8 sequence. The text grows, "a&b" from 3 to 7 characters in HTML, so a title is cut
// before this and the limits are measured after it.
std::string escapeFor(Format format, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (format) {
      case Format::Plain:
        out.push_back(c);
        break;
      case Format::Discord:
        // Every character Discord's markdown gives a meaning to, escaped.
        if (std::string_view("\\*_~`|>#-[]()<:").find(c) != std::string_view::npos) {
          // The backslash is in the set itself. Left alone, one in the text would cancel the
          // escape that follows it.
          out.push_back('\\');
          out.push_back(c);
        } else if (c == '@') {
          // allowed_mentions already stops pings; this keeps the text from reading as one.
          out.append("@\xE2\x80\x8B");
        } else {
          out.push_back(c);
        }
        break;
      case Format::Slack:  // mrkdwn escapes these three; Telegram's HTML the quote too
      case Format::TelegramHtml:
        if (c == '&')
          out.append("&amp;");
        else if (c == '<')
          out.append("&lt;");
        else if (c == '>')
          out.append("&gt;");
        else if (c == '"' && format == Format::TelegramHtml)
          out.append("&quot;");
        else
          out.push_back(c);
        break;
    }
  }
  return out;
}

std::string formatRate(double perHour) {
  // Infinity and NaN would be printed as words, so they read as 0.0.
  if (!std::isfinite(perHour)) perHour = 0;
  return fmt::format("{:.1f}", perHour);
}

// One topic's block. `titleChars` bounds the title (code points, "…" when
// cut); `withOffer` false leaves the offer link out.
std::string renderTopic(Format format, const AlertTopic& topic, std::size_t titleChars,
                        bool withOffer) {
  // Cut first and escaped second, so the cut cannot fall inside an escape such as &amp; and leave
  // half of it.
  std::string title = escapeFor(format, cutText(oneLine(topic.title), titleChars));
  std::string facts = fmt::format("Score {} · {}/h", topic.score, formatRate(topic.scorePerHour));
  std::string dealer = cutText(oneLine(topic.dealer), 80);
  if (!dealer.empty()) facts += " · " + dealer;
  if (topic.price) facts += " · " + cutText(oneLine(*topic.price), 40);
  // Escaped as one line after it is put together, because the dealer and the price are outside
  // text too.
  facts = escapeFor(format, facts);
  std::string offer = withOffer ? safeLink(topic.offerUrl) : std::string();
  std::string forum = safeLink(topic.forumUrl);

  // The label is one of ours and goes in as it is. The URL has been through safeLink, so it holds
  // no angle bracket, quote or bar that would end the link early.
  auto link = [&](std::string_view label, const std::string& url) -> std::string {
    switch (format) {
      case Format::Plain:
        return fmt::format("\n{}: {}", label, url);
      case Format::Discord:  // <...> keeps Discord from unfolding a preview
        return fmt::format("\n{}: <{}>", label, url);
      case Format::Slack:
        return fmt::format("\n<{}|{}>", url, label);
      case Format::TelegramHtml:
        // safeLink lets "&" through, and inside an HTML attribute it has to be written &amp;.
        return fmt::format("\n<a href=\"{}\">{}</a>", escapeFor(format, url), label);
    }
    return {};
  };
  std::string out;
  switch (format) {
    case Format::Plain:
      out = title;
      break;
    case Format::Discord:
      // With an empty title the bare markers "****" would show up as text. fitTopic renders with
      // zero title characters on purpose, to see what the rest of the block needs.
      out = title.empty() ? "" : "**" + title + "**";
      break;
    case Format::Slack:
      out = title.empty() ? "" : "*" + title + "*";
      break;
    case Format::TelegramHtml:
      out = title.empty() ? "" : "<b>" + title + "</b>";
      break;
  }
  out += "\n" + facts;
  if (!offer.empty()) out += link("Offer", offer);
  if (!forum.empty()) out += link("Forum", forum);
  return out;
}

// Also the upper end of fitTopic's search, which looks for a shorter title.
constexpr std::size_t kTitleChars = 300;

// A size and the unit it is counted in, since receivers count bytes, code points or UTF-16 units.
// With no limit `measure` may be null, so code that calls it directly has to check `max` first, as
// fits() does.
struct Limit {
  std::size_t max = 0;  // zero: none
  std::size_t (*measure)(std::string_view) = nullptr;
  bool fits(std::string_view s) const { return max == 0 || measure(s) <= max; }
};

std::size_t bytes(std::string_view s) {
  return s.size();
}

// `text` cut on a UTF-8 boundary to fit `limit`, "…" last: the end when
// nothing else would make a block fit (markup may be cut with it).
std::string hardCut(std::string text, const Limit& limit) {
  if (limit.fits(text)) return text;
  // `lo` is a count known to fit, as zero gives an empty text. Limited to 5 bytes, "abcdefgh"
  // tries 4 (6 bytes, too long), then 2 and 3, and ends as "ab…", exactly 5.
  std::size_t lo = 0, hi = codePoints(text);
  while (lo < hi) {  // the most code points that fit with the ellipsis
    // Rounded up on purpose: with lo 0 and hi 1, rounding down would try 0 again and the loop
    // would not end.
    std::size_t mid = (lo + hi + 1) / 2;
    if (limit.fits(cutText(text, mid)))
      lo = mid;
    else
      hi = mid - 1;
  }
  return cutText(text, lo);
}

// A topic's block within `limit`: the whole title if it fits, else the
// longest cut of it that does, else without the offer link, else cut hard.
std::string fitTopic(Format format, const AlertTopic& topic, const Limit& limit) {
  std::string whole = renderTopic(format, topic, kTitleChars, true);
  if (limit.fits(whole)) return whole;
  for (bool withOffer : {true, false}) {
    // An empty title is the shortest this form can get. If even that is too long, the search is
    // pointless and the form without the offer link is tried.
    if (!limit.fits(renderTopic(format, topic, 0, withOffer))) continue;
    // The search need not go past the title's own length, at which nothing is cut.
    std::size_t lo = 0, hi = std::min(kTitleChars, codePoints(oneLine(topic.title)));
    while (lo < hi) {
      std::size_t mid = (lo + hi + 1) / 2;
      if (limit.fits(renderTopic(format, topic, mid, withOffer)))
        lo = mid;
      else
        hi = mid - 1;
    }
    return renderTopic(format, topic, lo, withOffer);
  }
  // Reached when the facts and the forum link alone are over the limit.
  return hardCut(renderTopic(format, topic, 0, false), limit);
}

// The message's text: one topic's block, or a digest's head and as many
// whole topics as fit, then "and N more".
std::string renderMessage(Format format, const AlertMessage& message, const Limit& limit) {
  // A message without topics still says something: the rule's name.
  if (message.topics.empty())
    return hardCut(escapeFor(format, cutText(oneLine(message.rule), kTitleChars)), limit);
  if (message.topics.size() == 1) return fitTopic(format, message.topics.front(), limit);
  std::string head = escapeFor(
      format,
      fmt::format("{}: {} topics", cutText(oneLine(message.rule), 100), message.topics.size()));
  // The tags are added after the escaping, which would otherwise turn them into text.
  if (format == Format::TelegramHtml) head = "<b>" + head + "</b>";
  std::string out = head;
  std::size_t shown = 0;
  const std::size_t total = message.topics.size();
  auto more = [&](std::size_t left) { return fmt::format("\n\nand {} more", left); };
  for (const AlertTopic& topic : message.topics) {
    std::string block = "\n\n" + renderTopic(format, topic, kTitleChars, true);
    // How many topics would remain unshown if this one is taken.
    std::size_t left = total - shown - 1;
    std::string tail = left > 0 && limit.max != 0 ? more(left) : std::string();
    // The block has to fit together with the tail it would leave. So when the next one is refused,
    // the text so far still has room for its "and N more": of 12 topics with 4 shown, the tail
    // says 8, the very one measured with the fourth.
    if (limit.max != 0 && !limit.fits(out + block + tail)) break;
    out += block;
    ++shown;
  }
  // Without a limit the loop takes them all, so this happens only when there is one.
  if (shown == 0) {
    // Not even one whole topic: the first, cut to what is left.
    std::string tail = more(total - 1);
    Limit rest = limit;
    if (limit.max != 0) {
      // What the head, the blank line and the tail need comes off the limit, and the first topic
      // gets the rest.
      std::size_t used = limit.measure(out + "\n\n" + tail);
      rest.max = used < limit.max ? limit.max - used : 0;
    }
    // A rest of zero must not reach fitTopic, where zero means no limit at all.
    if (rest.max == 0 && limit.max != 0) return hardCut(out + tail, limit);
    out += "\n\n" + fitTopic(format, message.topics.front(), rest);
    shown = 1;
  }
  // `shown` counts the cut topic too, so the number is that of the topics left out entirely.
  if (shown < total) out += more(total - shown);
  return out;
}

// --- URL pieces ---------------------------------------------------------------------

std::string lower(std::string_view s) {
  // ASCII only, and so independent of the locale, which is enough for a URL's scheme.
  std::string out(s);
  for (char& c : out) c = platform::text::toLowerAscii(c);
  return out;
}

// Characters a path token (webhook id or token, bot token, chat id) may hold:
// nothing that would add a path segment, a query or an escape.
bool isPathToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isDigits(std::string_view s) {
  // False for an empty text, so callers need no check of their own before they treat it as a
  // number or an id.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece, so parts[0]
// exists whatever the input. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(by);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A base may be given with or without its slash. The paths added to it begin with one of their
// own.
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  // Strict where OpenSSL's decoder is lenient: it skips white space at the ends, and a mistyped
  // secret should be refused when the rules are read, not sign with another key.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes, so it is taken off afterwards: "QUI="
  // decodes to 3 bytes, less 1 for the "=", which leaves "AB".
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Padding belongs at the end; an equals sign before it is refused.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string encodeBase64(std::string_view data) {
  // Four characters for each three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes, which the resize below takes off again: 2 bytes need room for 5 and give 4.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A plain mailbox, "local@domain": nothing that could end an SMTP command
// or a header, or add a second address.
bool isMailbox(std::string_view s) {
  std::size_t at = s.find('@');
  // Both sides of the "@" must hold something, and 254 bytes is the longest address taken.
  if (at == 0 || at == std::string_view::npos || at + 1 == s.size() || s.size() > 254) return false;
  if (s.find('@', at + 1) != std::string_view::npos) return false;
  // White space, control characters and everything outside ASCII are refused, along with the
  // characters that carry meaning in an address list.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// A message id safe in a header and on the left of a Message-ID's "@".
std::string headerSafeId(std::string_view id) {
  // Other characters become underscores one for one. The result is never empty, because the
  // headers built from it need a value.
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "none" : out;
}

// --- mail ---------------------------------------------------------------------------

// RFC 2047 encoded words (UTF-8, base64) for a header value that is not
// plain ASCII, folded so that no line passes 78 characters (or on one line,
// `between` a space, for an HTTP header); whole UTF-8 sequences per word.
std::string encodeHeaderWords(std::string_view value, std::size_t firstLineUsed,
                              std::string_view between = "\r\n ") {
  bool ascii = std::all_of(value.begin(), value.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII passes as it is, unless it would make a mail line too long. Then it is encoded as
  // well, since encoded words can be folded without altering the text.
  if (ascii && (between == " " || firstLineUsed + value.size() <= 78)) return std::string(value);
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (i < value.size()) {
    // 45 bytes encode to 60 characters: with "=?UTF-8?B?" and "?=", 72;
    // fewer on the first line, after the field's name.
    const std::size_t used = first ? firstLineUsed : 1;
    // After "Subject: ", 9 characters, the budget is (76 - 12 - 9) / 4 * 3 = 39 bytes. They encode
    // to 52 characters, and the line comes to 73. Dividing first keeps the budget a multiple of 3,
    // so full words need no padding.
    const std::size_t budget =
        used + 12 + 60 <= 76
            ? 45
            : std::max<std::size_t>(3, (76 - 12 - std::min<std::size_t>(used, 60)) / 4 * 3);
    std::size_t take = 0;
    while (i + take < value.size()) {
      // At least one byte, so that a malformed sequence still moves the loop on.
      std::size_t n = std::max<std::size_t>(
          1, platform::text::sequenceLength(
                 reinterpret_cast<const unsigned char*>(value.data() + i + take),
                 value.size() - i - take));
      // A sequence that no longer fits waits for the next word. The first is taken regardless, so
      // each word makes progress.
      if (take + n > budget && take > 0) break;
      take += n;
    }
    // Mail readers drop the white space between two adjacent encoded words, so the pieces join up
    // again without a gap.
    if (!first) out += between;
    out += "=?UTF-8?B?" + encodeBase64(value.substr(i, take)) + "?=";
    i += take;
    first = false;
  }
  return out;
}

// Quoted-printable (RFC 2045): lines of at most 76 characters, soft breaks
// between them, a leading "." encoded so that no line can end the SMTP data.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  // Lines are split at "\n" and written with CRLF, as mail requires.
  for (std::string_view line : split(text, '\n')) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      std::string piece;
      // A space may stand for itself except at a line's end, where mail servers may strip it. The
      // equals sign is the escape character and has to be encoded itself.
      if ((c >= 33 && c <= 126 && c != '=' && !(c == '.' && width == 0)) || (c == ' ' && !last))
        piece.assign(1, static_cast<char>(c));
      else
        piece = fmt::format("={:02X}", c);
      // 75 leaves room for the "=" of a soft break. An encoded byte is moved whole to the next
      // line: at width 74, "=C3" would reach 77, so the break comes first.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
        // The dot was let through as being inside a line, but the soft break has just put it at
        // the start of one.
        if (piece == ".") piece = "=2E";
      }
      out += piece;
      width += piece.size();
    }
    out += "\r\n";
  }
  return out;
}

// The names are written out here because strftime would take them from the locale, and mail wants
// the English ones. The time is UTC, which the fixed +0000 relies on.
std::string mailDate(Clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// --- answers ----------------------------------------------------------------------

constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24);

std::optional<std::chrono::seconds> secondsFrom(double value) {
  // A negative or non-finite wait counts as none given.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // Capped before the conversion, as a huge double does not fit an integer. Rounded up, so that
  // 0.3 s waits 1 s and the next attempt does not come too early.
  double capped = std::min(value, static_cast<double>(kLongestWait.count()));
  return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(capped)));
}

// Retry-After: delay-seconds or an HTTP-date.
std::optional<std::chrono::seconds> retryAfterHeader(const Result& result, Clock::time_point now) {
  const std::string* value = result.header("Retry-After");
  if (value == nullptr) return std::nullopt;
  if (isDigits(*value)) {
    // More than nine digits is far past the cap anyway, and a long enough row of them would make
    // std::stod throw.
    if (value->size() > 9) return kLongestWait;
    return secondsFrom(std::stod(*value));
  }
  auto at = platform::http::parseHTTPDate(*value);
  if (!at) return std::nullopt;
  auto wait = std::chrono::duration_cast<std::chrono::seconds>(*at - now);
  // A date already past means no wait, not a negative one.
  return std::clamp(wait, std::chrono::seconds(0), kLongestWait);
}

std::optional<double> parseNumber(std::string_view text) {
  try {
    std::size_t used = 0;
    std::string s(text);
    double v = std::stod(s, &used);
    // The whole text has to be the number: "1.5s" is refused rather than read as 1.5. std::stod
    // reports other misfits by throwing, which ends as no number too.
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// A number at `path` in a JSON body, if the body is JSON and has one.
std::optional<double> jsonNumber(std::string_view body,
                                 std::initializer_list<std::string_view> path) {
  boost::system::error_code ec;
  // With an error code the parser does not throw, so a receiver answering with an HTML page simply
  // yields no number.
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  const boost::json::value* at = &v;
  for (std::string_view key : path) {
    // Each key needs an object to be looked up in. A body of another shape, say an array at the
    // top, gives no number.
    const auto* object = at->if_object();
    if (object == nullptr) return std::nullopt;
    at = object->if_contains(key);
    if (at == nullptr) return std::nullopt;
  }
  // The library keeps whole and fractional numbers as different types, so 3 and 3.5 arrive by
  // different branches.
  if (at->is_int64()) return static_cast<double>(at->as_int64());
  if (at->is_uint64()) return static_cast<double>(at->as_uint64());
  if (at->is_double()) return at->as_double();
  return std::nullopt;
}

// The reason phrase is the receiver's text and ends up in logs, so it is put on one line and kept
// short.
std::string shortReason(const Result& result) {
  return cutText(oneLine(result.reason), 80);
}

}  // namespace

// --- Channel ------------------------------------------------------------------------

std::variant<Channel, std::string> Channel::parse(std::string_view url, const ChannelBases& bases) {
  // Returns either a complete channel or one line saying what is wrong. Checks made here are not
  // repeated later: request() counts on valid mailboxes, tokens and header values.
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string("not a URL: no scheme");
  const std::string scheme = lower(url.substr(0, sep));
  const std::string_view rest = url.substr(sep + 3);
  Channel c;

  // The kinds whose URL names no host: tokens in the place of one.
  if (scheme == "discord" || scheme == "slack" || scheme == "tgram") {
    // These are taken apart by hand because a bot's "<id>:<token>" is no host and port, and a URL
    // parser would refuse the token as a port number.
    if (rest.find_first_of("?#") != std::string_view::npos)
      return scheme + ": takes no query or fragment";
    std::string_view body = rest;
    while (body.ends_with('/')) body.remove_suffix(1);
    std::vector<std::string_view> parts = split(body, '/');
    if (scheme == "discord") {
      // With exactly two parts of these characters, the path built below has the segments it is
      // meant to have.
      if (parts.size() != 2 || !isDigits(parts[0]) || !isPathToken(parts[1]))
        return std::string("discord: expected discord://<webhook id>/<token>");
      c.kind_ = ChannelKind::Discord;
      c.target_ =
          fmt::format("{}/api/webhooks/{}/{}", trimSlash(bases.discord), parts[0], parts[1]);
      // Already part of the target. Kept on its own as well, so that judge() can blank it out of
      // error texts.
      c.secret_ = std::string(parts[1]);
      c.redacted_ = fmt::format("discord://{}/***", parts[0]);
      // The token is left out, so a webhook with a new token keeps its bucket.
      c.paceKey_ = fmt::format("discord:{}", parts[0]);
    } else if (scheme == "slack") {
      if (parts.size() != 3 || !isPathToken(parts[0]) || !isPathToken(parts[1]) ||
          !isPathToken(parts[2]))
        return std::string("slack: expected slack://<T...>/<B...>/<token>");
      c.kind_ = ChannelKind::Slack;
      c.target_ =
          fmt::format("{}/services/{}/{}/{}", trimSlash(bases.slack), parts[0], parts[1], parts[2]);
      c.secret_ = std::string(parts[2]);
      c.redacted_ = fmt::format("slack://{}/{}/***", parts[0], parts[1]);
      c.paceKey_ = fmt::format("slack:{}/{}", parts[0], parts[1]);
    } else {
      // Without a colon the whole part is taken as the bot's id and the secret stays empty, which
      // the test below refuses.
      std::size_t colon = parts[0].find(':');
      std::string_view botId = parts[0].substr(0, colon);
      std::string_view botSecret =
          colon == std::string_view::npos ? std::string_view() : parts[0].substr(colon + 1);
      std::string_view chat = parts.size() == 2 ? parts[1] : std::string_view();
      bool chatOk = (chat.starts_with('-') && isDigits(chat.substr(1))) || isDigits(chat) ||
                    (chat.starts_with('@') && isPathToken(chat.substr(1)));
      if (parts.size() != 2 || !isDigits(botId) || !isPathToken(botSecret) || !chatOk)
        return std::string("tgram: expected tgram://<bot id>:<bot token>/<chat id or @channel>");
      c.kind_ = ChannelKind::Telegram;
      c.target_ =
          fmt::format("{}/bot{}:{}/sendMessage", trimSlash(bases.telegram), botId, botSecret);
      c.chatId_ = std::string(chat);
      c.secret_ = std::string(botSecret);
      c.redacted_ = fmt::format("tgram://{}:***/{}", botId, chat);
      c.paceKey_ = fmt::format("telegram:{}/{}", botId, chat);
    }
    return c;
  }

  // For these kinds the scheme's last "s" asks for TLS, and the target's own scheme is chosen from
  // it below.
  bool tls = false;
  if (scheme == "json" || scheme == "jsons") {
    c.kind_ = ChannelKind::Json;
    tls = scheme == "jsons";
  } else if (scheme == "ntfy" || scheme == "ntfys") {
    c.kind_ = ChannelKind::Ntfy;
    tls = scheme == "ntfys";
  } else if (scheme == "mailto" || scheme == "mailtos") {
    c.kind_ = ChannelKind::Mail;
    tls = scheme == "mailtos";
  } else {
    return "unknown kind of channel \"" + cutText(oneLine(scheme), 20) +
           "\" (json, jsons, ntfy, ntfys, discord, slack, tgram, mailto, mailtos)";
  }

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return scheme + ": not a URL (" + parsed.error().message() + ")";
  const boost::urls::url_view& u = *parsed;
  if (u.host().empty()) return scheme + ": names no host";
  if (u.has_fragment()) return scheme + ": takes no fragment";
  // Zero also stands for a port number that does not fit 16 bits, so this refuses those as well.
  if (u.has_port() && (u.port_number() == 0)) return scheme + ": not a port";
  const std::string host(u.encoded_host_and_port());
  // The user and the password are decoded here, as they are used as values. The redacted form
  // keeps the encoded user, so it still reads as a URL.
  const std::string user = u.has_userinfo() ? std::string(u.user()) : std::string();
  const std::string password = u.has_password() ? std::string(u.password()) : std::string();
  const std::string authRedacted =
      !u.has_userinfo() ? "" : std::string(u.encoded_user()) + (u.has_password() ? ":***@" : "@");

  // Query parameters the channel reads itself; the rest go on to a json
  // receiver, their values redacted, since any of them may be a key.
  std::string secretText, token, priority, tags, mailFrom;
  std::vector<std::string> mailTo;
  std::string passOn, queryRedacted;
  // This pass sees decoded values and both picks the known parameters and builds the redacted
  // query. A name is known only for its own kind: "token" belongs to ntfy, and on a json URL it
  // goes on to the receiver.
  for (auto param : u.params()) {
    const std::string key = param.key;
    const std::string value = param.has_value ? std::string(param.value) : std::string();
    auto addRedacted = [&](std::string_view shown) {
      queryRedacted += (queryRedacted.empty() ? "?" : "&") + key + "=" + std::string(shown);
    };
    if (c.kind_ == ChannelKind::Json && key == "secret") {
      secretText = value;
      addRedacted("***");
    } else if (c.kind_ == ChannelKind::Ntfy && key == "token") {
      token = value;
      addRedacted("***");
    } else if (c.kind_ == ChannelKind::Ntfy && key == "priority") {
      priority = value;
      addRedacted(oneLine(value));
    } else if (c.kind_ == ChannelKind::Ntfy && key == "tags") {
      tags = value;
      addRedacted(oneLine(value));
    } else if (c.kind_ == ChannelKind::Mail && key == "from") {
      mailFrom = value;
      addRedacted(oneLine(value));
    } else if (c.kind_ == ChannelKind::Mail && key == "to") {
      // Recipients add up, over commas and over repeated parameters. For the other names a
      // repetition replaces the earlier value.
      for (std::string_view to : split(value, ',')) mailTo.emplace_back(to);
      addRedacted(oneLine(value));
    } else if (c.kind_ == ChannelKind::Json) {
      addRedacted("***");
    } else {
      // Mail and ntfy have no receiver to pass a parameter on to, so a misspelt one is reported
      // instead of being ignored.
      return scheme + ": unknown parameter \"" + cutText(oneLine(key), 40) + "\"";
    }
  }

  // The receiver's own parameters, as they were written.
  for (auto param : u.encoded_params()) {
    // The encoded form is walked this time, so "a=b%20c" reaches the receiver exactly as written.
    // The secret is for signing and is left out of the target.
    if (c.kind_ != ChannelKind::Json || param.key.decode() == "secret") continue;
    passOn += (passOn.empty() ? "?" : "&") + std::string(param.key) +
              (param.has_value ? "=" + std::string(param.value) : "");
  }

  if (c.kind_ == ChannelKind::Mail) {
    if (mailFrom.empty()) return scheme + ": needs ?from=<address>";
    if (!isMailbox(mailFrom)) return scheme + ": from is not a plain address";
    // Without ?to= the mail goes to its own sender.
    if (mailTo.empty()) mailTo.push_back(mailFrom);
    for (const std::string& to : mailTo)
      if (!isMailbox(to)) return scheme + ": to holds something that is not a plain address";
    if (!u.path().empty() && u.path() != "/") return scheme + ": takes no path";
    // 465 is the port for TLS from the first byte, 587 the one for submission.
    const std::string port = u.has_port() ? std::string(u.port()) : tls ? "465" : "587";
    const std::string server = std::string(u.encoded_host()) + ":" + port;
    c.target_ = (tls ? "smtps://" : "smtp://") + server;
    // For mail these are the plain user and password. For the HTTP kinds user_ holds the base64
    // pair of a Basic header instead, so the two are not interchangeable.
    c.user_ = user;
    c.secret_ = password;
    c.mailFrom_ = mailFrom;
    c.mailTo_ = mailTo;
    c.redacted_ = scheme + "://" + authRedacted + server + queryRedacted;
    // All mail through one server shares a pace, whatever its sender and recipients.
    c.paceKey_ = "mail:" + server;
    return c;
  }

  const std::string origin = (tls ? "https://" : "http://") + host;
  // At least "/", which the ntfy branch counts on when it drops the first character.
  const std::string path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (!user.empty() || !password.empty()) c.user_ = encodeBase64(user + ":" + password);
  if (c.kind_ == ChannelKind::Json) {
    if (!secretText.empty()) {
      if (!secretText.starts_with("whsec_")) return scheme + ": secret must begin with whsec_";
      // Six characters are the length of "whsec_". What is signed with is the decoded bytes, not
      // the text.
      auto key = decodeBase64(std::string_view(secretText).substr(6));
      if (!key || key->empty()) return scheme + ": secret is not whsec_ and base64";
      c.secret_ = std::move(*key);
    }
    c.target_ = origin + path + passOn;
    c.redacted_ = scheme + "://" + authRedacted + host + path + queryRedacted;
    // The query is left out, so two json channels that differ only in their parameters share a
    // pace.
    c.paceKey_ = "json:" + origin + path;
    return c;
  }

  // ntfy: the path is the topic.
  std::string_view topic = std::string_view(path).substr(1);
  // A slash is no token character, so a second path segment is refused along with an empty topic.
  if (!isPathToken(topic))
    return scheme + ": expected one topic as the path (letters, digits, - _)";
  static constexpr std::string_view kPriorities[] = {
      "1", "2", "3", "4", "5", "min", "low", "default", "high", "max", "urgent"};
  if (!priority.empty() &&
      std::find(std::begin(kPriorities), std::end(kPriorities), priority) == std::end(kPriorities))
    return scheme + ": priority is 1 to 5 or min, low, default, high, max";
  for (std::string_view tag : split(tags, ','))
    if (!tags.empty() && !isPathToken(tag)) return scheme + ": tags are words split by commas";
  c.target_ = origin + path;
  c.priority_ = priority.empty() ? "3" : priority;
  c.tags_ = tags.empty() ? "moneybag" : tags;
  if (!token.empty()) {
    if (!isPathToken(token)) return scheme + ": token holds what no token does";
    // A token wins over a user and password in the URL. Clearing the pair keeps request() from
    // sending two Authorization headers.
    c.user_.clear();
    c.secret_ = token;
  }
  c.redacted_ = scheme + "://" + authRedacted + host + path + queryRedacted;
  // ntfy counts by the sender's address: one pace per server.
  c.paceKey_ = "ntfy:" + origin;
  return c;
}

// Besides naming the kind, these words are label values of the attempts' metric, so changing one
// starts a new series.
std::string_view Channel::kindName() const {
  switch (kind_) {
    case ChannelKind::Json:
      return "json";
    case ChannelKind::Ntfy:
      return "ntfy";
    case ChannelKind::Discord:
      return "discord";
    case ChannelKind::Slack:
      return "slack";
    case ChannelKind::Telegram:
      return "telegram";
    case ChannelKind::Mail:
      return "mail";
  }
  return "json";
}

namespace {

// Limits of the receivers: Discord 2,000 characters, Telegram 4,096 (both
// UTF-16 units), ntfy 4 KiB of body, Slack's advice of 4,000 for text.
constexpr std::size_t kDiscordLimit = 2000;
constexpr std::size_t kTelegramLimit = 4096;
constexpr std::size_t kNtfyLimit = 4096;
constexpr std::size_t kSlackLimit = 4000;

std::string topicsJson(const AlertMessage& message, Clock::time_point now) {
  // Only made valid UTF-8, not put on one line or cut: the serializer escapes control characters,
  // and a program reads the result.
  auto clean = [](std::string_view s) {
    std::string out;
    platform::text::appendSanitized(out, s);
    return out;
  };
  boost::json::array topics;
  for (const AlertTopic& t : message.topics) {
    boost::json::object o;
    o["id"] = clean(t.id);
    o["title"] = clean(t.title);
    o["score"] = t.score;
    // JSON has no way to write infinity or NaN.
    o["score_per_hour"] = std::isfinite(t.scorePerHour) ? t.scorePerHour : 0.0;
    o["dealer"] = clean(t.dealer);
    o["offer_url"] = clean(t.offerUrl);
    o["forum_url"] = clean(t.forumUrl);
    // The key is there even without a price, so a receiver can count on the field and test it for
    // null.
    if (t.price)
      o["price"] = clean(*t.price);
    else
      o["price"] = nullptr;
    topics.push_back(std::move(o));
  }
  boost::json::object body;
  body["type"] = "alert";
  body["id"] = clean(message.id);
  body["rule"] = clean(message.rule);
  body["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  body["topics"] = std::move(topics);
  return boost::json::serialize(body);
}

}  // namespace

// Pairs each kind with its markup, its limit and the unit that limit is counted in. Json and mail
// have no limit here, so their digests show all topics in full.
std::string renderText(ChannelKind kind, const AlertMessage& message) {
  switch (kind) {
    case ChannelKind::Discord:
      return renderMessage(Format::Discord, message, {kDiscordLimit, &utf16Units});
    case ChannelKind::Slack:
      return renderMessage(Format::Slack, message, {kSlackLimit, &codePoints});
    case ChannelKind::Telegram:
      return renderMessage(Format::TelegramHtml, message, {kTelegramLimit, &utf16Units});
    case ChannelKind::Ntfy:
      return renderMessage(Format::Plain, message, {kNtfyLimit, &bytes});
    case ChannelKind::Json:
    case ChannelKind::Mail:
      return renderMessage(Format::Plain, message, {});
  }
  return {};
}

// Called anew for each attempt, so the date, the timestamp and the signature are fresh while the
// message id stays the same, which lets a receiver recognise a repetition.
Request Channel::request(const AlertMessage& message, Clock::time_point now) const {
  Request r;
  r.method = "POST";
  r.url = target_;
  const std::string text = renderText(kind_, message);
  switch (kind_) {
    case ChannelKind::Json: {
      r.body = topicsJson(message, now);
      // The cleaned id is what goes into the header, so it is also what gets signed below.
      const std::string id = headerSafeId(message.id);
      // From the same `now` as the body's timestamp, so the header and the body agree.
      const std::string timestamp = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      r.headers = {{"Content-Type", "application/json"},
                   {"webhook-id", id},
                   {"webhook-timestamp", timestamp}};
      if (!secret_.empty()) {
        // The signature covers exactly the bytes sent, so the body must be final before this and
        // must not be serialized again afterwards.
        const std::string signed_ = id + "." + timestamp + "." + r.body;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &length);
        r.headers.emplace_back(
            "webhook-signature",
            "v1," + encodeBase64(std::string_view(reinterpret_cast<char*>(mac), length)));
      }
      if (!user_.empty()) r.headers.emplace_back("Authorization", "Basic " + user_);
      break;
    }
    case ChannelKind::Ntfy: {
      // The title goes into a header, where a line break would begin another one; oneLine has
      // replaced those.
      std::string title =
          message.topics.size() == 1
              ? cutText(oneLine(message.topics.front().title), 120)
              : cutText(oneLine(fmt::format("{}: {} topics", message.rule, message.topics.size())),
                        120);
      std::string click;
      // A tap can open one page only, so a digest gets no link. A single topic opens its offer, or
      // its forum page when the offer has no usable link.
      if (message.topics.size() == 1) {
        click = safeLink(message.topics.front().offerUrl);
        if (click.empty()) click = safeLink(message.topics.front().forumUrl);
      }
      r.body = text;
      // The title stays on a single line, " " taking the place of a fold, because HTTP headers are
      // not folded.
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Title", encodeHeaderWords(title, 0, " ")},
                   {"Tags", tags_},
                   {"Priority", priority_}};
      if (!click.empty()) r.headers.emplace_back("Click", click);
      // parse() clears user_ when a token is given, so at most one of these two headers is added.
      if (!secret_.empty()) r.headers.emplace_back("Authorization", "Bearer " + secret_);
      if (!user_.empty()) r.headers.emplace_back("Authorization", "Basic " + user_);
      break;
    }
    case ChannelKind::Discord: {
      boost::json::object body;
      body["content"] = text;
      // An empty list tells Discord to ping nobody, whatever the text contains.
      body["allowed_mentions"] = {{"parse", boost::json::array()}};
      r.body = boost::json::serialize(body);
      r.headers = {{"Content-Type", "application/json"}};
      break;
    }
    case ChannelKind::Slack: {
      boost::json::object body;
      body["text"] = text;
      r.body = boost::json::serialize(body);
      r.headers = {{"Content-Type", "application/json"}};
      break;
    }
    case ChannelKind::Telegram: {
      boost::json::object body;
      body["chat_id"] = chatId_;
      body["text"] = text;
      // Has to match the escaping of Format::TelegramHtml: under another mode the tags and escapes
      // would be shown or refused.
      body["parse_mode"] = "HTML";
      body["disable_web_page_preview"] = true;
      r.body = boost::json::serialize(body);
      r.headers = {{"Content-Type", "application/json"}};
      break;
    }
    case ChannelKind::Mail: {
      std::string subject =
          message.topics.size() == 1
              ? cutText(oneLine(message.topics.front().title), 150)
              : cutText(oneLine(fmt::format("{}: {} topics", message.rule, message.topics.size())),
                        150);
      std::string to;
      // One address per line, folded with a leading space, so a long list does not make one long
      // header line.
      for (const std::string& address : mailTo_) to += (to.empty() ? "" : ",\r\n ") + address;
      // parse() has made sure that there is exactly one "@".
      std::string domain = mailFrom_.substr(mailFrom_.find('@') + 1);
      std::string m;
      m += "From: " + mailFrom_ + "\r\n";
      m += "To: " + to + "\r\n";
      // 9 is the length of "Subject: ", which takes up part of the first line.
      m += "Subject: " + encodeHeaderWords(subject, 9) + "\r\n";
      m += "Date: " + mailDate(now) + "\r\n";
      // Built from the message id and not from the time, so a mail sent twice carries the same
      // Message-ID both times.
      m += "Message-ID: <alert." + headerSafeId(message.id) + "@" + domain + ">\r\n";
      m += "MIME-Version: 1.0\r\n";
      m += "Content-Type: text/plain; charset=utf-8\r\n";
      m += "Content-Transfer-Encoding: quoted-printable\r\n";
      // The empty line ends the headers; what follows is the body.
      m += "\r\n";
      m += quotedPrintable(text);
      r.url = target_;
      r.body = std::move(m);
      // The envelope: the server delivers by these addresses, not by the From and To lines above.
      r.mail = Request::Mail{mailFrom_, mailTo_, user_, secret_};
      r.headers.clear();
      break;
    }
  }
  return r;
}

// Reads an answer without changing the channel. Switching it off, pausing its receiver and giving
// a message up are left to the caller.
Attempt Channel::judge(const Result& result, Clock::time_point now) const {
  Attempt a;
  if (result.kind == Result::Kind::NoAnswer || result.kind == Result::Kind::Incomplete) {
    // The client's text names the URL: the redacted one takes its place.
    std::string why = result.error;
    for (std::size_t at; !target_.empty() && (at = why.find(target_)) != std::string::npos;)
      why.replace(at, target_.size(), redacted_);
    if (!secret_.empty())
      for (std::size_t at; (at = why.find(secret_)) != std::string::npos;)
        why.replace(at, secret_.size(), "***");
    // No complete answer says nothing against the channel, and the message may even have arrived,
    // so it is tried again with the same id.
    a.kind = Attempt::Kind::Retry;
    a.why = (result.kind == Result::Kind::NoAnswer ? "no answer: " : "incomplete answer: ") +
            cutText(oneLine(why), 300);
    return a;
  }
  const unsigned status = result.status;
  if (kind_ == ChannelKind::Mail) {
    // For mail the status is the server's reply code: 2xx is accepted, 5xx refused for good, and
    // the rest, such as 4xx, is a passing trouble.
    a.why = fmt::format("SMTP {}", status);
    a.kind = status >= 200 && status < 300   ? Attempt::Kind::Delivered
             : status >= 500 && status < 600 ? Attempt::Kind::Disable
                                             : Attempt::Kind::Retry;
    return a;
  }
  // With an empty reason the text would end in a space, which the loop below takes off: "HTTP 503
  // " becomes "HTTP 503".
  a.why = fmt::format("HTTP {} {}", status, shortReason(result));
  while (!a.why.empty() && a.why.back() == ' ') a.why.pop_back();
  std::optional<std::chrono::seconds> wait = retryAfterHeader(result, now);
  if (kind_ == ChannelKind::Discord) {
    // Discord: the bucket's reset, in the headers, or in a 429's body.
    const std::string* remaining = result.header("X-RateLimit-Remaining");
    const std::string* resetAfter = result.header("X-RateLimit-Reset-After");
    // The reset time is also sent while the bucket still has room, so it counts only on a 429 or
    // when nothing remains. It may be a fraction: 0.35 becomes 1 s.
    if (resetAfter != nullptr && (status == 429 || (remaining != nullptr && *remaining == "0"))) {
      if (auto v = parseNumber(*resetAfter)) wait = secondsFrom(*v);
    }
    // The body is parsed only if neither header gave a wait.
    if (status == 429 && !wait) {
      if (auto v = jsonNumber(result.body, {"retry_after"})) wait = secondsFrom(*v);
    }
  }
  if (kind_ == ChannelKind::Telegram && status == 429) {
    // Telegram puts its wait in the body, under parameters.retry_after. When present, it replaces
    // the header's.
    if (auto v = jsonNumber(result.body, {"parameters", "retry_after"})) wait = secondsFrom(*v);
  }
  if (status >= 200 && status < 300) {
    a.kind = Attempt::Kind::Delivered;
    // Only Discord says ahead of time that its bucket is spent.
    if (kind_ == ChannelKind::Discord) a.retryAfter = wait;
    return a;
  }
  a.retryAfter = wait;
  // Too many requests, a timeout, or trouble on the receiver's side: the same request may well
  // succeed later.
  if (status == 429 || status == 408 || (status >= 500 && status < 600)) {
    a.kind = Attempt::Kind::Retry;
  } else if (status == 404 || status == 410 || status == 401 || status == 403 || status == 301 ||
             status == 308) {
    // Gone, refused for good, or moved: no later attempt fares better until
    // someone fixes the URL.
    a.kind = Attempt::Kind::Disable;
    // A disabled channel waits for the rules to be reloaded, so a pause would mean nothing to it
    // and would hold back others with the same pace key.
    a.retryAfter.reset();
  } else {
    // Another 4xx (400, 413, 422) speaks of this message, not the channel:
    // retried under the engine's backoff until it gives the message up, and
    // the channel stays on for the next one.
    a.kind = Attempt::Kind::Retry;
  }
  return a;
}

// The time that earns one attempt, and how many may go at once after a quiet spell. Ntfy's {5000
// ms, 60} lets 60 out together, then one each 5 s; mail's {10000 ms, 5} gives five, then 360 an
// hour.
Channel::Pace Channel::pace() const {
  using std::chrono::milliseconds;
  switch (kind_) {
    case ChannelKind::Telegram:
      // One a second in a chat; twenty a minute in a group or channel.
      if (chatId_.starts_with('-') || chatId_.starts_with('@')) return {milliseconds(3000), 1};
      return {milliseconds(1000), 1};
    case ChannelKind::Slack:
      return {milliseconds(1000), 1};
    case ChannelKind::Ntfy:
      return {milliseconds(5000), 60};
    case ChannelKind::Discord:
      // A webhook's bucket is five in two seconds; its headers say more
      // (judge's retryAfter on a spent bucket).
      return {milliseconds(1000), 1};
    case ChannelKind::Json:
      // Our own receivers: brisk, but no flood from a burst of matches.
      return {milliseconds(100), 10};
    case ChannelKind::Mail:
      // Mail servers count messages per sender and hour; a digest is the
      // way to many topics.
      return {milliseconds(10000), 5};
  }
  return {milliseconds(1000), 1};
}

}  // namespace dealfeed::alerts
