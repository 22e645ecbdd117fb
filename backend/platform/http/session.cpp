// The session's life: the handler, writing an answer, the lingering close,
// the stop, the peer watch and the one timer. Reading a request is in
// session_reading.cpp, writing a stream in session_stream.cpp.

#include "platform/http/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/http/delivery.hpp"
#include "platform/http/framing.hpp"
#include "platform/http/stream_state.hpp"
#include "platform/http/target.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A handler that answers later mostly does so soon (a shared fetch's
// waiters in tens of milliseconds): watching for the client's end only past
// this spares two changes of the socket's epoll entry per answer.
constexpr std::chrono::milliseconds kWatchAfter{250};

// The most of a body sent with a head framed by hand from its own bytes:
// what the socket does not take at once is copied to wait for room.
constexpr std::size_t kByHandBody = 16 * 1024;

// A small answer of its own (not sealed) whose head handFramedHead can
// frame: it goes out with its head in one send.
bool plainByHand(const Response& response, bool head) {
  return !response.sealed && response.body && response.body->size() <= kByHandBody &&
         handFramable(response, head);
}

}  // namespace

Session::Session(Socket&& socket, ServerShared& shared)
    : shared_(shared), socket_(std::move(socket)), timer_(executor()) {
  ++shared_.sessions;
  if (shared_.options.observer) shared_.options.observer->connectionOpened();
}

Session::~Session() {
  countAnswer();
  releaseBody();
  if (streaming_ && streaming_->output.queue) streaming_->output.queue->finish();
  --shared_.sessions;
  if (listed_) shared_.connections.remove(*listed_);
  if (shared_.options.observer) shared_.options.observer->connectionClosed();
}

void Session::start() {
  net::dispatch(executor(), [self = shared_from_this()] {
    self->listed_ = self->shared_.connections.add(self);
    if (!self->listed_) return self->closeNow();
    self->delivery_ =
        std::make_shared<Delivery>(self, self.get(), self->executor(), self->shared_.liveness,
                                   self->shared_.options.streamQueueLimit);
    // A new connection's request mostly comes at once: read it as it comes.
    self->exchange_ = takeExchange();
    self->readHeader();
  });
}

void startSession(Socket&& socket, ServerShared& shared) {
  std::make_shared<Session>(std::move(socket), shared)->start();
}

void Session::displace() {
  net::post(executor(), [self = shared_from_this()] { self->closeNow(); });
}

// A whole request has come: the connection can no longer be displaced,
// unless it already was.
bool Session::markBusy() {
  Displaceable d = displaceable_.load();
  while (d != Displaceable::Taken && !displaceable_.compare_exchange_weak(d, Displaceable::None)) {
  }
  return d != Displaceable::Taken;
}

// Never over Taken: the acceptor that took it closes it.
void Session::becomeDisplaceable(Displaceable to) {
  Displaceable d = displaceable_.load();
  while (d != Displaceable::Taken && d != to && !displaceable_.compare_exchange_weak(d, to)) {
  }
}

