#pragma once
// The records that travel from the forum API through the refresh cycle to the
// API's clients. One field table per record serves decoding and encoding.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/price.hpp"

namespace dealfeed {

struct Votes {
  std::int64_t Up = 0;    // "total_up"
  std::int64_t Down = 0;  // "total_down"
};

struct Offer {
  std::string DealerName;  // "dealer_name"
  std::string Url;         // "url"
};

struct Topic {
  std::uint64_t TopicID = 0;  // "topic_id"
  std::uint64_t ForumID = 0;  // "forum_id"
  std::string Title;          // "title"
  std::int64_t Views = 0;     // "total_views"
  std::int64_t Replies = 0;   // "total_replies"
  std::string WebPath;        // "web_path"
  std::string PostTime;       // "post_time"
  std::string LastPostTime;   // "last_post_time"
  ::dealfeed::Votes Votes;    // "Votes"
  ::dealfeed::Offer Offer;    // "Offer"
  std::int64_t Score = 0;     // "score"
};

struct Redirect {
  std::string Name;     // "name"
  std::string Pattern;  // "pattern"
};

struct TopicsResponse {
  std::vector<Topic> Topics;  // "topics"
};

struct TopicDetails {
  ::dealfeed::Topic Topic;  // "topic"
  std::string Description;  // "description"
  std::string FirstPost;    // "first_post"
};

// Decoding: keys match members exactly first, then ignoring letter case; a
// value of the wrong kind leaves its member at zero and decoding goes on. The
// result is the first error (a syntax error, which decodes nothing, or the
// first mismatch), or nullopt.
std::optional<std::string> decodeJSON(std::string_view text, TopicsResponse& out);
std::optional<std::string> decodeJSON(std::string_view text, std::vector<Redirect>& out);

// Encoding, compact and HTML-safe. A null `topics` is a list that was never
// set and is written as null.
std::string toJSON(const std::vector<Topic>* topics);
std::string toJSON(const Topic& topic);  // one record, as the list writes it
std::string toJSON(const TopicDetails& details);
std::string toJSON(const std::map<std::string, std::string>& object);

// The one form in which every surface shows a topic: its record as the list
// writes it, with "score_per_hour" (to the hundredth; 0 when not finite) and
// "price" (extractPrice of the title: {"amount":"9.99","currency":"USD"}, or
// null) after the list's keys. The list itself carries neither.
void appendRecord(std::string& out, const Topic& topic, double scorePerHour);
// `,"price":` and the price's object or null, as the records write it.
void appendPrice(std::string& out, const std::optional<Price>& price);
// A score_per_hour value as the records write it.
void appendScorePerHour(std::string& out, double scorePerHour);

}  // namespace dealfeed
