#include "events/events.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "fake_fetcher.hpp"
#include "feeds/feeds.hpp"
#include "ops/settings.hpp"
#include "platform/http/server.hpp"
#include "publication/filter.hpp"
#include "publication/publication.hpp"
#include "raw_client.hpp"
#include "service/service.hpp"
#include "test_clock.hpp"

namespace dealfeed {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;

// A subscriber that keeps what it was sent, with a queue of `room` pieces.
// One that `lingers` holds its place after its end until it lets go.
class Capture : public EventSink {
 public:
  explicit Capture(std::size_t room = 100, bool lingers = false) : room_(room), lingers_(lingers) {}
  bool write(Piece piece) override {
    std::lock_guard lock(mutex_);
    if (ended_ || gone_ || pieces_.size() >= room_) return false;
    buffers_.push_back(piece.get());
    pieces_.push_back(*piece);
    return true;
  }
  void end(Piece piece) override {
    std::lock_guard lock(mutex_);
    pieces_.push_back(*piece);
    ended_ = true;
    gone_ = gone_ || !lingers_;
  }
  bool ended() const override {
    std::lock_guard lock(mutex_);
    return ended_ || gone_;
  }
  bool gone() const override {
    std::lock_guard lock(mutex_);
    ++asked_;
    return gone_;
  }
  // How often the hub asked whether this one has gone.
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::vector<std::string> pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  // Where the bytes of each piece written were.
  std::vector<const std::string*> buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  void drain() {
    std::lock_guard lock(mutex_);
    pieces_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t room_;
  bool lingers_;
  std::vector<std::string> pieces_;
  std::vector<const std::string*> buffers_;
  bool ended_ = false;
  bool gone_ = false;
  mutable std::size_t asked_ = 0;
};

struct Event {
  std::string id, name;
  json::value data;
};

Event parse(const std::string& text) {
  Event e;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("id: ")) e.id = line.substr(4);
    if (line.starts_with("event: ")) e.name = line.substr(7);
    if (line.starts_with("data: ")) e.data = json::parse(line.substr(6));
  }
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
  return e;
}

Topic topic(std::uint64_t id, std::int64_t up, std::int64_t down, std::int64_t replies = 1) {
  Topic t;
  t.TopicID = id;
  t.ForumID = 9;
  t.Title = "Deal <" + std::to_string(id) + "> & more";
  t.Votes = {up, down};
  t.Score = up - down;
  t.Replies = replies;
  t.Views = 10;
  t.Offer = {"Shop", "https://shop.example.com/" + std::to_string(id)};
  return t;
}

const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798722000));

testing_support::TestClock stoppedAt(std::chrono::system_clock::time_point at) {
  testing_support::TestClock clock;
  clock.wall = [at] { return at; };
  return clock;
}

// A publication as Publications makes it, "test-<sequence>", with rates of
// the test's choosing (one per topic).
Publication publicationOf(std::uint64_t sequence, std::vector<Topic> topics,
                          std::vector<double> rates) {
  Publication p;
  p.sequence = sequence;
  p.id = "test-" + std::to_string(sequence);
  if (sequence > 1) p.previousId = "test-" + std::to_string(sequence - 1);
  p.topics = std::move(topics);
  p.scorePerHour = std::move(rates);
  p.publishedAt = kAt;
  return p;
}

class EventHubTest : public ::testing::Test {
 protected:
  // Out, and handed to the subscribers.
  void publish(std::vector<Topic> topics) {
    publications.publish(std::move(topics));
    hub.flush();
  }

  testing_support::TestClock clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "test"}};
  EventHub hub{publications, EventHub::Options{3, "https://forum.example.com", 1h}};
};

TEST_F(EventHubTest, AFirstSubscriberIsToldTheCurrentPublication) {
  auto before = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(before, std::nullopt));
  auto hello = parse(before->pieces().at(0));
  EXPECT_EQ(hello.name, "hello");
  EXPECT_EQ(hello.id, "");
  EXPECT_TRUE(hello.data.at("publication").is_null());

  publish({topic(1, 3, 1)});
  auto after = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(after, std::nullopt));
  hello = parse(after->pieces().at(0));
  EXPECT_EQ(hello.name, "hello");
  EXPECT_EQ(hello.id, "test-1");
  EXPECT_EQ(hello.data.at("publication"), "test-1");
  EXPECT_EQ(hello.data.at("topics"), 1);
  EXPECT_EQ(hello.data.at("forum_web_url"), "https://forum.example.com");
  EXPECT_EQ(hello.data.at("published_at"), "2026-12-31T13:00:00Z");

  // The subscriber from before the first publication got it as a change of everything.
  auto first = parse(before->pieces().at(1));
  EXPECT_EQ(first.name, "publication");
  EXPECT_TRUE(first.data.at("previous").is_null());
  EXPECT_EQ(first.data.at("added").as_array().size(), 1u);
}

