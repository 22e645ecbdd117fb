// FLEET: shared by default, alone when asked, anything else refused by name.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "ops/settings.hpp"
#include "scoped_env.hpp"

namespace {

using testing_support::ScopedEnv;

// Sets FLEET through ScopedEnv, reads the settings and checks which alternative of the returned
// variant is held: Settings with FleetShared, or a string with the refusal. Each row of the table
// carries both the input and the expected outcome.
struct FleetCase {
  std::optional<std::string> value;
  std::optional<bool> shared;  // nullopt: refused
};

TEST(FleetSetting, SharedUnlessAloneAndNothingElse) {
  const FleetCase cases[] = {{std::nullopt, true},     {"", true},
                             {"shared", true},         {"alone", false},
                             {"Alone", std::nullopt},  {"solo", std::nullopt},
                             {" shared", std::nullopt}};
  for (const FleetCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv fleet("FLEET", c.value);
    const auto settings = dealfeed::readSettings();
    if (c.shared) {
      ASSERT_TRUE(std::holds_alternative<dealfeed::Settings>(settings))
          << std::get<std::string>(settings);
      EXPECT_EQ(std::get<dealfeed::Settings>(settings).FleetShared, *c.shared);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(settings));
      // Dereferencing value needs it to be set: the one row without a value expects true, so it
      // takes the other branch.
      EXPECT_EQ(std::get<std::string>(settings),
                "invalid FLEET \"" + *c.value + "\": must be shared or alone");
    }
  }
}

}  // namespace
