// A rules document read from a file:// URL: what a read gives for each kind
// of path, and the cycle that reads it afresh each time like a remote one.

#include "platform/client/file_fetcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "collection.hpp"
#include "scratch_dir.hpp"

namespace collection_test {
namespace {

using Result = platform::client::Result;
using platform::client::FileFetcher;
using platform::client::readFileURL;
using Scratch = testing_support::ScratchDir;

TEST(FileURL, WhatEachKindOfPathGives) {
  Scratch scratch;
  const std::string rules = scratch.write("redirects.json", R"([{"pattern":"p"}])");
  scratch.write("my rules.json", "[]");
  const std::string empty = scratch.write("empty.json", "");
  // Every case is read with a cap of 64 bytes. This file has 100, so it is Incomplete and its
  // first 64 are kept; the next one has exactly 64 and is Complete.
  const std::string big = scratch.write("big.json", std::string(100, 'x'));
  const std::string capped = scratch.write("capped.json", std::string(64, 'y'));
  std::filesystem::create_directory(scratch.path("folder"));
  // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0600), 0);
  const std::string missing = scratch.path("missing.json");

  // The cases also fix how the URL is read: the scheme matches in either case, and %20 in the path
  // is decoded to a space. An empty file is a Complete read with an empty body, not a failure.
  const struct {
    std::string url;
    Result::Kind kind;
    std::string body;
    std::string error;
  } cases[] = {
      {"file://" + rules, Result::Kind::Complete, R"([{"pattern":"p"}])", ""},
      {"FILE://" + rules, Result::Kind::Complete, R"([{"pattern":"p"}])", ""},
      {"file://" + scratch.path("my%20rules.json"), Result::Kind::Complete, "[]", ""},
      {"file://" + empty, Result::Kind::Complete, "", ""},
      {"file://" + capped, Result::Kind::Complete, std::string(64, 'y'), ""},
      {"file://" + big, Result::Kind::Incomplete, std::string(64, 'x'),
       "body longer than 64 bytes"},
      {"file://" + missing, Result::Kind::NoAnswer, "",
       "open " + missing + ": No such file or directory"},
      {"file://" + scratch.path("folder"), Result::Kind::NoAnswer, "",
       "open " + scratch.path("folder") + ": not a regular file"},
      // Opened without waiting for a writer, then refused.
      {"file://" + scratch.path("pipe"), Result::Kind::NoAnswer, "",
       "open " + scratch.path("pipe") + ": not a regular file"},
      {"file:///dev/zero", Result::Kind::NoAnswer, "", "open /dev/zero: not a regular file"},
      {"http://rules.example.com/redirects.json", Result::Kind::NoAnswer, "",
       "not a file URL: http://rules.example.com/redirects.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result r = readFileURL(c.url, 64);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.error, c.error);
    // A file has no HTTP status, so a read that gave content, whole or cut, reports 200 as a
    // remote answer would.
    if (c.kind != Result::Kind::NoAnswer) {
      EXPECT_EQ(r.status, 200u);
    }
  }
}

TEST(FileURL, AnUnreadableFileIsAFailedRead) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  Scratch scratch;
  const std::string locked = scratch.write("redirects.json", "[]");
  // Mode 0 takes the permission from the owner too, so the open itself fails for the user running
  // the test.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const Result r = readFileURL("file://" + locked, 1024);
  EXPECT_EQ(r.kind, Result::Kind::NoAnswer);
  EXPECT_EQ(r.error, "open " + locked + ": Permission denied");
}

TEST(FileURL, OtherURLsGoToTheWrappedFetcher) {
  Scratch scratch;
  FakeFetcher upstream;
  upstream.answer("https://rules.example.com/file:///x", FakeFetcher::complete("remote"));
  FileFetcher fetcher(upstream);
  EXPECT_EQ(fetcher.fetch("https://rules.example.com/file:///x").body, "remote");
  EXPECT_EQ(fetcher.fetch("file://" + scratch.write("a.json", "local")).body, "local");
  // The local read is absent here: it was served without asking the wrapped fetcher.
  EXPECT_EQ(upstream.requests(), std::vector<std::string>{"https://rules.example.com/file:///x"});
}

TEST_F(Collection, RulesFromAFileAreReadAtEveryCycleAndAMissingFileIsWarnedAbout) {
  Scratch scratch;
  // Wraps the fake fetcher: the file URL is read from disk and page requests pass through to it.
  // It has to stay alive for every refresh below, as app keeps only its address.
  FileFetcher local(upstream);
  app.Upstream = &local;
  const std::string path = scratch.path("redirects.json");
  app.RedirectRulesURL = "file://" + path;
  const std::string hop = "https://go.example.net/?u=https%3A%2F%2Fshop.example.com%2Fp";
  // Runs one refresh and returns the URL of its first offer. Page 1 holds one deal linking to hop
  // and pages 2 to 5 give no answer, so that deal is the one to look at. The log is cleared first,
  // so it holds the lines of the latest cycle alone. With no topics, at(0) throws and the test
  // fails.
  const auto cycle = [&] {
    upstream.answer(pageURL(1), FakeFetcher::complete(pageJSON({deal(1).linking(hop)})));
    for (int page = 2; page <= 5; ++page)
      upstream.answer(pageURL(page), FakeFetcher::noAnswer("x"));
    logs.clear();
    app.refreshOnce();
    return app.CurrentTopics.load()->topics.at(0).Offer.Url;
  };

  // baseUrl captures https%3A%2F%2Fshop.example.com%2Fp, everything after u=, and the offer ends
  // up with the percent-decoded form.
  scratch.write("redirects.json", rulesJSON({R"(\?u=(?<baseUrl>.*))"}));
  EXPECT_EQ(cycle(), "https://shop.example.com/p");

  // Edited between cycles: the next cycle uses the new rules.
  scratch.write("redirects.json", rulesJSON({R"(^(?<baseUrl>https://go\.example\.net/))"}));
  // This rule captures only the start of the link, so the result differs from that of the first
  // rule and shows which one was applied.
  EXPECT_EQ(cycle(), "https://go.example.net/");

  std::filesystem::remove(path);
  // With the file gone the link comes through untouched: the rules of the cycle before are not
  // carried over.
  EXPECT_EQ(cycle(), hop);
  const std::vector<LogLine> lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      LogLine{"WRN", "error fetching redirects: open " + path +
                                         ": No such file or directory\n"}),
            lines.end());
  for (const std::string& url : upstream.requests()) EXPECT_FALSE(url.starts_with("file:")) << url;
}

}  // namespace
}  // namespace collection_test
