#include <random>
#include <thread>

#include "app/app.hpp"

namespace dealfeed {

void App::refreshTopics() {
  for (;;) {
    refreshOnce();
    auto pause = drawPause();
    if (Sleep) {
      Sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

void App::refreshOnce() {
  // The harvest arrives with the deal collection.
}

std::chrono::seconds drawPause() {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::chrono::seconds(60 + std::uniform_int_distribution<int>(0, 30)(random));
}

}  // namespace dealfeed
