// A follower makes its publication from what the harvester stored: the same
// id, list bytes, entity tags, feeds and change event, whichever of the
// harvester's publications it saw; and its rates go on from the same samples.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/events.hpp"
#include "feeds/feeds.hpp"
#include "fleet/shared_store.hpp"
#include "fleet_testing.hpp"
#include "publication/publication.hpp"
#include "test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using dealfeed::Harvest;
using dealfeed::Publication;
using dealfeed::Topic;
namespace http = platform::http;

// Publishes rounds of a made-up forum on one Replica, hands them as a Harvest to another through
// publishAs, and compares what the two then hold and serve. A round number gives the same topics
// on both sides, throughStore takes topics and rates into the store's text form and back, and a
// Replica reads its time from a field the test sets. Further tests cover a follower that starts
// publishing by itself, the order of sequence numbers, and the text forms alone. The start time
// has a fraction of a second, so comparing publishedAt covers that fraction too.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1798700000)) +
                    std::chrono::nanoseconds(123456789);

// Round `round` of a forum whose topics come and go and gain votes; titles
// with what escaping and UTF-8 must carry through.
std::vector<Topic> listing(int round) {
  std::vector<Topic> topics;
  // Six topics, shifted by one a round: round 0 has IDs 1000 to 1005 and round 1 has 1001 to 1006,
  // so from one round to the next one topic leaves, one arrives and five stay.
  for (int i = round; i < round + 6; ++i) {
    Topic t;
    t.TopicID = 1000 + static_cast<std::uint64_t>(i);
    t.ForumID = 9;
    t.Title = "Deal " + std::to_string(i) + (i % 2 ? " <b>&amp;</b> \"half\" \u00e9\u20ac" : "");
    t.Views = 100 * i + round;
    t.Replies = i + round;
    t.WebPath = "/t/deal-" + std::to_string(i);
    t.PostTime = "2026-12-31T08:23:00Z";
    // The square makes votes grow unevenly: topic 3 has 21, 24, 33 and 48 in rounds 0 to 3, so its
    // rate depends on which samples it is computed from.
    t.Votes.Up = 7 * i + 3 * round * round;
    t.Votes.Down = i % 3 - 1;
    t.Score = t.Votes.Up - t.Votes.Down;
    t.Offer.DealerName = "Shop " + std::to_string(i % 2);
    t.Offer.Url = "https://shop.example.com/p/" + std::to_string(i);
    topics.push_back(t);
  }
  return topics;
}

using dealfeed::testing_fleet::throughStore;

// One replica's publications with the parts whose documents must agree.
struct Replica {
  explicit Replica(std::string instance)
      : publications({.clock = &clock, .instance = std::move(instance)}),
        feeds({publications, "https://forum.example.com"}),
        events(publications, {.maxSubscribers = 8, .forumWebURL = "https://forum.example.com"}) {
    // The lambda keeps this and reads now at each call, so a test moves time by assigning now, and
    // a Replica must stay where it was built.
    clock.wall = [this] { return now; };
  }

  // What a board that showed `lastId` gets on connecting here.
  std::string resumeFrom(const std::string& lastId) {
    return dealfeed::testing_fleet::resumeFrom(events, lastId);
  }

  // The order of declaration matters: publications gets the address of clock, and feeds and events
  // are built on publications, so each must come after what it uses.
  std::chrono::system_clock::time_point now = kStart;
  testing_support::TestClock clock;
  dealfeed::Publications publications;
  dealfeed::Feeds feeds;
  dealfeed::EventHub events;
};

