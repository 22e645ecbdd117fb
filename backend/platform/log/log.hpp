#pragma once
// The process-wide levelled logger. Every line is built whole on the thread
// that logs it and put into a bounded queue; a thread of the logger's own
// hands each line to the kernel in one write(2). So lines never interleave,
// and an output that blocks (a pipe nobody reads) costs lines, never a thread
// that serves or refreshes: while the queue is full, lines are dropped and
// counted, and once writing works again one line says how many.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Points the logger at a file descriptor (standard error unless changed):
// each line goes to the one set when it was logged. Returns once the lines
// logged before the call are written, so the old descriptor may be closed.
void setOutput(int fd);

// Formats with the current local time and NO_COLOR, then queues one line,
// unless `level` is below the threshold. A line that does not fit the queue
// is dropped and counted; one that cannot be written is lost, and a short
// notice goes to stderr.
void write(Level level, std::string_view message);

// Bytes of lines waiting to be written, at most (a line is 64 bytes more
// than its text here, so a flood of short lines is bounded too).
inline constexpr std::size_t kQueueBytes = 1 << 20;

// Lines dropped because the queue was full, since the process started.
std::uint64_t droppedLines();

// Waits until every line logged before the call has been written (or lost),
// and a drop before it announced; false when `limit` passed first.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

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
