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

double rateAt(const Publication& publication, std::size_t i) {
  return i < publication.scorePerHour.size() ? publication.scorePerHour[i] : 0.0;
}

// The topic's entry in `changed` when it moved since `old`; nothing when not.
void appendChange(std::string& out, const Topic& t, double rate, const Topic& old, double oldRate) {
  const bool moved = old.Votes.Up != t.Votes.Up || old.Votes.Down != t.Votes.Down ||
                     old.Score != t.Score || old.Replies != t.Replies || old.Views != t.Views ||
                     shown(oldRate) != shown(rate);
  if (!moved) return;
  // What a change can move, under the record's own keys.
  fmt::format_to(std::back_inserter(out),
                 "{{\"topic_id\":{},\"Votes\":{{\"total_up\":{},\"total_down\":{}}},\"score\":{},"
                 "\"total_replies\":{},\"total_views\":{},\"score_per_hour\":",
                 t.TopicID, t.Votes.Up, t.Votes.Down, t.Score, t.Replies, t.Views);
  appendScorePerHour(out, rate);
  out += '}';
}

std::string changeEvent(const Publication& current, std::size_t topics, std::string_view added,
                        std::string_view removed, std::string_view changed) {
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
                 ",\"topics\":{},\"added\":[{}],\"removed\":[{}],\"changed\":[{}]}}", topics, added,
                 removed, changed);
  return event("publication", current.id, data);
}

void appendListed(std::string& out, std::string_view item) {
  if (!out.empty()) out += ',';
  out += item;
}

// The filter that selects the same slice, in one spelling: without a limit
// the order selects nothing. Empty for the whole list.
std::string groupKey(const TopicFilter& filter) {
  TopicFilter slicing = filter;
  if (!slicing.limit) slicing.order = TopicOrder::New;
  return slicing.selectsAll() ? std::string() : slicing.canonicalQuery();
}

}  // namespace

// The topics of a filter's slice, by their positions in its publication's
// list: stepping from one publication to the next compares positions through
// the publication's own map of them, and hashes nothing per filter.
struct Slice {
  std::vector<bool> in;
  std::size_t size = 0;
};

inline constexpr std::uint32_t kNowhere = static_cast<std::uint32_t>(-1);

// One publication as the filtered slices see it, each part made once, on
// first use, by whichever thread needs it first.
struct EventHub::Round {
  std::shared_ptr<const Publication> publication;
  std::shared_ptr<const Publication> previous;  // null at the first
  std::uint64_t previousSequence = 0;           // previous's, 0 at the first

  const TopicIndex& index() {
    std::call_once(indexed_, [this] {
      index_ =
          indexTopics(std::shared_ptr<const std::vector<Topic>>(publication, &publication->topics),
                      publication->scorePerHour, publication->publishedAt);
    });
    return index_;
  }
  // Each topic's record as `added` shows it, its entry in `changed` (empty
  // when it did not move, or is new), and the positions of the topics in
  // both lists: previousAt of each topic here, currentAt of each before.
  struct Entries {
    std::vector<std::string> records, changes;
    std::vector<std::uint32_t> previousAt, currentAt;
  };
  const Entries& entries() {
    std::call_once(described_, [this] {
      const auto& topics = publication->topics;
      std::unordered_map<std::uint64_t, std::size_t> before;
      if (previous) {
        before.reserve(previous->topics.size());
        for (std::size_t i = 0; i < previous->topics.size(); ++i) {
          before.emplace(previous->topics[i].TopicID, i);
        }
      }
      entries_.records.resize(topics.size());
      entries_.changes.resize(topics.size());
      entries_.previousAt.assign(topics.size(), kNowhere);
      entries_.currentAt.assign(previous ? previous->topics.size() : 0, kNowhere);
      for (std::size_t i = 0; i < topics.size(); ++i) {
        const double rate = rateAt(*publication, i);
        appendRecord(entries_.records[i], topics[i], rate);
        const auto found = before.find(topics[i].TopicID);
        if (found == before.end()) continue;
        entries_.previousAt[i] = static_cast<std::uint32_t>(found->second);
        entries_.currentAt[found->second] = static_cast<std::uint32_t>(i);
        appendChange(entries_.changes[i], topics[i], rate, previous->topics[found->second],
                     rateAt(*previous, found->second));
      }
    });
    return entries_;
  }
  // The topics `filter` selects.
  Slice slice(const TopicFilter& filter) {
    Slice out;
    out.in.assign(publication->topics.size(), false);
    for (const std::uint32_t p : selectTopics(index(), filter)) out.in[p] = true;
    out.size = static_cast<std::size_t>(std::count(out.in.begin(), out.in.end(), true));
    return out;
  }

