#include "platform/http/message.hpp"

#include "platform/text/text.hpp"

namespace platform::http {

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (text::equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

void Request::addHeader(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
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
  auto sink = std::move(sink_);
  sink->deliver(std::move(response));
}

Response textResponse(unsigned status, Literal contentType, std::string body) {
  Response response(status);
  response.setHeader("Content-Type", contentType);
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

}  // namespace platform::http
