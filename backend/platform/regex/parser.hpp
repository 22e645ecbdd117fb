// Internal to platform_regex: reads a .NET pattern, as code points, into the syntax tree.
// The members are defined by topic: parser.cpp (groups, sequences, quantifiers,
// conditionals), parse_escape.cpp (escapes and backreferences) and parse_class.cpp
// (character classes and their items).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/regex/syntax.hpp"

namespace platform::regex::detail {

inline constexpr int kMaxNesting = 200;  // groups and nested classes

struct Options {
  bool i = false;  // ignore case
  bool m = false;  // ^ and $ at line breaks
  bool n = false;  // explicit capture: unnamed parentheses do not capture
  bool s = false;  // . matches \n
  bool x = false;  // white space and # comments in the pattern are ignored
};

// The capture groups of a pattern and their .NET numbers.
struct Groups {
  int unnamed = 0;
  std::set<int> explicit_numbers;
  std::vector<std::string> names_in_order;

  std::set<int> numbers;  // every defined number, 0 included
  std::map<std::string, int, std::less<>> names;

  void NoteName(const std::string& name) {
    for (const auto& n : names_in_order) {
      if (n == name) return;
    }
    names_in_order.push_back(name);
  }

  // .NET: unnamed groups take 1, 2, ... in order (sharing a number with an explicitly
  // numbered group if they meet one); then each name, in order of first appearance, takes
  // the next number that nothing else uses.
  void Resolve() {
    numbers = {0};
    for (int i = 1; i <= unnamed; ++i) numbers.insert(i);
    numbers.insert(explicit_numbers.begin(), explicit_numbers.end());
    int next = unnamed + 1;
    for (const auto& name : names_in_order) {
      while (numbers.count(next) != 0) ++next;
      names[name] = next;
      numbers.insert(next++);
    }
  }
};

// Items of a character class, for escapes inside and outside classes.
void AddProperty(ClassSet& set, const std::string& name, bool negate, bool icase, size_t at);
void AddShorthand(ClassSet& set, char32_t c);

class Parser {
 public:
  // First pass: collect != nullptr, known == nullptr. Second pass: the reverse.
  Parser(const std::u32string& pattern, Groups* collect, const Groups* known)
      : p_(pattern), collect_(collect), known_(known) {}

  Node ParsePattern();

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  size_t Left() const { return p_.size() - pos_; }
  char32_t Peek(size_t k = 0) const { return pos_ + k < p_.size() ? p_[pos_ + k] : 0xFFFFFFFF; }

  struct Nest {
    explicit Nest(Parser& p, size_t at) : p_(p) {
      if (++p_.depth_ > kMaxNesting) Fail(at, "Pattern nested too deeply.");
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // parser.cpp: scanning, sequences, quantifiers, groups and conditionals.
  void ScanBlank(const Options& o);
  bool IsTrueQuantifier() const;
  int ScanDecimal();
  std::string ScanCapname();
  Node ParseAlternation(Options o, bool expr_cond_body);
  Node ParseSequence(Options& o, bool expr_cond_body);
  Node ParseQuantifier(const Options& o, Node atom);
  Node Group(GroupKind kind, size_t at);
  Node ParseBody(const Options& o, bool expr_cond_body = false);
  int NextUnnamed();
  std::optional<Node> ParseGroup(Options& o, bool direct_in_expr_cond);
  Node ParseNamedOrLookbehind(const Options& o, size_t open, char32_t close);
  Node ParseConditional(const Options& o, size_t open);
  Node ConditionalBody(Node n, int number, const Options& o, bool expr);

  // parse_escape.cpp: escapes and backreferences.
  Node ParseEscape(const Options& o, size_t at);
  Node ParseBasicBackslash(const Options& o, size_t at);
  Node Backref(const Options& o, size_t at, int number);
  char32_t ScanCharEscape(size_t at);
  char32_t ScanHex(int digits, size_t at);

  // parse_class.cpp: character classes and property items.
  std::string ParseProperty(size_t at);
  std::unique_ptr<ClassSet> ParseClass(const Options& o, size_t open);

  const std::u32string& p_;
  size_t pos_ = 0;
  Groups* collect_;
  const Groups* known_;
  int autocap_ = 1;
  int depth_ = 0;
  int lookbehind_depth_ = 0;
};

}  // namespace platform::regex::detail
