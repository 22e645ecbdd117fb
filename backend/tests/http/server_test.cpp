// The server on a real socket: framing, persistence, ordering, limits.

#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "platform/http/sealed_body.hpp"
#include "raw_client.hpp"
#include "serving.hpp"

namespace http = platform::http;
using namespace std::chrono_literals;
using testing_support::parseResponses;
using testing_support::RawConnection;
using testing_support::roundTrip;
using End = RawConnection::End;

namespace {

// An answer the server must refuse to write as it stands.
http::Response badAnswer(std::string_view name) {
  http::Response r(200);
  if (name == "status1000") r.status = 1000;
  if (name == "status99") r.status = 99;
  if (name == "crlf") r.setHeader("X-Inj", std::string("a\r\nSet-Cookie: evil=1"));
  if (name == "nul") r.setHeader("X-Nul", std::string("a\0b", 3));
  if (name == "long") r.setHeader("X-Long", std::string(70000, 'v'));
  if (name == "name") r.setHeader("Bad Name", "v");
  r.body = std::make_shared<const std::string>("must not be sent");
  return r;
}

constexpr std::size_t kPrivateBody = 8 * 1024 * 1024;

class ServerTest : public ServingTest {
 protected:
  void start(http::ServerOptions options = {}) {
    if (options.threads == 0) options.threads = 4;
    serve([this](http::Request& r, http::Responder w) { handle(r, std::move(w)); }, options);
  }
  void TearDown() override {
    release();
    joinLaterWork();
    stopServing();
  }

  // Runs `work` on a thread of its own, as a handler that answers later does.
  template <class Work>
  void later(Work work) {
    std::lock_guard lock(mutex);
    workers.emplace_back(std::move(work));
  }
  void joinLaterWork() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex);
      all.swap(workers);
    }
    for (auto& t : all) t.join();
  }
  // Waits until `count` requests have reached the handler.
  void awaitHandled(int count) {
    for (int i = 0; i < 2000 && handled < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(handled, count);
  }

  // "/block" holds the event loop thread that runs it until release(): with
  // one loop, what happens to its connections meanwhile comes due at once.
  void awaitBlocked() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [this] { return blocked; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // Echoes what the handler saw; "/slow" answers later from another thread.
  void handle(http::Request& r, http::Responder w) {
    ++handled;
    std::string seen = r.method + " " + r.origin + "|" + r.rawPath + "|" + r.path + "|" +
                       (r.hasQuery ? "?" + r.query : "");
    if (r.path == "/slow") {
      later([w = std::move(w), seen]() mutable {
        std::this_thread::sleep_for(100ms);
        w.send(http::textResponse(200, "text/plain", seen));
      });
      return;
    }
    if (r.path == "/headers") {
      std::string echo;
      for (auto name : {"If-None-Match", "accept-encoding", "X-Absent"}) {
        echo += std::string(r.header(name).value_or("<absent>")) + "|";
      }
      w.send(http::textResponse(200, "text/plain", echo));
      return;
    }
    if (r.path == "/copy") {
      // The documented way to answer later: take a copy while the handler runs.
      later([w = std::move(w), own = http::Request(r), this]() mutable {
        std::this_thread::sleep_for(50ms);
        w.send(http::textResponse(200, "text/plain", own.path));
        std::this_thread::sleep_for(100ms);  // the next pipelined request is read meanwhile
        std::lock_guard lock(mutex);
        copySeen = own.path + "|" + std::string(own.header("X-Tag").value_or("<absent>"));
      });
      return;
    }
    if (r.path == "/forget") {
      // A handler may do what it likes with its request; the answer's framing stays right.
      r = http::Request{};
      w.send(http::textResponse(200, "text/plain", "forgotten"));
      return;
    }
    if (r.path == "/block") {
      std::unique_lock lock(mutex);
      blocked = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    if (r.path == "/hang") {  // never answered while the test runs
      std::lock_guard lock(mutex);
      hung.push_back(std::move(w));
      return;
    }
    if (r.path == "/park") {  // answered by the next "/release"
      std::lock_guard lock(mutex);
      parked.emplace(std::move(w));
      return;
    }
    if (r.path == "/release") {
      std::optional<http::Responder> owed;
      {
        std::lock_guard lock(mutex);
        owed.swap(parked);
      }
      if (owed) owed->send(http::textResponse(200, "text/plain", "parked"));
    }
    if (r.path == "/sealed-then-look") {
      // Answered at once from a sealed body, then the request read again.
      http::Response sealed(200);
      sealed.body = smallSealed.first;
      sealed.sealed = smallSealed.second;
      w.send(std::move(sealed));
      std::lock_guard lock(mutex);
      seenAfterSend = r.method + " " + r.target + " " + std::string(r.header("X-Id").value_or(""));
      return;
    }
    if (r.path.starts_with("/small/")) {  // a small body of its own, its target repeated
      const std::size_t size = std::stoul(r.path.substr(7));
      std::string body;
      while (body.size() < size) body += r.target;
      body.resize(size);
      http::Response small(200);
      small.setHeader("Content-Type", "text/plain");
      small.body = std::make_shared<const std::string>(std::move(body));
      w.send(std::move(small));
      return;
    }
    if (r.path.starts_with("/private")) {  // a body of its own, as a filtered feed's
      http::Response own(200);
      own.body = std::make_shared<const std::string>(kPrivateBody, 'o');
      w.send(std::move(own));
      return;
    }
    if (r.path.starts_with("/big") || r.path == "/sealed-big") {
      http::Response big(200);
      big.body = bigBody;
      if (r.path == "/sealed-big") big.sealed = http::SealedBody::of(*bigBody);
      w.send(std::move(big));
      return;
    }
    if (r.path.starts_with("/bad/")) {
      w.send(badAnswer(std::string_view(r.path).substr(5)));
      return;
    }
    if (r.path.starts_with("/late-bad/")) {
      later([w = std::move(w), name = r.path.substr(10)]() mutable {
        std::this_thread::sleep_for(20ms);
        w.send(badAnswer(name));
      });
      return;
    }
    w.send(http::textResponse(200, "text/plain", seen));
  }

  std::atomic<int> handled = 0;
  std::shared_ptr<const std::string> bigBody =
      std::make_shared<const std::string>(16 * 1024 * 1024, 'b');

  const std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const http::SealedBody>>
      smallSealed{std::make_shared<const std::string>("sealed"), http::SealedBody::of("sealed")};

  std::mutex mutex;
  std::vector<std::thread> workers;
  std::string copySeen;
  std::string seenAfterSend;
  std::condition_variable changed;
  bool blocked = false, released = false;
  std::optional<http::Responder> parked;
  std::vector<http::Responder> hung;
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
    // The server closes the connection itself; the client's quiet time does not run out.
    RawConnection client(port);
    client.send(c.bytes + "GET / HTTP/1.1\r\n\r\n");
    auto responses = parseResponses(client.receive(10s));
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].status, c.status) << c.name;
    EXPECT_EQ(responses[0].header("Connection"), "close") << c.name;
    EXPECT_NE(client.end(), End::Open) << c.name;
  }
}

