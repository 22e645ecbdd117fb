/*
 * Checks how upstream JSON becomes topic and redirect records and how records are written back as
 * JSON. The decoding tests are tables: each row gives a body, the records expected and the error
 * expected, and both are checked because a mismatched member or element does not stop the
 * decoding, whereas a syntax error leaves no records at all. Topic rows are small edits of one
 * full topic, made by text replacement on the JSON side and by a function on the record side. The
 * encoding tests compare exact text, so key order, key spelling and escapes are all fixed by them.
 */
#include "model/model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace dealfeed {
namespace {

// One upstream topic with every member set, and the record it decodes to.
const std::string kFullTopic =
    R"({"topic_id":2712345,"forum_id":9,"title":"Tom & Jerry <4K> Box – $19.99",)"
    R"("total_views":1520,"total_replies":23,"web_path":"/t/tom-jerry-box/2712345",)"
    R"("post_time":"2024-05-01T10:15:00Z","last_post_time":"2024-05-02T08:00:00Z",)"
    R"("votes":{"total_up":3,"total_down":7},)"
    R"("offer":{"dealer_name":"Example Store","url":"https://shop.example.com/p/1?a=1&b=2"},)"
    R"("score":0,"extra":{"nested":[1,{"deep":null}]},"is_sponsored":false})";

// Score stays at its default, which equals the 0 in the JSON. The members "extra" and
// "is_sponsored" have no counterpart here, so the JSON also shows that unknown members, nested
// ones included, are passed over.
Topic fullTopic() {
  Topic t;
  t.TopicID = 2712345;
  t.ForumID = 9;
  t.Title = "Tom & Jerry <4K> Box – $19.99";
  t.Views = 1520;
  t.Replies = 23;
  t.WebPath = "/t/tom-jerry-box/2712345";
  t.PostTime = "2024-05-01T10:15:00Z";
  t.LastPostTime = "2024-05-02T08:00:00Z";
  t.Votes = {3, 7};
  t.Offer = {"Example Store", "https://shop.example.com/p/1?a=1&b=2"};
  return t;
}

// Topics are compared through their encoding: it covers every member and
// shows a difference readably.
std::string encoded(const std::vector<Topic>& topics) {
  // The list is passed by pointer because that overload can also write a list that is not set, as
  // null.
  return toJSON(&topics);
}

// kFullTopic with `replacement` in place of the first occurrence of `member`.
std::string fullTopicWith(const std::string& member, const std::string& replacement) {
  std::string json = kFullTopic;
  const auto at = json.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  // If the fragment was not found, the check above has named it and replace() then throws
  // std::out_of_range, so a misspelt row cannot pass as an unedited topic.
  return json.replace(at, member.size(), replacement);
}

// kFullTopic with `members` added after its last member.
std::string fullTopicPlus(const std::string& members) {
  // Cutting the last character removes the closing brace. The added members come after the
  // originals, so a repeated key here is the later duplicate.
  return kFullTopic.substr(0, kFullTopic.size() - 1) + "," + members + "}";
}

// One edit of the full topic. The expected record is given even for rows with an error, since
// decoding keeps the good members around a bad one.
struct TopicCase {
  const char* name;
  std::string topicJSON;
  std::function<void(Topic&)> expect;  // applied to fullTopic()
  std::string error;                   // empty: no error
};

// Keys match whatever their case. A value of the wrong kind or out of range leaves the member as
// it was, which is zero or empty unless an earlier duplicate set it, and the message reports the
// first such mismatch with its path.
TEST(DecodeTopics, AppliesTheMemberRules) {
  const std::vector<TopicCase> cases = {
      {"every member", kFullTopic, [](Topic&) {}, ""},
      {"votes in capitals", fullTopicWith(R"("votes")", R"("VOTES")"), [](Topic&) {}, ""},
      {"votes under the written key", fullTopicWith(R"("votes")", R"("Votes")"), [](Topic&) {}, ""},
      {"views as a text", fullTopicWith(R"("total_views":1520)", R"("total_views":"12")"),
       [](Topic& t) { t.Views = 0; },
       R"(cannot decode string into field "topics[0].total_views" of type int64)"},
      {"negative id", fullTopicWith(R"("topic_id":2712345)", R"("topic_id":-5)"),
       [](Topic& t) { t.TopicID = 0; },
       R"(cannot decode number -5 into field "topics[0].topic_id" of type uint64)"},
      {"fraction", fullTopicWith(R"("total_replies":23)", R"("total_replies":1.5)"),
       [](Topic& t) { t.Replies = 0; },
       R"(cannot decode number 1.5 into field "topics[0].total_replies" of type int64)"},
      {"exponent", fullTopicWith(R"("total_replies":23)", R"("total_replies":1e2)"),
       [](Topic& t) { t.Replies = 0; },
       R"(cannot decode number 1e2 into field "topics[0].total_replies" of type int64)"},
      {"whole number with a fraction", fullTopicWith(R"("forum_id":9)", R"("forum_id":9.0)"),
       [](Topic& t) { t.ForumID = 0; },
       R"(cannot decode number 9.0 into field "topics[0].forum_id" of type uint64)"},
      {"signed overflow",
       fullTopicWith(R"("total_views":1520)", R"("total_views":9223372036854775808)"),
       [](Topic& t) { t.Views = 0; },
       R"(cannot decode number 9223372036854775808 into field "topics[0].total_views" of type int64)"},
      {"unsigned overflow",
       fullTopicWith(R"("topic_id":2712345)", R"("topic_id":18446744073709551616)"),
       [](Topic& t) { t.TopicID = 0; },
       R"(cannot decode number 18446744073709551616 into field "topics[0].topic_id" of type uint64)"},
      {"range limits",
       fullTopicPlus(R"("topic_id":18446744073709551615,"score":-9223372036854775808)"),
       [](Topic& t) {
         // These are the last values that fit. One more, 18446744073709551616 for the id, is the
         // overflow row above, and 9223372036854775808 is the same for signed members.
         t.TopicID = std::numeric_limits<std::uint64_t>::max();
         t.Score = std::numeric_limits<std::int64_t>::min();
       },
       ""},
      {"a surrogate escape without its pair",
       fullTopicWith(R"("title":"Tom & Jerry <4K> Box – $19.99")", R"("title":"Box \ud83d")"),
       [](Topic& t) { t.Title = "Box \xEF\xBF\xBD"; }, ""},
      {"null members", fullTopicWith(R"("title":)", R"("title":null,"votes":null,"x":)"),
       [](Topic& t) { t.Title.clear(); }, ""},
      {"later duplicate wins",
       fullTopicPlus(R"("title":"first","title":"second","score":3,"score":null)"),
       [](Topic& t) {
         t.Title = "second";
         // The null that follows the 3 does not reset the score, since null leaves a member
         // untouched.
         t.Score = 3;
       },
       ""},
      {"mismatch then a good duplicate",
       fullTopicWith(R"("total_views":1520)", R"("total_views":"x","total_views":5)"),
       [](Topic& t) { t.Views = 5; },
       R"(cannot decode string into field "topics[0].total_views" of type int64)"},
      {"nested duplicates add up",
       fullTopicWith(R"("votes":{"total_up":3,"total_down":7})",
                     R"("Votes":{"total_up":1},"votes":{"total_down":2})"),
       [](Topic& t) {
         // The second object sets only total_down, and the total_up of 1 from the first stays, so
         // duplicate objects are merged member by member and not replaced.
         t.Votes = {1, 2};
       },
       ""},
      {"record of the wrong kind", fullTopicWith(R"("offer":{)", R"("offer":[],"o":{)"),
       [](Topic& t) { t.Offer = {}; },
       R"(cannot decode array into field "topics[0].Offer" of type Offer)"},
      {"text of the wrong kind",
       fullTopicWith(R"("title":"Tom & Jerry <4K> Box – $19.99")", R"("title":{"a":"b"})"),
       [](Topic& t) { t.Title.clear(); },
       R"(cannot decode object into field "topics[0].title" of type string)"},
      {"first of two mismatches, both leaving earlier values",
       fullTopicPlus(R"("forum_id":true,"total_up":1,"total_views":"1")"), [](Topic&) {},
       R"(cannot decode bool into field "topics[0].forum_id" of type uint64)"},
  };
  for (const auto& c : cases) {
    TopicsResponse page;
    // The topic is wrapped as the sole element of a page, which is why the expected messages start
    // their paths with topics[0].
    const auto error = decodeJSON(R"({"topics":[)" + c.topicJSON + "]}", page);
    EXPECT_EQ(error.value_or(""), c.error) << c.name;
    Topic expected = fullTopic();
    c.expect(expected);
    // The record is compared whether or not an error was expected, so a mismatch that damaged
    // neighbouring members would show.
    EXPECT_EQ(encoded(page.Topics), encoded({expected})) << c.name;
  }
}

// Here only the presence of an error is checked, not its text.
struct PageCase {
  const char* body;
  std::vector<Topic> topics;
  bool error;
};

TEST(DecodeTopics, AppliesTheDocumentRules) {
  Topic one;
  one.TopicID = 1;
  Topic two;
  two.TopicID = 2;
  // An empty Topic in the expected list marks an element that was null or of the wrong kind: it
  // keeps its place, so [1, null, 2] still gives three records. Text that breaks the syntax gives
  // no topics even if complete ones came before the break, as the row with trailing text shows.
  const std::vector<PageCase> cases = {
      {"null", {}, false},
      {"{}", {}, false},
      {R"({"topics":null})", {}, false},
      {R"({"topics":[]})", {}, false},
      {R"({"Topics":[{"topic_id":1}]})", {one}, false},
      {R"({"topics":[{"topic_id":1},null,{"topic_id":2}]})", {one, {}, two}, false},
      {R"({"topics":[{"topic_id":1},7,"x",[],true]})", {one, {}, {}, {}, {}}, true},
      {R"({"topics":{"topic_id":1}})", {}, true},
      {R"({"topics":"none"})", {}, true},
      {R"([{"topic_id":1}])", {}, true},
      {"42", {}, true},
      {R"("topics")", {}, true},
      {"false", {}, true},
      {"", {}, true},
      {"<html><body>Internal Server Error</body></html>", {}, true},
      {R"({"topics":[{"topic_id":1},{"topic_id":2})", {}, true},
      {R"({"topics":[{"topic_id":1}]} trailing)", {}, true},
  };
  for (const auto& c : cases) {
    TopicsResponse page;
    const auto error = decodeJSON(c.body, page);
    EXPECT_EQ(error.has_value(), c.error) << c.body << ": " << error.value_or("");
    EXPECT_EQ(encoded(page.Topics), encoded(c.topics)) << c.body;
  }
}

TEST(DecodeTopics, SyntaxErrorIsReportedAsSuch) {
  TopicsResponse page;
  const auto error = decodeJSON(R"({"topics":[{"topic_id":1},])", page);
  ASSERT_TRUE(error.has_value());
  // The opening {"topics":[ takes offsets 0 to 10, the topic 11 to 24 and the comma 25, so the
  // bracket found where a value should be is at 26. rfind with position 0 tests that the message
  // starts with this text.
  EXPECT_EQ(error->rfind("invalid JSON at offset 26", 0), 0u) << *error;
}

// The error is matched as a part of the message, so that syntax errors need not spell out their
// offset.
struct RedirectCase {
  const char* body;
  std::vector<Redirect> rules;
  std::string error;  // empty: none; else a part of the message
};

TEST(DecodeRedirects, AppliesTheDocumentRules) {
  // Patterns ending in a parenthesis before a quote would close a plain raw string early, hence
  // the js delimiter on those rows. As with topics, a mismatched rule keeps its place with the bad
  // member empty, while a wrong outer kind or broken syntax gives no rules.
  const std::vector<RedirectCase> cases = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"js([{"name":"a","pattern":"p(?<baseUrl>.*)","note":1}])js",
       {{"a", "p(?<baseUrl>.*)"}},
       ""},
      {R"([{"NAME":"a","Pattern":"b"}])", {{"a", "b"}}, ""},
      {R"js([{"name":"num","pattern":5},{"name":"ok","pattern":"q=(?<baseUrl>.+)"}])js",
       {{"num", ""}, {"ok", "q=(?<baseUrl>.+)"}},
       R"(cannot decode number 5 into field "[0].pattern" of type string)"},
      {R"([null,{"name":"b","pattern":"c"}])", {{}, {"b", "c"}}, ""},
      {R"([1,"s",{"name":"b"}])",
       {{}, {}, {"b", ""}},
       R"(cannot decode number 1 into field "[0]" of type Redirect)"},
      {R"({"name":"a","pattern":"b"})",
       {},
       "cannot decode object into value of type list of Redirect"},
      {R"("rules")", {}, "cannot decode string into value of type list of Redirect"},
      {"404 page not found", {}, "invalid JSON"},
      {R"([{"name":"a","pattern":"b"})", {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    std::vector<Redirect> rules;
    const auto error = decodeJSON(c.body, rules);
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.body;
    } else {
      // This has to stop the test, because the next line dereferences the error.
      ASSERT_TRUE(error.has_value()) << c.body;
      EXPECT_NE(error->find(c.error), std::string::npos) << c.body << ": " << *error;
    }
    // Equal sizes are required before the loop, which indexes both lists by the same number.
    ASSERT_EQ(rules.size(), c.rules.size()) << c.body;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].Name, c.rules[i].Name) << c.body << " [" << i << "]";
      EXPECT_EQ(rules[i].Pattern, c.rules[i].Pattern) << c.body << " [" << i << "]";
    }
  }
}

