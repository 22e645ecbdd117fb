// The multiplexer and router answers, driven without sockets.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture.hpp"
#include "log_capture.hpp"
#include "platform/http/clean_path.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"
#include "platform/log/log.hpp"

namespace http = platform::http;

using testing_support::Capture;

namespace {

// A null body and an empty one both come out as an empty string; a test that must tell them apart
// has to look at the body itself.
std::string bodyOf(const http::Response& r) {
  return r.body ? *r.body : std::string();
}
// The marker keeps a missing header distinct from one with an empty value.
std::string headerOf(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or("<absent>"));
}

TEST(CleanPath, Table) {
  // A ".." removes the segment before it and does nothing at the root, so "/../a/../../b" becomes
  // "/b". A final slash is kept, but a final dot segment leaves none: "/a/./" gives "/a/" and
  // "/a/." gives "/a". Names that just begin with dots, such as "..b" or "...", are ordinary
  // segments.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/api//v1/./topics", "/api/v1/topics"},
      {"/api/v1/topics/", "/api/v1/topics/"},
      {"/api/v1/topics/..", "/api/v1"},
      {"/api/v1/topics/../", "/api/v1/"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.../c", "/a/.../c"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // encoded dots are not segments
      {"///a///b///", "/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << "path: " << c.in;
}

// The service's own setup: a subrouter under /api/v1 behind a mux on "/".
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix ends in a slash and the routes begin with one, yet they join with a single slash:
    // "/topics" answers at "/api/v1/topics".
    api = http::Router().subrouter("/api/v1/");
    // Each handler records itself in last, so that a test can tell which one ran, or that none
    // did.
    api.handle("GET", "/topics", [this](http::Request&, http::Responder w) {
      last = "list";
      w.send(http::textResponse(200, "application/json", "[]"));
    });
    api.handle("GET", "/topics/{id}", [this](http::Request& r, http::Responder w) {
      last = "details:" + std::string(r.param("id"));
      w.send(http::Response(200));
    });
    // The router is reached through this at the time of the call. The responder is moved along, so
    // the duty to answer passes to the router.
    mux.handle("/", [this](http::Request& r, http::Responder w) { api.serve(r, std::move(w)); });
  }

  // Builds the request the server would for an origin-form target.
  http::Response run(std::string method, std::string rawPath, std::string decoded,
                     std::string query = "", bool hasQuery = false, bool asterisk = false) {
    // The raw and the decoded path are given separately, because the mux treats a path that is
    // unclean as sent differently from one that is unclean after decoding.
    http::Request r;
    r.method = std::move(method);
    r.rawPath = std::move(rawPath);
    r.path = std::move(decoded);
    r.query = std::move(query);
    r.hasQuery = hasQuery;
    r.asterisk = asterisk;
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    // Checked for every request run through here: one answer, neither none nor two.
    EXPECT_EQ(sink->deliveries, 1);
    // Status 0 stands in when nothing was delivered, so the caller's checks fail without reading
    // an empty optional.
    return sink->response.value_or(http::Response(0));
  }

  http::ServeMux mux;
  http::Router api;
  // Keeps its value between requests, so a test with several has to clear it before each one.
  std::string last;
};

