// Choosing a content coding by weight, and the validators of a kept answer.

#include "platform/http/negotiate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace http = platform::http;
using http::Coding;
using namespace std::chrono_literals;

namespace {

TEST(Negotiate, CodingByWeight) {
  // The first flag stands for gzip and the second for Brotli, as gzipOnly shows.
  const http::Codings both{true, true}, gzipOnly{true, false}, none{false, false};
  // A star speaks for the codings not named: in "br;q=0, *" Brotli is ruled out by name and gzip
  // is let in by the star. Identity wins when named with a higher weight, 1 against gzip's 0.9,
  // but loses a tie at 0.5. A weight may have three decimals at most, so 0.1234 drops gzip and
  // leaves identity.
  const struct {
    std::optional<std::string> accept;
    http::Codings available;
    Coding chosen;
  } cases[] = {
      {std::nullopt, both, Coding::Identity},  // asked for nothing: today's answer
      {"", both, Coding::Identity},            // empty: no coding wanted
      {"gzip", both, Coding::Gzip},
      {"gzip, br", both, Coding::Brotli},  // equal weights: the smaller body
      {"br;q=0.5, gzip", both, Coding::Gzip},
      {"gzip;q=0", both, Coding::Identity},
      {"gzip;q=0", gzipOnly, Coding::Identity},
      {"br", gzipOnly, Coding::Identity},
      {"gzip, br", none, Coding::Identity},
      {"*", both, Coding::Brotli},
      {"*", gzipOnly, Coding::Gzip},
      {"*;q=0", both, Coding::Identity},  // nothing acceptable: identity all the same
      {"br;q=0, *", both, Coding::Gzip},
      {"*, identity;q=0", gzipOnly, Coding::Gzip},
      {"identity;q=0", both, Coding::Identity},  // nothing else named: identity all the same
      {"gzip, identity;q=0", both, Coding::Gzip},
      {"identity, gzip;q=0.9", both, Coding::Identity},
      {"gzip;q=0.001", both, Coding::Gzip},  // named beats unnamed identity
      {"gzip;q=0.5, identity;q=0.5", both, Coding::Gzip},
      {"deflate, compress", both, Coding::Identity},
      {"GZIP", both, Coding::Gzip},
      {"x-gzip", both, Coding::Gzip},
      {" gzip ; q=0.8 ,br;Q=0.7", both, Coding::Gzip},
      {"gzip;level=1;q=1.000", both, Coding::Gzip},
      {"gzip;q=1.5, br;q=0.1", both, Coding::Brotli},  // a malformed weight drops its member
      {"gzip;q=0.1234", both, Coding::Identity},
      {"gzip;q=, br;q=abc", both, Coding::Identity},
      {"gzip;q=0, gzip", both, Coding::Identity},  // the first mention counts
      {",,, ,gzip", both, Coding::Gzip},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::chooseCoding(c.accept, c.available), c.chosen) << c.accept.value_or("absent");
  }
}

TEST(Negotiate, IfNoneMatchComparesWeakly) {
  // The quotes are part of the tag, which is why a bare abc in the header does not match.
  const std::string tag = "\"abc\"";
  // A W/ prefix is ignored in the comparison, but the rest must be equal to the letter, case
  // included. A tag without its closing quote matches nothing.
  const struct {
    std::string header;
    bool matches;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\" ", true},
      {"*", true},
      {" * ", true},
      {"\"abcd\"", false},
      {"abc", false},
      {"\"a,b\", \"abc\"", true},  // a comma inside a tag does not split it
      {"\"abc", false},
      {"", false},
      {"\"ABC\"", false},
  };
  // The function returns true when the header does name the tag, or is a star; that is the case
  // which leads to a 304.
  for (const auto& c : cases) EXPECT_EQ(http::noneMatch(c.header, tag), c.matches) << c.header;
}

TEST(Negotiate, HTTPDatesInAllThreeForms) {
  const auto at = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  // The fraction is cut and not rounded: 37.9 seconds are written as 37.
  EXPECT_EQ(http::formatHTTPDate(at + 900ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // All three spellings name one instant. The two-digit year 94 is read as 1994, and the last form
  // pads a one-digit day with a space.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(http::parseHTTPDate(form), at) << form;
  }
  // The whole text has to fit a form: a missing GMT or anything after it makes the date invalid,
  // and the result is empty instead of a guess.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37",
                          "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(http::parseHTTPDate(bad), std::nullopt) << bad;
  }
}

TEST(Negotiate, IfNoneMatchDecidesBeforeIfModifiedSince) {
  // Half a second past the whole second, so that the row with the date 08:49:37 passes just when
  // the fraction is left out of the comparison.
  const auto modified = std::chrono::system_clock::from_time_t(784111777) + 500ms;
  const std::string tag = "\"t1\"";
  // An empty optional means that the header is not sent. With neither header there is nothing to
  // compare, so the request counts as changed and gets a full answer.
  const struct {
    std::optional<std::string> noneMatch, modifiedSince;
    bool unchanged;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"\"t1\"", std::nullopt, true},
      {"\"t0\"", std::nullopt, false},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", true},  // the same second
      {std::nullopt, "Sun, 06 Nov 1994 09:00:00 GMT", true},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {std::nullopt, "not a date", false},
      {"\"t0\"", "Sun, 06 Nov 1994 09:00:00 GMT", false},  // a tag that differs wins over the date
      {"\"t1\"", "Sun, 06 Nov 1994 08:00:00 GMT", true},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.noneMatch) r.addHeader("If-None-Match", *c.noneMatch);
    // Written in lower case on purpose: the lookup must find the header whatever its case.
    if (c.modifiedSince) r.addHeader("if-modified-since", *c.modifiedSince);
    EXPECT_EQ(http::unchanged(r, tag, modified), c.unchanged)
        << c.noneMatch.value_or("-") << " | " << c.modifiedSince.value_or("-");
  }
}

TEST(Negotiate, StrongTagsFollowTheBytes) {
  // The two texts differ in a single byte, which must be enough to change the tag.
  const std::string a = http::strongETag("[1,2]"), b = http::strongETag("[1,3]");
  EXPECT_EQ(a, http::strongETag("[1,2]"));
  EXPECT_NE(a, b);
  // Two quotes and 32 characters between them.
  EXPECT_EQ(a.size(), 34u);
  EXPECT_TRUE(a.front() == '"' && a.back() == '"' && !a.starts_with("W/"));
}

}  // namespace
