// The feed parameters: what each query selects, and every bad value.

#include "publication/filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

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
      {"q=Office+CHAIR", "q=office+chair"},
      {"q=office%20%20chair%09", "q=office+chair"},
      {"q=%C3%89COLE", "q=%C3%A9cole"},          // folded, then encoded again
      {"q=a&b=1&q=Smart+plug", "q=smart+plug"},  // the last q counts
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
       "q=b+a&dealer=x&min_score=3&limit=5&order=trending"},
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
      {"order=", "order must be new, score or trending"},
      {"order=hot", "order must be new, score or trending"},
      {"order=Trending", "order must be new, score or trending"},
      {"order=new%00", "order must be new, score or trending"},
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

TEST_F(TopicSelection, RatesThatAreNotNumbersCountAsZero) {
  auto topics = std::make_shared<std::vector<Topic>>(std::vector<Topic>{
      topic(1, "a", "", 0, ""), topic(2, "b", "", 0, ""), topic(3, "c", "", 0, "")});
  index = dealfeed::indexTopics(topics, {std::nan(""), 1, -1});
  EXPECT_EQ(ids("order=trending"), (std::vector<std::uint64_t>{2, 1, 3}));
  EXPECT_EQ(index.scorePerHour[0], 0);
}

}  // namespace