TEST(EventChange, NamesWhatWasAddedRemovedAndChanged) {
  const Publication before =
      publicationOf(1, {topic(1, 3, 1), topic(2, 5, 0), topic(3, 1, 1)}, {1.0, 2.0, 0.0});
  const Publication after =
      publicationOf(2, {topic(4, 2, 0), topic(1, 9, 1), topic(3, 1, 1, 7)}, {12.345, 6.04, 0.0});
  const std::string text = EventHub::describeChange(after, &before);

  auto e = parse(text);
  EXPECT_EQ(e.name, "publication");
  EXPECT_EQ(e.id, "test-2");
  EXPECT_EQ(e.data.at("publication"), "test-2");
  EXPECT_EQ(e.data.at("previous"), "test-1");
  EXPECT_EQ(e.data.at("topics"), 3);
  const auto& added = e.data.at("added").as_array();
  ASSERT_EQ(added.size(), 1u);
  // A whole record as the list writes it, HTML-safe escapes included, and
  // its rate to the hundredth and its price after the list's keys: the form of every surface.
  std::string record = toJSON(topic(4, 2, 0));
  record.pop_back();
  EXPECT_NE(text.find("\"added\":[" + record + ",\"score_per_hour\":12.35,\"price\":null}]"),
            std::string::npos)
      << text;
  EXPECT_FALSE(e.data.as_object().contains("added_score_per_hour"));
  EXPECT_EQ(json::serialize(e.data.at("removed")), "[2]");
  const auto& changed = e.data.at("changed").as_array();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].at("topic_id"), 1);
  EXPECT_EQ(changed[0].at("score"), 8);
  EXPECT_EQ(changed[0].at("Votes").at("total_up"), 9);
  EXPECT_EQ(changed[0].at("score_per_hour").to_number<double>(), 6.04);
  EXPECT_EQ(changed[1].at("topic_id"), 3);
  EXPECT_EQ(changed[1].at("total_replies"), 7);
}

TEST(EventChange, ARateThatMovesOnlyInItsHundredthsIsNoChange) {
  const Publication first = publicationOf(1, {topic(1, 3, 1)}, {2.01});
  const Publication second = publicationOf(2, {topic(1, 3, 1)}, {2.04});
  const Publication third = publicationOf(3, {topic(1, 3, 1)}, {2.5});
  auto quiet = parse(EventHub::describeChange(second, &first));
  EXPECT_TRUE(quiet.data.at("changed").as_array().empty());
  auto moved = parse(EventHub::describeChange(third, &second));
  EXPECT_EQ(moved.data.at("changed").as_array().size(), 1u);
}

// Whatever a subscriber is first sent, it then hears of each later
// publication once: the resumed change is the very one the live ones got.
TEST(EventHubResume, AReconnectingSubscriberGetsJustTheChangeOrAReset) {
  struct Case {
    std::optional<std::string_view> lastEventId;
    std::string name, id;
  } cases[] = {
      {"test-1", "publication", "test-2"},  // the previous publication: just the change
      {"test-2", "hello", "test-2"},        // up to date
      {std::nullopt, "hello", "test-2"},   {"", "hello", "test-2"},
      {"test-0", "reset", "test-2"},   // older than the previous one
      {"test-3", "reset", "test-2"},   // not published (yet)
      {"other-7", "reset", "test-2"},  // another process's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lastEventId.value_or("(none)")));
    auto clock = stoppedAt(kAt);
    Publications publications{Publications::Options{&clock, "test"}};
    EventHub one{publications, EventHub::Options{3, "", 1h}};
    publications.publish({topic(1, 3, 1)});
    auto live = std::make_shared<Capture>();
    ASSERT_TRUE(one.subscribe(live, std::nullopt));
    publications.publish({topic(1, 4, 1)});
    auto sink = std::make_shared<Capture>();
    ASSERT_TRUE(one.subscribe(sink, c.lastEventId));
    publications.publish({topic(1, 5, 1)});
    one.flush();

    const auto pieces = sink->pieces();
    ASSERT_EQ(pieces.size(), 2u);
    auto e = parse(pieces[0]);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.id, c.id);
    if (c.name == "publication") {
      EXPECT_EQ(e.data.at("changed").as_array().size(), 1u);
      EXPECT_EQ(pieces[0], live->pieces().at(1));
    }
    auto next = parse(pieces[1]);
    EXPECT_EQ(next.name, "publication");
    EXPECT_EQ(next.id, "test-3");
    EXPECT_EQ(next.data.at("previous"), "test-2");
  }
}

TopicFilter filterOf(std::string_view query) {
  auto parsed = parseTopicFilter(query);
  EXPECT_TRUE(std::holds_alternative<TopicFilter>(parsed)) << query;
  return std::get<TopicFilter>(parsed);
}

Topic titled(std::uint64_t id, std::string title, std::int64_t up, std::int64_t replies = 1) {
  Topic t = topic(id, up, 0, replies);
  t.Title = std::move(title);
  return t;
}

std::string idsOf(const json::value& list) {
  std::string out;
  for (const auto& item : list.as_array()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(item.is_object() ? item.at("topic_id").to_number<std::uint64_t>()
                                           : item.to_number<std::uint64_t>());
  }
  return out;
}

