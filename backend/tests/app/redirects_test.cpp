// The rules document and offer-link cleaning against a fake upstream.

#include <algorithm>
#include <cctype>

#include "collection.hpp"
#include "platform/regex/regex.hpp"

namespace collection_test {
namespace {

using Result = platform::client::Result;

// Decodes into the type of a rules document, since the decoder's message for a body can depend on
// what it is decoded into. value() again needs a body that the decoder complains about.
std::string unmarshalWarning(const std::string& body) {
  std::vector<Redirect> ignored;
  return "could not unmarshal response body: " + dealfeed::decodeJSON(body, ignored).value();
}

// Empty patterns are kept, so an element that could not be decoded shows up as "" at its place.
std::vector<std::string> patternsOf(const std::vector<Redirect>& rules) {
  std::vector<std::string> patterns;
  for (const Redirect& r : rules) patterns.push_back(r.Pattern);
  return patterns;
}

// The rules document follows the same pattern as a listing page. One that does not parse gives no
// rules; an element of the wrong kind becomes a rule with an empty pattern and leaves its
// neighbours alone. The status is not judged: the 404 case fails only because its text is not
// JSON.
TEST_F(Collection, RulesDocumentsOfEveryShape) {
  const std::string object = R"({"name":"n","pattern":"p"})";
  const std::string numberFirst = R"([1,{"name":"n","pattern":"p"}])";
  // The first rule has an array for its name and a number for its pattern. Two members are wrong,
  // yet one warning is expected for the document.
  const std::string wrongKinds = R"([{"name":["x"],"pattern":5},{"name":"n","pattern":"p"}])";
  const std::string cutShort = R"([{"pattern":"a"},{"patt)";
  struct Case {
    std::string name;
    Result answer;
    std::vector<std::string> patterns;
    std::vector<LogLine> lines;
  };
  // The last two cases differ in what had arrived when the read failed. A cut document yields
  // nothing and two warnings; a complete one yields both rules and only the read warning.
  const Case cases[] = {
      {"null", FakeFetcher::complete("null"), {}, {}},
      {"empty array", FakeFetcher::complete("[]"), {}, {}},
      {"an object", FakeFetcher::complete(object), {}, {{"WRN", unmarshalWarning(object)}}},
      {"a non-object element",
       FakeFetcher::complete(numberFirst),
       {"", "p"},
       {{"WRN", unmarshalWarning(numberFirst)}}},
      {"members of the wrong kind",
       FakeFetcher::complete(wrongKinds),
       {"", "p"},
       {{"WRN", unmarshalWarning(wrongKinds)}}},
      {"a null element passes silently",
       FakeFetcher::complete(R"([null,{"pattern":"p","extra":1}])"),
       {"", "p"},
       {}},
      {"404 with plain text",
       FakeFetcher::complete("404 page not found", 404, "Not Found"),
       {},
       {{"WRN", unmarshalWarning("404 page not found")}}},
      {"no answer",
       FakeFetcher::noAnswer("could not resolve host"),
       {},
       {{"WRN", "error fetching redirects: could not resolve host\n"}}},
      {"a body cut short",
       FakeFetcher::incomplete(cutShort, "connection reset"),
       {},
       {{"WRN", "could not read response body: connection reset\n"},
        {"WRN", unmarshalWarning(cutShort)}}},
      {"a whole document whose read still failed",
       FakeFetcher::incomplete(rulesJSON({"a", "b"}), "transfer closed"),
       {"a", "b"},
       {{"WRN", "could not read response body: transfer closed\n"}}},
  };
  // Each round replaces the answer at the same address and clears the log, so a round sees its own
  // document only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.answer(kRules, c.answer);
    logs.clear();
    EXPECT_EQ(patternsOf(app.getRedirects()), c.patterns);
    EXPECT_EQ(logs.lines(), c.lines);
  }
  EXPECT_EQ(upstream.requests().back(), kRules);
}

// One link through the rules: what it becomes and what is logged.
struct LinkCase {
  std::string name;
  std::vector<std::string> patterns;
  std::string link;
  std::string cleaned;
  // Empty has two meanings, told apart by the link: for a link that is not empty the test fills in
  // the two debug lines, for an empty link it expects no line at all.
  std::vector<LogLine> lines;  // none given: the two debug lines of a rewrite
};

