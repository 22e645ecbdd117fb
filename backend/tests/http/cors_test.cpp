// Cross-origin headers and fixed headers added to whatever a handler answers.

#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture.hpp"
#include "platform/http/decorate.hpp"

namespace http = platform::http;
using testing_support::Capture;

namespace {

// Wraps small handlers in withCors or withHeader, sends them one request and checks the headers on
// what reaches the sink. For ordinary answers serve builds a GET and reads the response from a
// Capture; for streams StreamingCapture keeps the head and the pieces apart. The tests go from
// matching an origin, through merging Vary, to answers that come from another thread, never come,
// or are streamed, since the wrapper has to add its headers at the sink and not when the handler
// returns. A missing header reads as "<absent>", so absence can be compared like a value.
std::string headerOf(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or("<absent>"));
}

// Only for values that parse: a refused one fails the expectation and then makes std::get throw,
// which ends the test.
http::CorsPolicy policyOf(std::string_view value) {
  auto parsed = http::parseCorsPolicy(value);
  EXPECT_TRUE(std::holds_alternative<http::CorsPolicy>(parsed)) << value;
  return std::get<http::CorsPolicy>(parsed);
}

// Answers 200 with `vary` as its Vary header, if any.
http::Handler answering(std::optional<std::string> vary) {
  // The value is captured by copy, because the handler outlives this call and is run again for
  // each case of a table.
  return [vary](http::Request&, http::Responder w) {
    http::Response response(200);
    if (vary) response.setHeader("Vary", std::string(*vary));
    w.send(std::move(response));
  };
}

// With nullopt the request has no Origin header, as from a client that is not making a
// cross-origin read.
http::Response serve(const http::Handler& handler, std::optional<std::string> origin) {
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/api/v1/topics";
  if (origin) r.addHeader("Origin", *origin);
  auto sink = std::make_shared<Capture>();
  handler(r, http::Responder(sink));
  // Exactly one delivery: neither a lost answer nor a second one from the wrapper passes
  // unnoticed.
  EXPECT_EQ(sink->deliveries, 1);
  return sink->response.value_or(http::Response(0));
}

TEST(Cors, AListAnswersTheMatchingOriginAndVariesByOrigin) {
  // The same handler serves all the cases, so an origin allowed in one must leave nothing behind
  // for the next.
  const auto handler = http::withCors(policyOf("https://app.example.com, http://localhost:3000"),
                                      answering(std::nullopt));
  struct Case {
    std::optional<std::string> origin;
    std::string allowed;  // Access-Control-Allow-Origin, or "<absent>"
  };
  // An origin must match a listed one as a whole, port and scheme included. Rows that only begin
  // with, end with or contain a listed origin are refused, and "*" sent as an origin is no
  // wildcard. An allowed origin is echoed as it was sent, so the upper-case row gets upper case
  // back.
  const Case cases[] = {
      {std::nullopt, "<absent>"},
      {"https://app.example.com", "https://app.example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"HTTPS://APP.EXAMPLE.COM", "HTTPS://APP.EXAMPLE.COM"},  // hosts and schemes ignore case
      {"http://app.example.com", "<absent>"},                  // another scheme
      {"https://app.example.com:8443", "<absent>"},            // another port
      {"http://localhost:3001", "<absent>"},
      {"https://evil.example.com", "<absent>"},
      {"https://app.example.com.evil.example", "<absent>"},
      {"https://evil.example/https://app.example.com", "<absent>"},
      {"https://app.example.com, https://evil.example.com", "<absent>"},
      {"null", "<absent>"},
      {"", "<absent>"},
      {"*", "<absent>"},
  };
  for (const Case& c : cases) {
    const http::Response r = serve(handler, c.origin);
    const std::string what = c.origin.value_or("no Origin");
    // A refused origin still gets the handler's 200; only the header that lets a page read it is
    // left out.
    EXPECT_EQ(r.status, 200u) << what;
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), c.allowed) << what;
    // A shared cache must not give one origin's answer to another.
    EXPECT_EQ(headerOf(r, "Vary"), "Origin") << what;
  }
}

TEST(Cors, OriginJoinsTheVaryTheHandlerSet) {
  const auto policy = policyOf("https://app.example.com");
  // Origin is appended after what the handler set, unless it is already named in any letter case,
  // as in "Accept-Encoding, origin". A "*" already says that the answer varies by everything, so
  // it stays alone.
  const struct {
    std::optional<std::string> vary;
    std::string merged;
  } cases[] = {
      {std::nullopt, "Origin"},
      {"", "Origin"},
      {"Accept-Encoding", "Accept-Encoding, Origin"},
      {"Accept, Accept-Encoding", "Accept, Accept-Encoding, Origin"},
      {"Accept-Encoding, origin", "Accept-Encoding, origin"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    const auto r = serve(http::withCors(policy, answering(c.vary)), "https://app.example.com");
    EXPECT_EQ(headerOf(r, "Vary"), c.merged) << c.vary.value_or("none");
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "https://app.example.com");
  }
}

