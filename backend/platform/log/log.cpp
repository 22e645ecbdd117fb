#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/text/text.hpp"

namespace platform::log {
namespace {

// Set once at start-up and only read afterwards; atomic so that tests which
// redirect it between threads stay race-free at no cost on the hot path.
std::atomic<int> outputFd{STDERR_FILENO};

// Most lines fit the inline storage, so building one does not allocate.
using LineBuffer = fmt::memory_buffer;

struct Style {
  std::string_view label;
  std::string_view labelCode;    // empty: written plain
  std::string_view messageCode;  // empty: written plain
};

Style styleOf(Level level) {
  switch (level) {
    case Level::Debug:
      return {"DBG", "", ""};
    case Level::Info:
      return {"INF", "32", "1"};
    case Level::Warn:
      return {"WRN", "33", "1"};
    case Level::Error:
      return {"ERR", "31", "1"};
  }
  return {"???", "", ""};
}

constexpr std::string_view kTimeCode = "90";
constexpr std::string_view kReset = "\x1b[0m";

void append(LineBuffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// "h:mmAM" / "hh:mmPM": at most seven characters.
struct Clock {
  char text[8] = {};
  std::size_t size = 0;

  std::string_view view() const { return {text, size}; }
};

Clock clockOf(const std::tm& time) {
  // Normalised so that a hand-made tm can never put anything but digits here.
  const int hour24 = (time.tm_hour % 24 + 24) % 24;
  const int minute = (time.tm_min % 60 + 60) % 60;
  const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  Clock clock;
  char* p = clock.text;
  if (hour12 >= 10) *p++ = '1';
  *p++ = static_cast<char>('0' + hour12 % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + minute / 10);
  *p++ = static_cast<char>('0' + minute % 10);
  *p++ = hour24 < 12 ? 'A' : 'P';
  *p++ = 'M';
  clock.size = static_cast<std::size_t>(p - clock.text);
  return clock;
}

void openColour(LineBuffer& out, std::string_view code, bool colour) {
  if (!colour || code.empty()) return;
  append(out, "\x1b[");
  append(out, code);
  out.push_back('m');
}

void closeColour(LineBuffer& out, std::string_view code, bool colour) {
  if (colour && !code.empty()) append(out, kReset);
}

void appendLine(LineBuffer& out, Level level, std::string_view message, std::string_view clock,
                bool colour) {
  const Style style = styleOf(level);
  openColour(out, kTimeCode, colour);
  append(out, clock);
  closeColour(out, kTimeCode, colour);
  out.push_back(' ');
  openColour(out, style.labelCode, colour);
  append(out, style.label);
  closeColour(out, style.labelCode, colour);
  out.push_back(' ');
  openColour(out, style.messageCode, colour);
  text::appendSanitized(out, message);
  closeColour(out, style.messageCode, colour);
  out.push_back('\n');
}

// localtime_r takes a process-wide lock; a line only shows the minute, so each
// thread converts once per minute and reuses the text in between. The zone is
// fixed at start-up (tzset() before the first line), so the cache never goes stale.
struct ClockCache {
  std::time_t from = 0;
  std::time_t until = 0;  // empty range: nothing cached yet
  Clock clock;
};
thread_local ClockCache clockCache;

std::string_view currentClock() {
  const std::time_t now = std::time(nullptr);
  ClockCache& cache = clockCache;
  if (now >= cache.from && now < cache.until) return cache.clock.view();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    cache.until = cache.from;  // do not reuse a made-up time
    cache.clock = clockOf(local);
    return cache.clock.view();
  }
  cache.from = now - local.tm_sec;
  cache.until = cache.from + 60;
  cache.clock = clockOf(local);
  return cache.clock.view();
}

bool coloursWanted() {
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || noColor[0] == '\0';
}

void reportLostLine(ssize_t written, int error, std::size_t size) {
  const std::string notice =
      written < 0
          ? fmt::format("log: cannot write line: {}\n", std::generic_category().message(error))
          : fmt::format("log: cannot write line: short write ({} of {} bytes)\n", written, size);
  // Best effort: nowhere is left to report a failure of this write.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
}

}  // namespace

std::atomic<Level> threshold{Level::Debug};

void setLevel(Level level) {
  threshold.store(level, std::memory_order_relaxed);
}

std::optional<Level> parseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {{"debug", Level::Debug},
                                                                  {"info", Level::Info},
                                                                  {"warn", Level::Warn},
                                                                  {"error", Level::Error}};
  for (const auto& [text, level] : kNames) {
    if (text::equalsIgnoringAsciiCase(name, text)) return level;
  }
  return std::nullopt;
}

std::string formatLine(Level level, std::string_view message, const std::tm& localTime,
                       bool colour) {
  LineBuffer line;
  appendLine(line, level, message, clockOf(localTime).view(), colour);
  return fmt::to_string(line);
}

void setOutput(int fd) {
  outputFd.store(fd, std::memory_order_relaxed);
}

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  LineBuffer line;
  appendLine(line, level, message, currentClock(), coloursWanted());
  const int fd = outputFd.load(std::memory_order_relaxed);
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);  // interrupted before anything was written
  if (written == static_cast<ssize_t>(line.size())) return;
  reportLostLine(written, errno, line.size());
}

}  // namespace platform::log
