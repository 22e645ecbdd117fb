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
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : entries_) {
      if (auto alive = entry.session.lock()) live.push_back(std::move(alive));
    }
  }
  for (const auto& session : live) session->stop();
}

bool Connections::displaceOne() {
  using Displaceable = Session::Displaceable;
  std::shared_ptr<Session> chosen;
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      const Entry* oldest = nullptr;
      Displaceable found = Displaceable::None;
      for (const Entry& entry : entries_) {
        Displaceable d = entry.raw->displaceable();
        if (d == Displaceable::Fresh || (d == Displaceable::Idle && oldest == nullptr)) {
          oldest = &entry;
          found = d;
          if (d == Displaceable::Fresh) break;
        }
      }
      if (oldest == nullptr) return false;
      // Its own thread may take a request meanwhile: then the next is tried.
      if (oldest->raw->takeToDisplace(found)) {
        chosen = oldest->session.lock();
        break;
      }
    }
  }
  if (chosen) chosen->displace();  // else it is going already
  return true;
}

}  // namespace platform::http
