#include "fleet/fleet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "fleet/listener.hpp"
#include "fleet/shared_store.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace store = platform::store;
namespace log = platform::log;
namespace json = platform::json;

namespace {

std::string clean(const std::exception& e) {
  return log::escapeControls(e.what());
}

// The fleet's connections with libpq's keep-alives and a bound on
// unacknowledged data, where the address does not set them: a harvester whose
// database went silent (a host down, the network cut) must find out in
// seconds, not when TCP gives up after many minutes.
store::Address watched(store::Address address) {
  std::string& target = address.target;
  for (const char* option : {"keepalives_idle=10", "keepalives_interval=5", "keepalives_count=3",
                             "tcp_user_timeout=20000"}) {
    const std::string_view name(option, std::string_view(option).find('='));
    if (target.find(std::string(name) + "=") != std::string::npos) continue;
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += option;
  }
  return address;
}

double ageOf(const Publication& publication, const platform::sys::Clock& clock) {
  return std::chrono::duration<double>(clock.steadyNow() - publication.publishedSince).count();
}

}  // namespace

std::string_view nameOf(Fleet::Role role) {
  switch (role) {
    case Fleet::Role::Follower:
      return "follower";
    case Fleet::Role::Harvester:
      return "harvester";
    case Fleet::Role::Alone:
      return "alone";
  }
  return "unknown";
}

Fleet::Fleet(Inputs inputs) : inputs_(std::move(inputs)) {
  inputs_.address = watched(std::move(inputs_.address));
  if (inputs_.metrics == nullptr) return;
  for (Role each : {Role::Follower, Role::Harvester, Role::Alone}) {
    inputs_.metrics->gaugeFunction(
        "dealfeed_fleet_role", "This replica's part in the shared harvest: 1 for the current.",
        {{"role", std::string(nameOf(each))}},
        [this, each] { return std::optional<double>(role() == each ? 1.0 : 0.0); });
  }
  inputs_.metrics->gaugeFunction(
      "dealfeed_fleet_publication_age_seconds",
      "Seconds since this replica put out its current publication, its own or the harvester's.", {},
      [this]() -> std::optional<double> {
        const auto current = inputs_.publications.load();
        if (!current) return std::nullopt;
        return ageOf(*current, *inputs_.clock);
      });
}

Fleet::~Fleet() {
  stop();
}

void Fleet::stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  if (follower_.joinable()) follower_.join();
}

void Fleet::start() {
  follower_ = std::thread([this] { follow(); });
}

void Fleet::become(Role role) {
  std::lock_guard lock(turning_);
  role_.store(role, std::memory_order_relaxed);
  if (role == Role::Follower) catchUpWanted_.store(true);
}

void Fleet::dropLock() {
  lockHolder_.reset();  // the server lets the lock go with the connection
}

bool Fleet::tryLock() {
  if (lockHolder_) {
    // The server may have restarted since the last cycle: its lock is gone
    // with it, and a new connection may take it now rather than a cycle later.
    try {
      return askLock();
    } catch (const store::StoreError&) {
      dropLock();
    }
  }
  lockHolder_ = store::open(inputs_.address, {.busyTimeout = inputs_.connectTimeout});
  // And the server lets the lock go as soon as it finds this side silent,
  // so that another takes over.
  lockHolder_->executeScript(
      "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 5; "
      "SET tcp_keepalives_count = 3");
  fleet::migrateSharedStore(*lockHolder_);
  return askLock();
}

bool Fleet::askLock() {
  bool held = false;
  lockHolder_->execute("SELECT pg_try_advisory_lock(CAST(?1 AS BIGINT))",
                       {static_cast<std::int64_t>(fleet::kHarvestLock)},
                       [&](const store::Row& row) { held = row.integer(0) != 0; });
  return held;
}

bool Fleet::harvestsNow() {
  const Role was = role();
  if (was == Role::Harvester) {
    try {
      lockHolder_->execute("SELECT 1");
      return true;
    } catch (const store::StoreError& e) {
      log::warn("fleet: the connection that held the harvest is lost ({}); following", clean(e));
      dropLock();
      become(Role::Follower);
    }
  }
  bool reached = false, held = false;
  try {
    held = tryLock();
    reached = true;
  } catch (const store::StoreError& e) {
    dropLock();
    if (was != Role::Alone) log::debug("fleet: the store is out of reach: {}", clean(e));
  }
  if (held) {
    if (was == Role::Alone) log::warn("fleet: the store is back; stops harvesting alone");
    log::info("fleet: this replica harvests for the fleet");
    become(Role::Harvester);
    quietCycles_ = 0;
    return true;
  }
  if (reached) {
    if (was == Role::Alone) {
      log::warn("fleet: the store is back; stops harvesting alone and follows the harvester");
    }
    if (was != Role::Follower) become(Role::Follower);
    quietCycles_ = 0;
    return false;
  }
  if (was == Role::Alone) return true;
  // Out of reach: what the follower has is served until a few cycles have
  // brought nothing new.
  const std::uint64_t followed = followed_.load();
  if (followed != followedBefore_) {
    followedBefore_ = followed;
    quietCycles_ = 0;
  }
  if (++quietCycles_ < inputs_.cyclesBeforeAlone) return false;
  log::warn("fleet: no store and no publication for {} cycles; harvesting alone", quietCycles_);
  become(Role::Alone);
  return true;
}

