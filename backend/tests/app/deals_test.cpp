// The listing harvest against a fake upstream: addresses, order, and what
// each kind of page answer contributes and logs.

#include <map>
#include <optional>

#include "collection.hpp"

namespace collection_test {
namespace {

using Result = platform::client::Result;

// The comparison respects letter case and trims nothing: a leading space or a small 's' is enough
// to make a topic an ordinary one. The prefix alone counts, while a title shorter than the prefix
// does not.
TEST(Sponsor, OnlyTheExactPrefixAtTheStartCounts) {
  const struct {
    std::string title;
    bool sponsored;
  } cases[] = {
      {"[Sponsored] 20% off everything", true},
      {"[Sponsored]", true},
      {"[sponsored] 20% off", false},
      {" [Sponsored] 20% off", false},
      {"Deal [Sponsored]", false},
      {"[Sponsored", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Topic t;
    t.Title = c.title;
    EXPECT_EQ(dealfeed::isSponsor(t), c.sponsored) << '"' << c.title << '"';
  }
}

TEST_F(Collection, RequestsTheFivePagesOneAfterAnotherAtTheListingAddress) {
  emptyPages();
  // The last page is exclusive: 1 to 6 requests pages 1, 2, 3, 4 and 5. Comparing the request list
  // as a whole also fixes their order.
  EXPECT_TRUE(app.getDeals(9, 1, 6).empty());
  EXPECT_EQ(upstream.requests(),
            (std::vector<std::string>{pageURL(1), pageURL(2), pageURL(3), pageURL(4), pageURL(5)}));
  EXPECT_TRUE(logs.lines().empty());
}

// Since the last page is exclusive, 3 to 3 is an empty range, and 5 to 2 is treated as empty too
// instead of counting downwards.
TEST_F(Collection, NoRequestWhenTheFirstPageIsNotBelowTheLast) {
  for (auto [first, last] : {std::pair{3, 3}, std::pair{5, 2}}) {
    EXPECT_TRUE(app.getDeals(9, first, last).empty());
  }
  EXPECT_TRUE(upstream.requests().empty());
}

// The decoder's own message for a body, so the expected warning is exact.
std::string unmarshalWarning(const std::string& body) {
  // Decodes the body only for the message. value() needs one to be there, so this helper is for
  // bodies the decoder complains about.
  dealfeed::TopicsResponse ignored;
  return "could not unmarshal response body: " + dealfeed::decodeJSON(body, ignored).value();
}

// Each case gives answers for some pages, the ids expected in page order and the exact log lines.
// A missing answer costs the page and logs one line. A failed read logs a line but what did arrive
// is still decoded, so it can yield topics or add a second warning.
TEST_F(Collection, EachPageCostsAtMostItsOwnTopics) {
  // The faulty bodies have names because each is used twice: as the page's answer and as input to
  // unmarshalWarning(). This one is not JSON at all.
  const std::string html = "<html><body>Internal Server Error</body></html>";
  // The first topic is complete, but the document as a whole does not parse, so even that topic is
  // lost.
  const std::string cutShort = R"({"topics":[{"topic_id":1,"title":"a"},{"topic_)";
  const std::string arrayTop = R"([{"topic_id":1}])";
  const std::string notAList = R"({"topics":{"topic_id":1}})";
  // Here the document parses and only one element is odd. It stays in its place as a topic with id
  // 0, so the topics around it survive.
  const std::string nullInside = R"({"topics":[{"topic_id":1},null,{"topic_id":3}]})";
  const std::string numberInside = R"({"topics":[{"topic_id":1},42]})";
  // Fifty is more than the per_page=40 in the address, which shows that a page is not cut to the
  // number asked for.
  std::vector<std::uint64_t> fifty;
  for (std::uint64_t id = 1; id <= 50; ++id) fifty.push_back(id);

  struct Case {
    std::string name;
    std::map<int, Result> pages;  // pages not named answer {}
    std::vector<std::uint64_t> ids;
    // An empty list is a claim as well: the case must log nothing.
    std::vector<LogLine> lines;
  };
  const Case cases[] = {
      {"pages 1 and 3 unreachable",
       {{1, FakeFetcher::noAnswer("connection refused")},
        {2, FakeFetcher::complete(pageOfIds({2}))},
        {3, FakeFetcher::noAnswer("timed out")},
        {4, FakeFetcher::complete(pageOfIds({4}))},
        {5, FakeFetcher::complete(pageOfIds({5}))}},
       {2, 4, 5},
       {{"WRN", "error fetching deals: connection refused\n"},
        {"WRN", "error fetching deals: timed out\n"}}},
      {"an HTML error page",
       {{1, FakeFetcher::complete(html, 500)}},
       {},
       {{"WRN", unmarshalWarning(html)}}},
      {"error statuses are decoded like any answer",
       {{1, FakeFetcher::complete(pageOfIds({8}), 404)}},
       {8},
       {}},
      {"empty, null and topic-less bodies are silent",
       {{1, FakeFetcher::complete(R"({"topics":[]})")},
        {2, FakeFetcher::complete("null")},
        {3, FakeFetcher::complete(R"({"topics":null})")},
        {4, FakeFetcher::complete(R"({"other":[1]})")}},
       {},
       {}},
      {"a body cut short",
       {{2, FakeFetcher::incomplete(cutShort, "connection reset")}},
       {},
       {{"WRN", "could not read response body: connection reset\n"},
        {"WRN", unmarshalWarning(cutShort)}}},
      {"a whole document whose read still failed",
       {{2, FakeFetcher::incomplete(pageOfIds({6, 7}), "body over 16 MiB")}},
       {6, 7},
       {{"WRN", "could not read response body: body over 16 MiB\n"}}},
      {"a top-level array",
       {{1, FakeFetcher::complete(arrayTop)}},
       {},
       {{"WRN", unmarshalWarning(arrayTop)}}},
      {"topics that are not a list",
       {{1, FakeFetcher::complete(notAList)}},
       {},
       {{"WRN", unmarshalWarning(notAList)}}},
      {"a null element is an empty topic, silently",
       {{1, FakeFetcher::complete(nullInside)}},
       {1, 0, 3},
       {}},
      {"a number element is an empty topic and a warning",
       {{1, FakeFetcher::complete(numberInside)}},
       {1, 0},
       {{"WRN", unmarshalWarning(numberInside)}}},
      {"sponsored topics are left out",
       {{1, FakeFetcher::complete(
                pageJSON({deal(1).titled("[Sponsored] ad"), deal(2).titled("[sponsored] kept"),
                          deal(3).titled("[Sponsored]")}))}},
       {2},
       {}},
      {"a page of 50 topics gives all 50",
       {{3, FakeFetcher::complete(pageOfIds(fifty))}},
       fifty,
       {}},
      {"repeated topics are all returned, in page order",
       {{1, FakeFetcher::complete(pageOfIds({7, 8}))}, {2, FakeFetcher::complete(pageOfIds({7}))}},
       {7, 8, 7},
       {}},
      {"error texts cannot forge log lines",
       {{1, FakeFetcher::noAnswer("bad\nINF forged\x1b[2J\r")}},
       {},
       {{"WRN", "error fetching deals: bad\\nINF forged\\x1b[2J\\r\n"}}},
  };
  // The cases share one App and one fake upstream, so each round first resets all five pages and
  // the captured log. Otherwise answers and lines of the previous case would leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyPages();
    for (const auto& [page, result] : c.pages) upstream.answer(pageURL(page), result);
    logs.clear();
    EXPECT_EQ(idsOf(app.getDeals(9, 1, 6)), c.ids);
    EXPECT_EQ(logs.lines(), c.lines);
  }
}

// A well-formed document with one member of the wrong type loses that member and no more. The test
// spoils the fifth of 40 topics, then checks its other members and the topic after it.
TEST_F(Collection, AMemberOfTheWrongKindCostsOnlyThatMember) {
  boost::json::array list;
  for (std::uint64_t id = 1; id <= 40; ++id) list.push_back(topicObject(deal(id).votes(3, 0)));
  // Index 4 is the topic with id 5. Its views are a string where a number is expected, so Views
  // stays 0 while the decoder reports the mismatch.
  list[4].as_object()["total_views"] = "12";
  list[4].as_object()["forum_id"] = 3;  // not compared with the forum asked for
  const std::string body = boost::json::serialize(boost::json::object{{"topics", list}});
  emptyPages();
  upstream.answer(pageURL(1), FakeFetcher::complete(body));

  const std::vector<Topic> deals = app.getDeals(9, 1, 6);
  ASSERT_EQ(deals.size(), 40u);
  const Topic& fifth = deals[4];
  EXPECT_EQ(fifth.TopicID, 5u);
  EXPECT_EQ(fifth.Views, 0);
  EXPECT_EQ(fifth.ForumID, 3u);
  EXPECT_EQ(fifth.Replies, 4);
  EXPECT_EQ(fifth.Title, "A deal");
  EXPECT_EQ(fifth.Votes.Up, 3);
  EXPECT_EQ(fifth.Offer.DealerName, "Shop");
  EXPECT_EQ(fifth.Score, 99);  // as decoded: scoring comes later
  // The next topic still has its 100 views, so decoding went on normally after the mismatch.
  EXPECT_EQ(deals[5].Views, 100);
  // One warning for the whole page; the changed forum_id adds none, as it is a number like any
  // other.
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{"WRN", unmarshalWarning(body)}}));
}