 private:
  std::once_flag indexed_, described_;
  TopicIndex index_;
  Entries entries_;
};

// The subscribers of one filter and its slice as of the last publication it
// was worked out for; the whole list's group has no slice of its own.
struct EventHub::Group {
  TopicFilter filter;
  bool all = false;
  std::vector<Subscriber> subscribers;
  std::uint64_t sliceAt = 0;  // the sequence of the publication `slice` is of
  Slice slice;
  std::map<std::uint64_t, EventSink::Piece> changes;  // events made, by sequence
};

namespace {

struct Step {
  Slice slice;
  std::string text;
};

// A slice's change from `before` (its slice of the previous publication) to
// what `filter` selects of `round`: linear in the topics. Added and changed
// come in the list's order, removed in the previous list's.
template <class Round>
Step stepOf(Round& round, const TopicFilter& filter, const Slice& before) {
  Step step;
  step.slice = round.slice(filter);
  const auto& entries = round.entries();
  const std::vector<bool>& now = step.slice.in;
  std::string added, removed, changed;
  for (std::size_t p = 0; p < now.size(); ++p) {
    if (!now[p]) continue;
    const std::uint32_t q = entries.previousAt[p];
    if (q == kNowhere || q >= before.in.size() || !before.in[q]) {
      appendListed(added, entries.records[p]);
    } else if (!entries.changes[p].empty()) {
      appendListed(changed, entries.changes[p]);
    }
  }
  for (std::size_t q = 0; q < before.in.size() && q < entries.currentAt.size(); ++q) {
    if (!before.in[q]) continue;
    const std::uint32_t p = entries.currentAt[q];
    if (p == kNowhere || !now[p]) {
      appendListed(removed, std::to_string(round.previous->topics[q].TopicID));
    }
  }
  step.text = changeEvent(*round.publication, step.slice.size, added, removed, changed);
  return step;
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
  auto all = std::make_shared<Group>();
  all->all = true;
  groups_.emplace(std::string(), std::move(all));
  publications_.onPublished(
      [this](const Publication& current, const Publication*) { handOver(current); });
  sender_ = std::thread([this] { sendLoop(); });
  heart_ = std::thread([this] { beat(); });
}

EventHub::~EventHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  handed_.notify_all();
  done_.notify_all();
  sender_.join();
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
    const std::size_t was = changed.size();
    if (!changed.empty()) changed += ',';
    appendChange(changed, t, rate, previous->topics[found->second],
                 rateAt(*previous, found->second));
    if (changed.size() == was + 1) changed.resize(was);  // only the comma: it did not move
    before.erase(found);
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
  return changeEvent(current, current.topics.size(), added, removed, changed);
}

std::shared_ptr<EventHub::Round> EventHub::roundOf(
    const std::shared_ptr<const Publication>& publication) {
  auto& round = rounds_[publication->sequence];
  if (round) return round;
  round = std::make_shared<Round>();
  round->publication = publication;
  // Sequences may skip (a publication taken from elsewhere): the one before
  // is the latest kept below it.
  auto previous = rounds_.find(publication->sequence);
  if (previous != rounds_.begin()) {
    --previous;
    round->previous = previous->second->publication;
    round->previousSequence = previous->first;
  }
  return round;
}

void EventHub::handOver(const Publication& current) {
  // Only this thread publishes, and it has just swapped `current` in.
  auto published = publications_.load();
  if (!published || published->sequence != current.sequence) return;
  {
    std::lock_guard lock(mutex_);
    roundOf(published);
    pending_.push_back(current.sequence);
  }
  handed_.notify_one();
}

