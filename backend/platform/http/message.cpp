#include "platform/http/message.hpp"

#include <strings.h>

namespace platform::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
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

Response textResponse(unsigned status, std::string_view contentType, std::string body) {
  Response response(status);
  response.setHeader("Content-Type", std::string(contentType));
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

}  // namespace platform::http
