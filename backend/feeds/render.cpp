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

// Renders each topic once as a fragment of Atom, RSS or JSON, and joins chosen fragments into
// whole documents. renderEntries makes the fragments through atomEntry, rssItem or jsonItem, which
// share contentOf for their HTML. renderFeed writes a head, copies the fragments in and closes
// what the head left open, so a head and its tail must change together. Atom and JSON fragments
// also record where their updated time lies, so that a document can put another date there without
// rendering the topic again.
constexpr std::string_view kGenerator = "dealfeed";

// Only these become links: a reader opens them when clicked.
bool isWebLink(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    return url.size() > scheme.size() && platform::text::startsWithIgnoringAsciiCase(url, scheme);
  };
  return starts("http://") || starts("https://");
}

// Both kinds of quote are escaped because the result also goes inside href attributes. This is the
// HTML layer only: the XML or JSON that carries the HTML is left to the writers.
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

// "$9.99", "14.50 EUR", "free".
std::string priceText(const Price& price) {
  // Only a zero without a currency reads "free": an amount of "0" in USD comes out as "$0".
  if (price.currency.empty()) return price.value() == 0 ? "free" : price.amount;
  if (price.currency == "USD") return "$" + price.amount;
  return price.amount + " " + price.currency;
}

// The content of an entry: the dealer, the figures, the offer link and the
// topic's page, as HTML. One short paragraph: every entry of every feed
// carries it.
std::string contentOf(const FeedSite& site, const Topic& topic, double scorePerHour,
                      const std::optional<Price>& price) {
  std::string html = "<p>";
  // The figures are always written, so the dealer carries its separator behind it and each later
  // part carries one in front. Leaving out a part then leaves no stray dot.
  if (!topic.Offer.DealerName.empty()) {
    html += "Dealer: ";
    appendHtml(html, topic.Offer.DealerName);
    html += " \u00B7 ";
  }
  html += fmt::format("Score: {} ({} up, {} down) \u00B7 {} \u00B7 Replies: {} \u00B7 Views: {}",
                      topic.Score, topic.Votes.Up, topic.Votes.Down, scorePerHourText(scorePerHour),
                      topic.Replies, topic.Views);
  if (price) {
    html += " \u00B7 Price: ";
    appendHtml(html, priceText(*price));
  }
  const std::string& url = topic.Offer.Url;
  // An address with another scheme is still shown, but as escaped text and not as a link; an empty
  // one adds nothing.
  if (isWebLink(url)) {
    html += " \u00B7 <a href=\"";
    appendHtml(html, url);
    html += "\">Offer</a>";
  } else if (!url.empty()) {
    html += " \u00B7 Offer: ";
    appendHtml(html, url);
  }
  html += " \u00B7 <a href=\"";
  appendHtml(html, site.pageOf(topic));
  html += "\">Forum topic</a></p>";
  return html;
}

// `published` may be missing, and its element is then left out; `updated` has a value in every
// case, since atomEntry and jsonItem write it without asking.
struct Times {
  std::optional<system_clock::time_point> published;
  system_clock::time_point updated;
};

// Published is post_time; updated is last_post_time, or post_time without
// one, or the publication when neither parses.
Times timesOf(const Topic& topic, system_clock::time_point publishedAt) {
  // `updated` starts as the publication's time and is overwritten by the better sources below. A
  // topic with neither time readable is therefore dated anew by each publication.
  Times times{parseTopicTime(topic.PostTime), publishedAt};
  if (auto last = parseTopicTime(topic.LastPostTime)) {
    times.updated = *last;
  } else if (times.published) {
    times.updated = *times.published;
  }
  return times;
}