TEST_F(Collection, NestingBeyondTheReaderLimitIsOneBadPage) {
  emptyPages();
  // 200000 open brackets would exhaust the stack of a reader that recurses without a limit. The
  // decoder has to give up with an error, which costs page 1 only: page 2 still yields its topic.
  upstream.answer(pageURL(1), FakeFetcher::complete(std::string(200000, '[')));
  upstream.answer(pageURL(2), FakeFetcher::complete(pageOfIds({2})));
  EXPECT_EQ(idsOf(app.getDeals(9, 1, 6)), (std::vector<std::uint64_t>{2}));
  // An ASSERT, because the next line indexes the first log line and needs it to exist.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].message.starts_with("could not unmarshal response body: "));
}

// Ids first, first + 1, ..., `count` of them.
std::vector<std::uint64_t> idRange(std::uint64_t first, std::uint64_t count) {
  // The second argument is a count and not an end: idRange(3001, 2000) runs from 3001 to 5000.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id < first + count; ++id) ids.push_back(id);
  return ids;
}

// Two limits apply one after the other: at most 2000 topics from a page, then at most 5000 from
// all pages together. The per-page cut comes first, so what it removes is not counted again in the
// line about the total.
TEST_F(Collection, TopicsAreBoundedPerPageAndInAll) {
  const auto concat = [](std::vector<std::vector<std::uint64_t>> parts) {
    std::vector<std::uint64_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // `count` is what the page held and not what was kept: a page of 2500 is reported as 2500.
  const auto perPage = [](int page, std::size_t count) {
    return LogLine{"WRN", "listing page " + std::to_string(page) + " holds " +
                              std::to_string(count) + " topics: only the first 2000 are used"};
  };
  // Counts what was left after the per-page cut. Three pages of 3000 are cut to 2000 each, and
  // 6000 - 5000 gives 1000 dropped.
  const auto inAll = [](std::size_t dropped) {
    return LogLine{"WRN", "listing topics past the first 5000 of this cycle dropped: " +
                              std::to_string(dropped)};
  };
  struct Case {
    std::string name;
    std::map<int, std::vector<std::uint64_t>> pages;
    std::vector<std::uint64_t> ids;
    std::vector<LogLine> lines;
  };
  // In the third case the pages hold 2000 + 2000 + 1500 + 1 = 5501 topics. The total is reached
  // 1000 topics into page 3, so its other 500 and the single topic of page 4 make the 501 dropped.
  // In the last case the three page warnings precede the one about the total.
  const Case cases[] = {
      {"a page at the bound gives all", {{2, idRange(1, 2000)}}, idRange(1, 2000), {}},
      {"a page past it gives its first topics",
       {{1, idRange(1, 2500)}, {2, {9}}},
       concat({idRange(1, 2000), {9}}),
       {perPage(1, 2500)}},
      {"pages past the total give up to it",
       {{1, idRange(1, 2000)}, {2, idRange(3001, 2000)}, {3, idRange(5001, 1500)}, {4, {9}}},
       concat({idRange(1, 2000), idRange(3001, 2000), idRange(5001, 1000)}),
       {inAll(501)}},
      {"both",
       {{1, idRange(1, 3000)}, {2, idRange(4001, 3000)}, {3, idRange(8001, 3000)}},
       concat({idRange(1, 2000), idRange(4001, 2000), idRange(8001, 1000)}),
       {perPage(1, 3000), perPage(2, 3000), perPage(3, 3000), inAll(1000)}},
  };
  // As in the table above, pages and log are reset per case. Page 1 or 2 of one case would
  // otherwise still be answered in a case that does not name it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyPages();
    for (const auto& [page, ids] : c.pages) {
      upstream.answer(pageURL(page), FakeFetcher::complete(pageOfIds(ids)));
    }
    logs.clear();
    EXPECT_EQ(idsOf(app.getDeals(9, 1, 6)), c.ids);
    EXPECT_EQ(logs.lines(), c.lines);
  }
}

}  // namespace
}  // namespace collection_test
