// Serves the synthetic published list of 200 topics, the size of a full
// harvest, so load tools can measure the list endpoint on its hot path:
//   build/bin/bench_list_server 8090 & wrk -t4 -c64 -d10s http://127.0.0.1:8090/api/v1/topics

#include <string>

#include "app/app.hpp"
#include "synthetic.hpp"

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "8090";
  auto& app = *new dealfeed::App();
  app.Initialize();
  app.CurrentTopics.publish(bench::syntheticTopics());
  app.Run(port);
}
