#include <fmt/format.h>

#include <string_view>

#include "app/app.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;
using platform::client::Result;

namespace {

// Far above the 40 topics a page is asked for and the 200 of a full harvest,
// and low enough that a harvest past them is published in about a second.
constexpr std::size_t kMaxTopicsPerPage = 2000;
constexpr std::size_t kMaxTopics = 5000;

}  // namespace

std::vector<Topic> App::getDeals(std::int64_t id, std::int64_t firstPage, std::int64_t lastPage) {
  std::vector<Topic> deals;
  std::size_t dropped = 0;  // past kMaxTopics
  // One page after another: the next request waits until this page is handled.
  for (std::int64_t page = firstPage; page < lastPage; ++page) {
    Result answer = inputs_.upstream->fetch(fmt::format(
        "{}/api/topics?forum_id={}&per_page=40&page={}", inputs_.forumAPIURL, id, page));
    if (answer.kind == Result::Kind::NoAnswer) {
      log::warn("error fetching deals: {}\n", log::escapeControls(answer.error));
      count(RefreshObserver::Page::NoAnswer);
      continue;
    }
    if (answer.kind == Result::Kind::Incomplete) {
      log::warn("could not read response body: {}\n", log::escapeControls(answer.error));
    }
    // The status is not looked at: an error page is decoded like any other body.
    TopicsResponse response;
    auto error = decodeJSON(answer.body, response);
    if (error) log::warn("could not unmarshal response body: {}", log::escapeControls(*error));
    count(answer.kind == Result::Kind::Incomplete ? RefreshObserver::Page::Incomplete
          : error                                 ? RefreshObserver::Page::Undecodable
                                                  : RefreshObserver::Page::Fetched);
    if (response.Topics.size() > kMaxTopicsPerPage) {
      log::warn("listing page {} holds {} topics: only the first {} are used", page,
                response.Topics.size(), kMaxTopicsPerPage);
      response.Topics.resize(kMaxTopicsPerPage);
    }
    for (Topic& topic : response.Topics) {
      if (isSponsor(topic)) continue;
      if (deals.size() == kMaxTopics) {
        ++dropped;
        continue;
      }
      deals.push_back(std::move(topic));
    }
  }
  if (dropped > 0) {
    log::warn("listing topics past the first {} of this cycle dropped: {}", kMaxTopics, dropped);
  }
  return deals;
}

bool isSponsor(const Topic& t) {
  return std::string_view(t.Title).starts_with("[Sponsored]");
}

}  // namespace dealfeed
