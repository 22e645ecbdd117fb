// Our rules document, rules/redirects.json, through the service's own link
// cleaning: every rule must compile, rewrite the link shapes it is there for,
// and leave plain links alone.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/regex/regex.hpp"

using dealfeed::App;
using dealfeed::Redirect;
using dealfeed::Topic;

namespace {

// Reads the rules with the service's own decoder and runs a table of example links through
// App::stripRedirects, one link at a time. The tests build on each other: first each rule must
// compile, then the whole set must give the expected link for every row, and last each rule is
// tried alone so that none goes without an example. A new rule therefore needs a row in the table
// that it rewrites.
std::vector<Redirect> documentRules() {
  std::ifstream in(DEALFEED_SOURCE_DIR "/rules/redirects.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Redirect> rules;
  auto error = dealfeed::decodeJSON(text.str(), rules);
  // An ASSERT cannot be used in a function that returns a value, so a decoding error is recorded
  // and the rules are returned as they are.
  EXPECT_FALSE(error) << *error;
  return rules;
}

std::string clean(const std::vector<Redirect>& rules, const std::string& link) {
  // A new App for each link, so nothing carries over from one case to the next.
  App app;
  app.Redirects = rules;
  std::vector<Topic> topics(1);
  topics[0].Offer.Url = link;
  app.stripRedirects(topics);
  return topics[0].Offer.Url;
}

// The target has a query and an escape of its own. In the encoded form %20 becomes %2520, so
// decoding once restores it exactly, while decoding twice would leave a bare space.
const std::string kTarget = "https://shop.example.com/p/42?ref=forum&size=M%20L";
const std::string kEncoded =
    "https%3A%2F%2Fshop.example.com%2Fp%2F42%3Fref%3Dforum%26size%3DM%2520L";
// The same target with lower-case hex digits, which are equally valid in an escape.
const std::string kLowerHex =
    "https%3a%2f%2fshop.example.com%2fp%2f42%3fref%3dforum%26size%3dM%2520L";

struct Case {
  std::string link;
  std::string expected;  // the link itself when it must stay unchanged
};

const std::vector<Case>& cases() {
  // An empty expectation means that the link must come out unchanged. Several rows are near
  // misses: "myurl" only ends like a known parameter, and https%253A is encoded twice, so one
  // decoding still yields no address. In "u=12&url=" the first parameter holds no address and must
  // not stop the second from being found.
  static const std::vector<Case> table = {
      // Target after a tracking host's path prefix.
      {"https://t.example.com/out/" + kEncoded, kTarget},
      {"https://tracker.example.net/go/" + kEncoded + "?src=forum", kTarget},
      {"http://click.example.org/click/" + kEncoded, kTarget},
      {"https://links.example.com/redirect/" + kEncoded, kTarget},
      // Target in a query parameter, wherever it stands in the query.
      {"https://click.example.net/track?campaign=winter&url=" + kEncoded, kTarget},
      {"https://click.example.net/track?URL=" + kLowerHex, kTarget},
      {"https://go.example.org/out?u=" + kEncoded + "&src=forum", kTarget},
      {"https://go.example.org/out?u=12&url=" + kEncoded, kTarget},
      {"https://ad.example.com/c/?pid=77&murl=" + kEncoded, kTarget},
      {"https://redirect.example.com/r?dest=" + kEncoded, kTarget},
      {"https://redirect.example.com/r?destination=" + kEncoded, kTarget},
      {"https://links.example.net/visit?id=5&redirect=" + kEncoded, kTarget},
      {"https://links.example.net/visit?redirect_url=" + kEncoded, kTarget},
      {"https://links.example.net/visit?redirect_uri=" + kEncoded, kTarget},
      {"https://partners.example.org/go?to=" + kEncoded + "#deal", kTarget},
      {"https://partners.example.org/go?target=" + kEncoded, kTarget},
      {"https://partners.example.org/go?goto=" + kEncoded, kTarget},
      {"https://partners.example.org/go?link=" + kEncoded, kTarget},
      {"https://click.example.net/track?url=http%3A%2F%2Fshop.example.com%2F",
       "http://shop.example.com/"},
      {"https://click.example.net/track?url=https%3A%2F%2Fcafe.example.net%2Fcr%C3%A8me",
       "https://cafe.example.net/crème"},
      // Links that are no redirects, or whose target is not a plain encoded address.
      {"", ""},
      {kTarget, kTarget},
      {"https://store.example.org/login?redirect=%2Fcart", ""},
      {"https://shop.example.com/item?u=1234", ""},
      {"https://shop.example.com/item?myurl=" + kEncoded, ""},
      {"https://shop.example.com/out/of-stock", ""},
      {"https://click.example.net/track?url=https%253A%252F%252Fshop.example.com", ""},
      {"https://click.example.net/track?url=https://shop.example.com/p/1", ""},
      // A broken escape: the rule decides, the link stays as it is.
      {"https://click.example.net/track?url=https%3A%2F%2Fshop.example.com%2F%zz", ""},
  };
  return table;
}

// Turns the table's empty expectation into the link itself, so the tests can compare in one way.
std::string expectedFor(const Case& c) {
  return c.expected.empty() ? c.link : c.expected;
}

TEST(RulesDocument, EveryRuleCompilesWithABaseUrlGroupAndHasAName) {
  auto rules = documentRules();
  ASSERT_FALSE(rules.empty());
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.Pattern);
    EXPECT_FALSE(rule.Name.empty());
    auto compiled = platform::regex::Regex::compile(rule.Pattern);
    // Stops before the regex is dereferenced, and shows the compiler's message for a broken
    // pattern.
    ASSERT_TRUE(compiled) << compiled.error;
    EXPECT_TRUE(compiled.regex->hasGroup("baseUrl"));
  }
}

TEST(RulesDocument, DocumentCleansEveryShapeAndLeavesOtherLinksAlone) {
  auto rules = documentRules();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(clean(rules, c.link), expectedFor(c));
  }
}

TEST(RulesDocument, EachRuleAloneRewritesItsShapesAndNothingElse) {
  for (const auto& rule : documentRules()) {
    SCOPED_TRACE(rule.Name);
    int rewritten = 0;
    for (const auto& c : cases()) {
      SCOPED_TRACE(c.link);
      std::string out = clean({rule}, c.link);
      // An unchanged link is no failure here, as its shape may belong to another rule. A changed
      // one must match the table: for a row that should stay as it is, expectedFor gives the link
      // itself, so any rewrite fails.
      if (out != c.link) {
        ++rewritten;
        EXPECT_EQ(out, expectedFor(c));
      }
    }
    EXPECT_GT(rewritten, 0) << "no example link of this rule's shape";
  }
}

}  // namespace
