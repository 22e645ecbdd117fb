/*
 * Turns a configured list of origins into a policy, and wraps a handler so that its answers tell
 * browsers which origins may read them. parseCorsPolicy runs each item through serializeOrigin, so
 * the policy holds origins in one normal form that withCors can compare with the request's Origin.
 * Per request, the wrapper either answers a preflight itself or calls the inner handler with a
 * responder that edits the answer as it leaves. The wrappers keep what they need by value, so
 * requests share no changing state.
 */
#include "platform/http/cors.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/http/decorate.hpp"
#include "platform/log/escape.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

namespace urls = boost::urls;

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::toLowerAscii(c);
  return out;
}

// What is wrong with `item` as an origin, or nullopt with `origin` set to it
// as a browser writes it (RFC 6454).
std::optional<std::string> serializeOrigin(std::string_view item, std::string& origin) {
  const std::string quoted = "\"" + log::escapeControls(item) + "\"";
  auto parsed = urls::parse_uri(item);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return quoted + " is not scheme://host[:port]";
  }
  const urls::url_view url = *parsed;
  if (url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment()) {
    return quoted + " holds more than a scheme, a host and a port";
  }
  const std::string scheme = lowerCase(url.scheme());
  origin = scheme + "://" + lowerCase(url.encoded_host());
  if (url.has_port()) {
    // Boost.URL has checked that the port is digits, but not how many.
    const std::string_view port = url.port();
    const unsigned long number =
        port.empty() || port.size() > 5 ? 0 : std::stoul(std::string(port));
    if (number == 0 || number > 65535) {
      return quoted + ": the port must be a number from 1 to 65535";
    }
    // Browsers leave the scheme's own port out.
    const bool defaultPort =
        (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    if (!defaultPort) origin += ":" + std::to_string(number);
  }
  return std::nullopt;
}

// Adds Origin to whatever Vary the answer already has: "Accept-Encoding, Cookie" becomes
// "Accept-Encoding, Cookie, Origin". A list that already names Origin in any case, or holds "*",
// stays as it is.
void varyByOrigin(Response& response) {
  const auto vary = response.header("Vary");
  // A blank value is replaced, since appending to it would leave an empty field before the comma.
  if (!vary || trimBlanks(*vary).empty()) return response.setHeader("Vary", "Origin");
  // The list's own value, kept without an allocation.
  if (*vary == "Accept-Encoding") return response.setHeader("Vary", "Accept-Encoding, Origin");
  std::string_view rest = *vary;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view field = trimBlanks(rest.substr(0, comma));
    if (field == "*" || text::equalsIgnoringAsciiCase(field, "Origin")) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  response.setHeader("Vary", std::string(*vary) + ", Origin");
}

// Every path behind withCors only reads. Methods are case-sensitive: "get"
// is not GET.
bool allowedMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// What a page may send along: validators for polling, Last-Event-ID for an
// event stream that resumes, and the ordinary ones.
constexpr std::string_view kPreflightHeaders[] = {
    "accept",       "accept-language",   "cache-control", "content-language",
    "content-type", "if-modified-since", "if-none-match", "last-event-id",
};

// The asked headers that we allow, lower case, in the order asked; those we
// do not are left out, which a browser takes as a refusal of the request.
std::string allowedHeaders(std::string_view asked) {
  std::string allowed;
  // One flag per entry of kPreflightHeaders, so a repeated name is listed once: "Content-Type,
  // X-Other, content-type" gives "content-type".
  bool named[std::size(kPreflightHeaders)] = {};
  while (!asked.empty()) {
    const std::size_t comma = asked.find(',');
    const std::string name = lowerCase(trimBlanks(asked.substr(0, comma)));
    for (std::size_t i = 0; i < std::size(kPreflightHeaders); ++i) {
      if (name != kPreflightHeaders[i] || named[i]) continue;
      named[i] = true;
      if (!allowed.empty()) allowed += ", ";
      allowed += name;
      break;
    }
    asked = comma == std::string_view::npos ? std::string_view() : asked.substr(comma + 1);
  }
  return allowed;
}

