#!/usr/bin/env python3
"""A sample deals forum for trying dealfeed without the internet.

Serves, on loopback, the parts of a forum API that dealfeed reads:

  /api/topics?forum_id=9&per_page=40&page=N   listing pages 1 to 5 of forum 9
  /api/topics/{id}                            one topic's detail document
  /redirects.json                             the repository's rules document

and, for tests, /demo/last-listing: the pages of the latest listing as they
were served, with the link each topic's offer should end up as once cleaned.

Every topic, dealer and host is invented. The listing moves a little each
time page 1 is asked for again: votes and replies grow, and one flash deal
comes and goes (pushing the last topic of page 5 off and back on).

Usage: forum.py [--port N] [--host ADDR] [--rules FILE]
The port also comes from DEMO_FORUM_PORT; 0 lets the system choose. The one
line printed is the address it listens on.
"""

import argparse
import datetime
import html
import json
import os
import random
import re
import signal
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FORUM_ID = 9
PAGES = 5
PER_PAGE = 40

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_RULES = os.path.join(HERE, "..", "rules", "redirects.json")

DEALERS = [
    ("Northwind Outlet", "shop.example.com"),
    ("Bricks & Bytes", "store.example.org"),
    ("Café Olé Supplies", "cafe.example.net"),
    ("Kaufhaus Müller", "kaufhaus.example.com"),
    ("Sakura Mart 桜", "sakura.example.org"),
    ("Parcel Pals", "parcels.example.net"),
]

PRODUCTS = [
    "USB-C hub, 7 ports",
    "27\" 4K monitor",
    "Mechanical keyboard (brown switches)",
    "Noise-cancelling earbuds 🎧",
    "Cast-iron skillet, 30 cm",
    "Espresso grinder",
    "Crème brûlée torch",
    "Robot vacuum",
    "Winter tyres, set of 4",
    "Kaffeemühle für Genießer",
    "Ramen kit 東京 style",
    "Smart plug, 4-pack",
    "Portable SSD 2 TB",
    "Tom & Jerry <4K> box set",
    "Board game: Señor Sloth",
    "Camping stove",
    "LED desk lamp",
    "Wool socks, 6 pairs",
    "Cordless drill & bits",
    "Ergonomic office chair",
]

SPONSORED = [
    "[Sponsored] Save 20% on every order at Parcel Pals",
    "[Sponsored] Free shipping weekend",
    "[Sponsored] New customers: £10 off",
    "[Sponsored] Flash sale — today only",
]

# Where in the listing (0-based, before the flash deal is inserted) sponsored
# topics and repeats stand. A repeat is a topic that moved down while the
# pages were being read, so it shows again later, bumped.
SPONSORED_AT = {5, 58, 121, 187}
REPEATS = {40: 39, 97: 70, 165: 130}  # position -> position it repeats

# Shapes of redirecting offer links; each wraps the percent-encoded target.
SHAPES = [
    lambda t: "https://click.example.net/track?campaign=winter&url=" + t,
    lambda t: "https://go.example.org/out?u=" + t + "&src=forum",
    lambda t: "https://ad.example.com/c/?pid=77&murl=" + t,
    lambda t: "https://redirect.example.com/r?dest=" + t,
    lambda t: "https://links.example.net/visit?id=5&redirect=" + t,
    lambda t: "https://t.example.com/out/" + t,
    lambda t: "https://click.example.net/track?URL=" + re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), t),
    lambda t: "https://partners.example.org/go?to=" + t + "#deal",
]

FLASH_ID = 48999
SHORT_POSTS = [
    "Thanks, ordered one.",
    "Good price & free delivery — 👍",
    "Cheaper last month, but still a deal.",
]


def encode(target):
    return urllib.parse.quote(target, safe="")


