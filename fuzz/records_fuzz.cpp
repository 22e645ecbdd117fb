// Record decoding and the JSON writer on arbitrary bytes, as a listing page
// and as a rules document. Properties:
// - the reader takes exactly the texts Boost.JSON takes (invalid UTF-8
//   inside strings and surrogate escapes without their pair allowed), and a
//   text it refuses decodes nothing;
// - what the writer makes of the decoded records is valid JSON, valid UTF-8
//   and free of the characters it promises to escape;
// - decoding that output and encoding again gives the same bytes (up to the
//   form of U+FFFD: an escape for an ill-formed byte the first time, the
//   character itself afterwards), without a decoding error;
// - every text comes back as it went in, ill-formed bytes as U+FFFD.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "model/model.hpp"
#include "platform/json/reader.hpp"

namespace {

namespace bjson = boost::json;

bool boostAccepts(std::string_view text) {
  bjson::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = platform::json::kMaxDepth;
  boost::system::error_code ec;
  bjson::parse(fuzz::withLoneSurrogatesReplaced(text), ec, {}, options);
  return !ec;
}

// Strict: Boost.JSON checks UTF-8 inside strings, and nothing outside them is
// anything but ASCII.
bjson::value parseWritten(std::string_view text) {
  boost::system::error_code ec;
  bjson::value value = bjson::parse(text, ec);
  fuzz::check(!ec, "the writer made invalid JSON", text);
  return value;
}

void checkEscaped(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20 && c != '<' && c != '>' && c != '&', "a character left unescaped",
                text);
  }
  fuzz::check(text.find("\xE2\x80\xA8") == std::string_view::npos &&
                  text.find("\xE2\x80\xA9") == std::string_view::npos,
              "U+2028 or U+2029 left unescaped", text);
}

// The writer's first output with each \ufffd escape written as the character.
std::string replacementsAsCharacters(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out.push_back(json[i]);
    } else if (json.substr(i, 6) == "\\ufffd") {
      out += "\xEF\xBF\xBD";
      i += 5;
    } else {
      out.append(json.substr(i, 2));
      ++i;
    }
  }
  return out;
}

void checkText(const bjson::value& written, std::string_view original) {
  fuzz::check(written.is_string(), "a text was not written as a string");
  const bjson::string& s = written.as_string();
  fuzz::check(std::string_view(s.data(), s.size()) == fuzz::replaceIllFormed(original),
              "a text did not survive the writer", original);
}

void checkTopic(const bjson::value& written, const dealfeed::Topic& topic) {
  const bjson::object& o = written.as_object();
  checkText(o.at("title"), topic.Title);
  checkText(o.at("web_path"), topic.WebPath);
  checkText(o.at("post_time"), topic.PostTime);
  checkText(o.at("last_post_time"), topic.LastPostTime);
  checkText(o.at("Offer").at("dealer_name"), topic.Offer.DealerName);
  checkText(o.at("Offer").at("url"), topic.Offer.Url);
  fuzz::check(o.at("topic_id").to_number<std::uint64_t>() == topic.TopicID, "topic_id changed");
  fuzz::check(o.at("Votes").at("total_down").to_number<std::int64_t>() == topic.Votes.Down,
              "total_down changed");
}

void checkTopics(std::string_view input) {
  dealfeed::TopicsResponse page;
  const auto error = dealfeed::decodeJSON(input, page);
  platform::json::Document document;
  const bool syntaxError = document.parse(input).has_value();
  fuzz::check(syntaxError != boostAccepts(input), "the reader and Boost.JSON disagree on syntax");
  if (syntaxError) {
    fuzz::check(error.has_value() && page.Topics.empty(), "a syntax error decoded something");
  }

  const std::string first = dealfeed::toJSON(&page.Topics);
  fuzz::check(dealfeed::toJSON(&page.Topics) == first, "encoding twice differs");
  fuzz::check(fuzz::isWellFormed(first), "the writer made invalid UTF-8", first);
  checkEscaped(first);
  const bjson::value written = parseWritten(first);
  const bjson::array& topics = written.as_array();
  fuzz::check(topics.size() == page.Topics.size(), "topics lost in writing");
  for (std::size_t i = 0; i < topics.size(); ++i) checkTopic(topics[i], page.Topics[i]);

  dealfeed::TopicsResponse again;
  const auto againError = dealfeed::decodeJSON("{\"topics\":" + first + "}", again);
  fuzz::check(!againError.has_value(), "the writer's output does not decode cleanly",
              againError.value_or(""));
  const std::string second = dealfeed::toJSON(&again.Topics);
  fuzz::check(second == replacementsAsCharacters(first), "decoding and encoding again differs",
              second);
}

void checkDetails(std::string_view input) {
  dealfeed::TopicDetails details;
  details.Description = std::string(input);
  details.FirstPost = std::string(input.substr(input.size() / 2));
  details.Topic.Title = std::string(input.substr(0, input.size() / 3));
  details.Topic.TopicID = UINT64_MAX;
  details.Topic.Score = INT64_MIN;
  const std::string json = dealfeed::toJSON(details);
  checkEscaped(json);
  const bjson::value written = parseWritten(json);
  checkText(written.at("description"), details.Description);
  checkText(written.at("first_post"), details.FirstPost);
  checkTopic(written.at("topic"), details.Topic);
  fuzz::check(written.at("topic").at("score").to_number<std::int64_t>() == INT64_MIN,
              "score changed");

  const std::string error =
      dealfeed::toJSON(std::map<std::string, std::string>{{"error", details.FirstPost}});
  checkText(parseWritten(error).at("error"), details.FirstPost);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTopics(input);

  std::vector<dealfeed::Redirect> rules;
  const auto error = dealfeed::decodeJSON(input, rules);
  fuzz::check(!error.has_value() || !error->empty(), "an empty error text");

  checkDetails(input);
  return 0;
}
