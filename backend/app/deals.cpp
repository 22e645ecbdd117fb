#include <fmt/format.h>

#include <string_view>

#include "app/app.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"

namespace dealfeed {

namespace log = platform::log;
using platform::client::Result;

std::vector<Topic> App::getDeals(std::int64_t id, std::int64_t firstPage, std::int64_t lastPage) {
  std::vector<Topic> deals;
  // One page after another: the next request waits until this page is handled.
  for (std::int64_t page = firstPage; page < lastPage; ++page) {
    Result answer = Upstream->fetch(
        fmt::format("{}/api/topics?forum_id={}&per_page=40&page={}", ForumAPIURL, id, page));
    if (answer.kind == Result::Kind::NoAnswer) {
      log::warn("error fetching deals: {}\n", log::escapeControls(answer.error));
      Metrics.pagesNoAnswer.add();
      continue;
    }
    if (answer.kind == Result::Kind::Incomplete) {
      log::warn("could not read response body: {}\n", log::escapeControls(answer.error));
    }
    // The status is not looked at: an error page is decoded like any other body.
    TopicsResponse response;
    auto error = decodeJSON(answer.body, response);
    if (error) log::warn("could not unmarshal response body: {}", log::escapeControls(*error));
    (answer.kind == Result::Kind::Incomplete ? Metrics.pagesIncomplete
     : error                                 ? Metrics.pagesUndecodable
                                             : Metrics.pagesFetched)
        .add();
    for (Topic& topic : response.Topics) {
      if (!isSponsor(topic)) deals.push_back(std::move(topic));
    }
  }
  return deals;
}

bool isSponsor(const Topic& t) {
  return std::string_view(t.Title).starts_with("[Sponsored]");
}

}  // namespace dealfeed