class Forum:
    """The forum's data: fixed topics whose counters move per listing."""

    def __init__(self, seed=9):
        rng = random.Random(seed)
        self.started = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
        self.topics = []  # base topics, in listing order, without repeats
        self.details = {}
        topic_id = 48700
        for position in range(PAGES * PER_PAGE):
            if position in REPEATS:
                continue
            topic_id -= rng.randint(1, 3)
            self.topics.append(self._make(rng, position, topic_id))
        self.flash = self._make(rng, -1, FLASH_ID, title="⚡ Flash deal: 3 for 2 on everything <today>")
        self._special_cases()
        self.lock = threading.Lock()
        self.generation = 0
        self.current = None
        self.last_listing = {}
        self.alerts = []  # what the alerts webhook received, newest last

    def _make(self, rng, position, topic_id, title=None):
        dealer, host = DEALERS[rng.randrange(len(DEALERS))]
        product = PRODUCTS[rng.randrange(len(PRODUCTS))]
        price = rng.choice([9.99, 14.5, 19, 24.99, 49, 89.9, 129, 199, 349, 1299])
        sponsored = position in SPONSORED_AT
        if title is None:
            title = SPONSORED[sorted(SPONSORED_AT).index(position)] if sponsored else (
                f"{product} for ${price} at {dealer}")
        target = f"https://{host}/p/{topic_id}?ref=forum&size=M%20L"
        kind = rng.randrange(10)
        if sponsored or kind == 0:
            url = target  # already a plain link
        elif kind == 1:
            url, target = "", ""
        else:
            url = SHAPES[topic_id % len(SHAPES)](encode(target))
        minutes = 5 + max(position, 0) * 7
        posted = self.started - datetime.timedelta(minutes=minutes)
        topic = {
            "topic_id": topic_id,
            "forum_id": FORUM_ID,
            "title": title,
            "total_views": rng.randint(40, 90000),
            "total_replies": rng.randint(0, 300),
            "web_path": f"/topics/{topic_id}-{slug(title)}",
            "post_time": iso(posted),
            "last_post_time": iso(posted + datetime.timedelta(minutes=rng.randint(0, minutes))),
            "votes": {"total_up": rng.randint(0, 250), "total_down": rng.randint(0, 20)},
            "offer": {"dealer_name": "" if not url else dealer, "url": url},
        }
        self.details_for(topic, target, rng)
        return {"topic": topic, "target": target, "rate": rng.randint(0, 3)}

    def details_for(self, topic, target, rng):
        title = html.escape(topic["title"])
        if target:
            where = f"<a href=\"{html.escape(target)}\">{html.escape(topic['offer']['dealer_name'] or 'the shop')}</a>"
        else:
            where = "the shop on the corner"
        description = f"<p>{title}</p><p>Seen at {where}."
        description += " Price checked this morning &amp; still live.</p>"
        if topic["topic_id"] % 3 == 0:
            body = ("Bought one last week. Setup took five minutes, the build feels solid "
                    "and the price beats the high street by a mile. Délai de livraison : deux jours. "
                    "Lieferung war schnell. 配送は速かったです。 Would buy again — 10/10, "
                    "though the box arrived a bit dented. Tip: use the code at checkout for extra savings.")
        else:
            body = SHORT_POSTS[rng.randrange(len(SHORT_POSTS))]
        self.details[topic["topic_id"]] = {
            "topic": {"topic_id": topic["topic_id"], "title": topic["title"], "description": description},
            "posts": [{"post_id": topic["topic_id"] * 10 + 1, "body": body},
                      {"post_id": topic["topic_id"] * 10 + 2, "body": "Same here."}],
        }

    def _special_cases(self):
        """A few topics whose numbers or posts show the edges of the service."""
        first, second, third, fourth = (self.topics[i]["topic"] for i in (1, 2, 3, 4))
        first["votes"] = {"total_up": 3, "total_down": 41}  # a negative score
        second["votes"] = {"total_up": 5000000123, "total_down": 2}  # beyond 32 bits
        for entry in self.topics[1:3]:
            entry["rate"] = 0  # keep those totals as they are
        # First posts whose 200-byte cut falls inside a character, or just at its end.
        self.details[first["topic_id"]]["posts"][0]["body"] = ascii_text(199) + "é, said the café."
        self.details[second["topic_id"]]["posts"][0]["body"] = ascii_text(198) + "🎧 on the bus."
        self.details[third["topic_id"]]["posts"][0]["body"] = ascii_text(198) + "é"
        # A topic the forum has lost its detail document for.
        del self.details[fourth["topic_id"]]

    def _listing(self, generation):
        """The full list of 200 entries of one listing generation."""
        entries = []
        base = iter(self.topics)
        for position in range(PAGES * PER_PAGE):
            if position in REPEATS:
                entries.append(self._bumped(entries[REPEATS[position]], generation))
            else:
                entries.append(self._moved(next(base), generation))
        if generation % 2 == 1:
            entries.insert(3, self._moved(self.flash, generation))
        return entries[:PAGES * PER_PAGE]

    @staticmethod
    def _moved(entry, generation):
        topic = json.loads(json.dumps(entry["topic"]))
        grow = entry["rate"] * generation
        topic["votes"]["total_up"] += grow
        topic["votes"]["total_down"] += generation // 4 if entry["rate"] else 0
        topic["total_replies"] += grow // 2
        topic["total_views"] += 17 * grow
        return {"topic": topic, "target": entry["target"]}

    @staticmethod
    def _bumped(entry, generation):
        topic = json.loads(json.dumps(entry["topic"]))
        topic["title"] += " (bumped)"
        topic["votes"]["total_up"] += 1 + generation
        return {"topic": topic, "target": entry["target"]}

    def page(self, number, per_page):
        """One listing page; page 1 starts a new generation."""
        with self.lock:
            if number == 1 or self.current is None:
                self.generation += 1
                self.current = self._listing(self.generation)
                self.last_listing = {"generation": self.generation, "pages": {}, "targets": {}}
            chunk = self.current[(number - 1) * per_page:number * per_page]
            body = {"topics": [e["topic"] for e in chunk]}
            self.last_listing["pages"][str(number)] = body
            for e in chunk:
                self.last_listing["targets"].setdefault(str(e["topic"]["topic_id"]), e["target"])
        return body


