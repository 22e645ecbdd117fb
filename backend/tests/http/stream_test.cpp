// Answers that stream, over real sockets: framing for each protocol version,
// pieces from other threads, and every way a stream ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "raw_client.hpp"
#include "serving.hpp"

namespace http = platform::http;
using namespace std::chrono_literals;
using testing_support::parseResponses;
using testing_support::RawConnection;
using End = RawConnection::End;

namespace {

const std::string kEvents = "GET /events HTTP/1.1\r\nHost: a\r\n\r\n";

// Everything received until `wanted` is there, the peer closes, or 10 s pass.
std::string receiveUntil(RawConnection& client, std::string_view wanted, std::string got = {}) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += client.receive(50ms);
    if (client.end() != End::Open) break;
  }
  return got;
}

std::string withoutDate(const std::string& bytes) {
  static const std::regex date("Date: [^\r]*\r\n");
  return std::regex_replace(bytes, date, "");
}

class StreamTest : public ServingTest {
 protected:
  void start(http::ServerOptions options = {}) {
    if (options.threads == 0) options.threads = 2;
    serve([this](http::Request& r, http::Responder w) { handle(r, std::move(w)); }, options);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      streams.clear();
    }
    stopServing();
  }

  void handle(http::Request& r, http::Responder w) {
    if (r.path == "/plain") return w.send(http::textResponse(200, "text/plain", "plain"));
    http::Response head(r.path == "/no-content" ? 204 : 200);
    head.setHeader("Content-Type", "text/event-stream");
    head.setHeader("Cache-Control", "no-cache");
    http::Stream stream = w.stream(std::move(head));
    if (r.path == "/inline") stream.write("data: first\n\n");
    stream.onClosed([this] {
      std::lock_guard lock(mutex);
      ++closedCount;
      changed.notify_all();
    });
    std::lock_guard lock(mutex);
    streams.push_back(std::move(stream));
    changed.notify_all();
  }

  // Waits until `count` streams have been opened, and returns the last.
  http::Stream& awaitStreams(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return streams.size() >= count; });
    EXPECT_GE(streams.size(), count);
    if (streams.size() < count) std::abort();
    return streams[count - 1];
  }
  bool awaitClosed(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return closedCount >= count; });
  }
  // What the test thread writes, as a writer of its own would.
  bool write(std::size_t index, std::string piece) {
    std::lock_guard lock(mutex);
    return streams[index].write(std::move(piece));
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<http::Stream> streams;
  int closedCount = 0;
};

