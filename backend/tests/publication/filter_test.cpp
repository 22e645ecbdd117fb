// The feed parameters: what each query selects, and every bad value.

#include "publication/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "publication/trending.hpp"

using dealfeed::parseTopicFilter;
using dealfeed::Topic;
using dealfeed::TopicFilter;

namespace {

TopicFilter parsed(std::string_view query) {
  auto result = parseTopicFilter(query);
  if (auto* problem = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << query << ": " << *problem;
    return {};
  }
  return std::get<TopicFilter>(result);
}

TEST(TopicFilterParse, CanonicalFormOfEachQuery) {
  struct Case {
    std::string_view query, canonical;
  };
  const Case cases[] = {
      {"", ""},
      {"q=", ""},                   // no words: every title
      {"q=+%20+", ""},              // blanks only
      {"dealer=", ""},              // any dealer
      {"order=new", ""},            // the default order
      {"utm_source=chat&x", ""},    // unknown parameters are ignored
      {"Q=chair&ORDER=score", ""},  // names are exact
      {"q=Chair", "q=chair"},
      {"q=Office+CHAIR", "q=chair+office"},
      {"q=office%20%20chair%09", "q=chair+office"},
      {"q=%C3%89COLE", "q=%C3%A9cole"},          // folded, then encoded again
      {"q=a&b=1&q=Smart+plug", "q=plug+smart"},  // the last q counts
      {"q=smart&q=", ""},                        // even when it is empty
      {"%71=chair", "q=chair"},                  // a name may be encoded
      {"dealer=Sakura+Mart", "dealer=sakura%20mart"},
      {"min_score=10", "min_score=10"},
      {"min_score=-5", "min_score=-5"},
      {"min_score=007", "min_score=7"},
      {"min_score=-9223372036854775808", "min_score=-9223372036854775808"},
      {"limit=1", "limit=1"},
      {"limit=1000", "limit=1000"},
      {"order=score", "order=score"},
      {"order=trending", "order=trending"},
      {"order=%74rending", "order=trending"},
      {"order=trending&limit=5&min_score=3&dealer=X&q=b+a",
       "q=a+b&dealer=x&min_score=3&limit=5&order=trending"},
      {"min_score=oops&min_score=4", "min_score=4"},  // only the last is read
      {"q=chair+Chair+mat+CHAIR", "q=chair+mat"},     // a word repeated counts once
  };
  for (const Case& c : cases) {
    const TopicFilter filter = parsed(c.query);
    EXPECT_EQ(filter.canonicalQuery(), c.canonical) << c.query;
    EXPECT_EQ(filter.selectsAll(), c.canonical.empty()) << c.query;
  }
}

TEST(TopicFilterParse, EveryBadValueNamesItsParameter) {
  struct Case {
    std::string_view query, error;
  };
  const Case cases[] = {
      {"min_score=", "min_score must be a whole number"},
      {"min_score", "min_score must be a whole number"},
      {"min_score=1.5", "min_score must be a whole number"},
      {"min_score=1e3", "min_score must be a whole number"},
      {"min_score=+5", "min_score must be a whole number"},
      {"min_score=%205", "min_score must be a whole number"},
      {"min_score=ten", "min_score must be a whole number"},
      {"min_score=9223372036854775808", "min_score must be a whole number"},
      {"min_score=%zz", "min_score must be a whole number"},
      {"min_score=4&min_score=x", "min_score must be a whole number"},
      {"limit=0", "limit must be a whole number from 1 to 1000"},
      {"limit=1001", "limit must be a whole number from 1 to 1000"},
      {"limit=-1", "limit must be a whole number from 1 to 1000"},
      {"limit=", "limit must be a whole number from 1 to 1000"},
      {"limit=5x", "limit must be a whole number from 1 to 1000"},
      {"limit=99999999999999999999999", "limit must be a whole number from 1 to 1000"},
      {"order=", "order must be new, score, trending or price"},
      {"order=hot", "order must be new, score, trending or price"},
      {"order=Trending", "order must be new, score, trending or price"},
      {"order=new%00", "order must be new, score, trending or price"},
      {"q=%E6%A1", "q must be percent-encoded UTF-8 text"},  // cut short
      {"q=%FF", "q must be percent-encoded UTF-8 text"},
      {"q=%ED%A0%80", "q must be percent-encoded UTF-8 text"},  // a surrogate
      {"q=100%", "q must be percent-encoded UTF-8 text"},
      {"q=%G1", "q must be percent-encoded UTF-8 text"},
      {"dealer=%C3", "dealer must be percent-encoded UTF-8 text"},
      {"dealer=50%off", "dealer must be percent-encoded UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto result = parseTopicFilter(c.query);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.query;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.query;
  }
}

// The grammar beyond plain words, the repeated dealer and the new
// parameters, each in the one spelling two alike queries share.
TEST(TopicFilterParse, CanonicalFormOfTheGrammar) {
  struct Case {
    std::string_view query, canonical;
  };
  const Case cases[] = {
      {"q=b+a", "q=a+b"},  // the words' order selects nothing
      {"q=-Refurb", "q=-refurb"},
      {"q=chair+-used+-refurb", "q=chair+-refurb+-used"},
      {"q=-used+chair+-used", "q=chair+-used"},
      {"q=Chair%7CSTOOL", "q=chair%7Cstool"},
      {"q=stool%7Cchair%7Cchair", "q=chair%7Cstool"},  // a set is sorted, kept once
      {"q=chair%7Cchair", "q=chair"},                  // a set of one is a word
      {"q=chair%7C", "q=chair"},                       // empty alternatives go
      {"q=%7C", ""},
      {"q=-", ""},
      {"q=-%7C", ""},
      {"q=-used%7Crefurb", "q=-refurb+-used"},   // '-' on a set excludes each
      {"q=desk+desk%7Cchair", "q=desk"},         // a set a required word meets
      {"q=b%7Ca+a%7Cb+c%7Cd", "q=a%7Cb+c%7Cd"},  // sets kept once, in order
      {"q=4-pack", "q=4-pack"},                  // '-' inside a word is the word's
      {"q=--x", "q=--x"},                        // excludes "-x"
      {"q=%7C-x", "q=%7C-x"},                    // requires "-x"
      {"q=-x%7C-y+%7C-z%7C-w", "q=%7C-w%7C-z+--y+-x"},
      {"dealer=Northwind&dealer=Sakura+Mart", "dealer=northwind&dealer=sakura%20mart"},
      {"dealer=sakura+mart&dealer=NORTHWIND&dealer=northwind",
       "dealer=northwind&dealer=sakura%20mart"},
      {"dealer=&dealer=x", "dealer=x"},
      {"max_price=20", "max_price=20"},
      {"max_price=020.50", "max_price=20.5"},
      {"max_price=9.990", "max_price=9.99"},
      {"max_price=3.00", "max_price=3"},
      {"max_price=0", "max_price=0"},
      {"max_age=90m", "max_age=5400"},
      {"max_age=5400", "max_age=5400"},
      {"max_age=5400s", "max_age=5400"},
      {"max_age=6h", "max_age=21600"},
      {"max_age=2d", "max_age=172800"},
      {"max_age=0", "max_age=0"},
      {"min_score_per_hour=12", "min_score_per_hour=12"},
      {"min_score_per_hour=12.50", "min_score_per_hour=12.5"},
      {"min_score_per_hour=-0.5", "min_score_per_hour=-0.5"},
      {"min_score_per_hour=-0", "min_score_per_hour=0"},
      {"order=price", "order=price"},
      {"order=price&max_price=5&max_age=1h&min_score_per_hour=2&dealer=b&dealer=a&q=x%7Cy+-z",
       "q=x%7Cy+-z&dealer=a&dealer=b&max_price=5&max_age=3600&min_score_per_hour=2&order=price"},
  };
  for (const Case& c : cases) {
    const TopicFilter filter = parsed(c.query);
    EXPECT_EQ(filter.canonicalQuery(), c.canonical) << c.query;
    EXPECT_EQ(filter.selectsAll(), c.canonical.empty()) << c.query;
    // The canonical text is a query of its own that reads back the same.
    EXPECT_EQ(parsed(c.canonical).canonicalQuery(), c.canonical) << c.query;
  }
}

TEST(TopicFilterParse, EveryBadValueOfTheNewParameters) {
  struct Case {
    std::string_view query, error;
  };
  const std::string_view price = "max_price must be a decimal amount like 20 or 9.99";
  const std::string_view age = "max_age must be a duration like 90m, 6h or 2d";
  const std::string_view rate = "min_score_per_hour must be a number";
  const Case cases[] = {
      {"max_price=", price},
      {"max_price", price},
      {"max_price=-1", price},
      {"max_price=%2B1", price},
      {"max_price=9,99", price},
      {"max_price=.5", price},
      {"max_price=5.", price},
      {"max_price=1.2.3", price},
      {"max_price=%249.99", price},  // "$9.99"
      {"max_price=1e3", price},
      {"max_price=123456789012345678901", price},
      {"max_price=%zz", price},
      {"max_age=", age},
      {"max_age=h", age},
      {"max_age=90M", age},
      {"max_age=1w", age},
      {"max_age=1.5h", age},
      {"max_age=-1h", age},
      {"max_age=6h%20", age},
      {"max_age=9223372037s", age},  // past what nanoseconds hold
      {"max_age=106752d", age},
      {"min_score_per_hour=", rate},
      {"min_score_per_hour=fast", rate},
      {"min_score_per_hour=nan", rate},
      {"min_score_per_hour=inf", rate},
      {"min_score_per_hour=1e3", rate},
      {"min_score_per_hour=%2B3", rate},
      {"min_score_per_hour=3%20", rate},
      {"dealer=x&dealer=%C3", "dealer must be percent-encoded UTF-8 text"},  // each is read
  };
  for (const Case& c : cases) {
    auto result = parseTopicFilter(c.query);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.query;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.query;
  }
}

// Alternatives and exclusions count toward the 32 words like plain ones.
TEST(TopicFilterParse, EveryAlternativeCountsAsAWord) {
  const std::string tooLong = "q must be at most 32 words and 512 bytes";
  std::string sets16, sets17;  // pairs "wNa|wNb"
  for (int i = 0; i < 17; ++i) {
    std::string& into = i < 16 ? sets16 : sets17;
    if (!into.empty()) into += "+";
    into += "w" + std::to_string(i) + "a%7Cw" + std::to_string(i) + "b";
  }
  sets17 = sets16 + "+" + sets17;
  EXPECT_EQ(parsed("q=" + sets16).searchedWords(), 32u);
  auto result = parseTopicFilter("q=" + sets17);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), tooLong);
  std::string excluded;
  for (int i = 0; i < 33; ++i) excluded += "+-x" + std::to_string(i);
  result = parseTopicFilter("q=" + excluded);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), tooLong);
}

