#pragma once
// The harvester's publications as the store keeps them for the followers:
// what it takes to make the same publication elsewhere (ids, sequence, time,
// the list's bytes and the rates), the last few of them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/database.hpp"
#include "publication/publication.hpp"

namespace dealfeed::fleet {

// The channel the harvester notifies on, with the publication's id.
inline constexpr std::string_view kChannel = "dealfeed_fleet";
// The advisory lock that the harvester holds for as long as its connection lives.
inline constexpr long long kHarvestLock = 0x6465616c666c74;
// How many publications stay in the store: enough for a follower that
// missed a few to catch up one by one.
inline constexpr std::size_t kKept = 8;

// Brings the store's schema up to date (idempotent, safe beside other replicas).
void migrateSharedStore(platform::store::Database& db);

// Writes `publication`, drops the oldest past kKept and notifies the
// channel, in one transaction. Throws StoreError.
void writeShared(platform::store::Database& db, const Publication& publication);

// The ids of the kept publications, oldest first. Throws StoreError.
std::vector<std::string> sharedIds(platform::store::Database& db);
// The kept publication `id`; nullopt when it is gone, or does not decode
// (logged). Throws StoreError.
std::optional<Harvest> readShared(platform::store::Database& db, const std::string& id);

// The rates in text and back, each exactly (the shortest form that reads back
// as the same double).
std::string formatRates(const std::vector<double>& rates);
std::optional<std::vector<double>> parseRates(std::string_view text);
// The list's bytes back into topics.
std::optional<std::vector<Topic>> parseTopics(std::string_view listBytes);

}  // namespace dealfeed::fleet