// A filtered subscriber hears of its slice alone: topics that come into it,
// new or now passing, as whole records; those that leave it, gone or no
// longer passing, by id; changes of those that stay. Beside it, one without
// a filter gets the whole list's change, byte for byte.
TEST(EventHubSlice, AFilteredSubscriberHearsOfItsSliceAlone) {
  auto clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "slice"}};
  EventHub hub{publications, EventHub::Options{4, "", 1h}};
  auto all = std::make_shared<Capture>();
  auto chairs = std::make_shared<Capture>();
  auto top = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(all, std::nullopt));
  ASSERT_TRUE(hub.subscribe(chairs, std::nullopt, filterOf("q=chair&min_score=5")));
  ASSERT_TRUE(hub.subscribe(top, std::nullopt, filterOf("order=score&limit=2")));
  struct Step {
    std::vector<Topic> topics;
    // What each filtered one hears: added, removed, changed ids, and the slice's size.
    std::string added, removed, changed;
    int topics_in_slice;
    std::string topAdded, topRemoved, topChanged;
  } steps[] = {
      {{titled(1, "Oak chair", 9), titled(2, "Chair, folding", 3), titled(3, "Lamp", 20)},
       "1",
       "",
       "",
       1,
       "1 3",
       "",
       ""},
      // 2 passes now; 1 moves; 3 (not a chair) moves.
      {{titled(1, "Oak chair", 10), titled(2, "Chair, folding", 6), titled(3, "Lamp", 21)},
       "2",
       "",
       "1",
       2,
       "",
       "",
       "1 3"},
      // 2 falls below; 1 is gone; 4 comes new and passes; 5 comes new and does not.
      {{titled(2, "Chair, folding", 4), titled(3, "Lamp", 21), titled(4, "Red chair", 7),
        titled(5, "Chair", 1)},
       "4",
       "1 2",
       "",
       1,
       "4",
       "1",
       ""},
      // A change outside the slice is no event's business but the whole list's.
      {{titled(2, "Chair, folding", 4, 9), titled(3, "Lamp", 21), titled(4, "Red chair", 7),
        titled(5, "Chair", 1)},
       "",
       "",
       "",
       1,
       "",
       "",
       ""},
  };
  std::shared_ptr<const Publication> previous;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("publication " + std::to_string(i + 1));
    auto current = publications.publish(steps[i].topics);
    hub.flush();
    EXPECT_EQ(all->pieces().at(i + 1), EventHub::describeChange(*current, previous.get()));
    const auto chair = parse(chairs->pieces().at(i + 1));
    EXPECT_EQ(chair.name, "publication");
    EXPECT_EQ(chair.id, current->id);
    EXPECT_EQ(chair.data.at("previous"),
              previous ? json::value(previous->id) : json::value(nullptr));
    EXPECT_EQ(idsOf(chair.data.at("added")), steps[i].added);
    EXPECT_EQ(idsOf(chair.data.at("removed")), steps[i].removed);
    EXPECT_EQ(idsOf(chair.data.at("changed")), steps[i].changed);
    EXPECT_EQ(chair.data.at("topics"), steps[i].topics_in_slice);
    const auto best = parse(top->pieces().at(i + 1));
    EXPECT_EQ(idsOf(best.data.at("added")), steps[i].topAdded);
    EXPECT_EQ(idsOf(best.data.at("removed")), steps[i].topRemoved);
    EXPECT_EQ(idsOf(best.data.at("changed")), steps[i].topChanged);
    EXPECT_EQ(best.data.at("topics"), 2);
    previous = current;
  }
  // An added record is the list's, as the whole list's event has it.
  const auto first = parse(chairs->pieces().at(1));
  std::string record = toJSON(titled(1, "Oak chair", 9));
  record.pop_back();
  EXPECT_NE(chairs->pieces().at(1).find("\"added\":[" + record + ",\"score_per_hour\":"),
            std::string::npos)
      << chairs->pieces().at(1);

  // A newcomer's hello counts its slice.
  auto late = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(late, std::nullopt, filterOf("q=chair")));
  const auto hello = parse(late->pieces().at(0));
  EXPECT_EQ(hello.name, "hello");
  EXPECT_EQ(hello.data.at("topics"), 3);
}

