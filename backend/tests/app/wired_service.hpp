#pragma once
// The whole service as start-up wires it, on a private multiplexer and a
// fake upstream, for tests that ask its routes without sockets.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "fake_fetcher.hpp"
#include "ops/settings.hpp"
#include "platform/http/mux.hpp"
#include "service/service.hpp"
#include "test_clock.hpp"

namespace testing_support {

inline dealfeed::Settings serviceSettings(std::string forum = "http://forum.test") {
  dealfeed::Settings settings;
  settings.ForumAPIURL = forum;
  settings.ForumWebURL = forum;
  settings.RedirectRulesURL = "http://rules.test/lists/redirects.json";
  return settings;
}

// The settings, the fake upstream and the clock come first, so that a test
// sets them as it wants before start() makes the service.
struct WiredService {
  dealfeed::Settings settings = serviceSettings();
  FakeFetcher upstream;
  TestClock clock;
  platform::http::ServeMux mux;
  std::unique_ptr<dealfeed::Service> service;

  dealfeed::Service& start() {
    service = std::make_unique<dealfeed::Service>(dealfeed::Service::Inputs{
        .settings = settings, .upstream = upstream, .clock = &clock, .mux = &mux});
    return *service;
  }
};

}  // namespace testing_support
