// Preflights: what a browser asks before a cross-origin read that is not a
// simple one, and the validators every cross-origin answer lets a page read.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/mux.hpp"

namespace http = platform::http;
using testing_support::Capture;

namespace {

// Runs a small handler behind withCors and checks which OPTIONS requests the wrapper answers
// itself and which reach the handler. A case becomes a Request, goes through the wrapped handler
// into a Capture sink, and the status and headers that come out are compared with the table. A 204
// can only come from the wrapper, since the handler answers 200 or 405, so the status tells who
// answered. Headers that are not there read as kAbsent, which lets a row expect absence in the
// same way as a value.
constexpr const char* kAbsent = "<absent>";

std::string headerOf(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or(kAbsent));
}

http::CorsPolicy policyOf(std::string_view value) {
  // A value that parseCorsPolicy refuses fails the expectation, and std::get then throws, so the
  // test ends there instead of running with some other policy.
  auto parsed = http::parseCorsPolicy(value);
  EXPECT_TRUE(std::holds_alternative<http::CorsPolicy>(parsed)) << value;
  return std::get<http::CorsPolicy>(parsed);
}

// What the API router does: GET and HEAD read, any other method is 405.
void routeLike(http::Request& r, http::Responder w) {
  if (r.method != "GET" && r.method != "HEAD") return w.send(http::methodNotAllowed("GET, HEAD"));
  http::Response response(200);
  // These two headers mark an answer of the handler: ETag must be missing from a preflight's
  // answer, and Vary must be kept and added to on a GET.
  response.setHeader("ETag", "\"abc\"");
  response.setHeader("Vary", "Accept-Encoding");
  w.send(std::move(response));
}

// One request as a browser would send it, OPTIONS unless a row says otherwise. A field left as
// nullopt means the header is not sent at all.
struct Asked {
  std::string method = "OPTIONS";
  std::optional<std::string> origin{};
  std::optional<std::string> requestMethod{};   // Access-Control-Request-Method
  std::optional<std::string> requestHeaders{};  // Access-Control-Request-Headers
};

http::Response serve(const http::Handler& handler, const Asked& asked) {
  http::Request r;
  r.method = asked.method;
  r.path = r.rawPath = "/feeds/deals.json";
  if (asked.origin) r.addHeader("Origin", *asked.origin);
  if (asked.requestMethod) r.addHeader("Access-Control-Request-Method", *asked.requestMethod);
  if (asked.requestHeaders) r.addHeader("Access-Control-Request-Headers", *asked.requestHeaders);
  // Shared with the Responder, so the sink can still be read after the handler has returned.
  auto sink = std::make_shared<Capture>();
  handler(r, http::Responder(sink));
  EXPECT_EQ(sink->deliveries, 1);
  // Status 0 stands for no answer; no row expects it, so a missing delivery also shows up as a
  // wrong status.
  return sink->response.value_or(http::Response(0));
}