// Subscribers of one filter, however spelt, share each event's buffer; a
// filter's state goes with its last subscriber.
TEST(EventHubSlice, OneFilterIsOneEventForAllItsSubscribers) {
  auto clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "share"}};
  EventHub hub{publications, EventHub::Options{8, "", 1h}};
  const char* spellings[] = {"q=chair&min_score=2", "min_score=2&q=CHAIR",
                             "q=chair+chair&min_score=2"};
  std::vector<std::shared_ptr<Capture>> same;
  for (const char* query : spellings) {
    same.push_back(std::make_shared<Capture>());
    ASSERT_TRUE(hub.subscribe(same.back(), std::nullopt, filterOf(query)));
  }
  auto other = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(other, std::nullopt, filterOf("q=lamp")));
  // Without a limit the order selects nothing: the whole list's group.
  auto ordered = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(ordered, std::nullopt, filterOf("order=score")));
  EXPECT_EQ(hub.filters(), 3u);

  publications.publish({titled(1, "Chair", 5), titled(2, "Lamp", 5)});
  publications.publish({titled(1, "Chair", 6), titled(2, "Lamp", 6)});
  hub.flush();
  for (const auto& sink : same) {
    ASSERT_EQ(sink->buffers().size(), 3u);
    EXPECT_EQ(sink->buffers()[1], same[0]->buffers()[1]);
    EXPECT_EQ(sink->buffers()[2], same[0]->buffers()[2]);
  }
  EXPECT_NE(other->pieces().at(2), same[0]->pieces().at(2));
  EXPECT_EQ(idsOf(parse(ordered->pieces().at(1)).data.at("added")), "1 2");

  for (const auto& sink : same) sink->leave();
  publications.publish({titled(1, "Chair", 7), titled(2, "Lamp", 7)});
  hub.flush();
  EXPECT_EQ(hub.filters(), 2u);
  // Back again, it starts from the current slice.
  auto again = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(again, std::nullopt, filterOf("q=chair&min_score=2")));
  publications.publish({titled(1, "Chair", 8), titled(2, "Lamp", 8)});
  hub.flush();
  const auto change = parse(again->pieces().at(1));
  EXPECT_EQ(idsOf(change.data.at("added")), "");
  EXPECT_EQ(idsOf(change.data.at("changed")), "1");
}

// Resuming with a filter gets that filter's change, the very bytes its live
// subscribers got, whether or not any were there to make it.
TEST(EventHubSlice, AResumeGetsTheFiltersOwnChange) {
  struct Case {
    bool liveSubscriber;
    std::string lastEventId, name;
  } cases[] = {
      {true, "resume-1", "publication"},
      {false, "resume-1", "publication"},
      {true, "resume-2", "hello"},
      {false, "resume-0", "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastEventId + (c.liveSubscriber ? " beside a live one" : " alone"));
    auto clock = stoppedAt(kAt);
    Publications publications{Publications::Options{&clock, "resume"}};
    EventHub hub{publications, EventHub::Options{3, "", 1h}};
    const TopicFilter chairs = filterOf("q=chair");
    auto live = std::make_shared<Capture>();
    if (c.liveSubscriber) {
      ASSERT_TRUE(hub.subscribe(live, std::nullopt, chairs));
    }
    publications.publish({titled(1, "Chair", 3), titled(2, "Lamp", 1)});
    publications.publish({titled(1, "Chair", 4), titled(3, "Stool chair", 1)});
    hub.flush();
    auto resumed = std::make_shared<Capture>();
    ASSERT_TRUE(hub.subscribe(resumed, c.lastEventId, chairs));
    const auto first = parse(resumed->pieces().at(0));
    EXPECT_EQ(first.name, c.name);
    EXPECT_EQ(first.id, "resume-2");
    if (c.name == "publication") {
      EXPECT_EQ(idsOf(first.data.at("added")), "3");
      EXPECT_EQ(idsOf(first.data.at("changed")), "1");
      EXPECT_EQ(idsOf(first.data.at("removed")), "");
      if (c.liveSubscriber) {
        EXPECT_EQ(resumed->buffers().at(0), live->buffers().at(2));
      }
    }
    publications.publish({titled(3, "Stool chair", 2)});
    hub.flush();
    const auto next = parse(resumed->pieces().at(1));
    EXPECT_EQ(next.id, "resume-3");
    EXPECT_EQ(idsOf(next.data.at("removed")), "1");
    EXPECT_EQ(idsOf(next.data.at("changed")), "3");
  }
}

// Listeners run in the order added: one added before the hub's runs once a
// publication is out but before the hub has sent its change. Whoever
// subscribes then is told of that publication by its first event alone.
class EventHubBetweenSwapAndSend : public ::testing::Test {
 protected:
  EventHubBetweenSwapAndSend() {
    publications.onPublished([this](const Publication& current, const Publication*) {
      if (duringSwap) duringSwap(current);
    });
    hub.emplace(publications, EventHub::Options{16, "", 1h});
  }

  testing_support::TestClock clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "test"}};
  std::function<void(const Publication&)> duringSwap;
  std::optional<EventHub> hub;
};

