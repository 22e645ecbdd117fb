#pragma once
// The queue of an answer that streams, which its writers fill from any
// thread and its connection takes from on its loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/http/server_shared.hpp"

namespace platform::http {

class Session;
class ReadyStreams;

// One piece a writer queued: its own bytes, or bytes it shares with other streams.
struct StreamPiece {
  std::string own;
  SharedPiece shared;

  std::string_view text() const { return shared ? std::string_view(*shared) : own; }
  std::size_t size() const { return text().size(); }
};

class StreamState final : public StreamChannel, public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(std::weak_ptr<Session> session, LoopExecutor loop,
              std::shared_ptr<ServerLiveness> liveness, std::size_t limit);

  bool write(std::string piece) override;
  bool write(SharedPiece piece) override;
  Offered offer(std::string piece) override;
  Offered offer(SharedPiece piece) override;
  void close() override;
  void end(std::string lastPiece) override;
  void end(SharedPiece lastPiece) override;
  bool closed() const override;
  bool released() const override;
  void onClosed(std::function<void()> callback) override;

  // The connection's side, on its loop.
  struct Taken {
    std::vector<StreamPiece> pieces;
    bool ended = false;
    bool overflowed = false;
    bool cut = false;  // what the connection framed and has not begun to send is dropped
  };
  Taken take();
  void stopTaking();  // takes no more pieces
  // The connection has let go of it (closed, or gone on to its next
  // request): it is released, and the callbacks run.
  void finish();

 private:
  Offered put(StreamPiece piece, bool endIfFull);
  void endWith(StreamPiece lastPiece);
  void wake();

  mutable std::mutex mutex_;
  std::vector<StreamPiece> queue_;
  std::size_t queued_ = 0;  // bytes
  bool ended_ = false;
  bool overflowed_ = false;
  bool cut_ = false;
  bool finished_ = false;
  bool woken_ = false;  // the connection has been told of pieces it has not taken yet
  std::vector<std::function<void()>> callbacks_;
  const std::weak_ptr<Session> session_;
  const LoopExecutor loop_;
  ReadyStreams& ready_;  // its loop's
  const std::shared_ptr<ServerLiveness> liveness_;
  const std::size_t limit_;
};

}  // namespace platform::http
