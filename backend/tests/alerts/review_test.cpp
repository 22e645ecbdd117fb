// The alerts' engine where messages were lost or sent twice: a digest's topic
// matched once its window's message is under way, a stop with messages
// claimed, the give-up time, a claim that lapsed while the store was away.
// Linked into the engine tests' binary, whose PostgreSQL it shares.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "alerts/alerts.hpp"
#include "alerts/outbox.hpp"
#include "fakes.hpp"
#include "kept_store.hpp"
#include "postgres.hpp"
#include "scratch_dir.hpp"

namespace dealfeed::alerts {
namespace {

using namespace std::chrono_literals;
namespace client = platform::client;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
using testing_support::ScratchDir;

class ReviewStore : public KeptStore {
 protected:
  std::unique_ptr<Outbox> outbox() const {
    return address_ ? storeOutbox(*address_) : memoryOutbox();
  }
};

// --- a digest's late topics ---------------------------------------------------

constexpr std::int64_t kWindowEnd = 1'798'762'200'000;  // 2027-01-01 00:10 UTC
constexpr std::int64_t kLease = 300'000;
const std::string kDesks = "json://hooks.example.com/desks";

NewMatch deskMatch(const std::string& id) {
  NewMatch m;
  m.rule = "desk digest";
  m.topic.id = id;
  m.topic.title = "Standing desk " + id;
  m.topic.forumUrl = "https://forum.example.com/t/" + id;
  m.channels = {kDesks};
  m.windowEnd = kWindowEnd;
  return m;
}

std::vector<std::string> idsOf(const Delivery& d) {
  std::vector<std::string> ids;
  for (const AlertTopic& t : d.topics) ids.push_back(t.id);
  return ids;
}

class LateDigestTopic : public ReviewStore {};

// A publication made before the window closed may be matched after its
// message was claimed: that topic must still reach the channel, once, and the
// window's message keep what its first attempt carried.
TEST_P(LateDigestTopic, ReachesTheChannelOnceWhateverBecameOfTheWindowsMessage) {
  struct Case {
    const char* name;
    std::function<void(Outbox&, const std::string& id)> meanwhile;
  };
  const Case cases[] = {
      {"still claimed", [](Outbox&, const std::string&) {}},
      {"delivered", [](Outbox& o, const std::string& id) { o.delivered(id, kWindowEnd + 5); }},
      {"failed once",
       [](Outbox& o, const std::string& id) { o.postpone(id, 1, kWindowEnd + 5, "HTTP 503"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore();
    auto box = outbox();
    ASSERT_EQ(box->add({deskMatch("101")}, kWindowEnd - 60'000), 1u);
    const auto first = box->claim(kWindowEnd, kWindowEnd + kLease, 10);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(idsOf(first[0]), std::vector<std::string>{"101"});

    c.meanwhile(*box, first[0].id);
    EXPECT_EQ(box->add({deskMatch("102")}, kWindowEnd + 10), 1u);

    // Long after: every message still owed, the lapsed claim's too.
    std::map<std::string, int> told;
    for (const Delivery& d : box->claim(kWindowEnd + 2 * kLease, kWindowEnd + 3 * kLease, 10)) {
      if (d.id == first[0].id) {
        EXPECT_EQ(idsOf(d), std::vector<std::string>{"101"}) << "the same id with other topics";
      }
      for (const std::string& id : idsOf(d)) ++told[id];
    }
    EXPECT_EQ(told["102"], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Outboxes, LateDigestTopic,
                         ::testing::Values(Keep::Memory, Keep::Sqlite, Keep::Postgres), keepName);

// --- a stop -------------------------------------------------------------------

// Lets the engine take a few rounds, with nothing under way at the end.
void settle(Alerts& alerts) {
  for (int i = 0; i < 3; ++i) {
    const auto steps = alerts.figures().steps;
    alerts.wake();
    ASSERT_TRUE(eventually([&] { return alerts.figures().steps > steps; }));
    ASSERT_TRUE(eventually([&] { return alerts.figures().inFlight == 0; }));
  }
}

Topic chair(std::uint64_t id) {
  Topic t;
  t.TopicID = id;
  t.Title = "Office chair " + std::to_string(id);
  t.Score = 80;
  t.WebPath = "/t/" + std::to_string(id);
  t.PostTime = "2027-01-01T00:00:00Z";
  return t;
}

bool tells(const client::Request& r, std::uint64_t id) {
  return r.body.find("/t/" + std::to_string(id) + "|") != std::string::npos;
}

class EngineTest : public ReviewStore {
 protected:
  Alerts::Inputs inputs(Publications& publications, client::Fetcher& sender, Timing timing = {}) {
    timing.longestSleep = 5ms;
    timing.longestStoreRetry = 40ms;
    ChannelBases bases;
    bases.slack = "https://slack.example.com";
    return Alerts::Inputs{.publications = publications,
                          .rulesFile = rules_,
                          .store = address_,
                          .sender = sender,
                          .forumWebURL = "https://forum.example.com",
                          .bases = bases,
                          .clock = &clock_,
                          .timing = timing};
  }

  MovedClock clock_;
  std::string rules_ = dir_.write("rules.json", R"({"rules": [{"name": "chairs",
    "match": {"q": "chair"}, "notify": ["slack://T0001/B0001/hushhush"]}]})");
};

class StopTest : public EngineTest {};

// A message claimed but held for its receiver's pace when the process stops
// is owed at once after a restart, not when the claim lapses.
TEST_P(StopTest, GivesBackWhatItClaimedAndDidNotSend) {
  std::vector<client::Request> sent;
  {
    Publications publications({.clock = &clock_});
    ScriptedSender sender;
    Alerts alerts(inputs(publications, sender));
    ASSERT_TRUE(publishMatched(publications, alerts, {chair(1), chair(2)}));
    settle(alerts);
    // One a second to one Slack hook, and the clock stands still.
    sent = sender.requests();
    ASSERT_EQ(sent.size(), 1u);
  }
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));
  settle(alerts);
  for (const auto& r : sender.requests()) sent.push_back(r);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(tells(sent[0], 1) != tells(sent[1], 1) && tells(sent[0], 2) != tells(sent[1], 2))
      << sent[0].body << "\n"
      << sent[1].body;
}

INSTANTIATE_TEST_SUITE_P(Stores, StopTest, ::testing::Values(Keep::Sqlite, Keep::Postgres),
                         keepName);

class GiveUpTest : public EngineTest {};

// A message is tried until it is as old as the give-up time, not given up
// early because its next pause would pass it.
TEST_P(GiveUpTest, TheLastAttemptIsAtTheGiveUpTime) {
  Timing timing;
  timing.firstRetry = 4s;
  timing.longestRetry = 4s;
  timing.giveUpAfter = 6s;
  Publications publications({.clock = &clock_});
  ScriptedSender sender([](const client::Request&) { return ScriptedSender::status(503); });
  Alerts alerts(inputs(publications, sender, timing));
  ASSERT_TRUE(publishMatched(publications, alerts, {chair(1)}));
  settle(alerts);
  ASSERT_EQ(sender.requests().size(), 1u);
  // Failed at 0 s and at 5 s (a pause of 4 s to 4.8 s after each): the
  // next is at 6 s, the last.
  for (const auto by : {5s, 1s, 30s}) {
    clock_.advance(by);
    settle(alerts);
  }
  EXPECT_EQ(sender.requests().size(), 3u);
  EXPECT_EQ(alerts.figures().delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outboxes, GiveUpTest, ::testing::Values(Keep::Memory, Keep::Sqlite),
                         keepName);

class OutageTest : public EngineTest {};

// A message held for its receiver's pace while the store is away past its
// lease is claimed again when the store is back: still one attempt at it.
TEST_P(OutageTest, AMessageHeldPastItsLeaseIsSentOnce) {
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));
  ASSERT_TRUE(publishMatched(publications, alerts, {chair(1), chair(2)}));
  settle(alerts);
  ASSERT_EQ(sender.requests().size(), 1u);

  std::string why;
  Postgres* server = PostgresEnvironment::server(&why);
  server->stop();
  clock_.advance(6min);
  settle(alerts);
  server->start();
  for (int second = 0; second < 4; ++second) {
    clock_.advance(1s);
    settle(alerts);
  }
  for (const std::uint64_t id : {1, 2}) {
    std::size_t told = 0;
    for (const auto& r : sender.requests()) told += tells(r, id);
    EXPECT_EQ(told, 1u) << "topic " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, OutageTest, ::testing::Values(Keep::Postgres), keepName);

}  // namespace
}  // namespace dealfeed::alerts
