// .NET pattern -> PCRE2 pattern.
//
// Two passes over the pattern, as .NET itself does: the first only collects the capture
// groups (their numbers depend on the whole pattern: unnamed groups first, then names),
// the second builds a syntax tree with every reference resolved. The tree is then
// written out in PCRE2 syntax with every construct spelled explicitly, so that nothing
// depends on PCRE2's defaults: options are applied while parsing (only case-insensitivity
// survives, as scoped (?i:...) groups), \w \d \s \b become explicit Unicode classes,
// anchors become assertions, and every capture is an unnamed PCRE2 group whose .NET
// number is recorded on the side.
//
// parser.hpp reads the pattern into the tree of syntax.hpp; emitter.hpp writes it out.
#include "platform/regex/translate.hpp"

#include <exception>

#include "platform/regex/emitter.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/unicode.hpp"

namespace platform::regex::detail {

TranslateResult Translate(std::string_view dotnet_pattern) {
  TranslateResult result;
  const std::u32string pattern = DecodeUtf8(dotnet_pattern);
  try {
    Groups groups;
    Parser(pattern, &groups, nullptr).ParsePattern();
    groups.Resolve();
    const Node root = Parser(pattern, nullptr, &groups).ParsePattern();
    Emitter emitter(root);
    Translation& t = result.translation;
    t.pcre2_pattern = emitter.Emit(root);
    t.dotnet_number_of = emitter.dotnet_number_of;
    t.numbers.assign(groups.numbers.begin(), groups.numbers.end());
    t.names = groups.names;
    result.ok = true;
  } catch (const ParseError& e) {
    result.error = "Invalid pattern at offset " + std::to_string(e.offset) + ": " + e.message;
  } catch (const std::exception& e) {  // out of memory, or a fault of this translator
    result.ok = false;
    result.error = std::string("Invalid pattern: translation failed: ") + e.what();
  }
  return result;
}

}  // namespace platform::regex::detail
