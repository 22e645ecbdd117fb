// The outline of the feeds, OPML 2.0, for readers that subscribe to a list
// of feeds at once.

#include "feeds/feeds.hpp"
#include "platform/xml/writer.hpp"

namespace dealfeed {

// Writes one outline element per feed format inside a single OPML body and returns the finished
// text. The three share the title and the board's address and differ in the feed's path and the
// name in brackets. An empty query leaves the question mark off every address, and an empty base
// leaves each address starting at its slash.
std::string renderOutline(std::string_view base, std::string_view query, std::string_view title) {
  namespace xml = platform::xml;
  const std::string board =
      std::string(base) + "/board/" + (query.empty() ? std::string() : "?" + std::string(query));
  std::string out;
  xml::Writer w(out);
  w.declaration();
  w.start("opml", {{"version", "2.0"}});
  w.raw("\n");
  w.start("head");
  w.element("title", title);
  w.end();
  w.raw("\n");
  w.start("body");
  w.raw("\n");
  static constexpr std::pair<FeedFormat, std::string_view> kNames[] = {
      {FeedFormat::Atom, "Atom"}, {FeedFormat::Rss, "RSS"}, {FeedFormat::Json, "JSON Feed"}};
  for (const auto& [format, name] : kNames) {
    std::string address = std::string(base) + std::string(feedPath(format));
    if (!query.empty()) address.append("?").append(query);
    const std::string text = std::string(title) + " (" + std::string(name) + ")";
    // The type is "rss" for Atom and JSON Feed too; the format shows only in the bracketed name
    // and the address.
    w.empty("outline", {{"type", "rss"},
                        {"text", text},
                        {"title", text},
                        {"xmlUrl", address},
                        {"htmlUrl", board}});
    w.raw("\n");
  }
  w.end();
  w.raw("\n");
  w.end();
  w.raw("\n");
  return out;
}

}  // namespace dealfeed
