#include "platform/http/session.hpp"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/body_senders.hpp"
#include "platform/http/framing.hpp"
#include "platform/http/reading.hpp"
#include "platform/http/target.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

bool Core::enlist(const std::shared_ptr<Session>& session, Roll::iterator& where) {
  std::lock_guard lock(mutex);
  if (stopping) return false;
  where = sessions.insert(sessions.end(), session);
  return true;
}

void Core::discharge(Roll::iterator where) {
  std::lock_guard lock(mutex);
  sessions.erase(where);
}

namespace {

// The sink of every Responder of one connection. It holds the connection
// weakly: an answer for a connection that has gone, or from after the server
// has gone, is dropped.
class Delivery final : public ResponseSink {
 public:
  Delivery(std::weak_ptr<Session> session, Session* raw, std::shared_ptr<Gate> gate)
      : session_(std::move(session)), raw_(raw), gate_(std::move(gate)) {}
  void deliver(Response response) override;

  // The delivery whose handler runs on this thread, if any: an answer given
  // inside the handler is on the connection's strand already. A delivery, not
  // a connection, because a Responder keeps its delivery alive while a
  // closed connection's address may be taken by a new one.
  static thread_local const Delivery* handlingHere;

 private:
  std::weak_ptr<Session> session_;
  Session* raw_;  // used only while its handler runs on this thread, when it is alive
  std::shared_ptr<Gate> gate_;
};

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Strand strand, Core& core)
      : core_(core),
        strand_(strand),
        stream_(std::move(socket)),
        wait_(strand),
        socketTimer_(strand) {
    ++core_.live;
    if (core_.options.observer) core_.options.observer->connectionOpened();
  }
  ~Session() {
    --core_.live;
    if (enlisted_) core_.discharge(where_);
    if (core_.options.observer) core_.options.observer->connectionClosed();
  }

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] {
      self->enlisted_ = self->core_.enlist(self, self->where_);
      if (!self->enlisted_) return self->closeNow();
      self->delivery_ = std::make_shared<Delivery>(self, self.get(), self->core_.gate);
      self->readHeader();
    });
  }

  void stop() {
    net::post(strand_, [self = shared_from_this()] { self->halt(); });
  }

  // From any thread, through the delivery.
  void answerFromAfar(std::shared_ptr<Session> self, Response response) {
    net::post(strand_, [self = std::move(self), response = std::move(response)]() mutable {
      self->answer(std::move(response));
    });
  }

  // On the strand.
  void answer(Response response) {
    if (state_ != State::Handling) return;  // closed meanwhile
    if (!stopping_) wait_.cancel();         // while stopping it bounds the write too
    write(std::move(response));
  }

 private:
  enum class State { Reading, Handling, Writing, Closing, Closed };

  void readHeader() {
    newParser();
    readRestOfHeader();
  }

  // Reads until the parser's header is whole, parsing what the buffer holds first.
  void readRestOfHeader() {
    stream_.expires_after(core_.options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void newParser() {
    state_ = State::Reading;
    version_ = 11;
    keepAlive_ = false;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(core_.options.headerLimit);
    parser_->body_limit(core_.options.bodyLimit);
  }

  // The first bytes of a request, read into the session's own 256 bytes.
  // Usually they hold the whole header, which is parsed from there: only
  // bytes beyond it (pipelined requests) or a header not yet whole go into
  // the read buffer, which then often needs no memory at all. The request is
  // handled in a step of its own on the loop, as after Beast's read: handled
  // inline, with 128 busy connections on one loop, a few of them waited up to
  // 200 ms for their answers.
  void onFirstBytes(std::size_t n) {
    newParser();
    beast::error_code ec;
    std::size_t used = parser_->put(net::buffer(firstBytes_.data(), n), ec);
    buffer_.commit(net::buffer_copy(buffer_.prepare(n - used),
                                    net::buffer(firstBytes_.data() + used, n - used)));
    if (ec == bhttp::error::need_more) return readRestOfHeader();
    net::post(strand_, [self = shared_from_this(), ec, used] { self->onHeader(ec, used); });
  }

  // A completion queued before a stop closed the connection may still run.
  bool closed() const { return state_ == State::Closed; }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec || closed()) return reject(ec);
    const auto& message = parser_->get();
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    if (!framedSoundly(message)) return refuse(400);
    if (parser_->is_done()) return onRequest({}, 0);
    stream_.expires_after(core_.options.headerTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRequest, shared_from_this()));
  }

  bool framedSoundly(const bhttp::request<DiscardBody>& message) const {
    return platform::http::framedSoundly(message.count(bhttp::field::transfer_encoding) > 0,
                                         parser_->chunked(), message.count(bhttp::field::host),
                                         message.version());
  }

  void onRequest(beast::error_code ec, std::size_t) {
    if (ec || closed()) return reject(ec);
    const auto& message = parser_->get();
    request_ = Request{};
    request_.method = std::string(message.method_string());
    request_.version = version_;
    if (!parseTarget(message.target(), request_)) return refuse(400);
    fields_.use(message);
    request_.fields.lend(&fields_);

    state_ = State::Handling;
    stream_.expires_never();
    received_ = std::chrono::steady_clock::now();
    const Delivery* outer = std::exchange(Delivery::handlingHere, delivery_.get());
    try {
      core_.handler(request_, Responder(delivery_));
    } catch (const std::exception& e) {
      // The responder has answered 500 while unwinding; the connection lives on.
      log::error("http: handler failed for {} {}: {}", message.method_string(), message.target(),
                 e.what());
    } catch (...) {
      log::error("http: handler failed for {} {}", message.method_string(), message.target());
    }
    Delivery::handlingHere = outer;

    // A handler that answers later leaves the connection to this timer,
    // which only a stop ends. (Nothing else can run on the strand before it is set.)
    if (state_ == State::Handling) {
      wait_.expires_at(net::steady_timer::time_point::max());
      wait_.async_wait(beast::bind_front_handler(&Session::onWaitEnd, shared_from_this()));
    }
  }

  // Only a stop ends the wait: the answer under way took too long.
  void onWaitEnd(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    closeNow();
  }

  // A request that could not be read: answer what the client can act on, then close.
  void reject(beast::error_code ec) {
    if (closed()) return;
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec == bhttp::error::body_limit) return refuse(413);
    bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    if (!gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return refuse(400);  // malformed request
    }
    closeNow();  // the client went away or took too long
  }

  void refuse(unsigned status) {
    request_ = Request{};  // none was read
    received_ = std::chrono::steady_clock::now();
    write(Response(status, true));
  }

  void write(Response response) {
    state_ = State::Writing;
    status_ = response.status;
    close_ = response.close || !keepAlive_ || stopping_;
    if (framedByHand(response, head_)) {
      sender_.start(handFramedHead(response, version_, close_), std::move(response.sealed));
      body_ = std::move(response.body);
      return sendSealed();
    }
    bool sealed = false;
    try {
      sealed = frameForBeast(response, version_, head_, close_, response_);
      body_ = std::move(response.body);
      if (sealed) {
        sender_.start(serializedHead(response_), std::move(response.sealed));
      } else {
        serializer_.emplace(response_);
      }
    } catch (const std::exception& e) {
      log::error("http: answer {} could not be written: {}", response.status, e.what());
      return closeNow();
    }
    if (sealed) return sendSealed();
    writeSome();
  }

  void sendSealed() {
    switch (sender_.send(stream_.socket().native_handle())) {
      case SealedSender::Progress::Done:
        return answered(true);
      case SealedSender::Progress::Blocked:
        return awaitWritable();
      case SealedSender::Progress::Failed:
        return closeNow();  // the client has gone
    }
  }

  void awaitWritable() {
    awaitSocket(tcp::socket::wait_write, core_.options.sendTimeout, &Session::sendSealed);
  }

  // Waits on the socket itself, which the stream's own time limits do not
  // cover; closes the connection after `limit`.
  void awaitSocket(tcp::socket::wait_type what, std::chrono::milliseconds limit,
                   void (Session::*then)()) {
    armSocketTimer(limit);
    stream_.socket().async_wait(what, [self = shared_from_this(), then](beast::error_code ec) {
      self->disarmSocketTimer();
      if (ec || self->closed()) return self->closeNow();
      ((*self).*then)();
    });
  }

  // cancel() cannot recall a completion already queued: when the time runs
  // out in the same turn of the loop in which the socket becomes ready, the
  // timer's handler runs after the socket's, with success. So the handler
  // closes only when the timer's expiry, which disarming and re-arming move
  // on, has really passed.
  void armSocketTimer(std::chrono::milliseconds limit) {
    socketTimer_.expires_after(limit);
    socketTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->socketTimer_.expiry() > net::steady_timer::clock_type::now()) return;
      self->closeNow();
    });
  }
  void disarmSocketTimer() { socketTimer_.expires_at(net::steady_timer::time_point::max()); }

  // Each write gets its own time to make progress, as a client that reads
  // slowly but steadily is no fault.
  void writeSome() {
    stream_.expires_after(core_.options.sendTimeout);
    bhttp::async_write_some(stream_, *serializer_,
                            beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  void onWritten(beast::error_code ec, std::size_t) {
    if (ec || closed()) return closeNow();
    if (!serializer_->is_done()) return writeSome();
    answered();
  }

  // The answer is out: the next request, or the end. `sentHere`: the answer
  // went out within this step (a sealed one) rather than as the completion
  // of a write, which the loop runs in a step of its own.
  void answered(bool sentHere = false) {
    if (core_.options.observer) {
      core_.options.observer->answered(request_, status_,
                                       std::chrono::steady_clock::now() - received_);
    }
    serializer_.reset();
    body_.reset();
    sender_.reset();
    if (close_) return lingerThenClose();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is waiting
    state_ = State::Reading;
    // Thousands of connections may sit idle, and the next request may never
    // come: meanwhile a connection holds no buffer, parser or answer, and
    // waits for the socket to become readable rather than with a buffer.
    parser_.reset();
    request_ = Request{};
    response_ = {};
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (!sentHere) return awaitRequest();
    // Read now, Asio's read would find nothing (the client is only getting
    // the answer) and the request would come through epoll: two recv per
    // request. After the loop's other ready connections, as after a write's
    // completion, the read mostly finds the request there: one recv.
    net::post(strand_, [self = shared_from_this()] {
      if (!self->closed()) self->awaitRequest();
    });
  }

  // The first bytes of the next request go into a small buffer of the
  // session's own. A wait for readability re-arms the socket in epoll each
  // time; a read costs instead one recv that finds nothing yet (Asio tries
  // each read at once), which is cheaper, and when the bytes come the same
  // call reads them.
  void awaitRequest() {
    armSocketTimer(core_.options.idleTimeout);
    stream_.socket().async_read_some(
        net::buffer(firstBytes_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->disarmSocketTimer();
          if (ec || self->closed()) return self->closeNow();
          self->onFirstBytes(n);
        });
  }

  // Closing at once with request bytes unread makes the kernel send a reset,
  // which may wipe the answer before the client has read it. So: end our
  // side, then read and drop what still comes, for a bounded time and amount.
  void lingerThenClose() {
    state_ = State::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    buffer_.clear();
    lingered_ = 0;
    stream_.expires_after(core_.options.lingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            beast::bind_front_handler(&Session::onDrained, shared_from_this()));
  }

  void onDrained(beast::error_code ec, std::size_t bytes) {
    lingered_ += bytes;
    if (ec || lingered_ >= core_.options.lingerLimit) return closeNow();
    drain();
  }

  // The server stops: nothing new is read; an answer under way gets stopTimeout.
  void halt() {
    if (stopping_) return;
    stopping_ = true;
    switch (state_) {
      case State::Reading:
        return closeNow();
      case State::Handling:
      case State::Writing:
        wait_.expires_after(core_.options.stopTimeout);
        wait_.async_wait(beast::bind_front_handler(&Session::onWaitEnd, shared_from_this()));
        return;
      case State::Closing:
      case State::Closed:
        return;
    }
  }

  void closeNow() {
    if (closed()) return;
    state_ = State::Closed;
    wait_.cancel();
    socketTimer_.cancel();
    stream_.close();
  }

  Core& core_;
  const Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  net::steady_timer wait_;         // holds the connection while its answer is awaited
  net::steady_timer socketTimer_;  // bounds each wait on the socket itself
  std::shared_ptr<Delivery> delivery_;
  Core::Roll::iterator where_;
  bool enlisted_ = false;

  State state_ = State::Reading;
  bool stopping_ = false;
  std::optional<bhttp::request_parser<DiscardBody>> parser_;
  ParsedFields fields_;
  Request request_;
  // What the answer needs of the request, kept apart from what the handler may change.
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;

  bool close_ = false;
  unsigned status_ = 0;                             // of the answer being written
  std::chrono::steady_clock::time_point received_;  // when its request had been read
  WireResponse response_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>>> serializer_;
  std::shared_ptr<const std::string> body_;  // keeps response_'s body alive while writing
  SealedSender sender_;                      // an answer whose body goes from its file
  std::array<char, 256> firstBytes_;         // see awaitRequest
  std::size_t lingered_ = 0;
};

thread_local const Delivery* Delivery::handlingHere = nullptr;

void Delivery::deliver(Response response) {
  if (handlingHere == this) {
    // Inside the handler, on the strand: the connection is alive and the server runs.
    return raw_->answer(std::move(response));
  }
  // Holding the gate keeps the server, and so the event loop, alive while the
  // connection is looked up and the answer queued; the queue then owns it.
  std::lock_guard lock(gate_->mutex);
  if (!gate_->open) return;  // the server is gone
  auto session = session_.lock();
  if (!session) return;  // the connection is gone
  try {
    Session& target = *session;
    target.answerFromAfar(std::move(session), std::move(response));
  } catch (const std::exception& e) {
    log::error("http: answer dropped: {}", e.what());
  }
}

void Core::stopAll() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const auto& session : sessions) {
      if (auto alive = session.lock()) live.push_back(std::move(alive));
    }
  }
  for (const auto& session : live) session->stop();
}

void startSession(tcp::socket&& socket, Strand strand, Core& core) {
  std::make_shared<Session>(std::move(socket), strand, core)->start();
}

}  // namespace platform::http
