#pragma once
// The parts of one connection, private to the server: the session
// (session.cpp), what it holds while it has a request, how answers reach it
// from other threads, and its streams (stream.cpp).

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/body_senders.hpp"
#include "platform/http/framing.hpp"
#include "platform/http/reading.hpp"
#include "platform/http/session.hpp"

namespace platform::http {

using Clock = std::chrono::steady_clock;
using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;

class StreamState;

// What a connection needs only while it has a request: taken when the first
// bytes of one arrive, given back once it is answered, so that an idle
// connection holds little more than its socket and one timer.
struct Exchange {
  std::optional<boost::beast::http::request_parser<DiscardBody>> parser;
  ParsedFields fields;
  Request request;
  boost::beast::flat_buffer buffer;  // what was read beyond the parsed part
  WireResponse response;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::span_body<const char>>>
      serializer;
  std::shared_ptr<const std::string> body;  // keeps response's body alive while writing
  SealedSender sealed;                      // an answer whose body goes from its file
  Clock::time_point received;               // when its request had been read
  Clock::time_point stopDeadline = Clock::time_point::max();  // once the server stops
  unsigned status = 0;                                        // of the answer being written
  std::size_t lingered = 0;

  // An answer that streams: its pieces framed and being written.
  std::shared_ptr<StreamState> stream;
  std::string out;
  std::size_t outSent = 0;
  std::vector<std::size_t> ends;  // where each framed part of `out` ends, the head first
  Clock::time_point endBy = Clock::time_point::max();  // once it has ended: its last write
  bool writing = false;                                // waiting for room
  bool ending = false;                                 // the last of it is framed
  bool holding = false;  // the timer waits, for a stop's deadline at most
  bool cut = false;      // ended by its writer's last word: the connection closes after

  // The request's header as the parser takes it.
  bool headerBegun = false;  // its first line is taken
  bool plainFraming = true;  // no Transfer-Encoding among it that is not transferEncodingPlain
};

// From the spares this loop thread keeps, so that taking one costs no
// allocation and its buffer keeps its room.
std::unique_ptr<Exchange> takeExchange();
void giveBackExchange(std::unique_ptr<Exchange> exchange);

// The sink of every Responder of one connection. It holds the connection
// weakly: an answer for a connection that has gone, or from after the server
// has gone, is dropped.
class Delivery final : public ResponseSink {
 public:
  Delivery(std::weak_ptr<Session> session, Session* raw, std::shared_ptr<Gate> gate,
           std::size_t streamLimit)
      : session_(std::move(session)),
        raw_(raw),
        gate_(std::move(gate)),
        streamLimit_(streamLimit) {}
  void deliver(Response response) override;
  Stream stream(Response head) override;

  // The delivery whose handler runs on this thread, if any: an answer given
  // inside the handler is on the connection's strand already. A delivery, not
  // a connection, because a Responder keeps its delivery alive while a
  // closed connection's address may be taken by a new one.
  static thread_local const Delivery* handlingHere;

 private:
  std::weak_ptr<Session> session_;
  Session* raw_;  // used only while its handler runs on this thread, when it is alive
  std::shared_ptr<Gate> gate_;
  std::size_t streamLimit_;
};

// A stream's queue, shared by its writers and its connection.
class StreamState final : public StreamChannel {
 public:
  StreamState(std::weak_ptr<Session> session, std::shared_ptr<Gate> gate, std::size_t limit)
      : session_(std::move(session)), gate_(std::move(gate)), limit_(limit) {}

  bool write(std::string piece) override;
  Offered offer(std::string piece) override;
  void close() override;
  void end(std::string lastPiece) override;
  bool closed() const override;
  void onClosed(std::function<void()> callback) override;

  // The connection's side, on its loop.
  struct Taken {
    std::vector<std::string> pieces;
    bool ended = false;
    bool overflowed = false;
    bool cut = false;  // what the connection framed and has not begun to send is dropped
  };
  Taken take();
  void stopTaking();  // takes no more pieces
  void finish();      // it is over: the callbacks run

