#include "events/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "platform/json/writer.hpp"
#include "platform/text/utc_time.hpp"

namespace dealfeed {

namespace json = platform::json;

namespace {

// Rates move a little at every publication as time passes; a topic counts as
// changed by its rate only when the rate shown (one decimal) moves.
double shown(double rate) {
  return std::round(rate * 10) / 10;
}

std::string event(std::string_view name, std::string_view id, std::string_view data) {
  std::string out;
  if (!id.empty()) fmt::format_to(std::back_inserter(out), "id: {}\n", id);
  fmt::format_to(std::back_inserter(out), "event: {}\ndata: {}\n\n", name, data);
  return out;
}

}  // namespace

EventHub::EventHub(Publications& publications, Options options)
    : publications_(publications), options_(std::move(options)) {
  key_ = publications_.addDocument<ChangeEvent>([this](PublicationDraft& draft) {
    auto change = std::make_shared<ChangeEvent>();
    std::string text = describeChange(draft.current(), draft.previous());
    // Those who would rather reload the list than be cut off get it this way.
    if (options_.maxEvent != 0 && text.size() > options_.maxEvent) text = reset(&draft.current());
    change->text = std::make_shared<const std::string>(std::move(text));
    return change;
  });
  publications_.onPublished(
      [this](const Publication& current, const Publication*) { send(current); });
  heart_ = std::thread([this] { beat(); });
}

EventHub::~EventHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  heart_.join();
}

std::string EventHub::describeChange(const Publication& current, const Publication* previous) {
  std::unordered_map<std::uint64_t, std::size_t> before;  // position in the previous list
  if (previous != nullptr) {
    before.reserve(previous->topics.size());
    for (std::size_t i = 0; i < previous->topics.size(); ++i) {
      before.emplace(previous->topics[i].TopicID, i);
    }
  }
  const auto rateAt = [](const Publication& publication, std::size_t i) {
    return i < publication.scorePerHour.size() ? publication.scorePerHour[i] : 0.0;
  };
  std::string added, changed;
  for (std::size_t i = 0; i < current.topics.size(); ++i) {
    const Topic& t = current.topics[i];
    const double rate = rateAt(current, i);
    auto found = before.find(t.TopicID);
    if (found == before.end()) {
      if (!added.empty()) added += ',';
      appendRecord(added, t, rate);
      continue;
    }
    const Topic& old = previous->topics[found->second];
    const double oldRate = rateAt(*previous, found->second);
    before.erase(found);
    const bool moved = old.Votes.Up != t.Votes.Up || old.Votes.Down != t.Votes.Down ||
                       old.Score != t.Score || old.Replies != t.Replies || old.Views != t.Views ||
                       shown(oldRate) != shown(rate);
    if (!moved) continue;
    if (!changed.empty()) changed += ',';
    // What a change can move, under the record's own keys.
    fmt::format_to(std::back_inserter(changed),
                   "{{\"topic_id\":{},\"Votes\":{{\"total_up\":{},\"total_down\":{}}},\"score\":{},"
                   "\"total_replies\":{},\"total_views\":{},\"score_per_hour\":",
                   t.TopicID, t.Votes.Up, t.Votes.Down, t.Score, t.Replies, t.Views);
    appendScorePerHour(changed, rate);
    changed += '}';
  }
  std::string removed;
  // In the previous list's order, so the text does not depend on hashing.
  if (previous != nullptr) {
    for (const Topic& t : previous->topics) {
      if (!before.contains(t.TopicID)) continue;
      if (!removed.empty()) removed += ',';
      removed += std::to_string(t.TopicID);
    }
  }

  std::string data = "{\"publication\":";
  json::appendString(data, current.id);
  data += ",\"previous\":";
  if (current.previousId.empty()) {
    data += "null";
  } else {
    json::appendString(data, current.previousId);
  }
  data += ",\"published_at\":";
  json::appendString(data, platform::text::formatUtcTime(current.publishedAt));
  fmt::format_to(std::back_inserter(data),
                 ",\"topics\":{},\"added\":[{}],\"removed\":[{}],\"changed\":[{}]}}",
                 current.topics.size(), added, removed, changed);
  return event("publication", current.id, data);
}

