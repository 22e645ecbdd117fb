/*
 * Builds ClassSet values from .NET character classes and from the shorthands and properties used
 * in or outside them. ParseClass walks the text between the brackets with the shared cursor pos_,
 * hands escapes to the helpers here or to ScanCharEscape, and calls itself for a subtracted class.
 * A set collects ranges, property items already in PCRE2 syntax, and flags for the complements
 * that cannot be listed as items. Problems are reported through Fail with the pattern position
 * where the faulty construct begins or was noticed.
 */
#include "platform/regex/dotnet_properties.hpp"
#include "platform/regex/parser.hpp"

namespace platform::regex::detail {

void AddProperty(ClassSet& set, const std::string& name, bool negate, bool icase, size_t at) {
  for (std::string_view category : kCategories) {
    if (category != name) continue;
    // .NET widens the case categories to all three when ignoring case.
    const bool cased = icase && (name == "Lu" || name == "Ll" || name == "Lt");
    // L& is PCRE2's name for upper, lower and title case together, so \p{Lu} under ignore-case
    // becomes \p{L&}.
    set.properties.push_back(std::string(negate ? "\\P{" : "\\p{") + (cased ? "L&" : name) + "}");
    return;
  }
  for (const Block& block : kBlocks) {
    if (block.name != name) continue;
    if (!negate) {
      set.ranges.emplace_back(block.first, block.last);
    } else {
      // A negated block is the two ranges around it: for 0x370-0x3FF, 0-0x36F and 0x400-0x10FFFF.
      // A block that starts at 0 has nothing below it, and first - 1 would wrap around.
      if (block.first > 0) set.ranges.emplace_back(0, block.first - 1);
      set.ranges.emplace_back(block.last + 1, 0x10FFFF);
    }
    return;
  }
  Fail(at, "Unknown property '" + name + "'.");
}

void AddShorthand(ClassSet& set, char32_t c) {
  switch (c) {
    case 'd':
      set.properties.emplace_back("\\p{Nd}");
      break;
    case 'D':
      set.properties.emplace_back("\\P{Nd}");
      break;
    case 'w':
      for (const char* p : {"\\p{L}", "\\p{Mn}", "\\p{Nd}", "\\p{Pc}"})
        set.properties.emplace_back(p);
      break;
    case 'W':
      // Only a flag, because listing \P{L}, \P{Mn} and the rest would form their union, which
      // matches every character. \D needs no flag, as it negates a single property.
      set.not_word = true;
      break;
    case 's':
      set.ranges.emplace_back(0x09, 0x0D);
      set.ranges.emplace_back(0x85, 0x85);
      set.properties.emplace_back("\\p{Z}");
      break;
    case 'S':
      set.not_space = true;
      break;
    default:
      break;
  }
}

// After \p or \P: "{name}".
std::string Parser::ParseProperty(size_t at) {
  // The shortest form, "{X}", takes three characters; checking first keeps the read of the brace
  // in bounds.
  if (Left() < 3) Fail(at, "Incomplete \\p{X} character escape.");
  if (p_[pos_++] != '{') Fail(at, "Malformed \\p{X} character escape.");
  const size_t start = pos_;
  while (!AtEnd() && (IsBoundaryWordChar(Peek()) || Peek() == '-')) ++pos_;
  // The loop above accepts '-' because block names can hold one, as in IsLatin-1Supplement.
  std::string name = ToUtf8(std::u32string_view(p_).substr(start, pos_ - start));
  if (AtEnd() || p_[pos_++] != '}') Fail(at, "Incomplete \\p{X} character escape.");
  return name;
}

// After '['; `open` is the '['. Follows .NET's reading of classes, quirks included: a
// leading ']' is literal, '-' is literal where it cannot make a range, "-[...]" at the
// end subtracts a class, and "[:name:]" is skipped.
std::unique_ptr<ClassSet> Parser::ParseClass(const Options& o, size_t open) {
  Nest nest(*this, open);
  auto cc = std::make_unique<ClassSet>();
  // prev and prev_at hold the left end of a range while in_range is set, and the next character
  // completes it. In [a-f], 'a' is stored, the '-' is stepped over, and 'f' adds the range.
  char32_t prev = 0;
  size_t prev_at = 0;
  bool in_range = false;
  bool first = true;
  bool closed = false;
  if (!AtEnd() && Peek() == '^') {
    ++pos_;
    cc->negate = true;
  }
  for (; !AtEnd(); first = false) {
    // Set when ch came from an escape, so that an escaped '[' does not open a subtraction.
    bool translated = false;
    const size_t at = pos_;
    char32_t ch = p_[pos_++];
    if (ch == ']') {
      if (!first) {
        closed = true;
        break;
      }
    } else if (ch == '\\' && !AtEnd()) {
      const char32_t e = p_[pos_++];
      switch (e) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W':
        case 'p':
        case 'P':
          if (in_range) {
            Fail(at,
                 "Cannot include class \\" + ToUtf8(std::u32string(1, e)) + " in character range.");
          }
          if (e == 'p' || e == 'P') {
            AddProperty(*cc, ParseProperty(at), e == 'P', o.i, at);
          } else {
            AddShorthand(*cc, e);
          }
          continue;
        case '-':
          // An escaped '-' is literal and never starts a range.
          if (in_range) {
            in_range = false;
            // [+-\-] gives the range 2B to 2D, while [a-\-] is refused because 'a' lies above '-'.
            if (prev > U'-') Fail(prev_at, "[x-y] range in reverse order.");
            cc->ranges.emplace_back(prev, U'-');
          } else {
            cc->ranges.emplace_back(U'-', U'-');
          }
          continue;
        default:
          // Steps back because ScanCharEscape reads the escape letter itself.
          --pos_;
          ch = ScanCharEscape(at);
          translated = true;
          break;
      }
    } else if (ch == '[') {
      if (!AtEnd() && Peek() == ':' && !in_range) {
        // If the text does not end in ":]" the cursor returns here, and the characters are read as
        // ordinary members.
        const size_t save = pos_;
        ++pos_;
        ScanCapname();
        if (Left() < 2 || p_[pos_++] != ':' || p_[pos_++] != ']') pos_ = save;
      }
    }
    if (!translated && ch > 0xFFFF) {
      Fail(at,
           "Characters outside the Basic Multilingual Plane are not supported in a character "
           "class.");
    }
    if (in_range) {
      in_range = false;
      if (ch == '[' && !translated && !first) {
        // In [a-[b]] the '-' turns out to begin a subtraction, not a range, so the stored 'a' is
        // added alone.
        cc->ranges.emplace_back(prev, prev);
        cc->subtract = ParseClass(o, at);
        // The closing ']' is only looked at here; the next turn of the loop consumes it and ends
        // the class.
        if (!AtEnd() && Peek() != ']') {
          Fail(pos_, "A subtraction must be the last element in a character class.");
        }
      } else {
        if (prev > ch) Fail(prev_at, "[x-y] range in reverse order.");
        cc->ranges.emplace_back(prev, ch);
      }
    } else if (Left() >= 2 && Peek() == '-' && Peek(1) != ']') {
      // Two characters must be left and the second must not be ']', so the '-' in [a-] stays
      // literal.
      prev = ch;
      prev_at = at;
      in_range = true;
      ++pos_;
    } else if (Left() >= 1 && ch == '-' && !translated && Peek() == '[' && !first) {
      // Reached when a finished item comes before the '-', as in [a-z-[aeiou]].
      const size_t sub_at = pos_++;
      cc->subtract = ParseClass(o, sub_at);
      if (!AtEnd() && Peek() != ']') {
        Fail(pos_, "A subtraction must be the last element in a character class.");
      }
    } else {
      cc->ranges.emplace_back(ch, ch);
    }
  }
  if (!closed) Fail(open, "Unterminated [] set.");
  return cc;
}

}  // namespace platform::regex::detail
