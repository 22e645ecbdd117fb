/*
 * Supplies process figures to a Registry through callbacks that read /proc and the C library, so
 * most values are taken only when a scrape asks for them. The memory and CPU callbacks each parse
 * /proc/self/stat afresh through readStat(), so the samples of one scrape come from separate
 * reads. A failed read travels up as nullopt, which leaves that sample out instead of showing a
 * false zero. Only the start time is worked out at registration and then held by its callback.
 */
#include "platform/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

namespace {

// The whole of a small /proc file, or nothing.
std::optional<std::string> readProcFile(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  // Files in /proc report a size of zero, so the text is gathered in chunks until fread gives
  // nothing more.
  std::array<char, 1024> chunk;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) text.append(chunk.data(), n);
  std::fclose(file);
  return text;
}

// Reads the leading digits and ignores what follows them, which lets bootTime() pass the whole
// rest of its file. A field that starts with '-' gives nullopt, since from_chars takes no sign for
// an unsigned type; so does a value too large for the type.
std::optional<double> number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return static_cast<double>(value);
}

// What /proc/self/stat says of the process's memory and CPU time.
struct Stat {
  // Times are in clock ticks, with startTicks counted from boot, and residentPages is in pages;
  // the callbacks convert. readStat() fills these by position, so their order matters.
  double userTicks = 0, systemTicks = 0, startTicks = 0;
  double virtualBytes = 0, residentPages = 0;
};

// The command name, the second field, may hold spaces and parentheses: the
// fields after it start past its last ')'.
std::optional<Stat> readStat() {
  const auto text = readProcFile("/proc/self/stat");
  if (!text) return std::nullopt;
  const std::size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(paren + 1);
  // The placeholders make an index equal to the proc(5) field number: the first field after the
  // ')' lands at fields[3].
  std::vector<std::string_view> fields = {{}, {}, {}};  // proc(5) counts from 1, after pid and name
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For a last field with no separator after it, find_first_of gives npos, which min cuts down
    // to the length.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Index 24 is the highest used below, so at least 25 entries must be there.
  if (fields.size() <= 24) return std::nullopt;
  const auto utime = number(fields[14]), stime = number(fields[15]), start = number(fields[22]),
             vsize = number(fields[23]), rss = number(fields[24]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return Stat{*utime, *stime, *start, *vsize, *rss};
}

double ticksPerSecond() {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ticks;
}

// Seconds since the epoch at which the system booted (the "btime" line of /proc/stat).
std::optional<double> bootTime() {
  const auto stat = readProcFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 below is the length of this
  // search text.
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return number(std::string_view(*stat).substr(at + 7));
}

std::optional<double> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the descriptors themselves are listed as plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // not the one reading the folder
}

}  // namespace

void registerProcessMetrics(Registry& registry) {
  registry.gaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                         []() -> std::optional<double> {
                           const auto stat = readStat();
                           if (!stat) return std::nullopt;
                           return stat->residentPages * static_cast<double>(sysconf(_SC_PAGESIZE));
                         });
  registry.gaugeFunction("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                         []() -> std::optional<double> {
                           const auto stat = readStat();
                           if (!stat) return std::nullopt;
                           return stat->virtualBytes;
                         });
  registry.counterFunction("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", {},
                           []() -> std::optional<double> {
                             const auto stat = readStat();
                             if (!stat) return std::nullopt;
                             // At 100 ticks per second, 250 user and 50 system ticks give 3
                             // seconds.
                             return (stat->userTicks + stat->systemTicks) / ticksPerSecond();
                           });
  registry.gaugeFunction("process_open_fds", "Number of open file descriptors.", {},
                         openDescriptors);
  registry.gaugeFunction("process_max_fds", "Maximum number of open file descriptors.", {},
                         []() -> std::optional<double> {
                           rlimit limit{};
                           if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
                           // The soft limit, which is the one the kernel enforces.
                           return static_cast<double>(limit.rlim_cur);
                         });
  // Fixed for the life of the process: read once.
  const auto boot = bootTime();
  const auto stat = readStat();
  std::optional<double> start;
  // Both terms are seconds: at 100 ticks per second, 500 start ticks put the start 5 seconds after
  // boot. If either read failed, start stays empty and every scrape leaves the sample out.
  if (boot && stat) start = *boot + stat->startTicks / ticksPerSecond();
  registry.gaugeFunction("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.", {},
                         [start] { return start; });
}

}  // namespace platform::metrics