TEST_F(EventHubBetweenSwapAndSend, ASubscriberIsToldOfThatPublicationOnce) {
  publications.publish({topic(1, 3, 1)});
  // One of the whole list, one of a filter that already has its slice, and
  // one of a filter that comes first in that window.
  const TopicFilter filters[] = {{}, filterOf("q=deal"), filterOf("min_score=1")};
  std::vector<std::shared_ptr<Capture>> early;
  for (const auto& filter : filters) {
    if (filter.minScore) continue;
    early.push_back(std::make_shared<Capture>());
    ASSERT_TRUE(hub->subscribe(early.back(), std::nullopt, filter));
  }
  struct Case {
    std::optional<std::string_view> lastEventId;
    std::string name;
  } cases[] = {
      {std::nullopt, "hello"},
      {"test-2", "hello"},
      {"test-1", "publication"},
      {"other-1", "reset"},
  };
  std::vector<std::vector<std::shared_ptr<Capture>>> sinks(std::size(filters));
  duringSwap = [&](const Publication& current) {
    if (current.sequence != 2) return;
    for (std::size_t f = 0; f < std::size(filters); ++f) {
      for (const auto& c : cases) {
        sinks[f].push_back(std::make_shared<Capture>());
        EXPECT_TRUE(hub->subscribe(sinks[f].back(), c.lastEventId, filters[f]));
      }
    }
  };
  publications.publish({topic(1, 4, 1), topic(2, 5, 0)});
  publications.publish({topic(1, 5, 1), topic(2, 6, 0)});
  hub->flush();

  for (std::size_t f = 0; f < std::size(filters); ++f) {
    SCOPED_TRACE("filter " + filters[f].canonicalQuery());
    // hello, test-2, test-3; for the late filter, what its first resumer got.
    const std::vector<std::string> live =
        f < early.size() ? early[f]->pieces() : sinks[f][0]->pieces();
    ASSERT_EQ(live.size(), f < early.size() ? 3u : 2u);
    ASSERT_EQ(sinks[f].size(), std::size(cases));
    for (std::size_t i = 0; i < sinks[f].size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].lastEventId.value_or("(none)")));
      const auto pieces = sinks[f][i]->pieces();
      ASSERT_EQ(pieces.size(), 2u);
      auto first = parse(pieces[0]);
      EXPECT_EQ(first.name, cases[i].name);
      EXPECT_EQ(first.id, "test-2");
      EXPECT_EQ(first.data.at("publication"), "test-2");
      if (first.name == "publication") {
        EXPECT_EQ(idsOf(first.data.at("added")), "2");
        EXPECT_EQ(idsOf(first.data.at("changed")), "1");
        if (f < early.size()) {
          EXPECT_EQ(pieces[0], live[1]);
        }
      }
      EXPECT_EQ(pieces[1], live.back());
      EXPECT_EQ(idsOf(parse(pieces[1]).data.at("changed")), "1 2");
    }
  }
}

// Subscribers come from several threads while publications go out on
// another, each round all at once: whatever each is first told, every later
// publication reaches it once, in order; with a filter as without, where
// each publication steps the filter's slice while subscriptions step it too.
void eachLaterPublicationReachesEverySubscriberOnce(const TopicFilter& filter) {
  constexpr std::size_t kThreads = 4, kRounds = 100;
  constexpr std::uint64_t kPublications = kRounds;
  Publications publications{Publications::Options{&platform::sys::Clock::system(), "race"}};
  EventHub hub{publications, EventHub::Options{kThreads * kRounds, "", 1h}};
  struct Joined {
    std::shared_ptr<Capture> sink;
    std::optional<std::string> lastEventId;
  };
  std::vector<std::vector<Joined>> joined(kThreads);
  std::barrier round(kThreads + 1);
  std::vector<std::thread> subscribing;
  for (std::size_t t = 0; t < kThreads; ++t) {
    subscribing.emplace_back([&, t] {
      for (std::size_t i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();
        // Resuming from what was just current, or from the one before it:
        // by the time it subscribes, another may be out.
        const auto seen = publications.load();
        Joined one{std::make_shared<Capture>(kPublications + 1), std::nullopt};
        if ((i + t) % 3 == 1 && seen) one.lastEventId = seen->id;
        if ((i + t) % 3 == 2 && seen) one.lastEventId = seen->previousId;
        hub.subscribe(one.sink, one.lastEventId, filter);
        joined[t].push_back(std::move(one));
      }
    });
  }
  for (std::uint64_t i = 1; i <= kPublications; ++i) {
    round.arrive_and_wait();
    publications.publish({topic(1, static_cast<std::int64_t>(i), 0)});
  }
  for (auto& thread : subscribing) thread.join();
  hub.flush();

  const auto sequenceOf = [](const std::string& id) -> std::uint64_t {
    return id.empty() ? 0 : std::stoull(id.substr(std::string_view("race-").size()));
  };
  for (const auto& group : joined) {
    for (const Joined& one : group) {
      const auto pieces = one.sink->pieces();
      ASSERT_FALSE(pieces.empty());
      const auto first = parse(pieces[0]);
      const std::string last = one.lastEventId.value_or("");
      SCOPED_TRACE("resuming from \"" + last + "\", first " + first.name + " " + first.id);
      const std::uint64_t at = sequenceOf(first.id);
      if (first.name == "publication") {
        EXPECT_EQ(first.data.at("previous"), json::value(last));
      } else if (first.name == "hello") {
        EXPECT_TRUE(last.empty() || last == first.id);
      } else {
        EXPECT_EQ(first.name, "reset");
        EXPECT_NE(last, first.id);
        EXPECT_NE(last, "race-" + std::to_string(at - 1));
      }
      ASSERT_EQ(pieces.size(), kPublications - at + 1);
      for (std::size_t k = 1; k < pieces.size(); ++k) {
        const auto e = parse(pieces[k]);
        EXPECT_EQ(e.name, "publication");
        EXPECT_EQ(e.id, "race-" + std::to_string(at + k));
      }
    }
  }
}

TEST(EventHubConcurrent, EachLaterPublicationReachesEverySubscriberOnce) {
  eachLaterPublicationReachesEverySubscriberOnce({});
}

