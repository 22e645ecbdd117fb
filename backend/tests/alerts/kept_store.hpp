#pragma once
// Where a test's alerts keep their outbox: in memory, SQLite in a scratch
// folder, or the binary's one real PostgreSQL; a fresh, empty store each time.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "platform/store/database.hpp"
#include "postgres.hpp"
#include "scratch_dir.hpp"

namespace dealfeed::alerts {

enum class Keep { Memory, Sqlite, Postgres };

inline std::string keepName(const ::testing::TestParamInfo<Keep>& info) {
  switch (info.param) {
    case Keep::Memory:
      return "Memory";
    case Keep::Sqlite:
      return "Sqlite";
    case Keep::Postgres:
      return "Postgres";
  }
  return "";
}

class KeptStore : public ::testing::TestWithParam<Keep> {
 protected:
  void SetUp() override { freshStore(); }

  // A store of the test's own, empty; none for Keep::Memory.
  void freshStore() {
    using testing_support::Postgres;
    if (GetParam() == Keep::Sqlite) {
      address_ = std::get<platform::store::Address>(platform::store::parseAddress(
          "sqlite://" + dir_.path("alerts-" + std::to_string(++stores_) + ".db")));
    } else if (GetParam() == Keep::Postgres) {
      std::string why;
      Postgres* server = testing_support::PostgresEnvironment::server(&why);
      if (server == nullptr) GTEST_SKIP() << why;
      address_ = std::get<platform::store::Address>(platform::store::parseAddress(
          server->url(Postgres::kPasswordUser, Postgres::kPassword, server->createDatabase())));
    }
  }

  testing_support::ScratchDir dir_;
  std::optional<platform::store::Address> address_;
  int stores_ = 0;
};

}  // namespace dealfeed::alerts
