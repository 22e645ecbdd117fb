#pragma once
// Points the process-wide logger at a memory file while it lives, without
// colours, and reads back what was logged as (level, message) pairs: every
// line logged before the read, whichever thread logged it.

#include <sys/mman.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "scoped_env.hpp"

namespace testing_support {

struct LogLine {
  std::string level;    // "DBG", "INF", "WRN" or "ERR"
  std::string message;  // as logged, its own line breaks included
  bool operator==(const LogLine&) const = default;
  friend void PrintTo(const LogLine& l, std::ostream* os) {
    *os << l.level << " \"" << l.message << "\"";
  }
};

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) { platform::log::setOutput(fd_); }
  ~LogCapture() {
    platform::log::setOutput(STDERR_FILENO);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since construction or the last clear().
  std::string text() const {
    platform::log::flush();
    std::string out;
    char buffer[65536];
    off_t at = mark_;
    for (ssize_t n; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
    return out;
  }

  // The lines of text(): a line that does not start with a time and a level
  // continues the message before it (a message that ended in a line break).
  std::vector<LogLine> lines() const {
    static const std::regex head(R"(^\d{1,2}:\d\d[AP]M (DBG|INF|WRN|ERR) ([^]*)$)");
    std::string all = text();
    if (!all.empty() && all.back() == '\n') all.pop_back();
    std::vector<LogLine> out;
    std::size_t start = 0;
    while (start <= all.size() && !all.empty()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(line, m, head)) {
        out.push_back({m[1], m[2]});
      } else if (!out.empty()) {
        out.back().message += "\n" + line;
      }
      start = end + 1;
    }
    return out;
  }

  void clear() {
    platform::log::flush();
    mark_ = lseek(fd_, 0, SEEK_END);
  }

 private:
  int fd_;
  off_t mark_ = 0;
  ScopedEnv noColor_{"NO_COLOR", "1"};
};

}  // namespace testing_support
