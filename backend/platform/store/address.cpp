/*
 * Turns a database URL into an Address, or into a message saying why it cannot be used. The URL is
 * redacted first, and that text names the address in the messages from then on; the lower-cased
 * scheme then picks the SQLite or the PostgreSQL checks. Redaction also returns the passwords it
 * found, so that scrub can remove them from text that comes from elsewhere, such as libpq's
 * errors.
 */
#include <libpq-fe.h>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/store/database.hpp"
#include "platform/store/detail.hpp"

namespace platform::store {

namespace detail {

namespace {

// Percent-decoded, or as written when it holds a bad escape.
std::string decoded(std::string_view text) {
  const auto pct = boost::urls::make_pct_string_view(text);
  return pct ? pct->decode() : std::string(text);
}

// Keeps both spellings, since a message may quote either: "a%20b" is kept along with "a b". Empty
// strings are dropped because scrub cannot work with them.
void keep(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty()) return;
  secrets.emplace_back(secret);
  std::string plain = decoded(secret);
  if (plain != secret && !plain.empty()) secrets.push_back(std::move(plain));
}

}  // namespace

// Uses plain searches instead of a URL parser, so that a malformed address can still be named in
// an error.
Redaction redact(std::string_view url) {
  Redaction out;
  const std::size_t queryStart = url.find('?');
  std::string_view head = url.substr(0, queryStart);
  // The user information ends at the last "@" before the query: a password
  // with a raw "/" or "@" in it is still hidden whole.
  const std::size_t authority = head.find("://");
  const std::size_t at = head.rfind('@');
  if (authority != std::string_view::npos && at != std::string_view::npos && at > authority) {
    // The search starts past "://", or it would find the scheme's own colon.
    const std::size_t colon = head.find(':', authority + 3);
    // With no colon the result is npos, which is larger than any position, so a user name without
    // a password takes the other branch.
    if (colon < at) {
      keep(out.secrets, head.substr(colon + 1, at - colon - 1));
      out.text.append(head.substr(0, colon + 1)).append("***").append(head.substr(at));
    } else {
      out.text.append(head);
    }
  } else {
    out.text.append(head);
  }
  if (queryStart == std::string_view::npos) return out;

  out.text += '?';
  const std::string_view query = url.substr(queryStart + 1);
  // Runs at least once and stops after the piece with no "&" behind it, so empty pieces and a
  // trailing "&" are copied as they stand.
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = piece.find('=');
    // The key is decoded before the comparison, so "pass%77ord=x" is recognised too.
    if (eq != std::string_view::npos && decoded(piece.substr(0, eq)) == "password") {
      keep(out.secrets, piece.substr(eq + 1));
      out.text.append(piece.substr(0, eq + 1)).append("***");
    } else {
      out.text.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out.text += '&';
    start = amp + 1;
  }
  return out;
}

// The search resumes after the three asterisks just written, so a secret that is itself made of
// asterisks cannot match its own replacement. Each secret must be non-empty: an empty one would
// match at every position and the loop would never end.
std::string scrub(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return message;
}

}  // namespace detail

namespace {

const char kExpected[] = "expected sqlite:///absolute/path.db, postgres://... or postgresql://...";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::variant<Address, std::string> parseSqlite(std::string_view url, const std::string& name) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return name + ": not a valid URL (" + parsed.error().message() + ")";
  const boost::urls::url_view& u = *parsed;
  const char example[] =
      "a SQLite address is a local file, as in sqlite:///var/lib/dealfeed/store.db";
  if (!u.has_authority()) return name + ": no \"//\" before the path; " + example;
  if (u.has_userinfo() || !u.encoded_host().empty() || u.has_port()) {
    return name + ": names a host or a relative path; " + example;
  }
  if (u.has_query()) return name + ": has a query (\"?...\"), which a SQLite address does not take";
  if (u.has_fragment())
    return name + ": has a fragment (\"#...\"), which a SQLite address does not take";
  std::string path = u.path();
  if (path.empty() || path == "/") return name + ": names no file; " + example;
  // The path is already percent-decoded here, so a %00 has become a real NUL, at which a C string
  // would end.
  if (path.find('\0') != std::string::npos) return name + ": the path holds a NUL byte (%00)";
  return Address{Engine::Sqlite, std::move(path), name};
}

std::variant<Address, std::string> parsePostgres(std::string_view url, const std::string& name,
                                                 const std::vector<std::string>& secrets) {
  // libpq's own parser, so that what it would refuse at connect is refused here, at start-up.
  char* error = nullptr;
  // Parsed only to validate: the options are freed unused, and the Address keeps the URL as given,
  // password included.
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &error);
  if (options == nullptr) {
    std::string why = error != nullptr ? detail::oneLine(error) : "out of memory";
    // The message belongs to libpq and must be released with its own function, after the copy
    // above; it may be null.
    PQfreemem(error);
    return name + ": " + detail::scrub(why, secrets);
  }
  PQconninfoFree(options);
  return Address{Engine::Postgres, std::string(url), name};
}

}  // namespace

std::variant<Address, std::string> parseAddress(std::string_view url) {
  if (url.empty()) return std::string("the database address is empty; ") + kExpected;
  detail::Redaction redaction = detail::redact(url);
  const std::string& name = redaction.text;
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : lower(url.substr(0, colon));
  // Comes before the "://" test so that "sqlite:/x.db" gets the message about the missing "//"
  // with the SQLite example.
  if (scheme == "sqlite") return parseSqlite(url, name);
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") {
    return name + ": not a database address; " + kExpected;
  }
  if (scheme == "postgres" || scheme == "postgresql") {
    return parsePostgres(url, name, redaction.secrets);
  }
  return name + ": unknown scheme \"" + detail::scrub(scheme, redaction.secrets) + "\"; " +
         kExpected;
}

}  // namespace platform::store
