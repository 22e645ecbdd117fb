#pragma once
// The price a deal's title offers at, read from the title alone: the amount
// with its currency sign or code ("$9.99", "14,50 €", "CAD 20") that the
// title sells at, not the one it was before, a discount or a threshold.

#include <optional>
#include <string>
#include <string_view>

namespace dealfeed {

struct Price {
  // Decimal text with '.' for the decimal point and no grouping: "9.99",
  // "1299.00", "5", "0". Cents are written with two digits when the title
  // had any ("$9.9" is "9.90").
  std::string amount;
  // ISO 4217 code: "$" alone is USD, "C$" CAD, "A$" AUD, "¥" JPY, "₹" INR.
  // Empty for "free", which names no currency.
  std::string currency;

  // The amount as a number, for comparing and ordering.
  double value() const;

  bool operator==(const Price&) const = default;
};

// The offered price of a UTF-8 title, or nullopt when it names none. Only an
// amount marked by a currency is a price ("4K", "2-pack", "2027" are not),
// "free" is a price of 0 (but not "free shipping" or "get 1 free"), and of
// several the one after "for", "now", "at", "only", "from"... wins, else
// "free", else the first; "was $X", "reg. $X", "$X value", "$X off",
// "save $X", "off $X", "$X+", "over $X" are never the price.
std::optional<Price> extractPrice(std::string_view title);

}  // namespace dealfeed
