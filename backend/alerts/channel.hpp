#pragma once
// Where an alert goes: a channel named by a URL (json, ntfy, discord, slack,
// telegram, mail), the request that carries one message there, what the
// answer means, and how fast one channel may be written to. No I/O here: the
// engine sends the request through a Fetcher and asks judge() about the result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/client/client.hpp"

namespace dealfeed::alerts {

// One topic as an alert tells of it.
struct AlertTopic {
  std::string id;     // topic id as decimal text
  std::string title;  // outside text: escaped for the channel's format by the channel
  std::int64_t score = 0;
  double scorePerHour = 0;
  std::string dealer;                // may be empty
  std::string offerUrl;              // the cleaned offer link; may be empty
  std::string forumUrl;              // the forum's page of the topic
  std::optional<std::string> price;  // e.g. "9.99 USD", when known
};

// One message: one topic, or a digest's several. `id` is the outbox row's
// stable id, the idempotency key on every retry (webhook-id, ntfy/others where
// they take one).
struct AlertMessage {
  std::string id;
  std::string rule;
  std::vector<AlertTopic> topics;
};

enum class ChannelKind { Json, Ntfy, Discord, Slack, Telegram, Mail };

// Base addresses of the kinds whose URL names no host, overridable
// (self-hosted, tests).
struct ChannelBases {
  std::string discord = "https://discord.com";
  std::string slack = "https://hooks.slack.com";
  std::string telegram = "https://api.telegram.org";
};

// What one attempt came to.
struct Attempt {
  enum class Kind { Delivered, Retry, Disable } kind = Kind::Retry;
  // From Retry-After (seconds or HTTP date) / 429 / rate-limit headers. On
  // Delivered (Discord alone), the receiver's bucket is spent: the least wait
  // before the next attempt with this paceKey. At most a day.
  std::optional<std::chrono::seconds> retryAfter;
  std::string why;  // for the log: status and reason, never a secret
};

class Channel {
 public:
  // The channel of a URL (secrets already substituted), or what is wrong with it.
  static std::variant<Channel, std::string> parse(std::string_view url, const ChannelBases& bases);

  ChannelKind kind() const { return kind_; }
  // "json", "ntfy", "discord", "slack", "telegram", "mail"
  std::string_view kindName() const;
  // The URL with every secret (query secrets, tokens, passwords, webhook path
  // tokens) as "***": for logs, /healthz, metrics.
  const std::string& redacted() const { return redacted_; }
  // Attempts with the same key share one pace (one chat, one webhook).
  const std::string& paceKey() const { return paceKey_; }

  // The request of one attempt at `message` (at `now`: the webhook timestamp).
  platform::client::Request request(const AlertMessage& message,
                                    std::chrono::system_clock::time_point now) const;
  // What the answer to that request means.
  Attempt judge(const platform::client::Result& result,
                std::chrono::system_clock::time_point now) const;

  // The least time between two attempts with this paceKey, and the burst allowed.
  struct Pace {
    std::chrono::milliseconds interval;
    int burst;
  };
  Pace pace() const;

 private:
  Channel() = default;

  ChannelKind kind_ = ChannelKind::Json;
  std::string redacted_;
  std::string paceKey_;
  // http kinds: where the POST goes; mail: the smtp(s):// server.
  std::string target_;
  // json: the HMAC key (decoded); ntfy: the access token; discord, slack,
  // telegram: the token in the path (kept out of every text); mail: the password.
  std::string secret_;
  // json, ntfy: a Basic login, encoded; mail: the user.
  std::string user_;
  // telegram: the chat; ntfy: the message's priority and tags; mail: the envelope.
  std::string chatId_;
  std::string priority_, tags_;
  std::string mailFrom_;
  std::vector<std::string> mailTo_;
};

// The message's text as the channel would render it (for previews and tests);
// the same text request() puts in the body.
std::string renderText(ChannelKind kind, const AlertMessage& message);

}  // namespace dealfeed::alerts
