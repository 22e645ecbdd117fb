/*
 * Tells subscribers what changed at each publication, as server-sent event texts. publish builds
 * one text, keeps it as the latest change and writes it to every sink then subscribed; subscribe
 * uses the newcomer's last event id to choose between a greeting, that kept change and a reset. A
 * thread started by the constructor writes keep-alives between publications. mutex_ guards the
 * ids, the kept change, the sinks and the count of reserved places, and hello and reset must be
 * called with it held. Publications and keep-alives are written to a copy of the sink list with
 * the lock released.
 */
#include "app/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <unordered_map>
#include <utility>

#include "platform/json/writer.hpp"

namespace dealfeed {

namespace json = platform::json;

namespace {

// Whole seconds only. tm_year counts from 1900 and tm_mon from 0, hence the additions, and
// gmtime_r fills a local struct instead of a shared one.
std::string utcTime(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Rates move a little at every publication as time passes; a topic counts as
// changed by its rate only when the rate shown (one decimal) moves.
double shown(double rate) {
  // 2.01 and 2.04 both give 2.0 and count as equal, while 2.06 gives 2.1.
  return std::round(rate * 10) / 10;
}

// Sent with two decimals, finer than the one decimal that decides whether a rate moved. JSON has
// no infinity or NaN, so those are written as zero.
void appendRate(std::string& out, double rate) {
  out += fmt::format("{}", std::isfinite(rate) ? std::round(rate * 100) / 100 : 0.0);
}

double rateOf(const Rates& rates, std::uint64_t id) {
  auto found = rates.find(id);
  return found == rates.end() ? 0.0 : found->second;
}

// The blank line at the end completes the event. `data` must be a single line, since a line break
// in it would end the data field early.
std::string event(std::string_view name, std::string_view id, std::string_view data) {
  std::string out;
  if (!id.empty()) fmt::format_to(std::back_inserter(out), "id: {}\n", id);
  fmt::format_to(std::back_inserter(out), "event: {}\ndata: {}\n\n", name, data);
  return out;
}

// Start time in milliseconds as hex, then four random hex digits. Ids from an earlier run
// therefore do not match this one's, and a client returning with one is sent a reset.
std::string drawInstance() {
  std::random_device random;
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{:x}{:04x}", started.count(), random() & 0xffff);
}

}  // namespace

// The thread starts last, once the instance is settled, because beat uses the members straight
// away.
EventHub::EventHub(Options options) : options_(std::move(options)) {
  if (options_.instance.empty()) options_.instance = drawInstance();
  heart_ = std::thread([this] { beat(); });
}

EventHub::~EventHub() {
  {
    // Set under the lock so that beat cannot test the flag, miss the change and then sleep through
    // the notification. The lock is released before the join because beat needs it to return.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  heart_.join();
}

// Indexes the previous list by topic id and takes out each topic found again in the current one.
// Topics not found there are added, and what remains in the index at the end was removed. Without
// a previous list, all topics are added.
std::string EventHub::describeChange(const PublishedChange& change, const Rates* previousRates,
                                     std::string_view id, std::string_view previousId) {
  std::unordered_map<std::uint64_t, const Topic*> before;
  if (change.previous != nullptr) {
    before.reserve(change.previous->size());
    for (const Topic& t : *change.previous) before.emplace(t.TopicID, &t);
  }
  std::string added, addedRates, changed;
  for (const Topic& t : change.current) {
    const double rate = rateOf(change.rates, t.TopicID);
    auto found = before.find(t.TopicID);
    if (found == before.end()) {
      if (!added.empty()) added += ',';
      added += toJSON(t);
      if (!addedRates.empty()) addedRates += ',';
      fmt::format_to(std::back_inserter(addedRates), "\"{}\":", t.TopicID);
      appendRate(addedRates, rate);
      continue;
    }
    const Topic& old = *found->second;
    before.erase(found);
    // Only the counters, the score and the shown rate are compared. A topic whose title alone
    // differs is not listed as changed.
    const bool moved =
        old.Votes.Up != t.Votes.Up || old.Votes.Down != t.Votes.Down || old.Score != t.Score ||
        old.Replies != t.Replies || old.Views != t.Views ||
        (previousRates != nullptr && shown(rateOf(*previousRates, t.TopicID)) != shown(rate));
    if (!moved) continue;
    if (!changed.empty()) changed += ',';
    fmt::format_to(std::back_inserter(changed),
                   "{{\"topic_id\":{},\"Votes\":{{\"total_up\":{},\"total_down\":{}}},\"score\":{},"
                   "\"total_replies\":{},\"total_views\":{},\"score_per_hour\":",
                   t.TopicID, t.Votes.Up, t.Votes.Down, t.Score, t.Replies, t.Views);
    appendRate(changed, rate);
    changed += '}';
  }
  std::string removed;
  // In the previous list's order, so the text does not depend on hashing.
  if (change.previous != nullptr) {
    for (const Topic& t : *change.previous) {
      if (!before.contains(t.TopicID)) continue;
      if (!removed.empty()) removed += ',';
      removed += std::to_string(t.TopicID);
    }
  }

  std::string data = "{\"publication\":";
  json::appendString(data, id);
  data += ",\"previous\":";
  if (previousId.empty()) {
    data += "null";
  } else {
    json::appendString(data, previousId);
  }
  data += ",\"published_at\":";
  json::appendString(data, utcTime(change.publishedAt));
  fmt::format_to(std::back_inserter(data),
                 ",\"topics\":{},\"added\":[{}],\"added_score_per_hour\":{{{}}},\"removed\":[{}],"
                 "\"changed\":[{}]}}",
                 change.current.size(), added, addedRates, removed, changed);
  return event("publication", id, data);
}

// The text must be built before rates_ is replaced, since it compares against the previous
// publication's rates. A text over maxEvent is replaced by a reset, for later subscribers as well;
// zero means no limit.
void EventHub::publish(const PublishedChange& change) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    previousId_ = currentId_;
    currentId_ = fmt::format("{}-{}", options_.instance, ++sequence_);
    lastChange_ =
        describeChange(change, previousId_.empty() ? nullptr : &rates_, currentId_, previousId_);
    // Those who would rather reload the list than be cut off get it this way.
    if (options_.maxEvent != 0 && lastChange_.size() > options_.maxEvent) lastChange_ = reset();
    rates_ = change.rates;
    publishedAt_ = utcTime(change.publishedAt);
    topics_ = change.current.size();
    // Text and sinks are taken under the same lock that subscribe holds. A sink that joins later
    // has its first event chosen from the new state and is not in this copy, so it does not get
    // the change twice.
    text = lastChange_;
    sinks = sinks_;
  }
  // Written outside the lock: a write only queues, but there may be thousands.
  for (const auto& sink : sinks) {
    // A sink that refuses the text but is still open has missed a change, so it is ended with a
    // reset that tells its client to start over. reset reads currentId_, hence the lock.
    if (!sink->write(text) && !sink->gone()) {
      std::lock_guard lock(mutex_);
      sink->end(reset());
    }
  }
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [](const auto& sink) { return sink->gone(); });
}

