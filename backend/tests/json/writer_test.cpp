/*
 * Checks JSON output at three levels: the escaping in appendString, the commas and colons that
 * Writer puts between tokens, and the generic write that turns records, lists, maps and pointers
 * into tokens. One table of escape cases serves two tests, first with each input alone and then
 * with plain letters around it at shifting offsets. The writer tests make their calls in document
 * order on a string handed to the Writer, then compare the whole text.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::json::appendString;
using platform::json::Writer;

// The expected text lacks its quotes because the second test using the table has to put letters
// between them and the escaped part.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

const std::vector<EscapeCase> kEscapeCases = {
    {"plain", "deal of the day", "deal of the day"},
    {"empty", "", ""},
    {"quote and backslash", R"(say "hi" \o/)", R"(say \"hi\" \\o/)"},
    {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"nul", std::string("a\0b", 3), R"(a\u0000b)"},
    {"other controls in lower-case hex", "\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},
    {"html characters", "Tom & Jerry <4K>", R"(Tom \u0026 Jerry \u003c4K\u003e)"},
    {"slash, apostrophe and DEL raw", "a/b 'c' \x7f", "a/b 'c' \x7f"},
    {"two-byte character raw", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three-byte character raw", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
    {"four-byte character raw", "\xf0\x9f\x94\xa5 hot", "\xf0\x9f\x94\xa5 hot"},
    {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", R"(a\u2028z\u2029)"},
    {"neighbour of the separators raw", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
    {"replacement character raw", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    {"highest code point raw", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"around the surrogates raw", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
    {"byte 0xFF", "\xff", R"(\ufffd)"},
    {"stray continuation byte", "a\x80z", R"(a\ufffdz)"},
    {"truncated three-byte sequence", "x\xe2\x82y", R"(x\ufffd\ufffdy)"},
    {"truncated at the end", "x\xf0\x9f\x94", R"(x\ufffd\ufffd\ufffd)"},
    {"overlong two-byte form", "\xc0\xaf", R"(\ufffd\ufffd)"},
    {"overlong three-byte form", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
    {"encoded surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"lead byte 0xF5", "\xf5\x80", R"(\ufffd\ufffd)"},
    {"lead byte followed by a lead byte", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
    {"escapes inside a long run",
     std::string(40, 'a') + "<" + std::string(40, 'b') + "\xff" + std::string(40, 'c'),
     std::string(40, 'a') + "\\u003c" + std::string(40, 'b') + "\\ufffd" + std::string(40, 'c')},
};

TEST(AppendString, EscapesByTheRules) {
  for (const auto& c : kEscapeCases) {
    std::string out;
    appendString(out, c.input);
    EXPECT_EQ(out, '"' + c.expected + '"') << c.name;
  }
}

// Long texts are scanned eight bytes at a time; every rule must hold wherever
// in such a block its character falls.
TEST(AppendString, EscapesAtEveryPositionOfALongText) {
  for (const auto& c : kEscapeCases) {
    // Pads of 0 to 8 put the start of the input at each offset of an eight-byte block and at the
    // first one of the next. The nine letters behind it mean that a truncated sequence is met here
    // before a letter instead of at the end.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string before(pad, 'a');
      const std::string after(9, 'z');
      std::string out;
      appendString(out, before + c.input + after);
      EXPECT_EQ(out, '"' + before + c.expected + after + '"') << c.name << ", offset " << pad;
    }
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "prefix:";
  appendString(out, "<x>");
  EXPECT_EQ(out, R"(prefix:"\u003cx\u003e")");
}

TEST(Writer, SeparatesTokensCompactly) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.int64(1);
  w.int64(-2);
  w.boolean(true);
  w.null();
  // Empty containers in the middle of a list need a comma before them but nothing inside.
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("s");
  w.endArray();
  // Follows a closed list, so a comma must come first; the key is escaped like any other string.
  w.key("<k>");
  w.beginObject();
  w.key("n");
  w.boolean(false);
  w.endObject();
  w.endObject();
  EXPECT_EQ(out, R"({"list":[1,-2,true,null,{},[],"s"],"\u003ck\u003e":{"n":false}})");
}

TEST(Writer, WritesIntegersInFull) {
  std::string out;
  Writer w(out);
  w.beginArray();
  // The extremes lie beyond 2^53, so a detour through double would change their digits, and one
  // through a signed type would turn the first into -1.
  w.uint64(std::numeric_limits<std::uint64_t>::max());
  w.int64(std::numeric_limits<std::int64_t>::min());
  w.int64(std::numeric_limits<std::int64_t>::max());
  w.uint64(0);
  w.int64(0);
  w.endArray();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,9223372036854775807,0,0]");
}

namespace sample {
struct Point {
  std::int32_t X = 0;
  std::uint16_t Y = 0;
  std::vector<std::string> Tags;
};
// Names each member once for a visitor, and the order of the calls is the order in the output. It
// has to stay in the namespace of Point, since the library's templates come earlier and can find
// it only through the argument's type.
template <platform::json::RecordOf<Point> Self, class V>
void fields(Self& p, V&& v) {
  v("x", p.X);
  v("y", p.Y);
  v("tags", p.Tags);
}
}  // namespace sample

TEST(Write, MapsValuesGenerically) {
  const std::vector<sample::Point> points = {{-1, 2, {"a", "b"}}, {}};
  // The map sorts its keys by unsigned bytes, which puts Z (5a) before a (61), z (7a) and é (c3
  // a9).
  const std::map<std::string, std::string> byKey = {
      {"z", "1"}, {"\xc3\xa9", "2"}, {"Z", "3"}, {"a", "4"}};
  const std::vector<sample::Point>* none = nullptr;

  std::string out;
  Writer w(out);
  w.beginArray();
  platform::json::write(w, points);
  platform::json::write(w, byKey);
  platform::json::write(w, none);
  platform::json::write(w, &points[1]);
  w.endArray();
  EXPECT_EQ(out, R"([[{"x":-1,"y":2,"tags":["a","b"]},{"x":0,"y":0,"tags":[]}],)"
                 R"({"Z":"3","a":"4","z":"1","é":"2"},null,{"x":0,"y":0,"tags":[]}])");
}

}  // namespace
