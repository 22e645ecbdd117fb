// FORUM_WEB_URL: its default from FORUM_API_URL, and the values refused.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ops/settings.hpp"
#include "scoped_env.hpp"

using testing_support::ScopedEnv;

namespace {

// Reads the settings under a controlled environment and compares the forum's web URL, or the
// complete error line, with what each table row expects. withForum puts the variables in place,
// calls readSettings and hands back its variant: Settings on success, a string on refusal. A
// nullopt argument and an empty string are different inputs: the first yields the default, the
// second is refused.
std::variant<dealfeed::Settings, std::string> withForum(std::optional<std::string> api,
                                                        std::optional<std::string> web) {
  // These must be named locals: they are destroyed only after the return value is built, so
  // readSettings still sees all five.
  ScopedEnv a("FORUM_API_URL", api), w("FORUM_WEB_URL", web), r("REDIRECT_RULES_URL", std::nullopt),
      l("LOG_LEVEL", std::nullopt), m("HTTP_MAX_CONNECTIONS", std::nullopt);
  return dealfeed::readSettings();
}

TEST(ForumWebURL, DefaultsToTheForumAPIsSchemeHostAndPort) {
  struct Case {
    std::optional<std::string> api, web;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://forum.example.com"},
      {"http://127.0.0.1:8090", std::nullopt, "http://127.0.0.1:8090"},
      {"https://api.example.com/", std::nullopt, "https://api.example.com"},
      {"https://[::1]:8443", std::nullopt, "https://[::1]:8443"},
      {"https://api.example.com", "https://www.example.com/", "https://www.example.com"},
      {std::nullopt, "http://forum.example.net:8080", "http://forum.example.net:8080"},
  };
  for (const Case& c : cases) {
    auto settings = withForum(c.api, c.web);
    // The streamed std::get runs only if the assertion fails, and then the variant does hold the
    // string.
    ASSERT_TRUE(std::holds_alternative<dealfeed::Settings>(settings))
        << std::get<std::string>(settings);
    EXPECT_EQ(std::get<dealfeed::Settings>(settings).ForumWebURL, c.expected);
  }
}

TEST(ForumWebURL, ABadValueStopsStartUpNamingIt) {
  for (const auto& [value, line] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid FORUM_WEB_URL \"\": not an absolute URL"},
           {"ftp://forum.example.com",
            "invalid FORUM_WEB_URL \"ftp://forum.example.com\": the scheme must be http or https"},
           {"https://forum.example.com/forum",
            "invalid FORUM_WEB_URL \"https://forum.example.com/forum\": only scheme, host and port "
            "are allowed, no path"},
       }) {
    auto settings = withForum(std::nullopt, value);
    ASSERT_TRUE(std::holds_alternative<std::string>(settings)) << value;
    // The whole line is compared, so rewording a message in readSettings breaks this test.
    EXPECT_EQ(std::get<std::string>(settings), line);
  }
}

}  // namespace
