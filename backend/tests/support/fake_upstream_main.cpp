// The fake upstream on its own, for trying the service by hand:
//   fake_upstream [--tls] [--delay MS] TARGET=FILE...
// serves each FILE's bytes at TARGET (a path, or a path with its query) and
// prints the base URL; with --tls also the CA file to put in SSL_CERT_FILE.
// Runs until standard input closes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "pki.hpp"
#include "upstream.hpp"

int main(int argc, char** argv) {
  bool tls = false;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> routes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--delay" && i + 1 < argc) {
      delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (auto eq = arg.find('='); eq != std::string::npos) {
      routes.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else {
      std::cerr << "usage: fake_upstream [--tls] [--delay MS] TARGET=FILE...\n";
      return 2;
    }
  }
  std::unique_ptr<testing_support::TestPki> pki;
  std::unique_ptr<testing_support::Upstream> upstream;
  if (tls) {
    pki = std::make_unique<testing_support::TestPki>();
    upstream =
        std::make_unique<testing_support::Upstream>(pki->issue({"localhost", "127.0.0.1", "::1"}));
  } else {
    upstream = std::make_unique<testing_support::Upstream>();
  }
  for (const auto& [target, file] : routes) {
    std::ostringstream bytes;
    bytes << std::ifstream(file, std::ios::binary).rdbuf();
    auto reply = testing_support::Reply::text(bytes.str());
    reply.headers = {{"Content-Type", "application/json"}};
    reply.delay = delay;
    upstream->on(target, reply);
  }
  std::cout << upstream->url("") << "\n";
  if (pki) std::cout << "SSL_CERT_FILE=" << pki->caFile() << "\n";
  std::cout.flush();
  for (std::string line; std::getline(std::cin, line);) {
  }
}
