/*
 * Reads the service's settings from environment variables and checks each before the service uses
 * it. readSettings goes through them in a fixed order and returns either the filled Settings or
 * one error line for the first bad value. The check functions return nullopt for a good value, or
 * words for what is wrong that readSetting puts into that line. Order matters where one setting
 * rests on another: the forum's web address defaults to the origin of its API address, and the
 * limit on event clients is compared with the connection cap.
 */
#include "ops/settings.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "pkg/utils/env.hpp"
#include "platform/http/server.hpp"
#include "platform/log/escape.hpp"

namespace dealfeed {
namespace {

namespace urls = boost::urls;

// checkRedirectRulesURL recognizes this problem by its text to replace it with its own wording, so
// checkServer must return exactly this constant.
constexpr std::string_view kSchemeProblem = "the scheme must be http or https";

// What is wrong with the parts every address shares: scheme, host, port.
std::optional<std::string> checkServer(std::string_view value, urls::url_view& url) {
  auto parsed = urls::parse_uri(value);
  if (!parsed) return "not an absolute URL";
  // The view refers to the characters of value and copies nothing, so callers may use url only
  // while value's text lives.
  url = *parsed;
  if (url.scheme_id() != urls::scheme::http && url.scheme_id() != urls::scheme::https) {
    return std::string(kSchemeProblem);
  }
  if (!url.has_authority() || url.encoded_host().empty()) return "no host";
  if (url.has_userinfo()) return "user information is not allowed";
  // This is the bracketed form that the URL standard reserves for future IP versions, which gives
  // no address to connect to.
  if (url.host_type() == urls::host_type::ipvfuture) return "not a usable host";
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A colon with nothing after it counts as a port, hence the test for empty. A number too large
    // for unsigned is caught by ec, and 65536 by the range.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
      return "the port must be a number from 1 to 65535";
    }
  }
  return std::nullopt;
}

// One setting from the environment, checked; the error line for a bad one.
std::optional<std::string> readSetting(const char* name, std::string_view fallback,
                                       std::optional<std::string> (*check)(std::string_view),
                                       std::string& out) {
  // The fallback passes through the same check as a value that was set. The result is in out even
  // when the check fails, so out means something only when nullopt is returned.
  out = utils::GetEnv(name, std::string(fallback));
  if (auto problem = check(out)) {
    return fmt::format("invalid {} \"{}\": {}", name, platform::log::escapeControls(out), *problem);
  }
  return std::nullopt;
}

// A whole number above 0, left as it is when the setting is unset or empty.
std::optional<std::string> readCount(const char* name, std::size_t& out) {
  const std::string text = utils::GetEnv(name, "");
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  // from_chars skips no spaces and takes no plus sign, and the test of end refuses trailing text,
  // so " 5", "+5" and "5x" all fail. A number too large sets error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    return fmt::format("invalid {} \"{}\": must be a whole number above 0", name,
                       platform::log::escapeControls(text));
  }
  // Written only after every check, and never 0, which lets readSettings take a 0 in
  // MaxConnections or EventsMaxClients to mean that nothing was set.
  out = value;
  return std::nullopt;
}

}  // namespace

// A lone "/" passes as the path because readSettings removes it afterwards; anything longer is
// refused.
std::optional<std::string> checkForumAPIURL(std::string_view value) {
  urls::url_view url;
  if (auto problem = checkServer(value, url)) return problem;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") {
    return "only scheme, host and port are allowed, no path";
  }
  if (url.has_query()) return "only scheme, host and port are allowed, no query";
  if (url.has_fragment()) return "only scheme, host and port are allowed, no fragment";
  return std::nullopt;
}

