#pragma once
// The alerts' durable memory: which (rule, topic) pairs have alerted, and the
// messages still to deliver. In a database (SQLite or PostgreSQL) when there
// is one, so that a restart neither alerts again nor loses what was owed, and
// several replicas on one PostgreSQL create and send each message once; in
// memory otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/channel.hpp"
#include "platform/store/database.hpp"

namespace dealfeed::alerts {

// A topic that matched a rule for the first time, and where it goes.
struct NewMatch {
  std::string rule;
  AlertTopic topic;                   // topic.id: the decimal id
  std::vector<std::string> channels;  // their redacted URLs
  // Digests: when the window ends, in ms since the epoch; 0 for one message per topic.
  std::int64_t windowEnd = 0;
};

// A message claimed for an attempt.
struct Delivery {
  std::string id;
  std::string rule;
  std::string channel;  // the redacted URL
  std::vector<AlertTopic> topics;
  std::int64_t createdAt = 0;  // ms since the epoch
  int attempts = 0;            // made before this one
};

// The stable id of a message: the same on every replica and after a restart,
// so that it is created once and is the receivers' idempotency key.
std::string messageId(std::string_view rule, std::string_view topicOrWindow,
                      std::string_view channel);

class Outbox {
 public:
  virtual ~Outbox() = default;
  // True when what it holds outlives the process.
  virtual bool durable() const = 0;
  // Every (rule, topic id) pair known to have alerted (a durable outbox's; in
  // memory the matcher is the only memory).
  virtual std::vector<std::pair<std::string, std::uint64_t>> alerted() = 0;
  // Records the matches whose pair has not alerted yet (durable: as the
  // store knows, which another replica may have told first), with their
  // messages, all in one transaction; how many were new. A digest's topics join the
  // window's message while it is unclaimed.
  virtual std::size_t add(const std::vector<NewMatch>& matches, std::int64_t now) = 0;
  // Up to `limit` messages due at `now` and not claimed by anyone, each
  // claimed until `leaseUntil`.
  virtual std::vector<Delivery> claim(std::int64_t now, std::int64_t leaseUntil,
                                      std::size_t limit) = 0;
  // Delivered: never claimed again.
  virtual void delivered(const std::string& id, std::int64_t now) = 0;
  // Unclaimed and due again at `due`, with `attempts` made so far.
  virtual void postpone(const std::string& id, int attempts, std::int64_t due,
                        const std::string& why) = 0;
  // Given up: never claimed again.
  virtual void abandon(const std::string& id, const std::string& why) = 0;
  struct Backlog {
    std::size_t pending = 0;
    std::optional<std::int64_t> oldestCreated;  // ms since the epoch
  };
  virtual Backlog backlog() = 0;
  // Finished messages made before `finishedBefore` deleted, and what
  // alerted before `alertedBefore` (a topic listed that long is long gone).
  virtual void forget(std::int64_t finishedBefore, std::int64_t alertedBefore) = 0;
};

std::unique_ptr<Outbox> memoryOutbox();
// Opens the store and brings the alerts' schema up to date; throws
// platform::store::StoreError.
std::unique_ptr<Outbox> storeOutbox(const platform::store::Address& address);

// A topic as one line of JSON, and back (nullopt for a line that is not one).
std::string topicLine(const AlertTopic& topic);
std::optional<AlertTopic> parseTopicLine(std::string_view line);

}  // namespace dealfeed::alerts
