// Serves a synthetic published list of 200 topics, the size of a full
// harvest, so load tools can measure the list endpoint on its hot path:
//   build/bin/bench_list_server 8090 & wrk -t4 -c64 -d10s http://127.0.0.1:8090/api/v1/topics

#include <string>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "8090";
  std::vector<dealfeed::Topic> topics;
  for (std::uint64_t i = 1; i <= 200; ++i) {
    dealfeed::Topic t;
    t.TopicID = 2'700'000 + i;
    t.ForumID = 9;
    t.Title = "Example Store: Widget Pro " + std::to_string(i) + " - 35% off <today> & more";
    t.Views = static_cast<std::int64_t>(i * 131);
    t.Replies = static_cast<std::int64_t>(i % 40);
    t.WebPath = "/topics/widget-pro-" + std::to_string(i);
    t.PostTime = "2026-12-30T10:15:00Z";
    t.LastPostTime = "2026-12-31T08:00:00Z";
    t.Votes = {static_cast<std::int64_t>(i % 17), static_cast<std::int64_t>(i % 5)};
    t.Offer = {"Example Store", "https://shop.example.com/item/" + std::to_string(i)};
    t.Score = t.Votes.Up - t.Votes.Down;
    topics.push_back(std::move(t));
  }
  auto& app = *new dealfeed::App();
  app.Initialize();
  app.publishTopics(std::move(topics));
  app.Run(port);
}
