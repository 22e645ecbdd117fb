#pragma once
// Cross-origin reads: which origins a browser may let read the answers, and
// a handler wrapper that says so on each answer.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http/message.hpp"

namespace platform::http {

struct CorsPolicy {
  bool anyOrigin = false;            // "*"
  std::vector<std::string> origins;  // as a browser writes them: lower case, no default port

  bool allowsSome() const { return anyOrigin || !origins.empty(); }
};

// The policy of a CORS_ALLOW_ORIGIN value: empty (no origin), "*", or origins
// (scheme://host[:port]) separated by commas, blanks around them ignored. For
// a value that is none of these, what is wrong with it.
std::variant<CorsPolicy, std::string> parseCorsPolicy(std::string_view value);

// `inner` as it is when `policy` allows no origin. Otherwise each answer gets
// "Access-Control-Allow-Origin": "*" for any origin, or the request's Origin
// when it is one of the policy's, and exposes its ETag and Last-Modified;
// with a list, every answer also varies by Origin, so a shared cache keeps
// one answer per origin.
// A preflight (OPTIONS with Origin and Access-Control-Request-Method) from an
// allowed origin asking for GET, HEAD or OPTIONS is answered here: 204 with
// those methods, the asked headers among a safe few (Accept,
// Accept-Language, Cache-Control, Content-Language, Content-Type,
// If-Modified-Since, If-None-Match, Last-Event-ID) and a day's Max-Age. Any
// other OPTIONS goes to `inner`, as without a policy.
Handler withCors(const CorsPolicy& policy, Handler inner);

}  // namespace platform::http
