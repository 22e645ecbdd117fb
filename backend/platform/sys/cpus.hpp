#pragma once
// How many CPUs this process may run on, for sizing thread pools: the
// affinity mask, which taskset and cgroup cpusets narrow, not the machine's count.

#include <sched.h>

#include <algorithm>

namespace platform::sys {

// At least 1.
inline unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace platform::sys
