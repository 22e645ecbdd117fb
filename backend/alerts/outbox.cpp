/*
 * Holds alert messages from the match that causes them to their delivery or abandonment, either in
 * process memory or in two SQL tables. add() files each match once per channel under an id hashed
 * from the rule, the topic or digest window, and the channel. claim() lends out due messages under
 * a lease, and delivered(), postpone() or abandon() settles the claim; if none comes, the message
 * can be claimed again once the lease lapses. In both forms a digest takes more topics only while
 * it is pending, unclaimed and without attempts.
 */
#include "alerts/outbox.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <stdexcept>

namespace dealfeed::alerts {
namespace {

namespace json = boost::json;
namespace store = platform::store;

// These values are stored in the state column, and the SQL below writes them as plain 0, 1 and 2,
// so the two must change together.
enum State : std::int64_t { kPending = 0, kDelivered = 1, kAbandoned = 2 };

// Reads back the topics column, one JSON line per topic. A line that does not parse is dropped and
// the rest are kept; the min() calls let the last line lack its newline.
std::vector<AlertTopic> topicsOf(std::string_view text) {
  std::vector<AlertTopic> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (auto topic = parseTopicLine(text.substr(0, end))) out.push_back(std::move(*topic));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// The middle part of the message id: a topic id such as "42", or "window:7200000" for a digest, so
// that all topics of one window share a message. A decimal id can never look like a window.
std::string keyOf(const NewMatch& m) {
  return m.windowEnd == 0 ? m.topic.id : fmt::format("window:{}", m.windowEnd);
}

// messages_ owns every message, and ready_ holds one (readyAt, id) entry for each pending one.
// Whatever changes due, claimedUntil or state must take the old entry out of ready_ and put in the
// new one, or the two drift apart.
class MemoryOutbox final : public Outbox {
 public:
  bool durable() const override { return false; }

  std::vector<std::pair<std::string, std::uint64_t>> alerted() override { return {}; }

  std::size_t add(const std::vector<NewMatch>& matches, std::int64_t now) override {
    std::size_t added = 0;
    for (const NewMatch& m : matches) {
      // Every match counts as new: pairs that alerted are not remembered here, so the caller must
      // have left them out.
      ++added;
      for (const std::string& channel : m.channels) {
        std::string id = messageId(m.rule, keyOf(m), channel);
        std::int64_t due = m.windowEnd == 0 ? now : m.windowEnd;
        if (auto window = messages_.find(id);
            m.windowEnd != 0 && window != messages_.end() && !open(window->second)) {
          // The window's message is under way or sent: a late topic goes on its own.
          id = messageId(m.rule, m.topic.id, channel);
          due = now;
        }
        auto [at, made] = messages_.try_emplace(id);
        Message& message = at->second;
        if (made) {
          message.delivery = {id, m.rule, channel, {}, now, 0};
          message.due = due;
          ready_.emplace(due, id);
        } else if (!open(message)) {
          // This id was added before and has since been claimed or finished, so it is left as it
          // is rather than sent again.
          continue;
        }
        message.delivery.topics.push_back(m.topic);
      }
    }
    return added;
  }

  std::vector<Delivery> claim(std::int64_t now, std::int64_t leaseUntil,
                              std::size_t limit) override {
    std::vector<Delivery> out;
    // ready_ is ordered by time, so the first entry later than now ends the search.
    while (out.size() < limit && !ready_.empty() && ready_.begin()->first <= now) {
      // Elements of a set cannot be changed in place, so the node is taken out and put back under
      // its new time. With a message due at 100, now = 150 and a lease to 180, its key goes from
      // 100 to 180, which is also what readyAt() then gives. leaseUntil must be later than now, or
      // this loop would meet the same message again.
      auto node = ready_.extract(ready_.begin());
      Message& m = messages_.at(node.value().second);
      m.claimedUntil = leaseUntil;
      out.push_back(m.delivery);
      // Free again once the lease lapses, should no outcome come.
      node.value().first = leaseUntil;
      ready_.insert(std::move(node));
    }
    return out;
  }

  void delivered(const std::string& id, std::int64_t) override { finish(id, kDelivered); }
  void abandon(const std::string& id, const std::string&) override { finish(id, kAbandoned); }

  void postpone(const std::string& id, int attempts, std::int64_t due,
                const std::string&) override {
    auto it = messages_.find(id);
    if (it == messages_.end() || it->second.state != kPending) return;
    // The old key is worked out from due and claimedUntil, so the entry has to go before either
    // changes.
    ready_.erase({readyAt(it->second), id});
    it->second.delivery.attempts = attempts;
    it->second.due = due;
    it->second.claimedUntil = 0;
    ready_.emplace(due, id);
  }

  Backlog backlog() override {
    Backlog b;
    // Claimed messages are counted too: they stay in ready_ until an outcome comes.
    for (const auto& [at, id] : ready_) {
      const Message& m = messages_.at(id);
      ++b.pending;
      b.oldestCreated =
          std::min(b.oldestCreated.value_or(m.delivery.createdAt), m.delivery.createdAt);
    }
    return b;
  }

  // Age runs from creation, not from the outcome. Pending messages stay however old they are, so
  // every id in ready_ has its message, which the at() calls rely on. The second time has no use
  // here, as no alerted pairs are kept.
  void forget(std::int64_t finishedBefore, std::int64_t) override {
    std::erase_if(messages_, [&](const auto& entry) {
      return entry.second.state != kPending && entry.second.delivery.createdAt < finishedBefore;
    });
  }

 private:
  struct Message {
    Delivery delivery;
    std::int64_t due = 0;
    // 0 when unclaimed. A lapsed lease leaves its time here, so a digest once claimed takes no
    // more topics even if no outcome came.
    std::int64_t claimedUntil = 0;
    std::int64_t state = kPending;
  };

  // A message still free to take more topics: nothing of it has gone out.
  static bool open(const Message& m) {
    return m.state == kPending && m.claimedUntil == 0 && m.delivery.attempts == 0;
  }

  // When a pending message may be claimed: once due, and once any lease on it lapsed.
  static std::int64_t readyAt(const Message& m) { return std::max(m.due, m.claimedUntil); }

  // Takes the message out of ready_ but keeps it in messages_, so that a later add() still finds
  // the id and sees that it is closed. An unknown or already finished id changes nothing.
  void finish(const std::string& id, std::int64_t state) {
    auto it = messages_.find(id);
    if (it == messages_.end() || it->second.state != kPending) return;
    ready_.erase({readyAt(it->second), id});
    it->second.state = state;
    it->second.claimedUntil = 0;
  }

  std::map<std::string, Message> messages_;
  // The pending messages by readyAt, so that a claim reads only what it takes
  // rather than every message kept (the finished ones stay for days).
  std::set<std::pair<std::int64_t, std::string>> ready_;
};

const std::vector<store::Migration>& migrations() {
  static const std::vector<store::Migration> steps = [] {
    // alerts_seen has one row per alerted pair, and its primary key settles which replica was
    // first. alerts_outbox.topics holds topicLine() lines. The index covers pending rows only, so
    // finished ones do not slow down the search for due messages.
    const std::string schema = R"(
CREATE TABLE alerts_seen (
  rule TEXT NOT NULL,
  topic_id BIGINT NOT NULL,
  first_at BIGINT NOT NULL,
  PRIMARY KEY (rule, topic_id)
);
CREATE TABLE alerts_outbox (
  id TEXT PRIMARY KEY,
  rule TEXT NOT NULL,
  channel TEXT NOT NULL,
  topics TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  due_at BIGINT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0,
  claimed_until BIGINT,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX alerts_outbox_due ON alerts_outbox (due_at) WHERE state = 0;
)";
    return std::vector<store::Migration>{{schema, schema}};
  }();
  return steps;
}

class StoreOutbox final : public Outbox {
 public:
  // Connects at once, so that a store that cannot be opened or migrated fails here rather than at
  // the first alert.
  explicit StoreOutbox(store::Address address) : address_(std::move(address)) { connection(); }

  bool durable() const override { return true; }

  std::vector<std::pair<std::string, std::uint64_t>> alerted() override {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    run([&](store::Database& db) {
      out.clear();
      db.execute("SELECT rule, topic_id FROM alerts_seen", {}, [&](const store::Row& row) {
        // Topic ids are unsigned but the column is signed: 18446744073709551615 is stored as -1,
        // and this cast brings it back.
        out.emplace_back(row.text(0), static_cast<std::uint64_t>(row.integer(1)));
      });
    });
    return out;
  }

  std::size_t add(const std::vector<NewMatch>& matches, std::int64_t now) override {
    std::size_t added = 0;
    run([&](store::Database& db) {
      added = 0;
      // The pair and its messages must be committed together. A pair recorded without its messages
      // would be taken as already alerted from then on, and the alert would be lost.
      db.transaction([&] {
        for (const NewMatch& m : matches) {
          // Another replica may have recorded the pair first: then it owns the messages.
          bool fresh = false;
          // RETURNING gives a row only if the insert took place, so `fresh` stays false for a pair
          // already there.
          db.execute(
              "INSERT INTO alerts_seen (rule, topic_id, first_at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT DO NOTHING RETURNING topic_id",
              {m.rule, static_cast<std::int64_t>(std::stoull(m.topic.id)), now},
              [&](const store::Row&) { fresh = true; });
          if (!fresh) continue;
          ++added;
          const std::string line = topicLine(m.topic) + "\n";
          for (const std::string& channel : m.channels) {
            const std::string id = messageId(m.rule, keyOf(m), channel);
            if (m.windowEnd == 0) {
              db.execute(
                  "INSERT INTO alerts_outbox (id, rule, channel, topics, created_at, due_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT DO NOTHING",
                  {id, m.rule, channel, line, now});
            } else {
              bool joined = false;
              // One statement with three outcomes: no row yet, and it is inserted, due at the
              // window's end; an open row, and the topic's line is appended; a row claimed, tried
              // or finished, and the WHERE fails, nothing is returned and `joined` stays false.
              // The WHERE is the SQL form of MemoryOutbox::open().
              db.execute(
                  "INSERT INTO alerts_outbox (id, rule, channel, topics, created_at, due_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE "
                  "SET topics = alerts_outbox.topics || excluded.topics "
                  "WHERE alerts_outbox.state = 0 AND alerts_outbox.claimed_until IS NULL "
                  "AND alerts_outbox.attempts = 0 RETURNING id",
                  {id, m.rule, channel, line, now, m.windowEnd},
                  [&](const store::Row&) { joined = true; });
              if (!joined) {
                // The window's message is under way or sent: a late topic goes on its own.
                db.execute(
                    "INSERT INTO alerts_outbox (id, rule, channel, topics, created_at, due_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT DO NOTHING",
                    {messageId(m.rule, m.topic.id, channel), m.rule, channel, line, now});
              }
            }
          }
        }
      });
    });
    return added;
  }

  std::vector<Delivery> claim(std::int64_t now, std::int64_t leaseUntil,
                              std::size_t limit) override {
    std::vector<Delivery> out;
    run([&](store::Database& db) {
      out.clear();
      // SKIP LOCKED: a replica claiming at the same moment takes other rows;
      // SQLite has one process per file.
      const std::string_view lock =
          db.engine() == store::Engine::Postgres ? " FOR UPDATE SKIP LOCKED" : "";
      // Choosing and claiming are one statement, so no other claim can come between them. With now
      // = 1000, a row claimed until 900 is free again and one claimed until 1200 is not. ORDER BY
      // decides which rows are taken, not the order in which RETURNING gives them.
      db.execute(fmt::format("UPDATE alerts_outbox SET claimed_until = ?1 WHERE id IN ("
                             "SELECT id FROM alerts_outbox WHERE state = 0 AND due_at <= ?2 "
                             "AND (claimed_until IS NULL OR claimed_until <= ?2) "
                             "ORDER BY due_at LIMIT ?3{}) "
                             "RETURNING id, rule, channel, topics, created_at, attempts",
                             lock),
                 {leaseUntil, now, static_cast<std::int64_t>(limit)}, [&](const store::Row& row) {
                   // The columns fill Delivery's fields by position, so the RETURNING list and the
                   // struct must keep the same order.
                   out.push_back({row.text(0), row.text(1), row.text(2), topicsOf(row.text(3)),
                                  row.integer(4), static_cast<int>(row.integer(5))});
                 });
    });
    return out;
  }

  void delivered(const std::string& id, std::int64_t) override {
    run([&](store::Database& db) {
      db.execute("UPDATE alerts_outbox SET state = 1, claimed_until = NULL WHERE id = ?1", {id});
    });
  }

  void abandon(const std::string& id, const std::string& why) override {
    run([&](store::Database& db) {
      db.execute(
          "UPDATE alerts_outbox SET state = 2, claimed_until = NULL, last_error = ?2 WHERE id = ?1",
          {id, why});
    });
  }

  void postpone(const std::string& id, int attempts, std::int64_t due,
                const std::string& why) override {
    run([&](store::Database& db) {
      // `attempts` is the new total, not an increment. As claimed_until goes back to NULL, only a
      // total above 0 keeps late topics from joining a digest that was already tried.
      db.execute(
          "UPDATE alerts_outbox SET attempts = ?2, due_at = ?3, claimed_until = NULL, "
          "last_error = ?4 WHERE id = ?1",
          {id, static_cast<std::int64_t>(attempts), due, why});
    });
  }

  Backlog backlog() override {
    Backlog b;
    run([&](store::Database& db) {
      db.execute("SELECT COUNT(*), MIN(created_at) FROM alerts_outbox WHERE state = 0", {},
                 [&](const store::Row& row) {
                   b.pending = static_cast<std::size_t>(row.integer(0));
                   // MIN over no rows is NULL, and then oldestCreated stays empty.
                   if (!row.isNull(1)) b.oldestCreated = row.integer(1);
                 });
    });
    return b;
  }

  void forget(std::int64_t finishedBefore, std::int64_t alertedBefore) override {
    run([&](store::Database& db) {
      db.execute("DELETE FROM alerts_outbox WHERE state <> 0 AND created_at < ?1",
                 {finishedBefore});
      // Once a pair's row is gone, add() takes the same pair as new.
      db.execute("DELETE FROM alerts_seen WHERE first_at < ?1", {alertedBefore});
    });
  }

 private:
  // Opens the store on first use and again after run() has dropped a broken connection. db_ is set
  // only after the migration succeeds, so a failure there leaves it empty and the next call starts
  // over.
  store::Database& connection() {
    if (!db_) {
      auto db = store::open(address_);
      store::migrate(*db, "alerts_schema", migrations());
      db_ = std::move(db);
    }
    return *db_;
  }

  // One statement's work; a connection whose server went away is replaced
  // at the next call. Failures are passed on.
  template <class Work>
  void run(Work&& work) {
    try {
      work(connection());
    } catch (...) {
      // An error on a healthy connection, such as a failed statement, keeps the connection. The
      // work is not repeated here; the caller sees the error either way.
      if (db_ && !db_->healthy()) db_.reset();
      throw;
    }
  }

  store::Address address_;
  std::unique_ptr<store::Database> db_;
};

}  // namespace

// Hashes the three parts with SHA-256 and gives the first 16 bytes as 32 hex digits. Without the
// lengths, "ab" + "c" and "a" + "bc" would both read "abc"; with them they are "2:ab1:c" and
// "1:a2:bc". Any change to this text changes every id, so stored messages would no longer be
// recognised.
std::string messageId(std::string_view rule, std::string_view topicOrWindow,
                      std::string_view channel) {
  // Each part's length first, so that no two triples give one text.
  const std::string text = fmt::format("{}:{}{}:{}{}:{}", rule.size(), rule, topicOrWindow.size(),
                                       topicOrWindow, channel.size(), channel);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string out;
  // 128 bits are plenty for an id and keep it short in headers.
  for (unsigned i = 0; i < std::min(size, 16u); ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Serializing escapes line breaks inside strings, so a title cannot split its line; add() and
// topicsOf() count on that when they join and split on '\n'. An unknown price is left out, and so
// comes back as nullopt.
std::string topicLine(const AlertTopic& topic) {
  json::object o;
  o["id"] = topic.id;
  o["title"] = topic.title;
  o["score"] = topic.score;
  o["score_per_hour"] = topic.scorePerHour;
  o["dealer"] = topic.dealer;
  o["offer_url"] = topic.offerUrl;
  o["forum_url"] = topic.forumUrl;
  if (topic.price) o["price"] = *topic.price;
  return json::serialize(o);
}

// Only a non-empty string id is required. Other fields that are missing or of the wrong type keep
// their defaults, so one bad field does not lose the topic.
std::optional<AlertTopic> parseTopicLine(std::string_view line) {
  boost::system::error_code error;
  const json::value v = json::parse(line, error);
  if (error || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const auto text = [&](std::string_view key) -> std::string {
    const json::value* f = o.if_contains(key);
    return f && f->is_string() ? std::string(f->get_string()) : std::string();
  };
  AlertTopic t;
  t.id = text("id");
  if (t.id.empty()) return std::nullopt;
  t.title = text("title");
  if (const json::value* f = o.if_contains("score"); f && f->is_int64()) t.score = f->get_int64();
  // Any JSON number will do here, whole or not, whereas score takes only a signed 64-bit integer.
  if (const json::value* f = o.if_contains("score_per_hour"); f && f->is_number()) {
    t.scorePerHour = f->to_number<double>();
  }
  t.dealer = text("dealer");
  t.offerUrl = text("offer_url");
  t.forumUrl = text("forum_url");
  if (const json::value* f = o.if_contains("price"); f && f->is_string()) {
    t.price = std::string(f->get_string());
  }
  return t;
}

std::unique_ptr<Outbox> memoryOutbox() {
  return std::make_unique<MemoryOutbox>();
}

std::unique_ptr<Outbox> storeOutbox(const store::Address& address) {
  return std::make_unique<StoreOutbox>(address);
}

}  // namespace dealfeed::alerts
