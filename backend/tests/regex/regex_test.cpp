// Each row: a .NET pattern, a subject, and what .NET gives. Rows marked "refused" are
// patterns .NET accepts but this layer turns down on purpose (see the README).
#include "platform/regex/regex.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::regex::Cache;
using platform::regex::Limits;
using platform::regex::Outcome;
using platform::regex::Regex;

// Checks a layer that translates .NET patterns for PCRE2 and searches with the result. Most cases
// are table rows built by M, N and E, for a match, no match and a refused pattern, and one
// parameterised test compiles each row's pattern, searches its subject and compares one group. The
// plain tests after the tables cover what a row cannot express: group lookup, search limits,
// threads sharing one regex, the cache and error texts. A last test feeds random patterns to the
// translator and checks that it either compiles them or refuses them itself.
enum class Expect { Match, NoMatch, CompileError };

// One expected result. Only Match rows use group and text; the other kinds carry fillers there.
struct Row {
  std::string pattern;
  std::string subject;
  Expect expect;
  std::string group;                // checked on a match
  std::optional<std::string> text;  // nullopt: the pattern defines no such group
};

Row M(std::string pattern, std::string subject, std::string group,
      std::optional<std::string> text) {
  return {std::move(pattern), std::move(subject), Expect::Match, std::move(group), std::move(text)};
}
// Group "0" is the whole match, so the expected text also pins where the match begins and ends.
Row M(std::string pattern, std::string subject, std::string whole) {
  return M(std::move(pattern), std::move(subject), "0", std::move(whole));
}
Row N(std::string pattern, std::string subject) {
  return {std::move(pattern), std::move(subject), Expect::NoMatch, "0", ""};
}
// The subject stays empty because a refused pattern is not searched.
Row E(std::string pattern) {
  return {std::move(pattern), "", Expect::CompileError, "0", ""};
}

// GoogleTest finds this by argument-dependent lookup and uses it to show a row, so a failure names
// its pattern.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "pattern " << r.pattern;
}

// Every suite instantiated below runs the same test body, once for each of its rows.
class DotNetRow : public testing::TestWithParam<Row> {};

TEST_P(DotNetRow, BehavesAsDotNet) {
  const Row& row = GetParam();
  const auto compiled = Regex::compile(row.pattern);
  if (row.expect == Expect::CompileError) {
    // The message dereferences compiled.regex, which is sound because it is evaluated only when
    // the assertion fails, and then a regex exists.
    ASSERT_FALSE(compiled) << "compiled to " << compiled.regex->translation();
    EXPECT_FALSE(compiled.error.empty());
    return;
  }
  // ASSERT and not EXPECT, since the next line dereferences the regex.
  ASSERT_TRUE(compiled) << compiled.error;
  const auto result = compiled.regex->search(row.subject);
  // Adds the PCRE2 form of the pattern to any failure reported after this point.
  SCOPED_TRACE("translation: " + compiled.regex->translation());
  if (row.expect == Expect::NoMatch) {
    EXPECT_EQ(result.outcome(), Outcome::NoMatch) << "matched " << result.group(0).value_or("");
    return;
  }
  ASSERT_EQ(result.outcome(), Outcome::Match);
  // Compares two optionals, so a group that exists but took no part (an empty string) is told
  // apart from a name the pattern does not define (nullopt).
  EXPECT_EQ(result.group(row.group), row.text);
}

const std::string kTrack =
    R"(^(https?://)?(www\.)?click\.example\.net/track\?.*?url=(?<baseUrl>[^&]+))";
// Percent-encoded, and expected back in that form: a capture is the subject's text, not decoded.
const std::string kTarget = "https%3A%2F%2Fshop.example.com%2Fitem%3Fa%3D1";

