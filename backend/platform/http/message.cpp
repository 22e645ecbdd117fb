/*
 * Implements the lookups on requests and answers, and the two handles through which a handler
 * replies. In both handles a pointer is the whole state: Responder gives up its sink with the
 * first answer, so later calls do nothing, and Stream treats a missing channel as a stream that
 * has ended. An answer's status and headers are checked before they reach the sink. The 500s sent
 * for a dropped or overwritten Responder go to it directly.
 */
#include "platform/http/message.hpp"

#include <algorithm>
#include <string>

#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// RFC 9110 tchar: what a header name may be made of.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours '@' and
  // '[' become 0x60 and 0x7b, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why `response` cannot go out as it stands, or nothing.
std::optional<std::string> fault(const Response& response) {
  if (response.status < 100 || response.status > 999) {
    return "status " + std::to_string(response.status);
  }
  for (const Header& header : response.headers) {
    std::string_view name = header.name(), value = header.value();
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return "header name \"" + log::escapeControls(name) + "\"";
    }
    if (value.size() > kMaxHeaderValue) {
      return "header " + log::escapeControls(name) + " of " + std::to_string(value.size()) +
             " bytes";
    }
    // The explicit length 3 keeps the NUL in the search set. A CR or LF in a value would end its
    // line and let the rest pass as further header lines.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "header " + log::escapeControls(name) + " holding CR, LF or NUL";
    }
  }
  return std::nullopt;
}

}  // namespace

RequestFields& RequestFields::operator=(const RequestFields& other) {
  // takeFrom clears the loan before reading the other side, so assigning an object to itself would
  // lose its lent fields.
  if (this != &other) takeFrom(other);
  return *this;
}

// Lent fields belong to the connection; whatever outlives the handler keeps a copy.
void RequestFields::takeFrom(const RequestFields& other) {
  lent_ = nullptr;
  owned_ = other.owned_;
  if (other.lent_ != nullptr) other.lent_->copyTo(owned_);
}

// Lent fields are searched first and hide added ones of the same name. A view of an added field
// may dangle after the next add(), which can move the strings.
std::optional<std::string_view> RequestFields::find(std::string_view name) const {
  if (lent_ != nullptr) {
    if (auto value = lent_->find(name)) return value;
  }
  for (const auto& [key, value] : owned_) {
    if (text::equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

void RequestFields::add(std::string name, std::string value) {
  owned_.emplace_back(std::move(name), std::move(value));
}

// Names are compared exactly, unlike header names, and a missing variable looks the same as an
// empty one.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

Header* Response::find(std::string_view name) {
  for (Header& header : headers) {
    if (text::equalsIgnoringAsciiCase(header.name(), name)) return &header;
  }
  return nullptr;
}

namespace {

// Replaces the value of `existing`, or adds the header when there is none.
template <class Headers, class Value>
void put(Headers& headers, Header* existing, Literal name, Value&& value) {
  // `existing` points into `headers`, so it must be used before anything is added. Replacing in
  // place keeps the header's position.
  if (existing != nullptr) {
    *existing = Header(name, std::forward<Value>(value));
  } else {
    headers.emplace_back(name, std::forward<Value>(value));
  }
}

}  // namespace

void Response::setHeader(Literal name, Literal value) {
  put(headers, find(name.view), name, value);
}

void Response::setHeader(Literal name, Borrowed value) {
  put(headers, find(name.view), name, value);
}

void Response::setOwnedHeader(Literal name, std::string value) {
  put(headers, find(name.view), name, std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (text::equalsIgnoringAsciiCase(header.name(), name)) return header.value();
  }
  return std::nullopt;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The request this responder still owes is answered before its sink is overwritten; otherwise
    // that client would get nothing.
    if (sink_) sink_->deliver(Response(500));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_->deliver(Response(500));
}

void Responder::send(Response response) {
  if (!sink_) return;  // answered already
  // Emptying sink_ before delivering is what keeps the destructor or a second send() from
  // answering again.
  auto sink = std::move(sink_);
  if (auto problem = fault(response)) {
    log::error("http: answer replaced by 500: {}", *problem);
    // Headers and body are dropped with the bad answer, but its wish to close the connection is
    // kept.
    response = Response(500, response.close);
  }
  sink->deliver(std::move(response));
}

Stream Responder::stream(Response head) {
  if (!sink_) return Stream();  // answered already
  // Cleared here so that a sink which falls back to deliver() does not send a body with the head.
  head.body.reset();
  head.sealed.reset();
  if (fault(head)) {
    // send() repeats the check, logs the problem and puts the 500 in place.
    send(std::move(head));
    return Stream();
  }
  auto sink = std::move(sink_);
  return sink->stream(std::move(head));
}

Stream ResponseSink::stream(Response head) {
  deliver(std::move(head));
  return Stream();
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced is closed first, as its destructor would have done.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Stream::~Stream() {
  if (channel_) channel_->close();
}

bool Stream::write(std::string piece) {
  return channel_ && channel_->write(std::move(piece));
}

bool Stream::write(SharedPiece piece) {
  // A null piece adds nothing and is not passed on, since the channel's default write()
  // dereferences it; the result still tells whether the stream is open.
  if (!piece) return !closed();
  return channel_ && channel_->write(std::move(piece));
}

void Stream::close() {
  if (channel_) channel_->close();
}

Offered Stream::offer(std::string piece) {
  return channel_ ? channel_->offer(std::move(piece)) : Offered::Ended;
}

Offered Stream::offer(SharedPiece piece) {
  if (!piece) return closed() ? Offered::Ended : Offered::Queued;
  return channel_ ? channel_->offer(std::move(piece)) : Offered::Ended;
}

void Stream::end(std::string lastPiece) {
  if (channel_) channel_->end(std::move(lastPiece));
}

void Stream::end(SharedPiece lastPiece) {
  if (!channel_) return;
  if (lastPiece) return channel_->end(std::move(lastPiece));
  // A null last piece still has to end the stream, so an empty one takes its place.
  channel_->end(std::string());
}

bool Stream::closed() const {
  return !channel_ || channel_->closed();
}

bool Stream::released() const {
  return !channel_ || channel_->released();
}

void Stream::onClosed(std::function<void()> callback) {
  if (channel_) return channel_->onClosed(std::move(callback));
  // Without a channel nothing is left to wait for, so the callback runs here, before onClosed
  // returns. It must not be empty, as calling an empty std::function throws.
  callback();
}

Response textResponse(unsigned status, Literal contentType, std::string body) {
  Response response(status);
  response.setHeader("Content-Type", contentType);
  // `sealed` stays null, so such an answer is framed through Beast and sent from this string.
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

}  // namespace platform::http
