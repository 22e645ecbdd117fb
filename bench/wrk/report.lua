-- wrk script of the harness: prints one JSON line of figures when the run
-- ends. With BENCH_PATHS set (paths separated by spaces), each thread walks
-- that list from its own starting point instead of repeating one request.

local paths = {}
for p in (os.getenv("BENCH_PATHS") or ""):gmatch("%S+") do
  paths[#paths + 1] = p
end

if #paths > 0 then
  local next_index = 1
  local thread_count = 0

  function setup(thread)
    thread_count = thread_count + 1
    thread:set("first", thread_count)
  end

  function init()
    next_index = (first or 1) * 7919 % #paths + 1
  end

  function request()
    local path = paths[next_index]
    next_index = next_index % #paths + 1
    return wrk.format("GET", path)
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"bytes":%d,' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
    '"latency_us":{"p50":%d,"p99":%d,"max":%d,"mean":%.1f}}\n',
    summary.requests, summary.duration, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max, latency.mean))
end
