#include "platform/store/parameters.hpp"

#include <gtest/gtest.h>

namespace {

using platform::store::detail::toDollarParameters;

struct Rewrite {
  const char* sql;
  const char* postgres;
  // The highest parameter number rewritten, not how many occur: ?12 with ?3 gives 12, and ?2 alone
  // gives 2. Zero when nothing is rewritten.
  int count;
};

const Rewrite kRewrites[] = {
    {"SELECT ?1", "SELECT $1", 1},
    {"?1?2", "$1$2", 2},
    {"SELECT ?12, ?3", "SELECT $12, $3", 12},
    {"SELECT '?1', ?2", "SELECT '?1', $2", 2},
    {"SELECT 'it''s ?1', ?2", "SELECT 'it''s ?1', $2", 2},
    // A backslash ends nothing in a plain literal, and escapes the quote in E'...'.
    {R"(SELECT '\' ?1)", R"(SELECT '\' $1)", 1},
    {R"(SELECT E'\' ?1', ?2)", R"(SELECT E'\' ?1', $2)", 2},
    {R"(SELECT "a""?1" ?2)", R"(SELECT "a""?1" $2)", 2},
    {"SELECT $$ ?1 $$, ?2", "SELECT $$ ?1 $$, $2", 2},
    {"SELECT $fn$ ?1 $x$ ?1 $fn$, ?2", "SELECT $fn$ ?1 $x$ ?1 $fn$, $2", 2},
    {"SELECT a$b, ?1", "SELECT a$b, $1", 1},
    {"SELECT $1, ?2", "SELECT $1, $2", 2},
    {"SELECT ?1 -- ?2\n, ?3", "SELECT $1 -- ?2\n, $3", 3},
    {"SELECT /* /* ?1 */ ?2 */ ?3", "SELECT /* /* ?1 */ ?2 */ $3", 3},
    // jsonb's operators.
    {"SELECT data ? 'key', data ?| ARRAY['a'], data ?& ARRAY['b']",
     "SELECT data ? 'key', data ?| ARRAY['a'], data ?& ARRAY['b']", 0},
    {"SELECT '?1", "SELECT '?1", 0},
    {"SELECT $$ ?1", "SELECT $$ ?1", 0},
    {"SELECT ?", "SELECT ?", 0},
};

TEST(DollarParameters, RewritesOnlyParameters) {
  for (const Rewrite& c : kRewrites) {
    // Names the row in a failure, since all rows share the same EXPECT lines and a mismatch does
    // not stop the loop.
    SCOPED_TRACE(c.sql);
    const auto rewritten = toDollarParameters(c.sql);
    EXPECT_EQ(rewritten.sql, c.postgres);
    EXPECT_EQ(rewritten.count, c.count);
  }
}

}  // namespace
