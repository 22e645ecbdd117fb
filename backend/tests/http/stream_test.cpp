// Answers that stream, over real sockets: framing for each protocol version,
// pieces from other threads, and every way a stream ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/http/stream_state.hpp"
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
    if (r.path == "/later") {  // streamed by the test, once the handler has returned
      std::lock_guard lock(mutex);
      later.push_back(std::move(w));
      changed.notify_all();
      return;
    }
    http::Response head(r.path == "/no-content" ? 204 : 200);
    head.setHeader("Content-Type", "text/event-stream");
    head.setHeader("Cache-Control", "no-cache");
    http::Stream stream = w.stream(std::move(head));
    if (r.path == "/inline") stream.write("data: first\n\n");
    keep(std::move(stream));
  }

  // Counted as it closes; awaitStreams finds it.
  void keep(http::Stream stream) {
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

  http::Offered offer(std::size_t index, std::string piece) {
    std::lock_guard lock(mutex);
    return streams[index].offer(std::move(piece));
  }
  // Offers numbered pieces to stream `index`, from `from` on, until it takes
  // no more; the count taken in all and how the last offer fared.
  std::pair<int, http::Offered> offerUntilRefused(std::size_t index, int from = 0) {
    for (int i = from; i < 200000; ++i) {
      http::Offered got = offer(index, piecePadded(i));
      if (got != http::Offered::Queued) return {i, got};
    }
    return {200000, http::Offered::Queued};
  }
  static std::string piecePadded(int i) {
    return "data: " + std::to_string(i) + " " + std::string(1000, 'p') + "\n\n";
  }
  // Offers until the queue stays full (nothing is taken for a while: the
  // socket takes no more and the write waits); the count taken and how the
  // last offer fared.
  std::pair<int, http::Offered> fillUntilStalled(std::size_t index) {
    int taken = 0;
    http::Offered got = http::Offered::Queued;
    for (int full = 0; full < 20 && got != http::Offered::Ended;) {
      auto [more, how] = offerUntilRefused(index, taken);
      got = how;
      full = got == http::Offered::Full && more == taken ? full + 1 : 0;
      taken = more;
      std::this_thread::sleep_for(5ms);
    }
    return {taken, got};
  }
  // A /plain answer on a new connection, tried until one comes.
  bool plainAnswerComes() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      RawConnection client(port);
      if (!client.send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n")) continue;
      if (receiveUntil(client, "plain").find("\r\n\r\nplain") != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<http::Stream> streams;
  std::vector<http::Responder> later;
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

// Nothing is written meanwhile: the client's leaving is seen all the same,
// also when it sent more after its request.
TEST_F(StreamTest, TheWriterLearnsWhenTheClientHasGone) {
  start();
  const std::string sentAfter[] = {"", "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n", "x"};
  int count = 0;
  for (const std::string& after : sentAfter) {
    SCOPED_TRACE(after);
    {
      RawConnection client(port);
      ASSERT_TRUE(client.send(kEvents));
      awaitStreams(++count);
      receiveUntil(client, "\r\n\r\n");
      if (!after.empty()) {
        ASSERT_TRUE(client.send(after));
      }
      std::this_thread::sleep_for(50ms);  // the bytes come on their own, before the end
    }
    EXPECT_TRUE(awaitClosed(count));
    EXPECT_FALSE(write(count - 1, "data: anyone?\n\n"));
  }
}

// Records the answers the server reports.
struct Recorder : http::ServerObserver {
  void connectionOpened() override {}
  void connectionClosed() override {}
  void connectionRefused() override {}
  void answered(const http::Request& r, unsigned status, std::chrono::nanoseconds) override {
    std::lock_guard lock(mutex);
    answers.push_back(r.path + " " + std::to_string(status));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return answers;
  }
  std::mutex mutex;
  std::vector<std::string> answers;
};

// However a stream ends, its answer is counted once, when it is over.
TEST_F(StreamTest, EveryStreamIsCountedOnceAsItEnds) {
  Recorder recorder;
  start({.streamQueueLimit = 16 * 1024, .observer = &recorder});
  enum class How { Closed, ClientGone, Overflowed, Ended };
  int count = 0;
  for (How how : {How::Closed, How::ClientGone, How::Overflowed, How::Ended}) {
    SCOPED_TRACE(static_cast<int>(how));
    {
      RawConnection client(port, how == How::Overflowed || how == How::Ended ? 4096 : 0);
      ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
      const std::size_t index = static_cast<std::size_t>(count);
      awaitStreams(++count);
      if (how == How::Overflowed) {
        const std::string piece = "data: " + std::string(1000, 'p') + "\n\n";
        for (int i = 0; i < 200000 && write(index, piece); ++i) {
        }
      } else if (how == How::Ended) {
        fillUntilStalled(index);
        std::lock_guard lock(mutex);
        streams[index].end("event: reset\ndata: {}\n\n");
      } else if (how == How::Closed) {
        std::lock_guard lock(mutex);
        streams[index].close();
      }
      if (how != How::ClientGone) {
        while (client.end() == End::Open && !client.receive(2s).empty()) {
        }
      }
    }
    ASSERT_TRUE(awaitClosed(count));
    std::vector<std::string> seen;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         (seen = recorder.seen()).size() < static_cast<std::size_t>(count) &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, std::vector<std::string>(count, "/events 200"));
  }
  stopServing();  // before the recorder goes
  EXPECT_EQ(recorder.seen().size(), static_cast<std::size_t>(count));
}

// Whether the stream begins inside its handler or later from another thread,
// and whether the next request came with the stream's own or while it ran:
// the stream's pieces come whole, its answer is reported with its request,
// and the next request waits its turn and is answered after it.
TEST_F(StreamTest, ARequestAfterAStreamIsAnsweredAfterIt) {
  Recorder recorder;
  start({.observer = &recorder});
  const std::string plain = "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string path;
    bool together;  // the next request in the same send as the stream's
  } cases[] = {{"/events", true}, {"/events", false}, {"/later", true}, {"/later", false}};
  std::vector<std::string> reported;
  std::size_t opened = 0, deferred = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.together ? ", together" : ", during"));
    RawConnection client(port);
    const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(client.send(c.together ? request + plain : request));
    if (c.path == "/later") {
      std::optional<http::Responder> w;
      {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return later.size() > deferred; }));
        w.emplace(std::move(later[deferred++]));
      }
      http::Response head(200);
      head.setHeader("Content-Type", "text/event-stream");
      keep(w->stream(std::move(head)));
    }
    awaitStreams(++opened);
    std::string got = receiveUntil(client, "\r\n\r\n");
    if (!c.together) {
      ASSERT_TRUE(client.send(plain));
      std::this_thread::sleep_for(50ms);  // with the server before the stream ends
    }
    ASSERT_TRUE(write(opened - 1, "data: one\n\n"));
    {
      std::lock_guard lock(mutex);
      streams[opened - 1].close();
    }
    got = receiveUntil(client, "0\r\n\r\n", got);
    ASSERT_NE(got.find("0\r\n\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\ndata: one\n\n\r\n"), std::string::npos) << got;
    const std::string rest = receiveUntil(client, "plain", got.substr(got.find("0\r\n\r\n") + 5));
    auto responses = parseResponses(rest);
    ASSERT_EQ(responses.size(), 1u) << rest;
    EXPECT_EQ(responses[0].body, "plain");
    reported.insert(reported.end(), {c.path + " 200", "/plain 200"});
  }
  std::vector<std::string> seen;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (seen = recorder.seen()).size() < reported.size() &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, reported);
  stopServing();  // before the recorder goes
}

