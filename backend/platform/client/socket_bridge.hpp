// Internal to platform_client: curl's socket and timer callbacks for one
// multi handle, turned into waits on the lane's io_context. curl is entered
// only from the loop, never from inside one of its own callbacks.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::client::detail {

// Runs on the lane's thread alone: no locks.
class SocketBridge {
 public:
  using Clock = std::chrono::steady_clock;

  // `collectDone` runs after each call into curl, to take the transfers that ended.
  SocketBridge(boost::asio::io_context& io, std::function<void()> collectDone);

  // Installs the socket and timer callbacks on `multi`.
  void attach(CURLM* multi);
  // Registers a socket opened for curl (its open-socket callback), so that
  // it is closed through onClose.
  void adopt(int fd);
  // curl's close-socket callback; `userp` is the bridge.
  static int onClose(void* userp, curl_socket_t fd) noexcept;
  // After curl_multi_cleanup: the timer and every descriptor let go, curl not entered again.
  void stop();

 private:
  // One descriptor curl has named, registered with the io_context (assigned;
  // Asio never closes it). A connection socket (opened through onOpen) stays
  // registered while it rests in curl's cache, so a reused connection is not
  // registered again; Asio's reactor is edge-triggered, so one that stirs
  // there costs a wake-up at most.
  struct Watch {
    explicit Watch(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    int fd = -1;
    int wanted = 0;           // CURL_POLL_IN / OUT as curl last asked
    unsigned generation = 0;  // counts releases: a wait from an earlier one is stale
    bool ours = false;        // opened by onOpen, so closed through onClose
    bool readArmed = false;
    bool writeArmed = false;
    bool wroteOnce = false;  // Asio then keeps EPOLLOUT in the set for good
  };

  // By descriptor number: the numbers a process uses are few and dense. A
  // Watch lives as long as the lane, so a wait in flight may always look at it.
  class Watches {
   public:
    explicit Watches(boost::asio::io_context& io) : io_(io) {}
    Watch* find(int fd);
    // Registers `fd`; anew if its number was left registered (closed behind our back).
    Watch& add(int fd);
    // Lets go of the descriptor without closing it; its waits end as aborted.
    static void release(Watch& w);
    // Registered again, for reading only: once curl has waited to write (to
    // connect), Asio's reactor keeps EPOLLOUT in the set, and each later wait
    // to read then wakes the loop once in vain.
    void renew(Watch& w);
    template <class F>
    void forEach(F f) {
      for (auto& w : table_)
        if (w && w->fd >= 0) f(*w);
    }

   private:
    boost::asio::io_context& io_;
    std::vector<std::unique_ptr<Watch>> table_;
  };

  // A wait's handler: small and trivially copied, so the memory Asio recycles
  // on the lane's thread holds it without an allocation.
  struct Ready {
    SocketBridge* bridge;
    Watch* watch;
    unsigned generation;
    int direction;  // CURL_POLL_IN or CURL_POLL_OUT
    void operator()(boost::system::error_code ec) const {
      bridge->onReady(*watch, generation, direction, ec);
    }
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept;
  void arm(Watch& w);
  void onReady(Watch& w, unsigned generation, int direction, boost::system::error_code ec);

  static int onTimer(CURLM*, long timeoutMs, void* userp) noexcept;
  void setDue(long timeoutMs);
  void armTimer(Clock::time_point at);
  void onDue();

  boost::asio::io_context& io_;
  std::function<void()> collectDone_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> due_;    // curl's timer
  std::optional<Clock::time_point> armed_;  // when `timer_` fires
  bool duePosted_ = false;                  // a zero time-out is posted to the loop
  Watches watches_;
};

}  // namespace platform::client::detail
