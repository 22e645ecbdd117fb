#pragma once
// The one place the layer rewrites SQL: "?N" parameters into PostgreSQL's "$N".

#include <string>
#include <string_view>

namespace platform::store::detail {

struct DollarParameters {
  std::string sql;
  int count = 0;  // the highest N seen: how many values the statement takes
};

// `sql` with each "?N" outside string literals, quoted identifiers,
// dollar-quoted strings and comments written "$N". A "?" not followed by a
// digit (PostgreSQL's jsonb operators) stays as it is.
DollarParameters toDollarParameters(std::string_view sql);

}  // namespace platform::store::detail
