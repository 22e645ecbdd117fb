#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace testing_support {

namespace {

int connectTo(std::uint16_t port, int receiveBuffer = 0) {
  // Not inherited by a service a test starts after it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string roundTrip(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds quiet) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  connection.send(bytes);
  return connection.receive(quiet);
}

RawConnection::RawConnection(std::uint16_t port, int receiveBuffer) {
  fd_ = connectTo(port, receiveBuffer);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds patience) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawConnection::receive(std::chrono::milliseconds quiet, std::size_t atMost) {
  std::string received;
  char buffer[8192];
  end_ = End::Open;
  while (received.size() < atMost) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), atMost - received.size()), 0);
    if (n == 0) {
      end_ = End::Closed;
      break;
    }
    if (n < 0) {
      end_ = End::Reset;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

bool canConnect(std::uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string RawResponse::header(std::string_view name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start,
                          (end == std::string::npos ? head.size() : end) - start);
    std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "<absent>";
}

std::vector<RawResponse> parseResponses(std::string_view stream) {
  std::vector<RawResponse> out;
  while (!stream.empty()) {
    std::size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    RawResponse r;
    r.head = std::string(stream.substr(0, headEnd));
    stream.remove_prefix(headEnd + 4);
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    std::string length = r.header("Content-Length");
    std::size_t n = length == "<absent>" ? 0 : std::strtoul(length.c_str(), nullptr, 10);
    n = std::min(n, stream.size());
    r.body = std::string(stream.substr(0, n));
    stream.remove_prefix(n);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testing_support