TEST_F(Dispatch, RoutesAndDefaultAnswers) {
  // A variable matches the decoded path but takes one segment: "%31%32" gives the id 12, while
  // "12%2F3" decodes to "12/3" and finds no route. A path that exists under another method gives
  // 405, and methods are compared with case, so "get" is not GET. HEAD is not served by the GET
  // handler either.
  struct Case {
    std::string method, raw, decoded;
    unsigned status;
    std::string handled;  // which handler ran, if any
  } cases[] = {
      {"GET", "/api/v1/topics", "/api/v1/topics", 200, "list"},
      {"GET", "/api/v1/topics/5", "/api/v1/topics/5", 200, "details:5"},
      {"GET", "/api/v1/topics/%31%32", "/api/v1/topics/12", 200, "details:12"},
      {"GET", "/api/v1/topics/", "/api/v1/topics/", 404, ""},
      {"GET", "/api/v1/topics/12%2F3", "/api/v1/topics/12/3", 404, ""},
      {"GET", "/api/v1/Topics", "/api/v1/Topics", 404, ""},
      {"GET", "/api/v1", "/api/v1", 404, ""},
      {"GET", "/api/v2/topics", "/api/v2/topics", 404, ""},
      {"GET", "/", "/", 404, ""},
      {"get", "/api/v1/topics", "/api/v1/topics", 405, ""},
      {"HEAD", "/api/v1/topics", "/api/v1/topics", 405, ""},
      {"POST", "/api/v1/topics/5", "/api/v1/topics/5", 405, ""},
      {"OPTIONS", "/api/v1/topics", "/api/v1/topics", 405, ""},
  };
  for (const auto& c : cases) {
    // Without this, a row where no handler runs would still see the name left by the row before
    // it.
    last.clear();
    http::Response r = run(c.method, c.raw, c.decoded);
    SCOPED_TRACE(c.method + " " + c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(last, c.handled);
    if (c.status == 404) {
      EXPECT_EQ(bodyOf(r), "404 page not found\n");
      EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff");
    }
    // A 405 is bare: no text, no type and no Allow header, unlike the 404 with its plain text
    // body.
    if (c.status == 405) {
      EXPECT_EQ(bodyOf(r), "");
      EXPECT_EQ(headerOf(r, "Content-Type"), "<absent>");
      EXPECT_EQ(headerOf(r, "Allow"), "<absent>");
    }
  }
}

TEST_F(Dispatch, UncleanPathAsSentIsRedirectedTemporarily) {
  // The raw path itself holds a double slash and a dot segment. The redirect keeps the query, and
  // no handler runs.
  http::Response r = run("GET", "/api//v1/./topics", "/api//v1/./topics", "x=1", true);
  EXPECT_EQ(r.status, 307u);
  EXPECT_EQ(headerOf(r, "Location"), "/api/v1/topics?x=1");
  EXPECT_EQ(headerOf(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bodyOf(r).find("Temporary Redirect"), std::string::npos);
  EXPECT_TRUE(last.empty());

  // A 307 keeps the method, so the client repeats its POST at the new place. The HTML note is
  // added for the GET above but not here.
  http::Response post = run("POST", "/a/../b", "/a/../b");
  EXPECT_EQ(post.status, 307u);
  EXPECT_EQ(headerOf(post, "Location"), "/b");
  EXPECT_EQ(headerOf(post, "Content-Type"), "<absent>");
  EXPECT_EQ(bodyOf(post), "");
}

TEST_F(Dispatch, UncleanDecodedPathIsRedirectedPermanently) {
  // As sent, these paths look clean; they turn unclean just after decoding, and the answer is 301
  // instead of 307. The Location is encoded again: "/a/%2e%2e/100%25" decodes to "/a/../100%", is
  // cleaned to "/100%" and goes out as "/100%25". An empty query with hasQuery set still leaves
  // its question mark.
  struct Case {
    std::string raw, decoded, query;
    bool hasQuery;
    std::string location;
  } cases[] = {
      {"/api/v1/topics/%2e%2e", "/api/v1/topics/..", "a=b", true, "/api/v1?a=b"},
      {"/%2e", "/.", "", false, "/"},
      {"/api/%2e%2e", "/api/..", "x", true, "/?x"},
      {"/a%2f%2fb", "/a//b", "", true, "/a/b?"},
      {"/a/%2e%2e/100%25", "/a/../100%", "", false, "/100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    http::Response r = run("GET", c.raw, c.decoded, c.query, c.hasQuery);
    EXPECT_EQ(r.status, 301u);
    EXPECT_EQ(headerOf(r, "Location"), c.location);
    EXPECT_EQ(headerOf(r, "Content-Type"), "<absent>");
    EXPECT_EQ(bodyOf(r), "");
  }
}

TEST_F(Dispatch, PermanentRedirectNeverCarriesRawControlBytes) {
  // %0d%0a decodes to CR LF; the Location must stay one header line.
  http::Response r = run("GET", "/x%0d%0aSet-Cookie:a/b/%2e%2e", "/x\r\nSet-Cookie:a/b/..");
  EXPECT_EQ(r.status, 301u);
  std::string location = headerOf(r, "Location");
  EXPECT_EQ(location.find_first_of("\r\n"), std::string::npos) << location;
  EXPECT_EQ(location, "/x%0D%0ASet-Cookie:a");
}

TEST_F(Dispatch, AsteriskTarget) {
  // The request has no path to clean or route. OPTIONS gets an empty 200, any handler stays
  // untouched, and the GET below gets 400 and closes the connection.
  http::Response options = run("OPTIONS", "", "", "", false, true);
  EXPECT_EQ(options.status, 200u);
  EXPECT_EQ(bodyOf(options), "");
  http::Response get = run("GET", "", "", "", false, true);
  EXPECT_EQ(get.status, 400u);
  EXPECT_TRUE(get.close);
  EXPECT_TRUE(last.empty());
}

TEST(Router, VariablesGiveBackCharactersToLaterLiterals) {
  http::Router router;
  std::string seen;
  // For "a.b.json" the variable must stop before the last ".json", giving "a.b". Stopping at the
  // first dot would leave "b.json" unmatched.
  router.handle("GET", "/f/{name}.json", [&](http::Request& r, http::Responder w) {
    seen = r.param("name");
    w.send(http::Response(200));
  });
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/f/a.b.json";
  router.serve(r, http::Responder(std::make_shared<Capture>()));
  EXPECT_EQ(seen, "a.b");
}

TEST(Responder, DroppedWithoutAnswerSends500Once) {
  auto sink = std::make_shared<Capture>();
  {
    http::Responder w(sink);
    // Both responders are destroyed at the closing brace, but the moved-from one no longer has an
    // answer to give, so the sink sees one 500 and not two.
    http::Responder moved(std::move(w));
  }
  EXPECT_EQ(sink->deliveries, 1);
  EXPECT_EQ(sink->response->status, 500u);

  auto answered = std::make_shared<Capture>();
  {
    // The other side of the rule: once an answer is sent, the destructor adds nothing, and the 204
    // stays the only delivery.
    http::Responder w(answered);
    w.send(http::Response(204));
  }
  EXPECT_EQ(answered->deliveries, 1);
  EXPECT_EQ(answered->response->status, 204u);
}

class Handover : public ::testing::Test {
 protected:
  // What was logged since the last call.
  std::string logged() {
    // Reading also clears the log, so each row of the table is judged by its own lines.
    std::string out = log.text();
    log.clear();
    return out;
  }
  testing_support::LogCapture log;
};

// Answers are checked where the handler hands them over.
TEST_F(Handover, BadAnswersAreReplacedByAPlain500AndLogged) {
  using Spoil = std::function<void(http::Response&)>;
  // Each row changes one thing in a good 200 answer. Limits are tested from both sides: 99 and
  // below against 100, 999 against 1000. The NUL row gives the length 3 explicitly, since a string
  // built from the bare literal would end before the NUL.
  struct Case {
    std::string name;
    Spoil change;
    bool passes;
  } cases[] = {
      {"status above 999", [](http::Response& r) { r.status = 1000; }, false},
      {"status below 100", [](http::Response& r) { r.status = 0; }, false},
      {"CR LF in a value",
       [](http::Response& r) { r.setHeader("X-Inj", std::string("a\r\nSet-Cookie: evil=1")); },
       false},
      {"lone LF in a value", [](http::Response& r) { r.setHeader("X-Inj", std::string("a\nb")); },
       false},
      {"NUL in a value", [](http::Response& r) { r.setHeader("X-Nul", std::string("a\0b", 3)); },
       false},
      {"value too long",
       [](http::Response& r) {
         // One byte over the limit; a later row of exactly kMaxHeaderValue bytes must pass.
         r.setHeader("X-Long", std::string(http::kMaxHeaderValue + 1, 'v'));
       },
       false},
      {"space in a name", [](http::Response& r) { r.setHeader("Bad Name", "v"); }, false},
      {"colon in a name", [](http::Response& r) { r.setHeader("Bad:Name", "v"); }, false},
      {"empty name", [](http::Response& r) { r.setHeader("", "v"); }, false},
      {"status 100", [](http::Response& r) { r.status = 100; }, true},
      {"status 999", [](http::Response& r) { r.status = 999; }, true},
      {"tab and UTF-8 in a value",
       [](http::Response& r) { r.setHeader("X-Note", std::string("a\tb \xc3\xa9")); }, true},
      {"empty value", [](http::Response& r) { r.setHeader("X-Empty", std::string()); }, true},
      {"value at the limit",
       [](http::Response& r) { r.setHeader("X-Long", std::string(http::kMaxHeaderValue, 'v')); },
       true},
      {"token characters in a name",
       [](http::Response& r) { r.setHeader("X-A!#$%&'*+.^_`|~1", "v"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response answer = http::textResponse(200, "text/plain", "body");
    c.change(answer);
    // Status and header count are noted before the answer is moved away, since it cannot be relied
    // on afterwards.
    unsigned status = answer.status;
    auto headers = answer.headers.size();
    auto sink = std::make_shared<Capture>();
    // The temporary responder is destroyed at the end of this statement, so the count below also
    // shows that its destructor sends no second answer.
    http::Responder(sink).send(std::move(answer));
    // An ASSERT, because the next line dereferences the captured response.
    ASSERT_EQ(sink->deliveries, 1);
    const http::Response& sent = *sink->response;
    if (c.passes) {
      EXPECT_EQ(sent.status, status);
      EXPECT_EQ(sent.headers.size(), headers);
      // An answer that passes must leave no log line. This call also empties the log for the next
      // row, as the one in the other branch does.
      EXPECT_EQ(logged(), "");
    } else {
      // Nothing of the refused answer is kept: its other headers and its body go as well, even if
      // a single header was at fault.
      EXPECT_EQ(sent.status, 500u);
      EXPECT_TRUE(sent.headers.empty());
      EXPECT_EQ(sent.body, nullptr);
      EXPECT_NE(logged().find("ERR"), std::string::npos);
    }
  }
}

TEST(RequestHeaders, LookupIgnoresCaseAndCopiesOwnTheirFields) {
  http::Request r;
  r.addHeader("If-None-Match", "\"v1\"");
  r.addHeader("Accept-Encoding", "gzip");
  r.addHeader("accept-encoding", "br");
  EXPECT_EQ(r.header("if-none-match"), "\"v1\"");
  // Two headers share this name in different case. The first one added is returned, and the values
  // are not joined.
  EXPECT_EQ(r.header("ACCEPT-ENCODING"), "gzip");  // the first of its name
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);

  http::Request copy;
  {
    // The copy is moved on and the original destroyed at the brace. If the fields still pointed
    // into the original's storage, the lookup below would read freed memory.
    http::Request original = r;
    copy = std::move(original);
  }
  EXPECT_EQ(copy.header("If-None-Match"), "\"v1\"");
}

}  // namespace
