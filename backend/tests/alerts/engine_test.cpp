// The alerts' engine against each outbox: in memory, SQLite in a scratch
// folder, and a real PostgreSQL; deliveries through a scripted sender, time
// through a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "alerts/alerts.hpp"
#include "alerts/outbox.hpp"
#include "fakes.hpp"
#include "kept_store.hpp"
#include "log_capture.hpp"
#include "postgres.hpp"
#include "scratch_dir.hpp"

namespace dealfeed::alerts {
namespace {

using namespace std::chrono_literals;
namespace client = platform::client;
using testing_support::LogCapture;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
using testing_support::ScratchDir;

// GoogleTest takes ownership of the environment, so it is made with new and not deleted here.
// Namespace-scope initialisation registers it before the tests run.
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

Topic topic(std::uint64_t id, std::string title, std::int64_t score) {
  Topic t;
  t.TopicID = id;
  t.Title = std::move(title);
  t.Score = score;
  t.WebPath = "/t/" + std::to_string(id);
  t.PostTime = "2027-01-01T00:00:00Z";
  t.Offer.DealerName = "Northwind Outlet";
  t.Offer.Url = "https://shop.example.com/" + std::to_string(id);
  return t;
}

// The topic ids a json channel's request told of.
std::vector<std::string> idsIn(const client::Request& request) {
  std::vector<std::string> ids;
  std::string_view body = request.body;
  for (std::size_t at = body.find("/t/"); at != std::string_view::npos;
       at = body.find("/t/", at + 1)) {
    // For "/t/12" found at position 40, end is 45 and the substring starts at 43 with length 2. If
    // the digits run to the end of the body, end is npos and substr cuts the oversized length down
    // to what is left.
    const std::size_t end = body.find_first_not_of("0123456789", at + 3);
    ids.emplace_back(body.substr(at + 3, end - at - 3));
  }
  // A body may name a topic more than once, and unique drops only neighbouring equals, hence the
  // sort first. The order is that of strings, so "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Holds what must outlive an engine: the store's address, the rules file and the clock. A test can
// therefore build one Alerts after another, or two side by side, on the same state.
class AlertsTest : public KeptStore {
 protected:
  // Call this before inputs(), which passes on whatever path rulesFile_ holds at that moment.
  void writeRules(const std::string& text) { rulesFile_ = dir_.write("rules.json", text); }

  // Tests declare the publications and the sender before the Alerts built from these inputs.
  // Locals are destroyed in reverse order, so the engine goes first while both still exist.
  Alerts::Inputs inputs(Publications& publications, client::Fetcher& sender) {
    Timing timing;
    timing.longestSleep = 5ms;
    // The waits in the fault cases are chosen around this value: 900 ms falls short of the first
    // retry and 1300 ms is past it.
    timing.firstRetry = 1s;
    timing.longestStoreRetry = 40ms;
    return Alerts::Inputs{.publications = publications,
                          .rulesFile = rulesFile_,
                          .store = address_,
                          .sender = sender,
                          .forumWebURL = "https://forum.example.com",
                          .clock = &clock_,
                          .timing = timing};
  }

  // One publication through `publications`, matched before this returns.
  static void publish(Publications& publications, Alerts& alerts, std::vector<Topic> topics) {
    // A fatal assertion leaves only the function it stands in. A failure here is recorded, but the
    // calling test carries on with its next line.
    ASSERT_TRUE(publishMatched(publications, alerts, std::move(topics)));
  }

  // Lets the engine look twice at what is due now, so that whatever it would
  // send has been sent.
  static void settle(Alerts& alerts, ScriptedSender& sender) {
    // The step counter may rise for a step that was already running when wake() was called, one
    // that may have read the clock before the test moved it. Waiting for a second rise gives a
    // step that began after the move.
    for (int i = 0; i < 2; ++i) {
      const auto steps = alerts.figures().steps;
      alerts.wake();
      ASSERT_TRUE(eventually([&] { return alerts.figures().steps > steps; }));
    }
    // The sender counts a request as seen before its callback runs and as answered after it. Equal
    // numbers therefore mean that no callback is still running, and inFlight adds the engine's own
    // view of what is outstanding.
    ASSERT_TRUE(eventually([&] {
      return sender.answered() == sender.requests().size() && alerts.figures().inFlight == 0;
    }));
    // One more step after the last answer, so that the engine has gone round once with the
    // outcomes before a test reads figures, logs or health.
    const auto steps = alerts.figures().steps;
    alerts.wake();
    ASSERT_TRUE(eventually([&] { return alerts.figures().steps > steps; }));
  }

  // Starts at 00:03:00 and moves only through advance(), so settle() can take as long as it needs
  // in real time without a retry, window or pace coming due.
  MovedClock clock_;
  std::string rulesFile_;
};

const std::string kHookRule = R"({"rules": [{"name": "popular chairs",
  "match": {"q": "chair", "min_score": 50}, "notify": ["json://hooks.example.com/chairs"]}]})";