TEST(Encode, RoundTripGivesTheAnswerBytes) {
  TopicsResponse page;
  ASSERT_EQ(decodeJSON(R"({"topics":[)" + kFullTopic + "]}", page), std::nullopt);
  // 3 up and 7 down make the -4 that ends the expected text, which also shows that a negative
  // score is written.
  page.Topics[0].Score = page.Topics[0].Votes.Up - page.Topics[0].Votes.Down;
  EXPECT_EQ(toJSON(&page.Topics),
            R"([{"topic_id":2712345,"forum_id":9,)"
            R"("title":"Tom \u0026 Jerry \u003c4K\u003e Box – $19.99",)"
            R"("total_views":1520,"total_replies":23,"web_path":"/t/tom-jerry-box/2712345",)"
            R"("post_time":"2024-05-01T10:15:00Z","last_post_time":"2024-05-02T08:00:00Z",)"
            R"("Votes":{"total_up":3,"total_down":7},)"
            R"("Offer":{"dealer_name":"Example Store",)"
            R"("url":"https://shop.example.com/p/1?a=1\u0026b=2"},"score":-4}])");
}

TEST(Encode, WritesListsEvenWhenUnsetOrEmpty) {
  // The cast gives the null pointer the list type. A list that was never set is written as null
  // and an empty one as [], and readers can tell the two apart.
  EXPECT_EQ(toJSON(static_cast<const std::vector<Topic>*>(nullptr)), "null");
  const std::vector<Topic> none;
  EXPECT_EQ(toJSON(&none), "[]");
  const std::vector<Topic> zero(1);
  EXPECT_EQ(toJSON(&zero),
            R"([{"topic_id":0,"forum_id":0,"title":"","total_views":0,"total_replies":0,)"
            R"("web_path":"","post_time":"","last_post_time":"",)"
            R"("Votes":{"total_up":0,"total_down":0},"Offer":{"dealer_name":"","url":""},)"
            R"("score":0}])");
}

TEST(Encode, WritesDetails) {
  TopicDetails details;
  // The largest id must appear digit for digit, which it would not if it went through a double.
  details.Topic.TopicID = std::numeric_limits<std::uint64_t>::max();
  // The string holds the real U+2028 character, and the encoder has to turn it into the
  // six-character escape expected below.
  details.Topic.Title = "line\u2028break";
  details.Description = "<p>Fresh & cheap</p>";
  details.FirstPost = std::string(3, 'a') + "\xc3" + "...";  // cut inside "é"
  EXPECT_EQ(toJSON(details),
            R"({"topic":{"topic_id":18446744073709551615,"forum_id":0,)"
            R"("title":"line\u2028break","total_views":0,"total_replies":0,)"
            R"("web_path":"","post_time":"","last_post_time":"",)"
            R"("Votes":{"total_up":0,"total_down":0},"Offer":{"dealer_name":"","url":""},)"
            R"("score":0},"description":"\u003cp\u003eFresh \u0026 cheap\u003c/p\u003e",)"
            R"("first_post":"aaa\ufffd..."})");
}

TEST(Encode, WritesMapsInByteOrder) {
  EXPECT_EQ(toJSON({{"error", "Topic not found"}}), R"({"error":"Topic not found"})");
  // std::string compares its bytes as unsigned, so the order is B (0x42), a (0x61), b (0x62) and
  // then é (0xc3), whatever order the pairs were given in.
  EXPECT_EQ(toJSON({{"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a\"", "4"}}),
            R"({"B":"3","a\"":"4","b":"1","é":"2"})");
  EXPECT_EQ(toJSON(std::map<std::string, std::string>{}), "{}");
}

}  // namespace
}  // namespace dealfeed