void EventHub::sendLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    handed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    const std::uint64_t sequence = pending_.front();
    lock.unlock();
    send(sequence);
    lock.lock();
    pending_.pop_front();
    sent_ = sequence;
    // What a later subscription may still ask for: the current slice's
    // change, and the previous publication it is worked out from.
    const auto sentRound = rounds_.find(sequence);
    const std::uint64_t keep =
        sentRound != rounds_.end() && sentRound->second->previousSequence != 0
            ? sentRound->second->previousSequence
            : sequence;
    std::erase_if(rounds_, [&](const auto& r) { return r.first < keep; });
    for (auto& [key, group] : groups_) {
      std::erase_if(group->changes, [&](const auto& c) { return c.first < sequence; });
    }
    done_.notify_all();
  }
}

void EventHub::advance(Group& group, std::uint64_t to) {
  for (auto next = rounds_.upper_bound(group.sliceAt); next != rounds_.end() && next->first <= to;
       ++next) {
    if (next->second->previousSequence != group.sliceAt) {
      // What came between is not kept: the slice as it is now, without the changes.
      group.slice = rounds_.at(to)->slice(group.filter);
      group.sliceAt = to;
      return;
    }
    Step step = stepOf(*next->second, group.filter, group.slice);
    group.slice = std::move(step.slice);
    group.sliceAt = next->first;
    group.changes[next->first] = fit(std::move(step.text), *next->second->publication);
  }
}

void EventHub::send(std::uint64_t sequence) {
  // What one group is sent of this publication, and to whom.
  struct Due {
    std::shared_ptr<Group> group;
    std::vector<std::shared_ptr<EventSink>> sinks;
    EventSink::Piece text;
    Slice before;  // the slice to step from, when it is to be worked out
    bool step = false;
  };
  std::vector<Due> deliveries;
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(mutex_);
    const auto found = rounds_.find(sequence);
    if (found == rounds_.end()) return;
    round = found->second;
    deliveries.reserve(groups_.size());
    for (auto& [key, group] : groups_) {
      Due d{group, {}, nullptr, {}, false};
      for (Subscriber& subscriber : group->subscribers) {
        // One who came after the publication was out was told of it already.
        if (subscriber.at >= sequence) continue;
        subscriber.at = sequence;
        d.sinks.push_back(subscriber.sink);
      }
      if (group->all) {
        const ChangeEvent* change = round->publication->document(key_);
        d.text = change != nullptr
                     ? change->text
                     : std::make_shared<const std::string>(reset(round->publication.get()));
      } else if (auto made = group->changes.find(sequence); made != group->changes.end()) {
        d.text = made->second;
      } else if (group->sliceAt == round->previousSequence) {
        d.before = group->slice;
        d.step = true;
      } else if (d.sinks.empty()) {
        continue;
      } else {
        d.text = std::make_shared<const std::string>(reset(round->publication.get()));
      }
      deliveries.push_back(std::move(d));
    }
  }
  // Each filter's slice worked out once, outside the lock, and its change
  // written at once: the loops send it while the next filter's is worked out.
  // Written outside the lock too: a write only queues, but there may be thousands.
  EventSink::Piece ending;
  for (Due& d : deliveries) {
    if (d.step) {
      Step step = stepOf(*round, d.group->filter, d.before);
      std::lock_guard lock(mutex_);
      Group& group = *d.group;
      if (group.sliceAt == round->previousSequence) {
        group.slice = std::move(step.slice);
        group.sliceAt = sequence;
        group.changes[sequence] = fit(std::move(step.text), *round->publication);
      }
      // A subscription may have worked it out meanwhile.
      const auto made = group.changes.find(sequence);
      d.text = made != group.changes.end()
                   ? made->second
                   : std::make_shared<const std::string>(reset(round->publication.get()));
    }
    for (const auto& sink : d.sinks) {
      if (sink->write(d.text) || sink->ended()) continue;
      if (!ending) ending = std::make_shared<const std::string>(reset(round->publication.get()));
      sink->end(ending);
    }
  }
  std::lock_guard lock(mutex_);
  sweep();
}

EventSink::Piece EventHub::fit(std::string text, const Publication& current) const {
  if (options_.maxEvent != 0 && text.size() > options_.maxEvent) text = reset(&current);
  return std::make_shared<const std::string>(std::move(text));
}

