// The .env parser on arbitrary file contents. Besides not crashing: a file is
// either understood whole or refused with a reason and nothing in it; every
// key it yields is a key the rules allow; references add no more than the
// loader's caps; and the settings, written back out as single-quoted
// statements, read back as exactly the same settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/dotenv/dotenv.hpp"

namespace {

// What references may add: 64 KiB to one value, 1 MiB to the whole file.
constexpr std::size_t kValueCap = 64 * 1024;
constexpr std::size_t kFileCap = 1024 * 1024;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool isAllowedKey(std::string_view key) {
  if (!key.empty() && (isBlank(key.front()) || isBlank(key.back()))) return false;
  for (char c : key) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.';
    if (!word && !isBlank(c)) return false;
  }
  return true;
}

// A literal single-quoted value ends at the first quote not preceded by a
// backslash, and CR LF is read as LF: values outside that cannot be written so.
bool writableQuoted(std::string_view key, std::string_view value) {
  if (key.starts_with("export") && key.size() > 6 && isBlank(key[6])) return false;
  return value.find('\'') == std::string_view::npos && !value.ends_with('\\') &&
         value.find("\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::dotenv::parse(contents);
  if (!parsed.ok) {
    fuzz::check(parsed.settings.empty(), "a refused file yields settings");
    fuzz::check(!parsed.error.empty(), "a refused file gives no reason");
    return 0;
  }
  fuzz::check(parsed.error.empty(), "an understood file carries an error");

  std::size_t total = 0;
  for (const auto& setting : parsed.settings) {
    const std::size_t length = setting.second.size();
    fuzz::check(length <= size + kValueCap, "a value grew past its cap", setting.first);
    total += length;
  }
  fuzz::check(total <= size + kFileCap, "the settings grew past the file's cap");

  std::string written;
  for (const auto& [key, value] : parsed.settings) {
    fuzz::check(isAllowedKey(key), "a key holds a character the rules do not allow", key);
    if (!writableQuoted(key, value)) return 0;
    written += key + "='" + value + "'\n";
  }
  const auto reread = platform::dotenv::parse(written);
  fuzz::check(reread.ok, "settings written back are refused", reread.error);
  fuzz::check(reread.settings == parsed.settings, "settings written back read differently",
              written);
  return 0;
}