TEST_P(AlertsTest, ATopicAlertsOnceWhenItFirstCrossesTheThreshold) {
  writeRules(kHookRule);
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));

  // Below, above, below and above again: one message, at the first crossing.
  const std::int64_t scores[] = {40, 60, 30, 70};
  for (std::int64_t score : scores) {
    // Only topic 1 can pass: the lamp has score enough but not the word, and the mat has the word
    // but only 10 points. At 40 topic 1 fails too, at 60 it alerts, and at 70 it is already
    // remembered.
    publish(
        publications, alerts,
        {topic(1, "Office chair", score), topic(2, "Desk lamp", 500), topic(3, "Chair mat", 10)});
    settle(alerts, sender);
  }
  const auto sent = sender.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://hooks.example.com/chairs");
  EXPECT_EQ(idsIn(sent[0]), std::vector<std::string>{"1"});
  EXPECT_EQ(alerts.figures().delivered, 1u);
  // The last crossing is not even counted as a match, so the repeat is stopped at matching and not
  // merely held back at delivery.
  EXPECT_EQ(alerts.figures().matches, 1u);
}

TEST_P(AlertsTest, DigestSendsTheWindowsTopicsInOneMessageWhenItCloses) {
  writeRules(R"({"rules": [{"name": "digest", "match": {"q": "chair"}, "digest_minutes": 10,
    "notify": ["json://hooks.example.com/digest"]}]})");
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));

  // Matched at 00:03, yet due at 00:10: windows lie on the clock's ten-minute marks and are not
  // counted from the first match, which would give 00:13.
  publish(publications, alerts, {topic(1, "Office chair", 1), topic(2, "Arm chair", 1)});
  clock_.advance(2min);  // 00:05
  publish(publications, alerts,
          {topic(1, "Office chair", 1), topic(2, "Arm chair", 1), topic(3, "Chair mat", 1)});
  settle(alerts, sender);
  EXPECT_TRUE(sender.requests().empty()) << "sent before the window closed";

  clock_.advance(5min);  // 00:10, the window's end
  settle(alerts, sender);
  ASSERT_EQ(sender.requests().size(), 1u);
  EXPECT_EQ(idsIn(sender.requests()[0]), (std::vector<std::string>{"1", "2", "3"}));

  // The next window's topic is a message of its own, at that window's end.
  publish(publications, alerts, {topic(1, "Office chair", 1), topic(4, "Bar chair", 1)});
  // Topic 4 was published at exactly 00:10, which already belongs to the window ending at 00:20.
  // The clock now reads 00:19, so the count must still be one.
  clock_.advance(9min);
  settle(alerts, sender);
  EXPECT_EQ(sender.requests().size(), 1u);
  clock_.advance(1min);
  settle(alerts, sender);
  ASSERT_EQ(sender.requests().size(), 2u);
  // Topic 1 was listed again along with topic 4 but went out in the first digest, so it is not
  // repeated in the second.
  EXPECT_EQ(idsIn(sender.requests()[1]), std::vector<std::string>{"4"});
}

