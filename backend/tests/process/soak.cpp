// Soak: the real binary under list and details requests from many persistent
// connections while the fake forum turns good, failing and slow from one
// refresh cycle to the next. Fails when a list request fails, the service
// dies or reports a sanitizer finding, its memory grows past a bound after
// warm-up, or a connection it served outlives the load. Prints its figures.
//
//   soak [--seconds N] [--connections N] [--max-growth-mib N (0: print only)]
//        [--check-descriptors 0|1 (0: print only)]

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.hpp"
#include "service.hpp"
#include "upstream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using testing_support::Reply;
using testing_support::ServiceOnPort;
using testing_support::Upstream;
using testing_support::UpstreamRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  int seconds = 20;
  int connections = 32;
  long maxGrowthMiB = 16;
  bool checkDescriptors = true;
};

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    long value = std::atol(argv[i + 1]);
    if (name == "--seconds") s.seconds = static_cast<int>(value);
    if (name == "--connections") s.connections = static_cast<int>(value);
    if (name == "--max-growth-mib") s.maxGrowthMiB = value;
    if (name == "--check-descriptors") s.checkDescriptors = value != 0;
  }
  return s;
}

// --- the fake forum: the cycle's mode follows the count of page-1 requests ---

enum class Mode { Good, Failing, Slow };
constexpr int kIdSets = 10;  // good cycles list one of ten sets of ids in turn

std::string listingPage(int set, int page) {
  boost::json::array topics;
  for (int i = 0; i < 40; ++i) {
    const int id = set * 1000 + page * 40 + i;
    topics.push_back(boost::json::object{
        {"topic_id", id},
        {"forum_id", 9},
        {"title", "Deal " + std::to_string(id) + " <b>&</b>"},
        {"votes", {{"total_up", id % 17}, {"total_down", id % 5}}},
        {"offer",
         {{"url", "https://go.example.net/out?u=https%3A%2F%2Fshop.example.com%2Fp%2F" +
                      std::to_string(id)}}}});
  }
  return boost::json::serialize(boost::json::object{{"topics", topics}});
}

struct Forum {
  // Before the upstreams, so that they outlive the threads that read them.
  std::atomic<int> cycles{0};
  std::atomic<Mode> mode{Mode::Good};
  std::map<std::pair<int, int>, std::string> pages;  // (set, page) -> body, made up front
  Upstream upstream;
  Upstream rules;

  Forum() {
    for (int set = 0; set < kIdSets; ++set)
      for (int page = 1; page <= 5; ++page) pages[{set, page}] = listingPage(set, page);
    upstream.on("/api/topics", [this](const UpstreamRequest& r) { return listing(r); });
    for (int set = 0; set < kIdSets; ++set)
      for (int page = 1; page <= 5; ++page)
        for (int i = 0; i < 40; ++i) {
          const int id = set * 1000 + page * 40 + i;
          upstream.on("/api/topics/" + std::to_string(id),
                      [this, id](const UpstreamRequest&) { return details(id); });
        }
    rules.on(
        "/redirects.json",
        Reply::text(
            R"json([{"name":"go","pattern":"^https://go\\.example\\.net/out\\?u=(?<baseUrl>[^&]+)"}])json"));
  }

  Reply listing(const UpstreamRequest& r) {
    const int page = r.target.back() - '0';
    if (page == 1) {
      const int cycle = cycles++;
      mode = static_cast<Mode>(cycle % 3);
    }
    switch (mode.load()) {
      case Mode::Good:
        return Reply::text(pages.at({(cycles / 3) % kIdSets, page}));
      case Mode::Failing:
        // A different failure on each page: error page, reset, silence, endless body.
        switch (page % 4) {
          case 0:
            return Reply::text("<html>busy</html>", 503);
          case 1:
            return Reply::broken(Reply::Fault::ResetMidBody, pages.at({0, page}));
          case 2:
            return Reply::broken(Reply::Fault::NeverAnswer);
          default:
            return Reply::broken(Reply::Fault::EndlessBody);
        }
      case Mode::Slow: {
        Reply slow = Reply::text(pages.at({(cycles / 3) % kIdSets, page}));
        slow.delay = 300ms;
        return slow;
      }
    }
    return Reply::text("", 500);
  }

  Reply details(int id) {
    boost::json::object post{{"body", std::string(300, 'p')}};
    boost::json::array posts;
    posts.push_back(std::move(post));
    boost::json::object topic{{"description", "About deal " + std::to_string(id)}};
    const std::string doc = boost::json::serialize(
        boost::json::object{{"topic", std::move(topic)}, {"posts", std::move(posts)}});
    switch (mode.load()) {
      case Mode::Good:
        return Reply::text(doc);
      case Mode::Failing:
        return id % 2 ? Reply::broken(Reply::Fault::ResetMidBody, doc)
                      : Reply::text("<html>down</html>", 502);
      case Mode::Slow: {
        Reply slow = Reply::text(doc);
        slow.delay = 200ms;
        return slow;
      }
    }
    return Reply::text("", 500);
  }
};

// --- what the service holds: memory and sockets, from /proc ---

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// What each descriptor of the service is: "served" (a client's connection),
// "upstream" (a connection to a fake upstream, kept in curl's cache), "body"
// (a published list's bytes) or the link target (a listening socket, pipe,
// eventfd...).
using Descriptors = std::map<std::string, std::string>;  // link target -> kind

Descriptors descriptorsOf(pid_t pid, std::uint16_t servicePort,
                          const std::set<std::uint16_t>& upstreamPorts) {
  std::map<std::string, std::string> kinds;  // socket inode -> kind
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto portOf = [](const std::string& address) {
        return static_cast<std::uint16_t>(
            std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      if (state != "0A" && portOf(local) == servicePort) {
        kinds["socket:[" + inode + "]"] = "served";
      } else if (upstreamPorts.count(portOf(remote))) {
        kinds["socket:[" + inode + "]"] = "upstream";
      }
    }
  }
  Descriptors d;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    auto kind = kinds.find(target);
    // The published list's bytes, sealed in a memory file; each publication
    // makes a new one and the last answer to let go of the old one closes it.
    const bool body = target.starts_with("/memfd:http-body");
    d[target] = kind != kinds.end() ? kind->second : body ? "body" : target;
  }
  return d;
}

std::size_t countOf(const Descriptors& d, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& [target, k] : d) n += k == kind;
  return n;
}

