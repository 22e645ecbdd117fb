/*
 * Checks the logger from the text of a single line to the bytes that arrive at a file descriptor.
 * The formatting tests compare formatLine with fixed strings; the others point the logger at a
 * pipe or an in-memory file, log, and read back the lines or the notices about lost ones. Output,
 * level and environment belong to the whole process, so tests that change them set them back.
 * Lines pass through a queue, so a descriptor is closed only after setOutput or flush has
 * returned, and reading a pipe to its end needs its write end closed.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"

namespace {

using platform::log::Level;

// The UTF-8 bytes of U+FFFD, expected in place of each ill-formed byte.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Years count from 1900 and months from 0, so the date is 14 March 2024. Lines show neither the
// date nor the seconds; only hour and minute matter.
std::tm timeOfDay(int hour, int minute) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 42;
  return t;
}

// Builds the line expected for an instant, converted in the process's current time zone.
std::string formatAt(std::time_t when, Level level, std::string_view message, bool colour) {
  std::tm local{};
  localtime_r(&when, &local);
  return platform::log::formatLine(level, message, local, colour);
}

using testing_support::ScopedEnv;

// Switches the process's time zone for one test.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    if (const char* value = std::getenv("TZ")) saved_ = value;
    setenv("TZ", zone, 1);
    // Makes the C library take over the new TZ value.
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was unset has to be removed: an empty TZ is a setting of its own and would
      // not bring back the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Returns once read gives 0 or fails. On a pipe that takes the closing of every write end, so
// callers close theirs first or run this on another thread.
std::string readAll(int fd) {
  std::string out;
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(got));
  return out;
}

TEST(FormatLine, EachLevelWithAndWithoutColour) {
  struct Case {
    Level level;
    std::string plain;
    std::string coloured;
  };
  // With colour the time is grey at each level. The debug line has no further colour, while the
  // others get a coloured label and a bold message, each piece closed by its own reset.
  const std::vector<Case> cases = {
      {Level::Debug, "9:05PM DBG Refreshing topics\n",
       "\x1b[90m9:05PM\x1b[0m DBG Refreshing topics\n"},
      {Level::Info, "9:05PM INF Refreshing topics\n",
       "\x1b[90m9:05PM\x1b[0m \x1b[32mINF\x1b[0m \x1b[1mRefreshing topics\x1b[0m\n"},
      {Level::Warn, "9:05PM WRN Refreshing topics\n",
       "\x1b[90m9:05PM\x1b[0m \x1b[33mWRN\x1b[0m \x1b[1mRefreshing topics\x1b[0m\n"},
      {Level::Error, "9:05PM ERR Refreshing topics\n",
       "\x1b[90m9:05PM\x1b[0m \x1b[31mERR\x1b[0m \x1b[1mRefreshing topics\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::tm t = timeOfDay(21, 5);
    EXPECT_EQ(platform::log::formatLine(c.level, "Refreshing topics", t, false), c.plain);
    EXPECT_EQ(platform::log::formatLine(c.level, "Refreshing topics", t, true), c.coloured);
  }
}

TEST(FormatLine, TwelveHourClock) {
  struct Case {
    int hour;
    int minute;
    const char* shown;
  };
  // Hours 0 and 12 both show as 12, the hour has no leading zero, and the minute keeps its two
  // digits: 1 and 5 give 1:05AM.
  const std::vector<Case> cases = {
      {0, 0, "12:00AM"},  {0, 59, "12:59AM"},  {1, 5, "1:05AM"},    {9, 30, "9:30AM"},
      {10, 0, "10:00AM"}, {11, 59, "11:59AM"}, {12, 0, "12:00PM"},  {12, 30, "12:30PM"},
      {13, 1, "1:01PM"},  {21, 5, "9:05PM"},   {23, 59, "11:59PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::log::formatLine(Level::Info, "x", timeOfDay(c.hour, c.minute), false),
              std::string(c.shown) + " INF x\n")
        << c.hour << ":" << c.minute;
  }
}

TEST(FormatLine, MessageBytes) {
  const std::string r = kReplacement;
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  // As in JSON output, each bad byte is replaced singly. The valid edges are U+D7FF and U+E000, on
  // either side of the surrogates, and U+10FFFF. Literals such as "a\x80" "b" are split because
  // the hex escape would otherwise take in the b.
  const std::vector<Case> cases = {
      {"valid multi-byte text stays", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"edges of the valid ranges stay", "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"overlong two-byte form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"never a lead byte", "\xF5\x80 \xFF", r + r + " " + r},
      {"truncated at the end", "x\xE2\x82", "x" + r + r},
      {"truncated before ASCII",
       "\xE2\x82"
       "A",
       r + r + "A"},
      {"valid then truncated", "\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},
      {"control bytes and escapes pass through", "tab\there \x1b[31m", "tab\there \x1b[31m"},
      {"inner line break kept", "first\nsecond", "first\nsecond"},
      {"trailing line break gives an empty line", "done\n", "done\n"},
      {"empty message", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::log::formatLine(Level::Debug, c.message, timeOfDay(9, 5), false),
              "9:05AM DBG " + c.shown + "\n");
  }
}

TEST(FormatLine, ColouredMessageEndingInLineBreak) {
  // The message's own line break stays inside the bold part, so the reset lands on a second line,
  // which then gets the usual final break.
  EXPECT_EQ(platform::log::formatLine(Level::Warn, "bad\xFF\n", timeOfDay(0, 7), true),
            std::string("\x1b[90m12:07AM\x1b[0m \x1b[33mWRN\x1b[0m \x1b[1mbad") + kReplacement +
                "\n\x1b[0m\n");
}

// Points the logger at a pipe and puts output and NO_COLOR back afterwards.
class LogToPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    platform::log::setOutput(writeFd_);
  }
  void TearDown() override {
    // Comes before the close, so that the logger no longer uses the descriptor when it goes away.
    platform::log::setOutput(STDERR_FILENO);
    // A value of -1 means that the test has closed the write end already; closing the number again
    // could hit a descriptor opened since.
    if (writeFd_ >= 0) close(writeFd_);
    close(readFd_);
  }

  // Everything written so far; ends the logger's use of the pipe.
  std::string drain() {
    // Waits until the queued lines are written, with nobody reading meanwhile, so this suits only
    // output that fits into the pipe.
    platform::log::setOutput(STDERR_FILENO);
    close(writeFd_);
    writeFd_ = -1;
    return readAll(readFd_);
  }

  // What one call wrote, which must be the line for one of the two instants
  // around it (the minute may turn in between).
  void expectLine(const std::string& written, Level level, std::string_view message, bool colour,
                  std::time_t before, std::time_t after) {
    const std::string early = formatAt(before, level, message, colour);
    const std::string late = formatAt(after, level, message, colour);
    // The comparison with the earlier instant is made only when the later one does not match, so a
    // failure is reported against the earlier line.
    if (written != late) {
      EXPECT_EQ(written, early);
    }
  }

  // Reads once and leaves the pipe open for the next line. It blocks until something arrives and
  // counts on a short line arriving in one piece.
  std::string readOnce() {
    char chunk[4096];
    const ssize_t got = read(readFd_, chunk, sizeof chunk);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
  }

  ScopedEnv noColor_{"NO_COLOR"};
  int readFd_ = -1;
  int writeFd_ = -1;
};

TEST_F(LogToPipe, NoColorIsReadForEveryLine) {
  struct Case {
    std::optional<std::string> noColor;
    bool colour;
  };
  // Alternating rows catch a value cached from the first line.
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"1", false}, {"", true},      {"0", false},
      {" ", false},         {"", true},   {"true", false}, {std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noColor ? "NO_COLOR=\"" + *c.noColor + "\"" : "NO_COLOR unset");
    // Unset and empty both leave colour on, while any other value turns it off, even "0" or a
    // single space.
    noColor_.set(c.noColor);
    const std::time_t before = std::time(nullptr);
    platform::log::write(Level::Warn, "disk almost full");
    const std::time_t after = std::time(nullptr);
    expectLine(readOnce(), Level::Warn, "disk almost full", c.colour, before, after);
  }
}

TEST_F(LogToPipe, HelpersFormatAndWriteOneLineEach) {
  noColor_.set("1");
  const std::time_t before = std::time(nullptr);
  platform::log::info("Serving requests on port {}", "8080");
  platform::log::debug("{} topics", 3);
  platform::log::error("fetch failed: {}\n", "timeout");
  const std::time_t after = std::time(nullptr);
  const std::string all = drain();
  std::string expected;
  // Tries the three lines as one text, first with the time before the calls and then with the time
  // after them.
  for (std::time_t when : {before, after}) {
    expected = formatAt(when, Level::Info, "Serving requests on port 8080", false) +
               formatAt(when, Level::Debug, "3 topics", false) +
               formatAt(when, Level::Error, "fetch failed: timeout\n", false);
    if (all == expected) break;
  }
  EXPECT_EQ(all, expected);
}

// Counts how often it is formatted: a line below the level must not be.
struct Formatted {
  // A pointer, because the formatter receives the object as const and still has to count.
  int* count;
};

}  // namespace

// A specialization must be declared in a namespace that encloses fmt, which is why the unnamed
// namespace is closed before it and opened again after it.
template <>
struct fmt::formatter<Formatted> {
  // Consumes nothing of the format specification, so the type works only with a plain "{}".
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const Formatted& f, fmt::format_context& ctx) const {
    ++*f.count;
    return fmt::format_to(ctx.out(), "x");
  }
};

namespace {

TEST_F(LogToPipe, LevelDropsLinesBelowItUnformatted) {
  noColor_.set("1");
  struct Case {
    Level threshold;
    std::string labels;  // of the lines that are written, in order
  };
  // Each threshold lets its own level and those above it through, which makes 4, 3, 2 and 1 lines
  // from the formatted calls.
  const Case cases[] = {{Level::Debug, "DBG INF WRN ERR "},
                        {Level::Info, "INF WRN ERR "},
                        {Level::Warn, "WRN ERR "},
                        {Level::Error, "ERR "}};
  std::string labels;
  int formatted = 0;
  for (const Case& c : cases) {
    platform::log::setLevel(c.threshold);
    const Formatted arg{&formatted};
    platform::log::debug("{}", arg);
    platform::log::info("{}", arg);
    platform::log::warn("{}", arg);
    platform::log::error("{}", arg);
    platform::log::write(Level::Debug, "direct");  // filtered on this path as well
  }
  // The level is shared by the whole process, so it goes back to Debug for the tests that follow.
  platform::log::setLevel(Level::Debug);
  const std::string all = drain();
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::size_t space = all.find(' ', start);
    // The time contains no space, so the label starts after the first one: "9:05PM DBG x" gives
    // "DBG ", with the space that the expected lists also have.
    if (space < end) labels += all.substr(space + 1, 4);
  }
  std::string expected;
  for (const Case& c : cases) {
    expected += c.labels;
    // The direct write adds one more line, and only at the lowest threshold.
    if (c.threshold == Level::Debug) expected += "DBG ";
  }
  EXPECT_EQ(labels, expected);
  // The direct write takes no argument and does not count here. A higher number would mean that a
  // dropped line was formatted all the same.
  EXPECT_EQ(formatted, 4 + 3 + 2 + 1);
}

TEST(LogLevel, Names) {
  using platform::log::parseLevel;
  EXPECT_EQ(parseLevel("debug"), Level::Debug);
  EXPECT_EQ(parseLevel("info"), Level::Info);
  EXPECT_EQ(parseLevel("WARN"), Level::Warn);
  EXPECT_EQ(parseLevel("Error"), Level::Error);
  // Case does not matter, but the name must match whole: abbreviations, longer forms and a
  // trailing space are refused.
  for (const char* bad : {"", "warning", "err", "debug ", "trace", "0"}) {
    EXPECT_EQ(parseLevel(bad), std::nullopt) << bad;
  }
}

TEST_F(LogToPipe, TimeIsInTheProcessZone) {
  // Half-hour offset: a clock in UTC or any whole-hour zone would show another minute.
  const ScopedZone zone("XST-5:30");
  noColor_.set(std::nullopt);
  std::time_t before = 0;
  std::time_t after = 0;
  // A fresh thread starts with nothing remembered from earlier lines.
  std::thread([&] {
    before = std::time(nullptr);
    platform::log::write(Level::Info, "zone");
    after = std::time(nullptr);
  }).join();
  const std::string line = readOnce();
  expectLine(line, Level::Info, "zone", true, before, after);
  std::tm utc{};
  gmtime_r(&before, &utc);
  // The two clocks differ by thirty minutes within the hour, so the lines can be equal only if the
  // zone was ignored.
  EXPECT_NE(line, platform::log::formatLine(Level::Info, "zone", utc, true));
}

// The logger's own account of lines it dropped, as its message reads.
constexpr std::string_view kDroppedNotice = "log: lines dropped, the log output did not keep up: ";

TEST_F(LogToPipe, LinesFromManyThreadsNeverInterleave) {
  noColor_.set("1");
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  // Long lines (still below PIPE_BUF) make a line written in pieces likely to be split.
  const std::string padding(1500, 'x');
  std::string all;
  // Reads while the writers run, because 1600 lines of about 1.5 KB are far more than a pipe
  // holds.
  std::thread reader([&] { all = readAll(readFd_); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLinesEach; ++n) {
        platform::log::write(Level::Info,
                             "t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding);
      }
    });
  }
  for (auto& w : writers) w.join();
  // The order matters: the writers are finished, the logger empties its queue and lets go, and
  // only then does the close give the reader its end of file.
  platform::log::setOutput(STDERR_FILENO);
  close(writeFd_);
  writeFd_ = -1;
  reader.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLinesEach; ++n) {
      expected.insert("t" + std::to_string(t) + " n" + std::to_string(n) + " " + padding);
    }
  }
  // More than the queue holds: what the pipe did not take in time is dropped and told of.
  std::size_t dropped = 0;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "output ends inside a line";
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    if (const std::size_t notice = line.find(" WRN " + std::string(kDroppedNotice));
        notice != std::string::npos) {
      // Skips the five characters of " WRN " and the notice text to reach the number. Several
      // notices may appear, so their counts are added up.
      dropped += std::stoul(line.substr(notice + 5 + kDroppedNotice.size()));
      continue;
    }
    const std::size_t label = line.find(" INF ");
    ASSERT_NE(label, std::string::npos) << line.substr(0, 80);
    // Erasing gives 1 only for a line that was logged and not yet seen, so mixed, altered and
    // repeated lines all show up here.
    EXPECT_EQ(expected.erase(line.substr(label + 5)), 1u) << line.substr(0, 80);
  }
  EXPECT_EQ(expected.size(), dropped) << "lines missing beyond those dropped";
}

TEST_F(LogToPipe, ALineLargerThanTheQueueIsDroppedAndToldOf) {
  noColor_.set("1");
  // The counter covers the whole process, so only its growth is compared.
  const std::uint64_t before = platform::log::droppedLines();
  // The message alone is as long as the queue, and the time and label come on top, so the line
  // cannot fit even into an empty one.
  platform::log::write(Level::Info, std::string(platform::log::kQueueBytes, 'x'));
  EXPECT_EQ(platform::log::droppedLines() - before, 1u);
  const std::string all = drain();  // no line comes after it, and still it is told of
  EXPECT_TRUE(all.ends_with(" WRN " + std::string(kDroppedNotice) + "1\n")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
}

// Sends standard error into a pipe so that the logger's notices can be read.
class LostLine : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    savedStderr_ = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr_, 0);
    // Descriptor 2 becomes the pipe's write end. The original number is closed next, so that
    // replacing descriptor 2 later is enough to end the pipe.
    ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
    close(fds[1]);
    noticeFd_ = fds[0];
    noColor_.set("1");
  }
  void TearDown() override {
    platform::log::setOutput(STDERR_FILENO);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    close(noticeFd_);
  }

  // Putting the real standard error back closes the pipe's last write end, which lets readAll
  // finish. Call it after flush or setOutput, when the notices have been written.
  std::string notices() {
    dup2(savedStderr_, STDERR_FILENO);
    return readAll(noticeFd_);
  }

  ScopedEnv noColor_{"NO_COLOR"};
  int savedStderr_ = -1;
  int noticeFd_ = -1;
};

TEST_F(LostLine, WriteErrorIsNamedOnStandardError) {
  // A descriptor opened for reading is valid but refuses writes with EBADF, so the failure does
  // not depend on an unused number.
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  platform::log::setOutput(readOnly);
  platform::log::write(Level::Info, "lost");
  platform::log::flush();
  close(readOnly);
  EXPECT_EQ(notices(), "log: cannot write line: Bad file descriptor\n");
}

TEST_F(LostLine, ClosedReaderGivesBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // The default action of SIGPIPE would end the test process. It stays ignored until flush
  // returns, since the queued lines may be written at any moment before that.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  platform::log::setOutput(fds[1]);
  platform::log::write(Level::Error, "lost");
  platform::log::write(Level::Error, "lost again");
  platform::log::flush();
  std::signal(SIGPIPE, previous);
  close(fds[1]);
  EXPECT_EQ(notices(),
            "log: cannot write line: Broken pipe\nlog: cannot write line: Broken pipe\n");
}

TEST_F(LostLine, ShortWriteIsReportedAndNotRetried) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The kernel may round the size up and returns what it really set, so the sizes below are worked
  // out from the result.
  const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  // With no reader, a blocking write would wait for room; this way it comes back short or with an
  // error.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // The one complete line in the pipe. If a second line break arrives later, a log line got
  // through whole.
  ASSERT_EQ(::write(fds[1], "prefill\n", 8), 8);
  platform::log::setOutput(fds[1]);
  // Twice the pipe's room: the kernel takes part of it at most.
  platform::log::write(Level::Info, std::string(2 * static_cast<std::size_t>(capacity), 'y'));
  platform::log::setOutput(STDERR_FILENO);
  close(fds[1]);
  const std::string delivered = readAll(fds[0]);
  close(fds[0]);

  const std::string notice = notices();
  // Only the start is compared, because the reason given depends on whether the kernel took a part
  // or refused the write.
  EXPECT_EQ(notice.rfind("log: cannot write line: ", 0), 0u) << notice;
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1) << notice;
  EXPECT_EQ(notice.back(), '\n');
  // Whatever went through is an unfinished line: nothing was written a second time.
  EXPECT_LT(delivered.size(), 8 + 2 * static_cast<std::size_t>(capacity));
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), '\n'), 1) << "only the prefill line";
}

// A pipe that nobody reads until the test says so: what a stalled supervisor
// or a forgotten `| less` gives the service as its standard error.
class BlockedOutput : public LogToPipe {
 protected:
  void SetUp() override {
    LogToPipe::SetUp();
    // A small pipe is full after about four of the lines that logReturns writes.
    ASSERT_GT(fcntl(writeFd_, F_SETPIPE_SZ, 4096), 0);
    noColor_.set("1");
  }
  void TearDown() override {
    // Must come before the base class's part, whose setOutput would wait on a full pipe that
    // nobody reads. It also joins the reader, since destroying a running std::thread ends the
    // process.
    readEverything();
    LogToPipe::TearDown();
  }

  // Logs `count` lines of about 1 KiB on a thread of its own; false when that
  // thread was still stuck after a minute (the pipe is then read to free it).
  bool logReturns(int count) {
    auto done = std::async(std::launch::async, [count] {
      const std::string padding(1000, 'p');
      for (int n = 0; n < count; ++n) {
        platform::log::write(Level::Info, "line " + std::to_string(n) + " " + padding);
      }
    });
    if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
    // Making room frees the stuck thread. Without it the wait below, and the future's destructor
    // too, would block for good.
    startReading();
    done.wait();
    return false;
  }

  void startReading() {
    // Starts at most one reader, so tests may call this before readEverything does.
    if (!reader_.joinable()) reader_ = std::thread([this] { all_ = readAll(readFd_); });
  }

  // Everything that reached the pipe, once the logger has let go of it (which
  // waits for the pipe to take what is queued, so it is read meanwhile).
  std::string readEverything() {
    // The write end is gone after the first call, so a later one, such as that from TearDown,
    // returns the same text.
    if (writeFd_ < 0) return all_;
    startReading();
    platform::log::setOutput(STDERR_FILENO);
    close(writeFd_);
    writeFd_ = -1;
    // The reader thread fills all_, so it may be used only after this join.
    reader_.join();
    return all_;
  }

  std::thread reader_;
  std::string all_;
};

TEST_F(BlockedOutput, LoggingGoesOnAndTheDroppedLinesAreCountedAndAnnounced) {
  constexpr int kLines = 4000;  // about four times what the queue holds
  const std::uint64_t droppedBefore = platform::log::droppedLines();
  ASSERT_TRUE(logReturns(kLines)) << "a thread that logs waited for a full output";
  const std::uint64_t dropped = platform::log::droppedLines() - droppedBefore;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));

  // Once the pipe is read, the lines queued come in order, then the notice.
  const std::string all = readEverything();
  std::vector<std::string> messages;
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = all.substr(start, end - start);
    // Both labels are five characters long with their spaces, so the message starts at the same
    // distance after either.
    const std::size_t label =
        line.find(" INF ") != std::string::npos ? line.find(" INF ") : line.find(" WRN ");
    ASSERT_NE(label, std::string::npos) << line.substr(0, 80);
    messages.push_back(line.substr(label + 5));
  }
  ASSERT_FALSE(messages.empty());
  // A single notice at the end carries the whole count, although the lines were dropped one at a
  // time.
  EXPECT_EQ(messages.back(), std::string(kDroppedNotice) + std::to_string(dropped));
  messages.pop_back();
  ASSERT_EQ(messages.size() + dropped, static_cast<std::size_t>(kLines));
  for (std::size_t n = 0; n < messages.size(); ++n) {
    // The search starts behind "line " and stops after the number. Matching the number with the
    // index shows that the lines kept are the first ones logged, without gaps.
    ASSERT_EQ(messages[n].substr(0, messages[n].find(' ', 5)), "line " + std::to_string(n));
  }
}

TEST_F(BlockedOutput, FlushWaitsForTheOutput) {
  platform::log::write(Level::Info, std::string(8192, 'x'));  // twice the pipe
  // Half of the line cannot fit into the pipe, so the time limit runs out and flush says that
  // lines are still waiting.
  EXPECT_FALSE(platform::log::flush(std::chrono::milliseconds(50)));
  startReading();
  EXPECT_TRUE(platform::log::flush());
  const std::string all = readEverything();
  // The flush that gave up must neither lose the line nor cause it to be written twice.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all.substr(0, 80);
  EXPECT_TRUE(all.ends_with(" INF " + std::string(8192, 'x') + "\n")) << all.substr(0, 80);
}

TEST(Output, EachLineGoesWhereTheLoggerPointedWhenItWasLogged) {
  const ScopedEnv noColor("NO_COLOR", "1");
  // An in-memory file takes writes without a reader and can be read back while still open, so no
  // thread or end of file is needed.
  const int first = memfd_create("first", 0);
  const int second = memfd_create("second", 0);
  platform::log::setOutput(first);
  platform::log::write(Level::Info, "to the first");
  platform::log::setOutput(second);
  close(first);  // the line before has been written: nothing is written to it any more
  platform::log::write(Level::Info, "to the second");
  platform::log::flush();
  platform::log::setOutput(STDERR_FILENO);
  // Seeking to the end gives the size; pread then reads from offset 0 whatever the file position
  // is.
  std::string text(static_cast<std::size_t>(lseek(second, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(second, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(second);
  EXPECT_NE(text.find(" INF to the second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
}

}  // namespace