TEST(EventHubConcurrent, EachLaterPublicationReachesEveryFilteredSubscriberOnce) {
  eachLaterPublicationReachesEverySubscriberOnce(filterOf("q=deal"));
}

// A change that no stream could queue whole is a reset, live and on resume;
// the next one that fits goes out as a change again.
TEST(EventHubLongChange, IsSentAsAReset) {
  auto clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "long"}};
  EventHub hub{publications, EventHub::Options{3, "", 1h, 600}};
  std::vector<Topic> none, many, moved;
  for (std::uint64_t id = 1; id <= 20; ++id) many.push_back(topic(id, 1, 0));
  moved = many;
  moved[0].Votes.Up = 2;
  publications.publish(none);
  auto live = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(live, std::nullopt));
  publications.publish(many);
  auto resuming = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(resuming, "long-1"));
  publications.publish(moved);
  hub.flush();
  auto pieces = live->pieces();
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& [piece, name, id] : {std::tuple{pieces[1], "reset", "long-2"},
                                        std::tuple{resuming->pieces().at(0), "reset", "long-2"},
                                        std::tuple{pieces[2], "publication", "long-3"}}) {
    auto e = parse(piece);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.id, id);
  }
  EXPECT_LE(pieces[2].size(), 600u);
  EXPECT_FALSE(live->gone());
}

TEST_F(EventHubTest, ASubscriberWhoseQueueIsFullGetsResetAndIsEndedWhileOthersGoOn) {
  auto slow = std::make_shared<Capture>(2);
  auto fast = std::make_shared<Capture>();
  hub.subscribe(slow, std::nullopt);
  hub.subscribe(fast, std::nullopt);
  for (int i = 1; i <= 3; ++i) publish({topic(1, i, 0)});
  auto pieces = slow->pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(parse(pieces.back()).name, "reset");
  EXPECT_TRUE(slow->gone());
  EXPECT_EQ(fast->pieces().size(), 4u);
  EXPECT_EQ(hub.subscribers(), 1u);
}

// One publication is one buffer, which every subscriber is handed as it is.
TEST_F(EventHubTest, EverySubscriberGetsTheSameBufferOfAnEvent) {
  std::vector<std::shared_ptr<Capture>> sinks;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(std::make_shared<Capture>());
    ASSERT_TRUE(hub.subscribe(sinks.back(), std::nullopt));
  }
  publish({topic(1, 3, 1)});
  publish({topic(1, 4, 1)});
  for (const auto& sink : sinks) {
    ASSERT_EQ(sink->buffers().size(), 3u);  // hello and two publications
    EXPECT_EQ(sink->buffers()[1], sinks[0]->buffers()[1]);
    EXPECT_EQ(sink->buffers()[2], sinks[0]->buffers()[2]);
    EXPECT_EQ(parse(sink->pieces()[2]).id, "test-2");
  }
  EXPECT_NE(sinks[0]->buffers()[1], sinks[0]->buffers()[2]);
}

// A subscriber ended with `reset` still holds its connection until its last
// word is out: it counts against the cap until the connection lets go.
TEST_F(EventHubTest, AnEndedSubscriberHoldsItsPlaceUntilItsConnectionLetsGo) {
  auto slow = std::make_shared<Capture>(1, true);
  ASSERT_TRUE(hub.subscribe(slow, std::nullopt));
  ASSERT_TRUE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));
  publish({topic(1, 3, 1)});  // past the slow one's room: it is ended
  ASSERT_TRUE(slow->ended());
  EXPECT_EQ(parse(slow->pieces().back()).name, "reset");
  ASSERT_TRUE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));  // the third place
  EXPECT_FALSE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));
  publish({topic(1, 4, 1)});  // nothing more is written to it, nor is it ended again
  EXPECT_EQ(slow->pieces().size(), 2u);
  slow->leave();
  EXPECT_TRUE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));
}

TEST_F(EventHubTest, TheCapCountsOnlySubscribersStillThere) {
  std::vector<std::shared_ptr<Capture>> sinks;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(std::make_shared<Capture>());
    ASSERT_TRUE(hub.subscribe(sinks.back(), std::nullopt));
  }
  auto late = std::make_shared<Capture>();
  EXPECT_FALSE(hub.subscribe(late, std::nullopt));
  EXPECT_TRUE(late->pieces().empty());
  sinks[0]->leave();
  EXPECT_TRUE(hub.subscribe(late, std::nullopt));
}

// Thousands subscribe at once after a restart: below the cap, a subscription
// looks at none of the others (which would make them quadratic).
TEST(EventHubMany, SubscribingBelowTheCapLooksAtNoOne) {
  Publications publications{Publications::Options{&platform::sys::Clock::system(), "many"}};
  EventHub hub{publications, EventHub::Options{1000, "", 1h}};
  std::vector<std::shared_ptr<Capture>> sinks;
  for (int i = 0; i < 999; ++i) {
    sinks.push_back(std::make_shared<Capture>());
    ASSERT_TRUE(hub.subscribe(sinks.back(), std::nullopt));
  }
  EXPECT_EQ(sinks.front()->asked(), 0u);
  sinks.front()->leave();
  ASSERT_TRUE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));  // the last place
  ASSERT_TRUE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));  // the one left free
  EXPECT_FALSE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));
}