TEST_F(StreamTest, Http11PiecesComeChunkedAndTheConnectionLivesOn) {
  start();
  RawConnection client(port);
  ASSERT_TRUE(client.send(kEvents));
  awaitStreams(1);
  std::string got = receiveUntil(client, "\r\n\r\n");
  EXPECT_EQ(withoutDate(got),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_NE(got.find("\r\nDate: "), std::string::npos);

  // Written from another thread, each piece goes out as it comes.
  std::thread writer([this] { EXPECT_TRUE(write(0, "data: one\n\n")); });
  writer.join();
  EXPECT_EQ(receiveUntil(client, "\n\n\r\n"), "b\r\ndata: one\n\n\r\n");
  ASSERT_TRUE(write(0, std::string(300, 'x')));
  EXPECT_EQ(receiveUntil(client, "x\r\n"), "12c\r\n" + std::string(300, 'x') + "\r\n");

  {
    std::lock_guard lock(mutex);
    streams[0].close();
    EXPECT_TRUE(streams[0].closed());
    EXPECT_FALSE(streams[0].write("late"));
  }
  EXPECT_EQ(receiveUntil(client, "0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_TRUE(awaitClosed(1));

  ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto responses = parseResponses(receiveUntil(client, "plain"));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "plain");
}

TEST_F(StreamTest, Http10GetsThePiecesAsTheyAreAndAClose) {
  start();
  RawConnection client(port);
  ASSERT_TRUE(client.send("GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  awaitStreams(1);
  std::string got = receiveUntil(client, "first\n\n");
  EXPECT_EQ(withoutDate(got),
            "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\ndata: first\n\n");
  ASSERT_TRUE(write(0, "data: two\n\n"));
  EXPECT_EQ(receiveUntil(client, "two\n\n"), "data: two\n\n");
  {
    std::lock_guard lock(mutex);
    streams.clear();  // the last handle dropped closes the stream
  }
  EXPECT_EQ(client.receive(5s), "");
  EXPECT_EQ(client.end(), End::Closed);
}

TEST_F(StreamTest, AnswersWithoutABodyEndTheStreamAtOnce) {
  start();
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"HEAD /events HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"GET /no-content HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "\r\n"},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection client(port);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(withoutDate(receiveUntil(client, "\r\n\r\n")), c.reply);
    EXPECT_TRUE(awaitClosed(++count));
    ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(parseResponses(receiveUntil(client, "plain")).size(), 1u);
  }
}

TEST_F(StreamTest, TheWriterLearnsWhenTheClientHasGone) {
  start();
  {
    RawConnection client(port);
    ASSERT_TRUE(client.send(kEvents));
    awaitStreams(1);
    receiveUntil(client, "\r\n\r\n");
  }
  // Nothing was written since: the client's leaving is seen all the same.
  EXPECT_TRUE(awaitClosed(1));
  EXPECT_FALSE(write(0, "data: anyone?\n\n"));
}

TEST_F(StreamTest, AClientThatDoesNotReadLosesItsStreamAloneAtTheBound) {
  start({.streamQueueLimit = 16 * 1024});
  RawConnection stalled(port, 4096), reader(port);
  ASSERT_TRUE(stalled.send(kEvents));
  ASSERT_TRUE(reader.send(kEvents));
  awaitStreams(2);
  receiveUntil(reader, "\r\n\r\n");

  // The socket fills, then the queue: the write past the bound fails at once.
  const std::string piece = "data: " + std::string(1000, 'p') + "\n\n";
  bool refused = false;
  for (int i = 0; i < 200000 && !refused; ++i) {
    refused = !write(0, piece);
    if (i % 64 == 0) {
      ASSERT_TRUE(write(1, "data: still here\n\n"));
      EXPECT_NE(receiveUntil(reader, "still here\n\n\r\n").find("still here"), std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(awaitClosed(1));
  std::string rest = stalled.receive(2s);
  while (stalled.end() == End::Open && !rest.empty()) rest = stalled.receive(2s);
  EXPECT_NE(stalled.end(), End::Open);

  ASSERT_TRUE(write(1, "data: after\n\n"));
  EXPECT_NE(receiveUntil(reader, "after\n\n\r\n").find("after"), std::string::npos);
}

TEST_F(StreamTest, EachPieceHasTheSendTimeToGoOut) {
  start({.sendTimeout = 300ms, .streamQueueLimit = 64 * 1024 * 1024});
  RawConnection stalled(port, 4096);
  ASSERT_TRUE(stalled.send(kEvents));
  awaitStreams(1);
  // Enough to fill every buffer on the way: the write that cannot go on is given up on.
  const std::string piece(64 * 1024, 'p');
  for (int i = 0; i < 256 && write(0, piece); ++i) {
  }
  EXPECT_TRUE(awaitClosed(1));
  EXPECT_FALSE(write(0, "data: gone\n\n"));
}

TEST_F(StreamTest, AStopEndsEveryStream) {
  start({.stopTimeout = 5s});
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(clients.back()->send(kEvents));
    awaitStreams(i + 1);
    receiveUntil(*clients.back(), "\r\n\r\n");
  }
  ASSERT_TRUE(write(1, "data: last words\n\n"));
  server->stop();
  for (int i = 0; i < 3; ++i) {
    std::string rest = receiveUntil(*clients[i], "0\r\n\r\n");
    EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << i << ": " << rest;
    if (i == 1) {
      EXPECT_NE(rest.find("last words"), std::string::npos);
    }
    EXPECT_EQ(clients[i]->receive(5s), "");
    EXPECT_EQ(clients[i]->end(), End::Closed);
  }
  EXPECT_TRUE(awaitClosed(3));
  thread.join();
  EXPECT_EQ(served, std::nullopt);
  EXPECT_FALSE(write(0, "data: after the stop\n\n"));
}

TEST_F(StreamTest, StreamsCountInTheConnectionCap) {
  start({.maxConnections = 2});
  RawConnection first(port), second(port);
  ASSERT_TRUE(first.send(kEvents));
  ASSERT_TRUE(second.send(kEvents));
  awaitStreams(2);
  RawConnection extra(port);
  extra.send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(extra.receive(5s).find("plain"), std::string::npos);
  EXPECT_NE(extra.end(), End::Open);
}

}  // namespace
