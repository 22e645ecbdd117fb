// The alerts: the CPU of matching 10,000 rules against a 200-topic
// publication, and the time from a publication to each of 1,000 matches'
// first attempt reaching a local receiver through the real client. Prints
// one JSON object.
//   cmake --build build --target bench_alerts &&
//   build/bin/bench_alerts --rounds 20 --server-cpus 0,1

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alerts.hpp"
#include "alerts/matcher.hpp"
#include "alerts/rules.hpp"
#include "platform/client/client.hpp"
#include "platform/log/log.hpp"
#include "publication/publication.hpp"
#include "upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace alerts = dealfeed::alerts;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_alerts: %s\n", what.c_str());
  std::exit(1);
}

// Pins the calling thread, and threads it starts later inherit the mask, so main calls this before
// either measurement. An empty list leaves the scheduler's choice alone.
void pinTo(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < cpus.size()) {
    // For "0,1" the first comma is at 1 and gives CPU 0, then at is 2. No comma follows, so npos
    // is cut to the size 3, which gives CPU 1 and ends the loop.
    const std::size_t comma = std::min(cpus.find(',', at), cpus.size());
    CPU_SET(std::stoi(cpus.substr(at, comma - at)), &set);
    at = comma + 1;
  }
  if (sched_setaffinity(0, sizeof(set), &set) != 0) fail("cannot pin to " + cpus);
}

// Counts only CPU time of the thread that calls it, so time spent waiting or on other threads does
// not show.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. With 20 samples, 0.5 picks index 10
// and 0.99 picks index 19, the largest; the min keeps a q of 1 inside the vector.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

const char* const kWords[] = {
    "chair",  "desk",   "lamp",   "monitor", "keyboard", "mouse",   "laptop", "phone",  "tablet",
    "camera", "lens",   "tripod", "drill",   "saw",      "hammer",  "ladder", "paint",  "brush",
    "grill",  "smoker", "tent",   "kayak",   "bike",     "helmet",  "shoes",  "jacket", "gloves",
    "scarf",  "watch",  "ring",   "coffee",  "kettle",   "blender", "mixer",  "pan",    "knife",
    "pillow", "sheet",  "towel",  "rug",     "sofa",     "shelf"};
constexpr std::size_t kWordCount = std::size(kWords);
const char* const kDealers[] = {"Northwind Outlet", "Harbor Supply", "Quayside Goods",
                                "Birch & Pine", "Lumen Depot"};

// Builds the same topics on each call with the same arguments, so runs can be compared. IDs count
// up from firstId, and scores repeat after 120 topics.
std::vector<dealfeed::Topic> varied(std::size_t count, std::uint64_t firstId) {
  std::vector<dealfeed::Topic> topics;
  for (std::size_t i = 0; i < count; ++i) {
    dealfeed::Topic t;
    t.TopicID = firstId + i;
    // For i = 0 this is "[Northwind Outlet] chair monitor with mouse $10.99". The different
    // multipliers keep the three words from moving in step.
    t.Title = std::string("[") + kDealers[i % 5] + "] " + kWords[i % kWordCount] + " " +
              kWords[(i * 7 + 3) % kWordCount] + " with " + kWords[(i * 13 + 5) % kWordCount] +
              " $" + std::to_string(10 + i * 3) + ".99";
    t.Score = static_cast<std::int64_t>(i % 120);
    t.WebPath = "/t/" + std::to_string(t.TopicID);
    t.PostTime = "2026-12-31T08:00:00Z";
    t.Offer = {kDealers[i % 5], "https://shop.example.com/" + std::to_string(t.TopicID)};
    topics.push_back(std::move(t));
  }
  return topics;
}

