// Internal to platform_regex: reads a .NET pattern and writes the PCRE2 pattern that
// means the same, or says why it cannot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regex::detail {

struct Translation {
  // PCRE2 syntax, pure ASCII, to be compiled with UTF and UCP on and no other option.
  std::string pcre2_pattern;
  // For each PCRE2 group number (index; 0 is the whole match) the .NET group number.
  std::vector<int> dotnet_number_of;
  // The .NET group numbers the pattern defines, ascending, 0 first.
  std::vector<int> numbers;
  // .NET group names and their numbers.
  std::map<std::string, int, std::less<>> names;
};

struct TranslateResult {
  bool ok = false;
  Translation translation;  // when ok
  std::string error;        // when not ok
};

TranslateResult Translate(std::string_view dotnet_pattern);

}  // namespace platform::regex::detail
