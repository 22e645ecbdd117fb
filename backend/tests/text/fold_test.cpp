#include "platform/text/fold.hpp"

#include <gtest/gtest.h>

#include <string>

#ifdef DEALFEED_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace text = platform::text;

namespace {

TEST(FoldCase, FoldsLettersOfEveryScriptAlike) {
  struct Case {
    std::string_view a, b;
  };
  const Case same[] = {
      {"Smart PLUG", "smart plug"},
      {"ÉCOLE Ñandú", "école ñandú"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"σίσυφος", "σίσυφοσ"},  // final sigma
      {"\u212A", "k"},         // Kelvin sign
      {"\u017F", "s"},         // long s
      {"ẞ", "ß"},              // capital sharp s, simple folding only: not "ss"
      {"ДЕШЕВО", "дешево"},
      {"ＦＵＬＬＷＩＤＴＨ", "ｆｕｌｌｗｉｄｔｈ"},
      {"𐐀", "𐐨"},      // Deseret, past the Basic Multilingual Plane
      {"ᏣᎳᎩ", "ᏣᎳᎩ"},  // Cherokee capitals are what the small letters fold to
      {"ꮳꮃꭹ", "ᏣᎳᎩ"},
  };
  for (const Case& c : same) {
    EXPECT_EQ(text::foldCase(c.a), text::foldCase(c.b)) << c.a << " / " << c.b;
  }
  EXPECT_NE(text::foldCase("STRASSE"), text::foldCase("Straße"));
  EXPECT_EQ(text::foldCase("Tom & Jerry <4K> 🎧"), "tom & jerry <4k> 🎧");
}

TEST(FoldCase, IllFormedBytesBecomeOneReplacementEach) {
  EXPECT_EQ(text::foldCase("A\xFF"
                           "B\xE6\xA1"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::foldCase(std::string_view("\0A", 2)), std::string_view("\0a", 2));
}

TEST(FoldCase, CodePointsWithoutFoldingStay) {
  for (const char32_t c : {U'a', U'1', U'ß', U'\u0131', U'桜', U'\U0001F3A7'}) {
    EXPECT_EQ(text::foldCodePoint(c), c) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(text::foldCodePoint(U'\u00B5'), U'\u03BC');  // micro sign to mu
  EXPECT_EQ(text::foldCodePoint(U'\u0130'), U'\u0130');  // only full or Turkic folding changes it
}

#ifdef DEALFEED_HAVE_ICU
// The table was generated from ICU; this holds it to ICU for every code point.
TEST(FoldCase, EveryCodePointAsICUFoldsIt) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(static_cast<UChar32>(text::foldCodePoint(static_cast<char32_t>(c))),
              u_foldCase(c, U_FOLD_CASE_DEFAULT))
        << std::hex << c;
  }
}
#endif

}  // namespace