// `count` words "w0", "w1", ... joined by `blank`.
std::string words(std::size_t count, std::string_view blank = "+") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += blank;
    out += "w" + std::to_string(i);
  }
  return out;
}

// What a search may cost is bounded: at most 32 different words, 512 bytes of
// text once decoded (blanks included, before folding).
TEST(TopicFilterParse, QueryTextIsBounded) {
  const std::string tooLong = "q must be at most 32 words and 512 bytes";
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
    std::size_t words = 0;
  };
  std::string e256, e257;  // é is two bytes
  for (int i = 0; i < 256; ++i) e256 += "%C3%A9";
  e257 = e256 + "%C3%A9";
  std::string encoded512;
  for (int i = 0; i < 512; ++i) encoded512 += "%61";
  const std::vector<Case> cases = {
      {"q=" + words(32), "", 32},
      {"q=" + words(33), tooLong},
      {"q=" + words(5000), tooLong},
      {"q=" + words(32) + "+w0+W1+w31", "", 32},  // repeats, folded alike, count once
      {"q=" + words(33) + "+w0", tooLong},
      {"q=" + std::string(512, 'a'), "", 1},
      {"q=" + std::string(513, 'a'), tooLong},
      {"q=a" + std::string(511, '+'), "", 1},
      {"q=a" + std::string(512, '+'), tooLong},  // blanks count in the bytes
      {"q=" + e256, "", 1},
      {"q=" + e257, tooLong},
      {"q=" + encoded512, "", 1},                          // decoded bytes, not the encoded ones
      {"q=" + std::string(600, 'a') + "&q=chair", "", 1},  // only the last q counts
      {"q=%FF" + std::string(600, 'a'), "q must be percent-encoded UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto result = parseTopicFilter(c.query);
    const std::string what = c.query.substr(0, 60) + "... (" + std::to_string(c.query.size()) + ")";
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<TopicFilter>(result)) << what;
      EXPECT_EQ(std::get<TopicFilter>(result).words.size(), c.words) << what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << what;
      EXPECT_EQ(std::get<std::string>(result), c.error) << what;
    }
  }
}

