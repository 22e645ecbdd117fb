// The load generator's ceiling: a server that answers every request with the
// same bytes at once, doing as little as an HTTP server can, so that what
// limits the rate is the load and the kernel's loopback.
//   bench_fixed_answer_server [--body-bytes N]
// One thread per CPU it may run on, each pinned, with a listener of its own
// on one port (SO_REUSEPORT) and its own epoll. A request is whatever ends
// with an empty line (GET without a body). Prints its base URL, then serves
// until standard input closes. By hand: Beast or Asio would add their own
// cost to the very figure this server is the floor of.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Connection {
  int matched = 0;      // bytes of "\r\n\r\n" seen at the end of what came so far
  std::string pending;  // answers the socket did not take yet
  bool waitsOut = false;
};

int listener(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("bench_fixed_answer_server: listen");
    std::exit(1);
  }
  return fd;
}

void serve(int listenFd, const std::string& answer) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  std::unordered_map<int, Connection> connections;
  std::vector<epoll_event> events(1024);
  std::vector<char> buffer(64 * 1024);
  std::string out;
  auto drop = [&](int fd) {
    close(fd);
    connections.erase(fd);
  };
  for (;;) {
    int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int e = 0; e < ready; ++e) {
      int fd = events[e].data.fd;
      if (fd == listenFd) {
        for (;;) {
          int c = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          connections[c] = {};
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      auto found = connections.find(fd);
      if (found == connections.end()) continue;
      Connection& conn = found->second;
      if (events[e].events & EPOLLIN) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
          char want = (conn.matched % 2 == 0) ? '\r' : '\n';
          if (buffer[i] == want) {
            if (++conn.matched == 4) {
              out += answer;
              conn.matched = 0;
            }
          } else {
            conn.matched = buffer[i] == '\r' ? 1 : 0;
          }
        }
        conn.pending += out;
      }
      if (!conn.pending.empty()) {
        ssize_t n = send(fd, conn.pending.data(), conn.pending.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        if (n > 0) conn.pending.erase(0, static_cast<std::size_t>(n));
      }
      if (conn.pending.empty() != !conn.waitsOut) {
        conn.waitsOut = !conn.pending.empty();
        epoll_event cev{};
        cev.events = EPOLLIN | (conn.waitsOut ? EPOLLOUT : 0u);
        cev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bodyBytes = 700;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--body-bytes" && i + 1 < argc) {
      bodyBytes = static_cast<std::size_t>(std::max(2L, std::atol(argv[++i])));
    } else {
      std::cerr << "usage: bench_fixed_answer_server [--body-bytes N]\n";
      return 2;
    }
  }
  std::string body = "\"" + std::string(bodyBytes - 2, 'x') + "\"";
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  int first = listener(0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(first, reinterpret_cast<sockaddr*>(&bound), &length);
  std::uint16_t port = ntohs(bound.sin_port);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < cpus.size(); ++t) {
    int fd = t == 0 ? first : listener(port);
    threads.emplace_back([fd, cpu = cpus[t], &answer] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      serve(fd, answer);
    });
  }
  std::cout << "http://127.0.0.1:" << port << std::endl;
  // Whoever started us holds our standard input; when it closes, we are done.
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