// The fragment declares no namespace of its own: it takes Atom's from the feed element that
// atomHead opens around it.
RenderedEntry atomEntry(const FeedSite& site, const Topic& topic, double scorePerHour,
                        const std::optional<Price>& price, system_clock::time_point publishedAt) {
  const Times times = timesOf(topic, publishedAt);
  RenderedEntry entry;
  std::string& out = entry.text;
  xml::Writer w(out);
  w.start("entry");
  w.element("id", site.idOf(topic));
  w.element("title", topic.Title);
  const std::string page = site.pageOf(topic);
  w.empty("link", {{"href", page}});  // rel="alternate" by default
  if (isWebLink(topic.Offer.Url)) w.empty("link", {{"rel", "related"}, {"href", topic.Offer.Url}});
  if (!topic.Offer.DealerName.empty()) w.empty("category", {{"term", topic.Offer.DealerName}});
  if (times.published) w.element("published", platform::text::formatUtcTime(*times.published));
  w.start("updated");
  const std::string updated = platform::text::formatUtcTime(times.updated);
  // Measured between the start tag and the text, so it is the offset of the time's first
  // character. The size is that of the unescaped time, so it holds only while the format needs no
  // escaping.
  entry.dateAt = out.size();
  entry.dateSize = updated.size();
  w.text(updated);
  w.end();
  w.element("content", contentOf(site, topic, scorePerHour, price), {{"type", "html"}});
  w.end();
  w.raw("\n");
  return entry;
}

// dateAt and dateSize stay 0, which makes renderFeed copy the item whole even when it is given
// threshold dates.
RenderedEntry rssItem(const FeedSite& site, const Topic& topic, double scorePerHour,
                      const std::optional<Price>& price) {
  RenderedEntry entry;
  xml::Writer w(entry.text);
  w.start("item");
  w.element("title", topic.Title);
  w.element("link", site.pageOf(topic));
  // The id is a tag, not a page; without this attribute RSS readers may take a guid for an address
  // to open.
  w.element("guid", site.idOf(topic), {{"isPermaLink", "false"}});
  if (!topic.Offer.DealerName.empty()) w.element("category", topic.Offer.DealerName);
  // The post's time, even in a feed with a threshold: an item's pubDate says
  // when it was written, and readers show it as such.
  if (auto posted = parseTopicTime(topic.PostTime)) {
    w.element("pubDate", platform::http::formatHTTPDate(*posted));
  }
  w.element("description", contentOf(site, topic, scorePerHour, price));
  w.end();
  w.raw("\n");
  return entry;
}

// The object ends without a comma or newline: which items need a comma depends on the selection,
// so renderFeed writes them.
RenderedEntry jsonItem(const FeedSite& site, const Topic& topic, double scorePerHour,
                       const std::optional<Price>& price, system_clock::time_point publishedAt) {
  const Times times = timesOf(topic, publishedAt);
  RenderedEntry entry;
  std::string& out = entry.text;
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
  w.string(contentOf(site, topic, scorePerHour, price));
  if (!topic.Offer.DealerName.empty()) {
    w.key("tags");
    w.beginArray();
    w.string(topic.Offer.DealerName);
    w.endArray();
  }
  if (times.published) {
    w.key("date_published");
    w.string(platform::text::formatUtcTime(*times.published));
  }
  w.key("date_modified");
  const std::string updated = platform::text::formatUtcTime(times.updated);
  // With 200 bytes written so far, the quote goes to offset 200 and the time starts at 201.
  entry.dateAt = out.size() + 1;  // past the opening quote; a time needs no escapes
  entry.dateSize = updated.size();
  w.string(updated);
  // JSON Feed reserves names with a leading underscore for extensions. The record is appended to
  // the string directly, not through the writer, so this member stays the last.
  w.key("_deal");
  // The topic's record as the list and the events show it; the object ends here.
  appendRecord(out, topic, scorePerHour);
  w.endObject();
  return entry;
}

// The feed element is left open on purpose; renderFeed ends it with "</feed>" after the entries.
void atomHead(std::string& out, const FeedHead& head) {
  xml::Writer w(out);
  w.declaration();
  w.start("feed", {{"xmlns", "http://www.w3.org/2005/Atom"}});
  w.raw("\n");
  w.element("id", head.id);
  w.element("title", head.title);
  // The publication's time, even where a threshold gives the entries earlier dates.
  w.element("updated", platform::text::formatUtcTime(head.updated));
  w.empty("link", {{"rel", "self"}, {"type", "application/atom+xml"}, {"href", head.self}});
  w.empty("link", {{"rel", "alternate"}, {"type", "text/html"}, {"href", head.board}});
  w.start("author");
  w.element("name", kFeedAuthor);
  w.end();
  w.element("generator", kGenerator);
  w.raw("\n");
}

