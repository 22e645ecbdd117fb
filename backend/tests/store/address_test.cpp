#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/store/database.hpp"

namespace {

using platform::store::Address;
using platform::store::Engine;
using platform::store::parseAddress;

struct Accepted {
  const char* url;
  Engine engine;
  std::string target;
  std::string redacted;
};

const Accepted kAccepted[] = {
    {"sqlite:///var/lib/dealfeed/store.db", Engine::Sqlite, "/var/lib/dealfeed/store.db",
     "sqlite:///var/lib/dealfeed/store.db"},
    {"sqlite:///srv/deal%20data/store.db", Engine::Sqlite, "/srv/deal data/store.db",
     "sqlite:///srv/deal%20data/store.db"},
    {"SQLite:///srv/store.db", Engine::Sqlite, "/srv/store.db", "SQLite:///srv/store.db"},
    {"postgres://app:hunter2@db.example.com:5432/deals", Engine::Postgres,
     "postgres://app:hunter2@db.example.com:5432/deals",
     "postgres://app:***@db.example.com:5432/deals"},
    {"postgresql://app:p%40ss%2Fword@db.example.com/deals", Engine::Postgres,
     "postgresql://app:p%40ss%2Fword@db.example.com/deals",
     "postgresql://app:***@db.example.com/deals"},
    {"postgresql://db.example.com/deals?sslmode=require&password=hunter2&connect_timeout=3",
     Engine::Postgres,
     "postgresql://db.example.com/deals?sslmode=require&password=hunter2&connect_timeout=3",
     "postgresql://db.example.com/deals?sslmode=require&password=***&connect_timeout=3"},
    {"postgresql://app@db1.example.com:5432,db2.example.com:5433/deals", Engine::Postgres,
     "postgresql://app@db1.example.com:5432,db2.example.com:5433/deals",
     "postgresql://app@db1.example.com:5432,db2.example.com:5433/deals"},
    // A password with a raw "/" is hidden whole, though libpq would not read it so.
    {"postgres://app:hun/ter2@db.example.com/deals", Engine::Postgres,
     "postgres://app:hun/ter2@db.example.com/deals", "postgres://app:***@db.example.com/deals"},
    {"postgresql:///deals?host=/run/postgresql", Engine::Postgres,
     "postgresql:///deals?host=/run/postgresql", "postgresql:///deals?host=/run/postgresql"},
};

TEST(ParseAddress, Accepted) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.url);
    const auto parsed = parseAddress(c.url);
    ASSERT_TRUE(std::holds_alternative<Address>(parsed)) << std::get<std::string>(parsed);
    const Address& address = std::get<Address>(parsed);
    EXPECT_EQ(address.engine, c.engine);
    EXPECT_EQ(address.target, c.target);
    EXPECT_EQ(address.redacted, c.redacted);
  }
}

struct Rejected {
  const char* url;
  std::string redacted;  // what the message starts with
  std::string why;       // and says further on
  std::string secret;    // what it must not say
};

const Rejected kRejected[] = {
    {"", "the database address is empty", "sqlite:///", ""},
    {"/srv/store.db", "/srv/store.db: ", "not a database address", ""},
    {"sqlite:store.db", "sqlite:store.db: ", "no \"//\"", ""},
    {"sqlite://relative/store.db", "sqlite://relative/store.db: ", "relative path", ""},
    {"sqlite://app:hunter2@db.example.com/store.db",
     "sqlite://app:***@db.example.com/store.db: ", "names a host", "hunter2"},
    {"sqlite:///srv/store.db?mode=ro", "sqlite:///srv/store.db?mode=ro: ", "query", ""},
    {"sqlite:///srv/store.db#main", "sqlite:///srv/store.db#main: ", "fragment", ""},
    {"sqlite:///srv/a%00b.db", "sqlite:///srv/a%00b.db: ", "NUL", ""},
    {"sqlite:///", "sqlite:///: ", "names no file", ""},
    {"sqlite:///srv/%zz.db", "sqlite:///srv/%zz.db: ", "not a valid URL", ""},
    {"mysql://app:hunter2@db.example.com/deals",
     "mysql://app:***@db.example.com/deals: ", "unknown scheme \"mysql\"", "hunter2"},
    {"postgres://app:hunter2@db.example.com/deals?colour=blue",
     "postgres://app:***@db.example.com/deals?colour=blue: ", "colour", "hunter2"},
    {"postgres://db.example.com/deals?password=hunter2&colour=blue",
     "postgres://db.example.com/deals?password=***&colour=blue: ", "colour", "hunter2"},
    // libpq quotes the bad token, which is the password here.
    {"postgres://app:hunter%zz@db.example.com/deals",
     "postgres://app:***@db.example.com/deals: ", "percent", "hunter"},
};

TEST(ParseAddress, RejectedWithTheCauseAndNoPassword) {
  for (const Rejected& c : kRejected) {
    SCOPED_TRACE(c.url);
    const auto parsed = parseAddress(c.url);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    const std::string& message = std::get<std::string>(parsed);
    EXPECT_EQ(message.rfind(c.redacted, 0), 0u) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    if (!c.secret.empty()) {
      EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace
