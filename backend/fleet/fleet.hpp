#pragma once
// Replicas on one PostgreSQL share one harvest. One of them, the harvester,
// holds an advisory lock on a connection of its own, runs the cycles and
// writes each publication to the store with a NOTIFY; the others follow:
// they LISTEN, read it and publish it as their own, with the same id, bytes
// and entity tags, so that a reader may go from one replica to another. The
// others try the lock at each of their cycles, so that one takes over within
// a cycle when the harvester's connection ends. A replica that cannot reach
// the store serves what it has, and after a few cycles without a
// publication harvests alone until the store is back.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "platform/json/writer.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/store/database.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

class Fleet final : public HarvestTurn {
 public:
  enum class Role { Follower, Harvester, Alone };

  struct Inputs {
    Publications& publications;
    platform::store::Address address;                // a PostgreSQL one
    platform::metrics::Registry* metrics = nullptr;  // none: nothing shown
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    // Cycles without a publication and without the store before this
    // replica harvests alone.
    int cyclesBeforeAlone = 3;
    // The longest the follower's thread waits on its socket at once, and
    // between attempts to reach the store.
    std::chrono::milliseconds listenWait{std::chrono::seconds(1)};
    std::chrono::seconds connectTimeout{std::chrono::seconds(5)};
  };
  explicit Fleet(Inputs inputs);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts following: the latest stored publication is read at once. Only
  // once every part has added its documents.
  void start();
  // Ends the follower's thread; nothing is published from the store after it.
  void stop();

  bool harvestsNow() override;
  void harvested(const Publication& publication) override;

  Role role() const { return role_.load(std::memory_order_relaxed); }
  // The health section: the role, and the current publication and its age.
  void writeHealth(platform::json::Writer& out) const;

 private:
  void follow();
  void catchUp(platform::store::Database& db);
  bool tryLock();
  bool askLock();
  void dropLock();
  void become(Role role);

  Inputs inputs_;
  std::atomic<Role> role_{Role::Follower};
  // Held by each change of role, and by the follower's thread from its last
  // look at the role to the end of its publishing: nothing from the store is
  // published once this replica harvests.
  std::mutex turning_;
  // The refresh task's alone: the connection that holds the lock, and the
  // count of cycles without the store or a publication.
  std::unique_ptr<platform::store::Database> lockHolder_;
  int quietCycles_ = 0;
  std::uint64_t followedBefore_ = 0;
  // Publications taken from the store, counted by the follower's thread.
  std::atomic<std::uint64_t> followed_{0};
  // Set when this replica starts following again: its thread catches up.
  std::atomic<bool> catchUpWanted_{false};

  std::mutex stopMutex_;
  bool stopping_ = false;
  std::thread follower_;
};

// "follower", "harvester", "alone": in health answers and metric labels.
std::string_view nameOf(Fleet::Role role);

}  // namespace dealfeed