// Leaves both rss and channel open for renderFeed's tail. The atom prefix is declared for the one
// atom:link below, which holds the feed's own address, as RSS's link is the board's.
void rssHead(std::string& out, const FeedHead& head) {
  xml::Writer w(out);
  w.declaration();
  w.start("rss", {{"version", "2.0"}, {"xmlns:atom", "http://www.w3.org/2005/Atom"}});
  w.start("channel");
  w.raw("\n");
  w.element("title", head.title);
  w.element("link", head.board);
  w.element("description", std::string(head.title) + ": the forum's deal topics as listed now");
  w.empty("atom:link", {{"rel", "self"}, {"type", "application/rss+xml"}, {"href", head.self}});
  w.element("lastBuildDate", platform::http::formatHTTPDate(head.updated));
  w.element("generator", kGenerator);
  w.raw("\n");
}

void jsonHead(std::string& out, const FeedHead& head) {
  json::Writer w(out);
  w.beginObject();
  w.key("version");
  w.string("https://jsonfeed.org/version/1.1");
  w.key("title");
  w.string(head.title);
  w.key("home_page_url");
  w.string(head.board);
  if (!head.feedURL.empty()) {
    w.key("feed_url");
    w.string(head.feedURL);
  }
  w.key("description");
  w.string(std::string(head.title) + ": the forum's deal topics as listed now");
  w.key("authors");
  w.beginArray();
  w.beginObject();
  w.key("name");
  w.string(kFeedAuthor);
  w.endObject();
  w.endArray();
  w.key("items");
  // Opened by hand because the items arrive as finished text. The writer is dropped with the
  // object still open, and renderFeed's "]}" closes both.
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
  // A format added without a case above would get this empty path.
  return "";
}

platform::http::Literal feedContentType(FeedFormat format) {
  switch (format) {
    case FeedFormat::Atom:
      return "application/atom+xml";
    case FeedFormat::Rss:
      return "application/rss+xml";
    case FeedFormat::Json:
      // JSON shares the final return with any value outside the enum.
      break;
  }
  return "application/feed+json";
}

FeedSite::FeedSite(std::string_view url, std::string_view publicAddress)
    : webURL(url), publicURL(publicAddress) {
  while (webURL.ends_with('/')) webURL.pop_back();
  while (publicURL.ends_with('/')) publicURL.pop_back();
  // Parsed after the trailing slashes are gone; the host stays empty when the address does not
  // parse.
  if (auto parsed = boost::urls::parse_uri(webURL)) host = parsed->host();
  for (char& c : host) c = platform::text::toLowerAscii(c);
  // A tag's authority is a name, not an address literal's brackets.
  std::string authority = host;
  // Only the copy loses its brackets, `host` keeps them: of 5 characters, substr(1, 3) leaves the
  // middle 3.
  if (authority.starts_with('[') && authority.ends_with(']')) {
    authority = authority.substr(1, authority.size() - 2);
  }
  // Readers know an entry by its id, so a change to any part of this prefix makes every old topic
  // look new to them.
  tagPrefix = "tag:" + authority + ",2024:";
}

// "q=chair" gives "/board/?q=chair" under publicURL; an empty query gives the plain board.
std::string FeedSite::boardOf(std::string_view query) const {
  std::string board = link("/board/");
  if (!query.empty()) board.append("?").append(query);
  return board;
}

std::string FeedSite::pageOf(const Topic& topic) const {
  // A topic without a path links to the site itself. Otherwise exactly one slash is ensured at the
  // join, as webURL has none at its end: "t/5" and "/t/5" give the same page.
  if (topic.WebPath.empty()) return webURL;
  return topic.WebPath.starts_with('/') ? webURL + topic.WebPath : webURL + "/" + topic.WebPath;
}

