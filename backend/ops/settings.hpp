#pragma once
// The addresses the service reads from, taken from the environment at
// start-up and checked before anything is fetched.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/cors.hpp"
#include "platform/log/log.hpp"
#include "platform/store/database.hpp"

namespace dealfeed {

inline constexpr std::string_view kDefaultForumAPIURL = "https://forum.example.com";
inline constexpr std::string_view kDefaultRedirectRulesURL =
    "https://rules.example.com/redirects.json";

// The most the kept detail documents and answers may hold by default: 64 MiB.
// How long the store keeps what it was told, in days: the default and the bounds.
inline constexpr int kDefaultHistoryDays = 90;
inline constexpr int kMaxHistoryDays = 3650;
inline constexpr std::size_t kDefaultDetailsCacheBytes = std::size_t{64} << 20;

struct Settings {
  std::string ForumAPIURL;  // no trailing "/"
  std::string RedirectRulesURL;
  std::string ForumWebURL;  // FORUM_WEB_URL; by default FORUM_API_URL's scheme, host and port
  platform::log::Level LogLevel = platform::log::Level::Debug;  // lines below it are not written
  std::size_t MaxConnections = 0;        // HTTP_MAX_CONNECTIONS; 0: from the open file limit
  std::size_t EventsMaxClients = 0;      // EVENTS_MAX_CLIENTS; 0: a quarter of the connection cap
  std::chrono::seconds DetailsCache{0};  // DETAILS_CACHE_SECONDS; 0: every answer fetched
  std::size_t DetailsCacheBytes = kDefaultDetailsCacheBytes;  // DETAILS_CACHE_BYTES
  platform::http::CorsPolicy Cors;                            // CORS_ALLOW_ORIGIN
  std::optional<platform::store::Address> Database;  // DATABASE_URL; none (empty): no store
  int HistoryDays = kDefaultHistoryDays;             // HISTORY_DAYS
  // FLEET: replicas on one PostgreSQL share one harvest ("shared", the
  // default), or each harvests by itself ("alone"); no effect on SQLite.
  bool FleetShared = true;
  // PUBLIC_URL, no trailing "/"; empty: the feeds link relative to the request.
  std::string PublicURL;
  std::string AlertsFile;  // ALERTS_FILE: the alert rules; empty: no alerts
  // ALERTS_DISCORD_URL, ALERTS_SLACK_URL, ALERTS_TELEGRAM_URL: the bases of
  // the channels whose URL names no host; empty: the services' own.
  std::string AlertsDiscordURL, AlertsSlackURL, AlertsTelegramURL;
};

// The longest DETAILS_CACHE_SECONDS: a day.
inline constexpr std::chrono::seconds kMaxDetailsCache{86400};

// What is wrong with a value, or nullopt when it will do. The forum API base
// is http(s), a host and optionally a port (a lone "/" after them is
// allowed); the rules address is http(s) with a host and any path and query,
// or file:// and the absolute path of a file on this machine.
std::optional<std::string> checkForumAPIURL(std::string_view value);
std::optional<std::string> checkRedirectRulesURL(std::string_view value);
// The service's public address: http(s), a host, optionally a port and a
// path prefix; no query, no fragment.
std::optional<std::string> checkPublicURL(std::string_view value);

// The scheme, host and port of an address that checkForumAPIURL accepts.
std::string originOf(std::string_view url);

// FORUM_API_URL, FORUM_WEB_URL, PUBLIC_URL, REDIRECT_RULES_URL, LOG_LEVEL, HTTP_MAX_CONNECTIONS,
// EVENTS_MAX_CLIENTS, DETAILS_CACHE_SECONDS, DETAILS_CACHE_BYTES and CORS_ALLOW_ORIGIN, defaults
// for absent ones. For a bad value, the line to report: the setting, its value and what is wrong;
// EVENTS_MAX_CLIENTS must also be below the connection cap in force.
std::variant<Settings, std::string> readSettings();

}  // namespace dealfeed
