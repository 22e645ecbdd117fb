// The two upstream addresses: what start-up accepts, and the line it reports.

#include "ops/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/server.hpp"
#include "scoped_env.hpp"

namespace {

using dealfeed::checkForumAPIURL;
using dealfeed::checkRedirectRulesURL;
using dealfeed::readSettings;
using dealfeed::Settings;
using testing_support::ScopedEnv;

struct Check {
  std::string value;
  std::optional<std::string> problem;
};

TEST(Settings, ForumAPIURL) {
  const Check cases[] = {
      {"https://forum.example.com", std::nullopt},
      {"http://127.0.0.1:8081", std::nullopt},
      {"http://[::1]:8081", std::nullopt},
      {"HTTPS://Forum.Example.com/", std::nullopt},
      {"", "not an absolute URL"},
      {"forum.example.com", "not an absolute URL"},
      {"https://forum example.com", "not an absolute URL"},
      {"ftp://forum.example.com", "the scheme must be http or https"},
      {"https:forum.example.com", "no host"},
      {"https://", "no host"},
      {"https://user:secret@forum.example.com", "user information is not allowed"},
      {"https://forum.example.com:0", "the port must be a number from 1 to 65535"},
      {"https://forum.example.com:65536", "the port must be a number from 1 to 65535"},
      {"https://forum.example.com:", "the port must be a number from 1 to 65535"},
      {"https://forum.example.com/api", "only scheme, host and port are allowed, no path"},
      {"https://forum.example.com?x=1", "only scheme, host and port are allowed, no query"},
      {"https://forum.example.com#top", "only scheme, host and port are allowed, no fragment"},
  };
  for (const Check& c : cases) EXPECT_EQ(checkForumAPIURL(c.value), c.problem) << c.value;
}

TEST(Settings, RedirectRulesURL) {
  const Check cases[] = {
      {"https://rules.example.com/redirects.json", std::nullopt},
      {"http://localhost:9000/a/b/redirects.json", std::nullopt},
      {"https://rules.example.com/redirects.json?v=2", std::nullopt},
      {"https://rules.example.com/rules/current", std::nullopt},
      {"https://rules.example.com/", std::nullopt},
      {"https://rules.example.com", std::nullopt},
      {"https://rules.example.com/?list=links", std::nullopt},
      {"https://rules.example.com/redirects.json#x", "a fragment is not allowed"},
      {"https://rules.example.com:99999/redirects.json",
       "the port must be a number from 1 to 65535"},
      {"https://user@rules.example.com/r.json", "user information is not allowed"},
      {"rules.example.com/redirects.json", "not an absolute URL"},
      {"", "not an absolute URL"},
      {"ftp://rules.example.com/redirects.json", "the scheme must be http, https or file"},
      {"file:///usr/local/share/dealfeed/redirects.json", std::nullopt},
      {"FILE:///etc/dealfeed/my%20rules.json", std::nullopt},
      {"file:///etc/dealfeed/rules", std::nullopt},
      {"file://localhost/etc/redirects.json",
       "a file URL is file:// and an absolute path, with no host"},
      {"file://rules.example.com/redirects.json",
       "a file URL is file:// and an absolute path, with no host"},
      {"file:/etc/redirects.json", "a file URL is file:// and an absolute path, with no host"},
      {"file:etc/redirects.json", "a file URL is file:// and an absolute path, with no host"},
      {"file://:80/etc/redirects.json", "a file URL is file:// and an absolute path, with no host"},
      {"file://", "the path must name a file"},
      {"file:///", "the path must name a file"},
      {"file:///etc/dealfeed/", "the path must name a file"},
      {"file:///etc/redirects.json%00.txt", "the path must not hold a NUL byte"},
      {"file:///etc/redirects.json?v=2", "a query is not allowed in a file URL"},
      {"file:///etc/redirects.json#x", "a fragment is not allowed"},
  };
  for (const Check& c : cases) EXPECT_EQ(checkRedirectRulesURL(c.value), c.problem) << c.value;
}

TEST(Settings, ReadFromTheEnvironmentWithDefaults) {
  {
    ScopedEnv forum("FORUM_API_URL", std::nullopt), rules("REDIRECT_RULES_URL", std::nullopt);
    auto settings = readSettings();
    ASSERT_TRUE(std::holds_alternative<Settings>(settings));
    EXPECT_EQ(std::get<Settings>(settings).ForumAPIURL, "https://forum.example.com");
    EXPECT_EQ(std::get<Settings>(settings).RedirectRulesURL,
              "https://rules.example.com/redirects.json");
  }
  {
    ScopedEnv forum("FORUM_API_URL", "http://127.0.0.1:8081/"),
        rules("REDIRECT_RULES_URL", "http://127.0.0.1:8082/redirects.json");
    auto settings = readSettings();
    ASSERT_TRUE(std::holds_alternative<Settings>(settings));
    EXPECT_EQ(std::get<Settings>(settings).ForumAPIURL, "http://127.0.0.1:8081");
    EXPECT_EQ(std::get<Settings>(settings).RedirectRulesURL,
              "http://127.0.0.1:8082/redirects.json");
  }
}

TEST(Settings, ABadValueIsOneLineNamingSettingValueAndProblem) {
  const struct {
    std::optional<std::string> forum;
    std::optional<std::string> rules;
    std::string line;
  } cases[] = {
      {"", std::nullopt, R"(invalid FORUM_API_URL "": not an absolute URL)"},
      {std::nullopt, "file://rules.example.com/rules.json",
       R"(invalid REDIRECT_RULES_URL "file://rules.example.com/rules.json": a file URL is file:// and an absolute path, with no host)"},
      {"https://forum.example.com\n\x1b[2J", std::nullopt,
       R"(invalid FORUM_API_URL "https://forum.example.com\n\x1b[2J": not an absolute URL)"},
  };
  for (const auto& c : cases) {
    ScopedEnv forum("FORUM_API_URL", c.forum), rules("REDIRECT_RULES_URL", c.rules);
    auto settings = readSettings();
    ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << c.line;
    EXPECT_EQ(std::get<std::string>(settings), c.line);
  }
}

TEST(Settings, LogLevel) {
  using platform::log::Level;
  const struct {
    std::optional<std::string> value;
    std::variant<Level, std::string> outcome;  // the level, or the line reported
  } cases[] = {
      {std::nullopt, Level::Debug},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"ERROR", Level::Error},
      {"", R"(invalid LOG_LEVEL "": must be debug, info, warn or error)"},
      {"verbose", R"(invalid LOG_LEVEL "verbose": must be debug, info, warn or error)"},
      {"info\n", R"(invalid LOG_LEVEL "info\n": must be debug, info, warn or error)"},
  };
  for (const auto& c : cases) {
    ScopedEnv forum("FORUM_API_URL", std::nullopt), rules("REDIRECT_RULES_URL", std::nullopt),
        level("LOG_LEVEL", c.value);
    auto settings = readSettings();
    if (const auto* expected = std::get_if<Level>(&c.outcome)) {
      ASSERT_TRUE(std::holds_alternative<Settings>(settings)) << c.value.value_or("unset");
      EXPECT_EQ(std::get<Settings>(settings).LogLevel, *expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << *c.value;
      EXPECT_EQ(std::get<std::string>(settings), std::get<std::string>(c.outcome));
    }
  }
}

// The two caps take the same values and report a bad one alike; the events
// cap is read beside a connection cap above every value tried.
TEST(Settings, Caps) {
  const struct {
    const char* name;
    std::size_t Settings::*field;
    std::optional<std::string> connections;
  } caps[] = {{"HTTP_MAX_CONNECTIONS", &Settings::MaxConnections, std::nullopt},
              {"EVENTS_MAX_CLIENTS", &Settings::EventsMaxClients, "100000"}};
  const struct {
    std::optional<std::string> value;
    std::variant<std::size_t, std::string> outcome;  // the cap (0: derived), or the line's end
  } cases[] = {
      {std::nullopt, std::size_t{0}},
      {"", std::size_t{0}},
      {"1", std::size_t{1}},
      {"50000", std::size_t{50000}},
      {"0", R"("0": must be a whole number above 0)"},
      {"-5", R"("-5": must be a whole number above 0)"},
      {"10k", R"("10k": must be a whole number above 0)"},
      {"99999999999999999999999", R"("99999999999999999999999": must be a whole number above 0)"},
  };
  for (const auto& cap : caps) {
    for (const auto& c : cases) {
      ScopedEnv forum("FORUM_API_URL", std::nullopt), rules("REDIRECT_RULES_URL", std::nullopt),
          level("LOG_LEVEL", std::nullopt), http("HTTP_MAX_CONNECTIONS", cap.connections),
          events("EVENTS_MAX_CLIENTS", std::nullopt), value(cap.name, c.value);
      auto settings = readSettings();
      if (const auto* expected = std::get_if<std::size_t>(&c.outcome)) {
        ASSERT_TRUE(std::holds_alternative<Settings>(settings)) << c.value.value_or("unset");
        EXPECT_EQ(std::get<Settings>(settings).*cap.field, *expected) << cap.name;
      } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << *c.value;
        EXPECT_EQ(std::get<std::string>(settings),
                  std::string("invalid ") + cap.name + " " + std::get<std::string>(c.outcome));
      }
    }
  }
}

// /events subscribers are connections too: their cap must leave room below
// the connection cap in force, the default one included.
TEST(Settings, EventsCapBelowTheConnectionCap) {
  const std::string fromFiles = std::to_string(platform::http::defaultMaxConnections());
  const std::string belowFiles = std::to_string(platform::http::defaultMaxConnections() - 1);
  const struct {
    std::optional<std::string> connections, events;
    std::string line;  // empty: accepted
  } cases[] = {
      {"1000", "50", ""},
      {"50", "49", ""},
      {"50", std::nullopt, ""},
      {std::nullopt, belowFiles, ""},
      {"50", "1000",
       R"(invalid EVENTS_MAX_CLIENTS "1000": must be below HTTP_MAX_CONNECTIONS (50))"},
      {"50", "50", R"(invalid EVENTS_MAX_CLIENTS "50": must be below HTTP_MAX_CONNECTIONS (50))"},
      {"", "50", ""},
      {std::nullopt, fromFiles,
       "invalid EVENTS_MAX_CLIENTS \"" + fromFiles + "\": must be below HTTP_MAX_CONNECTIONS (" +
           fromFiles + ", its default from the open file limit)"},
  };
  for (const auto& c : cases) {
    ScopedEnv forum("FORUM_API_URL", std::nullopt), rules("REDIRECT_RULES_URL", std::nullopt),
        level("LOG_LEVEL", std::nullopt), http("HTTP_MAX_CONNECTIONS", c.connections),
        events("EVENTS_MAX_CLIENTS", c.events);
    const auto settings = readSettings();
    const std::string what =
        c.connections.value_or("unset") + " connections, " + c.events.value_or("unset");
    if (c.line.empty()) {
      EXPECT_TRUE(std::holds_alternative<Settings>(settings)) << what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << what;
      EXPECT_EQ(std::get<std::string>(settings), c.line);
    }
  }
}

// readSettings() with `name` set to `value` and every other setting unset.
std::variant<Settings, std::string> readWithOnly(const char* name,
                                                 const std::optional<std::string>& value) {
  ScopedEnv forum("FORUM_API_URL", std::nullopt), rules("REDIRECT_RULES_URL", std::nullopt),
      level("LOG_LEVEL", std::nullopt), cap("HTTP_MAX_CONNECTIONS", std::nullopt),
      cache("DETAILS_CACHE_SECONDS", std::nullopt), cacheBytes("DETAILS_CACHE_BYTES", std::nullopt),
      cors("CORS_ALLOW_ORIGIN", std::nullopt), probe(name, value);
  return readSettings();
}

TEST(Settings, DetailsCacheSeconds) {
  struct Case {
    std::optional<std::string> value;
    std::variant<long long, std::string> outcome;  // the seconds, or the error line
  };
  const Case cases[] = {
      {std::nullopt, 0LL},
      {"", 0LL},
      {"0", 0LL},
      {"5", 5LL},
      {"86400", 86400LL},
      {"86401", R"(invalid DETAILS_CACHE_SECONDS "86401": must be a whole number from 0 to 86400)"},
      {"-1", R"(invalid DETAILS_CACHE_SECONDS "-1": must be a whole number from 0 to 86400)"},
      {"1.5", R"(invalid DETAILS_CACHE_SECONDS "1.5": must be a whole number from 0 to 86400)"},
      {" 5", R"(invalid DETAILS_CACHE_SECONDS " 5": must be a whole number from 0 to 86400)"},
      {"5s", R"(invalid DETAILS_CACHE_SECONDS "5s": must be a whole number from 0 to 86400)"},
      {"99999999999999999999999",
       R"(invalid DETAILS_CACHE_SECONDS "99999999999999999999999": must be a whole number from 0 to 86400)"},
  };
  for (const auto& c : cases) {
    const auto settings = readWithOnly("DETAILS_CACHE_SECONDS", c.value);
    const auto* read = std::get_if<Settings>(&settings);
    if (const auto* expected = std::get_if<long long>(&c.outcome)) {
      ASSERT_NE(read, nullptr) << c.value.value_or("unset");
      EXPECT_EQ(read->DetailsCache.count(), *expected);
    } else {
      EXPECT_EQ(read, nullptr) << *c.value;
      if (read == nullptr) {
        EXPECT_EQ(std::get<std::string>(settings), std::get<std::string>(c.outcome));
      }
    }
  }
}

TEST(Settings, DetailsCacheBytes) {
  struct Case {
    std::optional<std::string> value;
    std::variant<std::size_t, std::string> outcome;  // the bytes, or the error line
  };
  const Case cases[] = {
      {std::nullopt, std::size_t{64} << 20},
      {"", std::size_t{64} << 20},
      {"1", std::size_t{1}},
      {"1073741824", std::size_t{1} << 30},
      {"0", R"(invalid DETAILS_CACHE_BYTES "0": must be a whole number above 0)"},
      {"64MiB", R"(invalid DETAILS_CACHE_BYTES "64MiB": must be a whole number above 0)"},
      {"-1", R"(invalid DETAILS_CACHE_BYTES "-1": must be a whole number above 0)"},
      {"99999999999999999999999",
       R"(invalid DETAILS_CACHE_BYTES "99999999999999999999999": must be a whole number above 0)"},
  };
  for (const auto& c : cases) {
    const auto settings = readWithOnly("DETAILS_CACHE_BYTES", c.value);
    const auto* read = std::get_if<Settings>(&settings);
    if (const auto* expected = std::get_if<std::size_t>(&c.outcome)) {
      ASSERT_NE(read, nullptr) << c.value.value_or("unset");
      EXPECT_EQ(read->DetailsCacheBytes, *expected);
    } else {
      EXPECT_EQ(read, nullptr) << *c.value;
      if (read == nullptr) {
        EXPECT_EQ(std::get<std::string>(settings), std::get<std::string>(c.outcome));
      }
    }
  }
}

TEST(Settings, CorsAllowOrigin) {
  struct Case {
    std::optional<std::string> value;
    bool anyOrigin = false;
    std::vector<std::string> origins;
    std::string error;  // the whole line, when the value is refused
  };
  const auto refused = [](std::string value, std::string problem) {
    return Case{value, false, {}, "invalid CORS_ALLOW_ORIGIN \"" + value + "\": " + problem};
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {}, ""},
      {"", false, {}, ""},
      {"  ", false, {}, ""},
      {"*", true, {}, ""},
      {" * ", true, {}, ""},
      {"https://app.example.com", false, {"https://app.example.com"}, ""},
      {"https://app.example.com, http://localhost:3000,HTTP://Board.Example.ORG",
       false,
       {"https://app.example.com", "http://localhost:3000", "http://board.example.org"},
       ""},
      {"https://app.example.com:443,http://a.example.com:80,https://b.example.com:8443",
       false,
       {"https://app.example.com", "http://a.example.com", "https://b.example.com:8443"},
       ""},
      {"http://[::1]:8080", false, {"http://[::1]:8080"}, ""},
      refused("https://app.example.com/",
              "\"https://app.example.com/\" holds more than a scheme, "
              "a host and a port"),
      refused("https://app.example.com/board",
              "\"https://app.example.com/board\" holds more "
              "than a scheme, a host and a port"),
      refused("https://u@app.example.com",
              "\"https://u@app.example.com\" holds more than a "
              "scheme, a host and a port"),
      refused("app.example.com", "\"app.example.com\" is not scheme://host[:port]"),
      refused("null", "\"null\" is not scheme://host[:port]"),
      refused("https://a.example.com:99999",
              "\"https://a.example.com:99999\": the port must be a number from 1 to 65535"),
      refused("https://a.example.com:",
              "\"https://a.example.com:\": the port must be a number "
              "from 1 to 65535"),
      refused("https://a.example.com,", "an origin between commas is empty"),
      refused("https://a.example.com,,https://b.example.com", "an origin between commas is empty"),
      refused("*,https://a.example.com", "* stands alone, not in a list of origins"),
  };
  for (const auto& c : cases) {
    const auto settings = readWithOnly("CORS_ALLOW_ORIGIN", c.value);
    const auto* read = std::get_if<Settings>(&settings);
    if (c.error.empty()) {
      ASSERT_NE(read, nullptr) << c.value.value_or("unset");
      EXPECT_EQ(read->Cors.anyOrigin, c.anyOrigin) << *c.value;
      EXPECT_EQ(read->Cors.origins, c.origins) << *c.value;
    } else {
      EXPECT_EQ(read, nullptr) << *c.value;
      if (read == nullptr) {
        EXPECT_EQ(std::get<std::string>(settings), c.error);
      }
    }
  }
}

// The store's address is never repeated with its password, and an empty
// one is no store at all.
TEST(Settings, DatabaseAndHistory) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::string outcome;  // the redacted address or days read, or the line reported
    bool accepted;
  } cases[] = {
      {"DATABASE_URL", std::nullopt, "", true},
      {"DATABASE_URL", "", "", true},
      {"DATABASE_URL", "sqlite:///var/lib/dealfeed/dealfeed.db",
       "sqlite:///var/lib/dealfeed/dealfeed.db", true},
      {"DATABASE_URL", "postgres://deals:s3cret@db.example.com:5432/deals",
       "postgres://deals:***@db.example.com:5432/deals", true},
      {"DATABASE_URL", "sqlite://relative.db", "invalid DATABASE_URL: ", false},
      {"DATABASE_URL", "mysql://deals:s3cret@db.example.com/deals", "invalid DATABASE_URL: ",
       false},
      {"HISTORY_DAYS", std::nullopt, "90", true},
      {"HISTORY_DAYS", "1", "1", true},
      {"HISTORY_DAYS", "3650", "3650", true},
      {"HISTORY_DAYS", "0", R"(invalid HISTORY_DAYS "0": must be a whole number from 1 to 3650)",
       false},
      {"HISTORY_DAYS", "3651",
       R"(invalid HISTORY_DAYS "3651": must be a whole number from 1 to 3650)", false},
      {"HISTORY_DAYS", "30d",
       R"(invalid HISTORY_DAYS "30d": must be a whole number from 1 to 3650)", false},
  };
  for (const auto& c : cases) {
    ScopedEnv other(std::string(c.name) == "DATABASE_URL" ? "HISTORY_DAYS" : "DATABASE_URL",
                    std::nullopt);
    const auto settings = readWithOnly(c.name, c.value);
    const std::string what = std::string(c.name) + "=" + c.value.value_or("unset");
    if (!c.accepted) {
      ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << what;
      const std::string& line = std::get<std::string>(settings);
      EXPECT_TRUE(line.starts_with(c.outcome)) << line;
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Settings>(settings)) << what;
    const Settings& read = std::get<Settings>(settings);
    if (std::string(c.name) == "HISTORY_DAYS") {
      EXPECT_EQ(std::to_string(read.HistoryDays), c.outcome) << what;
    } else if (c.outcome.empty()) {
      EXPECT_FALSE(read.Database) << what;
    } else {
      ASSERT_TRUE(read.Database) << what;
      EXPECT_EQ(read.Database->redacted, c.outcome);
    }
  }
}

}  // namespace