// Made from the topic's number alone, so a new title or path keeps the id, and all three formats
// share it.
std::string FeedSite::idOf(const Topic& topic) const {
  return tagPrefix + "topic/" + std::to_string(topic.TopicID);
}

std::string scorePerHourText(double scorePerHour) {
  // NaN and infinities count as 0 and read "+0/h".
  double rounded = std::isfinite(scorePerHour) ? std::round(scorePerHour) : 0;
  // -0.4 rounds to negative zero, which compares equal to 0 and is replaced by a plain one.
  if (rounded == 0) rounded = 0;  // no "-0"
  // A negative number brings its own minus: 229.6 gives "+230/h", -3.5 gives "-4/h".
  return fmt::format("{}{:.0f}/h", rounded < 0 ? "" : "+", rounded);
}

std::vector<RenderedEntry> renderEntries(FeedFormat format, const FeedSite& site,
                                         const TopicIndex& index,
                                         system_clock::time_point publishedAt) {
  const std::vector<Topic>& topics = *index.topics;
  std::vector<RenderedEntry> entries;
  entries.reserve(topics.size());
  // Static, so that the reference below can bind to it and no price is copied.
  static const std::optional<Price> kNone;
  // One entry is pushed per topic, so entries[i] belongs to topics[i]; selections index the
  // entries by that position.
  for (std::size_t i = 0; i < topics.size(); ++i) {
    // An index with fewer rates or prices than topics gives the rest a rate of 0 and no price.
    const double rate = i < index.scorePerHour.size() ? index.scorePerHour[i] : 0;
    const std::optional<Price>& price = i < index.prices.size() ? index.prices[i] : kNone;
    switch (format) {
      case FeedFormat::Atom:
        entries.push_back(atomEntry(site, topics[i], rate, price, publishedAt));
        break;
      case FeedFormat::Rss:
        entries.push_back(rssItem(site, topics[i], rate, price));
        break;
      case FeedFormat::Json:
        entries.push_back(jsonItem(site, topics[i], rate, price, publishedAt));
        break;
    }
  }
  return entries;
}

// Positions in `selected` are not checked against `entries`, and a `dated` that is not empty must
// be as long as `selected`. An empty selection gives a valid document of head and tail alone.
std::string renderFeed(FeedFormat format, const FeedHead& head, std::span<const EntryView> entries,
                       std::span<const std::uint32_t> selected,
                       std::span<const system_clock::time_point> dated,
                       std::vector<std::size_t>* placed) {
  std::string out;
  // 1024 is an allowance for head and tail, and the 1 added per entry covers JSON's comma. A
  // longer head only costs a reallocation.
  std::size_t size = 1024;
  for (const std::uint32_t i : selected) size += entries[i].text.size() + 1;
  out.reserve(size);
  switch (format) {
    case FeedFormat::Atom:
      atomHead(out, head);
      break;
    case FeedFormat::Rss:
      rssHead(out, head);
      break;
    case FeedFormat::Json:
      jsonHead(out, head);
      break;
  }
  for (std::size_t k = 0; k < selected.size(); ++k) {
    if (format == FeedFormat::Json && k > 0) out.push_back(',');
    // Noted after the comma, so that the offset is the entry's first byte: Feeds::make cuts its
    // views of the document from these.
    if (placed) placed->push_back(out.size());
    const EntryView& entry = entries[selected[k]];
    if (dated.empty() || entry.dateSize == 0) {
      out.append(entry.text);
      continue;
    }
    // With dateAt 120 and dateSize 20, bytes 0 to 119 are copied, then the new time, then
    // everything from 140. The new time is taken by k, the place in the selection, not by the
    // topic's position.
    out.append(entry.text.substr(0, entry.dateAt));
    out.append(platform::text::formatUtcTime(dated[k]));
    out.append(entry.text.substr(entry.dateAt + entry.dateSize));
  }
  // Each tail closes exactly what its head left open: feed, then channel and rss, then the items
  // array and the outer object.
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
