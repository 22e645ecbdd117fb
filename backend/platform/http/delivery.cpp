#include "platform/http/delivery.hpp"

#include "platform/http/session.hpp"
#include "platform/http/stream_state.hpp"

namespace platform::http {

thread_local const Delivery* Delivery::handlingHere = nullptr;

void Delivery::deliver(Response response) {
  if (handlingHere == this) {
    // Inside the handler, on its loop: the connection is alive and the server runs.
    return raw_->answer(std::move(response));
  }
  reachSession(liveness_, session_, [&](Session& target, std::shared_ptr<Session> self) {
    target.answerFromAfar(std::move(self), std::move(response));
  });
}

Stream Delivery::stream(Response head) {
  auto state = std::make_shared<StreamState>(session_, loop_, liveness_, streamLimit_);
  if (handlingHere == this) {
    raw_->beginStream(std::move(head), state);
  } else if (!reachSession(liveness_, session_,
                           [&](Session& target, std::shared_ptr<Session> self) {
                             target.streamFromAfar(std::move(self), std::move(head), state);
                           })) {
    state->finish();  // outside the liveness lock: its callbacks may write to other streams
  }
  return Stream(std::move(state));
}

}  // namespace platform::http
