// The session's steps that read a request, up to the point where it is whole.

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "platform/http/session.hpp"
#include "platform/http/target.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A request's first read: room for a usual header whole.
constexpr std::size_t kFirstRead = 1024;

// framedSoundly (target.hpp) for the header the parser holds.
bool headerFramedSoundly(const RequestParser& parser) {
  const auto& message = parser.get();
  return framedSoundly(message.count(bhttp::field::transfer_encoding) > 0, parser.chunked(),
                       message.count(bhttp::field::host), message.version());
}

}  // namespace

// Waits for the next request's first bytes with no buffer at all: an idle
// connection may wait long, and the next request may never come.
void Session::awaitRequest() {
  state_ = State::Reading;
  arm(shared_.options.idleTimeout);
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
// rest of a header not yet whole is read after them.
void Session::readFirstBytes() {
  if (!exchange_) exchange_ = takeExchange();
  auto room = exchange_->reading.buffer.prepare(kFirstRead);
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    giveBackExchange();
    if (!armed()) arm(shared_.options.idleTimeout);
    return awaitReadable();
  }
  if (n <= 0) return closeNow();  // the client has gone
  disarm();
  exchange_->reading.buffer.commit(static_cast<std::size_t>(n));
  newParser();
  if (parseHeader()) readRestOfHeader();
}

void Session::readHeader() {
  newParser();
  if (parseHeader()) readRestOfHeader();
}

// The whole header has headerTimeout to come, however it is cut up.
void Session::readRestOfHeader() {
  arm(shared_.options.headerTimeout);
  readMoreHeader();
}

// As much as Beast's own read of a header would take. A read, which tries
// the socket first, not a wait for readiness: the socket is edge-triggered,
// and readiness the loop saw before a wait was queued does not wake it.
void Session::readMoreHeader() {
  beast::flat_buffer& buffer = exchange_->reading.buffer;
  auto room = buffer.prepare(beast::read_size(buffer, 64 * 1024));
  socket_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec || self->closed()) return self->closeNow();  // gone, or the time ran out
    self->exchange_->reading.buffer.commit(n);
    if (self->parseHeader()) self->readMoreHeader();
  });
}

// Puts what the buffer holds to the parser; true while the header is not
// whole. The request is handled in a step of its own on the loop: handled
// inline, with 128 busy connections on one loop, a few of them waited up to
// 200 ms for their answers.
bool Session::parseHeader() {
  RequestReading& r = exchange_->reading;
  const auto bytes = r.buffer.data();
  beast::error_code ec;
  std::size_t used = r.parser->put(bytes, ec);
  if (ec == bhttp::error::bad_version &&
      readAsHttp11({static_cast<char*>(bytes.data()), bytes.size()})) {
    newParser();
    used = r.parser->put(bytes, ec);
  }
  // Each piece of the header is judged as the parser takes it.
  const std::string_view taken(static_cast<const char*>(bytes.data()), used);
  if (ec == bhttp::error::need_more) {
    r.transferEncoding.judge(taken);
    r.buffer.consume(used);
    return true;
  }
  if (!ec && r.parser->get().count(bhttp::field::transfer_encoding) > 0) {
    r.transferEncoding.judge(taken);
  }
  r.buffer.consume(used);
  net::post(executor(), [self = shared_from_this(), ec] { self->onHeader(ec); });
  return false;
}

void Session::newParser() {
  state_ = State::Reading;
  version_ = 11;
  keepAlive_ = false;
  head_ = false;
  RequestReading& r = exchange_->reading;
  r.transferEncoding.restart();
  auto& parser = r.parser.emplace();
  parser.header_limit(shared_.options.headerLimit);
  parser.body_limit(shared_.options.bodyLimit);
}

void Session::onHeader(beast::error_code ec) {
  disarm();
  if (ec || closed()) return reject(ec);
  RequestReading& r = exchange_->reading;
  const auto& message = r.parser->get();
  version_ = message.version();
  keepAlive_ = message.keep_alive();
  head_ = message.method() == bhttp::verb::head;
  if (!r.transferEncoding.plain() || !headerFramedSoundly(*r.parser)) return refuse(400);
  if (r.parser->is_done()) return onRequest({}, 0);
  arm(shared_.options.headerTimeout);
  bhttp::async_read(socket_, r.buffer, *r.parser,
                    beast::bind_front_handler(&Session::onRequest, shared_from_this()));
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
  if (!markBusy()) return closeNow();
  exchange_->request = Request{};  // none was read
  exchange_->received = Clock::now();
  write(Response(status, true));
}

}  // namespace platform::http
