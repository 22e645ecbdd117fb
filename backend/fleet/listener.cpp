#include "fleet/listener.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <memory>

namespace dealfeed::fleet {

namespace store = platform::store;

namespace {

// The server's words besides results (the notice of a shutdown) have no
// place on the service's standard error: a lost connection is logged once.
void ignoreNotice(void*, const char*) {}

}  // namespace

Listener::Listener(const store::Address& address, std::string_view channel,
                   std::chrono::seconds connectTimeout) {
  const std::string timeout = std::to_string(std::max<long long>(1, connectTimeout.count()));
  // Before the URI, so that a connect_timeout written in it wins.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), address.target.c_str(), nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  const auto fail = [&](const std::string& what) {
    // libpq's message names the host and port, never the password.
    std::string message = address.redacted + ": " + what;
    if (connection_ != nullptr) {
      message += ": ";
      message += PQerrorMessage(connection_);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      PQfinish(connection_);
      connection_ = nullptr;
    }
    throw store::StoreError(message);
  };
  if (connection_ == nullptr || PQstatus(connection_) != CONNECTION_OK) fail("cannot connect");
  PQsetNoticeProcessor(connection_, ignoreNotice, nullptr);
  char* quoted = PQescapeIdentifier(connection_, channel.data(), channel.size());
  if (quoted == nullptr) fail("cannot quote the channel");
  const std::string listen = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection_, listen.c_str()),
                                                        PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail("LISTEN failed");
}

Listener::~Listener() {
  if (connection_ != nullptr) PQfinish(connection_);
}

Listener::Heard Listener::wait(std::chrono::milliseconds wait) {
  if (PQstatus(connection_) != CONNECTION_OK) return Heard::Lost;
  const auto drain = [this] {
    bool heard = false;
    while (PGnotify* notify = PQnotifies(connection_)) {
      heard = true;
      PQfreemem(notify);
    }
    return heard;
  };
  if (drain()) return Heard::Notified;
  pollfd watched{PQsocket(connection_), POLLIN, 0};
  if (watched.fd < 0) return Heard::Lost;
  const int ready = poll(&watched, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR ? Heard::Nothing : Heard::Lost;
  if (ready == 0) return Heard::Nothing;
  // A server that shut down says so and closes: the input fails, or the
  // status turns bad.
  if (PQconsumeInput(connection_) == 0 || PQstatus(connection_) != CONNECTION_OK) {
    return Heard::Lost;
  }
  return drain() ? Heard::Notified : Heard::Nothing;
}

}  // namespace dealfeed::fleet
