/*
 * Maps the forum and API records to JSON and back through one table per record, which hands each
 * key and member to a visitor. The decodeJSON overloads pass these tables' records to the platform
 * decoder, and the toJSON overloads run them through a writer into a string reserved to an
 * estimated size. The append functions build the longer form of a topic on top of that output,
 * adding text by hand, so they depend on how the encoded record ends. Nothing here keeps state
 * between calls.
 */
#include "model/model.hpp"

#include <fmt/format.h>

#include <cmath>

#include "model/price.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace dealfeed {

using platform::json::RecordOf;

// The field tables: keys and their order, for decoding and encoding alike.

template <RecordOf<Votes> Self, class V>
void fields(Self& r, V&& v) {
  v("total_up", r.Up);
  v("total_down", r.Down);
}

template <RecordOf<Offer> Self, class V>
void fields(Self& r, V&& v) {
  v("dealer_name", r.DealerName);
  v("url", r.Url);
}

template <RecordOf<Topic> Self, class V>
void fields(Self& r, V&& v) {
  v("topic_id", r.TopicID);
  v("forum_id", r.ForumID);
  v("title", r.Title);
  v("total_views", r.Views);
  v("total_replies", r.Replies);
  v("web_path", r.WebPath);
  v("post_time", r.PostTime);
  v("last_post_time", r.LastPostTime);
  v("Votes", r.Votes);
  v("Offer", r.Offer);
  v("score", r.Score);
}

template <RecordOf<Redirect> Self, class V>
void fields(Self& r, V&& v) {
  v("name", r.Name);
  v("pattern", r.Pattern);
}

template <RecordOf<TopicsResponse> Self, class V>
void fields(Self& r, V&& v) {
  v("topics", r.Topics);
}

template <RecordOf<TopicDetails> Self, class V>
void fields(Self& r, V&& v) {
  v("topic", r.Topic);
  v("description", r.Description);
  v("first_post", r.FirstPost);
}

// The pointer's type alone picks the overload, so a name can be had without a record; the pointer
// is never read.
constexpr std::string_view recordName(const Votes*) {
  return "Votes";
}
constexpr std::string_view recordName(const Offer*) {
  return "Offer";
}
constexpr std::string_view recordName(const Topic*) {
  return "Topic";
}
constexpr std::string_view recordName(const Redirect*) {
  return "Redirect";
}
constexpr std::string_view recordName(const TopicsResponse*) {
  return "TopicsResponse";
}
constexpr std::string_view recordName(const TopicDetails*) {
  return "TopicDetails";
}

namespace {

// Keys, punctuation and numbers of one topic: at most about 320 bytes.
constexpr std::size_t kTopicOverhead = 320;

// Counts raw bytes, before any escaping, so the sum is only good for a reservation; a longer
// result just makes the string grow.
std::size_t textSize(const Topic& t) {
  return t.Title.size() + t.WebPath.size() + t.PostTime.size() + t.LastPostTime.size() +
         t.Offer.DealerName.size() + t.Offer.Url.size();
}

template <class T>
std::string encode(const T& value, std::size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  platform::json::Writer writer(out);
  platform::json::write(writer, value);
  return out;
}

}  // namespace

std::optional<std::string> decodeJSON(std::string_view text, TopicsResponse& out) {
  return platform::json::decode(text, out);
}

std::optional<std::string> decodeJSON(std::string_view text, std::vector<Redirect>& out) {
  return platform::json::decode(text, out);
}

std::string toJSON(const std::vector<Topic>* topics) {
  // Four bytes hold "null". Two topics with 100 bytes of text each give 4 + 2 * (320 + 100) = 844.
  std::size_t hint = 4;
  if (topics != nullptr) {
    for (const Topic& t : *topics) hint += kTopicOverhead + textSize(t);
  }
  // The pointer itself is encoded, not the vector, which keeps a null list distinct from an empty
  // one.
  return encode(topics, hint);
}

std::string toJSON(const Topic& topic) {
  return encode(topic, kTopicOverhead + textSize(topic));
}

std::string toJSON(const TopicDetails& details) {
  // The 64 covers the outer object's own keys, quotes and braces, 43 bytes.
  return encode(details, kTopicOverhead + textSize(details.Topic) + details.Description.size() +
                             details.FirstPost.size() + 64);
}

std::string toJSON(const std::map<std::string, std::string>& object) {
  return encode(object, 64);
}

// Adds to what `out` already holds. Dropping the brace reopens the object, and the comma that
// follows relies on the record's keys standing before it.
void appendRecord(std::string& out, const Topic& topic, double scorePerHour) {
  out += toJSON(topic);
  out.pop_back();  // the record's closing brace
  out += ",\"score_per_hour\":";
  appendScorePerHour(out, scorePerHour);
  appendPrice(out, extractPrice(topic.Title));
  out += '}';
}

// Begins with a comma, so it must follow another member of an open object. The amount is written
// as a string, which keeps "14.50" as it is; a free offer has amount "0" and an empty currency.
void appendPrice(std::string& out, const std::optional<Price>& price) {
  out += ",\"price\":";
  if (!price) {
    out += "null";
    return;
  }
  out += "{\"amount\":";
  platform::json::appendString(out, price->amount);
  out += ",\"currency\":";
  platform::json::appendString(out, price->currency);
  out += '}';
}

// Scaling by 100 before rounding keeps two decimals: 12.3456 becomes 1234.56, then 1235, then
// 12.35.
void appendScorePerHour(std::string& out, double scorePerHour) {
  // JSON has no NaN or infinity.
  out +=
      fmt::format("{}", std::isfinite(scorePerHour) ? std::round(scorePerHour * 100) / 100 : 0.0);
}

}  // namespace dealfeed
