#include "platform/http/reading.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>

#include "platform/http/connection.hpp"
#include "platform/http/target.hpp"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A request's first read: room for a usual header whole.
constexpr std::size_t kFirstRead = 1024;

std::optional<std::string_view> ParsedFields::find(std::string_view name) const {
  auto it = fields_->find(name);
  if (it == fields_->end()) return std::nullopt;
  return it->value();
}

void ParsedFields::copyTo(std::vector<std::pair<std::string, std::string>>& out) const {
  for (const auto& field : *fields_) out.emplace_back(field.name_string(), field.value());
}

bool framedSoundly(bool transferEncoding, bool chunked, std::size_t hosts, unsigned version) {
  if (transferEncoding && !chunked) return false;
  return hosts == 1 || (hosts == 0 && version < 11);
}

bool parseTarget(std::string_view target, Request& request) {
  request.target = std::string(target);
  if (target == "*") {
    request.asterisk = true;
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.has_authority()) {
    request.origin = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  }
  request.rawPath = std::string(url.encoded_path());
  request.path = url.path();
  request.hasQuery = url.has_query();
  request.query = std::string(url.encoded_query());
  return true;
}

// How a session reads a request, up to the point where it is whole.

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
// rest of a header not yet whole is read after them.
void Session::readFirstBytes() {
  if (!exchange_) exchange_ = takeExchange();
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
  if (parseHeader()) readRestOfHeader();
}

void Session::readHeader() {
  newParser();
  if (parseHeader()) readRestOfHeader();
}

// The whole header has headerTimeout to come, however it is cut up.
void Session::readRestOfHeader() {
  arm(core_.options.headerTimeout);
  readMoreHeader();
}

// As much as Beast's own read of a header would take. A read, which tries
// the socket first, not a wait for readiness: the socket is edge-triggered,
// and readiness the loop saw before a wait was queued does not wake it.
void Session::readMoreHeader() {
  auto room = exchange_->buffer.prepare(beast::read_size(exchange_->buffer, 64 * 1024));
  socket_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec || self->closed()) return self->closeNow();  // gone, or the time ran out
    self->exchange_->buffer.commit(n);
    if (self->parseHeader()) self->readMoreHeader();
  });
}

// Puts what the buffer holds to the parser; true while the header is not
// whole. The request is handled in a step of its own on the loop: handled
// inline, with 128 busy connections on one loop, a few of them waited up to
// 200 ms for their answers.
bool Session::parseHeader() {
  Exchange& x = *exchange_;
  const auto bytes = x.buffer.data();
  beast::error_code ec;
  std::size_t used = x.parser->put(bytes, ec);
  if (ec == bhttp::error::bad_version &&
      readAsHttp11({static_cast<char*>(bytes.data()), bytes.size()})) {
    newParser();
    used = x.parser->put(bytes, ec);
  }
  // The parser takes a header that comes in pieces line by line, each field
  // with the lines folded onto it: each piece is judged as it is taken.
  const std::string_view taken(static_cast<const char*>(bytes.data()), used);
  if (ec == bhttp::error::need_more) {
    judgeFraming(taken);
    x.buffer.consume(used);
    return true;
  }
  if (!ec && x.parser->get().count(bhttp::field::transfer_encoding) > 0) judgeFraming(taken);
  x.buffer.consume(used);
  net::post(strand(), [self = shared_from_this(), ec] { self->onHeader(ec); });
  return false;
}

void Session::judgeFraming(std::string_view taken) {
  if (taken.empty()) return;
  Exchange& x = *exchange_;
  const bool plain =
      x.headerBegun ? transferEncodingPlainFields(taken) : transferEncodingPlain(taken);
  x.plainFraming = x.plainFraming && plain;
  x.headerBegun = true;
}

void Session::newParser() {
  state_ = State::Reading;
  version_ = 11;
  keepAlive_ = false;
  head_ = false;
  exchange_->headerBegun = false;
  exchange_->plainFraming = true;
  auto& parser = exchange_->parser.emplace();
  parser.header_limit(core_.options.headerLimit);
  parser.body_limit(core_.options.bodyLimit);
}

void Session::onHeader(beast::error_code ec) {
  disarm();
  if (ec || closed()) return reject(ec);
  const auto& message = exchange_->parser->get();
  version_ = message.version();
  keepAlive_ = message.keep_alive();
  head_ = message.method() == bhttp::verb::head;
  if (!exchange_->plainFraming || !framedSoundly(message)) return refuse(400);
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
  if (!takeRequest()) return closeNow();
  exchange_->request = Request{};  // none was read
  exchange_->received = Clock::now();
  write(Response(status, true));
}

}  // namespace platform::http
