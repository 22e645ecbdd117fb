// What a request asks of the archive, and the search terms both engines get.

#include "archive/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using dealfeed::ArchiveCursor;
using dealfeed::ArchiveOrder;
using dealfeed::ArchiveQuery;
using Terms = std::vector<std::string>;

// Unwraps a parse that must succeed. A refusal arrives as the string side of the variant; it is
// recorded as a non-fatal failure and a default query is returned, so a calling loop still runs
// its remaining rows.
ArchiveQuery parsed(std::string_view query) {
  auto result = dealfeed::parseArchiveQuery(query);
  if (auto* problem = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << query << ": " << *problem;
    return {};
  }
  return std::get<ArchiveQuery>(result);
}

// A run of separators, or one at either end, gives no empty term: "&&& ---" yields an empty list,
// not a list of blanks.
TEST(SearchTerms, SplitAtAsciiPunctuationAndKeepOtherScripts) {
  const struct {
    std::string text;
    Terms terms;
  } cases[] = {
      {"tom & jerry <4k> box-set", {"tom", "jerry", "4k", "box", "set"}},
      {"  wi-fi6e\trouter.", {"wi", "fi6e", "router"}},
      {"桜 and 🎧, x", {"桜", "and", "🎧", "x"}},
      {"café—noir", {"café—noir"}},  // no table of Unicode punctuation: one term, in both engines
      {"\"quoted\" 'single' back\\slash", {"quoted", "single", "back", "slash"}},
      {"", {}},
      {"&&& ---", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dealfeed::searchTerms(c.text), c.terms) << c.text;
}

// What lies past the cut is dropped, not carried into a second term: neither the surplus letters
// of the first input nor the "c" of the second comes back. The 99 is written out, so it has to
// follow kMaxTermBytes if that changes.
TEST(SearchTerms, LongTermsCutAtACharacter) {
  const std::string ascii(150, 'a');
  EXPECT_EQ(dealfeed::searchTerms(ascii), Terms{std::string(dealfeed::kMaxTermBytes, 'a')});
  // 99 bytes, then a three-byte character across the cut: it goes whole.
  const std::string mixed = std::string(99, 'b') + "桜" + "c";
  EXPECT_EQ(dealfeed::searchTerms(mixed), Terms{std::string(99, 'b')});
}

TEST(SearchTerms, TopicTextFoldsTitleAndDealer) {
  // The result is the terms of title and then dealer, lowercased and joined by single spaces, so
  // the "&" leaves no gap behind.
  EXPECT_EQ(dealfeed::searchText("Tom & JERRY Box", "Bricks & Bytes"),
            "tom jerry box bricks bytes");
  // The last capital sigma becomes the ordinary σ and not the word-final ς, so folding does not
  // depend on where a letter stands. The empty dealer adds no trailing space.
  EXPECT_EQ(dealfeed::searchText("ΣΊΣΥΦΟΣ", ""), "σίσυφοσ");
  EXPECT_EQ(dealfeed::searchText("", ""), "");
}

TEST(SearchTerms, QuotedForEachEngine) {
  // These terms are handed over directly, with characters that searchTerms would have split at, so
  // the quoting is tested by itself. FTS5 strings double the double quote; tsquery strings double
  // the single quote and the backslash. An OR inside a term must stay text within the quotes and
  // not become an operator.
  const struct {
    Terms terms;
    std::string fts5, tsquery;
  } cases[] = {
      {{}, "", ""},
      {{"box"}, R"("box"*)", "'box':*"},
      {{"tom", "4k"}, R"("tom"* AND "4k"*)", "'tom':* & '4k':*"},
      {{"a\"b"}, R"("a""b"*)", "'a\"b':*"},
      {{"it's", "c:\\"}, R"("it's"* AND "c:\"*)", R"('it''s':* & 'c:\\':*)"},
      {{"x\" OR y"}, R"("x"" OR y"*)", "'x\" OR y':*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dealfeed::fts5Query(c.terms), c.fts5);
    EXPECT_EQ(dealfeed::tsQuery(c.terms), c.tsquery);
  }
}

// q's grammar into terms: each word cut as titles are, a set into groups,
// and each engine's query of them, quoted.
TEST(SearchTerms, GrammarForEachEngine) {
  // Required groups are joined with AND and excluded ones with OR, since matching one excluded
  // word is enough to drop a topic. The excluded text carries no NOT of its own. In "-used
  // -4-pack" the second word is cut into 4 and pack, which must both match, hence the inner AND.
  // Alternatives need not keep their typed order: lamp|chair comes out as chair, lamp.
  const struct {
    std::string query;
    std::string fts5Required, fts5Excluded, tsRequired, tsExcluded;
  } cases[] = {
      {"q=chair", R"("chair"*)", "", "'chair':*", ""},
      {"q=-used", "", R"("used"*)", "", "'used':*"},
      {"q=-used+-4-pack", "", R"(("4"* AND "pack"*) OR "used"*)", "",
       "('4':* & 'pack':*) | 'used':*"},
      {"q=desk+lamp%7Cchair", R"("desk"* AND ("chair"* OR "lamp"*))", "",
       "'desk':* & ('chair':* | 'lamp':*)", ""},
      {"q=a%7Cb-c", R"(("a"* OR ("b"* AND "c"*)))", "", "('a':* | ('b':* & 'c':*))", ""},
      {"q=it%27s%7Cx%22y", R"((("it"* AND "s"*) OR ("x"* AND "y"*)))", "",
       "(('it':* & 's':*) | ('x':* & 'y':*))", ""},
      {"q=a%7C%24", "", "", "", ""},  // an alternative of no term: any title
      {"q=-%24", "", "", "", ""},
      {"q=%22%C3%A9t%C3%A9%22%7Cx+-%5C", R"(("été"* OR "x"*))", "", "('été':* | 'x':*)", ""},
  };
  for (const auto& c : cases) {
    // Takes the search out of the temporary query by value, so it outlives this statement; all
    // four expressions then come from a single parse.
    const dealfeed::ArchiveSearch search = parsed(c.query).search;
    EXPECT_EQ(dealfeed::fts5Required(search), c.fts5Required) << c.query;
    EXPECT_EQ(dealfeed::fts5Excluded(search), c.fts5Excluded) << c.query;
    EXPECT_EQ(dealfeed::tsRequired(search), c.tsRequired) << c.query;
    EXPECT_EQ(dealfeed::tsExcluded(search), c.tsExcluded) << c.query;
  }
}

TEST(Prices, CentsOfAnAmount) {
  // Digits past the second decimal are cut off, not rounded (9.999 gives 999), and a lone decimal
  // counts as tens of cents (12.5 gives 1250). The last two rows sit on either side of the largest
  // int64: one cent more gives nullopt instead of wrapping round.
  const struct {
    std::string_view amount;
    std::optional<std::int64_t> cents;
  } cases[] = {
      {"9.99", 999},
      {"1299.00", 129900},
      {"0", 0},
      {"5", 500},
      {"9.999", 999},
      {"12.5", 1250},
      {"", std::nullopt},
      {".5", std::nullopt},
      {"1,5", std::nullopt},
      {"-1", std::nullopt},
      {"92233720368547758.07", 9223372036854775807},
      {"92233720368547758.08", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dealfeed::centsOf(c.amount), c.cents) << c.amount;
  EXPECT_EQ(parsed("max_price=9.999").maxPriceCents, 999);
}

TEST(Cursor, RoundTripsAndRefusesWhatItDidNotGive) {
  // The values cover the edges of the fields: a negative key, a zero key, the largest unsigned
  // 64-bit id and the key that stands for no price.
  for (const ArchiveCursor cursor :
       {ArchiveCursor{ArchiveOrder::New, 1798700000000, 48698},
        ArchiveCursor{ArchiveOrder::Score, -38, 1},
        ArchiveCursor{ArchiveOrder::Ended, 0, 18446744073709551615u},
        ArchiveCursor{ArchiveOrder::Price, dealfeed::kNoPriceKey, 3}}) {
    const std::string token = dealfeed::encodeCursor(cursor);
    // Only the URL-safe base64 alphabet may appear, without "=" padding, so a token can go into a
    // query string unescaped, as ReadsEveryParameter does.
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
    const auto back = dealfeed::decodeCursor(token);
    // Stops the test here on an empty result, because the lines below dereference it.
    ASSERT_TRUE(back) << token;
    EXPECT_EQ(back->order, cursor.order);
    EXPECT_EQ(back->key, cursor.key);
    EXPECT_EQ(back->topicID, cursor.topicID);
  }
  // A valid token to damage: the list below adds padding to it and cuts off its first character,
  // and both must be refused.
  const std::string good = dealfeed::encodeCursor({ArchiveOrder::New, 5, 7});
  for (const std::string& bad : {std::string(), std::string("!!!!"), good + "=", good.substr(1),
                                 std::string("eC4xLjI"),   // "x.1.2": no such order
                                 std::string("bi4rMS4y"),  // "n.+1.2"
                                 std::string("bi4xLjJh"),  // "n.1.2a"
                                 std::string("bi4xOTk5OTk5OTk5OTk5OTk5OTk5OS4y")}) {  // overflow
    EXPECT_FALSE(dealfeed::decodeCursor(bad)) << bad;
  }
}

TEST(ArchiveQueryParsing, ReadsEveryParameter) {
  // The offset's plus sign is written %2B because a bare "+" in a query string reads as a space.
  // The cursor is made for the score order to agree with order=score; any other order would be
  // refused.
  const ArchiveQuery all = parsed(
      "q=Tom%26Jerry+4K&dealer=Bricks+%26+BYTES&min_score=-3&since=2026-12-30T00:00:00Z"
      "&until=2026-12-31T08:26:00.5%2B01:00&order=score&limit=100&cursor=" +
      dealfeed::encodeCursor({ArchiveOrder::Score, 12, 34}));
  EXPECT_EQ(all.search.terms, (Terms{"4k", "jerry", "tom"}));  // sorted
  // A dealer is lowercased but kept whole, "&" included, unlike q, which is split into terms.
  EXPECT_EQ(all.dealers, Terms{"bricks & bytes"});
  EXPECT_EQ(all.minScore, -3);
  EXPECT_EQ(all.since, 1798588800000);
  // 08:26:00.5 at +01:00 is 07:26:00.5 UTC, so one hour of milliseconds comes off, and the half
  // second adds 500.
  EXPECT_EQ(all.until, 1798705560500 - 3600000);
  EXPECT_EQ(all.order, ArchiveOrder::Score);
  EXPECT_EQ(all.limit, 100u);
  ASSERT_TRUE(all.after);
  EXPECT_EQ(all.after->key, 12);
  EXPECT_EQ(all.after->topicID, 34u);

  const ArchiveQuery none = parsed("");
  EXPECT_FALSE(none.search.required() || !none.search.excluded.empty());
  EXPECT_TRUE(none.dealers.empty());
  EXPECT_EQ(none.order, ArchiveOrder::New);
  EXPECT_EQ(none.limit, dealfeed::kArchiveDefaultLimit);
  EXPECT_FALSE(none.after || none.since || none.until || none.minScore || none.maxPriceCents);
  // The feeds' parameters that the archive reads otherwise are its own here.
  EXPECT_EQ(parsed("order=ended&limit=1").order, ArchiveOrder::Ended);
  // A blank q, an empty pair between two ampersands and an unknown name are all passed over
  // without an error.
  EXPECT_EQ(parsed("q=%20&&other=1").search.terms, Terms{});
  EXPECT_EQ(parsed("order=price").order, ArchiveOrder::Price);
  // max_age as the feeds read it, the last one given.
  EXPECT_EQ(parsed("max_age=1d&max_age=90m").maxAgeSeconds, 5400);
  // A number without a unit counts as seconds.
  EXPECT_EQ(parsed("max_age=45").maxAgeSeconds, 45);
  EXPECT_FALSE(none.maxAgeSeconds);
}

TEST(ArchiveQueryParsing, EachBadValueNamed) {
  // Valid by itself, so the last row can fail only because its order differs from the one
  // requested.
  const std::string newCursor = dealfeed::encodeCursor({ArchiveOrder::New, 1, 2});
  // Messages are compared in full, so a change of wording has to be made here too. The February 30
  // row shows that a well-formed time must also be a real date.
  const struct {
    std::string query, error;
  } cases[] = {
      {"min_score=high", "min_score must be a whole number"},
      {"q=%FF", "q must be percent-encoded UTF-8 text"},
      {"dealer=%zz", "dealer must be percent-encoded UTF-8 text"},
      {"since=yesterday", "since must be an RFC 3339 time"},
      {"until=2026-02-30T00:00:00Z", "until must be an RFC 3339 time"},
      {"order=trending", "order must be new, score, ended or price"},
      {"max_price=cheap", "max_price must be a decimal amount like 20 or 9.99"},
      {"max_age=soon", "max_age must be a duration like 90m, 6h or 2d"},
      {"max_age=-1h", "max_age must be a duration like 90m, 6h or 2d"},
      // Refused whatever its value, rather than answered as if unfiltered.
      {"min_score_per_hour=2", "min_score_per_hour is not kept in the archive"},
      {"min_score_per_hour=", "min_score_per_hour is not kept in the archive"},
      {"q=lamp&min_score_per_hour=bad", "min_score_per_hour is not kept in the archive"},
      {"limit=0", "limit must be a whole number from 1 to 100"},
      {"limit=101", "limit must be a whole number from 1 to 100"},
      {"limit=ten", "limit must be a whole number from 1 to 100"},
      {"cursor=abc%", "cursor must be a next_cursor given for the same order"},
      {"cursor=" + newCursor + "&order=score",
       "cursor must be a next_cursor given for the same order"},
  };
  for (const auto& c : cases) {
    const auto result = dealfeed::parseArchiveQuery(c.query);
    // Must come before std::get, which would throw if the query had been accepted.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.query;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.query;
  }
}

// The fraction is padded to three digits, so 7 ms prints as .007. Times before 1970 round down to
// the earlier second: -1 is 999 ms into 23:59:59, not a negative fraction of 00:00:00.
TEST(Times, MillisecondsOnlyWhenThereAreSome) {
  EXPECT_EQ(dealfeed::formatMillis(1798705560000), "2026-12-31T08:26:00Z");
  EXPECT_EQ(dealfeed::formatMillis(1798705560007), "2026-12-31T08:26:00.007Z");
  EXPECT_EQ(dealfeed::formatMillis(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