// What the receiver answers at each attempt, and what must come of it.
struct FaultCase {
  std::string name;
  std::vector<client::Result> answers;           // the last repeats
  std::vector<std::chrono::milliseconds> waits;  // clock moves between looks
  // Running totals that include the attempt made before any move. The loop indexes this list and
  // waits with the same i, so both need the same length.
  std::vector<std::size_t> attemptsAfter;        // attempts made after each move
  std::string logged = "";  // a line that must be logged once: level, a space, its start
  std::string health = "";  // in /healthz's alerts section at the end
};

TEST_P(AlertsTest, DeliveryThroughReceiverFaultsIsOnce) {
  // The first retry comes 1 s to 1.2 s after a failure.
  const FaultCase cases[] = {
      {"down then back",
       {ScriptedSender::down(), ScriptedSender::status(200)},
       {900ms, 400ms, 24h},
       {1, 2, 2}},
      {"429 with Retry-After: 3 waits it out, past the shorter backoff",
       {ScriptedSender::status(429, {{"Retry-After", "3"}}), ScriptedSender::status(200)},
       {2900ms, 200ms, 24h},
       {1, 2, 2}},
      {"500 then 200",
       {ScriptedSender::status(500), ScriptedSender::status(200)},
       {1300ms, 1h},
       {2, 2}},
      {"410 disables the channel",
       {ScriptedSender::status(410), ScriptedSender::status(200)},
       {1h},
       {1},
       "ERR alerts: channel json://hooks.example.com/chairs disabled until the rules are reloaded",
       R"("disabled":["json://hooks.example.com/chairs"])"},
      {"always 500: given up once a day has passed",
       {ScriptedSender::status(500)},
       {3h, 3h, 3h, 3h, 3h, 3h, 3h, 3h, 3h},
       {2, 3, 4, 5, 6, 7, 8, 9, 9},
       "WRN alerts: gave up on message ",
       R"("failing":[{"channel":"json://hooks.example.com/chairs","last_error":"HTTP 500)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The store remembers which topics a rule has alerted. On a store shared between cases, topic
    // 7 would alert in the first one only, and the later cases would see no attempt at all.
    freshStore();
    writeRules(kHookRule);
    Publications publications({.clock = &clock_});
    // Atomic because the script runs on the sender's own thread. It is declared before the sender,
    // whose destructor joins that thread, so the captured reference stays valid.
    std::atomic<std::size_t> calls{0};
    ScriptedSender sender([&](const client::Request&) {
      // With two answers the calls take index 0, then 1, then 1 again, so the last answer repeats
      // however many attempts are made.
      return c.answers[std::min<std::size_t>(calls++, c.answers.size() - 1)];
    });
    LogCapture log;
    Alerts alerts(inputs(publications, sender));
    publish(publications, alerts, {topic(7, "Gaming chair", 90)});
    settle(alerts, sender);
    // The first attempt needs no move of the clock, which is why the expected totals start from
    // one.
    ASSERT_EQ(sender.requests().size(), 1u);
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      clock_.advance(c.waits[i]);
      settle(alerts, sender);
      // In the 429 case the moves add up to 2.9 s and then 3.1 s. The retry is missing at the
      // first look, although a 1.2 s backoff would be over, and is there at the second.
      EXPECT_EQ(sender.requests().size(), c.attemptsAfter[i]) << "after move " << i;
    }
    const auto sent = sender.requests();
    // Every attempt carries the message's one id.
    std::set<std::string> bodies;
    // What is collected is the first topic id in each body. One entry in the set means that the
    // retries told of the same topic as the first attempt.
    for (const auto& r : sent) bodies.insert(idsIn(r).front());
    EXPECT_EQ(bodies.size(), 1u);
    if (!c.logged.empty()) {
      std::size_t times = 0;
      for (const auto& line : log.lines())
        times += (line.level + " " + line.message).starts_with(c.logged);
      EXPECT_EQ(times, 1u) << c.logged;
    }
    std::string health;
    platform::json::Writer out(health);
    alerts.writeHealth(out);
    EXPECT_NE(health.find(c.health), std::string::npos) << health;
  }
}

TEST_P(AlertsTest, OneReceiverIsWrittenToAtItsPace) {
  writeRules(kHookRule);
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));
  std::vector<Topic> topics;
  // The rule has no digest, so each of the 15 topics becomes a message of its own, and the number
  // of requests shows the pace directly.
  for (std::uint64_t id = 1; id <= 15; ++id) topics.push_back(topic(id, "Office chair", 60));
  publish(publications, alerts, topics);
  // A json receiver takes a burst of ten, then one per 100 ms.
  settle(alerts, sender);
  EXPECT_EQ(sender.requests().size(), 10u);
  clock_.advance(250ms);
  settle(alerts, sender);
  // 250 ms earn two more sends, at 100 and 200 ms, making 12. The following second would allow
  // ten, but only three messages are left.
  EXPECT_EQ(sender.requests().size(), 12u);
  clock_.advance(1s);
  settle(alerts, sender);
  EXPECT_EQ(sender.requests().size(), 15u);
}

