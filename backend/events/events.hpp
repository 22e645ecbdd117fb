#pragma once
// Live events: each publication's change from the list before it, sent to
// every subscriber of /events as a server-sent event, made once for all who
// follow the same filter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "platform/http/server.hpp"
#include "publication/filter.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

// Where one subscriber's events go (the server's stream, or a test's
// capture). A piece is one event's bytes, the same buffer for every subscriber.
class EventSink {
 public:
  using Piece = platform::http::SharedPiece;
  virtual ~EventSink() = default;
  // Queues `piece`; false when the subscriber has ended or its queue is full.
  virtual bool write(Piece piece) = 0;
  // Sends `piece` past the queue's bound, then ends the stream.
  virtual void end(Piece piece) = 0;
  // It takes no more pieces (its client left, its queue overflowed, it was ended).
  virtual bool ended() const { return gone(); }
  // Its connection has let go of it as well: only then is its place free.
  virtual bool gone() const = 0;
};

class EventHub {
 public:
  struct Options {
    std::size_t maxSubscribers = 1;
    std::string forumWebURL{};  // named in the first event, for the topics' pages
    std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};
    // The longest change event sent as it is; a longer one would not fit a
    // stream's queue (and would end the stream) and is sent as `reset`.
    // 0: no limit.
    std::size_t maxEvent = 0;
  };
  // Adds the change event to every publication from now on, and sends it
  // to the subscribers once the publication is out, from a thread of its
  // own: the publishing thread only hands the publication over.
  EventHub(Publications& publications, Options options);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // One of the hub's places, held from the check of the cap until a
  // subscriber fills it: the answer that refuses or opens a stream is
  // decided before the stream is. Given back when dropped unfilled.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : hub_(std::exchange(other.hub_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

   private:
    friend class EventHub;
    explicit Reservation(EventHub* hub) : hub_(hub) {}
    EventHub* hub_;
  };
  // A reservation, or nullopt when subscribers and held places reach the cap.
  std::optional<Reservation> reserve();

  // A new subscriber in `reservation` to the topics `filter` selects (its
  // slice), which first gets: the change since `lastEventId` when that
  // names the publication before the current one; `hello` naming the
  // current publication when it names none or the current one; `reset` for
  // any other. Then each later publication's change of its slice: topics
  // that entered it as `added`, those that left it as `removed`, changes of
  // those in it. Without a filter the slice is the whole list.
  void subscribe(Reservation reservation, std::shared_ptr<EventSink> sink,
                 std::optional<std::string_view> lastEventId, const TopicFilter& filter = {});
  // The same with a reservation of its own; false (nothing sent) when the hub is full.
  bool subscribe(std::shared_ptr<EventSink> sink, std::optional<std::string_view> lastEventId,
                 const TopicFilter& filter = {});

  // Returns once every publication out before the call has been handed to
  // the subscribers due it.
  void flush();

  std::size_t subscribers() const;
  // Filters followed by at least one subscriber, the whole list's included.
  std::size_t filters() const;
  std::size_t maxSubscribers() const { return options_.maxSubscribers; }

  // The event that tells a subscriber of `previous` what `current` changed:
  // added records, removed ids, changed topics.
  static std::string describeChange(const Publication& current, const Publication* previous);

 private:
  struct Subscriber {
    std::shared_ptr<EventSink> sink;
    std::uint64_t at;  // the sequence of the publication it was last told of
  };
  // The change event of one publication, as every subscriber gets it.
  struct ChangeEvent {
    EventSink::Piece text;
  };
  struct Round;
  struct Group;

  void handOver(const Publication& current);
  void sendLoop();
  void send(std::uint64_t sequence);
  std::shared_ptr<Round> roundOf(const std::shared_ptr<const Publication>& publication);
  void advance(Group& group, std::uint64_t to);
  // `text`, or `reset` when it is longer than a stream takes.
  EventSink::Piece fit(std::string text, const Publication& current) const;
  std::string hello(const Publication* current, std::size_t topics) const;
  static std::string reset(const Publication* current);
  void sweep();
  void beat();

  Publications& publications_;
  Options options_;
  DocumentKey<ChangeEvent> key_;
  mutable std::mutex mutex_;
  // By the filter's canonical query; "" is the whole list's, which is always there.
  std::map<std::string, std::shared_ptr<Group>, std::less<>> groups_;
  std::size_t listed_ = 0;    // subscribers in the groups, gone or not
  std::size_t reserved_ = 0;  // places held, not yet filled
  // Publications from the one before the last sent on, by sequence: what
  // slices and resumes are worked out from.
  std::map<std::uint64_t, std::shared_ptr<Round>> rounds_;
  std::deque<std::uint64_t> pending_;  // handed over, not yet sent
  std::uint64_t sent_ = 0;             // the last publication sent
  std::condition_variable handed_, done_;

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sender_;
  std::thread heart_;
};

// /events on `mux`: GET opens a stream subscribed to `hub` (Last-Event-ID
// read) with the feeds' query parameters as its filter, 400 naming a bad
// one, 503 with Retry-After when the hub is full, 405 for other methods;
// cross-origin reads as `cors` allows.
void serveEvents(platform::http::ServeMux& mux, std::shared_ptr<EventHub> hub,
                 const platform::http::CorsPolicy& cors = {});

// The subscriber cap: `configured` (EVENTS_MAX_CLIENTS), or by default a
// quarter of the connection cap (`maxConnections`, or the server's default
// for 0), and no more than kEventsMemory holds of full stream queues
// (`streamQueueLimit` each), at least 1.
std::size_t eventsCap(
    std::size_t configured, std::size_t maxConnections,
    std::size_t streamQueueLimit = platform::http::ServerOptions{}.streamQueueLimit);
// What the default cap lets the subscribers' queues hold at most, together.
inline constexpr std::size_t kEventsMemory = std::size_t{1} << 30;

// The longest change event sent as it is on a server with `options`: the room
// left in a stream's queue that has sent all before it but a heartbeat.
std::size_t largestEvent(const platform::http::ServerOptions& options);

}  // namespace dealfeed
