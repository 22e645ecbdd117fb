/*
 * Runs one table of inputs through appendText and appendAttribute, each row holding the output
 * expected from both. The helpers text and attribute start from an empty string, so a row sees
 * only what its one call appended. Two more tests cover what the table cannot: that output already
 * present is kept, and that xml::Writer nests elements, escapes their content and yields one exact
 * document.
 */
#include "platform/xml/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace xml = platform::xml;

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes. It is a view, so the table wraps it
// in std::string before joining it with +.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

std::string text(std::string_view in) {
  std::string out;
  xml::appendText(out, in);
  return out;
}

std::string attribute(std::string_view in) {
  std::string out;
  xml::appendAttribute(out, in);
  return out;
}

struct Case {
  std::string_view name;
  std::string_view in;
  std::string text;       // as character data
  std::string attribute;  // as an attribute value
};

// Literals are split after some hex escapes because \x takes every hex digit that follows: "\x1Fb"
// would be one escape, not a control and a "b". Rows with control bytes pass a length where a NUL
// would otherwise end the input: "a\0b" needs its 3. Tab, LF and CR become references in
// attributes because a parser turns them into spaces there when literal; in text only CR needs
// one, since a parser reads CR LF as LF.
const Case kCases[] = {
    {"plain ASCII", "Smart plug, 4-pack", "Smart plug, 4-pack", "Smart plug, 4-pack"},
    {"markup", "Tom & Jerry <4K>", "Tom &amp; Jerry &lt;4K&gt;", "Tom &amp; Jerry &lt;4K&gt;"},
    {"the end of a CDATA section", "a ]]> b", "a ]]&gt; b", "a ]]&gt; b"},
    {"quotes", "say \"hi\" 'there'", "say \"hi\" 'there'", "say &quot;hi&quot; 'there'"},
    {"an entity's text stays text", "&amp;", "&amp;amp;", "&amp;amp;"},
    {"tab and LF", "a\tb\nc", "a\tb\nc", "a&#x9;b&#xA;c"},
    {"CR survives parsing", "a\r\nb", "a&#xD;\nb", "a&#xD;&#xA;b"},
    {"C0 controls",
     std::string_view("a\x01\x08\x0B\x0C\x1B\x1F"
                      "b",
                      8),
     "a" + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) +
         std::string(kFFFD) + std::string(kFFFD) + "b",
     "a" + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) +
         std::string(kFFFD) + std::string(kFFFD) + "b"},
    {"NUL", std::string_view("a\0b", 3), "a" + std::string(kFFFD) + "b",
     "a" + std::string(kFFFD) + "b"},
    {"DEL and C1 controls are XML 1.0 characters", "\x7F\xC2\x85", "\x7F\xC2\x85", "\x7F\xC2\x85"},
    {"non-ASCII and emoji", "Sakura Mart 桜 🎧 é", "Sakura Mart 桜 🎧 é", "Sakura Mart 桜 🎧 é"},
    {"U+FFFE and U+FFFF",
     "a\xEF\xBF\xBE"
     "b\xEF\xBF\xBF"
     "c",
     "a" + std::string(kFFFD) + "b" + std::string(kFFFD) + "c",
     "a" + std::string(kFFFD) + "b" + std::string(kFFFD) + "c"},
    {"U+FFFD and U+FFFC stay", "\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC",
     "\xEF\xBF\xBD\xEF\xBF\xBC"},
    {"an encoded lone surrogate, one U+FFFD a byte",
     "a\xED\xA0\x80"
     "b",
     "a" + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + "b",
     "a" + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + "b"},
    {"a stray byte",
     "a\xFF"
     "b",
     "a" + std::string(kFFFD) + "b", "a" + std::string(kFFFD) + "b"},
    {"a sequence cut short at the end", "a\xE6\xA1", "a" + std::string(kFFFD) + std::string(kFFFD),
     "a" + std::string(kFFFD) + std::string(kFFFD)},
    {"an overlong form", "\xC0\xBC", std::string(kFFFD) + std::string(kFFFD),
     std::string(kFFFD) + std::string(kFFFD)},
    {"past U+10FFFF", "\xF4\x90\x80\x80",
     std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD),
     std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},
    {"empty", "", "", ""},
};

TEST(XmlEscaping, EachCaseAsTextAndAsAttribute) {
  for (const Case& c : kCases) {
    // The row's name goes into the message because every row fails on the same line; EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(text(c.in), c.text) << c.name;
    EXPECT_EQ(attribute(c.in), c.attribute) << c.name;
  }
}

TEST(XmlEscaping, AppendsToWhatIsThere) {
  std::string out = "<t>";
  xml::appendText(out, "&");
  EXPECT_EQ(out, "<t>&amp;");
}

TEST(XmlWriter, NestsElementsAndEscapesTextAndAttributes) {
  std::string out;
  xml::Writer w(out);
  w.declaration();
  // Each start needs its own end: the first end below closes entry, the last closes feed. The
  // elements written by element and empty close themselves.
  w.start("feed", {{"xmlns", "http://www.w3.org/2005/Atom"}});
  w.element("title", "Tom & Jerry");
  w.empty("link", {{"rel", "related"}, {"href", "https://a.example/?x=1&y=\"2\""}});
  w.start("entry");
  w.text("a < b");
  w.raw("\n");
  w.end();
  w.element("content", "<p>", {{"type", "html"}});
  w.end();
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Tom &amp; Jerry</title>"
            "<link rel=\"related\" href=\"https://a.example/?x=1&amp;y=&quot;2&quot;\"/>"
            "<entry>a &lt; b\n</entry><content type=\"html\">&lt;p&gt;</content></feed>");
}

}  // namespace