TEST_P(AlertsTest, InvalidReloadKeepsTheRulesAndAValidOneReplacesThem) {
  writeRules(kHookRule);
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  LogCapture log;
  Alerts alerts(inputs(publications, sender));

  writeRules(R"({"rules": [{"name": "x", "match": {"min_score": "many"}, "notify": []}]})");
  alerts.reload();
  // The outcome is waited for in the log, because a refused file leaves the rules as they were and
  // its message is the visible sign that the reload was handled.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      if (line.level == "ERR" &&
          line.message ==
              "invalid ALERTS_FILE: rules[0].match.min_score: must be a whole number; the "
              "previous rules stay") {
        return true;
      }
    }
    return false;
  }));
  publish(publications, alerts, {topic(1, "Office chair", 60)});
  settle(alerts, sender);
  ASSERT_EQ(sender.requests().size(), 1u);

  // A rule renamed is a new rule: the topic alerts it too. The old one's memory stays by name.
  writeRules(R"({"rules": [{"name": "lamps", "match": {"q": "lamp"},
    "notify": ["json://hooks.example.com/lamps"]}]})");
  // Read before reload() is called. Taken afterwards, the number might already include the new
  // reload, and the wait below would never see it rise.
  const auto reloads = alerts.figures().reloads;
  alerts.reload();
  ASSERT_TRUE(eventually([&] { return alerts.figures().reloads > reloads; }));
  publish(publications, alerts, {topic(1, "Office chair", 60), topic(2, "Desk lamp", 1)});
  settle(alerts, sender);
  // The chair rule is gone, so topic 1 adds nothing here. The lamp passes with a score of 1
  // because the new rule sets no minimum.
  ASSERT_EQ(sender.requests().size(), 2u);
  EXPECT_EQ(sender.requests()[1].url, "http://hooks.example.com/lamps");
}

TEST_P(AlertsTest, ChangedFileIsReadWithoutASignal) {
  writeRules(kHookRule);
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  Alerts alerts(inputs(publications, sender));
  // Written anew (an editor's rename over it): another inode, another size.
  std::filesystem::remove(rulesFile_);
  writeRules(R"({"rules": [{"name": "lamps", "match": {"q": "lamp"},
    "notify": ["json://hooks.example.com/lamps"]}]})");
  const auto reloads = alerts.figures().reloads;
  // Moving the clock and waking the engine is all the prompting it gets; reload() is not called.
  clock_.advance(3s);
  alerts.wake();
  ASSERT_TRUE(eventually([&] { return alerts.figures().reloads > reloads; }));
}

INSTANTIATE_TEST_SUITE_P(Outboxes, AlertsTest,
                         ::testing::Values(Keep::Memory, Keep::Sqlite, Keep::Postgres), keepName);

// A suite of its own so that Keep::Memory can be left out: an outbox in memory ends with its
// engine and has nothing to hand to the next. The tests written for AlertsTest do not run again
// under this class.
class DurableAlertsTest : public AlertsTest {};

