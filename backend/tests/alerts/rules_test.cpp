/*
 * Feeds rule files as JSON text to the alert rules' parser and checks what comes back: a variant
 * holding either the parsed rule set or one line of text naming the field at fault. The
 * environment is a map given to each call, so no test reads or changes the process's own
 * variables. Accepted texts are checked through the parsed filters, channels and keys. Refused
 * ones go through small helpers that wrap a fragment in a rule and take out the problem. The last
 * test reads a real file through the same checks.
 */
#include "alerts/rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dealfeed::alerts {
namespace {

const ChannelBases kBases{};

// The map is moved into the returned closure, so the lookup stays valid after this call. A name
// not in the map gives nullopt, which is how an unset variable differs from one set to empty text.
EnvLookup fakeEnv(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Gives "" when the text is accepted. No expected problem in the table below is empty, so a text
// accepted by mistake fails its case there.
std::string problemOf(const std::string& text,
                      const EnvLookup& env = fakeEnv({{"HOOK_SECRET", "whsec_c2VjcmV0"}})) {
  auto parsed = parseRules(text, kBases, env);
  if (auto* problem = std::get_if<std::string>(&parsed)) return *problem;
  return "";
}

// One rule around `body` (the members after the name).
std::string oneRule(const std::string& body) {
  // The comma after the name is already written, so the body must hold at least one member and end
  // without a comma: `"match": {}` gives `{"rules": [{"name": "r", "match": {}}]}`.
  return R"({"rules": [{"name": "r", )" + body + "}]}";
}

TEST(AlertRules, ReadsEveryFieldOfARule) {
  const std::string text = R"({"rules": [
    {"name": "chairs under 100",
     "match": {"q": "chair -broken", "dealer": ["Northwind Outlet", "Harbor Supply"], "min_score": 50,
               "min_score_per_hour": 20, "max_age": "6h", "max_price": 100},
     "digest_minutes": 30,
     "notify": ["jsons://hooks.example.com/deals?secret=${HOOK_SECRET}",
                "ntfys://ntfy.example.com/deals"]},
    {"name": "anything", "notify": ["json://127.0.0.1:9/any"]}]})";
  auto parsed = parseRules(text, kBases, fakeEnv({{"HOOK_SECRET", "whsec_c2VjcmV0"}}));
  // The message after << is evaluated only when the assertion fails. On success the variant holds
  // no string, and this std::get would throw.
  ASSERT_TRUE(std::holds_alternative<RuleSet>(parsed)) << std::get<std::string>(parsed);
  const RuleSet& set = std::get<RuleSet>(parsed);
  ASSERT_EQ(set.rules.size(), 2u);
  const Rule& chairs = set.rules[0];
  EXPECT_EQ(chairs.name, "chairs under 100");
  EXPECT_EQ(chairs.digestMinutes, 30);
  // The q text "chair -broken" splits into a wanted word and an excluded one, the latter kept
  // without its minus sign.
  EXPECT_EQ(chairs.filter.words, std::vector<std::string>{"chair"});
  EXPECT_EQ(chairs.filter.excluded, std::vector<std::string>{"broken"});
  EXPECT_EQ(chairs.filter.dealers.size(), 2u);
  EXPECT_EQ(chairs.filter.minScore, 50);
  // Ages are written with a unit and kept in seconds: "6h" is 21600.
  EXPECT_EQ(chairs.filter.maxAgeSeconds, 6 * 3600);
  EXPECT_EQ(chairs.filter.maxPrice, 100.0);
  EXPECT_EQ(chairs.filter.minScorePerHour, 20.0);
  ASSERT_EQ(chairs.channels.size(), 2u);
  // The secret came from the environment and shows nowhere.
  EXPECT_EQ(chairs.channels[0].redacted(), "jsons://hooks.example.com/deals?secret=***");
  EXPECT_EQ(chairs.channels[1].kindName(), "ntfy");
  // No match: every topic, one message each.
  EXPECT_TRUE(set.rules[1].filter.selectsAll());
  EXPECT_EQ(set.rules[1].digestMinutes, 0);
}

TEST(AlertRules, RulesThatSelectAlikeShareTheirKey) {
  // The two filters differ in the order of their members, the order and case of the words, and a
  // doubled space. None of these may reach the key, nor may the rule's name or channel, which
  // differ too.
  auto parsed = parseRules(R"({"rules": [
    {"name": "a", "match": {"q": "desk chair", "min_score": 5}, "notify": ["json://h.example.com/a"]},
    {"name": "b", "match": {"min_score": 5, "q": "Chair  DESK"}, "notify": ["json://h.example.com/b"]}]})",
                           kBases, fakeEnv({}));
  ASSERT_TRUE(std::holds_alternative<RuleSet>(parsed)) << std::get<std::string>(parsed);
  const auto& rules = std::get<RuleSet>(parsed).rules;
  EXPECT_EQ(rules[0].filterKey, rules[1].filterKey);
}