// Descriptors in `after` that `before` did not hold, other than curl's cached
// connections to the upstreams.
std::vector<std::string> newSince(const Descriptors& before, const Descriptors& after) {
  std::vector<std::string> extra;
  for (const auto& [target, kind] : after)
    if (!before.count(target) && kind != "upstream" && kind != "body")
      extra.push_back(target + " (" + kind + ")");
  return extra;
}

// --- the load ---

struct Tally {
  std::atomic<long> lists{0}, listFailures{0}, details{0}, detailFailures{0}, reconnects{0};
  std::mutex mutex;
  std::map<unsigned, long> detailStatuses;
  // What went wrong, and where: at connect, or at which request of a connection.
  std::map<std::string, long> listFailureKinds;

  void listFailed(const std::string& what) {
    ++listFailures;
    std::lock_guard lock(mutex);
    ++listFailureKinds[what];
  }
};

void load(std::uint16_t port, const std::atomic<bool>& stop, Tally& tally, unsigned seed) {
  asio::io_context io;
  std::mt19937 random(seed);
  std::vector<std::string> ids;
  while (!stop) {
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
      tally.listFailed("connect: " + ec.message());
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // Synchronous reads know no expiry of their own: a silent service fails the
    // request instead of hanging the run.
    timeval patience{30, 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience,
                 sizeof(patience));
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &patience,
                 sizeof(patience));
    beast::flat_buffer buffer;
    // A few hundred requests on one connection, then a new one.
    for (int n = 0; n < 200 && !stop; ++n) {
      const bool list = ids.empty() || random() % 4 == 0;
      std::string target = list ? "/api/v1/topics" : "/api/v1/topics/" + ids[random() % ids.size()];
      bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
      req.set(bhttp::field::host, "localhost");
      bhttp::write(stream, req, ec);
      bhttp::response<bhttp::string_body> res;
      if (!ec) bhttp::read(stream, buffer, res, ec);
      if (list) {
        ++tally.lists;
        const bool ok = !ec && res.result_int() == 200 &&
                        (res.body() == "null" || res.body().starts_with("[{"));
        if (!ok) {
          tally.listFailed(
              (n == 0 ? "the first request of a connection: "
                      : "a later request of a connection: ") +
              (ec ? ec.message()
                  : std::to_string(res.result_int()) + " " + res.body().substr(0, 100)));
          break;
        }
        if (res.body() != "null") {
          ids.clear();
          const boost::json::value list = boost::json::parse(res.body());
          for (const auto& topic : list.as_array())
            ids.push_back(std::to_string(topic.at("topic_id").as_int64()));
        }
      } else {
        ++tally.details;
        std::lock_guard lock(tally.mutex);
        if (ec) {
          ++tally.detailFailures;
          break;
        }
        ++tally.detailStatuses[res.result_int()];
        // 200, 404 for an id of an older list, 500 while the forum fails.
        if (res.result_int() != 200 && res.result_int() != 404 && res.result_int() != 500)
          ++tally.detailFailures;
      }
      if (ec) break;
    }
    ++tally.reconnects;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  Forum forum;
  ServiceOnPort service({{{"FORUM_API_URL", forum.upstream.url("")},
                          {"REDIRECT_RULES_URL", forum.rules.url("/redirects.json")},
                          {"DEALFEED_TEST_PAUSE_MS", "200"},
                          {"DEALFEED_TEST_FETCH_TIMEOUT_MS", "1000"},
                          // A fixed threshold sends every large buffer (bodies of up to
                          // 16 MiB) to mmap and back at free, so RSS follows what is live
                          // instead of the allocator's high-water mark.
                          {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576"}},
                         std::nullopt,
                         /*testKnobs=*/true});
  const std::uint16_t port = service.port();
  if (!service.listening()) {
    std::fprintf(stderr, "soak: the service did not listen\n%s", service.log().c_str());
    return 1;
  }
  // The pipes that hold a large list's pages are made with its first answer:
  // so first a published list, then the warm-up.
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    const auto answer = service.get("/api/v1/topics");
    if (answer.status == 200 && answer.body != "null") break;
    std::this_thread::sleep_for(50ms);
  }
  service.warmUp();
  const std::set<std::uint16_t> upstreamPorts{forum.upstream.port(), forum.rules.port()};
  const Descriptors before = descriptorsOf(service.pid(), port, upstreamPorts);
  const long rssStart = rssKiB(service.pid());

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < settings.connections; ++i)
    clients.emplace_back(load, port, std::cref(stop), std::ref(tally), 1234u + i);

  // Warm-up: the first quarter of the run; RSS is compared from its end on.
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(settings.seconds);
  const auto warm = start + std::chrono::seconds(settings.seconds) / 4;
  long rssWarm = -1, rssPeak = 0;
  std::optional<int> ended = service.waitForExit(0ms);
  while (!ended && Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    service.log();  // keeps the service's standard error flowing
    if ((ended = service.waitForExit(0ms))) break;
    const long rss = rssKiB(service.pid());
    if (Clock::now() >= warm) {
      if (rssWarm < 0) rssWarm = rss;
      rssPeak = std::max(rssPeak, rss);
    }
  }
  const long rssEnd = rssKiB(service.pid());
  stop = true;
  for (auto& t : clients) t.join();

  // Connections the clients closed must leave the service soon after. The
  // refresh task still runs: a socket curl has only just made is not yet
  // connected to an upstream, so look again until the picture settles.
  Descriptors after = descriptorsOf(service.pid(), port, upstreamPorts);
  for (auto deadline = Clock::now() + 15s;
       (countOf(after, "served") > 0 || !newSince(before, after).empty()) &&
       Clock::now() < deadline;
       after = descriptorsOf(service.pid(), port, upstreamPorts))
    std::this_thread::sleep_for(100ms);

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("soak: %d s, %d connections, %d refresh cycles (good, failing, slow in turn)\n",
              settings.seconds, settings.connections, forum.cycles.load());
  std::printf("  list requests    %ld (%.0f/s), failed %ld\n", tally.lists.load(),
              static_cast<double>(tally.lists) / seconds, tally.listFailures.load());
  for (const auto& [what, n] : tally.listFailureKinds)
    std::printf("    %ld: %s\n", n, what.c_str());
  std::printf("  details requests %ld, broken %ld; by status:", tally.details.load(),
              tally.detailFailures.load());
  for (const auto& [status, n] : tally.detailStatuses) std::printf(" %u: %ld", status, n);
  std::printf("\n  connections made %ld\n", tally.reconnects.load());
  std::printf(
      "  RSS KiB: start %ld, after warm-up %ld, peak %ld, end %ld; growth after warm-up %ld\n",
      rssStart, rssWarm, rssPeak, rssEnd, rssEnd - rssWarm);
  const std::vector<std::string> extra = newSince(before, after);
  std::printf(
      "  descriptors: before %zu, after %zu (of them to the upstreams %zu); client connections "
      "left %zu, others new %zu\n",
      before.size(), after.size(), countOf(after, "upstream"), countOf(after, "served"),
      extra.size());
  for (const auto& e : extra) std::printf("    new: %s\n", e.c_str());

  std::vector<std::string> faults;
  // 128 + N: ended by signal N.
  if (ended) faults.push_back("the service ended, status " + std::to_string(*ended));
  if (service.sanitizerReported()) faults.push_back("a sanitizer report in the service's log");
  if (tally.listFailures > 0) faults.push_back("list requests failed");
  if (tally.detailFailures > 0) faults.push_back("details requests broke");
  if (forum.cycles < 6) faults.push_back("fewer than six refresh cycles");
  if (settings.maxGrowthMiB > 0 && rssWarm > 0 && rssEnd - rssWarm > settings.maxGrowthMiB * 1024)
    faults.push_back("RSS grew past the bound after warm-up");
  if (countOf(after, "served") > 0) faults.push_back("client connections still held");
  // Beyond sockets to the upstreams (curl's connection cache), nothing new stays open.
  if (settings.checkDescriptors && !extra.empty())
    faults.push_back("descriptors above their baseline");
  if (countOf(after, "body") > 2) faults.push_back("bodies of lists no longer published kept open");
  for (const auto& f : faults) std::printf("FAIL: %s\n", f.c_str());
  if (!faults.empty()) {
    // Its last lines above debug: the debug lines of a cycle would fill any tail.
    std::istringstream lines(service.log());
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);)
      if (line.find(" DBG ") == std::string::npos) kept.push_back(line);
    std::fprintf(stderr, "--- the service's last lines above debug ---\n");
    for (std::size_t i = kept.size() > 40 ? kept.size() - 40 : 0; i < kept.size(); ++i)
      std::fprintf(stderr, "%s\n", kept[i].c_str());
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}