// Captures are read by name here, and names are case-sensitive even where the pattern is not:
// "baseurl" is undefined although baseUrl matched. In the last row the lone byte FF is not valid
// UTF-8 and comes back as U+FFFD, so a capture can be longer than the bytes it came from: three
// bytes go in, five come out.
INSTANTIATE_TEST_SUITE_P(
    RedirectRules, DotNetRow,
    testing::Values(
        M(kTrack, "https://click.example.net/track?id=7&url=" + kTarget, "baseUrl", kTarget),
        M(kTrack, "click.example.net/track?url=abc&x=1", "baseUrl", "abc"),
        M(kTrack, "http://www.click.example.net/track?url=x", "baseUrl", "x"),
        M(kTrack, "https://click.example.net/track?id=7&url=" + kTarget, "1", "https://"),
        M(kTrack, "click.example.net/track?url=abc", "1", ""),  // took no part
        N(kTrack, "HTTPS://CLICK.EXAMPLE.NET/track?url=x"),
        M("(?i)" + kTrack, "HTTPS://CLICK.EXAMPLE.NET/TRACK?URL=x", "baseUrl", "x"),
        N(kTrack, "https://evil.example/?https://click.example.net/track?url=x"),
        M(R"([?&]u(?:rl)?=(?<baseUrl>[^&#]*))", "https://go.example/r?x=1&u=abc#f", "baseUrl",
          "abc"),
        M(R"(^https://a\.example/(?:go/(?<baseUrl>.+))?)", "https://a.example/", "baseUrl", ""),
        M(R"(b(?<baseUrl>\d))", "b1b2", "baseUrl", "1"),                      // the first place
        M(R"((?:(?<baseUrl>\w)-)+)", "a-b-c-", "baseUrl", "c"),               // the last capture
        M(R"(url=(?<baseUrl>[^&]+))", "url=a%2Fb", "baseurl", std::nullopt),  // case counts
        M("", "abc", "baseUrl", std::nullopt),
        M(R"((?<baseUrl>.+))",
          "a\xFF"
          "b",
          "baseUrl",
          "a\xEF\xBF\xBD"
          "b")));

// PCRE2 numbers groups from left to right, .NET gives unnamed groups their numbers first, so both
// lookups and backreferences depend on renumbering. In (?<n>a)(b)\1 the \1 means (b): "abb"
// matches and "aba" does not. With an explicit number, (?<2>a)(?<x>b)(c) gives (c) number 1, keeps
// 2 for the first group and leaves 3 for x.
INSTANTIATE_TEST_SUITE_P(
    GroupNumbering, DotNetRow,
    testing::Values(
        // Unnamed groups are numbered first, then names.
        M(R"((?<y>\d+)-(\d+))", "12-34", "1", "34"), M(R"((?<y>\d+)-(\d+))", "12-34", "2", "12"),
        M(R"((?<y>\d+)-(\d+))", "12-34", "y", "12"), M(R"((?'name'a+)b)", "aab", "name", "aa"),
        M(R"((?<n>a)(b)\1)", "abb", "abb"), N(R"((?<n>a)(b)\1)", "aba"),
        M(R"((?<n>a)(b)\2)", "aba", "aba"), M(R"((a)(?<x>b)(c)\3)", "abcb", "abcb"),
        N(R"((a)(?<x>b)(c)\3)", "abcc"), M(R"((a)(?<x>b)(c)\k<x>)", "abcb", "abcb"),
        M(R"((?<x>a)\k'x')", "aa", "aa"), M(R"((?<x>a)\<x>)", "aa", "aa"),  // old spelling of \k<x>
        N(R"(\2(a)(b))", "abab"),  // a forward reference is unset when it is tried
        // Explicit numbers; a name takes the next number nothing else uses.
        M(R"((?<3>x)(y))", "xy", "3", "x"), M(R"((?<3>x)(y))", "xy", "1", "y"),
        M(R"((?<3>x)(y))", "xy", "2", std::nullopt), M(R"((?<2>a)(?<x>b)(c))", "abc", "x", "b"),
        M(R"((?<2>a)(?<x>b)(c))", "abc", "3", "b"), M(R"((?<2>a)(?<x>b)(c))", "abc", "1", "c"),
        // One number, two groups: the capture made last.
        M(R"((?<1>a)(b))", "ab", "1", "b"), M(R"((?<d>\d+)x|y(?<d>\d+))", "y42", "d", "42"),
        M(R"((?<d>\d+)x|y(?<d>\d+))", "7x", "d", "7"),
        E(R"((?<a>x)(?<a>y)\k<a>)"),  // refused: reference to a shared number
        // Explicit capture: unnamed parentheses do not capture, so x is group 1.
        M(R"((?n)(a)(?<x>b))", "ab", "1", "b"), M(R"((?n:(a))(b))", "ab", "1", "b"),
        E(R"((?n)(a)\1)")));  // (a) does not capture, so there is no group 1

