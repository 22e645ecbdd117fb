#pragma once
// Text from outside the process (a link, a pattern, an upstream's error text)
// made safe to put into a log line: it can neither start a line of its own
// nor send control sequences to the terminal that shows the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

// LF as \n, CR as \r, ESC as \x1b, the other C0 controls and DEL as \xHH;
// tabs and every other byte stay as they are.
std::string escapeControls(std::string_view text);

// Outside text that may be long (a pattern, say), quoted in a log line:
// escapeControls of at most its first `limit` bytes, cut before a character
// that would not fit whole; a text cut short ends in "... (N bytes)", N
// its whole length.
inline constexpr std::size_t kExcerptBytes = 200;
std::string escapeExcerpt(std::string_view text, std::size_t limit = kExcerptBytes);

}  // namespace platform::log