// Framings a proxy in front may read otherwise are refused, and a higher
// minor version of HTTP/1 is served as HTTP/1.1, however the request comes:
// whole, its header in two pieces, or behind another request.
TEST_F(ServerTest, FramingAProxyMayReadOtherwiseIsRefusedAndHigherMinorVersionsAreHttp11) {
  start();
  const std::string post = "POST /p HTTP/1.1\r\nHost: a\r\n";
  const std::string chunks = "\r\n0\r\n\r\n";
  const std::string refused;  // the body of a refusal is not looked at
  // A header longer than the server's first read of a request.
  const std::string pad = "X-Pad: " + std::string(3000, 'p') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // of an answered request
    bool keptAlive;    // the next request is answered too
  } cases[] = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n" + chunks, 200, "POST |/p|/p|", true},
      {"identity before chunked", post + "Transfer-Encoding: identity, chunked\r\n" + chunks, 400,
       refused, false},
      {"identity in a field of its own",
       post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n" + chunks, 400,
       refused, false},
      {"folded between codings", post + "Transfer-Encoding: gzip,\r\n chunked\r\n" + chunks, 400,
       refused, false},
      {"folded before its value", post + "Transfer-Encoding:\r\n\tchunked\r\n" + chunks, 400,
       refused, false},
      {"identity past the first read",
       post + pad + "Transfer-Encoding: identity, chunked\r\n" + chunks, 400, refused, false},
      {"folded past the first read",
       post + pad + "Transfer-Encoding: gzip,\r\n chunked\r\n" + chunks, 400, refused, false},
      {"chunked past the first read", post + pad + "Transfer-Encoding: chunked\r\n" + chunks, 200,
       "POST |/p|/p|", true},
      {"HTTP/1.2", "GET /v HTTP/1.2\r\nHost: a\r\n\r\n", 200, "GET |/v|/v|", true},
      {"HTTP/1.2 past the first read", "GET /v HTTP/1.2\r\nHost: a\r\n" + pad + "\r\n", 200,
       "GET |/v|/v|", true},
      {"HTTP/1.9 with a body", "POST /p HTTP/1.9\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 200,
       "POST |/p|/p|", true},
      {"HTTP/1.2 asking to close", "GET /v HTTP/1.2\r\nHost: a\r\nConnection: close\r\n\r\n", 200,
       "GET |/v|/v|", false},
      {"HTTP/1.2 without Host", "GET /v HTTP/1.2\r\n\r\n", 400, refused, false},
      {"HTTP/2.0", "GET /v HTTP/2.0\r\nHost: a\r\n\r\n", 400, refused, false},
      {"HTTP/1.x", "GET /v HTTP/1.x\r\nHost: a\r\n\r\n", 400, refused, false},
      {"HTTP/1.12", "GET /v HTTP/1.12\r\nHost: a\r\n\r\n", 400, refused, false},
  };
  const std::string first = "GET /first HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    for (const std::string_view way : {"whole", "in two pieces", "behind another"}) {
      SCOPED_TRACE(c.name + ", " + std::string(way));
      RawConnection client(port);
      if (way == "in two pieces") {
        const std::size_t half = c.request.find("\r\n\r\n") / 2;
        ASSERT_TRUE(client.send(c.request.substr(0, half)));
        std::this_thread::sleep_for(50ms);  // the first piece arrives on its own
        ASSERT_TRUE(client.send(c.request.substr(half) + next));
      } else {
        ASSERT_TRUE(client.send((way == "whole" ? "" : first) + c.request + next));
      }
      // Every case ends in a close: after the refusal, or after `next`.
      const std::string out = client.receive(10s);
      auto responses = parseResponses(out);
      EXPECT_NE(client.end(), End::Open);
      if (way == "behind another") {
        ASSERT_FALSE(responses.empty());
        EXPECT_EQ(responses.front().body, "GET |/first|/first|");
        responses.erase(responses.begin());
      }
      ASSERT_FALSE(responses.empty());
      const auto& answer = responses.front();
      EXPECT_EQ(answer.head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << out;
      if (c.status == 200) {
        EXPECT_EQ(answer.body, c.body);
      }
      EXPECT_EQ(answer.header("Connection"), c.keptAlive ? "<absent>" : "close");
      ASSERT_EQ(responses.size(), c.keptAlive ? 2u : 1u);
      if (c.keptAlive) {
        EXPECT_EQ(responses[1].body, "GET |/next|/next|");
      }
    }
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
  // An unfinished header is given up on after the header time: the server
  // closes before the client's quiet time runs out.
  RawConnection unfinished(port);
  unfinished.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_EQ(unfinished.receive(10s), "");
  EXPECT_NE(unfinished.end(), End::Open);

  // An idle persistent connection is closed after the idle time.
  RawConnection idle(port);
  idle.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(parseResponses(idle.receive(10s)).size(), 1u);
  EXPECT_NE(idle.end(), End::Open);
}