// A condition that names an existing group tests whether it has captured; other text is tried as a
// lookahead. With (a)?(?(1)b|c), "ab" sets group 1 and takes b, while the anchored form fails on
// "b" because group 1 is unset and c is wanted. Refused are a number without a group, a third
// branch, and a capture or comment used as the condition. The x in R"x( is a raw string delimiter,
// needed because these patterns contain a parenthesis followed by a quote, which would otherwise
// end the literal.
INSTANTIATE_TEST_SUITE_P(
    Conditionals, DotNetRow,
    testing::Values(M(R"((a)?(?(1)b|c))", "ab", "ab"), M(R"((a)?(?(1)b|c))", "c", "c"),
                    N(R"(^(a)?(?(1)b|c))", "b"), M(R"x((?<q>")?\w+(?(q)"))x", "\"abc\"", "\"abc\""),
                    M(R"x((?<q>")?\w+(?(q)"))x", "abc\"", "abc"),
                    // (1) is the unnamed (y), not the named group before it.
                    M(R"((?<n>x)?(y)(?(1)a|b))", "ya", "ya"),
                    M(R"((?<n>x)?(y)(?(n)a|b))", "yb", "yb"),
                    M(R"((?(?=\d)\d{3}|[a-z]+))", "x123", "x"),
                    M(R"((?(?=\d)\d{3}|[a-z]+))", "123x", "123"),
                    M(R"((?(?!\d)[a-z]+|\d))", "7", "7"),
                    M(R"((?(foo)foo|bar))", "foobar", "foo"),  // not a group: a lookahead for "foo"
                    M(R"((?(foo)foo|bar))", "xbar", "bar"), M(R"((?(a)\w|\d))", "a", "a"),
                    M(R"((a)(?(1)))", "a", "a"), E(R"((?(1)a|b))"), E(R"((x)(?(1)a|b|c))"),
                    E(R"((?(?<n>a)b|c))"), E(R"((?(?'n'a)b|c))"), E(R"((?(?#c)b|c))"),
                    E(R"((?(1x)a))"), E(R"((x)(?(1)*a))")));

// Only \n counts as a line break: a dot takes \r, and a$ fails in front of \r\n, with or without
// (?m). Without (?m), $ and \Z still match before one final \n, while \z wants the very end. Under
// (?x) blanks vanish from the pattern, except when escaped or inside a class. An option group such
// as (?i) is nothing that can be repeated, so a quantifier straight after it is an error.
INSTANTIATE_TEST_SUITE_P(
    Options, DotNetRow,
    testing::Values(M("(?i)abc", "xABC", "ABC"), M("(?I)abc", "ABC", "ABC"),
                    M("a(?i)b|c", "C", "C"),  // the option runs on into later alternatives
                    M("(?i:a)b", "Ab", "Ab"), N("(?i:a)b", "AB"), M("(?i)a(?-i)b", "Ab", "Ab"),
                    N("(?i)a(?-i)b", "AB"), M("(?i)(a)\\1", "aA", "aA"), M("(?s).", "\n", "\n"),
                    N(".", "\n"), M(".", "\r", "\r"), M("(?m)^b", "a\nb", "b"), N("^b", "a\nb"),
                    M("(?m)a$", "a\nb", "a"), N("a$", "a\nb"), M("a$", "a\n", "a"),
                    N("a\\z", "a\n"), M("a\\Z", "a\n", "a"), N("a$", "a\r\n"),
                    N("(?m)a$", "a\r\nb"), N("(?m)^b", "a\rb"), M("(?m)$\\n^", "a\nb", "\n"),
                    M("(?x) a b # comment\n c", "abc", "abc"), M("(?x)a\\ b", "a b", "a b"),
                    M("(?x)a[ ]b", "a b", "a b"), M("(?x)a +", "aaa", "aaa"),
                    M("a(?#note)+", "aa", "aa"),
                    M("(?x)a{2} ?", "aaa", "aa"),  // lazy across the blank
                    M("a b", "a b", "a b"), M("#x", "#x", "#x"), M("(?imnsx-imnsx:a)", "a", "a"),
                    M("(?i-s+m)A", "a", "a"), M("(?-)a", "a", "a"), E("(?r)a"), E("(?q)a"),
                    E("(?i)*"), E("a(?i)*"), E("(?i"), E("(?)")));

