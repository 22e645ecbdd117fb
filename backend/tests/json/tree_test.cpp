/*
 * Checks the decoding of JSON text into a Map tree and the typed lookup of its members. Tests that
 * expect success mostly go through decoded(), which reports a failure together with its text,
 * while tests about failure call decodeMap directly and look at the optional error it returns.
 * Expected trees are written as nested Map and List literals and compared whole, so a wrong kind
 * deep inside fails as surely as one at the top.
 */
#include "platform/json/tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "run_on_stack.hpp"

namespace {

using platform::json::Any;
using platform::json::decodeMap;
using platform::json::List;
using platform::json::Map;
using platform::json::member;

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a decoding error the
// test therefore runs on with whatever the map holds.
Map decoded(const std::string& text) {
  Map out;
  const auto error = decodeMap(text, out);
  EXPECT_EQ(error, std::nullopt) << text;
  return out;
}

TEST(DecodeMap, BuildsTheTreeOfEveryKind) {
  const Map tree =
      decoded(R"({"s":"a\u00e9\n","t":true,"f":false,"z":null,"n":-1.5e2,)"
              R"("big":18446744073709551615,"l":[1,"x",[],{}],"o":{"k":{"deep":[null]}}})");
  // Whole numbers are expected as doubles as well: 18446744073709551615 has no exact double and
  // becomes 2^64 on both sides of the comparison.
  const Map expected = {
      {"s", "a\xc3\xa9\n"},
      {"t", true},
      {"f", false},
      {"z", nullptr},
      {"n", -150.0},
      {"big", 18446744073709551615.0},
      {"l", List{1.0, "x", List{}, Map{}}},
      {"o", Map{{"k", Map{{"deep", List{nullptr}}}}}},
  };
  EXPECT_EQ(tree, expected);
}

TEST(DecodeMap, NullAtTheTopIsAnEmptyMap) {
  // Starts with a member so that a map left alone is told from one that was emptied.
  Map out = {{"left", "over"}};
  EXPECT_EQ(decodeMap(" null ", out), std::nullopt);
  EXPECT_TRUE(out.empty());
}

TEST(DecodeMap, ALaterDuplicateKeyWinsAtEveryLevel) {
  EXPECT_EQ(decoded(R"({"a":1,"b":{"c":[1],"c":"two"},"a":{"x":null}})"),
            (Map{{"a", Map{{"x", nullptr}}}, {"b", Map{{"c", "two"}}}}));
}

TEST(DecodeMap, NumbersAreDoublesAndOnlyOverflowFails) {
  struct Case {
    std::string literal;
    std::optional<double> value;  // nullopt: out of range
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53. The
  // literal ending in 59e308 lies too far above the largest double to round back to it.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1E+2", 100.0},
      {"9007199254740993", 9007199254740992.0},  // rounded to the nearest double
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},  // too small to hold: rounds to zero
      {"-1e-400", -0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
  };
  for (const Case& c : cases) {
    Map out;
    const auto error = decodeMap(R"({"n":)" + c.literal + "}", out);
    if (!c.value) {
      ASSERT_TRUE(error.has_value()) << c.literal;
      EXPECT_NE(error->find("out of the range"), std::string::npos) << *error;
      EXPECT_LT(error->size(), 100u) << "a long literal is shortened";
      continue;
    }
    ASSERT_EQ(error, std::nullopt) << c.literal;
    const double* n = member<double>(out, "n");
    ASSERT_NE(n, nullptr) << c.literal;
    EXPECT_EQ(*n, *c.value) << c.literal;
    // Comparison treats -0.0 and 0.0 as equal, so the sign of "-0" and "-1e-400" needs its own
    // check.
    EXPECT_EQ(std::signbit(*n), std::signbit(*c.value)) << c.literal;
  }
}

TEST(DecodeMap, FailsWithoutTouchingTheTarget) {
  const std::vector<std::string> inputs = {
      // not an object at the top
      "[]",
      R"("text")",
      "12",
      "true",
      R"([{"a":1}])",
      // not JSON at all
      "",
      "   ",
      "<html><body>Not here</body></html>",
      R"({"a":1)",
      R"({"a":1} {})",
      // an out-of-range number in a member nobody reads, in a list, deep down
      R"({"ignored":1e400,"topic":{}})",
      R"({"a":[1,2,-1e999]})",
      R"({"a":{"b":{"c":[{"d":1e309}]}}})",
  };
  for (const auto& input : inputs) {
    // The member put in beforehand exposes both a cleared target and a half-filled one.
    Map out = {{"kept", true}};
    EXPECT_TRUE(decodeMap(input, out).has_value()) << input;
    EXPECT_EQ(out, (Map{{"kept", true}})) << input;
  }
  Map out;
  EXPECT_EQ(decodeMap("[1]", out), "cannot decode array into value of type object");
}

TEST(DecodeMap, KeysAreExactAndTextsKeepTheirBytes) {
  const Map tree = decoded("{\"Key\":1,\"key\":2,\"s\":\"a\xff\xe2\x82\"}");
  EXPECT_EQ(*member<double>(tree, "Key"), 1.0);
  EXPECT_EQ(*member<double>(tree, "key"), 2.0);
  EXPECT_EQ(member<double>(tree, "KEY"), nullptr);
  EXPECT_EQ(member<std::string>(tree, "key"), nullptr) << "a member of another kind";
  EXPECT_EQ(*member<std::string>(tree, "s"), "a\xff\xe2\x82");
}

TEST(DecodeMap, BuildsAndReleasesNestingUpToTheParserLimit) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow call stack overflows long before the thread's own.
  GTEST_SKIP() << "recursion this deep is beyond ThreadSanitizer";
#endif
  constexpr std::size_t depth = platform::json::kMaxDepth;
  testing_support::runOnStack(64 << 20, [] {
    std::string objects;
    // Nests depth - 1 objects around one list, which makes exactly depth levels; a depth of 3
    // would give {"k":{"k":[]}}. The wrapper added further down goes one level over and must fail.
    for (std::size_t i = 1; i < depth; ++i) objects += R"({"k":)";
    objects += "[]" + std::string(depth - 1, '}');
    Map out;
    EXPECT_EQ(decodeMap(objects, out), std::nullopt);
    EXPECT_TRUE(decodeMap(R"({"k":)" + objects + "}", out).has_value());
  });
}

}  // namespace
