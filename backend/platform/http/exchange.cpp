#include "platform/http/exchange.hpp"

#include <utility>

namespace platform::http {

namespace {

class SpareExchanges {
 public:
  static SpareExchanges& ofThisThread() {
    thread_local SpareExchanges spares;
    return spares;
  }
  std::unique_ptr<Exchange> take() {
    if (spares_.empty()) return std::make_unique<Exchange>();
    auto exchange = std::move(spares_.back());
    spares_.pop_back();
    return exchange;
  }
  void giveBack(std::unique_ptr<Exchange> exchange) {
    if (spares_.size() >= kKept) return;
    RequestReading& reading = exchange->reading;
    reading.parser.reset();
    exchange->request = Request{};
    AnswerWriting& answer = exchange->answer;
    answer.response = {};
    answer.serializer.reset();
    answer.body.reset();
    answer.sealed.reset();
    reading.buffer.clear();
    if (reading.buffer.capacity() > kBufferKept) reading.buffer.shrink_to_fit();
    exchange->stopDeadline = Clock::time_point::max();
    spares_.push_back(std::move(exchange));
  }

 private:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kBufferKept = 4096;
  std::vector<std::unique_ptr<Exchange>> spares_;
};

}  // namespace

std::unique_ptr<Exchange> takeExchange() {
  return SpareExchanges::ofThisThread().take();
}

void giveBackExchange(std::unique_ptr<Exchange> exchange) {
  SpareExchanges::ofThisThread().giveBack(std::move(exchange));
}

}  // namespace platform::http
