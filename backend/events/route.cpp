// /events: the hub's subscribers on the server's streams, and the hub fed
// by each publication.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/respond.hpp"
#include "events/events.hpp"
#include "platform/http/server.hpp"
#include "publication/filter.hpp"

namespace dealfeed {

namespace http = platform::http;

namespace {

// The hub's view of one server stream.
class StreamSink final : public EventSink {
 public:
  explicit StreamSink(http::Stream stream) : stream_(std::move(stream)) {}
  // A full queue refuses the piece and leaves the stream open, for end().
  bool write(Piece piece) override {
    return stream_.offer(std::move(piece)) == http::Offered::Queued;
  }
  void end(Piece piece) override { stream_.end(std::move(piece)); }
  bool ended() const override { return stream_.closed(); }
  // An ended stream holds its connection until its last word is out (or
  // its short time for it is up): it counts against the cap until then.
  bool gone() const override { return stream_.released(); }

 private:
  http::Stream stream_;
};

// A full hub sends clients away for this many seconds.
constexpr http::Literal kRetryAfter{"10"};

}  // namespace

void serveEvents(http::ServeMux& mux, std::shared_ptr<EventHub> hub, const http::CorsPolicy& cors) {
  mux.handle(
      "/events", http::withCors(cors, [hub = std::move(hub)](http::Request& r, http::Responder w) {
        if (r.method != "GET") return w.send(http::methodNotAllowed("GET"));
        // The feeds' parameters, so that a page follows the very list it shows.
        auto parsed = parseTopicFilter(r.hasQuery ? std::string_view(r.query) : std::string_view());
        if (auto* problem = std::get_if<std::string>(&parsed)) {
          return respondWithJSON(std::move(w), 400, {{"error", *problem}});
        }
        auto reservation = hub->reserve();
        if (!reservation) {
          http::Response response;
          response.setHeader("Retry-After", kRetryAfter);
          static const auto body = errorBody("Too many subscribers");
          return respondWithJSON(std::move(w), 503, body, std::move(response));
        }
        http::Response head(200);
        head.setHeader("Content-Type", "text/event-stream");
        head.setHeader("Cache-Control", "no-store");
        // nginx and its kind would otherwise hold the events back to fill a buffer.
        head.setHeader("X-Accel-Buffering", "no");
        auto sink = std::make_shared<StreamSink>(w.stream(std::move(head)));
        hub->subscribe(std::move(*reservation), std::move(sink), r.header("Last-Event-ID"),
                       std::get<TopicFilter>(parsed));
      }));
}

std::size_t eventsCap(std::size_t configured, std::size_t maxConnections,
                      std::size_t streamQueueLimit) {
  if (configured != 0) return configured;
  const std::size_t connections =
      maxConnections != 0 ? maxConnections : http::defaultMaxConnections();
  // Every queue may be full at once (a publication none of them reads).
  const std::size_t byMemory = kEventsMemory / std::max<std::size_t>(1, streamQueueLimit);
  return std::max<std::size_t>(1, std::min(connections / 4, byMemory));
}

std::size_t largestEvent(const http::ServerOptions& options) {
  // Room left in the queue of a stream that has sent all before: a heartbeat.
  constexpr std::size_t kHeartbeatRoom = 1024;
  return options.streamQueueLimit > kHeartbeatRoom ? options.streamQueueLimit - kHeartbeatRoom : 0;
}

}  // namespace dealfeed
