/*
 * Keeps the list of live connections and picks which of them to end when the server stops, the
 * connection cap is reached or private answer bodies pass their bound. One mutex guards the list,
 * and new entries go to its end, so the searches meet the oldest first. Sessions are chosen under
 * the lock but told to stop or close after it, each then acting on its own loop.
 */
#include "platform/http/server_shared.hpp"

#include <utility>
#include <vector>

#include "platform/http/session.hpp"

namespace platform::http {

std::optional<Connections::Position> Connections::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  return entries_.insert(entries_.end(), Entry{session, session.get()});
}

void Connections::remove(Position where) {
  std::lock_guard lock(mutex_);
  entries_.erase(where);
}

void Connections::stopAll() {
  // Declared outside the lock: dropping a last reference here runs the session's destructor, which
  // calls remove() and would deadlock on the mutex.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the copying, so a session being added is either in the copy or
    // turned away by add().
    stopping_ = true;
    for (const auto& entry : entries_) {
      if (auto alive = entry.session.lock()) live.push_back(std::move(alive));
    }
  }
  for (const auto& session : live) session->stop();
}

bool Connections::displaceOne(std::chrono::steady_clock::duration stalledAfter) {
  using Displaceable = Session::Displaceable;
  const auto stalledBefore = (std::chrono::steady_clock::now() - stalledAfter).time_since_epoch();
  std::shared_ptr<Session> chosen;
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      const Entry* fresh = nullptr;
      const Entry* idle = nullptr;
      const Entry* stalled = nullptr;
      // With now at 100 s and stalledAfter 5 s, this starts at 95; writers at 97, 94 and 90 lower
      // it to 94, then 90, and the last is chosen.
      auto stalledSince = stalledBefore.count();
      for (const Entry& entry : entries_) {
        Displaceable d = entry.raw->displaceable();
        if (d == Displaceable::Fresh) {
          fresh = &entry;
          break;
        }
        if (d == Displaceable::Idle && idle == nullptr) idle = &entry;
        if (d == Displaceable::Writing && idle == nullptr) {
          const auto since = entry.raw->progressAt();
          if (since <= stalledSince) {
            stalled = &entry;
            stalledSince = since;
          }
        }
      }
      const Entry* oldest = fresh ? fresh : idle ? idle : stalled;
      if (oldest == nullptr) return false;
      const Displaceable found = fresh  ? Displaceable::Fresh
                                 : idle ? Displaceable::Idle
                                        : Displaceable::Writing;
      // Its own thread may move it on meanwhile: then the next is tried.
      if (oldest->raw->takeToDisplace(found)) {
        chosen = oldest->session.lock();
        break;
      }
    }
  }
  if (chosen) chosen->displace();  // else it is going already
  return true;
}

void Connections::closeSlowestHolders(const Session* except, std::atomic<std::size_t>& held,
                                      std::size_t limit) {
  std::vector<std::shared_ptr<Session>> chosen;
  {
    std::lock_guard lock(mutex_);
    while (held.load() > limit) {
      const Entry* slowest = nullptr;
      for (const Entry& entry : entries_) {
        if (entry.raw == except || entry.raw->bodyHeld() == 0) continue;
        if (slowest == nullptr || entry.raw->progressAt() < slowest->raw->progressAt()) {
          slowest = &entry;
        }
      }
      // The caller may be the only holder left, so the total can stay above the limit.
      if (slowest == nullptr) break;
      // Its bytes count no more from now: the close that frees them is on its way.
      slowest->raw->releaseBody();
      if (auto session = slowest->session.lock()) chosen.push_back(std::move(session));
    }
  }
  for (const auto& session : chosen) session->displace();
}

}  // namespace platform::http