void Fleet::harvested(const Publication& publication) {
  if (role() != Role::Harvester || !lockHolder_) return;
  try {
    fleet::writeShared(*lockHolder_, publication);
  } catch (const store::StoreError& e) {
    // Another may hold the lock by now: this one stops writing at once.
    log::warn("fleet: writing publication {} failed ({}); following", publication.id, clean(e));
    dropLock();
    become(Role::Follower);
  }
}

void Fleet::follow() {
  std::unique_ptr<fleet::Listener> listener;
  std::unique_ptr<store::Database> reader;
  bool lost = false;
  const auto stopping = [this] {
    std::lock_guard lock(stopMutex_);
    return stopping_;
  };
  while (!stopping()) {
    try {
      if (!listener) {
        // LISTEN before reading, so that nothing written between the two is missed.
        listener = std::make_unique<fleet::Listener>(inputs_.address, fleet::kChannel,
                                                     inputs_.connectTimeout);
        reader = store::open(inputs_.address, {.busyTimeout = inputs_.connectTimeout});
        fleet::migrateSharedStore(*reader);
        if (lost) log::info("fleet: following the store again");
        lost = false;
        catchUp(*reader);
      }
      const fleet::Listener::Heard heard = listener->wait(inputs_.listenWait);
      if (heard == fleet::Listener::Heard::Lost) {
        throw store::StoreError(inputs_.address.redacted + ": the listening connection is lost");
      }
      if (heard == fleet::Listener::Heard::Notified || catchUpWanted_.exchange(false)) {
        catchUp(*reader);
      }
    } catch (const store::StoreError& e) {
      if (!lost) log::warn("fleet: cannot follow the store: {}", clean(e));
      lost = true;
      listener.reset();
      reader.reset();
      std::this_thread::sleep_for(inputs_.listenWait);
    }
  }
}

void Fleet::catchUp(store::Database& db) {
  // A harvester has its own; one alone goes on with its own until a cycle
  // finds the store again.
  if (role() != Role::Follower) return;
  const std::vector<std::string> ids = fleet::sharedIds(db);
  if (ids.empty()) return;
  const auto current = inputs_.publications.load();
  // Those after the current one, one by one; else the latest alone, made
  // with the one before it as its parts' previous publication.
  std::size_t from = ids.size() - 1;
  std::optional<Harvest> before;
  const auto found = current ? std::find(ids.begin(), ids.end(), current->id) : ids.end();
  if (found != ids.end()) {
    from = static_cast<std::size_t>(found - ids.begin()) + 1;
  }
  for (std::size_t i = from; i < ids.size(); ++i) {
    if (role() != Role::Follower) return;
    std::optional<Harvest> harvest = fleet::readShared(db, ids[i]);
    if (!harvest) continue;
    if (i == from && found == ids.end()) {
      // This replica's own, harvested alone, is newer: the next one will do.
      if (current && harvest->publishedAt < current->publishedAt) return;
    }
    // The one it follows where it is not the one published here before it:
    // one missed, or a harvester that took over before it read the last.
    const std::string publishedBefore = before ? before->id : current ? current->id : "";
    if (!harvest->previousId.empty() && harvest->previousId != publishedBefore) {
      before = fleet::readShared(db, harvest->previousId);
    }
    const std::string id = harvest->id;
    const Harvest* previous = before ? &*before : nullptr;
    // Checked again past the reads: the cycle may have taken the harvest
    // while they ran, and then publishes its own.
    std::lock_guard lock(turning_);
    if (role() != Role::Follower) return;
    if (inputs_.publications.publishAs(*harvest, previous)) {
      followed_.fetch_add(1);
      log::info("fleet: published {} from the harvester", id);
    }
    before = std::move(harvest);
  }
}

void Fleet::writeHealth(json::Writer& out) const {
  out.beginObject();
  out.key("role");
  out.string(nameOf(role()));
  const auto current = inputs_.publications.load();
  out.key("publication");
  current ? out.string(current->id) : out.null();
  out.key("publication_age_seconds");
  current ? out.int64(static_cast<std::int64_t>(std::floor(ageOf(*current, *inputs_.clock))))
          : out.null();
  out.endObject();
}

}  // namespace dealfeed