 private:
  Offered put(std::string piece, bool endIfFull);
  void wake();

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::size_t queued_ = 0;  // bytes
  bool ended_ = false;
  bool overflowed_ = false;
  bool cut_ = false;
  bool finished_ = false;
  bool woken_ = false;  // the connection has been told of pieces it has not taken yet
  std::vector<std::function<void()>> callbacks_;
  const std::weak_ptr<Session> session_;
  const std::shared_ptr<Gate> gate_;
  const std::size_t limit_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, Core& core);
  ~Session();

  void start();
  void stop();      // from any thread
  void displace();  // from any thread, once claimed

  // Whether the acceptor may displace it, read and claimed under Core's mutex.
  enum class Claim : std::uint8_t { None, Fresh, Idle, Claimed };
  Claim claimable() const { return claim_.load(std::memory_order_relaxed); }
  bool claim(Claim from) { return claim_.compare_exchange_strong(from, Claim::Claimed); }

  // From any thread, through the delivery or a stream.
  void answerFromAfar(std::shared_ptr<Session> self, Response response);
  void streamFromAfar(std::shared_ptr<Session> self, Response head,
                      std::shared_ptr<StreamState> stream);
  void wakeFromAfar(std::shared_ptr<Session> self);

  // On the strand.
  void answer(Response response);
  void beginStream(Response head, std::shared_ptr<StreamState> stream);

 private:
  enum class State : std::uint8_t { Reading, Handling, Writing, Streaming, Closing, Closed };

  Strand strand() { return socket_.get_executor(); }
  // A completion queued before a stop closed the connection may still run.
  bool closed() const { return state_ == State::Closed; }

  void awaitRequest();
  void awaitReadable();
  void readFirstBytes();
  void readHeader();
  void readRestOfHeader();
  void readMoreHeader();
  bool parseHeader();
  void newParser();
  bool takeRequest();
  void judgeFraming(std::string_view taken);
  void onHeader(boost::beast::error_code ec);
  bool framedSoundly(const boost::beast::http::request<DiscardBody>& message) const;
  void onRequest(boost::beast::error_code ec, std::size_t);
  void reject(boost::beast::error_code ec);
  void refuse(unsigned status);

  void write(Response response);
  void sendSealed();
  void awaitWritable();
  void writeSome();
  void onWritten(boost::beast::error_code ec, std::size_t);
  void answered(bool sentHere = false);
  void giveBackExchange();

  void watchPeer();
  void stopWatching();

  void pumpStream();
  bool takeStream();
  void endStream();
  void awaitStreamRoom();
  void haltStream();

  void lingerThenClose();
  void drain();
  void onDrained(boost::beast::error_code ec, std::size_t bytes);
  void halt();
  void closeNow();

  void arm(std::chrono::milliseconds limit);
  void armAt(Clock::time_point at);
  void disarm();
  bool armed() const { return timer_.expiry() != Clock::time_point::max(); }

  Core& core_;
  Socket socket_;
  Timer timer_;  // bounds whatever the connection waits for
  std::shared_ptr<Delivery> delivery_;
  std::unique_ptr<Exchange> exchange_;
  Core::Roll::iterator where_;
  bool enlisted_ = false;

  State state_ = State::Reading;
  // Fresh: no whole request yet; Idle: between requests; None: busy or closed.
  std::atomic<Claim> claim_{Claim::Fresh};
  bool stopping_ = false;
  // What the answer needs of the request, kept apart from what the handler may change.
  bool keepAlive_ = false;
  bool head_ = false;
  bool close_ = false;
  unsigned version_ = 11;
  bool watching_ = false;
  std::uint32_t watch_ = 0;  // the peer watch that counts; see watchPeer
};

}  // namespace platform::http
