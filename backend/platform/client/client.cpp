#include "platform/client/client.hpp"

#include <future>

namespace platform::client {

Result Fetcher::fetch(std::string url) {
  std::promise<Result> outcome;
  auto ready = outcome.get_future();
  get(std::move(url), [&outcome](Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

// The curl-driven transport is not built yet: every request gets no answer.
struct Client::Impl {};

Client::Client(Options) : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

void Client::get(std::string, Callback done) {
  Result r;
  r.error = "no HTTP client available";
  done(std::move(r));
}

}  // namespace platform::client