TEST(Cors, AnyOriginIsAStarWithoutVary) {
  // The star does not depend on who asks, so it is sent even without an Origin header, and the
  // handler's Vary stays as it was with no Origin joined to it.
  const auto handler = http::withCors(policyOf("*"), answering("Accept-Encoding"));
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>("https://any.example.net")}) {
    const auto r = serve(handler, origin);
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerOf(r, "Vary"), "Accept-Encoding");
  }
}

TEST(Cors, NoPolicyLeavesAnswersAsTheyAre) {
  const auto r =
      serve(http::withCors(policyOf(""), answering(std::nullopt)), "https://app.example.com");
  EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "<absent>");
  EXPECT_EQ(headerOf(r, "Vary"), "<absent>");
}

// The headers reach answers given later from another thread, and the 500 of
// a responder dropped unanswered.
TEST(Cors, LateAndDroppedAnswersCarryTheHeadersToo) {
  const auto policy = policyOf("https://app.example.com");
  const auto late = http::withCors(policy, [](http::Request&, http::Responder w) {
    // The responder is moved into the thread, and mutable is needed because the lambda then sends
    // through its own copy of w. The join makes sure the answer is in the sink before serve reads
    // it.
    std::thread([w = std::move(w)]() mutable { w.send(http::Response(202)); }).join();
  });
  const auto r = serve(late, "https://app.example.com");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "https://app.example.com");

  // The responder is destroyed here without an answer, and that is what produces the 500. It has
  // to pass through the wrapper's sink as well, or a page could not read the failure.
  const auto dropped = http::withCors(policy, [](http::Request&, http::Responder) {});
  const auto d = serve(dropped, "https://app.example.com");
  EXPECT_EQ(d.status, 500u);
  EXPECT_EQ(headerOf(d, "Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(headerOf(d, "Vary"), "Origin");
}

// A sink that streams: it keeps the head and what is written after it.
class StreamingCapture : public http::ResponseSink {
 public:
  struct Channel : http::StreamChannel {
    bool write(std::string piece) override {
      // Pieces are kept one by one and in order, so a test can see whether the wrapper split,
      // joined or changed them.
      pieces.push_back(std::move(piece));
      return true;
    }
    void close() override { isClosed = true; }
    bool closed() const override { return isClosed; }
    // The callback is dropped: no client goes away in this test, so it would have nothing to
    // report.
    void onClosed(std::function<void()>) override {}
    std::vector<std::string> pieces;
    bool isClosed = false;
  };
  // A streamed answer must arrive through stream(); one that comes here fails the test.
  void deliver(http::Response) override { ADD_FAILURE() << "an ordinary answer"; }
  http::Stream stream(http::Response h) override {
    head = std::move(h);
    return http::Stream(channel);
  }
  // Empty until stream() is called, so the test asserts that it has a value before reading the
  // headers.
  std::optional<http::Response> head;
  // Shared with the Stream, which ends with the handler, so the pieces and the closed flag can
  // still be read afterwards.
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
};

TEST(Cors, AStreamsHeadCarriesTheHeadersAndItsPiecesGoThrough) {
  const auto handler =
      http::withCors(policyOf("https://board.example.com"), [](http::Request&, http::Responder w) {
        http::Response head(200);
        head.setHeader("Content-Type", "text/event-stream");
        // A local variable: it is destroyed when the handler returns, and that closes the channel,
        // as the last expectation of this test checks.
        http::Stream events = w.stream(std::move(head));
        EXPECT_TRUE(events.write("data: 1\n\n"));
      });
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = "/events";
  r.addHeader("Origin", "https://board.example.com");
  auto sink = std::make_shared<StreamingCapture>();
  handler(r, http::Responder(sink));
  ASSERT_TRUE(sink->head.has_value());
  EXPECT_EQ(headerOf(*sink->head, "Access-Control-Allow-Origin"), "https://board.example.com");
  EXPECT_EQ(headerOf(*sink->head, "Vary"), "Origin");
  EXPECT_EQ(sink->channel->pieces, std::vector<std::string>{"data: 1\n\n"});
  EXPECT_TRUE(sink->channel->isClosed) << "the handler dropped its stream";
}

TEST(WithHeader, SetsItOnEveryAnswer) {
  const auto handler =
      http::withHeader("Cache-Control", "no-store", [](http::Request&, http::Responder w) {
        http::Response response(503);
        // Set to a different value on purpose: withHeader must replace it, not add a second one or
        // leave it, and the 503 shows that failures get the header too.
        response.setHeader("Cache-Control", "public, max-age=60");
        w.send(std::move(response));
      });
  const auto r = serve(handler, std::nullopt);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store");
}

}  // namespace
