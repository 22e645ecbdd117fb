/*
 * Exercises the JSON reader at two levels: Document, which parses text into a tree of Value nodes,
 * and decode, which fills C++ records from text. Both report through an optional string that is
 * empty on success and carries the message on failure. A Document is parsed first and then walked
 * from root(). The records in namespace sample describe themselves through fields functions that
 * pair each JSON key with a member, and the Decode tests run on those tables alone.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run_on_stack.hpp"

namespace {

using platform::json::Document;
using platform::json::Kind;
using platform::json::Value;
using testing_support::runOnStack;

// Nothing is merged or sorted: both "b" members survive, so the size is 3 and a caller that wants
// unique keys has to see to it.
TEST(Document, KeepsMembersInDocumentOrderWithDuplicates) {
  Document doc;
  ASSERT_EQ(doc.parse(R"({"b":1,"a":[true,null],"b":"x\u00e9\n"})"), std::nullopt);
  const Value root = doc.root();
  ASSERT_EQ(root.kind(), Kind::Object);
  EXPECT_EQ(root.size(), 3u);

  std::vector<std::string> keys;
  std::vector<Kind> kinds;
  for (const Value member : root) {
    keys.emplace_back(member.key());
    kinds.push_back(member.kind());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Number, Kind::Array, Kind::String}));

  auto it = root.begin();
  EXPECT_EQ((*it).text(), "1");
  const Value list = *++it;
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE((*list.begin()).boolean());
  EXPECT_EQ((*++it).text(), "x\xc3\xa9\n");
  EXPECT_EQ(++it, root.end());
}

// Numbers are not converted while parsing, so 18446744073709551616, one above the largest 64-bit
// unsigned value, and 1e400, beyond a double, both pass. Range checks are left to decode. The
// string ends in a stray ff and a cut-off three-byte sequence, which come back byte for byte.
TEST(Document, KeepsNumbersAsWrittenAndInvalidUtf8AsIs) {
  Document doc;
  ASSERT_EQ(doc.parse("[-0, 1.50, 1E+2, 18446744073709551616, 1e400, \"a\xff\xe2\x82\"]"),
            std::nullopt);
  std::vector<std::string> texts;
  for (const Value element : doc.root()) texts.emplace_back(element.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"-0", "1.50", "1E+2", "18446744073709551616", "1e400",
                                             "a\xff\xe2\x82"}));
}

TEST(Document, RejectsMalformedTextAndHoldsNull) {
  const std::vector<std::string> inputs = {
      "",           "  ",      "{",   R"({"a":1,})", "[1,]",
      "{} x",       "[1] [2]", "nul", "{'a':1}",     "/*c*/ 1",
      R"({"a" 1})", "01",      "+1",  "1.",          "\"tab\there\"",
      R"(["a\x"])",
  };
  for (const auto& input : inputs) {
    Document doc;
    // Loading a good document first makes the Null check below meaningful: a failed parse has to
    // drop the earlier [1], not keep it.
    ASSERT_EQ(doc.parse("[1]"), std::nullopt);
    const auto error = doc.parse(input);
    ASSERT_TRUE(error.has_value()) << input;
    EXPECT_NE(error->find("offset"), std::string::npos) << *error;
    EXPECT_EQ(doc.root().kind(), Kind::Null) << input;
  }
}

TEST(Document, ReadsAnUnpairedSurrogateEscapeAsAReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string literal, text;
  } cases[] = {
      {R"("\ud83d")", r},
      {R"("a\udc00b")", "a" + r + "b"},
      {R"("\uD83D\u0041")", r + "A"},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", r + r},
      {R"("\ud83d\n")", r + "\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash, then letters
      {R"("\\\ud800")", "\\" + r},
  };
  for (const auto& c : cases) {
    Document doc;
    // The same literal serves as key and value, so both go through the same check.
    ASSERT_EQ(doc.parse("{" + c.literal + ":" + c.literal + "}"), std::nullopt) << c.literal;
    const Value member = *doc.root().begin();
    EXPECT_EQ(member.key(), c.text) << c.literal;
    EXPECT_EQ(member.text(), c.text) << c.literal;
  }
  // Leniency covers unpaired surrogates only: too few hex digits, or an escape outside quotes,
  // still fail the parse.
  for (const std::string bad : {R"("\ud83")", R"("\ud83d\u")", R"(\ud83d)"}) {
    Document doc;
    EXPECT_TRUE(doc.parse(bad).has_value()) << bad;
  }
}

