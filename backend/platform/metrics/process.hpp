#pragma once
// The process series every Prometheus client library exports, under the same
// names and meanings, read from /proc at each scrape: memory, CPU time,
// descriptors, start time.

#include "platform/metrics/metrics.hpp"

namespace platform::metrics {

// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_max_fds and
// process_start_time_seconds, for the calling process.
void registerProcessMetrics(Registry& registry);

}  // namespace platform::metrics
