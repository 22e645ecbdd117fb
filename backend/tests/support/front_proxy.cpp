/*
 * Runs a real nginx as a child process on the deployed site configuration, adapted to loopback
 * ports and a temporary directory. The constructor writes the configuration, forks and returns
 * once the port accepts connections, or throws. The files, log and cache live under prefix_, which
 * stop() deletes after the child has ended.
 */
#include "front_proxy.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "raw_client.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with every `from` replaced; throws when there is none, so that a
// change to the deployed configuration cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("not in the configuration: " + from);
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

bool FrontProxy::installed() {
  return access(kNginx, X_OK) == 0;
}

FrontProxy::FrontProxy(const Options& options) {
  // mkdtemp fills in the X's in place, hence the writable string.
  std::string tmpl = (fs::temp_directory_path() / "dealfeed-nginx-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  prefix_ = tmpl;
  fs::create_directories(prefix_ / "cache");
  const fs::path& deploy = options.deployDir;
  std::string site = readFile(deploy / "dealfeed.conf");
  port_ = freePort();
  site = replaced(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(options.replicas[0]));
  site = replaced(site, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(options.replicas[1]));
  site = replaced(site, "127.0.0.1:8083", "127.0.0.1:" + std::to_string(options.replicas[2]));
  site = replaced(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
  // Dropped so that nginx listens on the chosen loopback port alone.
  site = replaced(site, "listen [::]:80;", "");
  site = replaced(site, "/var/cache/nginx/dealfeed", (prefix_ / "cache").string());
  site = replaced(site, "/etc/nginx/dealfeed-locations.conf",
                  (deploy / "dealfeed-locations.conf").string());
  // The temporary stream closes at the end of the statement, so the file is complete before nginx
  // starts.
  std::ofstream(prefix_ / "dealfeed.conf") << site;

  // As root, nginx's workers would otherwise run as nobody.
  const passwd* user = getpwuid(geteuid());
  // With "daemon off" nginx stays the forked child, so pid_ is the process that stop() signals and
  // waits for.
  std::ofstream(prefix_ / "nginx.conf")
      << (geteuid() == 0 && user ? "user " + std::string(user->pw_name) + ";\n" : "")
      << "daemon off;\nworker_processes " << options.workers << ";\npid "
      << (prefix_ / "nginx.pid").string() << ";\n"
      << "error_log stderr notice;\nevents { worker_connections " << options.connections
      << "; }\nhttp {\n"
      << "  access_log " << (prefix_ / "access.log").string() << ";\n"
      << "  client_body_temp_path " << (prefix_ / "body").string() << ";\n"
      << "  proxy_temp_path " << (prefix_ / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (prefix_ / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (prefix_ / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (prefix_ / "scgi").string() << ";\n"
      << "  include " << (prefix_ / "dealfeed.conf").string() << ";\n}\n";

  const std::string logPath = (prefix_ / "nginx.log").string();
  const std::string p = prefix_.string(), c = (prefix_ / "nginx.conf").string();
  pid_ = fork();
  if (pid_ == 0) {
    // Has the kernel kill nginx if the parent dies without reaching stop().
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    execl(kNginx, kNginx, "-p", p.c_str(), "-c", c.c_str(), "-e", "stderr", nullptr);
    // Reached only when execl fails; the child's exit then ends the parent's wait early.
    _exit(127);
  }
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !canConnect(port_) && std::chrono::steady_clock::now() < deadline;) {
    // A child that has exited, say over a bad configuration, will not listen, so the rest of the
    // 30 seconds is not waited out.
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!canConnect(port_)) {
    // The log is read before stop() deletes it, and stop() is called here because a throwing
    // constructor never runs the destructor.
    const std::string why = "nginx does not listen:\n" + log();
    stop();
    throw std::runtime_error(why);
  }
}

FrontProxy::~FrontProxy() {
  stop();
}

void FrontProxy::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the exit before the directory goes, as nginx may still be writing there.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::error_code ec;
  // The error_code overload reports a failed removal without a filesystem exception, which matters
  // because the destructor comes through here.
  fs::remove_all(prefix_, ec);
}

bool FrontProxy::running() {
  // With WNOHANG, waitpid returns 0 at once while the child has not exited.
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string FrontProxy::log() const {
  return readFile(prefix_ / "nginx.log");
}

}  // namespace testing_support
