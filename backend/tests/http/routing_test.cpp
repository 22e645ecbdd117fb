// The multiplexer and router answers, driven without sockets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "capture.hpp"
#include "platform/http/clean_path.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"

namespace http = platform::http;

using testing_support::Capture;

namespace {

std::string bodyOf(const http::Response& r) {
  return r.body ? *r.body : std::string();
}
std::string headerOf(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or("<absent>"));
}

TEST(CleanPath, Table) {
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
    api = http::Router().subrouter("/api/v1/");
    api.handle("GET", "/topics", [this](http::Request&, http::Responder w) {
      last = "list";
      w.send(http::textResponse(200, "application/json", "[]"));
    });
    api.handle("GET", "/topics/{id}", [this](http::Request& r, http::Responder w) {
      last = "details:" + std::string(r.param("id"));
      w.send(http::Response(200));
    });
    mux.handle("/", [this](http::Request& r, http::Responder w) { api.serve(r, std::move(w)); });
  }

  // Builds the request the server would for an origin-form target.
  http::Response run(std::string method, std::string rawPath, std::string decoded,
                     std::string query = "", bool hasQuery = false, bool asterisk = false) {
    http::Request r;
    r.method = std::move(method);
    r.rawPath = std::move(rawPath);
    r.path = std::move(decoded);
    r.query = std::move(query);
    r.hasQuery = hasQuery;
    r.asterisk = asterisk;
    auto sink = std::make_shared<Capture>();
    mux.serve(r, http::Responder(sink));
    EXPECT_EQ(sink->deliveries, 1);
    return sink->response.value_or(http::Response(0));
  }

  http::ServeMux mux;
  http::Router api;
  std::string last;
};

TEST_F(Dispatch, RoutesAndDefaultAnswers) {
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
    if (c.status == 405) {
      EXPECT_EQ(bodyOf(r), "");
      EXPECT_EQ(headerOf(r, "Content-Type"), "<absent>");
      EXPECT_EQ(headerOf(r, "Allow"), "<absent>");
    }
  }
}

TEST_F(Dispatch, UncleanPathAsSentIsRedirectedTemporarily) {
  http::Response r = run("GET", "/api//v1/./topics", "/api//v1/./topics", "x=1", true);
  EXPECT_EQ(r.status, 307u);
  EXPECT_EQ(headerOf(r, "Location"), "/api/v1/topics?x=1");
  EXPECT_EQ(headerOf(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bodyOf(r).find("Temporary Redirect"), std::string::npos);
  EXPECT_TRUE(last.empty());

  http::Response post = run("POST", "/a/../b", "/a/../b");
  EXPECT_EQ(post.status, 307u);
  EXPECT_EQ(headerOf(post, "Location"), "/b");
  EXPECT_EQ(headerOf(post, "Content-Type"), "<absent>");
  EXPECT_EQ(bodyOf(post), "");
}

TEST_F(Dispatch, UncleanDecodedPathIsRedirectedPermanently) {
  http::Response r = run("GET", "/api/v1/topics/%2e%2e", "/api/v1/topics/..", "a=b", true);
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(headerOf(r, "Location"), "/api/v1?a=b");
  EXPECT_EQ(headerOf(r, "Content-Type"), "<absent>");
  EXPECT_EQ(bodyOf(r), "");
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
    http::Responder moved(std::move(w));
  }
  EXPECT_EQ(sink->deliveries, 1);
  EXPECT_EQ(sink->response->status, 500u);

  auto answered = std::make_shared<Capture>();
  {
    http::Responder w(answered);
    w.send(http::Response(204));
  }
  EXPECT_EQ(answered->deliveries, 1);
  EXPECT_EQ(answered->response->status, 204u);
}

}  // namespace