// Subjects are spelled as UTF-8 bytes. Some literals are split in two because a hex escape runs on
// through following hex digits: the f of "foo" would join \xA9. Subtraction nests and comes after
// negation: [a-z-[b-y-[m]]] leaves a, m and z, so "bmaz" gives "maz", and [^a-z-[0-9]] first
// excludes letters, then digits, so "ab12!?" gives "!?". A subtraction must be the last item of
// its class, which is why a trailing x after it is refused.
INSTANTIATE_TEST_SUITE_P(
    Classes, DotNetRow,
    testing::Values(M(R"(\d)", "\xD9\xA3", "\xD9\xA3"),     // U+0663 ARABIC-INDIC DIGIT THREE
                    N(R"(\d)", "\xC2\xB2"),                 // U+00B2 SUPERSCRIPT TWO is No, not Nd
                    N(R"(\w)", "\xC2\xB2"),                 // nor a word character
                    N(R"(\w)", "\xE2\x85\xA0"),             // U+2160 ROMAN NUMERAL ONE is Nl
                    M(R"(\w+)", "e\xCC\x81", "e\xCC\x81"),  // e + U+0301 (Mn)
                    M(R"(\w)", "\xE2\x80\xBF", "\xE2\x80\xBF"),  // U+203F UNDERTIE (Pc)
                    N(R"(\w)", "\xE0\xA4\x83"),  // U+0903 DEVANAGARI SIGN VISARGA (Mc)
                    N(R"(\W)", "\xCC\x81"), M(R"(\W)", "!", "!"),
                    M(R"(\s)", "\xC2\x85", "\xC2\x85"), M(R"(\s)", "\xC2\xA0", "\xC2\xA0"),
                    M(R"(\s)", "\v", "\v"), M(R"(\s)", "\xE2\x80\xA8", "\xE2\x80\xA8"),
                    N(R"(\s)", "\xE1\xA0\x8E"),  // U+180E is Cf now, not white space
                    M(R"([^\s])", "\xE1\xA0\x8E", "\xE1\xA0\x8E"), M(R"(\bfoo\b)", "-foo-", "foo"),
                    N(R"(\bfoo\b)",
                      "\xC3\xA9"
                      "foo"),
                    N(R"(a\b)", "a\xE2\x80\x8D"),  // U+200D counts as a word character for \b
                    M(R"(a\B)", "ab", "a"), M(R"(\B)", "", ""), M(R"([\w-[\d]]+)", "ab12", "ab"),
                    M(R"([^\W\d]+)", "12ab3", "ab"), M(R"([\W]+)", "a!?b", "!?"),
                    M(R"([\S]+)", " ab ", "ab"), M(R"([\s\d]+)", "x 1 y", " 1 "),
                    M(R"([\W\d]+)", "ab!1c", "!1"), M(R"([^\w\s]+)", "a !! b", "!!"),
                    M(R"([a-z-[aeiou]]+)", "aeixyz", "xyz"), M(R"([\d-[5]]+)", "12567", "12"),
                    M(R"([a-z-[b-y-[m]]]+)", "bmaz", "maz"), M(R"([^a-z-[0-9]]+)", "ab12!?", "!?"),
                    M(R"([abc-[b]]+)", "bac", "ac"), E(R"([a-z-[d-f]x])"), E(R"([z-a])"),
                    E(R"([a-\d])"), E(R"([a)"), E(R"([\p{L}-z-[)"), M(R"([]a]+)", "]a]", "]a]"),
                    M(R"([^]a]+)", "]xy", "xy"), M(R"([a\-z]+)", "-az", "-az"), N(R"([a\-z])", "b"),
                    M(R"([\d-z]+)", "5-z", "5-z"), M(R"([a-]+)", "-a", "-a"),
                    M(R"([-a]+)", "a-", "a-"), M(R"([\b])", "\b", "\b"),
                    M(R"([\x41-\x43]+)", "ABCD", "ABC"),
                    M(R"([\u00e0-\u00e5]+)", "\xC3\xA1\xC3\xA4", "\xC3\xA1\xC3\xA4"),
                    M(R"((?i)[a-c]+)", "AbC", "AbC"), M(R"((?i)[^a]+)", "Aab", "b"),
                    M(R"(\p{Lu})", "\xC3\x89", "\xC3\x89"), N(R"(\p{Lu})", "e"),
                    M(R"(\p{IsGreek}+)", "ab\xCE\xB3\xCE\xB4", "\xCE\xB3\xCE\xB4"),
                    M(R"(\p{IsBasicLatin}+)",
                      "\xC3\xA9"
                      "ab",
                      "ab"),
                    M(R"(\p{IsLatin-1Supplement})", "\xC3\xA9", "\xC3\xA9"),
                    N(R"(\P{IsGreek})", "\xCE\xB3"), M(R"([\P{IsGreek}]+)", "a\xCE\xB3", "a"),
                    M(R"(\p{IsCJKUnifiedIdeographs})", "\xE4\xB8\xAD", "\xE4\xB8\xAD"),
                    M(R"([\p{N}-[\p{Nd}]]+)", "1\xC2\xB2\xC2\xB3", "\xC2\xB2\xC2\xB3"),
                    E(R"(\p{IsFoo})"), E(R"(\p{lu})"), E(R"(\pL)"), E(R"(\p{L)"), E(R"(\p)")));