// The capture stops at the first '&', so a parameter after the target, such as "&t=7" in kLink, is
// left out.
const std::string kGo = R"(^https://go\.example\.net/\?u=(?<baseUrl>[^&]*))";
// Not anchored at the start, so it matches wherever "u=" first occurs and takes everything after
// it.
const std::string kAll = "u=(?<baseUrl>.*)$";
// The (?P<...>) spelling of a named group is one that the regex layer reports as an error, which
// makes this the example of a pattern that does not compile.
const std::string kRefused = "u=(?P<baseUrl>.*)";
// On 32 letters 'a' followed by '!' the end anchor cannot match, and the nested repeats can split
// the letters in 2^31 ways. A backtracking search therefore runs into its limit before it can
// report that nothing matches.
const std::string kRunaway = R"(^https://(?<baseUrl>(a+)+)$)";

// The regex layer's own texts, so the expected warnings are exact.
std::string compileError(const std::string& pattern) {
  // Meant for patterns that fail to compile; the warning quotes this text.
  return platform::regex::Regex::compile(pattern).error;
}
std::string limitDetail(const std::string& pattern, const std::string& link) {
  // Dereferences the compiled regex, so the pattern must compile. The detail is read from a real
  // search of the same link, so the expected text follows the regex layer if its wording changes.
  return platform::regex::Regex::compile(pattern).regex->search(link, {}).detail();
}

// The only line for a link that was looked at and left as it was.
std::vector<LogLine> offerLine(const std::string& link) {
  return {{"DBG", "Offer url is : " + link}};
}

class LinkCleaning : public Collection, public ::testing::WithParamInterface<LinkCase> {};

// Rules are tried in order, and the first that matches with a group named baseUrl decides the
// link. Its capture is percent-decoded once and becomes the new link, which is not run through the
// rules again.
TEST_P(LinkCleaning, FirstDecidingRuleWins) {
  const LinkCase& c = GetParam();
  for (const std::string& p : c.patterns) app.Redirects.push_back({"internal-label", p});
  std::vector<Topic> topics(1);
  topics[0].Offer.Url = c.link;
  app.stripRedirects(topics);
  EXPECT_EQ(topics[0].Offer.Url, c.cleaned);
  std::vector<LogLine> expected = c.lines;
  // Without this a case that gives no lines would expect an empty log. The empty link really does
  // expect one, since it is skipped before anything is logged.
  if (expected.empty() && !c.link.empty()) {
    expected = {{"DBG", "Offer url is : " + c.link}, {"DBG", "Setting offer url to: " + c.cleaned}};
  }
  EXPECT_EQ(logs.lines(), expected);
  // All rules carry the same name, so a single search shows that no line of any kind mentions it.
  EXPECT_EQ(logs.text().find("internal-label"), std::string::npos) << "the rule's name is logged";
}

const std::string kLink =
    "https://go.example.net/?u=https%3A%2F%2Fshop.example.com%2Fp%3Fa%3D1+2&t=7";