void Session::madeProgress() {
  progressAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// A body that nothing else holds is this answer's alone: a slow client
// would keep it for as long as it takes to read it, so such bodies have a
// service-wide bound. The holder that has made no progress for longest goes
// first: a client that reads nothing.
void Session::holdBody(const Response& response) {
  if (!response.body || response.sealed || response.body.use_count() != 1) return;
  const std::size_t size = response.body->size();
  if (size == 0) return;
  bodyHeld_.store(size);
  if ((shared_.privateBodies += size) > shared_.options.privateBodyLimit) {
    shared_.connections.closeSlowestHolders(this, shared_.privateBodies,
                                            shared_.options.privateBodyLimit);
  }
}

// Once for every answer begun, when it ends, however it ends.
void Session::countAnswer() {
  if (streaming_ && streaming_->status != 0 && shared_.options.observer) {
    shared_.options.observer->answered(streaming_->request, streaming_->status,
                                       Clock::now() - streaming_->received);
  }
  if (streaming_) streaming_->status = 0;
  if (!exchange_ || exchange_->status == 0) return;
  if (shared_.options.observer) {
    shared_.options.observer->answered(exchange_->request, exchange_->status,
                                       Clock::now() - exchange_->received);
  }
  exchange_->status = 0;
}

void Session::stop() {
  net::post(executor(), [self = shared_from_this()] { self->halt(); });
}

void Session::answer(Response response) {
  if (state_ != State::Handling) return;  // closed meanwhile
  disarm();
  watchLater_ = false;
  stopWatching();
  write(std::move(response));
}

void Session::onRequest(beast::error_code ec, std::size_t) {
  disarm();
  if (ec || closed()) return reject(ec);
  if (!markBusy()) return closeNow();
  const auto& message = exchange_->reading.parser->get();
  Request& request = exchange_->request;
  request = Request{};
  request.method = std::string(message.method_string());
  request.version = version_;
  if (!parseTarget(message.target(), request)) return refuse(400);
  exchange_->reading.fields.use(message);
  request.fields.lend(&exchange_->reading.fields);

  state_ = State::Handling;
  watchLater_ = false;
  exchange_->received = Clock::now();
  const Delivery* outer = std::exchange(Delivery::handlingHere, delivery_.get());
  handling_ = true;
  try {
    shared_.handler(request, Responder(delivery_));
  } catch (const std::exception& e) {
    // The responder has answered 500 while unwinding; the connection lives on.
    log::error("http: handler failed for {} {}: {}", message.method_string(), message.target(),
               e.what());
  } catch (...) {
    log::error("http: handler failed for {} {}", message.method_string(), message.target());
  }
  Delivery::handlingHere = outer;
  handling_ = false;

  // A handler that answers later has answerTimeout for it, and the client
  // may leave meanwhile. (Nothing else can run on its loop before this.)
  if (state_ == State::Handling) {
    answerBy_ = Clock::now() + shared_.options.answerTimeout;
    // Near the cap a departed client's place is wanted at once.
    const bool nearCap =
        shared_.sessions.load(std::memory_order_relaxed) * 4 >= shared_.options.maxConnections * 3;
    if (shared_.options.answerTimeout <= kWatchAfter || nearCap) {
      arm(shared_.options.answerTimeout);
      return watchPeer();
    }
    watchLater_ = true;
    arm(kWatchAfter);
  }
}

void Session::write(Response response) {
  state_ = State::Writing;
  exchange_->status = response.status;
  madeProgress();
  becomeDisplaceable(Displaceable::Writing);
  holdBody(response);
  AnswerWriting& a = exchange_->answer;
  close_ = response.close || !keepAlive_ || stopping_;
  if (framedByHand(response, head_)) {
    a.sealed.start(handFramedHead(response, version_, close_), std::move(response.sealed));
    a.body = std::move(response.body);
    return sendSealed();
  }
  if (plainByHand(response, head_)) {
    const std::string_view head = handFramedHead(response, version_, close_);
    a.body = std::move(response.body);
    return sendByHand(head);
  }
  bool sealed = false;
  try {
    sealed = frameForBeast(response, version_, head_, close_, a.response);
    a.body = std::move(response.body);
    if (sealed) {
      a.sealed.start(serializedHead(a.response), std::move(response.sealed));
    } else {
      a.serializer.emplace(a.response);
    }
  } catch (const std::exception& e) {
    log::error("http: answer {} could not be written: {}", response.status, e.what());
    return closeNow();
  }
  if (sealed) return sendSealed();
  writeSome();
}

void Session::sendSealed() {
  switch (exchange_->answer.sealed.send(socket_.native_handle())) {
    case SealedSender::Progress::Done:
      return answered(true);
    case SealedSender::Progress::Blocked:
      return awaitWritable();
    case SealedSender::Progress::Failed:
      return closeNow();  // the client has gone
  }
}

// Head and body in one send; in the rare case that the socket takes less,
// the rest is copied (the head's buffer is the thread's) and waits for room.
void Session::sendByHand(std::string_view head) {
  const std::string& body = *exchange_->answer.body;
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return closeNow();  // the client has gone
  const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
  if (sent == head.size() + body.size()) return answered(true);
  std::string& rest = exchange_->answer.rest;
  rest.clear();
  if (sent < head.size()) rest.append(head.substr(sent));
  rest.append(body, sent > head.size() ? sent - head.size() : 0);
  sendRest();
}

// As for writeSome: each write gets its own time.
void Session::sendRest() {
  madeProgress();
  arm(shared_.options.sendTimeout);
  std::string& rest = exchange_->answer.rest;
  socket_.async_write_some(net::buffer(rest),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->disarm();
                             if (ec || self->closed()) return self->closeNow();
                             std::string& rest = self->exchange_->answer.rest;
                             rest.erase(0, n);
                             if (!rest.empty()) return self->sendRest();
                             self->answered();
                           });
}