INSTANTIATE_TEST_SUITE_P(
    Escapes, DotNetRow,
    testing::Values(M(R"(\u0041)", "A", "A"), E(R"(\u004)"), E(R"(\u{41})"), M(R"(\x41)", "A", "A"),
                    M(R"(\x412)", "A2", "A2"), E(R"(\x4)"), E(R"(\x{41})"), M(R"(\v)", "\v", "\v"),
                    N(R"(\v)", "\n"), M(R"(\e)", "\x1B", "\x1B"),
                    M(R"(\a\f\t\r\n)", "\a\f\t\r\n", "\a\f\t\r\n"),
                    M(R"(\cA\ca\c[)", "\x01\x01\x1B", "\x01\x01\x1B"), E(R"(\c1)"), E(R"(\c)"),
                    M(R"(\0)", std::string("\0", 1), std::string("\0", 1)),
                    M(R"(\012)", "\n", "\n"), M(R"(\101)", "A", "A"),  // octal when no such group
                    M(R"(\0123)", "\n3", "\n3"),
                    M(R"((a)\10)", "a\b", "a\b"),  // no group 10: octal 10
                    M(R"([\1])", "\x01", "\x01"), E(R"(\1)"), E(R"((a)\2)"), E(R"(\8)"),
                    E(R"([\8])"), M(R"(\/\-\%\ )", "/-% ", "/-% "), M(R"(\<a)", "<a", "<a"),
                    E(R"(\q)"), E(R"(\_)"), E(R"(\i)"), E(R"(\)"), E(R"(\y)"), E(R"(\k<nope>)"),
                    E(R"((?<x>a)\k<x)"), E(R"(\kx)"), E(R"(\k)"), M(R"(\k<0>|b)", "b", "b")));

// Braces that do not form a full quantifier are plain text, so a{,3} matches those very
// characters. A lazy mark after a{2} changes nothing, and after a{2,} it stops at two of the three
// letters. PCRE2 would read a++ as possessive, so that form has to be refused before it gets
// there. Quantifiers on assertions such as ^* are accepted, while one with nothing before it is an
// error. The last two counts lie above 65535, the largest PCRE2 takes.
INSTANTIATE_TEST_SUITE_P(
    Quantifiers, DotNetRow,
    testing::Values(M("<.+?>", "<a><b>", "<a>"), M("a{2}?", "aaa", "aa"), M("a{2,}?", "aaa", "aa"),
                    M("x{2,}", "xxx", "xxx"), M("a??b", "ab", "ab"), M("a{", "a{", "a{"),
                    M("a{,3}", "a{,3}", "a{,3}"), M("a{1,x}", "a{1,x}", "a{1,x}"),
                    M("a]}", "a]}", "a]}"), M("^*a", "a", "a"), M("(?=a)*a", "a", "a"),
                    M("\\b?a", "a", "a"), E("a++"), E("a*+"), E("a?+"), E("a{2}+"), E("a{2}*"),
                    E("a**"), E("a*??"), E("a{2}{3}"), E("a{3,2}"), E("*a"), E("+"), E("?"),
                    E("{2}"), E("a|*"), E("(*)"), E("(?:*)"), E("a{99999}"), E("a{0,70000}")));

