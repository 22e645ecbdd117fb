// The price a title offers at: every form a title writes one in, which of
// several is the price, and the numbers that are not prices.

#include "model/price.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/model.hpp"

namespace dealfeed {
namespace {

struct Case {
  std::string_view title;
  std::string_view amount;    // empty: no price
  std::string_view currency;  // of the price
};

constexpr Case kCases[] = {
    // One amount, each way a currency marks it.
    {"Anker-ish USB-C charger $9.99", "9.99", "USD"},
    {"Wool socks 6-pack US$5", "5", "USD"},
    {"Kaffeemühle €14,50", "14.50", "EUR"},
    {"Kaffeemühle 14,50 €", "14.50", "EUR"},
    {"Tea kettle 14.50€", "14.50", "EUR"},
    {"Garden hose £5", "5", "GBP"},
    {"Snow brush CAD 20", "20", "CAD"},
    {"Snow brush 20 CAD at Northwind", "20", "CAD"},
    {"Snow brush CAD20", "20", "CAD"},
    {"Hockey tape C$20", "20", "CAD"},
    {"Hockey tape CA$3.49", "3.49", "CAD"},
    {"Beach towel A$15", "15", "AUD"},
    {"Rice cooker ¥1200", "1200", "JPY"},
    {"Earbuds ₹499", "499", "INR"},
    {"Espressomaschine 1.299,00 €", "1299.00", "EUR"},
    {"65\" OLED TV $1,299.99", "1299.99", "USD"},
    {"Laptop $1,299", "1299", "USD"},
    {"Phone case $ 7", "7", "USD"},
    {"Batteries $9.9", "9.90", "USD"},
    {"Gift wrap $0.99", "0.99", "USD"},
    {"Desk lamp $05", "5", "USD"},
    {"Monitor 199 USD", "199", "USD"},
    // Which of several is the price.
    {"Mechanical keyboard for $9.99 (was $19.99)", "9.99", "USD"},
    {"Mechanical keyboard (was $19.99) now $9.99", "9.99", "USD"},
    {"Reg. $30, air fryer $18", "18", "USD"},
    {"Buy 2 for $10", "10", "USD"},
    {"Buy 2 $10 Northwind", "10", "USD"},
    {"Frozen pizza from $3.49", "3.49", "USD"},
    {"$50 gift card for $40", "40", "USD"},
    {"Office chair $89 @ Sakura Mart", "89", "USD"},
    {"Drill $79 after $20 rebate", "79", "USD"},
    {"Toaster $25 - $35 at Bricks & Bytes", "25", "USD"},
    {"Blender $49 ($120 value)", "49", "USD"},
    {"Headphones $99, compare at $199", "99", "USD"},
    {"Headphones $199 -> $99", "99", "USD"},
    {"Save $10: kettle now $30", "30", "USD"},
    // Discounts and thresholds only: no price.
    {"$5 off $25 at Northwind", "", ""},
    {"Extra $10 off orders over $50", "", ""},
    {"$20 credit with $100 purchase", "", ""},
    {"Spend $75, get a tote", "", ""},
    {"$15+ orders ship free", "", ""},
    // Free.
    {"FREE: Space Quest game (PC)", "0", ""},
    {"Free pixel art course", "0", ""},
    {"Widget for free this weekend", "0", ""},
    {"Game X free after $10 rebate", "0", ""},
    {"Sunscreen $12 + free shipping", "12", "USD"},
    {"Free shipping sitewide", "", ""},
    {"FREE 2-day delivery on everything", "", ""},
    {"Buy one get one free pasta sauce", "", ""},
    {"Buy 2 get 1 free", "", ""},
    {"Gluten free crackers $3", "3", "USD"},
    {"Sugar-free gum 12-pack", "", ""},
    {"Hands free car mount", "", ""},
    {"Freezer bags 100 ct", "", ""},
    // Numbers that are not prices.
    {"4K monitor 27 inch", "", ""},
    {"2-pack smart plugs", "", ""},
    {"Model XR-5000 vacuum", "", ""},
    {"2027 wall calendar", "", ""},
    {"50% off all socks", "", ""},
    {"Up to 70% off winter coats", "", ""},
    {"USB 3.2 hub, 7 ports", "", ""},
    {"CADET 20 backpack", "", ""},
    {"Tea 20 cadets", "", ""},
    {"", "", ""},
    {"€", "", ""},
    {"Ünïcödé ✓ only, ¥ without digits", "", ""},
};

TEST(PriceFromTitle, EachTitleForm) {
  for (const Case& c : kCases) {
    const std::optional<Price> price = extractPrice(c.title);
    if (c.amount.empty()) {
      EXPECT_FALSE(price) << c.title << " -> " << price->amount << " " << price->currency;
      continue;
    }
    ASSERT_TRUE(price) << c.title;
    EXPECT_EQ(price->amount, c.amount) << c.title;
    EXPECT_EQ(price->currency, c.currency) << c.title;
  }
}

TEST(PriceFromTitle, ValueIsTheAmount) {
  EXPECT_DOUBLE_EQ((Price{"1299.00", "EUR"}.value()), 1299.0);
  EXPECT_DOUBLE_EQ((Price{"9.99", "USD"}.value()), 9.99);
  EXPECT_EQ((Price{"0", ""}.value()), 0.0);
  // The same decimal compares equal whichever way the title wrote it.
  EXPECT_EQ(extractPrice("Mug $9.9")->value(), extractPrice("Mug €9,90")->value());
}

// Titles are outside text: bytes that are not UTF-8, or very long, still
// give an answer.
TEST(PriceFromTitle, HostileTitles) {
  EXPECT_FALSE(extractPrice("\xff\xfe $"));
  EXPECT_EQ(extractPrice("\xff Chair $12 \xc3")->amount, "12");
  const std::string longTitle = std::string(1 << 16, '9') + " $1";
  EXPECT_EQ(extractPrice(longTitle)->amount, "1");
}

// The record every surface shows carries the price after the list's keys and
// the rate; the list's own record stays as it was.
TEST(PriceInRecords, AfterTheRateOrNull) {
  Topic t;
  t.TopicID = 7;
  struct Row {
    std::string_view title, price;
  };
  const Row rows[] = {
      {"Kettle for €14,50 (was €30)", R"({"amount":"14.50","currency":"EUR"})"},
      {"Free: puzzle game", R"({"amount":"0","currency":""})"},
      {"4K monitor, 2-pack", "null"},
  };
  for (const Row& row : rows) {
    t.Title = std::string(row.title);
    std::string list = toJSON(t);
    EXPECT_EQ(list.find("price"), std::string::npos) << list;
    std::string out;
    appendRecord(out, t, 2.345);
    list.pop_back();
    EXPECT_EQ(out, list + R"(,"score_per_hour":2.35,"price":)" + std::string(row.price) + "}");
  }
}

}  // namespace
}  // namespace dealfeed
