#pragma once
// The process-wide levelled logger. Every line is built whole in a buffer of
// its own and handed to the kernel in one write(2), so lines from different
// threads never interleave and no lock is needed.

#include <fmt/core.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

enum class Level { Debug, Info, Warn, Error };

// The lowest level that is written; set once at start-up (debug: every line).
// Read with a relaxed load before a message is formatted, so a line below the
// level costs a compare.
extern std::atomic<Level> threshold;
inline bool enabled(Level level) {
  return level >= threshold.load(std::memory_order_relaxed);
}
void setLevel(Level level);
// "debug", "info", "warn" or "error", letter case ignored; nullopt for anything else.
std::optional<Level> parseLevel(std::string_view name);

// The line exactly as it is written, line feed included: "9:05PM INF message\n",
// each part wrapped in its SGR colour when `colour` is set. Invalid UTF-8 in
// the message is shown as U+FFFD.
std::string formatLine(Level level, std::string_view message, const std::tm& localTime,
                       bool colour);

// Points the logger at a file descriptor (standard error unless changed).
// Called once during start-up, before other threads exist.
void setOutput(int fd);

// Formats with the current local time and NO_COLOR, then writes one line,
// unless `level` is below the threshold. A line that cannot be written is
// lost; a short notice goes to stderr.
void write(Level level, std::string_view message);

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace platform::log
