/*
 * Checks UTF-8 decoding, its repair and case-insensitive comparison at the level of bytes. One
 * table of sequences drives both sequenceLength and decode, which must agree on what is well
 * formed, though an ill-formed byte gives length 0 in the first and 1 in the second. The
 * comparison tests separate two rules: one folds A to Z alone, the other also takes the Kelvin
 * sign for k and the long s for s.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::text::decode;
using platform::text::sequenceLength;

// The pointer is good only while the string lives unchanged. Unsigned bytes keep 0x80 and above
// from turning negative.
const auto* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct SequenceCase {
  const char* name;
  // A std::string carries its own length, so the NUL row keeps its one byte.
  std::string bytes;  // all of them available
  std::size_t length;
  char32_t codePoint;  // U+FFFD when ill-formed
};

// The edges of each row of Unicode's table of well-formed sequences.
const std::vector<SequenceCase> kSequences = {
    {"ASCII", "A", 1, U'A'},
    {"NUL", std::string(1, '\0'), 1, 0},
    {"smallest two-byte", "\xC2\x80", 2, 0x80},
    {"largest two-byte", "\xDF\xBF", 2, 0x7FF},
    {"overlong two-byte", "\xC0\xAF", 0, 0xFFFD},
    {"overlong two-byte C1", "\xC1\xBF", 0, 0xFFFD},
    {"smallest three-byte", "\xE0\xA0\x80", 3, 0x800},
    {"overlong three-byte", "\xE0\x9F\xBF", 0, 0xFFFD},
    {"euro sign", "\xE2\x82\xAC", 3, 0x20AC},
    {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
    {"surrogate", "\xED\xA0\x80", 0, 0xFFFD},
    {"largest three-byte", "\xEF\xBF\xBF", 3, 0xFFFF},
    {"smallest four-byte", "\xF0\x90\x80\x80", 4, 0x10000},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0xFFFD},
    {"largest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
    {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0xFFFD},
    {"lead byte F5", "\xF5\x80\x80\x80", 0, 0xFFFD},
    {"lone continuation byte", "\x80", 0, 0xFFFD},
    {"byte FF", "\xFF", 0, 0xFFFD},
    {"second byte not a continuation", "\xC3(", 0, 0xFFFD},
    {"cut short", "\xF0\x9F\x98", 0, 0xFFFD},
};

TEST(Utf8, SequenceLengthAndDecodeFollowTheTable) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sequenceLength(bytesOf(c.bytes), c.bytes.size()), c.length);
    const auto decoded = decode(bytesOf(c.bytes), c.bytes.size());
    EXPECT_EQ(decoded.codePoint, c.codePoint);
    // The code point alone cannot tell failure, since U+FFFD has a well-formed encoding of its
    // own, EF BF BD.
    EXPECT_EQ(decoded.wellFormed, c.length != 0);
    EXPECT_EQ(decoded.length, c.length == 0 ? 1 : c.length) << "an ill-formed byte is one step";
  }
}

TEST(Utf8, NothingIsReadPastTheAvailableBytes) {
  const std::string euro = "\xE2\x82\xAC";
  // The third byte is there in memory; the count of 2 alone has to stop the reader.
  EXPECT_EQ(sequenceLength(bytesOf(euro), 2), 0u);
  EXPECT_EQ(decode(bytesOf(euro), 2).codePoint, platform::text::kReplacement);
  EXPECT_EQ(sequenceLength(bytesOf(euro), 3), 3u);
}

// Reading resumes one byte after a bad one. In ED A0 80 the lead ED does not allow A0 after it,
// then A0 and 80 are lone continuation bytes, which makes three replacements. The "kept:" prefix
// shows that the output is appended to, not overwritten.
TEST(Utf8, AppendSanitizedReplacesEachIllFormedByte) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF!", "a" + r + "!"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80!", r + r + r + "!"},
      {"x\xF0\x9F\x98", "x" + r + r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    platform::text::appendSanitized(out, c.in);
    EXPECT_EQ(out, "kept:" + c.out) << c.in;
  }
}

TEST(Case, AsciiCaseOnly) {
  using platform::text::equalsIgnoringAsciiCase;
  EXPECT_TRUE(equalsIgnoringAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(equalsIgnoringAsciiCase("ETag", "ETags"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("[", "{")) << "0x5B and 0x7B differ by the case bit only";
  EXPECT_FALSE(equalsIgnoringAsciiCase("@", "`"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\xA9", "\xC3\x89")) << "no folding beyond ASCII";
  EXPECT_FALSE(equalsIgnoringAsciiCase(std::string("a\0b", 3), std::string("a\0c", 3)))
      << "a NUL does not end the comparison";
}

// Every pair of bytes at the edges of the eight-byte steps, against the rule
// byte by byte: a step may not mistake 0xC1 for 0xE1 or "[" for "{".
TEST(Case, AsciiCaseAgreesWithTheByteRuleEverywhere) {
  // Works on 0 to 255, so 0x41 becomes 0x61 while 0xC1 stays as it is.
  const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Size 5 is shorter than one step, 8 is exactly one, and 19 is two steps with three bytes left
  // over, where position 9 falls in the second step and 18 in the rest.
  for (const std::size_t size : {std::size_t{5}, std::size_t{8}, std::size_t{19}}) {
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      // The filler differs in case only, so the result depends on the byte pair at `at` alone.
      std::string a(size, 'q'), b(size, 'Q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          if (platform::text::equalsIgnoringAsciiCase(a, b) != (lower(x) == lower(y))) {
            FAIL() << "size " << size << " at " << at << ": " << x << " / " << y;
          }
        }
      }
    }
  }
}

// Lengths in bytes may differ and still match: "kind" has 4 bytes, its spelling with a Kelvin sign
// 6. The "name" and "nam" rows, tried both ways round, show that a mere prefix is not enough.
TEST(Case, FoldingOntoAnAsciiName) {
  using platform::text::equalsFoldingCase;
  const struct {
    const char* name;
    std::string text;
    bool equal;
  } cases[] = {
      {"title", "title", true},
      {"title", "TiTlE", true},
      {"kind", "\xE2\x84\xAAIND", true},     // KELVIN SIGN
      {"pass", "pa\xC5\xBF\xC5\xBF", true},  // LONG S
      {"k", "\xE2\x84", false},              // a cut Kelvin sign
      {"x", "\xE2\x84\xAA", false},
      {"s", "\xC3\x9F", false},  // sharp s folds to "ss" only under full folding
      {"name", "nam", false},
      {"nam", "name", false},
      {"", "", true},
      {"a_b", "A_B", true},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsFoldingCase(c.name, c.text), c.equal) << c.name << " / " << c.text;
  }
}

}  // namespace