void EventHub::sweep() {
  for (auto it = groups_.begin(); it != groups_.end();) {
    listed_ -=
        std::erase_if(it->second->subscribers, [](const Subscriber& s) { return s.sink->gone(); });
    if (!it->second->all && it->second->subscribers.empty()) {
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

void EventHub::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t last = pending_.empty() ? sent_ : pending_.back();
  done_.wait(lock, [&] { return stopping_ || sent_ >= last; });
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
  if (listed_ + reserved_ >= options_.maxSubscribers) {
    sweep();
    if (listed_ + reserved_ >= options_.maxSubscribers) return std::nullopt;
  }
  ++reserved_;
  return Reservation(this);
}

void EventHub::subscribe(Reservation reservation, std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId, const TopicFilter& filter) {
  std::lock_guard lock(mutex_);
  reservation.hub_ = nullptr;
  --reserved_;
  // Taken under the lock that send() takes, so that the subscriber is told
  // of every publication after this one exactly once.
  const auto current = publications_.load();
  const std::string key = groupKey(filter);
  auto& group = groups_[key];
  std::shared_ptr<Round> round = current ? roundOf(current) : nullptr;
  if (!group) {
    group = std::make_shared<Group>();
    group->filter = filter;
    if (round) {
      group->slice = round->slice(filter);
      group->sliceAt = current->sequence;
    }
  } else if (!group->all && current) {
    advance(*group, current->sequence);
  }
  const bool resumes =
      current && !current->previousId.empty() && lastEventId && *lastEventId == current->previousId;
  EventSink::Piece first;
  if (!lastEventId || lastEventId->empty() || (current && *lastEventId == current->id)) {
    const std::size_t topics =
        group->all ? (current ? current->topics.size() : 0) : group->slice.size;
    first = std::make_shared<const std::string>(hello(current.get(), topics));
  } else if (resumes && group->all) {
    const ChangeEvent* change = current->document(key_);
    first = change != nullptr ? change->text
                              : std::make_shared<const std::string>(reset(current.get()));
  } else if (resumes) {
    // The very change the filter's live subscribers get, made once for all who resume.
    auto made = group->changes.find(current->sequence);
    const auto previous = rounds_.find(round->previousSequence);
    if (made == group->changes.end() && round->previousSequence != 0 && previous != rounds_.end()) {
      Step step = stepOf(*round, filter, previous->second->slice(filter));
      made = group->changes.emplace(current->sequence, fit(std::move(step.text), *current)).first;
    }
    first = made != group->changes.end()
                ? made->second
                : std::make_shared<const std::string>(reset(current.get()));
  } else {
    first = std::make_shared<const std::string>(reset(current.get()));
  }
  if (!sink->write(std::move(first))) return;  // gone already: nothing to keep
  group->subscribers.push_back(Subscriber{std::move(sink), current ? current->sequence : 0});
  ++listed_;
}

bool EventHub::subscribe(std::shared_ptr<EventSink> sink,
                         std::optional<std::string_view> lastEventId, const TopicFilter& filter) {
  auto reservation = reserve();
  if (!reservation) return false;
  subscribe(std::move(*reservation), std::move(sink), lastEventId, filter);
  return true;
}

std::size_t EventHub::subscribers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, group] : groups_) {
    count += static_cast<std::size_t>(
        std::count_if(group->subscribers.begin(), group->subscribers.end(),
                      [](const Subscriber& s) { return !s.sink->gone(); }));
  }
  return count;
}

std::size_t EventHub::filters() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(groups_.begin(), groups_.end(), [](const auto& g) {
    return std::any_of(g.second->subscribers.begin(), g.second->subscribers.end(),
                       [](const Subscriber& s) { return !s.sink->gone(); });
  }));
}

std::string EventHub::hello(const Publication* current, std::size_t topics) const {
  std::string data = "{\"publication\":";
  const std::string id = current ? current->id : std::string();
  if (current == nullptr) {
    data += "null,\"published_at\":null";
  } else {
    json::appendString(data, id);
    data += ",\"published_at\":";
    json::appendString(data, platform::text::formatUtcTime(current->publishedAt));
  }
  fmt::format_to(std::back_inserter(data), ",\"topics\":{},\"forum_web_url\":", topics);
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
    for (const auto& [key, group] : groups_) {
      for (const Subscriber& subscriber : group->subscribers) sinks.push_back(subscriber.sink);
    }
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
    sweep();
  }
}

}  // namespace dealfeed
