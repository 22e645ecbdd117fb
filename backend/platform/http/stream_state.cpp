#include "platform/http/stream_state.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "platform/http/delivery.hpp"
#include "platform/http/session.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

// The streams of one loop that have news for their connections. A writer
// that fills thousands of streams at once (an event for every subscriber)
// thus queues one step on each loop rather than one per stream, and the
// loop sends to them all in that step.
class ReadyStreams final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ReadyStreams(boost::asio::execution_context& context) : service(context) {}

  // Under the server's liveness lock, with the server alive: the loop runs.
  void add(std::shared_ptr<Session> session, LoopExecutor loop) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(session));
    if (queued_) return;
    boost::asio::post(loop, [this] { sendAll(); });
    queued_ = true;  // not when the post failed: the next one tries again
  }

 private:
  void sendAll() {
    std::vector<std::shared_ptr<Session>> ready;
    {
      std::lock_guard lock(mutex_);
      ready.swap(ready_);
      queued_ = false;
    }
    for (const auto& session : ready) session->streamWoken();
  }
  // The loop is gone: so are the connections it was to wake.
  void shutdown() override {
    std::vector<std::shared_ptr<Session>> ready;
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Session>> ready_;
  bool queued_ = false;  // a step that sends to them is on the loop's queue
};

StreamState::StreamState(std::weak_ptr<Session> session, LoopExecutor loop,
                         std::shared_ptr<ServerLiveness> liveness, std::size_t limit)
    : session_(std::move(session)),
      loop_(loop),
      ready_(boost::asio::use_service<ReadyStreams>(loop.context())),
      liveness_(std::move(liveness)),
      limit_(limit) {}

bool StreamState::write(std::string piece) {
  return put({std::move(piece), nullptr}, true) == Offered::Queued;
}

bool StreamState::write(SharedPiece piece) {
  return put({{}, std::move(piece)}, true) == Offered::Queued;
}

Offered StreamState::offer(std::string piece) {
  return put({std::move(piece), nullptr}, false);
}

Offered StreamState::offer(SharedPiece piece) {
  return put({{}, std::move(piece)}, false);
}

Offered StreamState::put(StreamPiece piece, bool endIfFull) {
  Offered offered = Offered::Queued;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return Offered::Ended;
    if (piece.size() == 0) return Offered::Queued;
    if (queued_ + piece.size() <= limit_) {
      queued_ += piece.size();
      queue_.push_back(std::move(piece));
    } else if (!endIfFull) {
      return Offered::Full;
    } else {
      // The client does not read what it was sent: its connection is closed.
      ended_ = overflowed_ = true;
      queue_.clear();
      queued_ = 0;
      offered = Offered::Ended;
    }
    // An end is told even to a connection that has yet to look: one that
    // waits for room looks only for an end.
    tell = !std::exchange(woken_, true) || ended_;
  }
  if (tell) wake();
  return offered;
}

void StreamState::close() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = woken_ = true;
  }
  wake();
}

void StreamState::end(std::string lastPiece) {
  endWith({std::move(lastPiece), nullptr});
}

void StreamState::end(SharedPiece lastPiece) {
  endWith({{}, std::move(lastPiece)});
}

void StreamState::endWith(StreamPiece lastPiece) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = cut_ = true;
    queue_.clear();
    queued_ = lastPiece.size();
    if (queued_ > 0) queue_.push_back(std::move(lastPiece));
    woken_ = true;
  }
  wake();
}

bool StreamState::closed() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool StreamState::released() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void StreamState::onClosed(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) return callbacks_.push_back(std::move(callback));
  }
  callback();
}

StreamState::Taken StreamState::take() {
  std::lock_guard lock(mutex_);
  Taken taken;
  taken.pieces.swap(queue_);
  queued_ = 0;
  taken.ended = ended_;
  taken.overflowed = overflowed_;
  taken.cut = std::exchange(cut_, false);
  woken_ = false;
  return taken;
}

void StreamState::stopTaking() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void StreamState::finish() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = ended_ = true;
    queue_.clear();
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      log::error("http: a stream's closing callback failed: {}", e.what());
    } catch (...) {
      log::error("http: a stream's closing callback failed");
    }
  }
}

// A stream whose connection or server has gone is over. Its callbacks run
// on its loop, not inside the writer's call; only once the server is gone,
// and its loops with it, do they run here.
void StreamState::wake() {
  if (reachSession(liveness_, session_, [this](Session&, std::shared_ptr<Session> self) {
        ready_.add(std::move(self), loop_);
      })) {
    return;
  }
  {
    std::lock_guard lock(liveness_->mutex);
    if (liveness_->alive) {
      try {
        boost::asio::post(loop_, [self = shared_from_this()] { self->finish(); });
        return;
      } catch (const std::exception& e) {
        log::error("http: a stream's end could not be queued: {}", e.what());
      }
    }
  }
  finish();
}

}  // namespace platform::http
