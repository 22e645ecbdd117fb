// Start-up: .env -> logger -> settings -> App -> routes -> refresh task (client, then
// cycles) -> serve.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "app/file_fetcher.hpp"
#include "app/settings.hpp"
#include "build_info.hpp"
#include "pkg/utils/env.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/log/log.hpp"

namespace {

// Every connection and every upstream transfer costs a descriptor; the soft
// limit is often far below what the system allows the process.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    platform::log::warn("could not raise the open file limit to {}", limit.rlim_max);
  }
}

#ifdef DEALFEED_TEST_KNOBS
// Knobs for the reliability tests only, so that a fault costs seconds, not
// minutes: a positive number of milliseconds, or nothing. Only the test build
// of the binary (dealfeed_testing) reads them; the installed one never does.
std::optional<std::chrono::milliseconds> testKnob(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void applyTestKnobs(dealfeed::App& app, platform::client::Options& fetching) {
  if (auto timeout = testKnob("DEALFEED_TEST_FETCH_TIMEOUT_MS")) {
    fetching.totalTimeout = *timeout;
    fetching.connectTimeout = std::min(fetching.connectTimeout, *timeout);
  }
  if (auto pause = testKnob("DEALFEED_TEST_PAUSE_MS")) {
    app.Sleep = [pause = *pause](std::chrono::seconds) { std::this_thread::sleep_for(pause); };
  }
}
#endif

}  // namespace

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
  raiseOpenFileLimit();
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
  app.ForumWebURL = addresses.ForumWebURL;
  app.MaxConnections = addresses.MaxConnections;
  app.EventsMaxClients = addresses.EventsMaxClients;
  app.DetailsCacheSeconds = addresses.DetailsCache;
  app.Cors = addresses.Cors;
  app.Version = dealfeed::kVersion;
  app.Commit = dealfeed::kCommit;
  platform::client::Options fetching;
#ifdef DEALFEED_TEST_KNOBS
  applyTestKnobs(app, fetching);
#endif
  std::string port = utils::GetEnv("HTTP_PORT", "8080");
  app.Initialize();
  std::thread([&app, fetching] {
    // The one HTTP client, shared by the refresh task and the details handler;
    // never released. Made here, as the refresh task's first fetch needs it, so
    // that libcurl's and OpenSSL's set-up (over a millisecond) runs while the
    // server already answers (Debian's libcurl is built thread-safe, so its
    // global set-up may run beside other threads). No request reaches it
    // earlier: details are fetched only for a listed topic, and only this
    // thread publishes a list.
    // Wrapped so that every upstream request is counted and timed by its kind,
    // and so that a file:// rules document is read from disk (not counted).
    app.Upstream = new dealfeed::FileFetcher(*new dealfeed::MeasuredFetcher(
        *new platform::client::Client(fetching), app.Metrics,
        [&app](std::string_view url) { return app.upstreamKindOf(url); }));
    app.refreshTopics();
  }).detach();
  app.Run(port);
}
