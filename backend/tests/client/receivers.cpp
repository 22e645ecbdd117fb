/*
 * Gives tests two local servers to send to, each recording what arrives. The HTTP one runs on a
 * thread in this process, gives every request the answer last set with answer(), and shares that
 * answer and its record under a mutex. The SMTP one is a Python script started as a child process;
 * it writes messages to a scratch file, which messages() parses afresh on each call. running()
 * tells whether that script reported ready, and the destructors end the thread or the child.
 */
#include "receivers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "raw_client.hpp"
#include "scratch_dir.hpp"

namespace testing_support {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Compares header names without regard to case. The casts matter because std::tolower is undefined
// for negative values, which a plain char above 127 can be.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The first match wins, and the marker lets a test tell a missing header from an empty one.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return "<absent>";
}

// header() shows only the first match, so this is how a test notices a header sent twice.
std::size_t ReceivedRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += sameName(key, name);
  return n;
}

// --- HTTP -----------------------------------------------------------------------------

struct HttpReceiver::Impl {
  asio::io_context io;
  // Port 0 asks the system for a free port, and the next member reads back which one it chose.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  // Guards canned and seen, which the serving thread and the test's thread both use.
  mutable std::mutex mutex;
  CannedAnswer canned;
  std::vector<ReceivedRequest> seen;
  std::atomic<bool> stopping{false};
  // Has to stay the last member: the thread starts serving as soon as it is constructed and uses
  // the members above, which are initialised in order of declaration.
  std::thread thread{[this] { serve(); }};

  // Serves one connection at a time and one request on each. A failed accept or a request that
  // cannot be read is not recorded, and the loop goes on to the next connection.
  void serve() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies, which is 1 MiB, to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) continue;
      const auto& req = parser.get();
      ReceivedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
      r.body = req.body();
      CannedAnswer answer;
      {
        // The request is recorded before its answer is written, so a sender that already has the
        // response can count on finding it in requests(). The lock ends before the write, so a
        // slow peer does not hold up the test's calls.
        std::lock_guard lock(mutex);
        seen.push_back(std::move(r));
        answer = canned;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      // Set after the canned headers, so it replaces any Connection value among them. insert()
      // above keeps repeated names, while set() leaves just one.
      res.set(http::field::connection, "close");
      res.body() = answer.body;
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  ~Impl() {
    // Has to be set before the wake-up connection; otherwise the loop could take that connection
    // for an ordinary one and go back to waiting in accept, and the join would not return.
    stopping = true;
    // A connection of our own wakes the accept.
    boost::system::error_code ec;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    thread.join();
  }
};

HttpReceiver::HttpReceiver() : impl_(std::make_unique<Impl>()) {}
HttpReceiver::~HttpReceiver() = default;

void HttpReceiver::answer(CannedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned = std::move(answer);
}

std::uint16_t HttpReceiver::port() const {
  return impl_->port;
}

std::string HttpReceiver::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

std::vector<ReceivedRequest> HttpReceiver::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// --- SMTP -----------------------------------------------------------------------------

struct SmtpReceiver::Impl {
  // Members are destroyed after the destructor's body has run, so the directory outlasts the child
  // that writes into it.
  ScratchDir dir;
  std::string out;
  std::uint16_t port = 0;
  // -1 means there is no child to wait for.
  pid_t pid = -1;
  int toChild = -1;
  bool ready = false;

  ~Impl() {
    if (toChild >= 0) ::close(toChild);  // the script stops at the end of its stdin
    if (pid > 0) {
      // Up to 50 polls of 20 ms give the script about one second to leave by itself.
      int status = 0;
      // Give it a moment to stop its loop; then make sure.
      for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
      // If the loop has already reaped the child, this call returns -1 and not 0, so no signal
      // goes to a pid that may since belong to another process.
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
};

bool SmtpReceiver::available() {
  // Zero only when the interpreter runs and can import the module.
  return std::system(DEALFEED_TEST_PYTHON " -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

SmtpReceiver::SmtpReceiver(Mode mode, std::string certificatePem, std::string keyPem)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.out = m.dir.write("messages.jsonl", "");
  std::string cert = m.dir.write("cert.pem", certificatePem);
  std::string key = m.dir.write("key.pem", keyPem);
  const char* modeName = mode == Mode::Plain      ? "plain"
                         : mode == Mode::StartTls ? "starttls"
                                                  : "tls";
  // A free port may be taken before the script binds it: a few tries.
  for (int attempt = 0; attempt < 3 && !m.ready; ++attempt) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited in[1], it would
    // hold its own stdin open and never see the end that tells it to stop. The copies made by dup2
    // below do not carry the flag, so descriptors 0 and 1 survive.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    m.port = freePort();
    std::vector<std::string> args = {DEALFEED_TEST_PYTHON,
                                     DEALFEED_SMTP_RECEIVER,
                                     std::to_string(m.port),
                                     modeName,
                                     m.out,
                                     cert,
                                     key};
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&m.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      // The pid is not meaningful after a failed spawn, and the destructor would wait for any
      // positive value.
      m.pid = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    // "ready", or the end of its output when it could not start.
    char line[64] = {};
    // This process has closed its copy of out[1], so if the script exits early, fgets meets the
    // end of the output instead of waiting on.
    FILE* from = ::fdopen(out[0], "r");
    bool got = from != nullptr && std::fgets(line, sizeof(line), from) != nullptr;
    if (from != nullptr)
      std::fclose(from);
    else
      ::close(out[0]);
    if (got && std::string_view(line).starts_with("ready")) {
      m.ready = true;
      // Kept open for as long as the script should run; closing it is the signal to stop.
      m.toChild = in[1];
      break;
    }
    ::close(in[1]);
    int status = 0;
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, &status, 0);
    // The child is killed and reaped, so neither the next attempt, which takes a new port, nor the
    // destructor deals with it again.
    m.pid = -1;
  }
}

SmtpReceiver::~SmtpReceiver() = default;

bool SmtpReceiver::running() const {
  return impl_->ready;
}
std::uint16_t SmtpReceiver::port() const {
  return impl_->port;
}

std::vector<ReceivedMail> SmtpReceiver::messages() const {
  std::vector<ReceivedMail> all;
  std::ifstream in(impl_->out);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    // The script may still be writing when this reads, so a line that does not parse as an object
    // is skipped; a later call starts again from the top of the file and can find it complete.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    ReceivedMail mail;
    mail.from = std::string(o.at("from").as_string());
    for (const auto& to : o.at("to").as_array()) mail.to.emplace_back(to.as_string());
    mail.data = std::string(o.at("data").as_string());
    mail.login = std::string(o.at("login").as_string());
    mail.secure = o.at("secure").as_bool();
    all.push_back(std::move(mail));
  }
  return all;
}

}  // namespace testing_support
