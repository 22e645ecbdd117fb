#include "platform/http/message.hpp"

#include "platform/text/text.hpp"

namespace platform::http {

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

void Response::setHeader(Literal name, Literal value) {
  if (Header* existing = find(name.view)) {
    *existing = Header(name, value);
  } else {
    headers.emplace_back(name, value);
  }
}

void Response::setOwnedHeader(Literal name, std::string value) {
  if (Header* existing = find(name.view)) {
    *existing = Header(name, std::move(value));
  } else {
    headers.emplace_back(name, std::move(value));
  }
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