TEST_P(DurableAlertsTest, RestartDeliversWhatWasPendingOnceAndAlertsNothingAgain) {
  writeRules(kHookRule);
  {
    Publications publications({.clock = &clock_});
    ScriptedSender sender([](const client::Request&) { return ScriptedSender::down(); });
    Alerts alerts(inputs(publications, sender));
    publish(publications, alerts, {topic(1, "Office chair", 60), topic(2, "Arm chair", 70)});
    settle(alerts, sender);
    // Both messages have been tried once and failed, so they are still pending when this block
    // ends and takes the engine down with it.
    EXPECT_EQ(sender.requests().size(), 2u);
  }
  {
    Publications publications({.clock = &clock_});
    ScriptedSender sender;
    Alerts alerts(inputs(publications, sender));
    // Ten seconds are well past the first retry, which comes at most 1.2 s after the failure, so
    // both messages are due for the new engine.
    clock_.advance(10s);
    settle(alerts, sender);
    // This sender is new and counts from zero: the two requests are the deliveries left over from
    // the first engine, with nothing published to this one yet.
    ASSERT_EQ(sender.requests().size(), 2u);
    // The same topics again after the restart: remembered, not alerted.
    publish(publications, alerts, {topic(1, "Office chair", 60), topic(2, "Arm chair", 70)});
    clock_.advance(24h);
    settle(alerts, sender);
    EXPECT_EQ(sender.requests().size(), 2u);
  }
  {
    Publications publications({.clock = &clock_});
    ScriptedSender sender;
    Alerts alerts(inputs(publications, sender));
    publish(publications, alerts, {topic(1, "Office chair", 60), topic(3, "Bar chair", 80)});
    settle(alerts, sender);
    ASSERT_EQ(sender.requests().size(), 1u);
    // Topic 1 is still known two restarts after it alerted, so only the new topic 3 goes out.
    EXPECT_EQ(idsIn(sender.requests()[0]), std::vector<std::string>{"3"});
  }
}

// A server of the tests' own to stop, and two replicas on it.
class PostgresAlertsTest : public AlertsTest {};

TEST_P(PostgresAlertsTest, AStoreOutageDelaysMatchesAndLosesNone) {
  writeRules(kHookRule);
  Publications publications({.clock = &clock_});
  ScriptedSender sender;
  LogCapture log;
  Alerts alerts(inputs(publications, sender));
  publish(publications, alerts, {topic(1, "Office chair", 60)});
  settle(alerts, sender);
  ASSERT_EQ(sender.requests().size(), 1u);

  std::string why;
  // No check for null is needed: without a server, freshStore() has already skipped the test
  // during SetUp, and the body does not run.
  Postgres* server = PostgresEnvironment::server(&why);
  server->stop();
  const auto before = alerts.figures().publications;
  // Published directly, since publish() waits for the match and would fail while the store is
  // down.
  publications.publish({topic(1, "Office chair", 60), topic(2, "Arm chair", 70)});
  const auto failed = [&] {
    for (const auto& line : log.lines()) {
      if (line.level == "WRN" && line.message.starts_with("alerts: the store failed: "))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(failed));
  EXPECT_EQ(alerts.figures().publications, before) << "matched without the store";
  // The server is shared by the whole test binary, so starting it also restores it for the tests
  // that follow.
  server->start();
  // Nothing is published again: the count rises because the engine kept the publication it could
  // not match during the outage and took it up once the store was back.
  ASSERT_TRUE(eventually([&] { return alerts.figures().publications > before; }));
  settle(alerts, sender);
  ASSERT_EQ(sender.requests().size(), 2u);
  EXPECT_EQ(idsIn(sender.requests()[1]), std::vector<std::string>{"2"});
}

INSTANTIATE_TEST_SUITE_P(Stores, DurableAlertsTest, ::testing::Values(Keep::Sqlite, Keep::Postgres),
                         keepName);

TEST_P(PostgresAlertsTest, TwoReplicasOnOneStoreSendEachMessageOnce) {
  writeRules(R"({"rules": [
    {"name": "chairs", "match": {"q": "chair"}, "notify": ["json://hooks.example.com/a", "json://hooks.example.com/b"]},
    {"name": "all", "notify": ["json://hooks.example.com/c"]}]})");
  // Each replica has publications and a sender of its own. They share the store, the rules file
  // and the clock, so only the store can keep them from sending the same message twice.
  Publications first({.clock = &clock_}), second({.clock = &clock_});
  ScriptedSender senderA, senderB;
  Alerts a(inputs(first, senderA));
  Alerts b(inputs(second, senderB));
  std::vector<Topic> topics;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    // Odd ids are chairs, 20 of the 40. The rule "all" has no match section and so takes every
    // topic.
    topics.push_back(topic(id, id % 2 ? "Office chair" : "Desk lamp", 10));
  }
  // Both publish the same list, at once.
  std::thread other([&] { publish(second, b, topics); });
  publish(first, a, topics);
  other.join();
  // Each channel's pace lets ten go at once, then one per 100 ms.
  for (int second = 0; second < 8; ++second) {
    // The busiest channel has 40 messages. Even if one replica had to send them all, ten per round
    // would be done in four rounds, so eight leave room to spare.
    settle(a, senderA);
    settle(b, senderB);
    clock_.advance(1s);
  }

  // 20 chairs to two channels, 40 topics to one.
  std::multiset<std::string> sent;
  for (const auto* sender : {&senderA, &senderB}) {
    for (const auto& r : sender->requests()) sent.insert(r.url + " " + idsIn(r).front());
  }
  EXPECT_EQ(sent.size(), 80u);
  // The total alone could hide one message lost and another sent twice. 80 entries that are also
  // 80 different ones rule out both.
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresAlertsTest, ::testing::Values(Keep::Postgres), keepName);

