// The sockets a transfer opens, and the redirect rule held to each connection
// a later hop would use: curl's open-socket and pre-request callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/client/lane.hpp"
#include "platform/client/redirect_rule.hpp"

namespace platform::client::detail {

namespace {

bool assignNoThrow(std::string& to, std::string_view a, std::string_view b) noexcept {
  try {
    to.assign(a).append(b);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The chain's first address is the configured one: onPrereq records its
// kind, which later hops may stay in.
bool Lane::refuse(Transfer* t, std::optional<AddressClass> kind,
                  std::string_view address) noexcept {
  if (t->requests == 1) return false;
  try {
    std::optional<std::string> why = redirectRefusal(t->startClass, kind, address);
    if (!why) return false;
    t->refused = std::move(*why);
  } catch (...) {  // only a refusal allocates
    t->outOfMemory = true;
  }
  return true;
}

curl_socket_t Lane::onOpen(void* clientp, curlsocktype, curl_sockaddr* address) noexcept {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->requests > 1) {
    sockaddr_storage peer{};
    std::memcpy(&peer, &address->addr, std::min<std::size_t>(address->addrlen, sizeof(peer)));
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof(text));
    else if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
    if (refuse(t, classifyAddress(reinterpret_cast<sockaddr*>(&peer), address->addrlen), text))
      return CURL_SOCKET_BAD;
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    int cause = errno;
    bool named = cause == EMFILE || cause == ENFILE
                     ? assignNoThrow(t->refused, "out of file descriptors", "")
                     : assignNoThrow(t->refused, "cannot open a socket: ", std::strerror(cause));
    t->outOfMemory = !named;
    return CURL_SOCKET_BAD;
  }
  try {
    t->lane->bridge.adopt(fd);
  } catch (...) {
    ::close(fd);
    t->outOfMemory = true;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Lane::onPrereq(void* clientp, char* primaryIp, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(clientp);
  std::optional<AddressClass> kind;
  try {
    kind = classifyAddress(primaryIp != nullptr ? primaryIp : "");
  } catch (...) {
    t->outOfMemory = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->requests == 1) t->startClass = kind;
  if (refuse(t, kind, primaryIp != nullptr ? primaryIp : "")) return CURL_PREREQFUNC_ABORT;
  t->refused.clear();  // a connection was made after all
  return CURL_PREREQFUNC_OK;
}

}  // namespace platform::client::detail
