#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace utils {

// Calls for one key that overlap share one call: the first caller starts it,
// those who come while it runs wait as its waiters, and whoever ends the call
// takes them all at once. A caller who comes after the end starts a new call.
// Any thread may join or end; keys are spread over locks of their own, so
// callers of different keys rarely meet on one.
template <class Key, class Waiter, class Hash = std::hash<Key>>
class SingleFlight {
 public:
  // Adds `waiter` to the call for `key`. True when no call was under way: the
  // caller must then start one and, when it is over, end() it.
  bool join(const Key& key, Waiter waiter) {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto [call, started] = shard.calls.try_emplace(key);
    call->second.push_back(std::move(waiter));
    return started;
  }

  // Ends the call for `key` and hands over its waiters in the order they
  // came, the starter first. Empty when no call for `key` was under way.
  std::vector<Waiter> end(const Key& key) {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto call = shard.calls.find(key);
    if (call == shard.calls.end()) return {};
    std::vector<Waiter> waiters = std::move(call->second);
    shard.calls.erase(call);
    return waiters;
  }

  // Waiters of the call for `key`, the starter included; 0 when none is under way.
  std::size_t waiters(const Key& key) const {
    const Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto call = shard.calls.find(key);
    return call == shard.calls.end() ? 0 : call->second.size();
  }

  // Calls under way now.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.calls.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, std::vector<Waiter>, Hash> calls;
  };

  // std::hash of an integer is the integer: the high bits of a multiplied hash
  // spread neighbouring keys (topic ids) over the shards.
  static std::size_t shardIndex(const Key& key) {
    return (static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >> 60;
  }
  Shard& shardOf(const Key& key) { return shards_[shardIndex(key)]; }
  const Shard& shardOf(const Key& key) const { return shards_[shardIndex(key)]; }
  static_assert(kShards == 16, "shardOf takes the top four bits");

  std::array<Shard, kShards> shards_;
};

}  // namespace utils