// 10,000 rules of the kinds people write: a word or two, an exclusion,
// alternatives, a dealer, a threshold; many alike.
std::string manyRules(std::size_t count) {
  std::string out = R"({"rules": [)";
  for (std::size_t i = 0; i < count; ++i) {
    // The second word changes once every 42 rules, the length of kWords, so a pair of words comes
    // round again after 42 * 42 = 1,764 rules.
    const std::string a = kWords[i % kWordCount], b = kWords[(i / kWordCount) % kWordCount];
    std::string match;
    // Rule 44 takes case 4 and asks for "lamp desk" up to 200; rule 46 takes case 1 and asks for
    // "keyboard -desk" with a min_score of 46.
    switch (i % 5) {
      case 0:
        match = R"("q": ")" + a + R"(")";
        break;
      case 1:
        match = R"("q": ")" + a + " -" + b + R"(", "min_score": )" + std::to_string(i % 100);
        break;
      case 2:
        match = R"("q": ")" + a + "|" + b + R"(")";
        break;
      case 3:
        match = R"("q": ")" + a + R"(", "dealer": ")" + kDealers[i % 5] + R"(")";
        break;
      case 4:
        match = R"("q": ")" + a + " " + b + R"(", "max_price": 200)";
        break;
    }
    if (i > 0) out += ",";
    // The rules share 50 notify URLs, so 10,000 of them put 200 on each.
    out += R"({"name": "rule )" + std::to_string(i) + R"(", "match": {)" + match +
           R"(}, "notify": ["json://hooks.example.com/r/)" + std::to_string(i % 50) + R"("]})";
  }
  return out + "]}";
}

alerts::RuleSet parsed(const std::string& text) {
  auto rules = alerts::parseRules(text, {}, alerts::processEnvironment());
  // The string alternative carries the parse error. fail does not return, so the get below is
  // reached only without one.
  if (auto* problem = std::get_if<std::string>(&rules)) fail("rules: " + *problem);
  return std::get<alerts::RuleSet>(std::move(rules));
}

struct MatchFigures {
  double firstMs = 0, p50Ms = 0, p99Ms = 0;
  std::size_t firstMatches = 0;
};

