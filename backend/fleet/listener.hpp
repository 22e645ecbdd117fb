#pragma once
// A connection that LISTENs on one channel and waits for its notifications.
// The store's Database has no word for them, so this one speaks libpq itself.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/store/database.hpp"

struct pg_conn;

namespace dealfeed::fleet {

class Listener {
 public:
  // Connects and LISTENs; throws platform::store::StoreError (the address redacted).
  Listener(const platform::store::Address& address, std::string_view channel,
           std::chrono::seconds connectTimeout);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  enum class Heard { Nothing, Notified, Lost };
  // Waits on the socket for at most `wait`: Notified when one or more
  // notifications came, Lost when the connection is gone.
  Heard wait(std::chrono::milliseconds wait);

 private:
  pg_conn* connection_ = nullptr;
};

}  // namespace dealfeed::fleet
