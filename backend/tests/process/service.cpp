/*
 * Runs the service binary as a child process and lets tests watch it from outside. The constructor
 * prepares a temporary working directory and an environment, then forks with the child's stderr on
 * a pipe. drain moves the pipe's content into log_, and the waiting methods call it between checks
 * so that the child is not stuck on a full pipe. Open ports and descriptors are read from /proc,
 * not from what the service says. Once waitForExit has reaped the child, status_ holds the result
 * and the destructor leaves the pid alone.
 */
#include "service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

// Socket links read like "socket:[12345]". Dropping the 8 characters in front and the closing
// bracket leaves "12345", the form that the inode column of /proc/net/tcp has. A process whose
// directory cannot be opened gives an empty set.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The ports of the process's listening TCP sockets. Until it has exec'd, the
// child holds the test's own descriptors, a fake upstream's among them.
std::vector<std::uint16_t> listeningPortsOf(pid_t pid) {
  auto inodes = socketInodes(pid);
  std::vector<std::uint16_t> ports;
  // A socket bound to IPv6 is listed in tcp6 even if it accepts IPv4 as well, so both tables are
  // needed.
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN. The tables list the sockets of other processes too, so the inode
      // decides whose it is.
      if (state == "0A" && inodes.count(inode)) {
        // The address is hexadecimal: "00000000:1F90" gives 1F90, which is 8080.
        ports.push_back(
            static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
      }
    }
  }
  return ports;
}

// With DEALFEED_TEST_ANSWERS_DIR set, each answer is kept there for the API
// description's check: the request line, the status, the content type, a
// blank line, then the body. One file per distinct answer, so that a test
// that asks the same thing a hundred times leaves one.
void recordAnswer(const std::string& requestLine, const RawResponse& answer) {
  const char* dir = getenv("DEALFEED_TEST_ANSWERS_DIR");
  if (dir == nullptr || *dir == '\0' || answer.status == 0) return;
  const std::string type = answer.header("Content-Type");
  std::string record = requestLine + "\n" + std::to_string(answer.status) + "\n" +
                       (type == "<absent>" ? std::string() : type) + "\n\n" + answer.body;
  // The name is a hash of the whole record, so an equal answer lands on the same file and replaces
  // it.
  const std::string name =
      (std::filesystem::path(dir) / (std::to_string(std::hash<std::string>{}(record)) + ".answer"))
          .string();
  // Written aside and renamed, as other test processes and threads record beside this one.
  const std::string aside =
      name + "." + std::to_string(getpid()) + "-" +
      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".part";
  // The stream is a temporary that is closed when the condition has been evaluated, before the
  // rename.
  if (!(std::ofstream(aside, std::ios::binary) << record)) return;
  std::error_code ec;
  // The error is dropped, so a failed rename does not fail the test.
  std::filesystem::rename(aside, name, ec);
}

}  // namespace