// Many refusals here are constructs PCRE2 knows and .NET does not, such as \K, \Q, (?R), (?|...)
// and (*FAIL); passed through unchanged they would compile and mean something. Balancing groups,
// (?<a-b>x), are turned down as well. The atomic (?>a+)ab fails on "aaab" because the group keeps
// all three letters and leaves none for the a after it. Lookbehind may have alternatives of
// different lengths, as in (?<=ab|c), as long as each is bounded.
INSTANTIATE_TEST_SUITE_P(
    Groups, DotNetRow,
    testing::Values(M(R"((?<=\$)\d+)", "cost $42", "42"), M(R"((?<!x)y)", "xyay", "y"),
                    M(R"((?<=ab|c)d)", "abd", "d"), M(R"((?<=\b)x)", "x", "x"),
                    N(R"((?<=^|,)b)", "ab"), M(R"((?<=^|,)b)", "a,b", "b"),
                    E(R"((?<=a+)b)"),     // refused: unbounded lookbehind
                    E(R"((?<=(a)\1)b)"),  // refused: backreference inside a lookbehind
                    N(R"((?>a+)ab)", "aaab"), M(R"((?>a+)b)", "aaab", "aaab"),
                    M(R"((?=(\w+))\1:)", "abc:", "abc:"), M(R"((?!ab)a.)", "abac", "ac"),
                    M(R"((a)|b)", "b", "1", ""), E("(?P<n>a)"), E("(?P=n)"), E("(?P>n)"),
                    E(R"(a\K)"), E("(?|(a)|(b))"), E("(a)(?R)"), E("(a)(?1)"), E("(?<n>a)(?&n)"),
                    E("(a)(?+1)"), E(R"(\Qa.\E)"), E(R"(\h)"), E(R"(\R)"), E(R"(\X)"), E(R"(\N)"),
                    E(R"((a)\g1)"), E(R"((a)\g{1})"), E("(*FAIL)"), E("(*UTF)a"), E("(?C)a"),
                    E("(?<a-b>x)"), E("(?<-b>x)"), E("(?'a-b'x)"), E("(a)(?<b-a>x)"), E("("),
                    E(")"), E("a)"), E("(?"), E("(?<>a)"), E("(?<1a>x)"), E("(?<0>x)"),
                    E("(?<01>x)"), E("(?<a.b>x)"), E("(?#unterminated"), E("(?'x>a)"),
                    E("(?<=a)(?'=a)")));

