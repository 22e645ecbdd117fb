#pragma once
// A response sink that keeps the answer, for driving handlers without sockets.

#include <optional>

#include "platform/http/message.hpp"

namespace testing_support {

struct Capture : platform::http::ResponseSink {
  std::optional<platform::http::Response> response;
  int deliveries = 0;
  void deliver(platform::http::Response r) override {
    response = std::move(r);
    ++deliveries;
  }
};

}  // namespace testing_support
