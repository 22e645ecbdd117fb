#include "platform/client/socket_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace platform::client::detail {

namespace asio = boost::asio;

SocketBridge::SocketBridge(asio::io_context& io, std::function<void()> collectDone)
    : io_(io), collectDone_(std::move(collectDone)), timer_(io), watches_(io) {}

void SocketBridge::attach(CURLM* multi) {
  multi_ = multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &SocketBridge::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &SocketBridge::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

void SocketBridge::adopt(int fd) {
  watches_.add(fd).ours = true;
}

void SocketBridge::stop() {
  multi_ = nullptr;
  due_.reset();
  timer_.cancel();
  watches_.forEach([](Watch& w) { Watches::release(w); });
}

// --- the descriptors --------------------------------------------------------

SocketBridge::Watch* SocketBridge::Watches::find(int fd) {
  auto i = static_cast<std::size_t>(fd);
  return i < table_.size() && table_[i] && table_[i]->fd >= 0 ? table_[i].get() : nullptr;
}

SocketBridge::Watch& SocketBridge::Watches::add(int fd) {
  auto i = static_cast<std::size_t>(fd);
  if (i >= table_.size()) table_.resize(std::max(i + 1, table_.size() * 2));
  if (!table_[i]) table_[i] = std::make_unique<Watch>(io_);
  Watch& w = *table_[i];
  if (w.fd >= 0) release(w);
  w.descriptor.assign(fd);
  w.fd = fd;
  return w;
}

void SocketBridge::Watches::release(Watch& w) {
  boost::system::error_code ignored;
  w.descriptor.cancel(ignored);
  w.descriptor.release();
  w.fd = -1;
  w.wanted = 0;
  ++w.generation;
  w.ours = w.readArmed = w.writeArmed = w.wroteOnce = false;
}

void SocketBridge::Watches::renew(Watch& w) {
  int fd = w.fd;
  release(w);
  add(fd).ours = true;
}

// --- curl's sockets -----------------------------------------------------------

int SocketBridge::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
  auto* self = static_cast<SocketBridge*>(userp);
  Watch* w = self->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // Not a close: the connection may rest in the cache for reuse.
    if (w == nullptr) return 0;
    w->wanted = 0;
    if (!w->ours) {
      Watches::release(*w);  // the resolver's, which curl closes itself
    } else if (w->wroteOnce) {
      try {
        self->watches_.renew(*w);
      } catch (...) {  // left unregistered: the next wait registers it again
      }
    }
    return 0;
  }
  try {
    if (w == nullptr) w = &self->watches_.add(fd);  // one onOpen never saw (the resolver's)
    w->wanted = what;
    self->arm(*w);
  } catch (...) {  // must not unwind through libcurl
    return -1;
  }
  return 0;
}

int SocketBridge::onClose(void* userp, curl_socket_t fd) noexcept {
  if (Watch* w = static_cast<SocketBridge*>(userp)->watches_.find(fd)) Watches::release(*w);
  return ::close(fd);
}

void SocketBridge::arm(Watch& w) {
  using Wait = asio::posix::descriptor_base::wait_type;
  if ((w.wanted & CURL_POLL_IN) && !w.readArmed) {
    w.readArmed = true;
    w.descriptor.async_wait(Wait::wait_read, Ready{this, &w, w.generation, CURL_POLL_IN});
  }
  if ((w.wanted & CURL_POLL_OUT) && !w.writeArmed) {
    w.writeArmed = w.wroteOnce = true;
    w.descriptor.async_wait(Wait::wait_write, Ready{this, &w, w.generation, CURL_POLL_OUT});
  }
}

void SocketBridge::onReady(Watch& w, unsigned generation, int direction,
                           boost::system::error_code ec) {
  if (w.generation != generation) return;  // released since: the number may be another's now
  (direction == CURL_POLL_IN ? w.readArmed : w.writeArmed) = false;
  if (ec == asio::error::operation_aborted || multi_ == nullptr) return;
  if ((w.wanted & direction) == 0) return;  // curl no longer waits for this
  int bits = ec ? CURL_CSELECT_ERR : direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  int running = 0;
  curl_multi_socket_action(multi_, w.fd, bits, &running);
  collectDone_();
  if (w.generation == generation) arm(w);
}

// --- curl's timer -------------------------------------------------------------

// Never re-enters curl: a zero time-out is posted to the loop. The Asio
// timer is set again only when curl's comes earlier; one that fires early
// sets itself for the later time then, so that curl's frequent moves of its
// timer do not each cost a timerfd_settime.
int SocketBridge::onTimer(CURLM*, long timeoutMs, void* userp) noexcept {
  try {
    static_cast<SocketBridge*>(userp)->setDue(timeoutMs);
  } catch (...) {  // must not unwind through libcurl
    return -1;
  }
  return 0;
}

void SocketBridge::setDue(long timeoutMs) {
  if (timeoutMs < 0) {
    due_.reset();  // an armed timer finds nothing due when it fires
    return;
  }
  due_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (timeoutMs == 0) {
    if (!duePosted_) {
      duePosted_ = true;
      asio::post(io_, [this] {
        duePosted_ = false;
        onDue();
      });
    }
  } else if (!armed_ || *due_ < *armed_) {
    armTimer(*due_);
  }
}

void SocketBridge::armTimer(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // set again meanwhile
    armed_.reset();
    onDue();
  });
}

void SocketBridge::onDue() {
  if (!due_ || multi_ == nullptr) return;
  if (Clock::now() < *due_) {
    if (!armed_) armTimer(*due_);
    return;
  }
  due_.reset();
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collectDone_();
}

}  // namespace platform::client::detail
