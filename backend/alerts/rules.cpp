/*
 * Turns the JSON text of the alert rules into a RuleSet, or into the text of the first fault met.
 * loadRules reads the file and hands its text to parseRules, which checks the outer object and
 * calls parseRule for one list item after another. There the match object becomes a query string,
 * which parseTopicFilter reads back as a filter, and the notify URLs have their variables filled
 * in before Channel::parse sees them. The inner steps report a Fault, and parseRules joins its two
 * halves as "where: why". A fault in any rule discards the rules read before it, so a caller gets
 * the whole set or none.
 */
#include "alerts/rules.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/url/query.hpp"

namespace dealfeed::alerts {
namespace {

namespace json = boost::json;

// A fault found while reading: where it is and why.
struct Fault {
  std::string where;
  std::string why;
};

// Only the value goes through appendQueryComponent. The name is appended as it stands, so it must
// be one that needs no escaping, as those in kMatchKeys are.
void addParameter(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query.push_back('&');
  query.append(name);
  query.push_back('=');
  platform::url::appendQueryComponent(query, value);
}

// A number as the query takes it: whole numbers without a fraction.
std::string numberText(const json::value& v) {
  // The value must already be known to be a number. Integers are printed from their own type,
  // since a detour through double would round large ones.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  const double d = v.get_double();
  // The bound keeps the cast within long long and in the range where a double holds whole numbers
  // exactly. So 20.0 gives "20", while 2.5 goes on to the general format.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  return fmt::format("{}", d);
}

// The match keys and what each takes. The filters' grammar decides what a
// value means; these only say which JSON shape stands for its text.
enum class Shape { Text, TextList, Whole, Number, NumberList };

struct MatchKey {
  std::string_view name;
  Shape shape;
};

// Each name serves both as the JSON key and as the query parameter. parseRule also looks here to
// tell whether a filter error begins with a key it can point to.
constexpr MatchKey kMatchKeys[] = {
    {"q", Shape::Text},
    {"dealer", Shape::TextList},
    {"min_score", Shape::Whole},
    {"min_score_per_hour", Shape::Number},
    {"max_price", Shape::NumberList},
    {"max_age", Shape::Text},
};

// Appends to `query` as it goes, in the order of the object's keys, so after a fault it may hold
// the earlier parameters; the caller then drops the whole rule. An empty object is accepted and
// adds nothing.
std::optional<Fault> matchQuery(const json::value& match, const std::string& at,
                                std::string& query) {
  if (!match.is_object()) return Fault{at, "must be an object"};
  for (const auto& [key, value] : match.get_object()) {
    const std::string where = at + "." + std::string(key);
    const MatchKey* known = nullptr;
    for (const MatchKey& k : kMatchKeys) {
      if (k.name == std::string_view(key)) known = &k;
    }
    if (known == nullptr) return Fault{where, "unknown key"};
    // Handles a single value. `w` is the path to blame, which for a list element includes its
    // index, as in "rules[0].match.dealer[1]".
    const auto one = [&](const json::value& v, const std::string& w) -> std::optional<Fault> {
      switch (known->shape) {
        case Shape::Text:
        case Shape::TextList:
          if (!v.is_string()) return Fault{w, "must be text"};
          addParameter(query, known->name, std::string_view(v.get_string()));
          return std::nullopt;
        case Shape::Whole:
          // A double without a fraction counts as whole, so 20.0 is taken and written as "20". Any
          // range limit is left to the filters' grammar.
          if (v.is_int64() || v.is_uint64() ||
              (v.is_double() && v.get_double() == std::floor(v.get_double()))) {
            addParameter(query, known->name, numberText(v));
            return std::nullopt;
          }
          return Fault{w, "must be a whole number"};
        case Shape::Number:
        case Shape::NumberList:
          // Text is taken too and passed on unchanged, which leaves its meaning to
          // parseTopicFilter.
          if (v.is_number()) {
            addParameter(query, known->name, numberText(v));
          } else if (v.is_string()) {
            addParameter(query, known->name, std::string_view(v.get_string()));
          } else {
            return Fault{w, "must be a number"};
          }
          return std::nullopt;
      }
      return std::nullopt;
    };
    // A list repeats the parameter: ["a", "b"] under dealer becomes dealer=a&dealer=b. These keys
    // also take a single bare value, while an array under any other key fails in `one` as the
    // wrong shape.
    const bool list = known->shape == Shape::TextList || known->shape == Shape::NumberList;
    if (list && value.is_array()) {
      const json::array& items = value.get_array();
      // An empty list would add no parameter at all, and the rule would then carry no trace of the
      // condition it names.
      if (items.empty()) return Fault{where, "must not be an empty list"};
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto fault = one(items[i], fmt::format("{}[{}]", where, i))) return fault;
      }
    } else if (auto fault = one(value, where)) {
      return fault;
    }
  }
  return std::nullopt;
}

