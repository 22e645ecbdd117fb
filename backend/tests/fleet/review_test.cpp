// A Fleet on a real PostgreSQL: what a follower makes after a takeover, how
// soon it takes the harvest over when the server came back, and that what it
// reads never replaces this replica's own harvest. And a harvest's topics as
// the followers read them back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "events/events.hpp"
#include "fake_fetcher.hpp"
#include "fleet/fleet.hpp"
#include "fleet/shared_store.hpp"
#include "fleet_testing.hpp"
#include "postgres.hpp"
#include "publication/publication.hpp"
#include "test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using dealfeed::Fleet;
using dealfeed::Harvest;
using dealfeed::Publication;
using dealfeed::Topic;
using testing_support::Postgres;
using testing_support::PostgresEnvironment;
namespace store = platform::store;

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1798700000));

// Round `round` of a forum whose topics come and go and gain votes.
std::vector<Topic> listing(int round) {
  std::vector<Topic> topics;
  for (int i = round; i < round + 4; ++i) {
    Topic t;
    t.TopicID = 2000 + static_cast<std::uint64_t>(i);
    t.ForumID = 9;
    t.Title = "Deal " + std::to_string(i);
    t.WebPath = "/t/deal-" + std::to_string(i);
    t.Votes.Up = 5 * i + 2 * round;
    t.Score = t.Votes.Up;
    t.Offer.Url = "https://shop.example.com/p/" + std::to_string(i);
    topics.push_back(t);
  }
  return topics;
}

using dealfeed::testing_fleet::throughStore;

// One replica's publications and its event stream.
struct Replica {
  explicit Replica(std::string instance)
      : publications({.clock = &clock, .instance = std::move(instance)}),
        events(publications, {.maxSubscribers = 8, .forumWebURL = "https://forum.example.com"}) {
    clock.wall = [this] { return now; };
  }

  // What a board that showed `lastId` gets on connecting here.
  std::string resumeFrom(const std::string& lastId) {
    return dealfeed::testing_fleet::resumeFrom(events, lastId);
  }

  // Waits (bounded, so that a fault fails rather than hangs) until `id` is current.
  bool reaches(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      const auto current = publications.load();
      if (current && current->id == id) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::chrono::system_clock::time_point now = kStart;
  testing_support::TestClock clock;
  dealfeed::Publications publications;
  dealfeed::EventHub events;
};

class FleetReview : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PostgresEnvironment::server(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    address_ = std::get<store::Address>(store::parseAddress(
        server_->url(Postgres::kPasswordUser, Postgres::kPassword, server_->createDatabase())));
  }

  Fleet::Inputs inputs(dealfeed::Publications& publications) {
    return Fleet::Inputs{.publications = publications,
                         .address = address_,
                         .listenWait = 20ms,
                         .connectTimeout = 2s};
  }

  Postgres* server_ = nullptr;
  store::Address address_;
};

// The harvester died right after writing a-2, and b took over before its
// follower's thread had read it: b-2 follows a-1. A follower that had a-2
// must make b-2's change against a-1, as b did, not against its own current.
TEST_F(FleetReview, AFollowerMakesTheChangeAgainstWhatTheHarvesterFollowed) {
  Replica a("a"), b("b"), c("c");
  const auto a1 = a.publications.publish(listing(0));
  a.now = kStart + 61s;
  const auto a2 = a.publications.publish(listing(1));
  ASSERT_NE(b.publications.publishAs(throughStore(*a1)), nullptr);
  b.now = kStart + 122s;
  const auto b2 = b.publications.publish(listing(2));
  ASSERT_EQ(b2->previousId, a1->id);

  auto db = store::open(address_);
  dealfeed::fleet::migrateSharedStore(*db);
  dealfeed::fleet::writeShared(*db, *a1);
  dealfeed::fleet::writeShared(*db, *a2);
  Fleet follower(inputs(c.publications));
  follower.start();
  ASSERT_TRUE(c.reaches(a2->id));

  dealfeed::fleet::writeShared(*db, *b2);
  ASSERT_TRUE(c.reaches(b2->id));
  const std::string change = b.resumeFrom(a1->id);
  EXPECT_TRUE(change.starts_with("id: " + b2->id + "\nevent: publication\n")) << change;
  EXPECT_EQ(c.resumeFrom(a1->id), change);
  EXPECT_EQ(c.resumeFrom(b2->id), b.resumeFrom(b2->id));
  // A board that showed a-2 there, which b never published.
  EXPECT_EQ(c.resumeFrom(a2->id), b.resumeFrom(a2->id));
}