Topic topic(std::uint64_t id, std::string title, std::string dealer, std::int64_t score,
            std::string posted) {
  Topic t;
  t.TopicID = id;
  t.Title = std::move(title);
  t.Offer.DealerName = std::move(dealer);
  t.Score = score;
  t.PostTime = std::move(posted);
  return t;
}

class TopicSelection : public ::testing::Test {
 protected:
  TopicSelection() {
    auto topics = std::make_shared<std::vector<Topic>>(std::vector<Topic>{
        topic(10, "Office CHAIR, ergonomic", "Sakura Mart 桜", 40, "2026-12-31T08:00:00Z"),
        topic(11, "Smart plug 4-pack", "Northwind", -3, "2026-12-31T09:00:00Z"),
        topic(12, "ΣΊΣΥΦΟΣ board game", "SAKURA MART 桜", 40, "2026-12-31T07:00:00+01:00"),
        topic(13, "Chair mat", "Northwind", 5, "not a time"),
        topic(14, "Straße map", "", 0, "2026-12-31T08:00:00Z"),
        topic(15, "Kelvin \u212A thermometer", "Bricks & Bytes", 40, "2026-12-31T06:30:00.5Z"),
    });
    // Rates in the list's order; two alike so that score and then id decide.
    index = dealfeed::indexTopics(topics, {1.5, 30, 1.5, -2, 0, 1.5});
  }