def ascii_text(size):
    """Readable ASCII text of exactly `size` bytes."""
    sentence = "Works as advertised, quiet, and the battery lasts for days. "
    return (sentence * (size // len(sentence) + 1))[:size]


def slug(title):
    words = "".join(c.lower() if c.isascii() and c.isalnum() else " " for c in title).split()
    return "-".join(words)[:60] or "topic"


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class Handler(BaseHTTPRequestHandler):
    forum = None
    rules_path = DEFAULT_RULES
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/api/topics":
            self.send_json(200, self.listing(query))
        elif path.startswith("/api/topics/"):
            document = self.forum.details.get(to_int(path[len("/api/topics/"):]))
            if document is None:
                self.send_json(404, {"message": "not found"})
            else:
                self.send_json(200, document)
        elif path == "/redirects.json":
            try:
                with open(self.rules_path, "rb") as f:
                    self.send_bytes(200, f.read())
            except OSError:
                self.send_json(404, {"message": "no rules file"})
        elif path == "/demo/alerts":
            with self.forum.lock:
                body = json.dumps(self.forum.alerts, ensure_ascii=False).encode()
            self.send_bytes(200, body)
        elif path == "/demo/last-listing":
            with self.forum.lock:
                body = json.dumps(self.forum.last_listing, ensure_ascii=False).encode()
            self.send_bytes(200, body)
        else:
            self.send_json(404, {"message": "not found"})

    def do_POST(self):
        # A webhook receiver for the alerts `make run` sets up: each alert is
        # printed, and the last ones are kept for /demo/alerts.
        if urllib.parse.urlsplit(self.path).path != "/demo/hooks/deals":
            return self.send_json(404, {"message": "not found"})
        length = to_int(self.headers.get("Content-Length")) or 0
        body = self.rfile.read(min(length, 1 << 20))
        try:
            alert = json.loads(body)
            titles = [str(t.get("title", "")) for t in alert.get("topics", [])]
            line = f"alert for {alert.get('rule', '?')!r}: " + "; ".join(titles)
        except (ValueError, AttributeError):
            alert, line = None, "alert: not JSON"
        print(line.encode("ascii", "replace").decode(), file=sys.stderr, flush=True)
        with self.forum.lock:
            self.forum.alerts = (self.forum.alerts + [alert])[-50:]
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def listing(self, query):
        forum_id = to_int(first(query, "forum_id"))
        page = to_int(first(query, "page", "1"))
        per_page = min(max(to_int(first(query, "per_page", str(PER_PAGE))) or PER_PAGE, 1), 100)
        if forum_id != FORUM_ID or page is None or not 1 <= page <= PAGES:
            return {"topics": []}
        return self.forum.page(page, per_page)

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value, ensure_ascii=False).encode())

    def send_bytes(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # quiet: dealfeed's own log is the one to read
        pass


def first(query, key, default=None):
    values = query.get(key)
    return values[0] if values else default


def to_int(text):
    return int(text) if text is not None and text.isascii() and text.isdigit() else None


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is no news; anything else is.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="Sample deals forum for dealfeed.")
    parser.add_argument("--port", type=int, default=int(os.environ.get("DEMO_FORUM_PORT", "8090")))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--rules", default=DEFAULT_RULES)
    args = parser.parse_args()

    Handler.forum = Forum()
    Handler.rules_path = args.rules
    server = QuietServer((args.host, args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    host, port = server.server_address[:2]
    print(f"http://{host}:{port}", flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
