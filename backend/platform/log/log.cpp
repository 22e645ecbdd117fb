#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// The line as written now, on the calling thread: its clock and NO_COLOR.
std::string formatNow(Level level, std::string_view message) {
  LineBuffer line;
  appendLine(line, level, message, currentClock(), coloursWanted());
  return fmt::to_string(line);
}

void reportLostLine(ssize_t written, int error, std::size_t size) {
  const std::string notice =
      written < 0
          ? fmt::format("log: cannot write line: {}\n", std::generic_category().message(error))
          : fmt::format("log: cannot write line: short write ({} of {} bytes)\n", written, size);
  // Best effort: nowhere is left to report a failure of this write.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
}

// One write(2) per line: a line written in part is reported, not retried.
void writeLine(int fd, std::string_view line) {
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);  // interrupted before anything was written
  if (written != static_cast<ssize_t>(line.size())) reportLostLine(written, errno, line.size());
}

// A line's share of the queue: its text and what keeping it costs.
constexpr std::size_t kEntryCost = 64;

// The lines between the threads that log and the one that writes. Made on
// first use and never destroyed, so the writer may still be blocked in a
// write while the process exits.
class Queue {
 public:
  Queue() {
    std::thread([this] { drain(); }).detach();
  }

  void push(int fd, std::string line) {
    const std::size_t cost = line.size() + kEntryCost;
    std::lock_guard lock(mutex_);
    if (queuedBytes_ + cost > kQueueBytes) {
      ++unannounced_;
      droppedFrom_ = fd;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      ready_.notify_one();  // to tell of it, should no line follow
      return;
    }
    queuedBytes_ += cost;
    lines_.push_back({fd, std::move(line), std::exchange(unannounced_, 0), ++lastQueued_});
    ready_.notify_one();
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t line = lastQueued_;
    const std::uint64_t drops = dropped_.load(std::memory_order_relaxed);
    const auto settled = [&] { return lastWritten_ >= line && announced_ >= drops; };
    if (limit == std::chrono::milliseconds::max()) {
      written_.wait(lock, settled);
      return true;
    }
    return written_.wait_for(lock, limit, settled);
  }

 private:
  struct Entry {
    int fd;
    std::string line;
    std::uint64_t droppedBefore;  // dropped between the line before and this one
    std::uint64_t number;
  };

  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !lines_.empty() || unannounced_ > 0; });
      if (lines_.empty()) {
        // Writing caught up with a drop that no later line came after.
        const std::uint64_t drops = std::exchange(unannounced_, 0);
        const int fd = droppedFrom_;
        lock.unlock();
        announce(fd, drops);
        lock.lock();
        announced_ += drops;
        written_.notify_all();
        continue;
      }
      Entry entry = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      if (entry.droppedBefore > 0) announce(entry.fd, entry.droppedBefore);
      writeLine(entry.fd, entry.line);
      lock.lock();
      queuedBytes_ -= entry.line.size() + kEntryCost;
      lastWritten_ = entry.number;
      announced_ += entry.droppedBefore;
      written_.notify_all();
    }
  }

  static void announce(int fd, std::uint64_t drops) {
    writeLine(fd, formatNow(Level::Warn,
                            fmt::format("log: lines dropped, the log output did not keep up: {}",
                                        drops)));
  }

  std::mutex mutex_;
  std::condition_variable ready_;    // a line or a drop for the writer
  std::condition_variable written_;  // progress, for flush
  std::deque<Entry> lines_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t lastQueued_ = 0;   // number of the last line queued
  std::uint64_t lastWritten_ = 0;  // and of the last one written
  std::uint64_t unannounced_ = 0;  // dropped since the last line queued
  int droppedFrom_ = -1;           // where the last of them was to go
  std::uint64_t announced_ = 0;    // drops that a notice has told of
  std::atomic<std::uint64_t> dropped_{0};
};

Queue& queue() {
  static Queue* const instance = [] {
    auto* made = new Queue();
    // A process that ends on its own (start-up refused, say) still shows its
    // last lines, unless the output itself is stuck.
    std::atexit([] { instance->flush(std::chrono::seconds(2)); });
    return made;
  }();
  return *instance;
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
  queue().flush(std::chrono::milliseconds::max());
}

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  queue().push(outputFd.load(std::memory_order_relaxed), formatNow(level, message));
}

std::uint64_t droppedLines() {
  return queue().dropped();
}

bool flush(std::chrono::milliseconds limit) {
  return queue().flush(limit);
}

}  // namespace platform::log
