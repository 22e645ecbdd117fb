// Internal to platform_regex: writes the syntax tree as a PCRE2 pattern.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/regex/syntax.hpp"

namespace platform::regex::detail {

// Writes the tree in PCRE2 syntax.
class Emitter {
 public:
  explicit Emitter(const Node& root) { Number(root); }

  std::string Emit(const Node& root) {
    bool atom = false;
    return Emit(root, atom);
  }

  std::vector<int> dotnet_number_of{0};

 private:
  // In emitter.cpp, with the helpers that spell each construct.
  void Number(const Node& n);
  int Pcre2GroupOf(int number, size_t at) const;
  std::string Emit(const Node& n, bool& atom);

  std::map<int, std::vector<int>> pcre2_groups_;
};

}  // namespace platform::regex::detail