// As for writeSome: each wait for room gets its own time.
void Session::awaitWritable() {
  madeProgress();
  arm(shared_.options.sendTimeout);
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    self->disarm();
    if (ec || self->closed()) return self->closeNow();
    self->sendSealed();
  });
}

// Each write gets its own time to make progress, as a client that reads
// slowly but steadily is no fault.
void Session::writeSome() {
  madeProgress();
  arm(shared_.options.sendTimeout);
  bhttp::async_write_some(socket_, *exchange_->answer.serializer,
                          beast::bind_front_handler(&Session::onWritten, shared_from_this()));
}

void Session::onWritten(beast::error_code ec, std::size_t) {
  disarm();
  if (ec || closed()) return closeNow();
  if (!exchange_->answer.serializer->is_done()) return writeSome();
  answered();
}

// The answer is out: the next request, or the end. `sentHere`: the answer
// went out within this step (a sealed one) rather than as the completion
// of a write, which the loop runs in a step of its own.
void Session::answered(bool sentHere) {
  Exchange& x = *exchange_;
  countAnswer();
  x.answer.serializer.reset();
  x.answer.body.reset();
  x.answer.sealed.reset();
  if (!x.answer.rest.empty()) std::string().swap(x.answer.rest);
  releaseBody();
  if (close_) {
    becomeDisplaceable(Displaceable::None);
    return lingerThenClose();
  }
  becomeDisplaceable(Displaceable::Idle);
  state_ = State::Reading;
  if (handling_) {
    // Its handler still holds its Request, which the next request's reading
    // would change under it: the next is read once the handler has returned.
    // After the loop's other ready connections, as a write's completion would be.
    net::post(executor(), [self = shared_from_this()] {
      if (self->closed()) return;
      if (self->exchange_->reading.buffer.size() > 0) return self->readHeader();
      self->peerSent_ = false;
      self->readFirstBytes();
    });
    return;
  }
  readNext(sentHere);
}

// `soon`: the answer went out within this step (see answered).
void Session::readNext(bool soon) {
  if (exchange_->reading.buffer.size() > 0) return readHeader();  // a pipelined request is waiting
  state_ = State::Reading;
  // The watch saw bytes that wait in the socket: no readiness will come for them.
  if (std::exchange(peerSent_, false)) return readFirstBytes();
  if (!soon) {
    giveBackExchange();
    return awaitRequest();
  }
  // Read now, the read would find nothing (the client is only getting the
  // answer) and the request would come through epoll. After the loop's
  // other ready connections, as after a write's completion, the read
  // mostly finds the request there.
  net::post(executor(), [self = shared_from_this()] {
    if (!self->closed()) self->readFirstBytes();
  });
}

void Session::giveBackExchange() {
  if (exchange_) platform::http::giveBackExchange(std::move(exchange_));
}

// Closing at once with request bytes unread makes the kernel send a reset,
// which may wipe the answer before the client has read it. So: end our
// side, then read and drop what still comes, for a bounded time and amount.
void Session::lingerThenClose() {
  state_ = State::Closing;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  exchange_->reading.buffer.clear();
  exchange_->lingered = 0;
  arm(shared_.options.lingerTime);
  drain();
}

void Session::drain() {
  socket_.async_read_some(exchange_->reading.buffer.prepare(16 * 1024),
                          beast::bind_front_handler(&Session::onDrained, shared_from_this()));
}