void expectSameEntity(const http::PublishedEntity& harvester, const http::PublishedEntity& follower,
                      const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(follower.bytes(), harvester.bytes());
  EXPECT_EQ(follower.identity().etag, harvester.identity().etag);
  EXPECT_EQ(follower.lastModifiedDate(), harvester.lastModifiedDate());
  for (http::Coding coding : {http::Coding::Gzip, http::Coding::Brotli}) {
    const auto* h = harvester.form(coding);
    const auto* f = follower.form(coding);
    // Either both replicas have this coding or neither does. The assertion also keeps f from being
    // null where its tag is read below.
    ASSERT_EQ(h == nullptr, f == nullptr);
    if (h != nullptr) {
      // Compressed forms are compared by entity tag alone; the bytes were compared above in the
      // plain form.
      EXPECT_EQ(f->etag, h->etag);
    }
  }
}

struct Following {
  const char* name;
  int rounds;                 // the harvester's publications
  std::vector<int> followed;  // those the follower is handed, by round from 0
};

class SamePublication : public ::testing::TestWithParam<Following> {};

TEST_P(SamePublication, TheFollowersDocumentsAreTheHarvesters) {
  const Following& c = GetParam();
  Replica harvester("harvester"), follower("follower");
  std::vector<Harvest> stored;
  for (int round = 0; round < c.rounds; ++round) {
    harvester.now = kStart + round * 61s;
    // Stored in order of rounds, so the index into stored is the round number that followed refers
    // to.
    stored.push_back(throughStore(*harvester.publications.publish(listing(round))));
  }
  for (int round : c.followed) {
    follower.now = kStart + 1h;  // its own clock plays no part
    // The harvest just before this one, which the follower may never have published. With followed
    // {0, 4} its current publication is round 0 when round 4 arrives, and stored[3] lets it make
    // the same change event as the harvester. Round 0 has nothing before it, hence the null.
    const Harvest* before = round > 0 ? &stored[static_cast<std::size_t>(round) - 1] : nullptr;
    ASSERT_NE(follower.publications.publishAs(stored[static_cast<std::size_t>(round)], before),
              nullptr);
  }

  const auto h = harvester.publications.load();
  const auto f = follower.publications.load();
  ASSERT_TRUE(h && f);
  EXPECT_EQ(f->id, h->id);
  EXPECT_EQ(f->previousId, h->previousId);
  EXPECT_EQ(f->publishedAt, h->publishedAt);
  EXPECT_EQ(f->scorePerHour, h->scorePerHour);
  expectSameEntity(*h->list, *f->list, "the list");
  const auto hf = harvester.feeds.current();
  const auto ff = follower.feeds.current();
  ASSERT_TRUE(hf && ff);
  for (dealfeed::FeedFormat format : dealfeed::kFeedFormats) {
    expectSameEntity(*hf->form(format).entity, *ff->form(format).entity,
                     std::string(dealfeed::feedPath(format)));
  }
  // A board that showed the publication before, reconnecting to either.
  if (!h->previousId.empty()) {
    const std::string change = harvester.resumeFrom(h->previousId);
    // Checked on the harvester's side first, since two replicas that both answered with some other
    // event would still agree with each other.
    EXPECT_TRUE(change.starts_with("id: " + h->id + "\nevent: publication\n")) << change;
    EXPECT_EQ(follower.resumeFrom(h->previousId), change);
  }
  // And one that showed the current one.
  EXPECT_EQ(follower.resumeFrom(h->id), harvester.resumeFrom(h->id));
}

