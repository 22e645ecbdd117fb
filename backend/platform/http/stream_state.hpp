#pragma once
// The queue of an answer that streams, which its writers fill from any
// thread and its connection takes from on its loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/http/server_shared.hpp"

namespace platform::http {

class Session;

class StreamState final : public StreamChannel {
 public:
  StreamState(std::weak_ptr<Session> session, std::shared_ptr<ServerLiveness> liveness,
              std::size_t limit)
      : session_(std::move(session)), liveness_(std::move(liveness)), limit_(limit) {}

  bool write(std::string piece) override;
  Offered offer(std::string piece) override;
  void close() override;
  void end(std::string lastPiece) override;
  bool closed() const override;
  void onClosed(std::function<void()> callback) override;

  // The connection's side, on its loop.
  struct Taken {
    std::vector<std::string> pieces;
    bool ended = false;
    bool overflowed = false;
    bool cut = false;  // what the connection framed and has not begun to send is dropped
  };
  Taken take();
  void stopTaking();  // takes no more pieces
  void finish();      // it is over: the callbacks run

 private:
  Offered put(std::string piece, bool endIfFull);
  void wake();

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::size_t queued_ = 0;  // bytes
  bool ended_ = false;
  bool overflowed_ = false;
  bool cut_ = false;
  bool finished_ = false;
  bool woken_ = false;  // the connection has been told of pieces it has not taken yet
  std::vector<std::function<void()>> callbacks_;
  const std::weak_ptr<Session> session_;
  const std::shared_ptr<ServerLiveness> liveness_;
  const std::size_t limit_;
};

}  // namespace platform::http
