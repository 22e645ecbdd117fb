#pragma once
// A fixture's server: on a loopback port, served on a thread of its own,
// stopped and joined after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/server.hpp"

class ServingTest : public ::testing::Test {
 protected:
  void serve(platform::http::Handler handler, platform::http::ServerOptions options) {
    server = std::make_unique<platform::http::Server>(std::move(handler), options);
    ASSERT_EQ(server->listen("127.0.0.1:0"), std::nullopt);
    port = server->port();
    thread = std::thread([this] { served = server->serve(); });
  }
  void stopServing() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  std::unique_ptr<platform::http::Server> server;
  std::thread thread;
  std::optional<std::string> served = "not yet returned";
  std::uint16_t port = 0;
};
