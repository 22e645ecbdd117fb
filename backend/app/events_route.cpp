// /events: the hub's subscribers on the server's streams, and the hub fed
// by each publication.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/feeds.hpp"
#include "platform/http/server.hpp"

namespace dealfeed {

namespace {

// The hub's view of one server stream.
class StreamSink final : public EventSink {
 public:
  explicit StreamSink(http::Stream stream) : stream_(std::move(stream)) {}
  // A full queue refuses the piece and leaves the stream open, for end().
  bool write(std::string piece) override {
    return stream_.offer(std::move(piece)) == http::Offered::Queued;
  }
  void end(std::string piece) override { stream_.end(std::move(piece)); }
  bool gone() const override { return stream_.closed(); }

 private:
  http::Stream stream_;
};

// A full hub sends clients away for this many seconds.
constexpr http::Literal kRetryAfter{"10"};

}  // namespace

void serveEvents(http::ServeMux& mux, std::shared_ptr<EventHub> hub, const http::CorsPolicy& cors) {
  mux.handle("/events",
             http::withCors(cors, [hub = std::move(hub)](http::Request& r, http::Responder w) {
               if (r.method != "GET") {
                 http::Response response(405);
                 response.setHeader("Allow", "GET");
                 return w.send(std::move(response));
               }
               auto place = hub->reserve();
               if (!place) {
                 http::Response response;
                 response.setHeader("Retry-After", kRetryAfter);
                 static const auto body = std::make_shared<const std::string>(
                     toJSON(std::map<std::string, std::string>{{"error", "Too many subscribers"}}));
                 return respondWithJSON(std::move(w), 503, body, std::move(response));
               }
               http::Response head(200);
               head.setHeader("Content-Type", "text/event-stream");
               head.setHeader("Cache-Control", "no-store");
               // nginx and its kind would otherwise hold the events back to fill a buffer.
               head.setHeader("X-Accel-Buffering", "no");
               auto sink = std::make_shared<StreamSink>(w.stream(std::move(head)));
               hub->subscribe(std::move(*place), std::move(sink), r.header("Last-Event-ID"));
             }));
}

std::size_t eventsCap(std::size_t configured, std::size_t maxConnections) {
  if (configured != 0) return configured;
  const std::size_t connections =
      maxConnections != 0 ? maxConnections : http::defaultMaxConnections();
  return std::max<std::size_t>(1, connections / 4);
}

Rates ratesOf(const PublishedFeeds* feeds, const std::vector<Topic>& topics) {
  Rates rates;
  // The feeds' index of this very list, or none (its making failed).
  if (feeds == nullptr || feeds->index.topics.get() != &topics) return rates;
  for (std::size_t i = 0; i < topics.size() && i < feeds->index.scorePerHour.size(); ++i) {
    rates.emplace(topics[i].TopicID, feeds->index.scorePerHour[i]);
  }
  return rates;
}

void App::initializeEvents(http::ServeMux& mux) {
  EventHub::Options options;
  options.maxSubscribers = eventsCap(EventsMaxClients, MaxConnections);
  options.forumWebURL = DealFeeds->site().webURL;
  // Room left in the queue of a stream that has sent all before: a heartbeat.
  options.maxEvent = http::ServerOptions{}.streamQueueLimit - 1024;
  Events = std::make_shared<EventHub>(std::move(options));
  serveEvents(mux, Events, Cors);
  // Added after the feeds' listener, which has just recorded the scores.
  onPublished([hub = Events, feeds = DealFeeds](const Publication& publication) {
    const auto& current = *publication.current;
    const auto published = feeds->current();
    const Rates rates = ratesOf(published.get(), current.topics);
    hub->publish(PublishedChange{publication.previous ? &publication.previous->topics : nullptr,
                                 current.topics, rates, current.publishedAt});
  });
}

}  // namespace dealfeed