TEST(CorsPreflight, AnsweredForAllowedOriginsAndMethodsOnly) {
  constexpr const char* kList = "https://board.example.com, http://localhost:3000";
  constexpr const char* kBoard = "https://board.example.com";
  struct Case {
    const char* what;
    const char* policy;
    Asked asked;
    unsigned status;
    const char* allowOrigin;
    // The names that were asked for and are allowed, in the order of asking. From "If-None-Match,
    // X-Secret,last-event-id , accept-language, Accept, if-none-match" X-Secret and the repeated
    // last name fall out, and four names remain.
    const char* allowHeaders;
    // With a list, Origin is expected even where the origin is refused, because the answer would
    // differ for another origin. With "*" it is the same for all, so nothing is added.
    const char* vary;
  };
  const Case cases[] = {
      {"a listed origin",
       kList,
       {.origin = kBoard, .requestMethod = "GET"},
       204,
       kBoard,
       kAbsent,
       "Origin"},
      {"letter case of the origin",
       kList,
       {.origin = "HTTPS://Board.Example.COM", .requestMethod = "GET"},
       204,
       "HTTPS://Board.Example.COM",
       kAbsent,
       "Origin"},
      {"HEAD",
       kList,
       {.origin = "http://localhost:3000", .requestMethod = "HEAD"},
       204,
       "http://localhost:3000",
       kAbsent,
       "Origin"},
      {"any origin",
       "*",
       {.origin = "https://elsewhere.example.net", .requestMethod = "GET"},
       204,
       "*",
       kAbsent,
       kAbsent},
      {"asked headers: the safe ones, in lower case, once each",
       kList,
       {.origin = kBoard,
        .requestMethod = "GET",
        .requestHeaders = "If-None-Match, X-Secret,last-event-id , accept-language, Accept, "
                          "if-none-match"},
       204,
       kBoard,
       "if-none-match, last-event-id, accept-language, accept",
       "Origin"},
      {"asked headers that are none of ours",
       "*",
       {.origin = kBoard, .requestMethod = "GET", .requestHeaders = "Authorization, Cookie"},
       204,
       "*",
       kAbsent,
       kAbsent},
      // What the router answers OPTIONS today, CORS headers and all.
      {"a method that writes",
       kList,
       {.origin = kBoard, .requestMethod = "POST"},
       405,
       kBoard,
       kAbsent,
       "Origin"},
      {"a method in the wrong case",
       "*",
       {.origin = kBoard, .requestMethod = "get"},
       405,
       "*",
       kAbsent,
       kAbsent},
      // Not allowed: no CORS header, and the answer of today.
      {"an origin not listed",
       kList,
       {.origin = "https://evil.example.com", .requestMethod = "GET"},
       405,
       kAbsent,
       kAbsent,
       "Origin"},
      {"another port",
       kList,
       {.origin = "http://localhost:3001", .requestMethod = "GET"},
       405,
       kAbsent,
       kAbsent,
       "Origin"},
      // Not a preflight at all.
      {"OPTIONS without Access-Control-Request-Method",
       kList,
       {.origin = kBoard},
       405,
       kBoard,
       kAbsent,
       "Origin"},
      {"OPTIONS without Origin", "*", {.requestMethod = "GET"}, 405, "*", kAbsent, kAbsent},
      {"a GET with the preflight's headers",
       kList,
       {.method = "GET", .origin = kBoard, .requestMethod = "GET"},
       200,
       kBoard,
       kAbsent,
       "Accept-Encoding, Origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = serve(http::withCors(policyOf(c.policy), routeLike), c.asked);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(headerOf(r, "Vary"), c.vary);
    // The rest of the expectations follow from the status: only a 204 carries the allowed methods
    // and the maximum age, so the rows need no columns for them.
    const bool preflight = c.status == 204;
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Methods"),
              preflight ? "GET, HEAD, OPTIONS" : kAbsent);
    EXPECT_EQ(headerOf(r, "Access-Control-Max-Age"), preflight ? "86400" : kAbsent);
    // Whatever a page may read, it may read the validators of.
    EXPECT_EQ(headerOf(r, "Access-Control-Expose-Headers"),
              std::string(c.allowOrigin) == kAbsent ? kAbsent : "ETag, Last-Modified");
    if (preflight) {
      EXPECT_EQ(r.body, nullptr);
      // The handler sets an ETag on each 200, so finding none, along with the 204, shows that the
      // wrapper replied without calling it.
      EXPECT_EQ(headerOf(r, "ETag"), kAbsent) << "the handler was not asked";
    }
  }
}

// The request has both headers of a preflight, yet the handler's own 405 with its Allow header
// must come through, with none of the headers a policy would add, Vary included.
TEST(CorsPreflight, WithoutAPolicyOptionsIsTheHandlersAlone) {
  const http::Response r = serve(http::withCors(policyOf(""), routeLike),
                                 {.origin = "https://board.example.com", .requestMethod = "GET"});
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(headerOf(r, "Allow"), "GET, HEAD");
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                           "Access-Control-Max-Age", "Access-Control-Expose-Headers", "Vary"}) {
    EXPECT_EQ(headerOf(r, name), kAbsent) << name;
  }
}

}  // namespace
