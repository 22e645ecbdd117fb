/*
 * Pins down how a query component is unescaped: the result holds either the decoded bytes or an
 * error quoting the first bad escape, and nothing is decoded in part.
 */
#include "platform/url/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::url::unescapeQueryComponent;

// Decoding is a single pass: "%252F" gives "%2F" and not "/", and the "+" that comes out of "%2B"
// is not turned into a space.
TEST(QueryComponent, Decodes) {
  const struct {
    std::string text, decoded;
  } cases[] = {
      {"", ""},
      {"plain-text_~.", "plain-text_~."},
      {"a%2Fb+c", "a/b c"},
      {"%2f%2F", "//"},
      {"%252F", "%2F"},
      {"%41%62", "Ab"},
      {"%00%ff%FE", std::string("\0\xff\xfe", 3)},
      {"caf\xC3\xA9+%E2%82%AC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xff%2B", "\xff+"},
  };
  for (const auto& c : cases) {
    const auto r = unescapeQueryComponent(c.text);
    // Stops the test on failure, because the next line dereferences the value.
    ASSERT_TRUE(r) << c.text << ": " << r.error;
    EXPECT_EQ(*r.value, c.decoded) << c.text;
  }
}

TEST(QueryComponent, TheFirstBadEscapeFailsTheWholeText) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"abc%4", R"(invalid URL escape "%4")"},
      {"a%zzb", R"(invalid URL escape "%zz")"},
      {"100%", R"(invalid URL escape "%")"},
      {"%", R"(invalid URL escape "%")"},
      {"%%41", R"(invalid URL escape "%%4")"},
      {"%41%g1%zz", R"(invalid URL escape "%g1")"},
      {"+%2+", R"(invalid URL escape "%2+")"},
      {"%4\"", R"(invalid URL escape "%4\"")"},
      {"%\\x", R"(invalid URL escape "%\\x")"},
      {"%\n1", R"(invalid URL escape "%\n1")"},
      {"%\t\r", R"(invalid URL escape "%\t\r")"},
      {"%\a\b", R"(invalid URL escape "%\a\b")"},
      {"%\f\v", R"(invalid URL escape "%\f\v")"},
      {"%\x01\x7f", R"(invalid URL escape "%\x01\x7f")"},
      {"%\x1b[", R"(invalid URL escape "%\x1b[")"},
      {"%4\xC3\xA9", R"(invalid URL escape "%4\xc3")"},   // a cut character is bytes
      {"%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\""},  // a whole printable one stays
      {"%\xC2\xA0", R"(invalid URL escape "%\u00a0")"},   // no-break space
      {"%\xC2\x85", R"(invalid URL escape "%\u0085")"},   // a C1 control
      {"%\xC2\xAD", R"(invalid URL escape "%\u00ad")"},   // soft hyphen
      {"%\xff\xfe", R"(invalid URL escape "%\xff\xfe")"},
      {"%\xC0\x80", R"(invalid URL escape "%\xc0\x80")"},  // overlong
  };
  for (const auto& c : cases) {
    const auto r = unescapeQueryComponent(c.text);
    EXPECT_FALSE(r) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

}  // namespace