TEST_F(StreamTest, AClientThatDoesNotReadLosesItsStreamAloneAtTheBound) {
  start({.streamQueueLimit = 16 * 1024});
  RawConnection stalled(port, 4096), reader(port);
  // One after the other: streams are numbered as their handlers run, and the
  // two connections may be on different loops.
  ASSERT_TRUE(stalled.send(kEvents));
  awaitStreams(1);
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

// The chunks of a chunked body, checked whole, up to and without its end;
// `ended` tells whether the last chunk came, and nothing after it.
std::vector<std::string> chunksOf(std::string_view body, bool& ended) {
  std::vector<std::string> chunks;
  ended = false;
  while (!body.empty()) {
    std::size_t line = body.find("\r\n");
    if (line == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
    if (size == 0) {
      ended = body.substr(line) == "\r\n\r\n";
      break;
    }
    if (body.size() < line + 2 + size + 2 || body.substr(line + 2 + size, 2) != "\r\n") break;
    chunks.emplace_back(body.substr(line + 2, size));
    body.remove_prefix(line + 2 + size + 2);
  }
  return chunks;
}

// A writer ends a stream whose client stopped reading with a last word: the
// client, reading again, gets whole chunks of what was sent before, the last
// word, the body's end and the close, and the connection's place is free.
TEST_F(StreamTest, AFullStreamEndsWithALastWordThatGetsThrough) {
  start({.streamQueueLimit = 16 * 1024, .maxConnections = 1});
  RawConnection stalled(port, 4096);
  ASSERT_TRUE(stalled.send(kEvents));
  awaitStreams(1);

  auto [taken, refusal] = fillUntilStalled(0);
  ASSERT_EQ(refusal, http::Offered::Full);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(streams[0].closed());  // full, and open for the last word
    streams[0].end("event: reset\ndata: {}\n\n");
    EXPECT_TRUE(streams[0].closed());
    EXPECT_FALSE(streams[0].write("data: late\n\n"));
    streams[0].end("event: again\ndata: {}\n\n");  // ended already: nothing
  }
  EXPECT_EQ(offer(0, "data: late\n\n"), http::Offered::Ended);

  std::string got, more;
  while (!(more = stalled.receive(2s)).empty()) got += more;
  EXPECT_EQ(stalled.end(), End::Closed);
  std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  bool ended = false;
  auto chunks = chunksOf(std::string_view(got).substr(head + 4), ended);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back(), "event: reset\ndata: {}\n\n");
  // What came before is the pieces in order from the first, some of the
  // queued ones dropped at the end, none cut short.
  ASSERT_LT(chunks.size() - 1, static_cast<std::size_t>(taken));
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], piecePadded(static_cast<int>(i))) << i;
  }
  EXPECT_TRUE(awaitClosed(1));
  EXPECT_TRUE(plainAnswerComes());
}

