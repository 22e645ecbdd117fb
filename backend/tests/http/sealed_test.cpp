// Answers whose body the kernel sends from a sealed memory file: on the wire
// they must be exactly the answers their plain bodies give, on every path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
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
    if (options.threads == 0) options.threads = 2;
    server = std::make_unique<http::Server>(
        [this](http::Request& r, http::Responder w) {
          http::Response answer(200);
          answer.setHeader("Content-Type", "application/json");
          if (r.path.find("-many") != std::string::npos) {  // as a list's answer has them
            answer.setHeader("Vary", "Accept-Encoding");
            answer.setHeader("ETag", "\"0123abcd\"");
            answer.setHeader("Last-Modified", "Thu, 31 Dec 2026 10:01:41 GMT");
            answer.setHeader("Content-Encoding", "br");
          }
          if (r.path.find("-framing") != std::string::npos) {  // fields the server frames with
            answer.headers.push_back(http::Header("Connection", http::Literal("x-trace")));
            answer.headers.push_back(http::Header("content-length", http::Literal("12")));
          }
          if (r.path.find("-twice") != std::string::npos) {
            answer.headers.push_back(http::Header("content-type", http::Literal("text/plain")));
          }
          auto [plain, sealed] = bodyFor(r.path);
          answer.body = plain;
          if (r.path.starts_with("/sealed")) answer.sealed = sealed;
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

  using Bodies =
      std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const http::SealedBody>>;
  Bodies bodyFor(const std::string& path) {
    if (path.ends_with("big")) return {big, sealedBig};
    if (path.ends_with("medium")) return {medium, sealedMedium};
    if (path.ends_with("current")) {
      std::lock_guard lock(currentMutex);
      return current;
    }
    return {small, sealedSmall};
  }
  // Bytes of `size` that differ from those of any other `seed`.
  static std::shared_ptr<const std::string> pattern(std::size_t size, int seed) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return std::make_shared<const std::string>(std::move(bytes));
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
  // Large enough to fill a socket, small enough for the server's page pipes.
  std::shared_ptr<const std::string> medium = pattern(300 * 1024, 0);
  std::shared_ptr<const http::SealedBody> sealedSmall = http::SealedBody::of(*small);
  std::shared_ptr<const http::SealedBody> sealedBig = http::SealedBody::of(*big);
  std::shared_ptr<const http::SealedBody> sealedMedium = http::SealedBody::of(*medium);
  std::mutex currentMutex;
  Bodies current;  // what /sealedcurrent answers, swapped by a test as a publication would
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
      {"medium, small, medium",
       "GET @medium HTTP/1.1\r\nHost: a\r\n\r\nGET @ HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET @medium HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"many fields, both versions",
       "GET @-many-medium HTTP/1.1\r\nHost: a\r\n\r\nGET @-many-medium HTTP/1.0\r\n"
       "Connection: keep-alive\r\n\r\nGET @-many HTTP/1.0\r\n\r\n"},
      {"fields the server frames with, given by the handler",
       "GET @-framing-medium HTTP/1.1\r\nHost: a\r\n\r\nGET @-framing HTTP/1.1\r\nHost: a\r\n"
       "Connection: close\r\n\r\n"},
      {"a field given twice", "GET @-twice-medium HTTP/1.0\r\n\r\n"},
      {"medium head then get",
       "HEAD @medium HTTP/1.1\r\nHost: a\r\n\r\nGET @medium HTTP/1.0\r\n\r\n"},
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

// The medium body goes out through the server's page pipes, the big one by
// sendfile alone; a full socket cuts either short, and the rest follows.
TEST_F(SealedAnswers, ALargeBodyReachesASlowReaderWhole) {
  start({.threads = 1});  // one thread's pipes serve both connections below
  struct Case {
    std::string path;
    std::shared_ptr<const std::string> body;
    std::size_t times;  // pipelined, so that the socket fills even where the kernel lets it grow
  } cases[] = {{"/sealedmedium", medium, 20}, {"/sealedbig", big, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection client(port, 4096);
    std::string requests;
    for (std::size_t i = 0; i < c.times; ++i)
      requests += "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(client.send(requests));
    std::this_thread::sleep_for(200ms);  // the server meets a full socket meanwhile

    // Meanwhile another client's answers from the same thread carry only their own bytes.
    auto other = parseResponses(roundTrip(port,
                                          "GET /sealed HTTP/1.1\r\nHost: a\r\n\r\n"
                                          "GET /sealedmedium HTTP/1.1\r\nHost: a\r\n"
                                          "Connection: close\r\n\r\n"));
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0].body, *small);
    EXPECT_TRUE(other[1].body == *medium);

    auto responses = parseResponses(client.receive(2s, c.times * (c.body->size() + 200)));
    ASSERT_EQ(responses.size(), c.times);
    for (const auto& response : responses) EXPECT_TRUE(response.body == *c.body);

    // Still kept alive, and idle in between: the next request is answered too.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.send("GET /sealed HTTP/1.1\r\nHost: a\r\n\r\n"));
    responses = parseResponses(client.receive(2s, 200));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, *small);
  }
}

// Each publication brings new sealed bodies, often of the same size, and
// the old ones go: an answer carries the bytes of the body it was given,
// never those of one sent before, however many came and went.
TEST_F(SealedAnswers, EachNewBodyIsSentWithItsOwnBytes) {
  start({.threads = 1});
  for (int publication = 0; publication < 12; ++publication) {
    SCOPED_TRACE(publication);
    auto bytes = pattern(40 * 1024, publication);
    {
      std::lock_guard lock(currentMutex);
      current = {bytes, http::SealedBody::of(*bytes)};  // the previous one is dropped here
    }
    // Older bodies still in use beside the new one: some kept, some not.
    std::string requests =
        "GET /sealedcurrent HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /sealedmedium HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /sealedcurrent HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    auto responses = parseResponses(roundTrip(port, requests));
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_TRUE(responses[0].body == *bytes);
    EXPECT_TRUE(responses[1].body == *medium);
    EXPECT_TRUE(responses[2].body == *bytes);
  }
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
    ASSERT_TRUE(client.send(i % 2 == 0 ? "GET /sealedbig HTTP/1.1\r\nHost: a\r\n\r\n"
                                       : "GET /sealedmedium HTTP/1.1\r\nHost: a\r\n\r\n"));
    client.receive(1ms, 1);
  }
  auto responses = parseResponses(
      roundTrip(port, "GET /sealed HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, *small);
}

}  // namespace
