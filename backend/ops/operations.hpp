#pragma once
// What operators and their tools ask of the service: is a fresh list
// published (/healthz), and what has it been doing (/metrics).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "ops/metrics.hpp"
#include "pkg/utils/snapshot.hpp"
#include "platform/http/mux.hpp"
#include "platform/json/writer.hpp"
#include "platform/sys/clock.hpp"
#include "publication/publication.hpp"

namespace dealfeed {

struct CycleRecord {
  std::chrono::system_clock::time_point at;  // when the cycle ended
  CycleOutcome outcome;
};

// Counts what the refresh task reports and keeps its last cycle for health.
class Operations final : public RefreshObserver {
 public:
  struct Inputs {
    const Publications& publications;
    std::string version = "unknown";  // what was built, for /healthz and /metrics
    std::string commit = "unknown";
    const platform::sys::Clock* clock = &platform::sys::Clock::system();
  };
  explicit Operations(Inputs inputs);

  // /healthz and /metrics, neither of them kept by a cache.
  void registerOn(platform::http::ServeMux& mux);

  ServiceMetrics& metrics() { return metrics_; }

  // A part's own fields in /healthz, under `key`: `write` writes one JSON
  // value (an object, usually). They inform; the status and the answer's
  // code stay the list's. Added before the server starts; `write` runs on
  // the loop that took the request.
  using HealthSection = std::function<void(platform::json::Writer& out)>;
  void addHealthSection(std::string key, HealthSection write);
  // Null before the first cycle has ended.
  std::shared_ptr<const CycleRecord> lastCycle() const { return lastCycle_.load(); }

  void cycleEnded(CycleOutcome outcome) override;
  void pageRead(Page outcome) override;
  void ruleCounted(Rule event) override;

 private:
  void healthCheck(platform::http::Request& r, platform::http::Responder w) const;
  void serveMetrics(platform::http::Request& r, platform::http::Responder w) const;
  void registerGauges();

  Inputs inputs_;
  ServiceMetrics metrics_;
  utils::Snapshot<CycleRecord> lastCycle_;
  std::vector<std::pair<std::string, HealthSection>> healthSections_;
};

// The kind of upstream request `url` is, for the metrics.
UpstreamKind upstreamKindOf(std::string_view url, std::string_view forumAPIURL,
                            std::string_view redirectRulesURL);

}  // namespace dealfeed
