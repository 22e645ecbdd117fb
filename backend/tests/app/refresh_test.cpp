// One refresh cycle at a time against a fake upstream, the loop with an
// injected pause, and the cycle's pure steps.

#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "collection.hpp"

namespace collection_test {
namespace {

using std::chrono::seconds;

// Keeps the order in which the lines were logged, so a test can pin one level's messages without
// pinning how they interleave with the others.
std::vector<std::string> messages(const std::vector<LogLine>& lines, const std::string& level) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

Topic topicWithId(std::uint64_t id) {
  Topic t;
  t.TopicID = id;
  return t;
}

class Cycle : public Collection {
 protected:
  // The caller gets shared ownership, so a test can hold one publication while a cycle replaces
  // it. Comparing two of these pointers tells whether a new publication was made, which comparing
  // topics would not.
  std::shared_ptr<const dealfeed::Publication> published() { return app.CurrentTopics.load(); }
};

// The pages set up one step of the cycle each: topic 2 comes on two pages, topic 4 is dropped for
// its title, and topic 1 carries a link that the rule rewrites. emptyPages() goes first because
// the answers set after it replace its own for pages 1 to 3.
TEST_F(Cycle, PublishesDeduplicatedScoredCleanedTopicsInHarvestOrder) {
  emptyPages();
  upstream.answer(pageURL(1), FakeFetcher::complete(pageJSON(
                                  {deal(1).votes(5, 0).linking("https://go.example.net/?u=a%2Fb"),
                                   deal(2).titled("page one").votes(10, 2)})));
  upstream.answer(pageURL(2), FakeFetcher::complete(pageJSON(
                                  {deal(2).titled("page two").votes(50, 0), deal(3).votes(0, 4)})));
  upstream.answer(pageURL(3), FakeFetcher::complete(pageJSON({deal(4).titled("[Sponsored] x")})));
  upstream.answer(kRules, FakeFetcher::complete(rulesJSON({R"(\?u=(?<baseUrl>.*))"})));

  app.refreshOnce();

  auto list = published();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(idsOf(list->topics), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(list->topics[1].Title, "page one");
  EXPECT_EQ(list->topics[0].Score, 5);
  EXPECT_EQ(list->topics[1].Score, 8);  // decoded as 99, recomputed
  EXPECT_EQ(list->topics[2].Score, -4);
  // The rule captures a%2Fb as baseUrl, and the capture is percent-decoded on its way into the
  // link.
  EXPECT_EQ(list->topics[0].Offer.Url, "a/b");
  // The rendered list has to match the finished topics, with the recomputed scores and the
  // rewritten link.
  EXPECT_EQ(list->list->bytes(), dealfeed::toJSON(&list->topics));
  ASSERT_EQ(app.Redirects.size(), 1u);

  // Pages 1 to 5 are asked for in order, and the rules come last, once there is a harvest to apply
  // them to.
  std::vector<std::string> expectedRequests;
  for (int page = 1; page <= 5; ++page) expectedRequests.push_back(pageURL(page));
  expectedRequests.push_back(kRules);
  EXPECT_EQ(upstream.requests(), expectedRequests);
  // The whole log is compared, so a new line at any level breaks this test. The dropped sponsored
  // topic leaves no line, and topic 1 alone leaves lines about its offer url.
  EXPECT_EQ(logs.lines(),
            (std::vector<LogLine>{{"INF", "Refreshing topics"},
                                  {"DBG", "Removing duplicate topic: 2"},
                                  {"INF", "Refreshing redirects"},
                                  {"DBG", "Offer url is : https://go.example.net/?u=a%2Fb"},
                                  {"DBG", "Setting offer url to: a/b"}}));
}

TEST_F(Cycle, AnEmptyHarvestChangesNothing) {
  const struct {
    std::string name;
    bool reachable;
  } cases[] = {{"upstream unreachable", false}, {"only sponsored topics", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.CurrentTopics.publish({topicWithId(77)});
    app.Redirects = {{"kept", "(?<baseUrl>x)"}};
    // Holding the old publication keeps its address from being reused, so the pointer comparison
    // after the cycle cannot match by accident.
    auto before = published();
    for (int page = 1; page <= 5; ++page) {
      if (c.reachable) {
        upstream.answer(pageURL(page),
                        FakeFetcher::complete(pageJSON({deal(0).titled("[Sponsored]")})));
      } else {
        upstream.answer(pageURL(page), FakeFetcher::noAnswer("connection refused"));
      }
    }
    // An empty rule list stands ready: had the cycle fetched it, the rule named kept would be gone
    // afterwards.
    upstream.answer(kRules, FakeFetcher::complete("[]"));
    logs.clear();

    app.refreshOnce();

    EXPECT_EQ(published(), before);
    ASSERT_EQ(app.Redirects.size(), 1u);
    EXPECT_EQ(app.Redirects[0].Name, "kept");
    EXPECT_EQ(upstream.requests().back(), pageURL(5));  // no rules fetch
    const auto lines = logs.lines();
    EXPECT_EQ(messages(lines, "INF"), std::vector<std::string>{"Refreshing topics"});
    // Five unanswered pages give five warnings. Pages that answered with nothing but a sponsored
    // topic are no failure and give none.
    EXPECT_EQ(messages(lines, "WRN").size(), c.reachable ? 0u : 5u);
  }
}

TEST_F(Cycle, AFailedRulesFetchPublishesLinksAsHarvestedAndEmptiesTheRules) {
  emptyPages();
  upstream.answer(pageURL(4),
                  FakeFetcher::complete(pageJSON({deal(9).linking("https://r.example/?u=x")})));
  // This old rule would turn the link into x. The link comes out untouched, so a cycle without new
  // rules does not fall back on the previous ones.
  app.Redirects = {{"old", R"(\?u=(?<baseUrl>.*))"}};
  app.refreshOnce();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->topics.at(0).Offer.Url, "https://r.example/?u=x");
  EXPECT_TRUE(app.Redirects.empty());
  EXPECT_EQ(messages(logs.lines(), "WRN"),
            std::vector<std::string>{"error fetching redirects: not in the table\n"});
}

TEST_F(Cycle, ARunawayRuleCostsOnlyItsOwnMatchAndTheCyclePublishes) {
  emptyPages();
  // The final ! keeps the rule's $ from matching, and (a+)+ can split 40 letters in 2^39 ways, so
  // a backtracking search runs into its limit instead of finishing. The topic is still published,
  // with its link as harvested.
  const std::string link = "https://" + std::string(40, 'a') + "!";
  upstream.answer(pageURL(1), FakeFetcher::complete(pageJSON({deal(1).linking(link)})));
  upstream.answer(kRules, FakeFetcher::complete(rulesJSON({R"(^https://(?<baseUrl>(a+)+)$)"})));
  app.refreshOnce();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->topics.at(0).Offer.Url, link);
  const auto warnings = messages(logs.lines(), "WRN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("redirect rule passed over for this cycle, its search hit a limit"));
}

TEST(Deduplicate, FirstOccurrenceWinsAndOrderStays) {
  const struct {
    std::string name;
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> removed;
  } cases[] = {
      {"no repeats", {3, 1, 2}, {3, 1, 2}, {}},
      {"across pages", {1, 2, 2, 3}, {1, 2, 3}, {2}},
      {"ids that failed to decode", {0, 5, 0}, {0, 5}, {0}},
      {"the largest id",
       {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX},
       {UINT64_MAX, 1},
       {UINT64_MAX, UINT64_MAX}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Topic> input;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      input.push_back(topicWithId(c.ids[i]));
      // The position serves as title, so that topics with equal ids can be told apart and the kept
      // one shown to be the first.
      input.back().Title = std::to_string(i);
    }
    const std::vector<Topic> original = input;
    LogCapture logs;
    const std::vector<Topic> output = dealfeed::deduplicateTopics(input);
    EXPECT_EQ(idsOf(output), c.kept);
    // The first of each id, with its own members.
    std::set<std::uint64_t> seen;
    std::size_t at = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      // insert() reports true for the first sight of an id only, which makes this loop a second,
      // simpler statement of the rule. For 1, 2, 2, 3 it expects titles 0, 1 and 3.
      if (seen.insert(input[i].TopicID).second) {
        EXPECT_EQ(output.at(at++).Title, input[i].Title);
      }
    }
    EXPECT_EQ(idsOf(input), idsOf(original));
    std::vector<LogLine> expected;
    // A removed copy gets a line of its own: the largest id comes three times and is logged twice.
    for (std::uint64_t id : c.removed)
      expected.push_back({"DBG", "Removing duplicate topic: " + std::to_string(id)});
    EXPECT_EQ(logs.lines(), expected);
  }
}

// Scores wrap as two's complement does: INT64_MAX minus -1 gives INT64_MIN. Plain signed
// subtraction would be undefined behaviour there, so a change to updateScores() must keep the
// wrapping explicit.
TEST(Scores, UpMinusDownWrappingAround) {
  const struct {
    std::int64_t up, down, score;
  } cases[] = {
      {10, 2, 8},
      {3, 7, -4},
      {0, 0, 0},
      {INT64_MAX, -1, INT64_MIN},
      {INT64_MIN, 1, INT64_MAX},
      {INT64_MIN, INT64_MAX, 1},
      {-1, INT64_MIN, INT64_MAX},
  };
  std::vector<Topic> topics;
  for (const auto& c : cases) {
    topics.emplace_back();
    topics.back().Votes = {c.up, c.down};
    // A stale score that no case expects, so a topic left out of the update shows.
    topics.back().Score = 99;
  }
  dealfeed::updateScores(topics);
  for (std::size_t i = 0; i < topics.size(); ++i) {
    EXPECT_EQ(topics[i].Score, cases[i].score) << cases[i].up << " - " << cases[i].down;
  }
}

TEST(Pause, WholeSecondsFrom60To90EveryOneOfThemDrawn) {
  std::map<long, int> counts;
  constexpr int kDraws = 31 * 400;
  for (int i = 0; i < kDraws; ++i) ++counts[dealfeed::drawPause().count()];
  // The map is sorted by pause, so its ends are the shortest and the longest draw. With whole
  // seconds, 31 distinct values between 60 and 90 leave no gap.
  EXPECT_EQ(counts.begin()->first, 60);
  EXPECT_EQ(counts.rbegin()->first, 90);
  EXPECT_EQ(counts.size(), 31u);
  // Uniform: each value near 400 times; these bounds are about 9 standard deviations wide.
  for (const auto& [pause, n] : counts) {
    EXPECT_GT(n, 220) << pause;
    EXPECT_LT(n, 580) << pause;
  }
}

TEST(Pause, TheSequenceIsNotTheSameEachTime) {
  // Each thread has a generator of its own, seeded as the service's refresh thread is.
  const auto sequence = [] {
    std::vector<long> pauses;
    // The thread is joined before the vector is returned, as it writes to it by reference. Two
    // calls use two threads; 24 draws from 31 values agree by chance once in 31^24.
    std::thread([&] {
      for (int i = 0; i < 24; ++i) pauses.push_back(dealfeed::drawPause().count());
    }).join();
    return pauses;
  };
  EXPECT_NE(sequence(), sequence());
}

// Thrown by the injected pause to get out of refreshTopics(). A type of its own cannot be confused
// with the upstream's runtime_error, which the loop must survive.
struct StopLoop {};

TEST_F(Collection, TheLoopPausesAfterEveryCycleAndOutlivesAFailingOne) {
  // An upstream whose first request throws: that cycle fails, the next ones run.
  struct Throwing : platform::client::Fetcher {
    FakeFetcher* rest;
    bool thrown = false;
    void get(std::string url, platform::client::Callback done) override {
      // The flag is set before the throw, so the next request already passes through to the fake
      // upstream.
      if (!thrown) {
        thrown = true;
        throw std::runtime_error("out of sockets");
      }
      rest->get(std::move(url), std::move(done));
    }
  } throwing;
  throwing.rest = &upstream;
  App looping(inputsFetchingFrom(throwing));
  emptyPages();
  std::vector<seconds> pauses;
  clock.pause = [&](std::chrono::milliseconds pause) {
    pauses.push_back(std::chrono::duration_cast<seconds>(pause));
    // The pause is recorded before the throw, so the third one counts: one after the failed cycle
    // and one after each of the two that follow.
    if (pauses.size() == 3) throw StopLoop{};
  };

  EXPECT_THROW(looping.refreshTopics(), StopLoop);

  ASSERT_EQ(pauses.size(), 3u);
  for (seconds p : pauses) {
    EXPECT_GE(p, seconds(60));
    EXPECT_LE(p, seconds(90));
  }
  // The request that threw did not reach the fake. The later cycles ask for five pages each and,
  // with nothing harvested, for no rules.
  EXPECT_EQ(upstream.requests().size(), 10u);  // two whole cycles after the failed one
  const auto lines = logs.lines();
  EXPECT_EQ(messages(lines, "INF"), std::vector<std::string>(3, "Refreshing topics"));
  EXPECT_EQ(messages(lines, "ERR"),
            std::vector<std::string>{"refresh cycle failed: out of sockets"});
}

}  // namespace
}  // namespace collection_test
