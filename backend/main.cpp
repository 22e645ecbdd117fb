// Start-up: .env -> logger -> settings -> the core and the parts beside it,
// each registering its own routes -> refresh task (client, then cycles) -> serve.

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "build_info.hpp"
#include "ops/metrics.hpp"
#include "ops/settings.hpp"
#include "pkg/utils/env.hpp"
#include "platform/client/file_fetcher.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "platform/store/database.hpp"
#include "service/service.hpp"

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

// The upstream client, made on the refresh task's thread once the server
// already answers; until then nothing can ask it for anything: details are
// fetched only for a listed topic, and only that thread publishes a list.
class ClientMadeLater final : public platform::client::Fetcher {
 public:
  // `sender` takes the requests beyond a GET (the alerts'), past the
  // wrappers that only read.
  void attach(platform::client::Fetcher& client, platform::client::Fetcher& sender) {
    sender_.store(&sender, std::memory_order_release);
    client_.store(&client, std::memory_order_release);
  }
  void get(std::string url, platform::client::Callback done) override {
    client_.load(std::memory_order_acquire)->get(std::move(url), std::move(done));
  }
  // The alerts may owe messages from before a restart before the client is made.
  void send(platform::client::Request request, platform::client::Callback done) override {
    if (auto* sender = sender_.load(std::memory_order_acquire)) {
      return sender->send(std::move(request), std::move(done));
    }
    platform::client::Result none;
    none.error = "the client is not made yet";
    done(std::move(none));
  }

 private:
  std::atomic<platform::client::Fetcher*> client_{nullptr};
  std::atomic<platform::client::Fetcher*> sender_{nullptr};
};

// SIGHUP has the alerts read their rules again. Blocked before any thread
// starts, so that only the watching thread below takes it.
void blockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
void watchReloadSignal(dealfeed::alerts::Alerts* alerts) {
  std::thread([alerts] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (int signal = 0;;) {
      if (sigwait(&set, &signal) != 0) continue;
      if (alerts != nullptr) {
        platform::log::info("SIGHUP: reading the alert rules again");
        alerts->reload();
      } else {
        platform::log::info("SIGHUP: no ALERTS_FILE, nothing to read again");
      }
    }
  }).detach();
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

// Pauses between cycles of the knob's length, whatever was drawn.
class ShortPauses final : public platform::sys::Clock {
 public:
  explicit ShortPauses(std::chrono::milliseconds pause) : pause_(pause) {}
  void sleep(std::chrono::milliseconds) const override { std::this_thread::sleep_for(pause_); }

 private:
  std::chrono::milliseconds pause_;
};

const platform::sys::Clock* applyTestKnobs(platform::client::Options& fetching) {
  if (auto timeout = testKnob("DEALFEED_TEST_FETCH_TIMEOUT_MS")) {
    fetching.totalTimeout = *timeout;
    fetching.connectTimeout = std::min(fetching.connectTimeout, *timeout);
  }
  if (auto pause = testKnob("DEALFEED_TEST_PAUSE_MS")) return new ShortPauses(*pause);
  return &platform::sys::Clock::system();
}
#endif

}  // namespace

namespace http = platform::http;

int main() {
  // A closed standard error or peer must cost a log line or a connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  blockReloadSignal();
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

  const auto& configured = std::get<dealfeed::Settings>(settings);
  platform::log::setLevel(configured.LogLevel);
  platform::client::Options fetching;
  const platform::sys::Clock* clock = &platform::sys::Clock::system();
#ifdef DEALFEED_TEST_KNOBS
  clock = applyTestKnobs(fetching);
#endif
  std::string port = utils::GetEnv("HTTP_PORT", "8080");

  // Lives for the life of the process and is never released: the refresh
  // task and every handler hold on to it.
  auto& upstream = *new ClientMadeLater();
  dealfeed::Service* made = nullptr;
  try {
    made = new dealfeed::Service({.settings = configured,
                                  .upstream = upstream,
                                  .clock = clock,
                                  .version = std::string(dealfeed::kVersion),
                                  .commit = std::string(dealfeed::kCommit)});
  } catch (const platform::store::StoreError& e) {
    delete &upstream;  // nothing holds it once the service was not made
    // The store is asked for: running without it would lose what it keeps.
    platform::log::error("could not open the store: {}", platform::log::escapeControls(e.what()));
    platform::log::flush(std::chrono::seconds(2));
    return 1;
  } catch (const dealfeed::alerts::RulesError& e) {
    delete &upstream;
    platform::log::error("{}", e.what());
    platform::log::flush(std::chrono::seconds(2));
    return 1;
  }
  auto& service = *made;
  watchReloadSignal(service.alerts.get());
  auto& app = service.app;
  auto& operations = service.operations;

  std::thread([&app, &upstream, &operations, fetching, &configured] {
    // The one HTTP client, shared by the refresh task and the details;
    // made here, as the refresh task's first fetch needs it, so that
    // libcurl's and OpenSSL's set-up (over a millisecond) runs while the
    // server already answers (Debian's libcurl is built thread-safe, so its
    // global set-up may run beside other threads).
    // Wrapped so that every upstream request is counted and timed by its kind,
    // and so that a file:// rules document is read from disk (not counted).
    auto& client = *new platform::client::Client(fetching);
    upstream.attach(
        *new platform::client::FileFetcher(*new dealfeed::MeasuredFetcher(
            client, operations.metrics(),
            [forum = configured.ForumAPIURL, rules = configured.RedirectRulesURL](
                std::string_view url) { return dealfeed::upstreamKindOf(url, forum, rules); })),
        client);
    app.refreshTopics();
  }).detach();
  app.Run(port);
}