// Gives back a place that was never used. subscribe clears hub_ on the place it consumes, so that
// one is skipped here.
EventHub::Place::~Place() {
  if (hub_ == nullptr) return;
  std::lock_guard lock(hub_->mutex_);
  --hub_->reserved_;
}

// Reserved places count towards the cap together with the sinks, so it holds between reserve and
// subscribe. With a cap of 100, 98 sinks and 2 reservations, the next caller is refused unless a
// sink has gone.
std::optional<EventHub::Place> EventHub::reserve() {
  std::lock_guard lock(mutex_);
  // Those gone since the last publication are looked for only at the cap: a
  // look at every subscription would make thousands of them quadratic.
  if (sinks_.size() + reserved_ >= options_.maxSubscribers) {
    std::erase_if(sinks_, [](const auto& s) { return s->gone(); });
    if (sinks_.size() + reserved_ >= options_.maxSubscribers) return std::nullopt;
  }
  ++reserved_;
  return Place(this);
}

void EventHub::subscribe(Place place, std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId) {
  std::lock_guard lock(mutex_);
  // The reservation is settled here under the lock. With hub_ left set, the destructor would lower
  // reserved_ a second time.
  place.hub_ = nullptr;
  --reserved_;
  std::string first;
  // With "x-7" current, "x-7" or no id gets the greeting, "x-6" gets the kept change, and "x-5" or
  // another instance's id gets a reset.
  if (!lastEventId || lastEventId->empty() || *lastEventId == currentId_) {
    first = hello();
  } else if (*lastEventId == previousId_ && !previousId_.empty()) {
    first = lastChange_;
  } else {
    first = reset();
  }
  // Written and added under one lock, so no publication can slip in between the first event and
  // the joining.
  if (!sink->write(std::move(first))) return;  // gone already: nothing to keep
  sinks_.push_back(std::move(sink));
}

// False means there was no room. True says only that a place was found, even if the first write
// then failed.
bool EventHub::subscribe(std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId) {
  auto place = reserve();
  if (!place) return false;
  subscribe(std::move(*place), std::move(sink), lastEventId);
  return true;
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mutex_);
  // Sinks that have gone may stay in the list until the next clean-up, so they are left out of the
  // count.
  return static_cast<std::size_t>(
      std::count_if(sinks_.begin(), sinks_.end(), [](const auto& s) { return !s->gone(); }));
}

std::string EventHub::current() const {
  std::lock_guard lock(mutex_);
  return currentId_;
}

// Before the first publication the fields are null and the event has no id line. Afterwards its id
// is what a reconnecting client sends back as its last event id.
std::string EventHub::hello() const {
  std::string data = "{\"publication\":";
  if (currentId_.empty()) {
    data += "null,\"published_at\":null";
  } else {
    json::appendString(data, currentId_);
    data += ",\"published_at\":";
    json::appendString(data, publishedAt_);
  }
  fmt::format_to(std::back_inserter(data), ",\"topics\":{},\"forum_web_url\":", topics_);
  json::appendString(data, options_.forumWebURL);
  data += '}';
  return event("hello", currentId_, data);
}

// Carries the current id, so a client that reloads the list can continue from this publication.
std::string EventHub::reset() const {
  std::string data = "{\"publication\":";
  if (currentId_.empty()) {
    data += "null";
  } else {
    json::appendString(data, currentId_);
  }
  data += '}';
  return event("reset", currentId_, data);
}

void EventHub::beat() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // True only when stopping; a timeout gives false and leads to a keep-alive.
    if (wake_.wait_for(lock, options_.heartbeat, [this] { return stopping_; })) return;
    auto sinks = sinks_;
    lock.unlock();
    // A comment line: proxies see traffic, clients ignore it.
    for (const auto& sink : sinks) {
      if (sink->write(": keep-alive\n\n") || sink->gone()) continue;
      std::lock_guard ending(mutex_);
      sink->end(reset());
    }
    // Taken again before sinks_ is touched and before the next wait, which needs it held.
    lock.lock();
    std::erase_if(sinks_, [](const auto& sink) { return sink->gone(); });
  }
}

}  // namespace dealfeed