// Records what the server reports; read after the connections are gone.
struct Recorder : http::ServerObserver {
  void connectionOpened() override { ++opened; }
  void connectionClosed() override { ++closed; }
  void connectionRefused() override { ++refused; }
  void answered(const http::Request& r, unsigned status,
                std::chrono::nanoseconds elapsed) override {
    std::lock_guard lock(mutex);
    answers.push_back(r.path + " " + std::to_string(status));
    if (elapsed < 0ns) negative = true;
  }
  std::atomic<int> opened{0}, closed{0}, refused{0};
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
  server->stop();  // before the recorder goes
  thread.join();
  EXPECT_EQ(recorder.opened, 2);
  EXPECT_EQ(recorder.closed, 2);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.answers, (std::vector<std::string>{"/slow 200", "/x 200", " 431"}));
  EXPECT_FALSE(recorder.negative);
}

// A handler that never answers must not hold a connection whose client has
// gone: the count of open connections comes back down as the clients leave.
TEST_F(ServerTest, AClientThatLeavesFreesItsConnectionWhileTheAnswerIsAwaited) {
  Recorder recorder;
  start({.observer = &recorder});
  {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(clients.back()->send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    awaitHandled(20);
  }
  for (int i = 0; i < 1000 && recorder.closed < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorder.closed, 20);
  // The answers that come after all are dropped quietly.
  {
    std::lock_guard lock(mutex);
    for (auto& w : hung) w.send(http::textResponse(200, "text/plain", "too late"));
  }
  stopServing();  // before the recorder goes
  EXPECT_EQ(recorder.opened, 20);
}

TEST_F(ServerTest, ALateAnswerHasADeadline) {
  start({.answerTimeout = 300ms});
  RawConnection client(port);
  ASSERT_TRUE(client.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(1);
  EXPECT_EQ(client.receive(10s), "");
  EXPECT_NE(client.end(), End::Open);
  // Another client is served as ever.
  auto responses = parseResponses(roundTrip(port, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET |/a|/a|");
}

TEST(ServerListen, FailuresNameTheAddress) {
  http::Server server([](http::Request&, http::Responder w) { w.send(http::Response(200)); });
  struct Case {
    std::string address, error;
  } cases[] = {
      {":99999", "listen tcp :99999: invalid port"},
      {":no-such-service-here", "listen tcp :no-such-service-here: unknown port"},
      {":9000# local", "listen tcp :9000# local: unknown port"},
      // A port text that happens to complete an IPv6 address is not a port.
      {":::0", "listen tcp :::0: too many colons in address"},
      {"::1:0", "listen tcp ::1:0: too many colons in address"},
  };
  for (const auto& c : cases) EXPECT_EQ(server.listen(c.address), c.error);

  http::Server first([](http::Request&, http::Responder w) { w.send(http::Response(200)); });
  ASSERT_EQ(first.listen(":0"), std::nullopt);
  std::string taken = ":" + std::to_string(first.port());
  auto error = server.listen(taken);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("listen tcp " + taken + ": bind: ", 0), 0u) << *error;
}

TEST_F(ServerTest, RequestHeadersReachTheHandler) {
  start();
  auto responses = parseResponses(roundTrip(port,
                                            "GET /headers HTTP/1.1\r\nHost: a\r\n"
                                            "If-None-Match: \"v1\"\r\nAccept-Encoding: gzip, br\r\n"
                                            "Connection: close\r\n\r\n"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "\"v1\"|gzip, br|<absent>|");
}

// Between requests a connection waits with only a little room for the next
// one: whatever comes then, however long or split, is read as on a fresh one.
TEST_F(ServerTest, RequestsAfterAnAnswerAreReadWhole) {
  start({.headerLimit = 1024});
  RawConnection client(port);
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(parseResponses(client.receive(300ms)).size(), 1u);

  const std::string tag = "\"" + std::string(600, 't') + "\"";
  ASSERT_TRUE(
      client.send("GET /headers HTTP/1.1\r\nHost: a\r\nIf-None-Match: " + tag + "\r\n\r\n"));
  auto responses = parseResponses(client.receive(300ms));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, tag + "|<absent>|<absent>|");

  // A header in pieces, cut in its first line, after it, within a field;
  // and two requests that come in one piece.
  const std::string none = "<absent>|<absent>|<absent>|", br = "<absent>|br|<absent>|";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> bodies;
  } cases[] = {
      {{"GET /hea", "ders HTTP/1.1\r\nHost: a\r\n\r\n"}, {none}},
      {{"GET /headers HTTP/1.1\r\n", "Host: a\r\nAccept-Encoding: br\r\n\r\n"}, {br}},
      {{"GET /headers HTTP/1.1\r\nHost: a\r\nAccept-Enc", "oding: br\r\n", "\r\n"}, {br}},
      {{"GET /headers HTTP/1.1\r\nHost: a\r\n\r\nGET /headers HTTP/1.1\r\nHost: a\r\n"
        "Accept-Encoding: br\r\n\r\n"},
       {none, br}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(50ms);  // each piece arrives on its own
    }
    responses = parseResponses(client.receive(300ms));
    ASSERT_EQ(responses.size(), c.bodies.size());
    for (std::size_t i = 0; i < responses.size(); ++i) EXPECT_EQ(responses[i].body, c.bodies[i]);
  }

  ASSERT_TRUE(
      client.send("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'a') + "\r\n\r\n"));
  responses = parseResponses(client.receive(2000ms));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 431);
  EXPECT_EQ(responses[0].header("Connection"), "close");
}

TEST_F(ServerTest, ALateHandlersCopyOutlivesTheNextRequest) {
  start();
  auto responses = parseResponses(roundTrip(port,
                                            "GET /copy HTTP/1.1\r\nHost: a\r\nX-Tag: first\r\n\r\n"
                                            "GET /next HTTP/1.1\r\nHost: a\r\nX-Tag: second\r\n"
                                            "Connection: close\r\n\r\n"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body, "/copy");
  EXPECT_EQ(responses[1].body, "GET |/next|/next|");
  joinLaterWork();
  EXPECT_EQ(copySeen, "/copy|first");
}

// An answer sent inside the handler may go out at once; the request after
// it, already read, must not take the place of the one the handler holds.
TEST_F(ServerTest, AHandlersRequestStaysItsOwnAfterItHasAnswered) {
  start();
  auto responses = parseResponses(roundTrip(
      port,
      "GET /sealed-then-look?n=1 HTTP/1.1\r\nHost: a\r\nX-Id: first\r\n\r\n"
      "POST /other?n=2 HTTP/1.1\r\nHost: a\r\nX-Id: second\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body, "sealed");
  EXPECT_EQ(responses[1].body, "POST |/other|/other|?n=2");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seenAfterSend, "GET /sealed-then-look?n=1 first");
}

TEST_F(ServerTest, WhatAHandlerDoesToItsRequestLeavesTheFramingAlone) {
  start();
  auto out = roundTrip(port, "HEAD /forget HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.0 200", 0), 0u) << out;
  EXPECT_EQ(out.find("forgotten"), std::string::npos) << out;
}

TEST_F(ServerTest, BadAnswersBecomePlain500s) {
  start();
  for (std::string name : {"status1000", "status99", "crlf", "nul", "long", "name"}) {
    for (std::string how : {"/bad/", "/late-bad/"}) {
      SCOPED_TRACE(how + name);
      auto out = roundTrip(port, "GET " + how + name +
                                     " HTTP/1.1\r\nHost: a\r\n\r\n"
                                     "GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      auto responses = parseResponses(out);
      ASSERT_EQ(responses.size(), 2u) << out;
      EXPECT_EQ(responses[0].status, 500);
      EXPECT_EQ(responses[0].body, "");
      EXPECT_EQ(out.find("evil"), std::string::npos);
      EXPECT_EQ(responses[1].body, "GET |/after|/after|");
    }
  }
}

TEST_F(ServerTest, BodiesAreReadAndDropped) {
  start({.bodyLimit = 16});
  auto responses =
      parseResponses(roundTrip(port,
                               "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                               "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nhello\r\n0\r\n\r\n"
                               "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n"
                               "GET /never HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].body, "POST |/a|/a|");
  EXPECT_EQ(responses[1].body, "POST |/b|/b|");
  EXPECT_EQ(responses[2].status, 413);  // chunks past the limit count as much as a length
}

std::size_t virtualSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(ServerTest, DeclaredBodiesCostNoMemoryBeforeTheyArrive) {
  // Each new malloc arena reserves 64 MiB of address space; one arena keeps
  // the measure to what the server asks for.
  mallopt(M_ARENA_MAX, 1);
  start({.bodyLimit = 8'000'000});
  std::size_t before = virtualSize();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port));
    clients.back()->send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 8000000\r\n\r\n" +
                         std::string(70, 'b'));
  }
  std::this_thread::sleep_for(1s);  // every header has been read by now
  std::size_t after = virtualSize();
  EXPECT_LT(after - std::min(after, before), 64u * 1024 * 1024) << "grew from " << before;
}

TEST_F(ServerTest, ErrorAnswersEndInAnOrderlyClose) {
  start({.bodyLimit = 16});
  // The client is still sending when the answer goes out; a reset could wipe it.
  std::string body(200 * 1024, 'b');
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"body too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 204800\r\n\r\n", 413},
      {"no host", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    client.send(c.head + body);
    auto responses = parseResponses(client.receive(5s));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
    EXPECT_EQ(client.end(), End::Closed);
  }
}

TEST_F(ServerTest, WhatFollowsAnErrorAnswerIsDrainedOnlySoMuch) {
  start({.bodyLimit = 16});
  RawConnection client(port);
  client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n");
  // A client that never stops sending is cut off; without a cap it would be read forever.
  EXPECT_FALSE(client.send(std::string(64 * 1024 * 1024, 'b'), 10s));
}

// Past the cap, with every connection held busy with a request, a new one is
// closed as it is accepted: counted, and said once a minute at most.
TEST_F(ServerTest, ConnectionsPastACapOfBusyOnesAreClosedAtOnce) {
  testing_support::LogCapture log;
  Recorder recorder;
  start({.maxConnections = 3, .observer = &recorder});
  const std::string request = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  awaitHandled(3);
  for (int i = 0; i < 2; ++i) {
    RawConnection extra(port);
    extra.send(request);
    EXPECT_EQ(extra.receive(5s), "");
    EXPECT_NE(extra.end(), End::Open);
  }
  EXPECT_EQ(recorder.refused, 2);
  EXPECT_EQ(recorder.opened, 3);
  EXPECT_EQ(log.lines(),
            (std::vector<testing_support::LogLine>{
                {"WRN", "connection limit reached (3): new connections are being closed"}}));
  // One leaves, and a newcomer is taken once the server has let it go.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawConnection next(port);
    next.send(request);
    served = parseResponses(next.receive(200ms)).size() == 1;
  }
  EXPECT_TRUE(served);
  stopServing();  // before the recorder goes
}

// At the cap, a newcomer takes the place of the oldest connection that has
// not sent a whole request yet, then of the oldest idle one: connections that
// send their headers slowly cannot lock everyone else out.
TEST_F(ServerTest, AtTheCapANewcomerDisplacesTheOldestWithoutARequest) {
  Recorder recorder;
  start({.threads = 1, .maxConnections = 4, .observer = &recorder});
  RawConnection busy(port), idle(port);
  ASSERT_TRUE(busy.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(1);
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(parseResponses(idle.receive(500ms)).size(), 1u);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->send("GET /a HTTP/1.1\r\nHost:"));
  }
  for (int i = 0; i < 1000 && recorder.opened < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(recorder.opened, 4);

  // Each newcomer stays, idle but younger than those it displaces.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (RawConnection* displaced : {slow[0].get(), slow[1].get(), &idle}) {
    newcomers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(newcomers.back()->send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto responses = parseResponses(newcomers.back()->receive(500ms));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "GET |/new|/new|");
    EXPECT_EQ(displaced->receive(5s), "");
    EXPECT_NE(displaced->end(), End::Open);
  }
  // The busy one kept its place and gets its answer.
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(hung.size(), 1u);
    hung[0].send(http::textResponse(200, "text/plain", "waited"));
  }
  auto responses = parseResponses(busy.receive(5s));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "waited");
  stopServing();  // before the recorder goes
}

