// The generic decode of a topic detail document, and the excerpt of its first
// post, on arbitrary bytes. Properties:
// - the decode takes only texts that Boost.JSON takes (invalid UTF-8 inside
//   strings and surrogate escapes without their pair allowed) whose top is an object or null, and
//   leaves its target untouched when it fails;
// - the description and the excerpt come out of the document as the rules
//   say, and the excerpt keeps whole characters: at most kExcerptBytes and
//   "...", well-formed when the text was, a cut at exactly kExcerptBytes when
//   it was not;
// - the details answer built from them is valid JSON.

#include <pthread.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "details/details.hpp"
#include "model/model.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/tree.hpp"

namespace {

namespace bjson = boost::json;
namespace json = platform::json;

void checkExcerpt(std::string_view text) {
  const std::string cut = dealfeed::excerpt(text);
  const std::size_t limit = dealfeed::kExcerptBytes;
  if (text.size() <= limit) {
    fuzz::check(cut == text, "a short text was cut", text);
    return;
  }
  fuzz::check(cut.ends_with("...") && cut.size() <= limit + 3, "a long text was not cut", cut);
  const std::string_view kept = std::string_view(cut).substr(0, cut.size() - 3);
  fuzz::check(text.starts_with(kept), "the excerpt is not the text's beginning", cut);
  if (fuzz::isWellFormed(text)) {
    fuzz::check(fuzz::isWellFormed(kept), "the excerpt splits a character", cut);
    fuzz::check(kept.size() + 4 > limit, "the excerpt dropped a whole character too many", cut);
  } else {
    fuzz::check(kept.size() == limit, "an ill-formed text was not cut at the limit", cut);
  }
}

void checkDocument(std::string_view input);

// The tree is built and released by recursion, one level per nesting level.
// An optimised build needs under 8 MiB (a thread's default stack) at the
// parser's depth limit; under AddressSanitizer frames are several times
// larger, so the check runs on a stack sized for that.
void onLargeStack(std::string_view input) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 << 20);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    checkDocument(*static_cast<std::string_view*>(arg));
    return nullptr;
  };
  fuzz::check(pthread_create(&thread, &attributes, run, &input) == 0, "no thread");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

void checkDocument(std::string_view input) {
  json::Map map{{"untouched", json::Any(true)}};
  const auto error = json::decodeMap(input, map);
  if (error) {
    fuzz::check(map.size() == 1 && map.count("untouched") == 1,
                "a failed decode changed its target");
    return;
  }
  bjson::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  const bjson::value tree = bjson::parse(fuzz::withLoneSurrogatesReplaced(input), ec, {}, options);
  fuzz::check(!ec, "the decode took a text Boost.JSON refuses");
  fuzz::check(tree.is_object() || tree.is_null(), "the decode took a top that is no object");

  dealfeed::TopicDetails details;
  details.Description = dealfeed::extractDescription(map);
  details.FirstPost = dealfeed::extractFirstPost(map);
  const auto* topic = json::member<json::Map>(map, "topic");
  const auto* description = topic ? json::member<std::string>(*topic, "description") : nullptr;
  fuzz::check(details.Description == (description ? *description : ""),
              "the description is not the topic's");
  std::string firstPost;
  if (const auto* posts = json::member<json::List>(map, "posts"); posts && !posts->empty()) {
    if (const auto* post = posts->front().as<json::Map>()) {
      if (const auto* body = json::member<std::string>(*post, "body")) firstPost = *body;
    }
  }
  fuzz::check(details.FirstPost == dealfeed::excerpt(firstPost),
              "the first post is not the excerpt of the first post's body");
  const std::string answer = dealfeed::toJSON(details);
  bjson::parse(answer, ec);
  fuzz::check(!ec, "the details answer is invalid JSON", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkExcerpt(input);
  onLargeStack(input);
  return 0;
}