TEST(AlertRules, NamesTheFieldAtFault) {
  // This has no trailing comma, so in the cases it stands last, after members that end with one.
  const std::string url = R"("notify": ["json://h.example.com/x"])";
  struct Case {
    std::string text;
    std::string problem;
  };
  // Each problem is the start of the expected text, not the whole: "not JSON: " and the one for
  // max_age stop where the detail begins. Positions count from 0, and a duplicate is reported at
  // its later place, so the second "twice" is rules[1]. The digest cases sit one step outside the
  // allowed range, at -1 and 1441.
  const Case cases[] = {
      {"[]", "must be an object with \"rules\""},
      {"{", "not JSON: "},
      {R"({"rule": []})", "rule: unknown key"},
      {R"({"rules": {}})", "rules: must be a list"},
      {R"({"rules": [3]})", "rules[0]: must be an object"},
      {R"({"rules": [{"match": {}, )" + url + "}]}", "rules[0].name: missing"},
      {R"({"rules": [{"name": "", )" + url + "}]}", "rules[0].name: must be non-empty text"},
      {oneRule(R"("notify": ["json://h.example.com/x"], "frequency": 3)"),
       "rules[0].frequency: unknown key"},
      {oneRule(R"("match": {"min_score": "50"}, )" + url),
       "rules[0].match.min_score: must be a whole number"},
      {oneRule(R"("match": {"min_score": 2.5}, )" + url),
       "rules[0].match.min_score: must be a whole number"},
      {oneRule(R"("match": {"q": 5}, )" + url), "rules[0].match.q: must be text"},
      {oneRule(R"("match": {"q": "   "}, )" + url), "rules[0].match.q: must hold a word"},
      {oneRule(R"("match": {"dealer": []}, )" + url),
       "rules[0].match.dealer: must not be an empty list"},
      {oneRule(R"("match": {"dealer": ["a", 7]}, )" + url),
       "rules[0].match.dealer[1]: must be text"},
      {oneRule(R"("match": {"limit": 5}, )" + url), "rules[0].match.limit: unknown key"},
      {oneRule(R"("match": {"max_age": "soon"}, )" + url), "rules[0].match.max_age: "},
      {oneRule(R"("match": {"max_price": true}, )" + url),
       "rules[0].match.max_price: must be a number"},
      {oneRule(R"("match": [], )" + url), "rules[0].match: must be an object"},
      {oneRule(R"("digest_minutes": -1, )" + url),
       "rules[0].digest_minutes: must be from 0 to 1440"},
      {oneRule(R"("digest_minutes": 1441, )" + url),
       "rules[0].digest_minutes: must be from 0 to 1440"},
      {oneRule(R"("digest_minutes": "5", )" + url),
       "rules[0].digest_minutes: must be a whole number"},
      {oneRule(R"("match": {})"), "rules[0].notify: missing"},
      {oneRule(R"("notify": [])"), "rules[0].notify: must be a non-empty list of URLs"},
      {oneRule(R"("notify": [1])"), "rules[0].notify[0]: must be a URL"},
      {oneRule(R"("notify": ["json://h.example.com/x", "gopher://h.example.com/"])"),
       "rules[0].notify[1]: unknown kind of channel"},
      {oneRule(R"("notify": ["json://h.example.com/x", "json://h.example.com/x"])"),
       "rules[0].notify[1]: the same channel as another (json://h.example.com/x)"},
      {R"({"rules": [{"name": "twice", )" + url + R"(}, {"name": "twice", )" + url + "}]}",
       "rules[1].name: \"twice\" is the name of an earlier rule"},
  };
  for (const Case& c : cases) {
    const std::string problem = problemOf(c.text);
    EXPECT_TRUE(problem.starts_with(c.problem)) << c.text << "\n gave: " << problem;
  }
}

TEST(AlertRules, SubstitutesEnvironmentReferencesAndNeverShowsValues) {
  // HOST is in the map to show that a reference works in the host as well as in the query. Its
  // value remains readable in the redacted URL, while the secret's becomes ***.
  const auto env = fakeEnv({{"HOOK_SECRET", "whsec_c2VjcmV0"}, {"HOST", "hooks.example.com"}});
  struct Case {
    std::string url;
    std::string problem;  // empty: valid
    std::string redacted;
  };
  const Case cases[] = {
      {"jsons://${HOST}/deals?secret=${HOOK_SECRET}", "",
       "jsons://hooks.example.com/deals?secret=***"},
      {"jsons://hooks.example.com/${MISSING}", "environment variable MISSING is not set", ""},
      {"jsons://hooks.example.com/${HOOK_SECRET", "unterminated ${", ""},
      {"jsons://hooks.example.com/${}", "${} is not a variable name", ""},
      {"jsons://hooks.example.com/${1ABC}", "${1ABC} is not a variable name", ""},
  };
  for (const Case& c : cases) {
    // The URL is pasted between JSON quotes without escaping, so a case must not contain a quote
    // or a backslash.
    auto parsed = parseRules(oneRule(R"("notify": [")" + c.url + R"("])"), kBases, env);
    if (c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<RuleSet>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<RuleSet>(parsed).rules[0].channels[0].redacted(), c.redacted);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.url;
      const std::string& problem = std::get<std::string>(parsed);
      // Here the whole text is compared, so nothing may follow the expected words. The
      // unterminated case matters most, since the variable it names is set and has a value that
      // could leak.
      EXPECT_EQ(problem, "rules[0].notify[0]: " + c.problem);
      EXPECT_EQ(problem.find("c2VjcmV0"), std::string::npos);
    }
  }
}

TEST(AlertRules, TheExampleFileIsValid) {
  // EXAMPLE_RULES is a macro that the build must define. A variable the example refers to has to
  // be in this map, or the parser reports it as not set. The count below follows the number of
  // rules in the example.
  auto parsed = loadRules(EXAMPLE_RULES, kBases,
                          fakeEnv({{"DEALS_HOOK_SECRET", "whsec_c2VjcmV0"},
                                   {"NTFY_TOKEN", "tk_example"},
                                   {"MAIL_PASSWORD", "letmein"}}));
  ASSERT_TRUE(std::holds_alternative<RuleSet>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<RuleSet>(parsed).rules.size(), 2u);
}

}  // namespace
}  // namespace dealfeed::alerts