INSTANTIATE_TEST_SUITE_P(
    Subjects, DotNetRow,
    testing::Values(M(R"(^.{3}$)", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"),  // one U+FFFD a byte
                    M(R"(\uFFFD)", "\xC0", "\xEF\xBF\xBD"),
                    N(R"(^.$)", "\xED\xA0\x80"),  // an encoded surrogate is three ill-formed bytes
                    M("\xC3\xA9+", "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"),
                    // Code points, not UTF-16 units: one '.' takes one emoji.
                    M(R"(^.$)", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"),
                    M("(?:\xF0\x9F\x98\x80)+", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
                    M(R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"),
                    E("\xF0\x9F\x98\x80+"),  // refused: .NET would repeat half of it
                    E(R"(\uD83D)"), E("[\xF0\x9F\x98\x80]")));

TEST(Regex, SurrogateBytesAreThreeReplacementCharacters) {
  const auto r = Regex::compile("^.{3}$");
  ASSERT_TRUE(r);
  // The counterpart of the table row in which ^.$ fails on the same bytes.
  EXPECT_TRUE(r.regex->search("\xED\xA0\x80").matched());  // an encoded surrogate is ill-formed
}

TEST(Regex, HasGroupIsCaseSensitiveAndKnowsNumbers) {
  // (a) is number 1, baseUrl takes 2, the next free one, and the explicit 7 stays 7, so 3 to 6 are
  // undefined.
  const auto r = Regex::compile(R"((a)(?<baseUrl>b)(?<7>c))");
  ASSERT_TRUE(r) << r.error;
  EXPECT_TRUE(r.regex->hasGroup("baseUrl"));
  EXPECT_FALSE(r.regex->hasGroup("baseurl"));
  EXPECT_TRUE(r.regex->hasGroup("0"));
  EXPECT_TRUE(r.regex->hasGroup("1"));
  EXPECT_TRUE(r.regex->hasGroup("2"));  // baseUrl
  EXPECT_TRUE(r.regex->hasGroup("7"));
  EXPECT_FALSE(r.regex->hasGroup("3"));
  const auto m = r.regex->search("abc");
  EXPECT_EQ(m.group("baseUrl"), "b");
  EXPECT_EQ(m.group(2), "b");
  EXPECT_EQ(m.group(7), "c");
  EXPECT_EQ(m.group("baseurl"), std::nullopt);
}

TEST(Regex, NoMatchLeavesGroupsEmptyButDefined) {
  const auto r = Regex::compile(R"(x(?<baseUrl>y))");
  ASSERT_TRUE(r);
  const auto m = r.regex->search("abc");
  EXPECT_EQ(m.outcome(), Outcome::NoMatch);
  EXPECT_EQ(m.group("baseUrl"), "");
  // Tells a group that took no part from one that captured an empty string, as group() gives ""
  // for both.
  EXPECT_FALSE(m.participated("baseUrl"));
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimit) {
  const auto r = Regex::compile(R"((a+)+$)");
  ASSERT_TRUE(r);
  // Forty letters can be split among the nested quantifiers in 2^39 ways, and the "!" keeps every
  // one of them from reaching $. The search has to give up, which is reported apart from NoMatch
  // because the question was left undecided.
  const auto m = r.regex->search(std::string(40, 'a') + "!");
  EXPECT_EQ(m.outcome(), Outcome::LimitExceeded);
  EXPECT_FALSE(m.detail().empty());
  EXPECT_EQ(m.group(1), "");
}

TEST(Regex, DeepBacktrackingIsBoundedWithoutJitToo) {
  // Many nested backtracking points on a long subject: the JIT stack runs out first and
  // the interpreter then stops at its depth limit.
  const auto r = Regex::compile(R"((?:a|b(?=c)|.)*$)");
  ASSERT_TRUE(r);
  Limits tight;
  tight.depthLimit = 1000;
  tight.heapLimitKiB = 256;
  // A full search would end in a match, since the final "!" matches by itself after the newline.
  // Any outcome but Match therefore shows that the search was cut short.
  const auto m = r.regex->search(std::string(200000, 'a') + "\n!", tight);
  EXPECT_NE(m.outcome(), Outcome::Match);
  // The same regex under default limits: an aborted search must leave nothing behind that spoils
  // the next one.
  const auto fine = r.regex->search("aaa");
  EXPECT_EQ(fine.outcome(), Outcome::Match);
}

TEST(Regex, ConcurrentSearchesOnOneRegex) {
  const auto r = Regex::compile(kTrack);
  ASSERT_TRUE(r);
  const Regex& regex = *r.regex;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the sums are read after the joins, so no lock is
  // needed.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ids do not overlap between threads, thread 2 using 2000 to 2199, so a capture leaking
        // over from another search would not equal the id.
        const std::string id = std::to_string(t * 1000 + i);
        const auto m = regex.search("https://click.example.net/track?url=" + id + "&z");
        if (m.group("baseUrl") == id) ++good[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

TEST(Regex, CacheGivesTheSameAnswers) {
  // Room for two patterns, so the distinct ones asked for below exceed it.
  Cache cache(2);
  const auto a = cache.compile("a(?<baseUrl>b)");
  const auto again = cache.compile("a(?<baseUrl>b)");
  ASSERT_TRUE(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.regex->search("ab").group("baseUrl"), "b");
  const auto bad = cache.compile("(?P<x>a)");
  EXPECT_FALSE(bad);
  // A refused pattern asked for again must give the same error text as the first time.
  EXPECT_EQ(bad.error, cache.compile("(?P<x>a)").error);
  EXPECT_TRUE(cache.compile("c"));  // past capacity: starts over, still correct
  EXPECT_TRUE(cache.compile("a(?<baseUrl>b)"));
}

TEST(Regex, ErrorsNameTheProblem) {
  // Looks for fragments only, so the wording around them may change without breaking the test.
  EXPECT_NE(Regex::compile("(?P<n>a)").error.find("Unrecognized grouping construct"),
            std::string::npos);
  EXPECT_NE(Regex::compile("a**").error.find("Nested quantifier"), std::string::npos);
  EXPECT_NE(Regex::compile("(?<a-b>x)").error.find("Balancing groups"), std::string::npos);
  EXPECT_NE(Regex::compile("(?<=a+)b").error.find("lookbehind"), std::string::npos);
  EXPECT_NE(Regex::compile(R"(\1)").error.find("undefined group"), std::string::npos);
}

// Random mixes of the dialect's pieces: the translator compiles or refuses each one, and
// what it hands PCRE2 is always valid PCRE2 (a refusal never comes from PCRE2 rejecting
// the translation, except the lookbehind limit).
TEST(Regex, RandomPatternsNeverBreakTheTranslator) {
  // Many pieces are left open so that a neighbour completes or breaks them: "\x4" followed by "b"
  // becomes the escape \x4b, and "[a-z" followed by "-[" starts a subtraction.
  static const char* const kPieces[] = {"a",
                                        "b",
                                        "é",
                                        "\xF0\x9F\x98\x80",
                                        ".",
                                        " ",
                                        "#",
                                        "\n",
                                        "-",
                                        "]",
                                        "}",
                                        "{",
                                        "{2}",
                                        "{1,3}",
                                        "{,2}",
                                        "{2,}",
                                        "*",
                                        "+",
                                        "?",
                                        "*?",
                                        "+?",
                                        "??",
                                        "|",
                                        "(",
                                        ")",
                                        "(?:",
                                        "(?<n>",
                                        "(?'m'",
                                        "(?<2>",
                                        "(?=",
                                        "(?!",
                                        "(?<=",
                                        "(?<!",
                                        "(?>",
                                        "(?(1)",
                                        "(?(n)",
                                        "(?(?=a)",
                                        "(?(",
                                        "(?i)",
                                        "(?-i:",
                                        "(?x)",
                                        "(?n)",
                                        "(?s)",
                                        "(?m)",
                                        "(?#c)",
                                        "(?",
                                        "(?P<x>",
                                        "(*",
                                        "[",
                                        "[^",
                                        "[a-z",
                                        "-[",
                                        "\\",
                                        "\\d",
                                        "\\D",
                                        "\\w",
                                        "\\W",
                                        "\\s",
                                        "\\S",
                                        "\\b",
                                        "\\B",
                                        "\\A",
                                        "\\z",
                                        "\\Z",
                                        "\\G",
                                        "\\1",
                                        "\\2",
                                        "\\k<n>",
                                        "\\k'm'",
                                        "\\p{L}",
                                        "\\P{IsGreek}",
                                        "\\p{Lu}",
                                        "\\u00e9",
                                        "\\uD83D",
                                        "\\x4",
                                        "\\x41",
                                        "\\cA",
                                        "\\c",
                                        "\\0",
                                        "\\12",
                                        "\\Q",
                                        "\\K",
                                        "\\-",
                                        "\\[",
                                        "^",
                                        "$",
                                        "[:alpha:]",
                                        "\\",
                                        "(?<a-n>",
                                        "\xFF"};
  // The standard fixes the output of mt19937 for a given seed, so a failing pattern comes back on
  // every run. Taking the remainder keeps that true, whereas the results of the library's
  // distributions vary between implementations.
  std::mt19937 rng(20240613);
  // Low limits keep patterns with runaway backtracking from stalling the loop. The outcome of
  // these searches is not checked, so reaching a limit is no failure.
  const Limits small{20'000, 2'000, 1024};
  int compiled = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string pattern;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) pattern += kPieces[rng() % std::size(kPieces)];
    const auto r = Regex::compile(pattern);
    if (!r) {
      EXPECT_FALSE(r.error.empty());
      // This text marks a translation that PCRE2 itself rejected, which would mean the translator
      // let through something it should have refused.
      EXPECT_EQ(r.error.find("cannot compile"), std::string::npos)
          << "pattern " << pattern << ": " << r.error;
      continue;
    }
    ++compiled;
    // An empty subject, a short one, one with a newline and a two-byte letter, one with pattern
    // punctuation, and one that ends in an invalid byte.
    for (const char* subject : {"", "a", "ab\nba é", "aaaa-]{}", "\xF0\x9F\x98\x80\xFF"}) {
      // Groups are read even where the pattern defines none, as the lookup has to cope with that
      // too.
      const auto m = r.regex->search(subject, small);
      (void)m.group("n");
      (void)m.group(1);
    }
  }
  // Without this floor a translator that refused every pattern would pass.
  EXPECT_GT(compiled, 200);
}

}  // namespace
