#include "platform/log/escape.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::log {
namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Copied in runs: outside text rarely holds a control character at all.
  for (auto run = text.begin();;) {
    const auto control = std::find_if(run, text.end(), isControl);
    out.append(run, control);
    if (control == text.end()) return out;
    if (*control == '\n') {
      out += "\\n";
    } else if (*control == '\r') {
      out += "\\r";
    } else {
      const auto byte = static_cast<unsigned char>(*control);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
    run = control + 1;
  }
}

std::string escapeExcerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escapeControls(text);
  std::size_t cut = limit;
  // Back to the lead byte of the character the cut falls in (at most three steps).
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80;
       ++step) {
    --cut;
  }
  return fmt::format("{}... ({} bytes)", escapeControls(text.substr(0, cut)), text.size());
}

}  // namespace platform::log
