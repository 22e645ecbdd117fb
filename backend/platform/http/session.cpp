#include "platform/http/session.hpp"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/http/connection.hpp"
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

void startSession(Socket&& socket, Core& core) {
  std::make_shared<Session>(std::move(socket), core)->start();
}

namespace {

// Each loop thread keeps a few exchanges for its next requests, so that
// taking one costs no allocation and its buffer keeps its room.
class SpareExchanges {
 public:
  static SpareExchanges& ofThisThread() {
    thread_local SpareExchanges spares;
    return spares;
  }
  std::unique_ptr<Exchange> take() {
    if (spares_.empty()) return std::make_unique<Exchange>();
    auto exchange = std::move(spares_.back());
    spares_.pop_back();
    return exchange;
  }
  void giveBack(std::unique_ptr<Exchange> exchange) {
    if (spares_.size() >= kKept) return;
    exchange->parser.reset();
    exchange->request = Request{};
    exchange->response = {};
    exchange->serializer.reset();
    exchange->body.reset();
    exchange->sealed.reset();
    exchange->buffer.clear();
    if (exchange->buffer.capacity() > kBufferKept) exchange->buffer.shrink_to_fit();
    exchange->stopDeadline = Clock::time_point::max();
    spares_.push_back(std::move(exchange));
  }

 private:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kBufferKept = 4096;
  std::vector<std::unique_ptr<Exchange>> spares_;
};

// A request's first read: room for a usual header whole.
constexpr std::size_t kFirstRead = 1024;

}  // namespace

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

Session::Session(Socket&& socket, Core& core)
    : core_(core), socket_(std::move(socket)), timer_(strand()) {
  ++core_.live;
  if (core_.options.observer) core_.options.observer->connectionOpened();
}

Session::~Session() {
  if (exchange_ && exchange_->stream) exchange_->stream->finish();
  --core_.live;
  if (enlisted_) core_.discharge(where_);
  if (core_.options.observer) core_.options.observer->connectionClosed();
}

void Session::start() {
  net::dispatch(strand(), [self = shared_from_this()] {
    self->enlisted_ = self->core_.enlist(self, self->where_);
    if (!self->enlisted_) return self->closeNow();
    self->delivery_ = std::make_shared<Delivery>(self, self.get(), self->core_.gate,
                                                 self->core_.options.streamQueueLimit);
    // A new connection's request mostly comes at once: read it as it comes.
    self->exchange_ = SpareExchanges::ofThisThread().take();
    self->readHeader();
  });
}

void Session::stop() {
  net::post(strand(), [self = shared_from_this()] { self->halt(); });
}

void Session::answerFromAfar(std::shared_ptr<Session> self, Response response) {
  net::post(strand(), [self = std::move(self), response = std::move(response)]() mutable {
    self->answer(std::move(response));
  });
}

void Session::answer(Response response) {
  if (state_ != State::Handling) return;  // closed meanwhile
  disarm();
  write(std::move(response));
}

// Waits for the next request's first bytes with no buffer at all: an idle
// connection may wait long, and the next request may never come.
void Session::awaitRequest() {
  state_ = State::Reading;
  arm(core_.options.idleTimeout);
  awaitReadable();
}

void Session::awaitReadable() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed()) return self->closeNow();
    self->readFirstBytes();
  });
}

// The first bytes of a request go into a buffer of the exchange it takes
// now. Usually they hold the whole header, which is parsed from there; the
// rest of a header not yet whole is read after them. The request is handled
// in a step of its own on the loop, as after Beast's read: handled inline,
// with 128 busy connections on one loop, a few of them waited up to 200 ms
// for their answers.
void Session::readFirstBytes() {
  if (!exchange_) exchange_ = SpareExchanges::ofThisThread().take();
  auto room = exchange_->buffer.prepare(kFirstRead);
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    giveBackExchange();
    if (!armed()) arm(core_.options.idleTimeout);
    return awaitReadable();
  }
  if (n <= 0) return closeNow();  // the client has gone
  disarm();
  exchange_->buffer.commit(static_cast<std::size_t>(n));
  newParser();
  beast::error_code ec;
  exchange_->buffer.consume(exchange_->parser->put(exchange_->buffer.data(), ec));
  if (ec == bhttp::error::need_more) return readRestOfHeader();
  net::post(strand(), [self = shared_from_this(), ec] { self->onHeader(ec, 0); });
}

void Session::readHeader() {
  newParser();
  readRestOfHeader();
}