TEST_F(EventHubTest, AHeldPlaceCountsUntilFilledOrDropped) {
  auto first = hub.reserve();
  auto second = hub.reserve();
  auto third = hub.reserve();
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(hub.reserve());  // three held of three
  first.reset();                // dropped unfilled: given back
  auto sink = std::make_shared<Capture>();
  ASSERT_TRUE(hub.subscribe(sink, std::nullopt));
  EXPECT_FALSE(hub.subscribe(std::make_shared<Capture>(), std::nullopt));
  hub.subscribe(std::move(*second), std::make_shared<Capture>(), std::nullopt);
  second.reset();  // moved from: gives nothing back
  EXPECT_FALSE(hub.reserve());
  EXPECT_EQ(hub.subscribers(), 2u);
}

TEST(EventHubHeartbeat, IdleStreamsGetACommentLine) {
  Publications publications{Publications::Options{&platform::sys::Clock::system(), "beat"}};
  EventHub hub{publications, EventHub::Options{2, "", 20ms}};
  auto sink = std::make_shared<Capture>();
  hub.subscribe(sink, std::nullopt);
  for (int i = 0; i < 500 && sink->pieces().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto pieces = sink->pieces();
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], ": keep-alive\n\n");
}

// The service as start-up wires it: EVENTS_MAX_CLIENTS caps the hub, and
// each publication reaches subscribers with the rates the feeds show for
// that very list.
TEST(ServiceEvents, EachPublicationReachesSubscribersWithTheFeedsRates) {
  Settings settings;
  settings.ForumAPIURL = "http://forum.test";
  settings.ForumWebURL = "https://forum.example.com";
  settings.RedirectRulesURL = "http://rules.test/redirects.json";
  settings.EventsMaxClients = 5;
  testing_support::FakeFetcher upstream;
  auto at = kAt;
  testing_support::TestClock clock;
  clock.wall = [&at] { return at; };
  http::ServeMux mux;
  Service service({.settings = settings, .upstream = upstream, .clock = &clock, .mux = &mux});
  ASSERT_NE(service.events, nullptr);
  EXPECT_EQ(service.events->maxSubscribers(), 5u);

  Topic t = topic(7, 10, 0);
  t.PostTime = "2026-12-31T12:00:00Z";  // an hour before kAt
  service.publications.publish({t});
  auto sink = std::make_shared<Capture>();
  ASSERT_TRUE(service.events->subscribe(sink, std::nullopt));
  EXPECT_EQ(parse(sink->pieces().at(0)).data.at("forum_web_url"), "https://forum.example.com");

  at += 30min;
  t.Votes.Up = 40;
  t.Score = 40;
  service.publications.publish({t});
  service.events->flush();
  auto change = parse(sink->pieces().at(1));
  ASSERT_EQ(change.name, "publication");
  const auto& changed = change.data.at("changed").as_array().at(0).as_object();
  const double expected = service.feeds.current()->index.scorePerHour.at(0);
  EXPECT_NE(expected, 0.0);
  EXPECT_NEAR(changed.at("score_per_hour").to_number<double>(), expected, 0.005);
  EXPECT_EQ(changed.at("score"), 40);
}