// The failures differ in what follows. A refused pattern or a runaway search passes to the next
// rule, but a bad escape ends the work on that link: "?u=abc%4" stays as it is although the second
// rule would match. A group that took no part counts as an empty capture and empties the link.
// Decoding happens once, so "%252F" becomes "%2F" and not "/".
INSTANTIATE_TEST_SUITE_P(
    Rules, LinkCleaning,
    ::testing::Values(
        LinkCase{"no rules leave the link", {}, kLink, kLink, offerLine(kLink)},
        LinkCase{"an empty link is not looked at", {kAll, "(?<baseUrl>)"}, "", "", {}},
        LinkCase{"a redirecting link", {kGo}, kLink, "https://shop.example.com/p?a=1 2", {}},
        LinkCase{"the first matching rule decides and its result is not matched again",
                 {kGo, R"(^(?<baseUrl>https)://shop)"},
                 kLink,
                 "https://shop.example.com/p?a=1 2",
                 {}},
        LinkCase{"of two matching rules the earlier applies",
                 {"(?<baseUrl>a+)", "(?<baseUrl>b+)"},
                 "xbbaa",
                 "aa",
                 {}},
        LinkCase{"the first place of two", {R"((?<baseUrl>\d+))"}, "x12y34", "12", {}},
        LinkCase{"no group, or one named differently, changes nothing",
                 {"u=([^&]*)", "u=(?<baseurl>[^&]*)", "u=(?<BaseUrl>[^&]*)"},
                 kLink,
                 kLink,
                 offerLine(kLink)},
        LinkCase{"after a rule without the group the next is tried",
                 {"", "u=(?<url>[^&]*)", kGo},
                 kLink,
                 "https://shop.example.com/p?a=1 2",
                 {}},
        LinkCase{"a group in an optional part that took no part empties the link",
                 {R"(^https://r\.example/(?:\?u=(?<baseUrl>.*))?)"},
                 "https://r.example/other",
                 "",
                 {}},
        LinkCase{"plus and escapes", {kAll}, "?u=a%2Fb+c", "a/b c", {}},
        LinkCase{"escapes in either case", {kAll}, "?u=%2f%2F", "//", {}},
        LinkCase{"decoded once", {kAll}, "?u=%252F", "%2F", {}},
        LinkCase{"a cut escape fails and stops the rules",
                 {kAll, "(?<baseUrl>.+)"},
                 "?u=abc%4",
                 "?u=abc%4",
                 {{"DBG", "Offer url is : ?u=abc%4"}, {"ERR", R"(invalid URL escape "%4")"}}},
        LinkCase{"a bad escape inside",
                 {kAll},
                 "?u=a%zzb",
                 "?u=a%zzb",
                 {{"DBG", "Offer url is : ?u=a%zzb"}, {"ERR", R"(invalid URL escape "%zz")"}}},
        LinkCase{"a lone percent sign",
                 {kAll},
                 "?u=100%",
                 "?u=100%",
                 {{"DBG", "Offer url is : ?u=100%"}, {"ERR", R"(invalid URL escape "%")"}}},
        LinkCase{"letter case matters",
                 {R"(^HTTPS://go\.example\.net/\?u=(?<baseUrl>[^&]*))"},
                 kLink,
                 kLink,
                 offerLine(kLink)},
        LinkCase{"unless the pattern turns it off",
                 {R"((?i)^HTTPS://GO\.example\.net/\?u=(?<baseUrl>[^&]*))"},
                 kLink,
                 "https://shop.example.com/p?a=1 2",
                 {}},
        LinkCase{"an ill-formed byte in the capture becomes U+FFFD",
                 {kAll},
                 "?u=caf\xE9",
                 "caf\xEF\xBF\xBD",
                 {{"DBG", "Offer url is : ?u=caf\xEF\xBF\xBD"},
                  {"DBG", "Setting offer url to: caf\xEF\xBF\xBD"}}},
        LinkCase{"a refused pattern is passed over",
                 {kRefused, kAll},
                 "?u=x",
                 "x",
                 {{"DBG", "Offer url is : ?u=x"},
                  {"WRN", "redirect rule passed over, its pattern does not compile (" +
                              compileError(kRefused) + "): " + kRefused},
                  {"DBG", "Setting offer url to: x"}}},
        LinkCase{"a runaway search is passed over",
                 {kRunaway, kAll},
                 "https://" + std::string(32, 'a') + "!u=x",
                 "x",
                 {{"DBG", "Offer url is : https://" + std::string(32, 'a') + "!u=x"},
                  {"WRN", "redirect rule passed over for this cycle, its search hit a limit (" +
                              limitDetail(kRunaway, "https://" + std::string(32, 'a') + "!u=x") +
                              "): " + kRunaway},
                  {"DBG", "Setting offer url to: x"}}},
        LinkCase{"control characters are escaped in the log, kept in the link",
                 {kAll},
                 "?u=a%0AINF+forged%1B[2J\x7f",
                 "a\nINF forged\x1b[2J\x7f",
                 {{"DBG", "Offer url is : ?u=a%0AINF+forged%1B[2J\\x7f"},
                  {"DBG", "Setting offer url to: a\\nINF forged\\x1b[2J\\x7f"}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "plus and escapes" becomes
      // "plus_and_escapes". Two cases whose names differ only in punctuation would collide.
      std::string name;
      // The cast matters because isalnum() is undefined for a negative char, which a byte above
      // 0x7F can be.
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Two refused rules meet three links, and the expected count is 2 and not 6: a rule is reported
// once per call of stripRedirects(), however many links it was tried on.
TEST_F(Collection, ARefusedPatternIsReportedOncePerCycle) {
  app.Redirects = {{"internal-label", kRefused}, {"internal-label", "("}};
  std::vector<Topic> topics(3);
  for (Topic& t : topics) t.Offer.Url = "?u=x";
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const LogLine& l : logs.lines()) n += l.level == "WRN";
    return n;
  };
  app.stripRedirects(topics);
  EXPECT_EQ(warnings(), 2u);
  logs.clear();
  app.stripRedirects(topics);  // the next cycle says it again
  EXPECT_EQ(warnings(), 2u);
}

// Built to backtrack without end on any link that holds neither byte: each
// search of it runs into the match limit.
const std::string kFreezer = R"(^(.+)+[\x00\x01])";

// The same, as many distinct rules as asked (each its own pattern text).
std::vector<std::string> freezers(std::size_t count) {
  std::vector<std::string> patterns;
  // (?#0), (?#1) and so on are regex comments. They leave the matching unchanged but make each
  // pattern a different text, so the rules do not count as copies of one another.
  for (std::size_t n = 0; n < count; ++n)
    patterns.push_back(kFreezer + "(?#" + std::to_string(n) + ")");
  return patterns;
}

std::vector<Topic> topicsLinking(std::size_t count, const std::string& link) {
  std::vector<Topic> topics(count);
  for (Topic& t : topics) t.Offer.Url = link;
  return topics;
}

// An empty `start` fits every message, so countOf(lines, "WRN", "") is the number of all warnings.
std::size_t countOf(const std::vector<LogLine>& lines, const std::string& level,
                    const std::string& start) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
    return l.level == level && l.message.starts_with(start);
  }));
}

