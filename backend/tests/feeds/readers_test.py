#!/usr/bin/python3
"""The three feeds of a running service, read by real readers: Debian's
feedparser (Atom and RSS; it has no JSON Feed parser, so JSON Feed is read
with the json module and held to the JSON Feed 1.1 layout), xmllint, and
newsboat without a terminal.

Usage: readers_test.py DEALFEED_BINARY {feedparser|xmllint|newsboat}
Exits 77 (skipped) when the reader named is not installed.
"""

import datetime
import http.client
import http.server
from html import escape
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

BINARY, READER = sys.argv[1], sys.argv[2]
SKIP = 77

WEB = "https://forum.example.com"
FFFD = "\ufffd"
TYPES = {"atom": "application/atom+xml", "rss": "application/rss+xml",
         "json": "application/feed+json"}

# Titles as the forum lists them, and as an XML feed can carry them. (No
# title holds an HTML entity literally: RSS cannot say that a title is plain
# text, and feedparser takes "&amp;" in one for HTML.)
TITLES = [
    ("Tom & Jerry <4K> box set for $14.5 at Bricks & Bytes",
     "Tom & Jerry <4K> box set for $14.5 at Bricks & Bytes"),
    ("CDATA ends ]]> here and <![CDATA[ stays text", None),
    ("Noise-cancelling earbuds 🎧 at Sakura Mart 桜, déjà vu", None),
    ("Bell\x07, escape\x1b[31m and NUL\x00 inside", f"Bell{FFFD}, escape{FFFD}[31m and NUL{FFFD} inside"),
    ("Ergonomic office chair for $9.99", None),
]


