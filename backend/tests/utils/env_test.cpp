/*
 * Checks that GetEnv uses its fallback only for an absent variable, setting or removing one probe
 * variable for each case and restoring it afterwards.
 */
#include "pkg/utils/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kProbe = "UTILS_TEST_GETENV_PROBE";

// Puts the probe variable back as the test found it.
class GetEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not survive the setenv calls of
    // the test.
    if (const char* value = std::getenv(kProbe)) saved_ = value;
  }
  void TearDown() override {
    // An empty but present value is restored as empty; only nullopt means the variable was absent
    // before.
    if (saved_) {
      setenv(kProbe, saved_->c_str(), 1);
    } else {
      unsetenv(kProbe);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(GetEnvTest, PresenceDecidesNotEmptiness) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: absent from the environment
    std::string fallback;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absent gives the fallback", std::nullopt, "8080", "8080"},
      {"absent with an empty fallback", std::nullopt, "", ""},
      {"present but empty wins over the fallback", "", "8080", ""},
      {"present value", "9000", "8080", "9000"},
      {"value kept byte for byte", " a=b c ", "8080", " a=b c "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Absent and empty are separate states here: nullopt removes the variable, "" sets it to
    // nothing.
    if (c.value) {
      ASSERT_EQ(setenv(kProbe, c.value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kProbe), 0);
    }
    EXPECT_EQ(utils::GetEnv(kProbe, c.fallback), c.expected);
  }
}

}  // namespace