// Times matching alone, on one matcher kept for all rounds. The first round is reported by itself
// because it is the one that meets the rules and topics fresh; the later ones give the
// percentiles.
MatchFigures matchCpu(int rounds) {
  alerts::Matcher matcher("https://forum.example.com");
  matcher.setRules(std::make_shared<const alerts::RuleSet>(parsed(manyRules(10'000))));
  dealfeed::Publication publication;
  publication.topics = varied(200, 1000);
  // One rate for each of the 200 topics; change both counts together.
  publication.scorePerHour.assign(200, 5.0);
  publication.publishedAt = std::chrono::system_clock::now();
  publication.publishedSince = Clock::now();
  MatchFigures f;
  std::vector<double> later;
  // The <= gives one extra pass: round 0 goes to firstMs, which leaves exactly `rounds` samples
  // for the percentiles.
  for (int round = 0; round <= rounds; ++round) {
    const double before = threadCpuMs();
    auto found = matcher.match(publication);
    const double spent = threadCpuMs() - before;
    // Reports the matches back before the next round, after the timer has stopped, so this cost is
    // in no figure.
    matcher.alerted(found);
    if (round == 0) {
      f.firstMs = spent;
      f.firstMatches = found.size();
    } else {
      later.push_back(spent);
    }
    // Rising scores keep later rounds from being exact repeats: a topic at 5 reaches a min_score
    // of 6 one round later.
    for (auto& t : publication.topics) ++t.Score;
  }
  f.p50Ms = quantile(later, 0.5);
  f.p99Ms = quantile(later, 0.99);
  return f;
}

// 100 rules, each on a receiver path of its own (its own pace), each
// matching 10 of the 200 topics: 1,000 messages per publication.
struct LatencyFigures {
  double p50Ms = 0, p99Ms = 0;
  std::size_t attempts = 0;
};

// Publishes 200 new topics a round and measures from just before the publish to each request's
// arrival at the receiver. The sqlite flag decides whether the engine gets a store address or
// none; everything else is the same, so the two results can be compared.
LatencyFigures firstAttempts(int rounds, const std::string& scratch, bool sqlite) {
  testing_support::Upstream receiver;
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  for (int k = 0; k < 100; ++k) {
    receiver.on("/h/" + std::to_string(k), [&](const testing_support::UpstreamRequest&) {
      // The handler and the polling loop below share arrivals, so both take this mutex.
      std::lock_guard lock(mutex);
      arrivals.push_back(Clock::now());
      return testing_support::Reply::text("", 204);
    });
  }
  std::string text = R"({"rules": [)";
  for (int k = 0; k < 100; ++k) {
    if (k > 0) text += ",";
    // The closing x ends the number: "w1x" is not a prefix of "w10x", so a rule cannot match a
    // longer word by its beginning.
    text += R"({"name": "r)" + std::to_string(k) + R"(", "match": {"q": "w)" + std::to_string(k) +
            R"(x"}, "notify": [")" + "json://127.0.0.1:" + std::to_string(receiver.port()) + "/h/" +
            std::to_string(k) + R"("]})";
  }
  text += "]}";
  // The second call writes the same path again. The file is closed before the engine is built, so
  // its text is complete by then.
  const std::string rulesFile = scratch + "/rules.json";
  if (FILE* f = std::fopen(rulesFile.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  // Client and publications are declared before the engine that is given them, so they are
  // destroyed after it.
  platform::client::Client client;
  dealfeed::Publications publications;
  std::optional<platform::store::Address> store;
  if (sqlite) {
    store = std::get<platform::store::Address>(
        platform::store::parseAddress("sqlite://" + scratch + "/alerts.db"));
  }
  // The limit of 1,024 in flight lies above the 1,000 messages of a round, so it does not hold any
  // of them back.
  alerts::Alerts engine({.publications = publications,
                         .rulesFile = rulesFile,
                         .store = store,
                         .sender = client,
                         .forumWebURL = "https://forum.example.com",
                         .maxInFlight = 1024});
  LatencyFigures f;
  std::vector<double> waits;
  for (int round = 0; round < rounds; ++round) {
    std::vector<dealfeed::Topic> topics;
    for (int i = 0; i < 200; ++i) {
      dealfeed::Topic t;
      // Round 0 uses IDs 1 to 200 and round 1 uses 1001 to 1200, so no round repeats a topic of an
      // earlier one.
      t.TopicID = static_cast<std::uint64_t>(round) * 1000 + static_cast<std::uint64_t>(i) + 1;
      t.Title = "Deal";
      // Topic 0 gets w0x to w4x, and topic 20 gets them again. The 200 topics fill 1,000 word
      // places from 100 words, so each word is in 10 topics.
      for (int j = 0; j < 5; ++j) t.Title += " w" + std::to_string((i * 5 + j) % 100) + "x";
      t.WebPath = "/t/" + std::to_string(t.TopicID);
      topics.push_back(std::move(t));
    }
    {
      std::lock_guard lock(mutex);
      arrivals.clear();
    }
    // Taken before the publish, so the time publish itself needs counts in every wait.
    const auto start = Clock::now();
    publications.publish(std::move(topics));
    // Polls every 2 ms for at most 30 s. The polling step does not blur the figures, since the
    // handler stamps each arrival itself.
    for (auto until = start + std::chrono::seconds(30); Clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (arrivals.size() >= 1000) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(mutex);
    // A short round ends the whole run, because percentiles over only the attempts that arrived
    // would look too good.
    if (arrivals.size() < 1000)
      fail("only " + std::to_string(arrivals.size()) + " attempts arrived");
    for (const auto& at : arrivals) {
      waits.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    f.attempts += arrivals.size();
    // The next round's messages may not queue behind this one's last pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  f.p50Ms = quantile(waits, 0.5);
  f.p99Ms = quantile(waits, 0.99);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string serverCpus;
  // Reads flags in pairs: a last flag without a value is passed over, as is a pair with an unknown
  // flag. A --rounds value that is not a number reads as 0 and becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--server-cpus") serverCpus = argv[i + 1];
  }
  pinTo(serverCpus);
  platform::log::setLevel(platform::log::Level::Warn);

  const MatchFigures m = matchCpu(rounds);
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  std::string scratch = (std::filesystem::temp_directory_path() / "bench-alerts-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) fail("mkdtemp");
  // Every latency round ends in a 1.2 s sleep, so there are at most three per store: 3,000 waits
  // each, 6,000 attempts in the total.
  const int latencyRounds = std::min(rounds, 3);
  const LatencyFigures memory = firstAttempts(latencyRounds, scratch, false);
  const LatencyFigures sqlite = firstAttempts(latencyRounds, scratch, true);
  std::filesystem::remove_all(scratch);

  std::printf(
      "{\"rules\": 10000, \"topics\": 200, \"match_first_ms\": %.3f, \"first_matches\": %zu, "
      "\"match_p50_ms\": %.3f, \"match_p99_ms\": %.3f, \"memory_first_attempt_p50_ms\": %.1f, "
      "\"memory_first_attempt_p99_ms\": %.1f, \"sqlite_first_attempt_p50_ms\": %.1f, "
      "\"sqlite_first_attempt_p99_ms\": %.1f, \"attempts\": %zu}\n",
      m.firstMs, m.firstMatches, m.p50Ms, m.p99Ms, memory.p50Ms, memory.p99Ms, sqlite.p50Ms,
      sqlite.p99Ms, memory.attempts + sqlite.attempts);
}
