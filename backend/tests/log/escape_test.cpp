/*
 * Checks two helpers that prepare text for a log line: one shows control characters as visible
 * escapes, the other also cuts long text and appends its full length in bytes.
 */
#include "platform/log/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, OnlyControlCharactersChange) {
  // Tabs, backslashes and bytes from 80 up stay as they are, so a backslash followed by n in the
  // text looks the same as an escaped line break.
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"", ""},
      {"https://shop.example.com/p?a=1 2", "https://shop.example.com/p?a=1 2"},
      {"a\nb\r\n", "a\\nb\\r\\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("\0\x01\x08\x0b\x1f\x7f", 6), "\\x00\\x01\\x08\\x0b\\x1f\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"back\\slash \"quotes\"", "back\\slash \"quotes\""},
      {"caf\xC3\xA9 \xff", "caf\xC3\xA9 \xff"},  // the logger itself replaces ill-formed bytes
  };
  for (const auto& c : cases) EXPECT_EQ(platform::log::escapeControls(c.text), c.escaped);
}

TEST(EscapeExcerpt, LongTextIsCutAtACharacterWithItsLength) {
  const std::string euro = "\xE2\x82\xAC";
  // The limit counts bytes of the input, before escaping. In "abcd€z" a limit of 5 falls after the
  // first of the euro's three bytes, so the cut moves back to 4.
  const struct {
    std::string name, text;
    std::size_t limit;
    std::string excerpt;
  } cases[] = {
      {"short text whole", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one byte over", "abcdef", 5, "abcde... (6 bytes)"},
      {"a character across the cut is left out", "abcd" + euro + "z", 5, "abcd... (8 bytes)"},
      {"a character that ends at the cut stays", "ab" + euro + "z", 5,
       "ab" + euro + "... (6 bytes)"},
      {"controls escaped after the cut", "a\nbcdefg", 3, "a\\nb... (8 bytes)"},
      {"at most three bytes are given back", "abcd\x80\x80\x80\x80", 5, "abc... (8 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::log::escapeExcerpt(c.text, c.limit), c.excerpt) << c.name;
  }
  // Without a second argument the limit is 200 bytes.
  EXPECT_EQ(platform::log::escapeExcerpt(std::string(1 << 20, 'p')),
            std::string(200, 'p') + "... (1048576 bytes)");
}

}  // namespace