// Each followed list ends with round rounds - 1, because the test compares the current
// publications of both sides, and the harvester's is its last round. The names must differ, as
// they become the names of the tests.
INSTANTIATE_TEST_SUITE_P(Fleet, SamePublication,
                         ::testing::Values(Following{"every_one", 4, {0, 1, 2, 3}},
                                           Following{"the_middle_ones_missed", 5, {0, 4}},
                                           Following{"started_after_the_harvester", 4, {3}},
                                           Following{"the_first_one_alone", 1, {0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FollowedPublication, RatesGoOnFromTheHarvestersSamplesWhenTheFollowerTakesOver) {
  Replica harvester("harvester"), follower("follower");
  for (int round = 0; round < 4; ++round) {
    harvester.now = kStart + round * 67s;
    const auto published = harvester.publications.publish(listing(round));
    // No earlier harvest is passed here: the follower takes every round in turn, so the one before
    // is already its current publication.
    follower.publications.publishAs(throughStore(*published));
  }
  // Both harvest the next round at the same moment.
  harvester.now = follower.now = kStart + 4 * 67s;
  const auto h = harvester.publications.publish(listing(4));
  const auto f = follower.publications.publish(listing(4));
  EXPECT_EQ(f->scorePerHour, h->scorePerHour);
  EXPECT_EQ(f->previousId, h->previousId);
  EXPECT_TRUE(f->id.starts_with("follower-")) << f->id;
  // The follower took over four harvests, so its own first publication must be numbered after
  // them, though its id carries its own instance name.
  EXPECT_GT(f->sequence, 4u);
}

TEST(FollowedPublication, TheSequenceNeverGoesBackAndTheCurrentOneIsNotMadeAgain) {
  Replica alone("alone"), harvester("harvester");
  for (int round = 0; round < 5; ++round) alone.publications.publish(listing(round));
  const auto first = harvester.publications.publish(listing(0));
  ASSERT_EQ(first->sequence, 1u);

  // The harvest comes with sequence 1 while this replica already stands at 5. It keeps the
  // harvest's id but is numbered 6, so the sequence seen here still rises.
  const auto followed = alone.publications.publishAs(throughStore(*first));
  ASSERT_NE(followed, nullptr);
  EXPECT_EQ(followed->id, first->id);
  EXPECT_EQ(followed->sequence, 6u);  // after its own five
  // The same id as the current publication gives null and changes nothing; the next line compares
  // pointers to show that no new object took its place.
  EXPECT_EQ(alone.publications.publishAs(throughStore(*first)), nullptr);
  EXPECT_EQ(alone.publications.load(), followed);

  Harvest later = throughStore(*harvester.publications.publish(listing(1)));
  // A number ahead of this replica's own 6 is taken as it is, 40 and not 7, and the next own
  // publication counts on from there to 41.
  later.sequence = 40;
  EXPECT_EQ(alone.publications.publishAs(later)->sequence, 40u);
  EXPECT_EQ(alone.publications.publish(listing(2))->sequence, 41u);
}

TEST(SharedStoreForm, RatesAndTopicsReadBackExactly) {
  const std::vector<double> rates = {0.0,   -0.0,  0.1 + 0.2, 1e-300, -12345.678901234567,
                                     1e300, 5e-324};
  const auto back = dealfeed::fleet::parseRates(dealfeed::fleet::formatRates(rates));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), rates.size());
  for (std::size_t i = 0; i < rates.size(); ++i) {
    // Bits are compared because 0.0 == -0.0 would hide a lost sign. The other values need full
    // precision or the ends of the range: 0.1 + 0.2 is not 0.3, and 5e-324 is the smallest
    // positive double.
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*back)[i]), std::bit_cast<std::uint64_t>(rates[i]))
        << i;
  }
  EXPECT_EQ(dealfeed::fleet::parseRates("")->size(), 0u);
  for (const char* bad : {"1,", ",1", "1;2", "x", "1,,2"}) {
    EXPECT_FALSE(dealfeed::fleet::parseRates(bad)) << bad;
  }

  const std::vector<Topic> topics = listing(3);
  const std::string bytes = dealfeed::toJSON(&topics);
  const auto decoded = dealfeed::fleet::parseTopics(bytes);
  ASSERT_TRUE(decoded);
  // Topics are compared by writing them out again, so this covers the fields that toJSON writes
  // and no others.
  EXPECT_EQ(dealfeed::toJSON(&*decoded), bytes);
  EXPECT_FALSE(dealfeed::fleet::parseTopics("[{\"topic_id\":"));
}

}  // namespace