// A parameter the grammar of this build ignores would make the rule match
// more than was asked: every key given must show in the canonical form.
bool inCanonical(std::string_view canonical, std::string_view name) {
  // The "=" keeps min_score from being found in min_score_per_hour=. The test for the start or a
  // preceding "&" rejects the tail of a longer name: for q in "faq=1&q=tv", the hit at 2 follows
  // an "a" and is passed over, and the one at 6 counts.
  const std::string needle = std::string(name) + "=";
  for (std::size_t at = canonical.find(needle); at != std::string_view::npos;
       at = canonical.find(needle, at + 1)) {
    if (at == 0 || canonical[at - 1] == '&') return true;
  }
  return false;
}

bool isNameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// `${NAME}` replaced by the environment's value; the fault names NAME only.
std::optional<std::string> substitute(std::string_view url, const EnvLookup& env,
                                      std::string& out) {
  // A returned text is the fault, and nullopt means success. `out` is appended to, so it must
  // start empty. A variable's value is copied without being scanned again, so a "${" inside it
  // stays literal.
  for (std::size_t i = 0; i < url.size();) {
    // A "$" without "{" after it is ordinary text. At the last character the comparison sees one
    // character only, so it differs and the character is copied.
    if (url.compare(i, 2, "${") != 0) {
      out.push_back(url[i++]);
      continue;
    }
    const std::size_t close = url.find('}', i + 2);
    if (close == std::string_view::npos) return std::string("unterminated ${");
    const std::string_view name = url.substr(i + 2, close - i - 2);
    bool valid = !name.empty();
    for (std::size_t k = 0; k < name.size() && valid; ++k) valid = isNameChar(name[k], k == 0);
    if (!valid) return fmt::format("${{{}}} is not a variable name", name);
    const auto value = env(name);
    if (!value) return fmt::format("environment variable {} is not set", name);
    out += *value;
    i = close + 1;
  }
  return std::nullopt;
}