void Session::onDrained(beast::error_code ec, std::size_t bytes) {
  exchange_->lingered += bytes;
  if (ec || exchange_->lingered >= shared_.options.lingerLimit) return closeNow();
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
      exchange_->stopDeadline = Clock::now() + shared_.options.stopTimeout;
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
  countAnswer();
  releaseBody();
  state_ = State::Closed;
  displaceable_.store(Displaceable::None);
  timer_.wait.cancel();
  timer_.deadline = timer_.waitEnds = Clock::time_point::max();
  beast::error_code ignored;
  socket_.close(ignored);
  if (streaming_ && streaming_->output.queue)
    streaming_->output.queue->finish();  // its writer learns now
}

// While it waits for its handler's answer or streams one, a connection reads
// nothing; a client that has gone is noticed all the same by its end of the
// stream (a peek finds it), and the connection does not wait on for it.
void Session::watchPeer() {
  if (watching_) return;
  watching_ = true;
  const std::uint32_t id = ++watch_;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), id](beast::error_code ec) {
    if (id != self->watch_) return;  // ended meanwhile
    self->watching_ = false;
    if (ec || self->closed()) return;
    char byte;
    ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return self->watchPeer();
    }
    if (n <= 0) return self->closeNow();  // the client has gone
    // Bytes of a next request: they wait their turn. Behind a stream the
    // watch goes on, for the client's end after them (its socket's state).
    self->peerSent_ = true;
    if (!self->watchOn_) return;
    if (self->peerHasEnded()) return self->closeNow();
    self->watchPeer();
  });
}

// The client has sent its end of the stream (bytes may still wait before it).
bool Session::peerHasEnded() {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// Only the watch is pending on the socket when it ends.
void Session::stopWatching() {
  if (!watching_) return;
  watching_ = false;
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

// A wait that ends no later than `at` goes on as it is (see SessionTimer).
void Session::armAt(Clock::time_point at) {
  timer_.deadline = at;
  if (timer_.waitEnds <= at) return;
  timer_.waitEnds = at;
  timer_.wait.expires_at(at);  // the wait it replaces ends as aborted
  timer_.wait.async_wait(
      [self = shared_from_this()](beast::error_code ec) { self->onWaitEnded(ec); });
}

// cancel() cannot recall a completion already queued: when the time runs
// out in the same turn of the loop in which the socket becomes ready, the
// timer's handler runs after the socket's, with success. So what counts is
// the deadline, which disarming and re-arming move on; and a completion of
// a wait that a later one replaced is not the end of the wait under way.
void Session::onWaitEnded(beast::error_code ec) {
  if (ec) return;
  const auto now = Clock::now();
  if (timer_.wait.expiry() > now) return;  // a replaced wait's; the new one goes on
  timer_.waitEnds = Clock::time_point::max();
  if (closed()) return;
  if (timer_.deadline > now) {
    if (armed()) armAt(timer_.deadline);
    return;
  }
  timer_.deadline = Clock::time_point::max();
  onTimer();
}

// The time has run out, unless it was only time to begin the peer watch.
void Session::onTimer() {
  if (state_ == State::Handling && std::exchange(watchLater_, false)) {
    Clock::time_point by = answerBy_;
    if (stopping_ && exchange_) by = std::min(by, exchange_->stopDeadline);
    if (by > Clock::now()) {
      armAt(by);
      return watchPeer();
    }
  }
  closeNow();
}

void Session::disarm() {
  timer_.deadline = Clock::time_point::max();
}

void Session::answerFromAfar(std::shared_ptr<Session> self, Response response) {
  net::post(executor(), [self = std::move(self), response = std::move(response)]() mutable {
    self->answer(std::move(response));
  });
}

void Session::streamFromAfar(std::shared_ptr<Session> self, Response head,
                             std::shared_ptr<StreamState> stream) {
  net::post(executor(),
            [self = std::move(self), head = std::move(head), stream = std::move(stream)]() mutable {
              self->beginStream(std::move(head), std::move(stream));
            });
}

}  // namespace platform::http