def topic(i, title, generation):
    topic_id = 48690 + i
    posted = datetime.datetime(2026, 12, 31, 8, 0, tzinfo=datetime.timezone.utc) + \
        datetime.timedelta(minutes=10 * i)
    up = 10 * i + (i + 1) * generation  # each listing, every topic gains votes at its own pace
    return {
        "topic_id": topic_id, "forum_id": 9, "title": title, "total_views": 1000 + i,
        "total_replies": i, "web_path": f"/topics/{topic_id}-slug-{i}",
        "post_time": posted.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "last_post_time": (posted + datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "votes": {"total_up": up, "total_down": 2},
        "offer": {"dealer_name": "Sakura Mart 桜" if i % 2 else "Bricks & Bytes",
                  "url": f"https://shop.example.org/p/{topic_id}?ref=forum&size=M%20L"},
    }


class Forum(http.server.ThreadingHTTPServer):
    """Page 1 starts a new listing; pages 2 to 5 are empty."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ForumHandler)
        self.generation = 0
        self.lock = threading.Lock()


class ForumHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirects.json":
            body = b"[]"
        elif url.path == "/api/topics":
            page = urllib.parse.parse_qs(url.query).get("page", ["1"])[0]
            topics = []
            if page == "1":
                with self.server.lock:
                    self.server.generation += 1
                    generation = self.server.generation
                topics = [topic(i, t, generation) for i, (t, _) in enumerate(TITLES)]
            body = json.dumps({"topics": topics}).encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(request, timeout=5) as r:
        return r.status, dict(r.getheaders()), r.read()


def expected_xml_title(i):
    title, xml = TITLES[i]
    return xml if xml is not None else title


def rfc3339(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class Service:
    """The real binary against the forum above, publishing every few hundred milliseconds."""

    def __init__(self):
        self.forum = Forum()
        threading.Thread(target=self.forum.serve_forever, daemon=True).start()
        forum = f"http://127.0.0.1:{self.forum.server_address[1]}"
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HTTP_PORT=str(self.port), FORUM_API_URL=forum,
                   REDIRECT_RULES_URL=forum + "/redirects.json", FORUM_WEB_URL=WEB + "/",
                   NO_COLOR="1", LOG_LEVEL="warn", DEALFEED_TEST_PAUSE_MS="300")
        self.dir = tempfile.TemporaryDirectory()
        self.log = open(os.path.join(self.dir.name, "service.log"), "wb")
        self.process = subprocess.Popen([BINARY], cwd=self.dir.name, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.log)
        deadline = time.monotonic() + 20
        while True:
            try:
                if fetch(self.url("atom"))[0] == 200:
                    break
            except OSError:
                pass  # not listening yet, or 503 before the first publication
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("the service published no feed")
            time.sleep(0.05)

    def url(self, kind, query=""):
        return f"{self.base}/feeds/deals.{kind}" + (f"?{query}" if query else "")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.forum.shutdown()
        self.forum.server_close()
        self.log.close()
        self.dir.cleanup()


SERVICE = None

def parse(kind, query=""):
    import feedparser
    # feedparser fetches as a reader does (with gzip), and must find nothing to complain of.
    feed = feedparser.parse(SERVICE.url(kind, query))
    if feed.bozo:
        raise AssertionError(f"{kind}?{query}: bozo: {feed.bozo_exception}")
    return feed


def entry_index(entry_id):
    return int(entry_id.rsplit("/", 1)[1]) - 48690


class FeedparserReads(unittest.TestCase):
    def test_every_entry_of_both_xml_feeds(self):
        for kind, version in (("atom", "atom10"), ("rss", "rss20")):
            with self.subTest(kind=kind):
                feed = parse(kind)
                self.assertEqual(feed.version, version)
                self.assertEqual(feed.feed.title, "Deals")
                # The board, which the feed links to relative to itself.
                self.assertEqual(feed.feed.link, SERVICE.base + "/board/")
                self_links = [l.href for l in feed.feed.links if l.rel == "self"]
                self.assertEqual(self_links, [SERVICE.url(kind)])
                # Newest first: the last of the listing was posted last.
                ids = [e.id for e in feed.entries]
                self.assertEqual(ids, [f"tag:forum.example.com,2024:topic/{48690 + i}"
                                       for i in reversed(range(len(TITLES)))])
                for e in feed.entries:
                    i = entry_index(e.id)
                    forum = topic(i, TITLES[i][0], 1)
                    self.assertEqual(e.title, expected_xml_title(i))
                    self.assertEqual(e.link, WEB + forum["web_path"])
                    posted = rfc3339(forum["post_time"])
                    self.assertEqual(datetime.datetime(*e.published_parsed[:6],
                                                       tzinfo=datetime.timezone.utc), posted)
                    html = e.content[0].value if kind == "atom" else e.summary
                    self.assertIn(f"Dealer: {escape(forum['offer']['dealer_name'])}", html)
                    self.assertEqual([t.term for t in e.tags], [forum["offer"]["dealer_name"]])
                    self.assertIn(f'href="{WEB + forum["web_path"]}"', html)
                    self.assertIn(f"Replies: {forum['total_replies']}", html)
                    self.assertIn(f"Views: {forum['total_views']}", html)
                    self.assertIn(f'href="{escape(forum["offer"]["url"])}"', html)
                    if kind == "atom":
                        last = rfc3339(forum["last_post_time"])
                        self.assertEqual(datetime.datetime(*e.updated_parsed[:6],
                                                           tzinfo=datetime.timezone.utc), last)
                        related = [l.href for l in e.links if l.rel == "related"]
                        self.assertEqual(related, [forum["offer"]["url"]])

    def test_filtered_forms(self):
        cases = [
            ("q=TOM+jerry", [0], "Deals: jerry tom"),
            ("q=%F0%9F%8E%A7+D%C3%89J%C3%80", [2], "Deals: déjà 🎧"),  # emoji and folded accents
            ("dealer=sakura+mart+%E6%A1%9C&order=score", [3, 1],
             "Deals: at sakura mart 桜, highest score first"),
            ("q=nothing+like+this", [], "Deals: like nothing this"),
            ("limit=2", [4, 3], "Deals: top 2"),
            ("min_score=30&order=trending", [4, 3], "Deals: score 30 or more, fastest rising first"),
        ]
        for kind in ("atom", "rss"):
            for query, indexes, title in cases:
                with self.subTest(kind=kind, query=query):
                    feed = parse(kind, query)
                    self.assertEqual([entry_index(e.id) for e in feed.entries], indexes)
                    self.assertEqual([e.title for e in feed.entries],
                                     [expected_xml_title(i) for i in indexes])
                    self.assertEqual(feed.feed.title, title)

    def test_a_bad_parameter_is_a_json_400(self):
        for kind in TYPES:
            with self.subTest(kind=kind):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    fetch(SERVICE.url(kind, "min_score=lots"))
                self.assertEqual(caught.exception.code, 400)
                self.assertEqual(json.loads(caught.exception.read()),
                                 {"error": "min_score must be a whole number"})

    def test_ids_stay_across_publications(self):
        first = parse("atom")
        deadline = time.monotonic() + 20
        while True:
            second = parse("atom")
            if second.feed.updated != first.feed.updated:
                break
            self.assertLess(time.monotonic(), deadline, "no second publication")
            time.sleep(0.1)
        self.assertEqual([e.id for e in second.entries], [e.id for e in first.entries])
        self.assertEqual([e.link for e in second.entries], [e.link for e in first.entries])


class JsonFeedReads(unittest.TestCase):
    def read(self, query=""):
        status, headers, body = fetch(SERVICE.url("json", query))
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], TYPES["json"])
        return json.loads(body)

    def test_the_json_feed_1_1_layout(self):
        feed = self.read()
        self.assertEqual(feed["version"], "https://jsonfeed.org/version/1.1")
        self.assertEqual(feed["title"], "Deals")
        self.assertEqual(feed["home_page_url"], "/board/")
        # Absolute or not at all: without PUBLIC_URL the service cannot know it.
        self.assertNotIn("feed_url", feed)
        self.assertEqual(feed["authors"], [{"name": "dealfeed"}])
        items = feed["items"]
        self.assertEqual([entry_index(item["id"]) for item in items],
                         list(reversed(range(len(TITLES)))))
        for item in items:
            i = entry_index(item["id"])
            forum = topic(i, TITLES[i][0], 1)
            self.assertEqual(item["title"], TITLES[i][0])  # JSON holds every character
            self.assertEqual(item["url"], WEB + forum["web_path"])
            self.assertEqual(item["external_url"], forum["offer"]["url"])
            self.assertEqual(rfc3339(item["date_published"]), rfc3339(forum["post_time"]))
            self.assertEqual(rfc3339(item["date_modified"]), rfc3339(forum["last_post_time"]))
            self.assertIn(f"Dealer: {escape(forum['offer']['dealer_name'])}", item["content_html"])
            self.assertEqual(item["tags"], [forum["offer"]["dealer_name"]])
            # The topic's record as the list writes it, and its rate.
            deal = item["_deal"]
            self.assertEqual(set(deal), {"topic_id", "forum_id", "title", "total_views",
                                         "total_replies", "web_path", "post_time",
                                         "last_post_time", "Votes", "Offer", "score",
                                         "score_per_hour", "price"})
            self.assertEqual(deal["topic_id"], forum["topic_id"])
            self.assertEqual(deal["Offer"]["dealer_name"], forum["offer"]["dealer_name"])
            self.assertEqual(deal["Votes"]["total_up"] - deal["Votes"]["total_down"], deal["score"])
            self.assertEqual(deal["total_views"], forum["total_views"])
            self.assertEqual(deal["Offer"]["url"], forum["offer"]["url"])
            self.assertIsInstance(deal["score_per_hour"], (int, float))

    def test_filtered_and_trending(self):
        self.assertEqual(self.read("q=nothing")["items"], [])
        # Later topics gain votes faster, so trending ranks them first once
        # two listings have been sampled.
        deadline = time.monotonic() + 20
        while True:
            items = self.read("order=trending")["items"]
            rates = [item["_deal"]["score_per_hour"] for item in items]
            if SERVICE.forum.generation >= 3:
                break
            self.assertLess(time.monotonic(), deadline, "no third listing")
            time.sleep(0.1)
        self.assertEqual(rates, sorted(rates, reverse=True))
        self.assertEqual([entry_index(item["id"]) for item in items], [4, 3, 2, 1, 0])


class XmllintChecks(unittest.TestCase):
    def test_both_xml_feeds_are_well_formed(self):
        with tempfile.TemporaryDirectory() as tmp:
            for kind in ("atom", "rss"):
                for query in ("", "q=tom", "order=trending&limit=3", "q=nothing"):
                    with self.subTest(kind=kind, query=query):
                        path = os.path.join(tmp, f"{kind}.xml")
                        with open(path, "wb") as f:
                            f.write(fetch(SERVICE.url(kind, query))[2])
                        done = subprocess.run(["xmllint", "--noout", path], capture_output=True,
                                              text=True, timeout=30)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.assertEqual(done.stderr, "")


# What OPML 2.0 asks of the outline (opml.org's text; it publishes no schema):
# a head, a body of outlines each with text, and for a feed's outline the
# type "rss" and its xmlUrl.
OPML_SCHEMA = """<grammar xmlns="http://relaxng.org/ns/structure/1.0"
    datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes">
  <start>
    <element name="opml">
      <attribute name="version"><value>2.0</value></attribute>
      <element name="head">
        <interleave>
          <optional><element name="title"><text/></element></optional>
        </interleave>
      </element>
      <element name="body">
        <oneOrMore>
          <element name="outline">
            <attribute name="type"><value>rss</value></attribute>
            <attribute name="text"><data type="string"><param name="minLength">1</param></data></attribute>
            <optional><attribute name="title"><text/></attribute></optional>
            <attribute name="xmlUrl"><data type="anyURI"/></attribute>
            <optional><attribute name="htmlUrl"><data type="anyURI"/></attribute></optional>
          </element>
        </oneOrMore>
      </element>
    </element>
  </start>
</grammar>
"""


class XmllintOutline(unittest.TestCase):
    def test_the_outline_is_opml_2_and_lists_the_feeds(self):
        with tempfile.TemporaryDirectory() as tmp:
            schema = os.path.join(tmp, "opml.rng")
            with open(schema, "w") as f:
                f.write(OPML_SCHEMA)
            cases = [
                (SERVICE.base + "/feeds/deals.opml", ""),
                (SERVICE.base + "/feeds/deals.opml?order=score&q=%3Cb%3E%26", "?q=%3Cb%3E%26&order=score"),
                (SERVICE.base + "/feeds/", ""),  # sent on to the outline
            ]
            for url, tail in cases:
                with self.subTest(url=url):
                    status, headers, body = fetch(url)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"], "text/x-opml; charset=utf-8")
                    path = os.path.join(tmp, "feeds.opml")
                    with open(path, "wb") as f:
                        f.write(body)
                    done = subprocess.run(["xmllint", "--noout", "--relaxng", schema, path],
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    done = subprocess.run(["xmllint", "--xpath", "//outline/@xmlUrl", path],
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout.split(),
                                     [f'xmlUrl="{SERVICE.url(kind)}{escape(tail)}"'
                                      for kind in ("atom", "rss", "json")])

    def test_the_root_leads_to_the_board(self):
        connection = http.client.HTTPConnection("127.0.0.1", SERVICE.port, timeout=5)
        try:
            connection.request("GET", "/")
            answer = connection.getresponse()
            answer.read()
            self.assertEqual(answer.status, 307)
            self.assertEqual(answer.getheader("Location"), "board/")
        finally:
            connection.close()
        status, headers, _ = fetch(SERVICE.base + "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"), headers)


class NewsboatReads(unittest.TestCase):
    def test_lists_the_entries_of_both_xml_feeds(self):
        for kind in ("atom", "rss"):
            with self.subTest(kind=kind), tempfile.TemporaryDirectory() as tmp:
                urls = os.path.join(tmp, "urls")
                with open(urls, "w") as f:
                    f.write(SERVICE.url(kind) + "\n" + SERVICE.url(kind, "q=chair") + "\n")
                config = os.path.join(tmp, "config")
                open(config, "w").close()
                cache = os.path.join(tmp, "cache.db")
                env = dict(os.environ, HOME=tmp)
                env = {k: v for k, v in env.items() if "proxy" not in k.lower()}
                base = ["newsboat", "-u", urls, "-c", cache, "-C", config]
                for command in ("reload", "print-unread"):
                    done = subprocess.run(base + ["-x", command], capture_output=True, text=True,
                                          env=env, stdin=subprocess.DEVNULL, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                # Both feeds share the entries' ids, and newsboat keeps an id once.
                self.assertEqual(done.stdout.strip(), f"{len(TITLES)} unread articles")
                with sqlite3.connect(cache) as db:
                    feeds = db.execute("SELECT rssurl, title FROM rss_feed ORDER BY rssurl").fetchall()
                    items = db.execute("SELECT guid, title, url FROM rss_item").fetchall()
                self.assertEqual(feeds, sorted([(SERVICE.url(kind), "Deals"),
                                                (SERVICE.url(kind, "q=chair"), "Deals: chair")]))
                self.assertEqual(len(items), len(TITLES))
                for guid, title, url in items:
                    i = entry_index(guid)
                    # newsboat shows the replacement character as it is.
                    self.assertEqual(title, expected_xml_title(i))
                    self.assertEqual(url, WEB + f"/topics/{48690 + i}-slug-{i}")


def main():
    reader = {"feedparser": (FeedparserReads, JsonFeedReads),
              "xmllint": (XmllintChecks, XmllintOutline),
              "newsboat": (NewsboatReads,)}[READER]
    if READER == "feedparser":
        try:
            import feedparser  # noqa: F401
        except ImportError:
            print("feedparser is not installed: skipped")
            return SKIP
    elif shutil.which(READER) is None:
        print(f"{READER} is not installed: skipped")
        return SKIP
    suite = unittest.TestSuite()
    for case in reader:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    global SERVICE
    SERVICE = Service()
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        SERVICE.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