// Asks the server to close, so the first response is the one wanted. Without any response the
// caller gets a default RawResponse instead of an exception.
RawResponse requestOnce(std::uint16_t port, const std::string& requestLine,
                        std::chrono::milliseconds quiet) {
  auto responses = parseResponses(roundTrip(
      port, requestLine + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", quiet));
  if (responses.empty()) return RawResponse{};
  recordAnswer(requestLine, responses.front());
  return responses.front();
}

// Strings and vectors are built before the fork. The child then makes just system calls until
// execve, since another thread of the test may have held the allocator's lock at the fork.
Service::Service(const Options& options, std::optional<unsigned long> fileLimit)
    : held_(options.holdStderr) {
  // mkdtemp writes the final name over the X characters, hence the modifiable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dealfeed-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The temporary stream closes at the end of this statement, so the file is written before the
  // child starts.
  if (options.dotenv) std::ofstream(dir_ + "/.env", std::ios::binary) << *options.dotenv;

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    // Settings of the machine running the tests must not leak in. Names in options.env are dropped
    // here too and added back below if they have a value, so nullopt removes a variable.
    if (name == "HTTP_PORT" || name == "NO_COLOR" || name == "TZ" || name == "FORUM_API_URL" ||
        name == "REDIRECT_RULES_URL" || options.env.count(name)) {
      continue;
    }
    env.emplace_back(entry);
  }
  // Unless a test names its upstreams, the refresh task finds nothing listening
  // and never leaves the machine.
  if (!options.env.count("FORUM_API_URL")) env.push_back("FORUM_API_URL=http://127.0.0.1:1");
  if (!options.env.count("REDIRECT_RULES_URL")) {
    env.push_back("REDIRECT_RULES_URL=http://127.0.0.1:1/redirects.json");
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers refer to the strings in env, which must not change from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const char* binary = options.testKnobs ? DEALFEED_TESTING_BINARY : DEALFEED_BINARY;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the service; the copy that dup2 puts on
  // stderr does not inherit the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its service running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (fileLimit) {
      // Soft and hard limit are both set, so an unprivileged service cannot raise its limit again.
      rlimit limit{*fileLimit, *fileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    dup2(pipeFds[1], STDERR_FILENO);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    execve(binary, argv, envp.data());
    // The codes 125 to 127 tell which step failed. _exit skips the exit handlers and buffered
    // output that the child copied from the test.
    _exit(127);
  }
  // While the test held a write end, reading would not report the end of the stream after the
  // child had gone.
  close(pipeFds[1]);
  stderr_ = pipeFds[0];
}

Service::~Service() {
  // After the child has been reaped its pid may belong to another process, so it is signalled only
  // while no status is known.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stderr_ >= 0) close(stderr_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Service::drain(int waitMs) {
  // With stderr held, the pipe is deliberately left unread. Sleeping keeps the callers' polling
  // loops at the same pace.
  if (held_) return std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  // Everything there is: a pipe left full would block the service's logging.
  for (pollfd p{stderr_, POLLIN, 0}; poll(&p, 1, waitMs) > 0; waitMs = 0) {
    char buffer[65536];
    ssize_t n = read(stderr_, buffer, sizeof(buffer));
    // At the end of the stream poll keeps reporting the pipe as ready, so without this return the
    // loop would not end.
    if (n <= 0) return;
    log_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Service::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the log from its beginning, so text that arrived before the call counts as well.
  while (log_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    drain(50);
  }
  return true;
}

// The reference is to the live log, which grows with later calls that drain.
const std::string& Service::log() {
  drain(0);
  return log_;
}

bool Service::sanitizerReported() {
  const std::string& text = log();
  // Every sanitizer names itself ("...Sanitizer"); UBSan's findings say "runtime error:".
  for (const char* mark : {"Sanitizer", "runtime error:"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

std::optional<int> Service::waitForExit(std::chrono::milliseconds timeout) {
  // Asked at least once, so that a time-out of 0 still tells whether it has ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A status from an earlier call ends the loop at once; the child can be reaped only once.
  for (int status = 0; !status_;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      drain(50);
    }
  }
  // Fetches what was written between the last drain and the exit.
  drain(0);
  return status_;
}

std::optional<std::uint16_t> Service::listeningPort(std::chrono::milliseconds timeout) {
  // Taken before polling, so that ports the child still shares with the test before execve are not
  // mistaken for its own.
  const std::vector<std::uint16_t> own = listeningPortsOf(getpid());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::uint16_t port : listeningPortsOf(pid_))
      if (std::find(own.begin(), own.end(), port) == own.end()) return port;
    drain(50);
  }
  return std::nullopt;
}

bool Service::listensOn(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = listeningPortsOf(pid_);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) return true;
    drain(50);
  }
  return false;
}

std::size_t Service::descriptors() const {
  std::size_t n = 0;
  std::error_code ec;
  // Errors go to ec instead of being thrown, as the process may end meanwhile. A directory that
  // cannot be opened counts as 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The lambda completes the options before the base class starts the process. The port replaces any
// HTTP_PORT given, while try_emplace keeps a NO_COLOR entry that the test set itself, even one
// without a value.
ServiceOnPort::ServiceOnPort(std::uint16_t port, Options options,
                             std::optional<unsigned long> fileLimit)
    : Service(
          [&] {
            options.env["HTTP_PORT"] = std::to_string(port);
            options.env.try_emplace("NO_COLOR", "1");
            return options;
          }(),
          fileLimit),
      port_(port) {}

bool ServiceOnPort::warmUp() {
  bool answered = true;
  // The &= does not short-circuit, so the 128 requests are sent even after one has failed.
  for (int i = 0; i < 128; ++i) answered &= get("/api/v1/topics").status == 200;
  return answered;
}

// Raising the soft limit up to the hard one needs no privilege. Services started later inherit it
// unless they are given a fileLimit.
void raiseOwnFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace testing_support
