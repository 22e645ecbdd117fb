#pragma once
// One connection's life on its loop. Its methods are in three files, by
// part: session.cpp (the handler, writing an answer, the close, the peer
// watch, the timer), session_reading.cpp (reading a request until it is
// whole) and session_stream.cpp (writing an answer that streams).

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/exchange.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server_shared.hpp"

namespace platform::http {

using Timer =
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, LoopExecutor>;

class Delivery;
class StreamState;

// The one timer that bounds whatever a connection waits for. Its deadline
// moves at nearly every step, mostly later: a later one is only recorded,
// and the wait under way, once it ends, waits on for it. So the loop's
// timer queue sees a new wait about once per wait's length, not a cancel
// and a new wait at every step.
struct SessionTimer {
  explicit SessionTimer(LoopExecutor loop) : wait(loop) {}
  Clock::time_point expiry() const { return deadline; }

  Timer wait;
  Clock::time_point deadline = Clock::time_point::max();  // max: disarmed
  Clock::time_point waitEnds = Clock::time_point::max();  // of the wait under way; max: none
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, ServerShared& shared);
  ~Session();

  void start();
  void stop();      // from any thread
  void displace();  // from any thread, once taken to displace

  // Whether the acceptor may displace it, read and taken under the mutex of
  // Connections. Fresh: no whole request yet; Idle: between requests;
  // Writing: its answer waits for the client (since progressAt()); None:
  // busy or closed; Taken: the acceptor has taken it to close it.
  enum class Displaceable : std::uint8_t { None, Fresh, Idle, Writing, Taken };
  Displaceable displaceable() const { return displaceable_.load(std::memory_order_relaxed); }
  bool takeToDisplace(Displaceable from) {
    return displaceable_.compare_exchange_strong(from, Displaceable::Taken);
  }
  // When its answer last made progress, as steady_clock ticks.
  Clock::rep progressAt() const { return progressAt_.load(std::memory_order_relaxed); }
  // Bytes of a private body it holds (ServerOptions::privateBodyLimit).
  std::size_t bodyHeld() const { return bodyHeld_.load(std::memory_order_relaxed); }
  // They no longer count, from any thread; once only, however often called.
  void releaseBody() { shared_.privateBodies -= bodyHeld_.exchange(0); }

  // From any thread, through the delivery or a stream.
  void answerFromAfar(std::shared_ptr<Session> self, Response response);
  void streamFromAfar(std::shared_ptr<Session> self, Response head,
                      std::shared_ptr<StreamState> stream);

  // On its loop.
  void answer(Response response);
  void beginStream(Response head, std::shared_ptr<StreamState> stream);
  void streamWoken();  // its stream has news: sends what is queued

 private:
  enum class State : std::uint8_t { Reading, Handling, Writing, Streaming, Closing, Closed };

  LoopExecutor executor() { return socket_.get_executor(); }
  // A completion queued before a stop closed the connection may still run.
  bool closed() const { return state_ == State::Closed; }
  bool markBusy();
  void becomeDisplaceable(Displaceable to);
  void madeProgress();
  void holdBody(const Response& response);
  void countAnswer();

  // session_reading.cpp
  void awaitRequest();
  void awaitReadable();
  void readFirstBytes();
  void readHeader();
  void readRestOfHeader();
  void readMoreHeader();
  bool parseHeader();
  void newParser();
  void onHeader(boost::beast::error_code ec);
  void reject(boost::beast::error_code ec);
  void refuse(unsigned status);

  // session.cpp
  void onRequest(boost::beast::error_code ec, std::size_t);
  void write(Response response);
  void sendSealed();
  void sendByHand(std::string_view head);
  void sendRest();
  void awaitWritable();
  void writeSome();
  void onWritten(boost::beast::error_code ec, std::size_t);
  void answered(bool sentHere = false);
  void readNext(bool soon);
  void giveBackExchange();

  void lingerThenClose();
  void drain();
  void onDrained(boost::beast::error_code ec, std::size_t bytes);
  void halt();
  void closeNow();

  void watchPeer();
  void stopWatching();
  bool peerHasEnded();

  void arm(std::chrono::milliseconds limit);
  void armAt(Clock::time_point at);
  void onWaitEnded(boost::beast::error_code ec);
  void onTimer();
  void disarm();
  bool armed() const { return timer_.expiry() != Clock::time_point::max(); }

  // session_stream.cpp
  void pumpStream();
  bool takeStream();
  void endStream();
  void awaitStreamRoom();
  void haltStream();
  void letGoOfExchange();

  ServerShared& shared_;
  Socket socket_;
  SessionTimer timer_;
  std::shared_ptr<Delivery> delivery_;
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<StreamingAnswer> streaming_;  // while it streams an answer
  std::optional<Connections::Position> listed_;

  State state_ = State::Reading;
  std::atomic<Displaceable> displaceable_{Displaceable::Fresh};
  std::atomic<Clock::rep> progressAt_{0};
  std::atomic<std::size_t> bodyHeld_{0};
  bool handling_ = false;  // its handler runs: its Request must stay as it is
  bool peerSent_ = false;  // the watch saw bytes of a next request, still in the socket
  bool stopping_ = false;
  // What the answer needs of the request, kept apart from what the handler may change.
  bool keepAlive_ = false;
  bool head_ = false;
  bool close_ = false;
  unsigned version_ = 11;
  bool watching_ = false;
  // The handler answers later: the watch begins only if the answer takes long
  // (the timer, then armed for that, starts it), its answerTimeout at answerBy_.
  bool watchLater_ = false;
  Clock::time_point answerBy_{};
  bool watchOn_ = false;     // the watch goes on past bytes of a next request (while streaming)
  std::uint32_t watch_ = 0;  // the peer watch that counts; see watchPeer
};

// Serves `socket` on its loop until the connection ends.
void startSession(Socket&& socket, ServerShared& shared);

}  // namespace platform::http
