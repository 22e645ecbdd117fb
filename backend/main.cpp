// Start-up: .env -> logger -> settings -> App -> routes -> refresh task -> serve.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "pkg/utils/env.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/log/log.hpp"

int main() {
  // A closed standard error or peer must cost a log line or a connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Freeing one large block (the gzip compressor's 9 MiB at each publication)
  // makes glibc raise its mmap threshold, and later large blocks then stay in
  // the heap once freed: 2.5 MiB held at idle. A fixed threshold returns them.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  auto dotenv = platform::dotenv::load(".env");
  tzset();  // TZ may have come from the file

  platform::log::setOutput(STDERR_FILENO);
  if (dotenv.status == platform::dotenv::LoadStatus::Failed) {
    platform::log::warn("could not load .env file: {}", dotenv.error);
  }

  auto settings = dealfeed::readSettings();
  if (auto* problem = std::get_if<std::string>(&settings)) {
    platform::log::error("{}", *problem);
    return 1;
  }

  // Shared with the refresh task and every handler for the life of the process; never released.
  auto& app = *new dealfeed::App();
  const auto& addresses = std::get<dealfeed::Settings>(settings);
  platform::log::setLevel(addresses.LogLevel);
  app.ForumAPIURL = addresses.ForumAPIURL;
  app.RedirectRulesURL = addresses.RedirectRulesURL;
  // The one HTTP client, shared by the refresh task and the details handler; never released.
  // Wrapped so that every upstream request is counted and timed by its kind.
  app.Upstream = new dealfeed::MeasuredFetcher(
      *new platform::client::Client(), app.Metrics,
      [&app](std::string_view url) { return app.upstreamKindOf(url); });
  std::string port = utils::GetEnv("HTTP_PORT", "8080");
  app.Initialize();
  std::thread([&app] { app.refreshTopics(); }).detach();
  app.Run(port);
}
