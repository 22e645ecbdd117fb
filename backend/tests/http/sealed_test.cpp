// Answers whose body the kernel sends from a sealed memory file: on the wire
// they must be exactly the answers their plain bodies give, on every path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "platform/http/sealed_body.hpp"
#include "platform/http/server.hpp"
#include "raw_client.hpp"

namespace http = platform::http;
using namespace std::chrono_literals;
using testing_support::parseResponses;
using testing_support::RawConnection;
using testing_support::roundTrip;

namespace {

TEST(SealedBody, HoldsItsBytesAndCannotChange) {
  EXPECT_EQ(http::SealedBody::of(""), nullptr);

  auto sealed = http::SealedBody::of("[1,2,3]");
  ASSERT_NE(sealed, nullptr);
  ASSERT_EQ(sealed->size(), 7u);
  char bytes[16] = {};
  ASSERT_EQ(::pread(sealed->fd(), bytes, sizeof(bytes), 0), 7);
  EXPECT_EQ(std::string(bytes), "[1,2,3]");
  EXPECT_EQ(::pwrite(sealed->fd(), "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(sealed->fd(), 0), -1);
}

class SealedAnswers : public ::testing::Test {
 protected:
  void start(http::ServerOptions options = {}) {
    options.threads = 2;
    server = std::make_unique<http::Server>(
        [this](http::Request& r, http::Responder w) {
          http::Response answer(200);
          answer.setHeader("Content-Type", "application/json");
          answer.body = r.path.ends_with("big") ? big : small;
          if (r.path.starts_with("/sealed")) {
            answer.sealed = r.path.ends_with("big") ? sealedBig : sealedSmall;
          }
          w.send(std::move(answer));
        },
        options);
    ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
    port = server->port();
    thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  // The same exchange with plain bodies; only the Date may differ.
  static std::string withoutDates(std::string bytes) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(bytes, date, "Date: -\r\n");
  }

  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::shared_ptr<const std::string> small =
      std::make_shared<const std::string>(R"([{"topic_id":1,"title":"x"}])");
  std::shared_ptr<const std::string> big = [] {
    std::string bytes(4 * 1024 * 1024, 'b');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>('a' + i % 26);
    return std::make_shared<const std::string>(std::move(bytes));
  }();
  std::shared_ptr<const http::SealedBody> sealedSmall = http::SealedBody::of(*small);
  std::shared_ptr<const http::SealedBody> sealedBig = http::SealedBody::of(*big);
};

TEST_F(SealedAnswers, GoOutByteForByteAsPlainOnes) {
  start();
  struct Case {
    std::string name, requests;  // "@" stands for the path prefix under test
  } cases[] = {
      {"pipelined, kept alive",
       "GET @ HTTP/1.1\r\nHost: a\r\n\r\nGET @ HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET @ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"head",
       "HEAD @ HTTP/1.1\r\nHost: a\r\n\r\nGET @ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"http/1.0", "GET @ HTTP/1.0\r\n\r\nGET @ HTTP/1.0\r\n\r\n"},
      {"http/1.0 kept alive",
       "GET @ HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET @ HTTP/1.0\r\n\r\n"},
      {"big then small",
       "GET @big HTTP/1.1\r\nHost: a\r\n\r\nGET @ HTTP/1.1\r\nHost: a\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = [&](const std::string& prefix) {
      return withoutDates(
          roundTrip(port, std::regex_replace(c.requests, std::regex("@"), prefix), 3s));
    };
    std::string plain = exchange("/plain");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(exchange("/sealed"), plain);
  }
}

TEST_F(SealedAnswers, ALargeBodyReachesASlowReaderWhole) {
  start();
  RawConnection client(port, 4096);
  ASSERT_TRUE(client.send("GET /sealedbig HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the server meets a full socket meanwhile
  auto responses = parseResponses(client.receive(2s, big->size() + 200));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].body == *big);

  // Still kept alive, and idle in between: the next request is answered too.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send("GET /sealed HTTP/1.1\r\nHost: a\r\n\r\n"));
  responses = parseResponses(client.receive(2s, 200));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, *small);
}

TEST_F(SealedAnswers, AClientThatNeverReadsIsCutOff) {
  start({.sendTimeout = 300ms});
  RawConnection client(port, 4096);
  ASSERT_TRUE(client.send("GET /sealedbig HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);  // well past the send time-out
  std::string received = client.receive(3s);
  EXPECT_NE(client.end(), RawConnection::End::Open);
  EXPECT_LT(received.size(), big->size());
}

TEST_F(SealedAnswers, ClientsThatHangUpMidBodyCostOnlyTheirConnection) {
  start();
  // sendfile has no MSG_NOSIGNAL: unguarded, a write to a closed connection
  // raises SIGPIPE, which ends this test program as it would any server.
  for (int i = 0; i < 40; ++i) {
    RawConnection client(port, 4096);
    ASSERT_TRUE(client.send("GET /sealedbig HTTP/1.1\r\nHost: a\r\n\r\n"));
    client.receive(1ms, 1);
  }
  auto responses = parseResponses(
      roundTrip(port, "GET /sealed HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, *small);
}

}  // namespace
