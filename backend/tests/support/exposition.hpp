#pragma once
// A strict reader of the Prometheus text exposition format, for tests: it
// fails on any line that a scraper would refuse, and gives back the samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct Sample {
  std::string name;  // with its _bucket, _sum or _count suffix
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram
  std::map<std::string, std::string> help;
  std::vector<Sample> samples;

  // The value of the one sample with this name and exactly these labels.
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  std::vector<Sample> all(const std::string& name) const {
    std::vector<Sample> out;
    for (const Sample& s : samples) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
};

// Parses `text`; a line that is not well formed, a sample before its TYPE
// line, or a family declared twice fails the calling test.
inline Exposition parseExposition(const std::string& text) {
  static const std::regex comment(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*)$)");
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (NaN|[+-]Inf|[-+0-9.eE]+)$)");
  static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$))re");
  Exposition out;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the text must end in a line feed";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      auto& table = m[1] == "TYPE" ? out.types : out.help;
      EXPECT_TRUE(table.emplace(m[2], m[3]).second) << "declared twice: " << line;
      if (m[1] == "TYPE") {
        EXPECT_TRUE(m[3] == "counter" || m[3] == "gauge" || m[3] == "histogram") << line;
      }
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    Sample s{m[1], {}, std::strtod(m[4].str().c_str(), nullptr)};
    if (m[4] == "+Inf") s.value = HUGE_VAL;
    std::string labels = m[3];
    for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it) {
      std::string value;
      const std::string raw = (*it)[2];
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          ++i;
          value.push_back(raw[i] == 'n' ? '\n' : raw[i]);
        } else {
          value.push_back(raw[i]);
        }
      }
      EXPECT_TRUE(s.labels.emplace((*it)[1], value).second) << "label twice: " << line;
    }
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (!out.types.count(family) && family.ends_with(suffix)) {
        family.resize(family.size() - std::string(suffix).size());
      }
    }
    EXPECT_TRUE(out.types.count(family)) << "sample without a TYPE line: " << line;
    out.samples.push_back(std::move(s));
  }
  return out;
}

// Buckets of histogram `name` with `labels` (le left out) rise and end in
// +Inf equal to _count.
inline void expectHistogram(const Exposition& e, const std::string& name,
                            std::map<std::string, std::string> labels) {
  double previous = -1;
  double bound = -HUGE_VAL;
  bool sawInf = false;
  for (const Sample& s : e.all(name + "_bucket")) {
    auto rest = s.labels;
    const std::string le = rest["le"];
    rest.erase("le");
    if (rest != labels) continue;
    const double at = le == "+Inf" ? HUGE_VAL : std::strtod(le.c_str(), nullptr);
    EXPECT_GT(at, bound) << name << " bounds must ascend";
    EXPECT_GE(s.value, previous) << name << " le=" << le;
    bound = at;
    previous = s.value;
    sawInf = le == "+Inf";
  }
  EXPECT_TRUE(sawInf) << name << " has no +Inf bucket last";
  EXPECT_EQ(e.value(name + "_count", labels), previous) << name;
  EXPECT_TRUE(e.value(name + "_sum", labels).has_value()) << name;
}

}  // namespace testing_support
