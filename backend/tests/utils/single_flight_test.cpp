/*
 * Checks that joins on one key share a single call until end() takes it away with all its waiters.
 * join() returns true just for the caller that starts the call, and end() hands the waiters over
 * by move, in the order they joined.
 */
#include "pkg/utils/single_flight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waiters that can only be moved, as a responder can.
using Waiter = std::unique_ptr<int>;

TEST(SingleFlight, OverlappingJoinsShareOneCallAndAllComeOutAtItsEnd) {
  utils::SingleFlight<std::uint64_t, Waiter> flights;
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> starters{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it. The threads spin on `go` so that
    // their joins overlap.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // The numbers are unique over all threads: thread 3 at i = 10 brings 3 * 250 + 10 = 760.
        if (flights.join(7, std::make_unique<int>(t * kEach + i))) starters.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  // No end() has run yet, so exactly one of the 2000 joins can have been the first.
  EXPECT_EQ(starters.load(), 1);
  EXPECT_EQ(flights.waiters(7), static_cast<std::size_t>(kThreads * kEach));

  std::vector<Waiter> waiters = flights.end(7);
  ASSERT_EQ(waiters.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<bool> seen(kThreads * kEach);
  for (const Waiter& w : waiters) seen.at(*w) = true;
  // 2000 waiters marking 2000 different slots leaves no room for a duplicate or a loss.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach) << "each waiter once";
  EXPECT_EQ(flights.size(), 0u);
  EXPECT_EQ(flights.waiters(7), 0u);
}

TEST(SingleFlight, AJoinAfterTheEndStartsANewCall) {
  utils::SingleFlight<std::uint64_t, Waiter> flights;
  EXPECT_TRUE(flights.join(1, std::make_unique<int>(1)));
  EXPECT_FALSE(flights.join(1, std::make_unique<int>(2)));
  std::vector<Waiter> first = flights.end(1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(*first[0], 1) << "the starter first";
  EXPECT_EQ(*first[1], 2);

  EXPECT_TRUE(flights.join(1, std::make_unique<int>(3)));
  std::vector<Waiter> second = flights.end(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(*second[0], 3);
  EXPECT_TRUE(flights.end(1).empty()) << "no call under way";
}

TEST(SingleFlight, KeysHaveCallsOfTheirOwn) {
  utils::SingleFlight<std::string, Waiter> flights;
  // Neighbouring keys, and enough of them to share shards.
  for (int key = 0; key < 100; ++key) {
    EXPECT_TRUE(flights.join(std::to_string(key), std::make_unique<int>(key)));
  }
  EXPECT_EQ(flights.size(), 100u);
  EXPECT_FALSE(flights.join("42", std::make_unique<int>(-42)));
  EXPECT_EQ(flights.end("41").size(), 1u);
  EXPECT_EQ(flights.end("42").size(), 2u);
  // size() counts calls, not waiters: 101 joins made 100 calls, and two have ended.
  EXPECT_EQ(flights.size(), 98u);
}

}  // namespace
