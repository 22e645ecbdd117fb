#pragma once
// Live events: each publication's change from the list before it, sent to
// every subscriber of /events as a server-sent event, made once for all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/mux.hpp"

namespace dealfeed {

// Where one subscriber's events go (the server's stream, or a test's capture).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues `piece`; false when the subscriber is gone or its queue is full.
  virtual bool write(std::string piece) = 0;
  // Sends `piece` past the queue's bound, then ends the stream.
  virtual void end(std::string piece) = 0;
  virtual bool gone() const = 0;
};

// score_per_hour of the topics of one publication, by topic id.
using Rates = std::map<std::uint64_t, double>;

// One publication as the events describe it.
struct PublishedChange {
  const std::vector<Topic>* previous = nullptr;  // null at the first publication
  const std::vector<Topic>& current;
  const Rates& rates;
  std::chrono::system_clock::time_point publishedAt;
};

class EventHub {
 public:
  struct Options {
    std::size_t maxSubscribers = 1;
    std::string forumWebURL;  // named in the first event, for the topics' pages
    std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};
    std::string instance;  // names this process's publications; empty: drawn at start
    // The longest change event sent as it is; a longer one would not fit a
    // stream's queue (and would end the stream) and is sent as `reset`.
    // 0: no limit.
    std::size_t maxEvent = 0;
  };
  explicit EventHub(Options options);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Called by the publishing thread: the change event made once and sent to
  // every subscriber (`reset` when it is longer than maxEvent). One whose
  // queue is full gets `reset` and is ended.
  void publish(const PublishedChange& change);

  // One of the hub's places, held from the check of the cap until a
  // subscriber fills it: the answer that refuses or opens a stream is
  // decided before the stream is. Given back when dropped unfilled.
  class Place {
   public:
    Place(Place&& other) noexcept : hub_(std::exchange(other.hub_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class EventHub;
    explicit Place(EventHub* hub) : hub_(hub) {}
    EventHub* hub_;
  };
  // A place, or nullopt when subscribers and held places reach the cap.
  std::optional<Place> reserve();

  // A new subscriber in `place`, which first gets: the change since
  // `lastEventId` when that names the publication before the current one;
  // `hello` naming the current publication when it names none or the
  // current one; `reset` for any other.
  void subscribe(Place place, std::shared_ptr<EventSink> sink,
                 std::optional<std::string_view> lastEventId);
  // The same with a place of its own; false (nothing sent) when the hub is full.
  bool subscribe(std::shared_ptr<EventSink> sink, std::optional<std::string_view> lastEventId);

  std::size_t subscribers() const;
  std::size_t maxSubscribers() const { return options_.maxSubscribers; }

  // The id of the current publication, empty before the first.
  std::string current() const;

  // The event texts, as sent.
  static std::string describeChange(const PublishedChange& change, const Rates* previousRates,
                                    std::string_view id, std::string_view previousId);

 private:
  std::string hello() const;  // under mutex_
  std::string reset() const;  // under mutex_
  void beat();

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
  std::size_t reserved_ = 0;  // places held, not yet filled
  std::uint64_t sequence_ = 0;
  std::string currentId_, previousId_;
  std::string lastChange_;  // the event that led to currentId_
  std::string publishedAt_;
  std::size_t topics_ = 0;
  Rates rates_;  // of the current publication, to tell which rates moved

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread heart_;
};

// /events on `mux`: GET opens a stream subscribed to `hub` (Last-Event-ID
// read), 503 with Retry-After when the hub is full, 405 for other methods;
// cross-origin reads as `cors` allows.
void serveEvents(platform::http::ServeMux& mux, std::shared_ptr<EventHub> hub,
                 const platform::http::CorsPolicy& cors = {});

// The subscriber cap: `configured` (EVENTS_MAX_CLIENTS), or by default a
// quarter of the connection cap (`maxConnections`, or the server's default
// for 0), at least 1.
std::size_t eventsCap(std::size_t configured, std::size_t maxConnections);

struct PublishedFeeds;  // app/feeds.hpp
// score_per_hour of each of `topics` as the feeds made it for that list;
// none when `feeds` is null or of another list.
Rates ratesOf(const PublishedFeeds* feeds, const std::vector<Topic>& topics);

}  // namespace dealfeed