// The server restarted: the harvester's connection and its lock are gone,
// and so is the follower's own connection. The follower's next cycle must
// take the harvest, not fail on its dead connection and wait another cycle.
TEST_F(FleetReview, AFollowerTakesTheHarvestAtTheFirstCycleAfterTheServerRestarts) {
  auto holder = store::open(address_);
  bool held = false;
  holder->execute("SELECT pg_try_advisory_lock(CAST(?1 AS BIGINT))",
                  {static_cast<std::int64_t>(dealfeed::fleet::kHarvestLock)},
                  [&](const store::Row& row) { held = row.integer(0) != 0; });
  ASSERT_TRUE(held);

  Replica r("r");
  Fleet fleet(inputs(r.publications));
  EXPECT_FALSE(fleet.harvestsNow());
  EXPECT_EQ(fleet.role(), Fleet::Role::Follower);

  server_->stop();
  server_->start();
  EXPECT_TRUE(fleet.harvestsNow());
  EXPECT_EQ(fleet.role(), Fleet::Role::Harvester);
}

// The follower's thread is reading a publication from the store when this
// replica's cycle takes the harvest and publishes its own: what the thread
// read must not replace it. The read is held on the server by a view over
// the table whose topics wait on an advisory lock the test holds.
TEST_F(FleetReview, WhatTheFollowerReadsDoesNotReplaceTheHarvestersOwn) {
  Replica a("a"), r("r");
  const auto a1 = a.publications.publish(listing(0));
  auto db = store::open(address_);
  dealfeed::fleet::migrateSharedStore(*db);
  dealfeed::fleet::writeShared(*db, *a1);
  db->executeScript(R"(
    ALTER TABLE fleet_publications RENAME TO fleet_rows;
    CREATE FUNCTION gated(t TEXT) RETURNS TEXT LANGUAGE plpgsql STABLE AS $$
    BEGIN
      PERFORM pg_advisory_lock_shared(4242);
      PERFORM pg_advisory_unlock_shared(4242);
      RETURN t;
    END $$;
    CREATE VIEW fleet_publications AS
      SELECT position, id, previous_id, sequence, published_at, gated(topics) AS topics,
             score_per_hour FROM fleet_rows;
    SELECT pg_advisory_lock(4242);
  )");

  Fleet fleet(inputs(r.publications));
  fleet.start();
  const auto readerWaits = [&] {
    bool waits = false;
    db->execute(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'advisory' "
        "AND query LIKE '%WHERE id =%'",
        {}, [&](const store::Row& row) { waits = row.integer(0) > 0; });
    return waits;
  };
  bool waited = false;
  for (int i = 0; i < 1000 && !(waited = readerWaits()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waited);

  ASSERT_TRUE(fleet.harvestsNow());
  // Its write to the store is left out: the view takes none.
  const auto own = r.publications.publish(listing(1));
  db->executeScript("SELECT pg_advisory_unlock(4242)");
  fleet.stop();  // the thread ends after what it was doing
  EXPECT_EQ(r.publications.load()->id, own->id);
}

// This replica harvests each cycle, and keeps what it would write to the store.
class KeepsWhatItWrites final : public dealfeed::HarvestTurn {
 public:
  bool harvestsNow() override { return true; }
  void harvested(const Publication& publication) override { written = throughStore(publication); }
  std::optional<Harvest> written;
};

// A forum's title whose bytes are not UTF-8 (cut in the middle of a
// character): the follower, made from what was written, must still have the
// harvester's bytes.
TEST(HarvestedTitles, AFollowerHasTheHarvestersListWhenATitleIsNotUTF8) {
  using testing_support::FakeFetcher;
  const std::string forum = "http://forum.example.com";
  const std::string rules = "http://rules.example.com/redirects.json";
  FakeFetcher upstream;
  upstream.answer(forum + "/api/topics?forum_id=9&per_page=40&page=1",
                  FakeFetcher::complete("{\"topics\":[{\"topic_id\":7,\"forum_id\":9,"
                                        "\"title\":\"Caf\xc3 cut, \xff stray\",\"score\":3}]}"));
  for (int page = 2; page <= 5; ++page) {
    upstream.answer(forum + "/api/topics?forum_id=9&per_page=40&page=" + std::to_string(page),
                    FakeFetcher::complete("{}"));
  }
  upstream.answer(rules, FakeFetcher::complete("[]"));
  Replica harvester("h"), follower("f");
  KeepsWhatItWrites turn;
  dealfeed::App app({.forumAPIURL = forum,
                     .redirectRulesURL = rules,
                     .publications = &harvester.publications,
                     .upstream = &upstream,
                     .clock = &harvester.clock,
                     .turn = &turn});
  app.refreshOnce();
  ASSERT_TRUE(turn.written);
  const auto h = harvester.publications.load();
  const auto f = follower.publications.publishAs(*turn.written);
  ASSERT_TRUE(h && f);
  EXPECT_EQ(f->list->bytes(), h->list->bytes());
  EXPECT_EQ(f->list->identity().etag, h->list->identity().etag);
}

}  // namespace