bool isPreflight(const Request& r) {
  return r.method == "OPTIONS" && r.header("Origin") && r.header("Access-Control-Request-Method");
}

Response preflightAnswer(const Request& r) {
  Response response(204);
  response.setHeader("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  if (const auto asked = r.header("Access-Control-Request-Headers")) {
    std::string allowed = allowedHeaders(*asked);
    // With nothing allowed the header is left out rather than sent empty.
    if (!allowed.empty()) response.setHeader("Access-Control-Allow-Headers", std::move(allowed));
  }
  response.setHeader("Access-Control-Max-Age", "86400");
  return response;
}

// A script reading across origins sees only a few response headers by default, and ETag is not
// among them.
void exposeValidators(Response& response) {
  response.setHeader("Access-Control-Expose-Headers", "ETag, Last-Modified");
}

}  // namespace

std::variant<CorsPolicy, std::string> parseCorsPolicy(std::string_view value) {
  CorsPolicy policy;
  value = trimBlanks(value);
  if (value.empty()) return policy;
  if (value == "*") {
    policy.anyOrigin = true;
    return policy;
  }
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimBlanks(value.substr(0, comma));
    if (item.empty()) return std::string("an origin between commas is empty");
    if (item == "*") return std::string("* stands alone, not in a list of origins");
    std::string origin;
    if (auto problem = serializeOrigin(item, origin)) return *problem;
    policy.origins.push_back(std::move(origin));
    // Leaves only after an item with no comma behind it, so a trailing comma brings one more
    // round, whose empty item is refused.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return policy;
}

Handler withCors(const CorsPolicy& policy, Handler inner) {
  if (!policy.allowsSome()) return inner;
  if (policy.anyOrigin) {
    return [inner = std::move(inner)](Request& r, Responder w) {
      const auto mark = [](Response& response) {
        response.setHeader("Access-Control-Allow-Origin", "*");
        exposeValidators(response);
      };
      // isPreflight comes first because it establishes that the header dereferenced after it is
      // present.
      if (isPreflight(r) && allowedMethod(*r.header("Access-Control-Request-Method"))) {
        Response response = preflightAnswer(r);
        mark(response);
        return w.send(std::move(response));
      }
      inner(r, editing(std::move(w), mark));
    };
  }
  // The origins are copied into the handler, which may outlive the policy passed by reference.
  return [origins = policy.origins, inner = std::move(inner)](Request& r, Responder w) {
    // Settled before the inner handler runs, and held as a copy, because that handler may change
    // the request or answer after it is gone.
    std::optional<std::string> allowed;
    if (const auto origin = r.header("Origin")) {
      for (const std::string& listed : origins) {
        if (text::equalsIgnoringAsciiCase(*origin, listed)) {
          // The request's own spelling is sent back, not the listed one, because a browser
          // compares the answer with the exact origin it sent.
          allowed.emplace(*origin);
          break;
        }
      }
    }
    const auto mark = [](Response& response, std::optional<std::string>& allowed) {
      if (allowed) {
        // Moving the origin out is why the edit below is mutable; each request has its own copy,
        // meant for its one answer.
        response.setHeader("Access-Control-Allow-Origin", std::move(*allowed));
        exposeValidators(response);
      }
      // Also done when no origin matched: otherwise a shared cache could hand an answer without
      // the allow header to a page whose origin is listed.
      varyByOrigin(response);
    };
    if (allowed && isPreflight(r) && allowedMethod(*r.header("Access-Control-Request-Method"))) {
      Response response = preflightAnswer(r);
      mark(response, allowed);
      return w.send(std::move(response));
    }
    inner(r, editing(std::move(w), [allowed = std::move(allowed), mark](
                                       Response& response) mutable { mark(response, allowed); }));
  };
}

}  // namespace platform::http