// A client that reads nothing at all cannot hold its connection's place
// past the write's time once its stream has ended.
TEST_F(StreamTest, AStreamEndedWhileItsClientReadsNothingLetsGoOfItsConnection) {
  start({.sendTimeout = 1s, .streamQueueLimit = 16 * 1024, .maxConnections = 1});
  RawConnection stalled(port, 4096);
  ASSERT_TRUE(stalled.send(kEvents));
  awaitStreams(1);
  fillUntilStalled(0);
  {
    std::lock_guard lock(mutex);
    streams[0].end("event: reset\ndata: {}\n\n");
  }
  EXPECT_TRUE(awaitClosed(1));
  EXPECT_TRUE(plainAnswerComes());
}

// An ended stream holds its connection while its last word goes out, and
// no longer than a short while when its client reads nothing; released()
// tells the writer when the connection has let go.
TEST_F(StreamTest, AnEndedStreamIsReleasedOnceItsConnectionLetsGo) {
  start({.sendTimeout = 600s, .streamQueueLimit = 16 * 1024, .stalledAfter = 2s});
  RawConnection stalled(port, 4096), reading(port);
  ASSERT_TRUE(stalled.send(kEvents));
  awaitStreams(1);
  ASSERT_TRUE(reading.send(kEvents));
  awaitStreams(2);
  fillUntilStalled(0);
  {
    std::lock_guard lock(mutex);
    streams[0].end("event: reset\ndata: {}\n\n");
    EXPECT_TRUE(streams[0].closed());
    EXPECT_FALSE(streams[0].released());  // its last word waits for room
    streams[1].close();                   // the reader's goes out at once
  }
  EXPECT_TRUE(awaitClosed(2));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(streams[0].released());
  EXPECT_TRUE(streams[1].released());
}

// A piece shared by many streams goes to each as it is, framed for each;
// its bytes count against each stream's bound.
TEST_F(StreamTest, ASharedPieceGoesToEveryStreamAsItIs) {
  start({.streamQueueLimit = 16 * 1024});
  RawConnection chunked(port), plain(port);
  ASSERT_TRUE(chunked.send(kEvents));
  awaitStreams(1);
  ASSERT_TRUE(plain.send("GET /events HTTP/1.0\r\n\r\n"));
  awaitStreams(2);
  std::string one = receiveUntil(chunked, "\r\n\r\n"), two = receiveUntil(plain, "\r\n\r\n");
  const auto piece = std::make_shared<const std::string>("data: " + std::string(300, 's') + "\n\n");
  const auto tooLarge = std::make_shared<const std::string>(16 * 1024 + 1, 'x');
  {
    std::lock_guard lock(mutex);
    for (http::Stream& stream : streams) {
      ASSERT_TRUE(stream.write(piece));
      EXPECT_EQ(stream.offer(tooLarge), http::Offered::Full);
      EXPECT_EQ(stream.offer(piece), http::Offered::Queued);
    }
    streams[0].write("data: own\n\n");
  }
  EXPECT_EQ(receiveUntil(chunked, "own\n\n\r\n"),
            "134\r\n" + *piece + "\r\n134\r\n" + *piece + "\r\nb\r\ndata: own\n\n\r\n");
  EXPECT_EQ(receiveUntil(plain, *piece + *piece), *piece + *piece);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(streams[0].write(tooLarge));  // past the bound: the stream ends
  }
  EXPECT_TRUE(awaitClosed(1));
}

// A stream whose connection has gone, with the server still running: its
// callbacks run on the connection's loop, never inside the writer's call.
TEST(StreamEnd, CallbacksOfAStreamWhoseConnectionHasGoneRunOnItsLoop) {
  boost::asio::io_context loop;
  auto state =
      std::make_shared<http::StreamState>(std::weak_ptr<http::Session>(), loop.get_executor(),
                                          std::make_shared<http::ServerLiveness>(), 1024);
  http::Stream stream(state);
  std::thread::id ranOn;
  stream.onClosed([&ranOn] { ranOn = std::this_thread::get_id(); });
  std::thread writer([&stream] { stream.write("data: x\n\n"); });
  writer.join();
  EXPECT_EQ(ranOn, std::thread::id());
  std::thread::id loopId;
  std::thread loopThread([&] {
    loopId = std::this_thread::get_id();
    loop.run();
  });
  loopThread.join();
  EXPECT_EQ(ranOn, loopId);
  EXPECT_TRUE(stream.released());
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