// File addresses are handled first, since checkServer refuses their scheme. Text that does not
// parse falls through to checkServer, which words the problem. An http or https address may carry
// a query here, unlike the other settings.
std::optional<std::string> checkRedirectRulesURL(std::string_view value) {
  auto parsed = urls::parse_uri(value);
  if (parsed && parsed->scheme_id() == urls::scheme::file) {
    const urls::url_view url = *parsed;
    if (!url.has_authority() || !url.encoded_authority().empty()) {
      return "a file URL is file:// and an absolute path, with no host";
    }
    // path() decodes percent escapes, so the tests below see what will be opened: "%00" has become
    // a NUL byte and a final "%2F" a slash.
    const std::string path = url.path();
    if (path.empty() || path.ends_with('/')) return "the path must name a file";
    if (path.find('\0') != std::string::npos) return "the path must not hold a NUL byte";
    if (url.has_query()) return "a query is not allowed in a file URL";
    if (url.has_fragment()) return "a fragment is not allowed";
    return std::nullopt;
  }
  urls::url_view url;
  if (auto problem = checkServer(value, url)) {
    if (*problem == kSchemeProblem) return "the scheme must be http, https or file";
    return problem;
  }
  if (url.has_fragment()) return "a fragment is not allowed";
  return std::nullopt;
}

std::optional<std::string> checkPublicURL(std::string_view value) {
  // Empty means the setting is not used, so it is valid. A value that is set may have a path,
  // unlike the forum's addresses.
  if (value.empty()) return std::nullopt;
  urls::url_view url;
  if (auto problem = checkServer(value, url)) return problem;
  if (url.has_query()) return "a query is not allowed";
  if (url.has_fragment()) return "a fragment is not allowed";
  return std::nullopt;
}

// Keeps scheme, host and port and drops the rest. Text that does not parse comes back unchanged,
// but readSettings passes only an address that has already been checked.
std::string originOf(std::string_view url) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return std::string(url);
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

