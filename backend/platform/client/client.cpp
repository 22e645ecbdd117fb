// Client and Fetcher::fetch: the lanes and which one takes a request. The
// lane itself is in lane.hpp.
#include "platform/client/client.hpp"

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "platform/client/lane.hpp"
#include "platform/sys/cpus.hpp"
#include "platform/text/text.hpp"

namespace platform::client {

const std::string* Result::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

void Fetcher::send(Request request, Callback done) {
  if (request.method == "GET" && request.headers.empty() && !request.mail) {
    return get(std::move(request.url), std::move(done));
  }
  // No thread of its own to answer on: the one exception to "never inside".
  Result refused;
  refused.error = "this fetcher only reads";
  done(std::move(refused));
}

Result Fetcher::fetch(std::string url) {
  std::promise<Result> outcome;
  auto ready = outcome.get_future();
  get(std::move(url), [&outcome](Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

// One lane per CPU the process may run on: one multi handle on one thread
// tops out near ten thousand requests a second, fewer than many concurrent
// details requests ask for. Each request goes to the lane with the fewest
// under way, the first on a tie, so requests one after another stay on one
// lane and reuse its connections.
struct Client::Impl {
  explicit Impl(Options options) {
    const unsigned cpus = sys::usableCpus();
    for (unsigned i = 0; i < cpus; ++i) lanes.push_back(std::make_unique<detail::Lane>(options));
  }
  detail::Lane& leastBusy() {
    detail::Lane* best = lanes.front().get();
    for (const auto& lane : lanes) {
      if (lane->underWay.load(std::memory_order_relaxed) <
          best->underWay.load(std::memory_order_relaxed)) {
        best = lane.get();
      }
    }
    return *best;
  }

  std::vector<std::unique_ptr<detail::Lane>> lanes;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}
Client::~Client() = default;

void Client::get(std::string url, Callback done) {
  detail::Lane& lane = impl_->leastBusy();
  lane.underWay.fetch_add(1, std::memory_order_relaxed);
  lane.post({std::move(url), std::move(done), std::nullopt});
}

void Client::send(Request request, Callback done) {
  detail::Lane& lane = impl_->leastBusy();
  lane.underWay.fetch_add(1, std::memory_order_relaxed);
  std::string url = request.url;
  lane.post({std::move(url), std::move(done), std::move(request)});
}

}  // namespace platform::client
