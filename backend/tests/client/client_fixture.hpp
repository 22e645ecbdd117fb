#pragma once
// What every client test starts from: a clean environment, short bounds and
// a fake upstream.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/client/client.hpp"
#include "upstream.hpp"

namespace testing_support {

// Sets (or, with nullopt, removes) environment variables and puts them back afterwards.
class EnvChanges {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvChanges() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every test starts from an environment without proxies or CA overrides, and
// with bounds short enough that the time-out cases end quickly.
class ClientTest : public ::testing::Test {
 protected:
  using Client = platform::client::Client;
  using Options = platform::client::Options;
  using Result = platform::client::Result;
  using Kind = Result::Kind;
  using ScopedEnv = testing_support::EnvChanges;

  ClientTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env.set(name, std::nullopt);
    options.connectTimeout = std::chrono::seconds(2);
    options.totalTimeout = std::chrono::seconds(3);
  }
  ScopedEnv env;
  Options options;
  Upstream upstream;
};

}  // namespace testing_support