std::variant<Settings, std::string> readSettings() {
  Settings settings;
  if (auto line = readSetting("FORUM_API_URL", kDefaultForumAPIURL, checkForumAPIURL,
                              settings.ForumAPIURL)) {
    return *line;
  }
  // One removal is enough, as checkForumAPIURL lets through no path but "/". Without it, paths
  // joined to the address would start with two slashes.
  if (settings.ForumAPIURL.ends_with('/')) settings.ForumAPIURL.pop_back();
  // The forum's pages, which the feeds link to, have the same rules as its API.
  if (auto line = readSetting("FORUM_WEB_URL", originOf(settings.ForumAPIURL), checkForumAPIURL,
                              settings.ForumWebURL)) {
    return *line;
  }
  if (settings.ForumWebURL.ends_with('/')) settings.ForumWebURL.pop_back();
  // Its path may end in several slashes, so they are removed in a loop and not once.
  if (auto line = readSetting("PUBLIC_URL", "", checkPublicURL, settings.PublicURL)) {
    return *line;
  }
  while (settings.PublicURL.ends_with('/')) settings.PublicURL.pop_back();
  if (auto line = readSetting("REDIRECT_RULES_URL", kDefaultRedirectRulesURL, checkRedirectRulesURL,
                              settings.RedirectRulesURL)) {
    return *line;
  }
  // The default is the most detailed level, so a quieter log has to be asked for.
  const std::string level = utils::GetEnv("LOG_LEVEL", "debug");
  auto parsed = platform::log::parseLevel(level);
  if (!parsed) {
    return fmt::format("invalid LOG_LEVEL \"{}\": must be debug, info, warn or error",
                       platform::log::escapeControls(level));
  }
  settings.LogLevel = *parsed;
  if (auto line = readCount("HTTP_MAX_CONNECTIONS", settings.MaxConnections)) return *line;
  if (auto line = readCount("EVENTS_MAX_CLIENTS", settings.EventsMaxClients)) return *line;
  // Subscribers hold connections: at the connection cap they would leave
  // none for anything else. Start-up has raised the open file limit by now,
  // so the default cap is the one the server will take.
  if (settings.EventsMaxClients != 0) {
    const bool derived = settings.MaxConnections == 0;
    const std::size_t connections =
        derived ? platform::http::defaultMaxConnections() : settings.MaxConnections;
    // Equal is refused too: with 1000 connections, 999 event clients are accepted and 1000 are
    // not, which leaves at least one connection for other requests.
    if (settings.EventsMaxClients >= connections) {
      return fmt::format(
          "invalid EVENTS_MAX_CLIENTS \"{}\": must be below HTTP_MAX_CONNECTIONS ({}{})",
          platform::log::escapeControls(utils::GetEnv("EVENTS_MAX_CLIENTS", "")), connections,
          derived ? ", its default from the open file limit" : "");
    }
  }
  const std::string cache = utils::GetEnv("DETAILS_CACHE_SECONDS", "");
  if (!cache.empty()) {
    // Here 0 is a valid value, so readCount cannot be used. The type is signed, so "-5" parses and
    // is then refused by the range test.
    std::int64_t value = -1;
    auto [end, error] = std::from_chars(cache.data(), cache.data() + cache.size(), value);
    if (error != std::errc() || end != cache.data() + cache.size() || value < 0 ||
        value > kMaxDetailsCache.count()) {
      return fmt::format(
          "invalid DETAILS_CACHE_SECONDS \"{}\": must be a whole number from 0 to {}",
          platform::log::escapeControls(cache), kMaxDetailsCache.count());
    }
    settings.DetailsCache = std::chrono::seconds(value);
  }
  if (auto line = readCount("DETAILS_CACHE_BYTES", settings.DetailsCacheBytes)) return *line;
  const std::string origins = utils::GetEnv("CORS_ALLOW_ORIGIN", "");
  auto cors = platform::http::parseCorsPolicy(origins);
  // The parser returns either a policy or the words for what is wrong. Once the words are ruled
  // out, the std::get below cannot throw.
  if (auto* problem = std::get_if<std::string>(&cors)) {
    return fmt::format("invalid CORS_ALLOW_ORIGIN \"{}\": {}",
                       platform::log::escapeControls(origins), *problem);
  }
  settings.Cors = std::get<platform::http::CorsPolicy>(std::move(cors));
  // The address's own text is never repeated: it may hold a password.
  if (const std::string database = utils::GetEnv("DATABASE_URL", ""); !database.empty()) {
    auto address = platform::store::parseAddress(database);
    if (auto* problem = std::get_if<std::string>(&address)) {
      return fmt::format("invalid DATABASE_URL: {}", platform::log::escapeControls(*problem));
    }
    settings.Database = std::get<platform::store::Address>(std::move(address));
  }
  // As with the other optional settings here, an unset or empty variable leaves the default in
  // Settings untouched.
  if (const std::string days = utils::GetEnv("HISTORY_DAYS", ""); !days.empty()) {
    int value = 0;
    auto [end, error] = std::from_chars(days.data(), days.data() + days.size(), value);
    if (error != std::errc() || end != days.data() + days.size() || value < 1 ||
        value > kMaxHistoryDays) {
      return fmt::format("invalid HISTORY_DAYS \"{}\": must be a whole number from 1 to {}",
                         platform::log::escapeControls(days), kMaxHistoryDays);
    }
    settings.HistoryDays = value;
  }
  if (const std::string fleet = utils::GetEnv("FLEET", ""); !fleet.empty()) {
    if (fleet != "shared" && fleet != "alone") {
      return fmt::format("invalid FLEET \"{}\": must be shared or alone",
                         platform::log::escapeControls(fleet));
    }
    // Only the two exact words reach this line, so one comparison settles both: "shared" gives
    // true and "alone" false.
    settings.FleetShared = fleet == "shared";
  }
  // The rules file itself is read and checked by the alerts, which read it again on SIGHUP.
  settings.AlertsFile = utils::GetEnv("ALERTS_FILE", "");
  // Each name is paired with a pointer to its field in settings, so readSetting fills the field
  // directly. All three follow the rules of PUBLIC_URL: empty is allowed, a query or fragment is
  // not, and trailing slashes are dropped.
  for (auto [name, out] : {std::pair{"ALERTS_DISCORD_URL", &settings.AlertsDiscordURL},
                           std::pair{"ALERTS_SLACK_URL", &settings.AlertsSlackURL},
                           std::pair{"ALERTS_TELEGRAM_URL", &settings.AlertsTelegramURL}}) {
    if (auto line = readSetting(name, "", checkPublicURL, *out)) return *line;
    while (out->ends_with('/')) out->pop_back();
  }
  return settings;
}

}  // namespace dealfeed
