#pragma once
// The alerts: at each publication, the topics that match a rule of
// ALERTS_FILE for the first time become messages in an outbox, which a thread
// of the alerts' own delivers to the rules' channels, retrying with backoff,
// at each channel's pace. Neither the refresh thread nor a loop ever waits
// for it: the publications' listener only hands the publication over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "alerts/channel.hpp"
#include "alerts/rules.hpp"
#include "platform/client/client.hpp"
#include "platform/json/writer.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/store/database.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed::alerts {

// ALERTS_FILE cannot be used at start: the one line to report.
class RulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Timing {
  // The first retry's pause, doubled at each failure (with jitter) up to the longest.
  std::chrono::milliseconds firstRetry{std::chrono::seconds(5)};
  std::chrono::milliseconds longestRetry{std::chrono::hours(2)};
  // A message not delivered this long after it was made is given up.
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(24)};
  // How often the rules file is looked at, and the longest the thread sleeps
  // (a test clock's moves are seen within it).
  std::chrono::milliseconds checkFileEvery{std::chrono::seconds(2)};
  std::chrono::milliseconds longestSleep{std::chrono::seconds(1)};
  // A store that fails is tried again after longestSleep, doubling up to this.
  std::chrono::milliseconds longestStoreRetry{std::chrono::seconds(30)};
  // How long a claim on a message holds before another replica may take it.
  std::chrono::milliseconds lease{std::chrono::minutes(5)};
  // Without a store: how long a topic gone from the list is remembered.
  std::chrono::milliseconds forgetAfter{std::chrono::hours(48)};
};

class Alerts {
 public:
  struct Inputs {
    Publications& publications;
    std::string rulesFile;                            // ALERTS_FILE
    std::optional<platform::store::Address> store{};  // DATABASE_URL's; none: memory only
    platform::client::Fetcher& sender;                // every attempt goes through it
    std::string forumWebURL{};                        // the topics' pages, for the messages
    ChannelBases bases{};
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
    platform::metrics::Registry* metrics = nullptr;  // its series, when given
    EnvLookup env = processEnvironment();
    Timing timing{};
    // Messages claimed or under way at once.
    std::size_t maxInFlight = 256;
  };

  // Reads the rules (RulesError with "invalid ALERTS_FILE: ..." when they
  // will not do) and opens the store (platform::store::StoreError).
  explicit Alerts(Inputs inputs);
  ~Alerts();
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // Reads the rules file again soon (SIGHUP); from any thread.
  void reload();
  // Looks again at once at what is due (after a test clock moved).
  void wake();

  // The /healthz section: rules, store, backlog, failing and disabled channels.
  void writeHealth(platform::json::Writer& out) const;

  struct Figures {
    std::size_t rules = 0;
    std::uint64_t reloads = 0;       // rule sets taken after the first
    std::uint64_t publications = 0;  // matched
    std::uint64_t matches = 0;       // new (rule, topic) pairs
    std::uint64_t attempts = 0;
    std::uint64_t delivered = 0;
    std::size_t inFlight = 0;
    std::uint64_t steps = 0;  // the thread's rounds of work
  };
  Figures figures() const;

 private:
  struct Shared;
  class Engine;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

}  // namespace dealfeed::alerts