// The hub on the server's streams, over the wire: what the handler answers,
// the events as they come, a subscriber that leaves making room.
TEST(EventsOnTheServer, SubscribersGetTheirEventsAndThoseOverTheCapA503) {
  using testing_support::RawConnection;
  auto clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "wire"}};
  auto hub = std::make_shared<EventHub>(publications, EventHub::Options{2, "", 1h});
  http::ServeMux mux;
  serveEvents(mux, hub,
              std::get<http::CorsPolicy>(http::parseCorsPolicy("https://board.example.com")));
  http::ServerOptions options;
  options.threads = 2;
  http::Server server([&mux](http::Request& r, http::Responder w) { mux.serve(r, std::move(w)); },
                      options);
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread serving([&server] { server.serve(); });
  publications.publish({topic(1, 3, 1)});

  const std::string request =
      "GET /events HTTP/1.1\r\nHost: board.example.com\r\nOrigin: "
      "https://board.example.com\r\n\r\n";
  // What a connection has received once `wanted` is among it (or the wait is over).
  auto readUntil = [](RawConnection& c, std::string& got, std::string_view wanted) {
    for (int i = 0; i < 300 && got.find(wanted) == std::string::npos; ++i) {
      got += c.receive(100ms);
      if (c.end() != RawConnection::End::Open) break;
    }
    return got.find(wanted) != std::string::npos;
  };
  std::optional<RawConnection> first(std::in_place, server.port());
  RawConnection second(server.port());
  std::string one, two;
  ASSERT_TRUE(first->send(request) && second.send(request));
  ASSERT_TRUE(readUntil(*first, one, "event: hello\ndata: {\"publication\":\"wire-1\""));
  ASSERT_TRUE(readUntil(second, two, "event: hello"));
  EXPECT_NE(one.find("Content-Type: text/event-stream\r\n"), std::string::npos) << one;
  EXPECT_NE(one.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(one.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(one.find("Access-Control-Allow-Origin: https://board.example.com\r\n"),
            std::string::npos);
  EXPECT_NE(one.find("Vary: Origin\r\n"), std::string::npos);

  const std::string refused = testing_support::roundTrip(
      server.port(), "GET /events HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  auto answers = testing_support::parseResponses(refused);
  ASSERT_EQ(answers.size(), 1u) << refused;
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].header("Retry-After"), "10");
  EXPECT_EQ(answers[0].body, R"({"error":"Too many subscribers"})");

  publications.publish({topic(1, 4, 1), topic(2, 1, 0)});
  EXPECT_TRUE(readUntil(*first, one, "id: wire-2\nevent: publication"));
  EXPECT_TRUE(readUntil(second, two, "\"added\":[{\"topic_id\":2"));

  // The server notices a subscriber that has gone; its place comes free.
  first.reset();
  std::string late;
  for (int i = 0; i < 100; ++i) {
    RawConnection newcomer(server.port());
    late.clear();
    ASSERT_TRUE(newcomer.send(request));
    ASSERT_TRUE(readUntil(newcomer, late, "\r\n\r\n"));
    if (late.starts_with("HTTP/1.1 200 ")) {
      EXPECT_TRUE(readUntil(newcomer, late, "event: hello")) << late;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(late.starts_with("HTTP/1.1 200 ")) << late;
  server.stop();
  serving.join();
}

// /events reads the feeds' parameters: a bad one is a 400 naming it, before
// any place is taken; a good one is the stream's filter.
TEST(EventsOnTheServer, TheQueryIsTheStreamsFilter) {
  using testing_support::RawConnection;
  auto clock = stoppedAt(kAt);
  Publications publications{Publications::Options{&clock, "query"}};
  auto hub = std::make_shared<EventHub>(publications, EventHub::Options{1, "", 1h});
  http::ServeMux mux;
  serveEvents(mux, hub);
  http::ServerOptions options;
  options.threads = 1;
  http::Server server([&mux](http::Request& r, http::Responder w) { mux.serve(r, std::move(w)); },
                      options);
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread serving([&server] { server.serve(); });
  publications.publish({titled(1, "Oak chair", 60), titled(2, "Chair", 10), titled(3, "Lamp", 90)});

  struct Bad {
    std::string query, named;
  } bad[] = {
      {"min_score=lots", "min_score"}, {"q=chair&limit=0", "limit"}, {"order=loud", "order"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    const auto answers = testing_support::parseResponses(testing_support::roundTrip(
        server.port(),
        "GET /events?" + c.query + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_NE(answers[0].body.find(c.named), std::string::npos) << answers[0].body;
  }
  EXPECT_EQ(hub->subscribers(), 0u);

  RawConnection stream(server.port());
  ASSERT_TRUE(stream.send("GET /events?q=chair&min_score=50 HTTP/1.1\r\nHost: b\r\n\r\n"));
  std::string got;
  const auto readUntil = [&](std::string_view wanted) {
    for (int i = 0; i < 300 && got.find(wanted) == std::string::npos; ++i) {
      got += stream.receive(100ms);
      if (stream.end() != RawConnection::End::Open) break;
    }
    return got.find(wanted) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("\"topics\":1,")) << got;
  publications.publish({titled(1, "Oak chair", 40), titled(2, "Chair", 70), titled(3, "Lamp", 95)});
  ASSERT_TRUE(readUntil("id: query-2\n")) << got;
  ASSERT_TRUE(readUntil("]}\n\n")) << got;
  const std::size_t from = got.find("id: query-2\n");
  const auto change = parse(got.substr(from, got.find("\n\n", from) + 2 - from));
  EXPECT_EQ(idsOf(change.data.at("added")), "2");
  EXPECT_EQ(idsOf(change.data.at("removed")), "1");
  EXPECT_EQ(idsOf(change.data.at("changed")), "");
  server.stop();
  serving.join();
}

TEST(EventsCap, AQuarterOfTheConnectionCapByDefault) {
  EXPECT_EQ(eventsCap(7, 1000), 7u);
  EXPECT_EQ(eventsCap(0, 1000), 250u);
  EXPECT_EQ(eventsCap(0, 3), 1u);
  EXPECT_EQ(eventsCap(0, 0), std::clamp<std::size_t>(http::defaultMaxConnections() / 4, 1,
                                                     kEventsMemory / (64 * 1024)));
}

// However many descriptors there are, full queues of the default cap's
// subscribers fit in kEventsMemory; a configured cap is taken as it is.
TEST(EventsCap, BoundedByWhatFullQueuesWouldHold) {
  const struct {
    std::size_t configured, connections, queue, cap;
  } cases[] = {
      {0, 524288, 64 * 1024, kEventsMemory / (64 * 1024)},
      {0, 524288, 1024 * 1024, kEventsMemory / (1024 * 1024)},
      {0, 4000, 64 * 1024, 1000},
      {0, 4000, kEventsMemory * 2, 1},
      {200000, 524288, 64 * 1024, 200000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventsCap(c.configured, c.connections, c.queue), c.cap)
        << c.configured << " " << c.connections << " " << c.queue;
  }
}

}  // namespace
}  // namespace dealfeed
