// The process series read back as a scraper reads them, against what the
// system says of this test process.

#include "platform/metrics/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "exposition.hpp"

namespace {

using platform::metrics::Registry;
using testing_support::Exposition;
using testing_support::parseExposition;

Exposition scrape(const Registry& registry) {
  return parseExposition(registry.render());
}

// A missing series fails the test but yields -1, so the caller can carry on with its other checks.
double value(const Exposition& e, const char* name) {
  const auto v = e.value(name);
  EXPECT_TRUE(v.has_value()) << name;
  return v.value_or(-1);
}

class ProcessMetrics : public ::testing::Test {
 protected:
  // The registry member is already built when the constructor body runs, so it can be filled here,
  // and each test gets its own.
  ProcessMetrics() { platform::metrics::registerProcessMetrics(registry); }
  Registry registry;
};

TEST_F(ProcessMetrics, NamesAndTypesAreTheStandardOnes) {
  const Exposition e = scrape(registry);
  // Comparing the whole map makes an extra family fail as well as a missing or mistyped one.
  EXPECT_EQ(e.types, (std::map<std::string, std::string>{
                         {"process_resident_memory_bytes", "gauge"},
                         {"process_virtual_memory_bytes", "gauge"},
                         {"process_cpu_seconds_total", "counter"},
                         {"process_open_fds", "gauge"},
                         {"process_max_fds", "gauge"},
                         {"process_start_time_seconds", "gauge"},
                     }));
}

TEST_F(ProcessMetrics, MemoryAndStartAreThisProcesss) {
  // Touched pages count as resident.
  std::vector<char> block(32 << 20, 1);
  // Both memory figures are taken from this one scrape, so that they can be compared with each
  // other.
  const Exposition e = scrape(registry);
  const double resident = value(e, "process_resident_memory_bytes");
  EXPECT_GE(resident, static_cast<double>(block.size()));
  EXPECT_GE(value(e, "process_virtual_memory_bytes"), resident);
  // Reading the block after the scrape keeps it in use until the figures have been taken.
  EXPECT_EQ(block[block.size() / 2], 1);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = value(e, "process_start_time_seconds");
  // The second of slack allows for the start time and the current time being rounded differently.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600);  // this test process, not the system's boot
}

TEST_F(ProcessMetrics, DescriptorsFollowTheProcess) {
  const double before = value(scrape(registry), "process_open_fds");
  const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  // Comparing with the earlier count cancels out whatever descriptors the process, or the scrape
  // itself, has open each time.
  EXPECT_EQ(value(scrape(registry), "process_open_fds"), before + 1);
  close(extra);
  EXPECT_EQ(value(scrape(registry), "process_open_fds"), before);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(value(scrape(registry), "process_max_fds"), static_cast<double>(saved.rlim_cur));
  rlimit lower = saved;
  // The soft limit applies to the whole process. It can be lowered, and raised again up to the
  // hard limit, without privileges; the checks in between do not abort, so the saved value is put
  // back.
  lower.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  EXPECT_EQ(value(scrape(registry), "process_max_fds"), 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(ProcessMetrics, CpuTimeOnlyGrows) {
  double last = value(scrape(registry), "process_cpu_seconds_total");
  EXPECT_GE(last, 0);
  // volatile keeps the compiler from dropping the loop, which has to burn real CPU time.
  volatile unsigned sink = 0;
  for (int round = 0; round < 5; ++round) {
    for (unsigned i = 0; i < 20'000'000; ++i) sink = sink + i;
    const double now = value(scrape(registry), "process_cpu_seconds_total");
    // Two readings may be equal when the clock is coarse, so growth above zero is asked for only
    // after all five rounds.
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, 0);
}

}  // namespace