// These two stop right before the part that varies, the regex layer's detail, so they can be used
// as prefixes for any pattern.
const std::string kLimited = "redirect rule passed over for this cycle, its search hit a limit (";
const std::string kNotCompiled = "redirect rule passed over, its pattern does not compile (";
// Holds neither of the bytes kFreezer needs, so that search hits its limit. It also ends in "u=x",
// so kAll turns it into "x" whenever the rules get that far.
const std::string kSlowLink = "https://go.example.net/" + std::string(40, 'a') + "?u=x";

// If a rule were searched again for each link, 20 copies and 200 links would mean 4000 searches
// into the limit per cycle. The second cycle expects its warning again, so the rule is passed over
// for one call and not for good.
TEST_F(Collection, ARuleThatHitsALimitIsPassedOverForTheRestOfTheCycle) {
  // Twenty copies are one rule: one search runs into the limit, and one line says so.
  for (int n = 0; n < 20; ++n) app.Redirects.push_back({"internal-label", kFreezer});
  // Placed after the slow rules, so a link becomes "x" only if they were passed over and the later
  // rules were still tried.
  app.Redirects.push_back({"internal-label", kAll});
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    logs.clear();
    // Built anew in each cycle, because stripRedirects() rewrites the links in place and the
    // second cycle would otherwise start from "x".
    std::vector<Topic> topics = topicsLinking(200, kSlowLink);
    app.stripRedirects(topics);
    for (const Topic& t : topics) ASSERT_EQ(t.Offer.Url, "x");
    const auto lines = logs.lines();
    EXPECT_EQ(countOf(lines, "WRN", kLimited), 1u);
    EXPECT_EQ(countOf(lines, "WRN", ""), 1u);
  }
}

// Twenty rules are named one by one and the rest share a closing line with their number: 1000 - 20
// = 980 and 25 - 20 = 5. That makes 21 warnings per cycle, and the count starts afresh in the
// next.
TEST_F(Collection, WarningsOfPassedOverRulesAreBoundedPerCycleAndTheRestCounted) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    std::string each;     // the start of the line of each rule passed over
    std::string summary;  // the line for those past the bound
  };
  std::vector<std::string> refused;
  // Each pattern has its own group name, so the thousand are distinct rules.
  for (int n = 0; n < 1000; ++n) refused.push_back("(?P<g" + std::to_string(n) + ">x)");
  const Case cases[] = {
      {"patterns that do not compile", refused, kNotCompiled,
       "980 more redirect rules passed over, their patterns do not compile"},
      {"searches that hit a limit", freezers(25), kLimited,
       "5 more redirect rules passed over for this cycle, their searches hit a limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.Redirects.clear();
    for (const std::string& p : c.patterns) app.Redirects.push_back({"internal-label", p});
    for (int cycle = 0; cycle < 2; ++cycle) {  // and so again in the next cycle
      logs.clear();
      std::vector<Topic> topics = topicsLinking(3, kSlowLink);
      app.stripRedirects(topics);
      const auto lines = logs.lines();
      EXPECT_EQ(countOf(lines, "WRN", c.each), 20u);
      EXPECT_EQ(countOf(lines, "WRN", c.summary), 1u);
      // The count of all warnings shows that nothing was logged beyond the 20 lines and the
      // summary.
      EXPECT_EQ(countOf(lines, "WRN", ""), 21u);
    }
  }
}

