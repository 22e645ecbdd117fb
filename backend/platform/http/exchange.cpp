/*
 * Recycles per-request state through a last-in, first-out list on each thread, and keeps the byte
 * accounts of a streamed answer. A returned exchange is reset before it is stored, so one taken
 * later needs no cleaning. Stream output is a run of parts whose running totals let it be extended
 * or cut at a byte position without touching the shared pieces.
 */
#include "platform/http/exchange.hpp"

#include <algorithm>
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
    // With the list full, the parameter still owns the exchange and frees it on return.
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
    // clear() keeps the allocation, so a buffer grown past 4096 bytes is freed here; otherwise 64
    // spares could each hold on to the room of their largest request.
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

void StreamOutput::appendOwn(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t at = framing.size();
  framing += bytes;
  // Extends the last part only when it ends exactly where these bytes start. After a shared piece,
  // or after cutAt has shortened the part, a new one is needed. Own 100 bytes, shared 50, own 2
  // gives totals 100, 150, 152, the last part being framing's [100, 102).
  if (!parts.empty() && !parts.back().shared && parts.back().end == at) {
    parts.back().end += bytes.size();
    parts.back().upTo += bytes.size();
    return;
  }
  parts.push_back(Part{nullptr, at, at + bytes.size(), framed() + bytes.size()});
}

void StreamOutput::appendShared(SharedPiece piece) {
  const std::size_t size = piece->size();
  if (size == 0) return;
  parts.push_back(Part{std::move(piece), 0, size, framed() + size});
}

void StreamOutput::cutAt(std::size_t at) {
  // Drops parts that start at or after the cut. With totals 100, 150, 152, a cut at 150 removes
  // the third part and leaves the second whole.
  while (!parts.empty() && parts.back().upTo - (parts.back().end - parts.back().begin) >= at) {
    parts.pop_back();
  }
  if (!parts.empty() && parts.back().upTo > at) {
    Part& last = parts.back();
    last.end -= last.upTo - at;
    last.upTo = at;
  }
}

void StreamOutput::clear() {
  framing.clear();
  parts.clear();
  next = 0;
  sent = 0;
  ends.clear();
}

void StreamOutput::release() {
  clear();
  // clear() keeps capacity; swapping with an empty temporary hands the memory back.
  std::string().swap(framing);
  std::vector<Part>().swap(parts);
  std::vector<std::size_t>().swap(ends);
}

void StreamingAnswer::takeOver(Exchange& x) {
  // RequestFields declares no move, so moving the request with its loan in place would copy the
  // lent fields.
  x.request.fields = RequestFields{};  // lent by the parser, which stays with `x`
  request = std::move(x.request);
  x.request = Request{};
  received = x.received;
  status = std::exchange(x.status, 0);
  // max() stands for no deadline, so the minimum keeps whichever one is set, or the earlier of
  // two.
  stopDeadline = std::min(stopDeadline, x.stopDeadline);
}

std::unique_ptr<Exchange> takeExchange() {
  return SpareExchanges::ofThisThread().take();
}

void giveBackExchange(std::unique_ptr<Exchange> exchange) {
  SpareExchanges::ofThisThread().giveBack(std::move(exchange));
}

}  // namespace platform::http
