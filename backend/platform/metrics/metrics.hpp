#pragma once
// Counters, gauges and histograms with labels, and their text in the
// Prometheus exposition format (version 0.0.4). Written by hand: the format
// is small and Debian packages no client library for it.
//
// Counters and histograms sit on hot paths: each is split into shards on
// cache lines of their own, a thread adds to the shard it was given, and
// only a scrape sums them. Every update is a relaxed atomic add.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kShards = 16;

namespace detail {
// The shard of the calling thread: threads are dealt shards in turn.
std::size_t shardIndex() noexcept;
}  // namespace detail

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    shards_[detail::shardIndex()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  Shard shards_[kShards];
};

// A value that is set rather than counted; for rare updates.
class Gauge {
 public:
  void set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(double delta) noexcept;
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is added.
  explicit Histogram(std::vector<double> bounds);
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value) noexcept;

  struct Totals {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  Totals totals() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::atomic<std::uint64_t>* shard(std::size_t index) const noexcept {
    return cells_ + index * stride_;
  }

  std::vector<double> bounds_;
  std::size_t stride_;                 // cells per shard: buckets, +Inf, sum; whole lines
  std::atomic<std::uint64_t>* cells_;  // kShards * stride_, aligned to a cache line
};

// The metrics of one process (or one test): families in the order they were
// first asked for, each with its series. Asking again for a name and labels
// gives the same series; keep the reference rather than ask on a hot path.
// A name asked for with another type or other help is a programming error.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       const Labels& labels = {});
  // A gauge read at each scrape; nullopt leaves the sample out.
  void gaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                     std::function<std::optional<double>()> read);
  // The same for a total kept elsewhere (by the kernel, say) that only grows.
  void counterFunction(std::string_view name, std::string_view help, const Labels& labels,
                       std::function<std::optional<double>()> read);

  // Every family in the text exposition format.
  std::string render() const;

 private:
  struct Family;
  struct Series;
  Series& series(std::string_view name, std::string_view help, std::string_view type,
                 const Labels& labels);

  mutable std::mutex mutex_;
  std::deque<Family> families_;
};

// The content type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
