#include "postgres.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "raw_client.hpp"

extern char** environ;

namespace testing_support {

namespace {

namespace fs = std::filesystem;

bool isRoot() {
  return geteuid() == 0;
}

// The bin folder of the newest PostgreSQL installed the Debian way
// (/usr/lib/postgresql/<version>/bin), else wherever initdb is on the PATH.
std::string binFolder() {
  int newest = -1;
  std::string found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long version = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    if (version > newest && fs::exists(entry.path() / "bin" / "initdb") &&
        fs::exists(entry.path() / "bin" / "pg_ctl")) {
      newest = static_cast<int>(version);
      found = (entry.path() / "bin").string();
    }
  }
  if (!found.empty()) return found;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty() && access((folder + "/initdb").c_str(), X_OK) == 0 &&
          access((folder + "/pg_ctl").c_str(), X_OK) == 0) {
        return folder;
      }
    }
  }
  return "";
}

const passwd* serverUser() {
  return isRoot() ? getpwnam("postgres") : nullptr;
}

// Runs `arguments` (as the postgres user when root) with its output appended
// to `log`; its exit status.
int spawn(const std::vector<std::string>& arguments, const std::string& log) {
  std::vector<std::string> command;
  if (isRoot()) command = {"runuser", "-u", "postgres", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot run " + command[0] + ": " + std::strerror(failed));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string escaped(const std::string& text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

std::string Postgres::unavailable() {
  if (binFolder().empty()) {
    return "PostgreSQL is not installed (no /usr/lib/postgresql/<version>/bin/initdb, no initdb "
           "on the PATH; scripts/setup test installs it)";
  }
  if (isRoot() && serverUser() == nullptr) {
    return "running as root, and there is no postgres user to run the server as";
  }
  return "";
}

Postgres::Postgres() : bin_(binFolder()) {
  std::string pattern = (fs::temp_directory_path() / "dealfeed-postgres-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (const passwd* user = serverUser()) {
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("chown " + dir_ + ": " + std::strerror(errno));
    }
  }

  // The watcher reads its standard input until this process's end closes it,
  // then stops the server and removes the folder. Its own process group: a
  // Ctrl-C that ends the test does not end it too.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> command = {
      "/bin/sh", "-c", "cat >/dev/null; \"$@\" >/dev/null 2>&1; rm -rf \"$0\"", dir_};
  if (isRoot()) command.insert(command.end(), {"runuser", "-u", "postgres", "--"});
  command.insert(command.end(),
                 {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "stop"});
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int failed = posix_spawn(&watcher_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[0]);
  watcherPipe_ = ends[1];
  if (failed != 0) {
    watcher_ = -1;
    throw std::runtime_error(std::string("cannot start the watcher: ") + std::strerror(failed));
  }

  const std::string data = dir_ + "/data";
  if (tool({bin_ + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
            "--locale=C", "--no-sync"}) != 0) {
    throw std::runtime_error("initdb failed:\n" + toolLog());
  }
  // The first matching line wins: the password role over TCP, then trust.
  std::ofstream(data + "/pg_hba.conf", std::ios::trunc)
      << "local all all trust\n"
      << "host all " << kPasswordUser << " 127.0.0.1/32 scram-sha-256\n"
      << "host all all 127.0.0.1/32 trust\n";
  std::ofstream(data + "/postgresql.conf", std::ios::app)
      << "listen_addresses = '127.0.0.1'\n"
      << "unix_socket_directories = '" << dir_ << "'\n"
      << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";

  // A free port can be taken before the server binds it: try another.
  for (int attempt = 1;; ++attempt) {
    port_ = freePort();
    try {
      startOnce();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 3) throw;
    }
  }
  run(std::string("CREATE ROLE ") + kPasswordUser + " LOGIN PASSWORD '" + kPassword + "'");
}

Postgres::~Postgres() {
  try {
    stop();
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  if (watcher_ > 0) {
    kill(-watcher_, SIGKILL);
    close(watcherPipe_);
    int status = 0;
    while (waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Postgres::url(const std::string& user, const std::string& password,
                          const std::string& dbname) const {
  std::string url = "postgresql://" + escaped(user);
  if (!password.empty()) url += ":" + escaped(password);
  return url + "@127.0.0.1:" + std::to_string(port_) + "/" + escaped(dbname);
}

void Postgres::stop() {
  if (!running_) return;
  if (tool({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}) != 0) {
    throw std::runtime_error("pg_ctl stop failed:\n" + toolLog());
  }
  running_ = false;
}

void Postgres::start() {
  if (!running_) startOnce();
}

void Postgres::startOnce() {
  if (tool({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60",
            "-o", "-p " + std::to_string(port_), "start"}) != 0) {
    std::ifstream log(dir_ + "/server.log");
    std::stringstream server;
    server << log.rdbuf();
    throw std::runtime_error("pg_ctl start failed:\n" + toolLog() + server.str());
  }
  running_ = true;
}

void Postgres::run(const std::string& sql) const {
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect as postgres: " +
                             std::string(PQerrorMessage(connection.get())));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                       PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
}

std::string Postgres::createDatabase() {
  const std::string name = "store_test_" + std::to_string(++databases_);
  run("CREATE DATABASE " + name + " OWNER " + kPasswordUser);
  return name;
}

int Postgres::tool(const std::vector<std::string>& arguments) const {
  return spawn(arguments, dir_ + "/tools.log");
}

std::string Postgres::toolLog() const {
  std::ifstream log(dir_ + "/tools.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

namespace {

struct Shared {
  std::unique_ptr<Postgres> server;
  std::string failure;  // a start that failed is not tried again by every test
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

void PostgresEnvironment::TearDown() {
  shared().server.reset();
}

Postgres* PostgresEnvironment::server(std::string* why) {
  Shared& s = shared();
  if (const std::string reason = Postgres::unavailable(); !reason.empty()) {
    *why = reason;
    return nullptr;
  }
  if (!s.failure.empty()) throw std::runtime_error(s.failure);
  try {
    if (!s.server) s.server = std::make_unique<Postgres>();
    s.server->start();
  } catch (const std::exception& e) {
    s.failure = e.what();
    throw;
  }
  return s.server.get();
}

}  // namespace testing_support