TEST(Document, AcceptsNestingUpToTheLimit) {
  // Being constexpr, this can be used in the lambda below without a capture.
  constexpr std::size_t depth = platform::json::kMaxDepth;
  // Room for a sanitizer build, whose frames are far larger.
  runOnStack(64 << 20, [] {
    Document doc;
    EXPECT_EQ(doc.parse(std::string(depth, '[') + std::string(depth, ']')), std::nullopt);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
    objects += "1" + std::string(depth, '}');
    EXPECT_EQ(doc.parse(objects), std::nullopt);
    // The objects already nest to the limit, so one array around them is a level too many.
    EXPECT_TRUE(doc.parse('[' + objects + ']').has_value());
  });
}

// Records defined here, away from the service's own, to show the decoder
// knows nothing beyond the field tables.
namespace sample {
// Two keys differ only in letter case, so a test can tell an exact match from one that ignores
// case.
struct Pair {
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
  std::int64_t Kind = 0;
  std::int64_t Size = 0;
};
// Must stay in the record's own namespace, where argument-dependent lookup finds it. The order of
// the entries matters too: the first one wins when a key matches several only by ignoring case.
template <platform::json::RecordOf<Pair> Self, class V>
void fields(Self& p, V&& v) {
  v("name", p.Lower);
  v("Name", p.Upper);
  v("kind", p.Kind);
  v("size", p.Size);
}

struct Item {
  std::vector<std::string> Tags;
  std::int32_t Small = 0;
  std::uint16_t Tiny = 0;
  std::uint64_t Count = 0;
  bool Flag = false;
};
template <platform::json::RecordOf<Item> Self, class V>
void fields(Self& p, V&& v) {
  v("tags", p.Tags);
  v("small", p.Small);
  v("tiny", p.Tiny);
  v("count", p.Count);
  v("flag", p.Flag);
}
// Supplies the type name for error messages, as in "list of Item". Box has no such function and is
// reported as "object".
constexpr std::string_view recordName(const Item*) {
  return "Item";
}

struct Box {
  std::vector<Item> Items;
  std::vector<std::vector<std::int64_t>> Grid;
};
template <platform::json::RecordOf<Box> Self, class V>
void fields(Self& p, V&& v) {
  v("items", p.Items);
  v("grid", p.Grid);
}
}  // namespace sample

// In {"nAmE":3,"Name":4} the first key has no exact entry and goes to "name", the first that
// matches without case, so Lower is 3; the second matches "Name" exactly, so Upper is 4. Keys that
// match nothing, such as "siz", are skipped without an error.
TEST(Decode, PrefersTheExactKeyThenTheFirstKeyIgnoringCase) {
  struct Case {
    const char* json;
    std::int64_t lower, upper, kind, size;
  };
  const std::vector<Case> cases = {
      {R"({"name":1})", 1, 0, 0, 0},
      {R"({"Name":2})", 0, 2, 0, 0},
      {R"({"NAME":3})", 3, 0, 0, 0},
      {R"({"nAmE":3,"Name":4})", 3, 4, 0, 0},
      {R"({"KIND":5,"SiZe":6})", 0, 0, 5, 6},
      // KELVIN SIGN and LONG S fold to ASCII letters; DOTLESS I does not.
      {"{\"\xe2\x84\xaaind\":7,\"\xc5\xbfize\":8}", 0, 0, 7, 8},
      {"{\"k\xc4\xb1nd\":9,\"sizes\":1,\"siz\":1,\"na\":1}", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    sample::Pair p;
    EXPECT_EQ(platform::json::decode(c.json, p), std::nullopt) << c.json;
    EXPECT_EQ(p.Lower, c.lower) << c.json;
    EXPECT_EQ(p.Upper, c.upper) << c.json;
    EXPECT_EQ(p.Kind, c.kind) << c.json;
    EXPECT_EQ(p.Size, c.size) << c.json;
  }
}

// The limits are tried on both sides, such as 65535 and 65536 for uint16. The spelling counts as
// well: 7.0 is refused though its value is whole, and -0 fits a signed target but not an unsigned
// one.
TEST(Decode, ChecksIntegersAgainstTheTargetType) {
  struct Case {
    const char* json;
    bool fits;
  };
  const std::vector<Case> cases = {
      {R"({"small":-2147483648})", true},
      {R"({"small":2147483648})", false},
      {R"({"tiny":65535})", true},
      {R"({"tiny":65536})", false},
      {R"({"small":-0})", true},
      {R"({"tiny":-0})", false},
      {R"({"count":18446744073709551615})", true},
      {R"({"count":18446744073709551616})", false},
      {R"({"count":1e400})", false},
      {R"({"small":7.0})", false},
      {R"({"flag":1})", false},
      {R"({"small":true})", false},
  };
  for (const auto& c : cases) {
    sample::Item item;
    EXPECT_EQ(!platform::json::decode(c.json, item).has_value(), c.fits) << c.json;
  }
}

// Only the first mismatch is reported, so "tiny":-1 goes unmentioned after "small":"x". Indexes
// count from zero, and a number is quoted in the message while other values are named by kind.
TEST(Decode, NamesTheFirstMismatchByItsPath) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{},{"tags":["a",5]}]})",
       R"(cannot decode number 5 into field "items[1].tags[1]" of type string)"},
      {R"({"items":[{"small":"x","tiny":-1}]})",
       R"(cannot decode string into field "items[0].small" of type int32)"},
      {R"({"grid":[[1],[2,{}]]})", R"(cannot decode object into field "grid[1][1]" of type int64)"},
      {R"({"items":{}})", R"(cannot decode object into field "items" of type list of Item)"},
      {R"({"items":[3]})", R"(cannot decode number 3 into field "items[0]" of type Item)"},
      {R"([])", R"(cannot decode array into value of type object)"},
  };
  for (const auto& c : cases) {
    sample::Box box;
    EXPECT_EQ(platform::json::decode(c.json, box), std::optional<std::string>(c.error)) << c.json;
  }
}

// An error here does not mean an empty target: "small" keeps its default 0, and everything after
// it is still filled in, including what follows the 1000 nested arrays under the unknown key.
TEST(Decode, GoesOnPastMismatchesAndSkipsUnknownSubtrees) {
  const std::string deepIgnored = std::string(1000, '[') + std::string(1000, ']');
  const std::string json = R"({"items":[{"small":"x","tiny":3,"tags":["t"]},)"
                           R"({"flag":true,"unknown":)" +
                           deepIgnored + R"(,"count":9}],"grid":[[1,2],[],[3]]})";
  sample::Box box;
  EXPECT_TRUE(platform::json::decode(json, box).has_value());
  ASSERT_EQ(box.Items.size(), 2u);
  EXPECT_EQ(box.Items[0].Small, 0);
  EXPECT_EQ(box.Items[0].Tiny, 3);
  EXPECT_EQ(box.Items[0].Tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(box.Items[1].Flag);
  EXPECT_EQ(box.Items[1].Count, 9u);
  EXPECT_EQ(box.Grid, (std::vector<std::vector<std::int64_t>>{{1, 2}, {}, {3}}));
}

TEST(Decode, NullEmptiesAListAndLeavesOtherTargets) {
  sample::Item item;
  // The starting values differ from the defaults, so a null that reset a member to 0 or false
  // would show.
  item.Tags = {"kept?"};
  item.Small = 4;
  item.Flag = true;
  EXPECT_EQ(platform::json::decode(R"({"tags":null,"small":null,"flag":null})", item),
            std::nullopt);
  EXPECT_TRUE(item.Tags.empty());
  EXPECT_EQ(item.Small, 4);
  EXPECT_TRUE(item.Flag);
}

// The member "small":5 is well formed, but the text breaks off later. Small staying 4 shows that
// nothing is written until the whole text has parsed.
TEST(Decode, SyntaxErrorLeavesTheTargetUntouched) {
  sample::Item item;
  item.Small = 4;
  const auto error = platform::json::decode(R"({"small":5,"tiny":)", item);
  ASSERT_TRUE(error.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(error->rfind("invalid JSON", 0), 0u) << *error;
  EXPECT_EQ(item.Small, 4);
}

}  // namespace
