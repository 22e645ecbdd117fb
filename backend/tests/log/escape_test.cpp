#include "platform/log/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, OnlyControlCharactersChange) {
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

}  // namespace
