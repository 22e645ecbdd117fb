#pragma once
// A PostgreSQL server of the tests' own: initdb into a scratch folder,
// listening on 127.0.0.1 at a free port only, fsync off. Trust for every
// role but one, which must give its password. When the test runs as root the
// server runs as the postgres system user. Stopped and removed when the
// object goes, and by a watcher process when the test process dies without
// running destructors (a sanitizer's report, a signal).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class Postgres {
 public:
  // The role that must give a password (scram-sha-256), and its password,
  // with characters that a URL must escape.
  static constexpr const char* kPasswordUser = "store_keeper";
  static constexpr const char* kPassword = "open sesame/42";

  // Why no server can run here (PostgreSQL is not installed, ...); empty when one can.
  static std::string unavailable();

  // initdb and start; throws std::runtime_error with the tools' output.
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // postgresql://user[:password]@127.0.0.1:port/dbname, user and password escaped.
  std::string url(const std::string& user, const std::string& password,
                  const std::string& dbname) const;
  std::uint16_t port() const { return port_; }

  // pg_ctl stop -m fast; the server keeps its port and data for start().
  void stop();
  void start();
  bool running() const { return running_; }

  // Runs `sql` as the superuser in the database "postgres"; throws std::runtime_error.
  void run(const std::string& sql) const;
  // A new database, owned by kPasswordUser; its name.
  std::string createDatabase();

 private:
  int tool(const std::vector<std::string>& arguments) const;
  void startOnce();
  std::string toolLog() const;

  std::string dir_;
  std::string bin_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  int databases_ = 0;
  pid_t watcher_ = -1;
  int watcherPipe_ = -1;
};

// One server for all the tests of a binary, started when a test first asks
// for it and stopped at the end of the run. A binary registers it once:
//   const auto* const kPostgres =
//       ::testing::AddGlobalTestEnvironment(new testing_support::PostgresEnvironment);
class PostgresEnvironment : public ::testing::Environment {
 public:
  void TearDown() override;
  // The shared server, started (again, if a test stopped it) on first use;
  // nullptr with `why` set when none can run here. Throws when one should
  // run but does not start.
  static Postgres* server(std::string* why);
};

}  // namespace testing_support