TEST(AlertsStart, AnInvalidFileIsOneLineNamingTheField) {
  ScratchDir dir;
  Publications publications;
  ScriptedSender sender;
  const std::string path =
      dir.write("rules.json", R"({"rules": [{"name": "a", "notify": ["json://h.example.com/a"]},
        {"name": "b", "notify": ["json://h.example.com/b"]},
        {"name": "c", "match": {"min_score": 1.5}, "notify": ["json://h.example.com/c"]}]})");
  try {
    // The constructor itself has to throw. Rules are numbered from zero, so rules[2] is the third,
    // and the two valid ones before it show that the index is really counted.
    Alerts alerts(
        Alerts::Inputs{.publications = publications, .rulesFile = path, .sender = sender});
    FAIL() << "no error";
  } catch (const RulesError& e) {
    EXPECT_STREQ(e.what(), "invalid ALERTS_FILE: rules[2].match.min_score: must be a whole number");
  }
}

TEST(AlertsStart, WithoutAStoreItSaysSo) {
  ScratchDir dir;
  Publications publications;
  ScriptedSender sender;
  LogCapture log;
  const std::string path = dir.write("rules.json", R"({"rules": []})");
  Alerts alerts(Alerts::Inputs{.publications = publications, .rulesFile = path, .sender = sender});
  bool warned = false;
  // The log is read straight after construction without waiting, so the warning has to be written
  // before the constructor returns.
  for (const auto& line : log.lines()) {
    warned =
        warned || (line.level == "WRN" && line.message.find("memory only") != std::string::npos);
  }
  EXPECT_TRUE(warned);
}

TEST(MessageIds, DependOnEachPartAlone) {
  EXPECT_EQ(messageId("r", "1", "json://a"), messageId("r", "1", "json://a"));
  EXPECT_NE(messageId("r", "1", "json://a"), messageId("r", "2", "json://a"));
  EXPECT_NE(messageId("r", "1", "json://a"), messageId("r", "1", "json://b"));
  // Parts are not merely joined.
  EXPECT_NE(messageId("r1", "2", "c"), messageId("r", "12", "c"));
}

}  // namespace
}  // namespace dealfeed::alerts