// Reads until the parser's header is whole, parsing what the buffer holds first.
void Session::readRestOfHeader() {
  arm(core_.options.headerTimeout);
  bhttp::async_read_header(socket_, exchange_->buffer, *exchange_->parser,
                           beast::bind_front_handler(&Session::onHeader, shared_from_this()));
}

void Session::newParser() {
  state_ = State::Reading;
  version_ = 11;
  keepAlive_ = false;
  head_ = false;
  auto& parser = exchange_->parser.emplace();
  parser.header_limit(core_.options.headerLimit);
  parser.body_limit(core_.options.bodyLimit);
}

void Session::onHeader(beast::error_code ec, std::size_t) {
  disarm();
  if (ec || closed()) return reject(ec);
  const auto& message = exchange_->parser->get();
  version_ = message.version();
  keepAlive_ = message.keep_alive();
  head_ = message.method() == bhttp::verb::head;
  if (!framedSoundly(message)) return refuse(400);
  if (exchange_->parser->is_done()) return onRequest({}, 0);
  arm(core_.options.headerTimeout);
  bhttp::async_read(socket_, exchange_->buffer, *exchange_->parser,
                    beast::bind_front_handler(&Session::onRequest, shared_from_this()));
}

bool Session::framedSoundly(const bhttp::request<DiscardBody>& message) const {
  return platform::http::framedSoundly(message.count(bhttp::field::transfer_encoding) > 0,
                                       exchange_->parser->chunked(),
                                       message.count(bhttp::field::host), message.version());
}

void Session::onRequest(beast::error_code ec, std::size_t) {
  disarm();
  if (ec || closed()) return reject(ec);
  const auto& message = exchange_->parser->get();
  Request& request = exchange_->request;
  request = Request{};
  request.method = std::string(message.method_string());
  request.version = version_;
  if (!parseTarget(message.target(), request)) return refuse(400);
  exchange_->fields.use(message);
  request.fields.lend(&exchange_->fields);

  state_ = State::Handling;
  exchange_->received = Clock::now();
  const Delivery* outer = std::exchange(Delivery::handlingHere, delivery_.get());
  try {
    core_.handler(request, Responder(delivery_));
  } catch (const std::exception& e) {
    // The responder has answered 500 while unwinding; the connection lives on.
    log::error("http: handler failed for {} {}: {}", message.method_string(), message.target(),
               e.what());
  } catch (...) {
    log::error("http: handler failed for {} {}", message.method_string(), message.target());
  }
  Delivery::handlingHere = outer;

  // A handler that answers later leaves the connection to the timer, which
  // only a stop ends. (Nothing else can run on the strand before it is set.)
  if (state_ == State::Handling) armAt(Clock::time_point::max());
}

// A request that could not be read: answer what the client can act on, then close.
void Session::reject(beast::error_code ec) {
  if (closed()) return;
  if (ec == bhttp::error::header_limit) return refuse(431);
  if (ec == bhttp::error::body_limit) return refuse(413);
  bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
  if (!gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return refuse(400);  // malformed request
  }
  closeNow();  // the client went away or took too long
}

void Session::refuse(unsigned status) {
  exchange_->request = Request{};  // none was read
  exchange_->received = Clock::now();
  write(Response(status, true));
}

void Session::write(Response response) {
  state_ = State::Writing;
  Exchange& x = *exchange_;
  x.status = response.status;
  close_ = response.close || !keepAlive_ || stopping_;
  if (framedByHand(response, head_)) {
    x.sealed.start(handFramedHead(response, version_, close_), std::move(response.sealed));
    x.body = std::move(response.body);
    return sendSealed();
  }
  bool sealed = false;
  try {
    sealed = frameForBeast(response, version_, head_, close_, x.response);
    x.body = std::move(response.body);
    if (sealed) {
      x.sealed.start(serializedHead(x.response), std::move(response.sealed));
    } else {
      x.serializer.emplace(x.response);
    }
  } catch (const std::exception& e) {
    log::error("http: answer {} could not be written: {}", response.status, e.what());
    return closeNow();
  }
  if (sealed) return sendSealed();
  writeSome();
}

void Session::sendSealed() {
  switch (exchange_->sealed.send(socket_.native_handle())) {
    case SealedSender::Progress::Done:
      return answered(true);
    case SealedSender::Progress::Blocked:
      return awaitWritable();
    case SealedSender::Progress::Failed:
      return closeNow();  // the client has gone
  }
}

// As for writeSome: each wait for room gets its own time.
void Session::awaitWritable() {
  arm(core_.options.sendTimeout);
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->disarm();
    if (ec || self->closed()) return self->closeNow();
    self->sendSealed();
  });
}