// Reads until the server has closed `client`, or gives up after a while.
bool closedByServer(RawConnection& client) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       client.end() == End::Open && std::chrono::steady_clock::now() < deadline;) {
    client.receive(200ms);
  }
  return client.end() != End::Open;
}

// The answers the recorder has seen once `wanted` is among them (or a while has passed).
std::vector<std::string> answersOnce(Recorder& recorder, const std::string& wanted) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(recorder.mutex);
    if (std::find(recorder.answers.begin(), recorder.answers.end(), wanted) !=
        recorder.answers.end()) {
      break;
    }
  }
  std::lock_guard lock(recorder.mutex);
  return recorder.answers;
}

// Clients that never read their answers cannot fill the cap: once an
// answer has stalled, its connection is displaced, after the idle ones,
// the oldest stall first. (Each answer that ends in a close is counted:
// that tells which went, without reading from those left.)
TEST_F(ServerTest, AtTheCapAStalledAnswerMakesRoomAfterTheIdleOnes) {
  Recorder recorder;
  start({.sendTimeout = 600s, .stalledAfter = 300ms, .maxConnections = 3, .observer = &recorder});
  RawConnection older(port, 4096), younger(port, 4096), idle(port);
  ASSERT_TRUE(older.send("GET /big-older HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(1);
  std::this_thread::sleep_for(100ms);  // its writes stall before the other's
  ASSERT_TRUE(younger.send("GET /big-younger HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(2);
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(parseResponses(idle.receive(500ms)).size(), 1u);

  // A newcomer whose answer comes within its try, on a connection of its own.
  const auto served = [this](const std::string& path) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      RawConnection newcomer(port);
      newcomer.send("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      auto responses = parseResponses(newcomer.receive(2s));
      if (responses.size() == 1) return responses[0].body == "GET |" + path + "|" + path + "|";
    }
    return false;
  };
  EXPECT_TRUE(served("/first"));
  EXPECT_TRUE(closedByServer(idle));  // the idle one went first

  for (int i = 0; i < 1000 && recorder.closed < 2; ++i) std::this_thread::sleep_for(10ms);
  RawConnection busy(port);  // the third place, held by a request never answered
  ASSERT_TRUE(busy.send("GET /hang HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(5);
  EXPECT_TRUE(served("/second"));
  EXPECT_EQ(answersOnce(recorder, "/big-older 200"),
            (std::vector<std::string>{"/a 200", "/first 200", "/big-older 200", "/second 200"}));
  stopServing();  // before the recorder goes
}

// Bodies an answer alone holds (a filtered feed, made for its request) are
// bounded service-wide: past the bound, the holder whose client has read
// nothing for longest is closed. Bodies shared by many answers do not count.
TEST_F(ServerTest, PrivateBodiesPastTheirBoundCloseTheSlowestHolder) {
  Recorder recorder;
  // Each private body is more than the kernel's buffers take: it stays held.
  start({.sendTimeout = 600s, .privateBodyLimit = 12 * 1024 * 1024, .observer = &recorder});
  RawConnection shared(port, 4096), slowest(port, 4096), newer(port, 4096);
  int count = 0;
  for (auto [client, path] : {std::pair{&shared, "/big"}, {&slowest, "/private-slowest"}}) {
    ASSERT_TRUE(client->send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    awaitHandled(++count);
    std::this_thread::sleep_for(100ms);  // its writes stall before the next one's
  }
  ASSERT_TRUE(newer.send("GET /private-newer HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(answersOnce(recorder, "/private-slowest 200"),
            std::vector<std::string>{"/private-slowest 200"});
  EXPECT_TRUE(closedByServer(slowest));

  // What was held comes back as answers end: the bound takes new ones.
  newer.receive(1s);
  RawConnection reader(port);
  ASSERT_TRUE(reader.send("GET /private HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto responses = parseResponses(reader.receive(5s));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body.size(), kPrivateBody);
  stopServing();  // before the recorder goes
}

// A small answer goes out with its head in one send, and what a full socket
// does not take waits for room: pipelined to a client that reads nothing for
// a while, every answer still arrives whole and in order.
TEST_F(ServerTest, SmallAnswersToAClientThatReadsLateArriveWholeAndInOrder) {
  start();
  RawConnection client(port, 4096);
  constexpr std::size_t kAnswers = 600, kSize = 12000;  // more than a loopback socket takes
  std::string requests;
  for (std::size_t i = 0; i < kAnswers; ++i) {
    requests += "GET /small/" + std::to_string(kSize) + "?" + std::to_string(i) +
                " HTTP/1.1\r\nHost: a\r\n" + (i + 1 == kAnswers ? "Connection: close\r\n" : "") +
                "\r\n";
  }
  ASSERT_TRUE(client.send(requests));
  std::this_thread::sleep_for(300ms);  // the server's sends meet a full socket
  auto responses = parseResponses(client.receive(2s));
  ASSERT_EQ(responses.size(), kAnswers);
  for (std::size_t i = 0; i < kAnswers; ++i) {
    const std::string target = "/small/" + std::to_string(kSize) + "?" + std::to_string(i);
    std::string expected;
    while (expected.size() < kSize) expected += target;
    expected.resize(kSize);
    EXPECT_EQ(responses[i].status, 200);
    EXPECT_EQ(responses[i].header("Content-Type"), "text/plain");
    EXPECT_TRUE(responses[i].body == expected) << "answer " << i << " differs";
  }
}

TEST_F(ServerTest, AClientThatNeverReadsIsCutOff) {
  Recorder recorder;
  start({.sendTimeout = 300ms, .observer = &recorder});
  RawConnection client(port, 4096);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);  // well past the send time-out
  std::string received = client.receive(3s);
  EXPECT_NE(client.end(), End::Open);
  EXPECT_LT(received.size(), bigBody->size());
  // The answer that ended in the close is counted all the same, once.
  for (int i = 0; i < 1000 && recorder.closed < 1; ++i) std::this_thread::sleep_for(10ms);
  stopServing();  // before the recorder goes
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.answers, std::vector<std::string>{"/big 200"});
}

// A timer's completion that is queued already cannot be recalled by cancel():
// when a connection's time-out expires in the same turn of the loop in which
// its socket becomes ready, the socket's handler runs first and the timer's
// after it, with success. That must not close a connection that has moved on.
// A blocked loop makes both come due in one turn.
TEST_F(ServerTest, AnIdleTimeThatRunsOutAsTheRequestComesClosesNothing) {
  start({.idleTimeout = 200ms, .threads = 1});
  RawConnection first(port), blocker(port);
  ASSERT_TRUE(first.send("GET /park HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(1);
  // In one step the loop sends the parked answer and then, its request being
  // pipelined, reads "/block": by then `first` waits idle for its next request.
  ASSERT_TRUE(blocker.send(
      "GET /release HTTP/1.1\r\nHost: a\r\n\r\nGET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitBlocked();
  ASSERT_EQ(parseResponses(first.receive(500ms)).size(), 1u);
  ASSERT_TRUE(first.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(600ms);  // the idle time has run out meanwhile
  release();
  auto responses = parseResponses(first.receive(1s));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET |/next|/next|");
}

TEST_F(ServerTest, ASendTimeThatRunsOutAsTheClientReadsClosesNothing) {
  start({.sendTimeout = 500ms, .threads = 1});
  RawConnection reader(port, 4096), blocker(port);
  // The sealed answer fills the socket and waits for room within the handler's step.
  ASSERT_TRUE(reader.send("GET /sealed-big HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitHandled(1);
  ASSERT_TRUE(blocker.send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  awaitBlocked();
  std::string received = reader.receive(200ms);  // room for more, while the loop cannot see it
  std::this_thread::sleep_for(1s);               // and the send time has run out
  release();
  received += reader.receive(2s);
  auto responses = parseResponses(received);
  ASSERT_EQ(responses.size(), 1u) << received.size();
  EXPECT_EQ(responses[0].body.size(), bigBody->size());
}

TEST_F(ServerTest, StopFinishesAnswersUnderWayAndClosesTheRest) {
  start({.stopTimeout = 5s});
  RawConnection idle(port);
  idle.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(parseResponses(idle.receive(500ms)).size(), 1u);
  RawConnection busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  awaitHandled(2);

  server->stop();
  auto responses = parseResponses(busy.receive(5s));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET |/slow|/slow|");
  EXPECT_EQ(responses[0].header("Connection"), "close");
  EXPECT_EQ(busy.end(), End::Closed);
  EXPECT_EQ(idle.receive(5s), "");
  EXPECT_EQ(idle.end(), End::Closed);

  thread.join();
  EXPECT_EQ(served, std::nullopt);
  EXPECT_FALSE(testing_support::canConnect(port));
}

// Answers that come after the server has stopped and is gone are dropped;
// nothing of the server may be touched by then.
TEST(ServerLifetime, LateAnswersAfterTheServerIsGone) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "sent late" : "dropped late");
    std::mutex mutex;
    std::thread late;
    std::atomic<bool> called = false;
    auto server = std::make_unique<http::Server>(
        [&](http::Request&, http::Responder w) {
          std::lock_guard lock(mutex);
          late = std::thread([w = std::move(w), answer]() mutable {
            std::this_thread::sleep_for(300ms);
            if (answer) w.send(http::textResponse(200, "text/plain", "late"));
          });
          called = true;
        },
        http::ServerOptions{.stopTimeout = 20ms, .threads = 2});
    ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
    std::thread serving([raw = server.get()] { raw->serve(); });
    RawConnection client(server->port());
    client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    for (int i = 0; i < 2000 && !called; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(called);

    server->stop();
    serving.join();
    server.reset();
    std::lock_guard lock(mutex);
    late.join();
    EXPECT_EQ(client.receive(1s), "");
    EXPECT_EQ(client.end(), End::Closed);
  }
}

TEST(ServerLifetime, DestroyingAServerThatServesStopsItFirst) {
  auto server = std::make_unique<http::Server>(
      [](http::Request&, http::Responder w) { w.send(http::Response(204)); },
      http::ServerOptions{.threads = 2});
  ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
  std::optional<std::string> served = "not yet returned";
  std::thread serving([&served, raw = server.get()] { served = raw->serve(); });
  RawConnection idle(server->port());
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(parseResponses(idle.receive(500ms)).size(), 1u);
  server.reset();
  serving.join();
  EXPECT_EQ(served, std::nullopt);
  EXPECT_EQ(idle.receive(2s), "");
}

TEST(ServerLifetime, StopBeforeServeReturnsAtOnce) {
  http::Server server([](http::Request&, http::Responder w) { w.send(http::Response(204)); });
  ASSERT_EQ(server.listen("127.0.0.1:0"), std::nullopt);
  server.stop();
  EXPECT_EQ(server.serve(), std::nullopt);
}

}  // namespace
