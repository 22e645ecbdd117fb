// The server on a real socket: framing, persistence, ordering, limits.

#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.hpp"

namespace http = platform::http;
using namespace std::chrono_literals;
using testing_support::parseResponses;
using testing_support::roundTrip;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void start(http::ServerOptions options = {}) {
    options.threads = 4;
    server = std::make_unique<http::Server>(
        [this](http::Request& r, http::Responder w) { handle(r, std::move(w)); }, options);
    ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
    port = server->port();
    thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  // Echoes what the handler saw; "/slow" answers later from another thread.
  void handle(http::Request& r, http::Responder w) {
    std::string seen = r.method + " " + r.origin + "|" + r.rawPath + "|" + r.path + "|" +
                       (r.hasQuery ? "?" + r.query : "");
    if (r.path == "/slow") {
      std::thread([w = std::move(w), seen]() mutable {
        std::this_thread::sleep_for(100ms);
        w.send(http::textResponse(200, "text/plain", seen));
      }).detach();
      return;
    }
    w.send(http::textResponse(200, "text/plain", seen));
  }

  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  auto out = roundTrip(port,
                       "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"
                       "GET /fast?q=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                       "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto responses = parseResponses(out);
  ASSERT_EQ(responses.size(), 3u) << out;
  EXPECT_EQ(responses[0].body, "GET |/slow|/slow|");
  EXPECT_EQ(responses[1].body, "GET |/fast|/fast|?q=1");
  EXPECT_EQ(responses[2].body, "GET |/last|/last|");
  EXPECT_EQ(responses[2].header("Connection"), "close");
  EXPECT_NE(responses[0].header("Date"), "<absent>");
}

TEST_F(ServerTest, TargetsReachTheHandlerAsSent) {
  start();
  struct Case {
    std::string target, seen;
  } cases[] = {
      {"/api//v1/./topics?x=1", "GET |/api//v1/./topics|/api//v1/./topics|?x=1"},
      {"/api/v1/topics/%2e%2e", "GET |/api/v1/topics/%2e%2e|/api/v1/topics/..|"},
      {"/a%2Fb", "GET |/a%2Fb|/a/b|"},
      {"http://example.com/x//y?z", "GET http://example.com|/x//y|/x//y|?z"},
  };
  for (const auto& c : cases) {
    auto responses = parseResponses(
        roundTrip(port, "GET " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(responses.size(), 1u) << c.target;
    EXPECT_EQ(responses[0].body, c.seen);
  }
}

TEST_F(ServerTest, BadRequestsAreRefusedAndClosed) {
  start({.headerLimit = 1024, .bodyLimit = 16});
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"not http", "HELLO\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
  };
  for (const auto& c : cases) {
    // The connection must close by itself, well before the quiet time runs out.
    auto start = std::chrono::steady_clock::now();
    auto responses = parseResponses(roundTrip(port, c.bytes + "GET / HTTP/1.1\r\n\r\n", 10s));
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].status, c.status) << c.name;
    EXPECT_EQ(responses[0].header("Connection"), "close") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << c.name;
  }
}

TEST_F(ServerTest, HeadAnswersCarryLengthButNoBody) {
  start();
  auto out = roundTrip(port, "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto headEnd = out.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(out.size(), headEnd + 4) << out;
  EXPECT_NE(out.find("Content-Length: 12"), std::string::npos) << out;
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
  start();
  auto plain =
      parseResponses(roundTrip(port, "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", 5s));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].head.substr(0, 8), "HTTP/1.0");

  auto kept = parseResponses(roundTrip(
      port, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", 5s));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].body, "GET |/b|/b|");
}

TEST_F(ServerTest, SlowAndIdleConnectionsAreClosed) {
  start({.headerTimeout = 300ms, .idleTimeout = 600ms});
  // An unfinished header is given up on after the header time.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(port, "GET / HTTP/1.1\r\nHost:", 10s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 9s);

  // An idle persistent connection is closed after the idle time.
  begin = std::chrono::steady_clock::now();
  auto responses = parseResponses(roundTrip(port, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", 10s));
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 9s);
}

// Records what the server reports; read after the connections are gone.
struct Recorder : http::ServerObserver {
  void connectionOpened() override { ++opened; }
  void connectionClosed() override { ++closed; }
  void answered(const http::Request& r, unsigned status,
                std::chrono::nanoseconds elapsed) override {
    std::lock_guard lock(mutex);
    answers.push_back(r.path + " " + std::to_string(status));
    if (elapsed < 0ns) negative = true;
  }
  std::atomic<int> opened{0}, closed{0};
  std::mutex mutex;
  std::vector<std::string> answers;
  bool negative = false;
};

TEST_F(ServerTest, ObserverSeesConnectionsAndEveryAnswer) {
  Recorder recorder;
  http::ServerOptions options;
  options.observer = &recorder;
  start(options);
  roundTrip(port,
            "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"
            "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  roundTrip(port, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");  // 431, unread
  // The session ends once its last write has finished; wait for that, not for a time.
  for (int i = 0; i < 500 && recorder.closed < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorder.opened, 2);
  EXPECT_EQ(recorder.closed, 2);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.answers, (std::vector<std::string>{"/slow 200", "/x 200", " 431"}));
  EXPECT_FALSE(recorder.negative);
}

TEST(ServerListen, FailuresNameTheAddress) {
  http::Server server([](http::Request&, http::Responder w) { w.send(http::Response(200)); });
  struct Case {
    std::string address, error;
  } cases[] = {
      {":99999", "listen tcp :99999: invalid port"},
      {":no-such-service-here", "listen tcp :no-such-service-here: unknown port"},
      {":9000# local", "listen tcp :9000# local: unknown port"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.listen(c.address), c.error);

  http::Server first([](http::Request&, http::Responder w) { w.send(http::Response(200)); });
  ASSERT_EQ(first.listen(":0"), std::nullopt);
  std::string taken = ":" + std::to_string(first.port());
  auto error = server.listen(taken);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("listen tcp " + taken + ": bind: ", 0), 0u) << *error;
}

}  // namespace
