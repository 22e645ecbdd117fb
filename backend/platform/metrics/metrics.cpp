/*
 * Keeps counters, gauges and histograms that many threads update, and renders them as Prometheus
 * text. The registry finds or creates a series by family name and labels under its mutex; callers
 * then update the returned object through atomics, without that lock. Counters and histograms are
 * split into shards, a thread staying with one, and the shards are summed only on reading.
 * Rendering takes the registry's mutex again and writes the families with their series, reading
 * live values or calling the registered functions as it goes.
 */
#include "platform/metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>
#include <variant>

namespace platform::metrics {

namespace detail {

std::size_t shardIndex() noexcept {
  static std::atomic<std::size_t> next{0};
  // Each thread takes the next number once, on its first call, and keeps it. With more threads
  // than kShards the numbers wrap round and threads share a shard, so its cells still need atomic
  // updates.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

}  // namespace detail

namespace {

constexpr std::size_t kLine = 64 / sizeof(std::atomic<std::uint64_t>);  // cells per cache line

// Go's strconv formatting that Prometheus reads: shortest round trip, and
// its own words for the infinities and NaN.
void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// Label values escape backslash, double quote and line feed; help text the
// first and the last.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// The extra pair comes last and carries a histogram's bound: a label code="200" with le 0.5 gives
// {code="200",le="0.5"}. With no pair at all, not even the braces are written.
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  const auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out.push_back('"');
  };
  for (const auto& [name, value] : labels) one(name, value);
  if (!extraName.empty()) one(extraName, extraValue);
  out.push_back('}');
}

}  // namespace

// Not a snapshot: the shards are read one after another, so an increment made meanwhile may or may
// not be counted.
std::uint64_t Counter::value() const noexcept {
  std::uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.value.load(std::memory_order_relaxed);
  return total;
}

void Gauge::add(double delta) noexcept {
  value_.fetch_add(delta, std::memory_order_relaxed);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      stride_((bounds_.size() + 2 + kLine - 1) / kLine * kLine),
      cells_(static_cast<std::atomic<std::uint64_t>*>(::operator new (
          kShards* stride_ * sizeof(std::atomic<std::uint64_t>), std::align_val_t{64}))) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end())) {
    throw std::invalid_argument("histogram bounds must ascend");
  }
  // The memory is raw, so each atomic is constructed in place. Zero bits also read as 0.0, which
  // makes the sum cell start right.
  for (std::size_t i = 0; i < kShards * stride_; ++i)
    new (cells_ + i) std::atomic<std::uint64_t>(0);
}

Histogram::~Histogram() {
  ::operator delete (cells_, std::align_val_t{64});
}

void Histogram::observe(double value) noexcept {
  std::atomic<std::uint64_t>* cells = shard(detail::shardIndex());
  // The first bound not below the value, so a bound includes its own value: with bounds 1 and 5, a
  // 5 lands in bucket 1 and a 7 in bucket 2, the one past the last bound.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  cells[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum's bits in the shard's last used cell; only this shard's threads touch it.
  std::atomic<std::uint64_t>& sum = cells[bounds_.size() + 1];
  std::uint64_t old = sum.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the addition is redone on the current sum and no thread's
  // share is lost.
  while (!sum.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + value),
      std::memory_order_relaxed)) {
  }
}

Histogram::Totals Histogram::totals() const {
  Totals totals;
  totals.cumulative.assign(bounds_.size() + 1, 0);
  for (std::size_t s = 0; s < kShards; ++s) {
    const std::atomic<std::uint64_t>* cells = shard(s);
    for (std::size_t b = 0; b <= bounds_.size(); ++b) {
      totals.cumulative[b] += cells[b].load(std::memory_order_relaxed);
    }
    // Read apart from the buckets, so the sum may be slightly ahead of or behind the counts while
    // observations arrive.
    totals.sum += std::bit_cast<double>(cells[bounds_.size() + 1].load(std::memory_order_relaxed));
  }
  // Counts per bucket summed into counts up to each bound: monotonic by construction,
  // even while observations arrive.
  for (std::size_t b = 1; b < totals.cumulative.size(); ++b) {
    totals.cumulative[b] += totals.cumulative[b - 1];
  }
  return totals;
}

// A new series holds the first alternative, a null Counter pointer, which stands for "no metric
// yet".
struct Registry::Series {
  Labels labels;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::function<std::optional<double>()>>
      value;
};

struct Registry::Family {
  std::string name;
  std::string help;
  std::string type;
  std::deque<Series> series;  // stable addresses
};

