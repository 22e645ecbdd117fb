// Serves the synthetic publication of 200 topics, the size of a full
// harvest, with every surface of the service as start-up wires it, so load
// tools can measure the list and the feeds on their hot paths:
//   build/bin/bench_list_server 8090 & wrk -t4 -c64 -d10s http://127.0.0.1:8090/api/v1/topics

#include <string>

#include "ops/settings.hpp"
#include "service/service.hpp"
#include "synthetic.hpp"

namespace {

// Nothing is fetched: the publication is made here, and no refresh runs.
class NoUpstream final : public platform::client::Fetcher {
 public:
  void get(std::string, platform::client::Callback done) override {
    done(platform::client::Result{});
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "8090";
  auto& settings = *new dealfeed::Settings();
  settings.ForumAPIURL = settings.ForumWebURL = "https://forum.example.com";
  auto& upstream = *new NoUpstream();
  auto& service = *new dealfeed::Service({.settings = settings, .upstream = upstream});
  service.publications.publish(bench::syntheticTopics());
  service.app.Run(port);
}