void EventHub::send(const Publication& current) {
  const ChangeEvent* change = current.document(key_);
  // One buffer for every subscriber, and one for those it ends.
  const EventSink::Piece text =
      change != nullptr ? change->text : std::make_shared<const std::string>(reset(&current));
  EventSink::Piece ending;
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks.reserve(subscribers_.size());
    for (Subscriber& subscriber : subscribers_) {
      // One who came after the publication was out was told of it already.
      if (subscriber.at >= current.sequence) continue;
      subscriber.at = current.sequence;
      sinks.push_back(subscriber.sink);
    }
  }
  // Written outside the lock: a write only queues, but there may be thousands.
  for (const auto& sink : sinks) {
    if (sink->write(text) || sink->ended()) continue;
    if (!ending) ending = std::make_shared<const std::string>(reset(&current));
    sink->end(ending);
  }
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const Subscriber& s) { return s.sink->gone(); });
}

EventHub::Reservation::~Reservation() {
  if (hub_ == nullptr) return;
  std::lock_guard lock(hub_->mutex_);
  --hub_->reserved_;
}

std::optional<EventHub::Reservation> EventHub::reserve() {
  std::lock_guard lock(mutex_);
  // Those gone since the last publication are looked for only at the cap: a
  // look at every subscription would make thousands of them quadratic.
  if (subscribers_.size() + reserved_ >= options_.maxSubscribers) {
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.sink->gone(); });
    if (subscribers_.size() + reserved_ >= options_.maxSubscribers) return std::nullopt;
  }
  ++reserved_;
  return Reservation(this);
}

void EventHub::subscribe(Reservation reservation, std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId) {
  std::lock_guard lock(mutex_);
  reservation.hub_ = nullptr;
  --reserved_;
  // Taken under the lock that send() takes, so that the subscriber is told
  // of every publication after this one exactly once.
  const auto current = publications_.load();
  EventSink::Piece first;
  const ChangeEvent* change = current ? current->document(key_) : nullptr;
  if (!lastEventId || lastEventId->empty() || (current && *lastEventId == current->id)) {
    first = std::make_shared<const std::string>(hello(current.get()));
  } else if (current && change != nullptr && !current->previousId.empty() &&
             *lastEventId == current->previousId) {
    first = change->text;
  } else {
    first = std::make_shared<const std::string>(reset(current.get()));
  }
  if (!sink->write(std::move(first))) return;  // gone already: nothing to keep
  subscribers_.push_back(Subscriber{std::move(sink), current ? current->sequence : 0});
}

bool EventHub::subscribe(std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId) {
  auto reservation = reserve();
  if (!reservation) return false;
  subscribe(std::move(*reservation), std::move(sink), lastEventId);
  return true;
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(),
                    [](const Subscriber& s) { return !s.sink->gone(); }));
}

std::string EventHub::hello(const Publication* current) const {
  std::string data = "{\"publication\":";
  const std::string id = current ? current->id : std::string();
  if (current == nullptr) {
    data += "null,\"published_at\":null";
  } else {
    json::appendString(data, id);
    data += ",\"published_at\":";
    json::appendString(data, platform::text::formatUtcTime(current->publishedAt));
  }
  fmt::format_to(std::back_inserter(data),
                 ",\"topics\":{},\"forum_web_url\":", current ? current->topics.size() : 0);
  json::appendString(data, options_.forumWebURL);
  data += '}';
  return event("hello", id, data);
}

std::string EventHub::reset(const Publication* current) {
  std::string data = "{\"publication\":";
  const std::string id = current ? current->id : std::string();
  if (current == nullptr) {
    data += "null";
  } else {
    json::appendString(data, id);
  }
  data += '}';
  return event("reset", id, data);
}

void EventHub::beat() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, options_.heartbeat, [this] { return stopping_; })) return;
    std::vector<std::shared_ptr<EventSink>> sinks;
    sinks.reserve(subscribers_.size());
    for (const Subscriber& subscriber : subscribers_) sinks.push_back(subscriber.sink);
    lock.unlock();
    const auto current = publications_.load();
    // A comment line: proxies see traffic, clients ignore it.
    static const EventSink::Piece heartbeat =
        std::make_shared<const std::string>(": keep-alive\n\n");
    EventSink::Piece ending;
    for (const auto& sink : sinks) {
      if (sink->write(heartbeat) || sink->ended()) continue;
      if (!ending) ending = std::make_shared<const std::string>(reset(current.get()));
      sink->end(ending);
    }
    lock.lock();
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.sink->gone(); });
  }
}

}  // namespace dealfeed