// Defined here, where Family and Series are complete types.
Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or adds the family, then the series with equal labels. The callers hold mutex_. One name
// keeps one type and help text; asking with others throws.
Registry::Series& Registry::series(std::string_view name, std::string_view help,
                                   std::string_view type, const Labels& labels) {
  auto family = std::find_if(families_.begin(), families_.end(),
                             [&](const Family& f) { return f.name == name; });
  if (family == families_.end()) {
    families_.push_back({std::string(name), std::string(help), std::string(type), {}});
    family = std::prev(families_.end());
  } else if (family->type != type || family->help != help) {
    throw std::logic_error("metric " + std::string(name) + " asked for with another type or help");
  }
  for (Series& s : family->series) {
    if (s.labels == labels) return s;
  }
  return family->series.emplace_back(Series{labels, {}});
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, "counter", labels);
  // Index 0 alone does not tell a new series from an existing counter, so the pointer is tested
  // too.
  if (s.value.index() == 0 && !std::get<0>(s.value)) s.value = std::make_unique<Counter>();
  return *std::get<std::unique_ptr<Counter>>(s.value);
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, "gauge", labels);
  // Within a gauge family index 0 can only mean a new series, as the type check keeps counters
  // out.
  if (s.value.index() == 0) s.value = std::make_unique<Gauge>();
  return *std::get<std::unique_ptr<Gauge>>(s.value);
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::vector<double> bounds, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, "histogram", labels);
  // The bounds count only when the series is created; later calls with the same labels get the
  // existing histogram and their bounds are ignored.
  if (s.value.index() == 0) s.value = std::make_unique<Histogram>(std::move(bounds));
  return *std::get<std::unique_ptr<Histogram>>(s.value);
}

void Registry::gaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                             std::function<std::optional<double>()> read) {
  std::lock_guard lock(mutex_);
  // Registering again under the same labels replaces the earlier function.
  series(name, help, "gauge", labels).value = std::move(read);
}

void Registry::counterFunction(std::string_view name, std::string_view help, const Labels& labels,
                               std::function<std::optional<double>()> read) {
  std::lock_guard lock(mutex_);
  series(name, help, "counter", labels).value = std::move(read);
}

std::string Registry::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const Family& family : families_) {
    out += "# HELP " + family.name + " ";
    appendEscaped(out, family.help, false);
    out += "\n# TYPE " + family.name + " " + family.type + "\n";
    for (const Series& s : family.series) {
      if (const auto* counter = std::get_if<std::unique_ptr<Counter>>(&s.value)) {
        out += family.name;
        appendLabels(out, s.labels);
        fmt::format_to(std::back_inserter(out), " {}\n", (*counter)->value());
      } else if (const auto* gauge = std::get_if<std::unique_ptr<Gauge>>(&s.value)) {
        out += family.name;
        appendLabels(out, s.labels);
        out.push_back(' ');
        appendValue(out, (*gauge)->value());
        out.push_back('\n');
      } else if (const auto* read = std::get_if<std::function<std::optional<double>()>>(&s.value)) {
        // Runs with mutex_ held, so a slow function delays registration and other renders.
        const std::optional<double> value = (*read)();
        // No value leaves out this sample; the family's HELP and TYPE lines stay.
        if (!value) continue;
        out += family.name;
        appendLabels(out, s.labels);
        out.push_back(' ');
        appendValue(out, *value);
        out.push_back('\n');
      } else {
        const Histogram& histogram = *std::get<std::unique_ptr<Histogram>>(s.value);
        const Histogram::Totals totals = histogram.totals();
        const auto& bounds = histogram.bounds();
        for (std::size_t b = 0; b <= bounds.size(); ++b) {
          std::string le;
          // The round past the last bound writes the +Inf bucket.
          appendValue(le, b < bounds.size() ? bounds[b] : INFINITY);
          out += family.name + "_bucket";
          appendLabels(out, s.labels, "le", le);
          fmt::format_to(std::back_inserter(out), " {}\n", totals.cumulative[b]);
        }
        out += family.name + "_sum";
        appendLabels(out, s.labels);
        out.push_back(' ');
        appendValue(out, totals.sum);
        out += "\n" + family.name + "_count";
        appendLabels(out, s.labels);
        // Taken from the same totals as the +Inf bucket, so the two always agree.
        fmt::format_to(std::back_inserter(out), " {}\n", totals.cumulative.back());
      }
    }
  }
  return out;
}

}  // namespace platform::metrics
