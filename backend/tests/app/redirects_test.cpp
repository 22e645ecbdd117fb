// The rules document and offer-link cleaning against a fake upstream.

#include <cctype>

#include "collection.hpp"
#include "platform/regex/regex.hpp"

namespace collection_test {
namespace {

using Result = platform::client::Result;

std::string unmarshalWarning(const std::string& body) {
  std::vector<Redirect> ignored;
  return "could not unmarshal response body: " + dealfeed::decodeJSON(body, ignored).value();
}

std::vector<std::string> patternsOf(const std::vector<Redirect>& rules) {
  std::vector<std::string> patterns;
  for (const Redirect& r : rules) patterns.push_back(r.Pattern);
  return patterns;
}

TEST_F(Collection, RulesDocumentsOfEveryShape) {
  const std::string object = R"({"name":"n","pattern":"p"})";
  const std::string numberFirst = R"([1,{"name":"n","pattern":"p"}])";
  const std::string wrongKinds = R"([{"name":["x"],"pattern":5},{"name":"n","pattern":"p"}])";
  const std::string cutShort = R"([{"pattern":"a"},{"patt)";
  struct Case {
    std::string name;
    Result answer;
    std::vector<std::string> patterns;
    std::vector<LogLine> lines;
  };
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
  std::vector<LogLine> lines;  // none given: the two debug lines of a rewrite
};

const std::string kGo = R"(^https://go\.example\.net/\?u=(?<baseUrl>[^&]*))";
const std::string kAll = "u=(?<baseUrl>.*)$";
const std::string kRefused = "u=(?P<baseUrl>.*)";
const std::string kRunaway = R"(^https://(?<baseUrl>(a+)+)$)";

// The regex layer's own texts, so the expected warnings are exact.
std::string compileError(const std::string& pattern) {
  return platform::regex::Regex::compile(pattern).error;
}
std::string limitDetail(const std::string& pattern, const std::string& link) {
  return platform::regex::Regex::compile(pattern).regex->search(link, {}).detail();
}

std::vector<LogLine> offerLine(const std::string& link) {
  return {{"DBG", "Offer url is : " + link}};
}

class LinkCleaning : public Collection, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkCleaning, FirstDecidingRuleWins) {
  const LinkCase& c = GetParam();
  for (const std::string& p : c.patterns) app.Redirects.push_back({"internal-label", p});
  std::vector<Topic> topics(1);
  topics[0].Offer.Url = c.link;
  app.stripRedirects(topics);
  EXPECT_EQ(topics[0].Offer.Url, c.cleaned);
  std::vector<LogLine> expected = c.lines;
  if (expected.empty() && !c.link.empty()) {
    expected = {{"DBG", "Offer url is : " + c.link}, {"DBG", "Setting offer url to: " + c.cleaned}};
  }
  EXPECT_EQ(logs.lines(), expected);
  EXPECT_EQ(logs.text().find("internal-label"), std::string::npos) << "the rule's name is logged";
}

const std::string kLink =
    "https://go.example.net/?u=https%3A%2F%2Fshop.example.com%2Fp%3Fa%3D1+2&t=7";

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
                  {"WRN", "redirect rule passed over for a link, its search hit a limit (" +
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
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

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

}  // namespace
}  // namespace collection_test