// A rules document may hold a pattern of any length, and the warning quotes it. The quote must be
// cut and end with the full length, so that a long pattern cannot flood the log but can still be
// recognised.
TEST_F(Collection, APatternIsQuotedInALogLineCutShortWithItsLength) {
  // A regex comment of 1 MiB: it makes the pattern long without changing what it matches. With
  // kFreezer behind it the pattern is 1048596 bytes long, and that is the number the log line has
  // to give.
  const std::string padding = "(?#" + std::string(1 << 20, 'c') + ")";
  struct Case {
    std::string name;
    std::string pattern;
    std::string start;
  };
  const Case cases[] = {
      {"a search that hits a limit", padding + kFreezer, kLimited},
      {"a pattern that does not compile", padding + kRefused, kNotCompiled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.Redirects = {{"internal-label", c.pattern}};
    logs.clear();
    std::vector<Topic> topics = topicsLinking(1, kSlowLink);
    app.stripRedirects(topics);
    // Measured over the whole captured text, so the debug lines may not carry the pattern either.
    EXPECT_LT(logs.text().size(), 1000u);
    const auto lines = logs.lines();
    ASSERT_EQ(countOf(lines, "WRN", c.start), 1u);
    // Dereferencing the result relies on the ASSERT above, which made sure there is such a line.
    // The reference points into `lines`, which lives until the end of the round.
    const std::string& line = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
                                return l.level == "WRN";
                              })->message;
    EXPECT_NE(line.find("): (?#ccc"), std::string::npos) << line;
    // The quote ends inside the padding, hence the 'c' before the dots, and the number is the size
    // of the uncut pattern.
    EXPECT_TRUE(line.ends_with("c... (" + std::to_string(c.pattern.size()) + " bytes)")) << line;
  }
}

// The per-rule limits do not help when 2000 distinct rules are slow once each, so a budget for the
// whole call ends the work. It is expected to run out on the first link, before kAll is reached,
// which is why all 50 links stay unchanged.
TEST_F(Collection, LinkCleaningStopsAtItsBudgetAndTheRestKeepTheirLinks) {
  // Far more searches into the limit than the budget pays for, then a rule for every link.
  for (const std::string& p : freezers(2000)) app.Redirects.push_back({"internal-label", p});
  app.Redirects.push_back({"internal-label", kAll});
  // The slow rules come first and kAll last, so a link changed to "x" would mean that the budget
  // had not stopped the work.
  std::vector<Topic> topics = topicsLinking(50, kSlowLink);
  app.stripRedirects(topics);
  for (const Topic& t : topics) EXPECT_EQ(t.Offer.Url, kSlowLink);
  const auto lines = logs.lines();
  EXPECT_EQ(countOf(lines, "WRN",
                    "link cleaning stopped at its budget of 5 s of processor time: 50 links "
                    "keep their links as harvested"),
            1u);
  EXPECT_EQ(countOf(lines, "WRN", kLimited), 20u);
  // At most 22: the 20 named rules, the line that counts the others, and the budget line. How many
  // searches fit into the budget depends on the machine, so only an upper bound is checked.
  EXPECT_LE(countOf(lines, "WRN", ""), 22u);
}

TEST_F(Collection, ABoundedNumberOfRulesIsUsed) {
  // Index 1999 is the 2000th rule and the last one used; index 2000 is the first one past the
  // bound. Marking both shows an error of one in either direction.
  std::vector<std::string> patterns(2003, "x");
  patterns[1999] = "last";
  patterns[2000] = "past";
  upstream.answer(kRules, FakeFetcher::complete(rulesJSON(patterns)));
  const std::vector<Redirect> rules = app.getRedirects();
  ASSERT_EQ(rules.size(), 2000u);
  EXPECT_EQ(rules.back().Pattern, "last");
  // The warning gives the size of the document, 2003, and not the three rules left out.
  EXPECT_EQ(
      logs.lines(),
      (std::vector<LogLine>{
          {"WRN", "redirect rules past the first 2000 passed over: the document holds 2003"}}));
}

}  // namespace
}  // namespace collection_test