  std::vector<std::uint64_t> ids(std::string_view query) const {
    std::vector<std::uint64_t> out;
    for (const std::uint32_t i : dealfeed::selectTopics(index, parsed(query))) {
      out.push_back((*index.topics)[i].TopicID);
    }
    return out;
  }

  dealfeed::TopicIndex index;
};

TEST_F(TopicSelection, EachQuerySelectsInItsOrder) {
  using Ids = std::vector<std::uint64_t>;
  struct Case {
    std::string_view query;
    Ids expected;
  };
  const Case cases[] = {
      // Newest first; equal times go to the higher id; a time that does not parse comes last.
      {"", Ids{11, 14, 10, 15, 12, 13}},
      {"order=score", Ids{15, 12, 10, 13, 14, 11}},
      {"order=trending", Ids{11, 15, 12, 10, 14, 13}},
      {"q=chair", Ids{10, 13}},
      {"q=CHAIR+ergonomic", Ids{10}},
      {"q=ergonomic+mat", Ids{}},    // every word must appear
      {"q=chai", Ids{10, 13}},       // within words too
      {"q=σίσυφος", Ids{12}},        // final sigma and accents' capitals fold alike
      {"q=%E2%84%AA", Ids{11, 15}},  // the Kelvin sign folds to k: "pack" has one
      {"q=kelvin+k", Ids{15}},
      {"q=strasse", Ids{}},  // simple folding: ß is not ss
      {"q=stra%C3%9Fe", Ids{14}},
      {"dealer=sakura+mart+%E6%A1%9C", Ids{10, 12}},
      {"dealer=Sakura", Ids{}},  // equal, not contained
      {"dealer=bricks+%26+bytes", Ids{15}},
      {"min_score=40", Ids{10, 15, 12}},
      {"min_score=-3", Ids{11, 14, 10, 15, 12, 13}},
      {"min_score=-2", Ids{14, 10, 15, 12, 13}},
      {"min_score=41", Ids{}},
      {"limit=2", Ids{11, 14}},
      {"limit=1000", Ids{11, 14, 10, 15, 12, 13}},
      {"order=score&limit=2", Ids{15, 12}},
      {"q=chair&min_score=6&order=trending", Ids{10}},
      {"dealer=northwind&order=trending&limit=1", Ids{11}},
      {"q=nothing+like+this", Ids{}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;
}

// Titles and words that a search comparing at each position would take
// quadratic time over: long runs of one letter, a word that fails only at
// its last byte. What matters here is that the answers are right.
TEST_F(TopicSelection, LongRepetitiveTitlesAndWords) {
  const std::string run(1 << 20, 'a');
  auto topics = std::make_shared<std::vector<Topic>>(std::vector<Topic>{
      topic(1, run + "b", "", 0, "2026-12-31T08:00:00Z"),
      topic(2, run, "", 0, "2026-12-31T07:00:00Z"),
      topic(3, "b" + run, "", 0, "2026-12-31T06:00:00Z"),
      topic(4, run.substr(0, 300) + "b" + run.substr(0, 300), "", 0, "2026-12-31T05:00:00Z"),
  });
  index = dealfeed::indexTopics(topics, {0, 0, 0, 0});
  using Ids = std::vector<std::uint64_t>;
  const std::string a511(511, 'a'), a300(300, 'a'), a200(200, 'a');
  struct Case {
    std::string query;
    Ids expected;
  };
  const Case cases[] = {
      {"q=" + a511 + "b", Ids{1}},
      {"q=b" + a511, Ids{3}},
      {"q=" + a300 + "b" + a200, Ids{4}},
      {"q=" + a200 + "b" + a300, Ids{4}},
      {"q=" + a300 + "b+b" + a200, Ids{4}},
      {"q=" + a511, Ids{1, 2, 3}},  // 4's runs are 300 long
      {"q=ab+ba", Ids{4}},
      {"q=" + a200 + "+b", Ids{1, 3, 4}},
      {"q=aab", Ids{1, 4}},
      {"q=bb", Ids{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(c.query), c.expected) << c.query.size() << " bytes: " << c.query.substr(0, 40);
  }
}

// Topics with prices, rates and post times around the index's time.
class PricedSelection : public TopicSelection {
 protected:
  PricedSelection() {
    auto topics = std::make_shared<std::vector<Topic>>(std::vector<Topic>{
        topic(20, "Office chair for $89 (was $150)", "Northwind", 12, "2026-12-31T11:30:00Z"),
        topic(21, "Gaming chair €89,00", "Sakura Mart", 30, "2026-12-31T10:00:00Z"),
        topic(22, "Desk lamp $12.50", "Bricks & Bytes", 8, "2026-12-31T06:00:00Z"),
        topic(23, "Used desk, no price", "Northwind", 50, "2026-12-31T11:59:00Z"),
        topic(24, "FREE puzzle game", "Sakura Mart", 3, "2026-12-29T12:00:00Z"),
        topic(25, "Refurb stool $89", "Bricks & Bytes", 1, "2026-12-31T11:00:00Z"),
        topic(26, "Chair mat $5 off $25", "Northwind", 2, "garbled"),
    });
    at = dealfeed::parseTopicTime("2026-12-31T12:00:00Z").value();
    index = dealfeed::indexTopics(topics, {4, 20, 0.5, 60, -1, 4.01, 0}, at);
  }
  std::chrono::system_clock::time_point at;
};

TEST_F(PricedSelection, EachQuerySelectsInItsOrder) {
  using Ids = std::vector<std::uint64_t>;
  struct Case {
    std::string_view query;
    Ids expected;
  };
  const Case cases[] = {
      {"", Ids{23, 20, 25, 21, 22, 24, 26}},
      // Cheapest first; equal prices newest first; no price last, newest first.
      {"order=price", Ids{24, 22, 20, 25, 21, 23, 26}},
      {"order=price&limit=3", Ids{24, 22, 20}},
      {"max_price=89", Ids{20, 25, 21, 22, 24}},  // whatever the currency
      {"max_price=88.99", Ids{22, 24}},
      {"max_price=12.5", Ids{22, 24}},
      {"max_price=12.49", Ids{24}},
      {"max_price=0", Ids{24}},                                   // free is 0
      {"max_price=100000&order=price", Ids{24, 22, 20, 25, 21}},  // no price never passes
      // Posted at most that long before 12:00; a time that does not parse never passes.
      {"max_age=30m", Ids{23, 20}},
      {"max_age=1800", Ids{23, 20}},
      {"max_age=1799", Ids{23}},
      {"max_age=1h", Ids{23, 20, 25}},
      {"max_age=6h", Ids{23, 20, 25, 21, 22}},
      {"max_age=2d", Ids{23, 20, 25, 21, 22, 24}},
      {"max_age=0", Ids{}},
      {"min_score_per_hour=4", Ids{23, 20, 25, 21}},
      {"min_score_per_hour=4.005", Ids{23, 25, 21}},  // the rate as kept, not as shown
      {"min_score_per_hour=-1&order=trending", Ids{23, 21, 25, 20, 22, 26, 24}},
      {"min_score_per_hour=61", Ids{}},
      {"q=chair", Ids{20, 21, 26}},
      {"q=chair+-gaming", Ids{20, 26}},
      {"q=-chair", Ids{23, 25, 22, 24}},
      {"q=-chair+-desk", Ids{25, 24}},
      {"q=-chair%7Cdesk", Ids{25, 24}},  // both excluded
      {"q=stool%7Clamp", Ids{25, 22}},
      {"q=stool%7Clamp%7Cdesk+-used", Ids{25, 22}},
      {"q=chair%7Cdesk+office%7Cused", Ids{23, 20}},
      {"q=chair+chair%7Cnothing", Ids{20, 21, 26}},
      {"q=-%24", Ids{23, 21, 24}},  // a word may be any text
      {"dealer=northwind", Ids{23, 20, 26}},
      {"dealer=northwind&dealer=Sakura+Mart", Ids{23, 20, 21, 24, 26}},
      {"dealer=northwind&dealer=nobody", Ids{23, 20, 26}},
      {"q=chair&dealer=sakura+mart&dealer=northwind&max_price=89&order=price", Ids{20, 21}},
      {"max_age=1d&min_score=5&order=price", Ids{22, 20, 21, 23}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(c.query), c.expected) << c.query;
    // One topic at a time, as the alerts and the events ask, agrees with the
    // selection, limit and order aside.
    const TopicFilter filter = parsed(c.query);
    std::vector<std::uint32_t> one;
    for (std::uint32_t i = 0; i < index.topics->size(); ++i) {
      if (dealfeed::topicMatches(index, i, filter)) one.push_back(i);
    }
    auto all = filter;
    all.limit.reset();
    auto selected = dealfeed::selectTopics(index, all);
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(one, selected) << c.query;
  }
}

TEST_F(PricedSelection, TheIndexKeepsEachPriceAndItsTime) {
  EXPECT_EQ(index.at, at);
  ASSERT_TRUE(index.prices[1]);
  EXPECT_EQ(*index.prices[1], (dealfeed::Price{"89.00", "EUR"}));
  EXPECT_FALSE(index.prices[3]);
  EXPECT_FALSE(index.prices[6]);  // a discount on a threshold is no price
  EXPECT_TRUE(std::isnan(index.priceValues[3]));
  // Left out, the time is the time of indexing, so that max_age still means "ago".
  const auto before = std::chrono::system_clock::now();
  const auto now = dealfeed::indexTopics(index.topics, {});
  EXPECT_GE(now.at, before);
  EXPECT_LE(now.at, std::chrono::system_clock::now());
}

TEST_F(TopicSelection, RatesThatAreNotNumbersCountAsZero) {
  auto topics = std::make_shared<std::vector<Topic>>(std::vector<Topic>{
      topic(1, "a", "", 0, ""), topic(2, "b", "", 0, ""), topic(3, "c", "", 0, "")});
  index = dealfeed::indexTopics(topics, {std::nan(""), 1, -1});
  EXPECT_EQ(ids("order=trending"), (std::vector<std::uint64_t>{2, 1, 3}));
  EXPECT_EQ(index.scorePerHour[0], 0);
}

}  // namespace
