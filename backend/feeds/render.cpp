// The three feed formats. Each entry is written once per publication; a
// document puts a head and a tail around those it selects.

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cmath>

#include "feeds/feeds.hpp"
#include "platform/http/negotiate.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utc_time.hpp"
#include "platform/xml/writer.hpp"

namespace dealfeed {
namespace {

namespace json = platform::json;
namespace xml = platform::xml;
using std::chrono::system_clock;

constexpr std::string_view kGenerator = "dealfeed";

// Only these become links: a reader opens them when clicked.
bool isWebLink(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    return url.size() > scheme.size() && platform::text::startsWithIgnoringAsciiCase(url, scheme);
  };
  return starts("http://") || starts("https://");
}

void appendHtml(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// The content of an entry: dealer, votes, replies, views and the offer
// link, as HTML. One short paragraph: every entry of every feed carries it.
std::string contentOf(const Topic& topic) {
  std::string html = "<p>";
  if (!topic.Offer.DealerName.empty()) {
    html += "Dealer: ";
    appendHtml(html, topic.Offer.DealerName);
    html += " \u00B7 ";
  }
  html += fmt::format("Score: {} ({} up, {} down) \u00B7 Replies: {} \u00B7 Views: {}", topic.Score,
                      topic.Votes.Up, topic.Votes.Down, topic.Replies, topic.Views);
  const std::string& url = topic.Offer.Url;
  if (isWebLink(url)) {
    html += " \u00B7 <a href=\"";
    appendHtml(html, url);
    html += "\">Offer</a>";
  } else if (!url.empty()) {
    html += " \u00B7 Offer: ";
    appendHtml(html, url);
  }
  html += "</p>";
  return html;
}

struct Times {
  std::optional<system_clock::time_point> published;
  system_clock::time_point updated;
};

// Published is post_time; updated is last_post_time, or post_time without
// one, or the publication when neither parses.
Times timesOf(const Topic& topic, system_clock::time_point publishedAt) {
  Times times{parseTopicTime(topic.PostTime), publishedAt};
  if (auto last = parseTopicTime(topic.LastPostTime)) {
    times.updated = *last;
  } else if (times.published) {
    times.updated = *times.published;
  }
  return times;
}

void atomEntry(std::string& out, const FeedSite& site, const Topic& topic,
               system_clock::time_point publishedAt) {
  const Times times = timesOf(topic, publishedAt);
  xml::Writer w(out);
  w.start("entry");
  w.element("id", site.idOf(topic));
  w.element("title", topic.Title);
  const std::string page = site.pageOf(topic);
  w.empty("link", {{"href", page}});  // rel="alternate" by default
  if (isWebLink(topic.Offer.Url)) w.empty("link", {{"rel", "related"}, {"href", topic.Offer.Url}});
  if (times.published) w.element("published", platform::text::formatUtcTime(*times.published));
  w.element("updated", platform::text::formatUtcTime(times.updated));
  w.element("content", contentOf(topic), {{"type", "html"}});
  w.end();
  w.raw("\n");
}

void rssItem(std::string& out, const FeedSite& site, const Topic& topic) {
  xml::Writer w(out);
  w.start("item");
  w.element("title", topic.Title);
  w.element("link", site.pageOf(topic));
  w.element("guid", site.idOf(topic), {{"isPermaLink", "false"}});
  if (auto posted = parseTopicTime(topic.PostTime)) {
    w.element("pubDate", platform::http::formatHTTPDate(*posted));
  }
  w.element("description", contentOf(topic));
  w.end();
  w.raw("\n");
}

void jsonItem(std::string& out, const FeedSite& site, const Topic& topic, double scorePerHour,
              system_clock::time_point publishedAt) {
  const Times times = timesOf(topic, publishedAt);
  json::Writer w(out);
  w.beginObject();
  w.key("id");
  w.string(site.idOf(topic));
  w.key("url");
  w.string(site.pageOf(topic));
  if (isWebLink(topic.Offer.Url)) {
    w.key("external_url");
    w.string(topic.Offer.Url);
  }
  w.key("title");
  w.string(topic.Title);
  w.key("content_html");
  w.string(contentOf(topic));
  if (times.published) {
    w.key("date_published");
    w.string(platform::text::formatUtcTime(*times.published));
  }
  w.key("date_modified");
  w.string(platform::text::formatUtcTime(times.updated));
  w.key("_deal");
  // The topic's record as the list and the events show it; the object ends here.
  appendRecord(out, topic, scorePerHour);
  w.endObject();
}

void atomHead(std::string& out, const FeedSite& site, const FeedHead& head) {
  xml::Writer w(out);
  w.declaration();
  w.start("feed", {{"xmlns", "http://www.w3.org/2005/Atom"}});
  w.raw("\n");
  std::string id = site.tagPrefix + "feeds/deals";
  if (!head.query.empty()) id += "?" + std::string(head.query);
  w.element("id", id);
  w.element("title", site.title());
  w.element("updated", platform::text::formatUtcTime(head.updated));
  w.empty("link", {{"rel", "self"}, {"type", "application/atom+xml"}, {"href", head.self}});
  w.empty("link", {{"rel", "alternate"}, {"type", "text/html"}, {"href", site.webURL}});
  w.start("author");
  w.element("name", site.host);
  w.end();
  w.element("generator", kGenerator);
  w.raw("\n");
}

void rssHead(std::string& out, const FeedSite& site, const FeedHead& head) {
  xml::Writer w(out);
  w.declaration();
  w.start("rss", {{"version", "2.0"}, {"xmlns:atom", "http://www.w3.org/2005/Atom"}});
  w.start("channel");
  w.raw("\n");
  w.element("title", site.title());
  w.element("link", site.webURL);
  w.element("description", "The deal topics of " + site.host + " as they are listed now");
  w.empty("atom:link", {{"rel", "self"}, {"type", "application/rss+xml"}, {"href", head.self}});
  w.element("lastBuildDate", platform::http::formatHTTPDate(head.updated));
  w.element("generator", kGenerator);
  w.raw("\n");
}

void jsonHead(std::string& out, const FeedSite& site, const FeedHead& head) {
  json::Writer w(out);
  w.beginObject();
  w.key("version");
  w.string("https://jsonfeed.org/version/1.1");
  w.key("title");
  w.string(site.title());
  w.key("home_page_url");
  w.string(site.webURL);
  w.key("feed_url");
  w.string(head.self);
  w.key("description");
  w.string("The deal topics of " + site.host + " as they are listed now");
  w.key("items");
  out.append("[");
}

}  // namespace

std::string_view feedPath(FeedFormat format) {
  switch (format) {
    case FeedFormat::Atom:
      return "/feeds/deals.atom";
    case FeedFormat::Rss:
      return "/feeds/deals.rss";
    case FeedFormat::Json:
      return "/feeds/deals.json";
  }
  return "";
}

platform::http::Literal feedContentType(FeedFormat format) {
  switch (format) {
    case FeedFormat::Atom:
      return "application/atom+xml";
    case FeedFormat::Rss:
      return "application/rss+xml";
    case FeedFormat::Json:
      break;
  }
  return "application/feed+json";
}

FeedSite::FeedSite(std::string_view url) : webURL(url) {
  while (webURL.ends_with('/')) webURL.pop_back();
  if (auto parsed = boost::urls::parse_uri(webURL)) host = parsed->host();
  for (char& c : host) c = platform::text::toLowerAscii(c);
  // A tag's authority is a name, not an address literal's brackets.
  std::string authority = host;
  if (authority.starts_with('[') && authority.ends_with(']')) {
    authority = authority.substr(1, authority.size() - 2);
  }
  tagPrefix = "tag:" + authority + ",2024:";
}

std::string FeedSite::pageOf(const Topic& topic) const {
  if (topic.WebPath.empty()) return webURL;
  return topic.WebPath.starts_with('/') ? webURL + topic.WebPath : webURL + "/" + topic.WebPath;
}

std::string FeedSite::idOf(const Topic& topic) const {
  return tagPrefix + "topic/" + std::to_string(topic.TopicID);
}

std::vector<std::string> renderEntries(FeedFormat format, const FeedSite& site,
                                       const std::vector<Topic>& topics,
                                       const std::vector<double>& scorePerHour,
                                       system_clock::time_point publishedAt) {
  std::vector<std::string> entries(topics.size());
  for (std::size_t i = 0; i < topics.size(); ++i) {
    switch (format) {
      case FeedFormat::Atom:
        atomEntry(entries[i], site, topics[i], publishedAt);
        break;
      case FeedFormat::Rss:
        rssItem(entries[i], site, topics[i]);
        break;
      case FeedFormat::Json:
        jsonItem(entries[i], site, topics[i], i < scorePerHour.size() ? scorePerHour[i] : 0,
                 publishedAt);
        break;
    }
  }
  return entries;
}

std::string renderFeed(FeedFormat format, const FeedSite& site, const FeedHead& head,
                       std::span<const std::string_view> entries,
                       std::span<const std::uint32_t> selected, std::vector<std::size_t>* placed) {
  std::string out;
  std::size_t size = 1024;
  for (const std::uint32_t i : selected) size += entries[i].size() + 1;
  out.reserve(size);
  switch (format) {
    case FeedFormat::Atom:
      atomHead(out, site, head);
      break;
    case FeedFormat::Rss:
      rssHead(out, site, head);
      break;
    case FeedFormat::Json:
      jsonHead(out, site, head);
      break;
  }
  for (std::size_t k = 0; k < selected.size(); ++k) {
    if (format == FeedFormat::Json && k > 0) out.push_back(',');
    if (placed) placed->push_back(out.size());
    out.append(entries[selected[k]]);
  }
  switch (format) {
    case FeedFormat::Atom:
      out.append("</feed>\n");
      break;
    case FeedFormat::Rss:
      out.append("</channel>\n</rss>\n");
      break;
    case FeedFormat::Json:
      out.append("]}");
      break;
  }
  return out;
}

}  // namespace dealfeed