// Checks run in a fixed order (unknown keys, name, match, digest, notify) and the first fault ends
// them. Unknown keys come first, so a misspelt "notfy" is reported as itself and not as a missing
// "notify".
std::variant<Rule, Fault> parseRule(const json::value& item, std::size_t index,
                                    const ChannelBases& bases, const EnvLookup& env) {
  const std::string at = fmt::format("rules[{}]", index);
  if (!item.is_object()) return Fault{at, "must be an object"};
  const json::object& object = item.get_object();
  for (const auto& [key, value] : object) {
    if (key != "name" && key != "match" && key != "digest_minutes" && key != "notify") {
      return Fault{at + "." + std::string(key), "unknown key"};
    }
  }
  Rule rule;
  const json::value* name = object.if_contains("name");
  if (name == nullptr) return Fault{at + ".name", "missing"};
  if (!name->is_string() || name->get_string().empty()) {
    return Fault{at + ".name", "must be non-empty text"};
  }
  rule.name = std::string(name->get_string());

  if (const json::value* match = object.if_contains("match")) {
    if (auto fault = matchQuery(*match, at + ".match", rule.query)) return *fault;
  }
  // Without a "match" the query is still empty here, and the filter is whatever the grammar makes
  // of an empty query.
  auto parsed = parseTopicFilter(rule.query);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    // The grammar names the parameter first ("min_score must be ...").
    const std::size_t space = problem->find(' ');
    // For "min_score must be ..." the key is "min_score" and the rest becomes the reason under
    // "rules[0].match.min_score". A message without a space, or one starting with another word, is
    // reported whole against "match".
    const std::string key = problem->substr(0, space);
    for (const MatchKey& k : kMatchKeys) {
      if (k.name == key && space != std::string::npos) {
        return Fault{at + ".match." + key, problem->substr(space + 1)};
      }
    }
    return Fault{at + ".match", *problem};
  }
  rule.filter = std::get<TopicFilter>(std::move(parsed));
  rule.filterKey = rule.filter.canonicalQuery();
  if (const json::value* match = object.if_contains("match")) {
    // get_object is valid here because matchQuery has already refused a match that is not an
    // object.
    for (const auto& entry : match->get_object()) {
      const std::string_view key = entry.key();
      if (!inCanonical(rule.filterKey, key)) {
        return Fault{at + ".match." + std::string(key),
                     key == "q" ? "must hold a word" : "not supported by this build"};
      }
    }
  }

  if (const json::value* digest = object.if_contains("digest_minutes")) {
    // The parser yields an unsigned value only when it is too big for int64. Mapping it to one
    // above the limit makes it fail the range check instead of wrapping to a negative number.
    // Doubles are refused, even 30.0.
    const auto minutes = digest->is_int64()    ? std::optional<std::int64_t>(digest->get_int64())
                         : digest->is_uint64() ? std::optional<std::int64_t>(kMaxDigestMinutes + 1)
                                               : std::nullopt;
    if (!minutes) return Fault{at + ".digest_minutes", "must be a whole number"};
    if (*minutes < 0 || *minutes > kMaxDigestMinutes) {
      return Fault{at + ".digest_minutes", fmt::format("must be from 0 to {}", kMaxDigestMinutes)};
    }
    rule.digestMinutes = static_cast<int>(*minutes);
  }

  const json::value* notify = object.if_contains("notify");
  if (notify == nullptr) return Fault{at + ".notify", "missing"};
  if (!notify->is_array() || notify->get_array().empty()) {
    return Fault{at + ".notify", "must be a non-empty list of URLs"};
  }
  // Kept per rule, so two rules may notify the same channel. Within one rule, URLs that differ
  // only in what redacted() hides count as duplicates.
  std::set<std::string> redactedSeen;
  const json::array& urls = notify->get_array();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string where = fmt::format("{}.notify[{}]", at, i);
    if (!urls[i].is_string()) return Fault{where, "must be a URL"};
    // Fresh for each entry, because substitute appends to it.
    std::string url;
    if (auto fault = substitute(std::string_view(urls[i].get_string()), env, url)) {
      return Fault{where, *fault};
    }
    auto channel = Channel::parse(url, bases);
    if (auto* problem = std::get_if<std::string>(&channel)) return Fault{where, *problem};
    Channel made = std::get<Channel>(std::move(channel));
    // The outbox knows a channel by its redacted form.
    if (!redactedSeen.insert(made.redacted()).second) {
      return Fault{where, fmt::format("the same channel as another ({})", made.redacted())};
    }
    rule.channels.push_back(std::move(made));
  }
  return rule;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing yields an empty string, which is not the same as nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::variant<RuleSet, std::string> parseRules(std::string_view text, const ChannelBases& bases,
                                              const EnvLookup& env) {
  boost::system::error_code error;
  // With an error code given, a syntax error is reported through it rather than thrown, so it has
  // to be tested before the document is used.
  const json::value document = json::parse(text, error);
  if (error) return fmt::format("not JSON: {}", error.message());
  if (!document.is_object()) return std::string("must be an object with \"rules\"");
  for (const auto& entry : document.get_object()) {
    if (entry.key() != "rules") return fmt::format("{}: unknown key", std::string(entry.key()));
  }
  const json::value* rules = document.get_object().if_contains("rules");
  if (rules == nullptr) return std::string("rules: missing");
  if (!rules->is_array()) return std::string("rules: must be a list");
  RuleSet set;
  // Names must be unique across the whole list and are compared exactly, so names differing in
  // case are distinct. An empty list is no fault and gives an empty set.
  std::set<std::string> names;
  for (std::size_t i = 0; i < rules->get_array().size(); ++i) {
    auto rule = parseRule(rules->get_array()[i], i, bases, env);
    if (auto* fault = std::get_if<Fault>(&rule)) return fault->where + ": " + fault->why;
    Rule& made = std::get<Rule>(rule);
    if (!names.insert(made.name).second) {
      return fmt::format("rules[{}].name: \"{}\" is the name of an earlier rule", i, made.name);
    }
    set.rules.push_back(std::move(made));
  }
  return set;
}

std::variant<RuleSet, std::string> loadRules(const std::string& path, const ChannelBases& bases,
                                             const EnvLookup& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("{}: cannot be read", path);
  std::ostringstream text;
  // An empty file leaves `text` empty, and parseRules then reports it as not being JSON.
  text << in.rdbuf();
  if (in.bad()) return fmt::format("{}: cannot be read", path);
  return parseRules(text.str(), bases, env);
}

}  // namespace dealfeed::alerts
