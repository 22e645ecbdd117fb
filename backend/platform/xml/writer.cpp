/*
 * Builds XML text by appending to a string that the caller owns. Two lookup tables computed at
 * compile time, one for character data and one for attribute values, drive a single escaping loop,
 * and the Writer methods put tags around its output. start() pushes a name and end() pops it, so
 * the calls must balance, and a name's bytes must stay alive until its element is closed because
 * the stack holds views.
 */
#include "platform/xml/writer.hpp"

#include <array>

#include "platform/text/text.hpp"

namespace platform::xml {
namespace {

using Replacements = std::array<std::string_view, 0x80>;

// What each ASCII byte becomes; empty: itself.
constexpr Replacements replacements(bool attribute) {
  Replacements table{};
  // Runs first because the lines below give tab, LF and CR, which lie in this range, their own
  // entries.
  for (unsigned c = 0; c < 0x20; ++c) table[c] = text::kReplacementUtf8;
  table['\t'] = attribute ? "&#x9;" : "";
  table['\n'] = attribute ? "&#xA;" : "";
  table['\r'] = "&#xD;";
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";  // so that "]]>" never appears in character data
  if (attribute) table['"'] = "&quot;";
  return table;
}

constexpr Replacements kText = replacements(false);
constexpr Replacements kAttribute = replacements(true);

// Copies unchanged bytes in runs instead of one by one. For "a&b", the '&' at 1 appends "a" and
// "&amp;" and sets runStart to 2; the append after the loop adds "b".
void appendEscaped(std::string& out, std::string_view text, const Replacements& table) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const char* const data = text.data();
  std::size_t runStart = 0;  // first byte not yet appended
  const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(data + runStart, data + at);
    out.append(with);
    runStart = at + length;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (!table[c].empty()) replace(i, 1, table[c]);
      ++i;
      continue;
    }
    const std::size_t length = text::multiByteLength(bytes + i, text.size() - i);
    if (length == 0) {
      // Only one byte is given up, so scanning resumes at the next byte, which may start a valid
      // character.
      replace(i, 1, text::kReplacementUtf8);
      ++i;
      continue;
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (length == 3 && c == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE) {
      replace(i, 3, text::kReplacementUtf8);
    }
    i += length;
  }
  out.append(data + runStart, data + text.size());
}

}  // namespace

void appendText(std::string& out, std::string_view text) {
  appendEscaped(out, text, kText);
}

void appendAttribute(std::string& out, std::string_view text) {
  appendEscaped(out, text, kAttribute);
}

void Writer::declaration() {
  out_.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
}

void Writer::openTag(std::string_view name, std::initializer_list<Attribute> attributes) {
  out_.push_back('<');
  out_.append(name);
  for (const Attribute& a : attributes) {
    out_.push_back(' ');
    out_.append(a.name);
    out_.append("=\"");
    appendAttribute(out_, a.value);
    out_.push_back('"');
  }
}

void Writer::start(std::string_view name, std::initializer_list<Attribute> attributes) {
  openTag(name, attributes);
  out_.push_back('>');
  open_.push_back(name);
}

void Writer::empty(std::string_view name, std::initializer_list<Attribute> attributes) {
  openTag(name, attributes);
  out_.append("/>");
}

void Writer::end() {
  out_.append("</");
  // Needs an element opened by start() and not yet closed.
  out_.append(open_.back());
  out_.push_back('>');
  open_.pop_back();
}

void Writer::element(std::string_view name, std::string_view text,
                     std::initializer_list<Attribute> attributes) {
  openTag(name, attributes);
  out_.push_back('>');
  appendText(out_, text);
  out_.append("</");
  out_.append(name);
  out_.push_back('>');
}

}  // namespace platform::xml