// Each write gets its own time to make progress, as a client that reads
// slowly but steadily is no fault.
void Session::writeSome() {
  arm(core_.options.sendTimeout);
  bhttp::async_write_some(socket_, *exchange_->serializer,
                          beast::bind_front_handler(&Session::onWritten, shared_from_this()));
}

void Session::onWritten(beast::error_code ec, std::size_t) {
  disarm();
  if (ec || closed()) return closeNow();
  if (!exchange_->serializer->is_done()) return writeSome();
  answered();
}

// The answer is out: the next request, or the end. `sentHere`: the answer
// went out within this step (a sealed one) rather than as the completion
// of a write, which the loop runs in a step of its own.
void Session::answered(bool sentHere) {
  Exchange& x = *exchange_;
  if (core_.options.observer) {
    core_.options.observer->answered(x.request, x.status, Clock::now() - x.received);
  }
  x.serializer.reset();
  x.body.reset();
  x.sealed.reset();
  if (close_) return lingerThenClose();
  if (x.buffer.size() > 0) return readHeader();  // a pipelined request is waiting
  state_ = State::Reading;
  if (!sentHere) {
    giveBackExchange();
    return awaitRequest();
  }
  // Read now, the read would find nothing (the client is only getting the
  // answer) and the request would come through epoll. After the loop's
  // other ready connections, as after a write's completion, the read
  // mostly finds the request there.
  net::post(strand(), [self = shared_from_this()] {
    if (!self->closed()) self->readFirstBytes();
  });
}

void Session::giveBackExchange() {
  if (exchange_) SpareExchanges::ofThisThread().giveBack(std::move(exchange_));
  exchange_.reset();
}

// Closing at once with request bytes unread makes the kernel send a reset,
// which may wipe the answer before the client has read it. So: end our
// side, then read and drop what still comes, for a bounded time and amount.
void Session::lingerThenClose() {
  state_ = State::Closing;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  exchange_->buffer.clear();
  exchange_->lingered = 0;
  arm(core_.options.lingerTime);
  drain();
}

void Session::drain() {
  socket_.async_read_some(exchange_->buffer.prepare(16 * 1024),
                          beast::bind_front_handler(&Session::onDrained, shared_from_this()));
}

void Session::onDrained(beast::error_code ec, std::size_t bytes) {
  exchange_->lingered += bytes;
  if (ec || exchange_->lingered >= core_.options.lingerLimit) return closeNow();
  drain();
}

// The server stops: nothing new is read; an answer under way gets stopTimeout.
void Session::halt() {
  if (stopping_) return;
  stopping_ = true;
  switch (state_) {
    case State::Reading:
      return closeNow();
    case State::Handling:
    case State::Writing:
      exchange_->stopDeadline = Clock::now() + core_.options.stopTimeout;
      if (timer_.expiry() > exchange_->stopDeadline) armAt(exchange_->stopDeadline);
      return;
    case State::Streaming:
      return haltStream();
    case State::Closing:
    case State::Closed:
      return;
  }
}

void Session::closeNow() {
  if (closed()) return;
  state_ = State::Closed;
  timer_.cancel();
  beast::error_code ignored;
  socket_.close(ignored);
  if (exchange_ && exchange_->stream) exchange_->stream->finish();  // its writer learns now
}

// While it waits for its handler's answer or streams one, a connection reads
// nothing; a client that has gone is noticed all the same by its end of the
// stream (a peek finds it), and the connection does not wait on for it.
void Session::watchPeer() {
  const std::uint32_t id = ++watch_;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), id](beast::error_code ec) {
    if (ec || id != self->watch_ || self->closed()) return;
    char byte;
    ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return self->watchPeer();
    }
    if (n <= 0) return self->closeNow();  // the client has gone
    // Bytes of a next request: they wait their turn, and the watch ends.
  });
}

// Only the watch is pending on the socket when it ends.
void Session::stopWatching() {
  ++watch_;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

// The one timer bounds whatever the connection waits for; once the server
// stops, never past the stop's deadline.
void Session::arm(std::chrono::milliseconds limit) {
  Clock::time_point at = Clock::now() + limit;
  if (stopping_ && exchange_) at = std::min(at, exchange_->stopDeadline);
  armAt(at);
}

// cancel() cannot recall a completion already queued: when the time runs
// out in the same turn of the loop in which the socket becomes ready, the
// timer's handler runs after the socket's, with success. So the handler
// closes only when the timer's expiry, which disarming and re-arming move
// on, has really passed.
void Session::armAt(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->timer_.expiry() > Clock::now()) return;
    self->closeNow();
  });
}
void Session::disarm() {
  if (armed()) timer_.expires_at(Clock::time_point::max());
}

}  // namespace platform::http
