"""A forum the board's tests control: the listing they set, detail documents
they choose (hostile ones included), served on loopback, and the service's
test build started against it."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def topic(topic_id, title, dealer, up, down, minutes_old, replies=3, views=100):
    posted = time.gmtime(time.time() - minutes_old * 60)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", posted)
    host = re.sub(r"[^a-z0-9]", "", dealer.lower()) or "shop"
    return {
        "topic_id": topic_id,
        "forum_id": 9,
        "title": title,
        "total_views": views,
        "total_replies": replies,
        "web_path": f"/t/deal-{topic_id}",
        "post_time": stamp,
        "last_post_time": stamp,
        "votes": {"total_up": up, "total_down": down},
        "offer": {"dealer_name": dealer, "url": f"https://{host}.example.com/p/{topic_id}"},
    }


class Forum:
    """Serves listing page 1 with every topic (pages 2-5 empty), details by id
    (a description text, or bytes sent as the whole body), and an empty rules
    document."""

    def __init__(self, topics, descriptions=None):
        self.lock = threading.Lock()
        self.topics = list(topics)
        self.descriptions = dict(descriptions or {})
        self.listings = 0
        self.churn = False  # every listing raises every topic's up votes by one
        forum = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/api/topics?"):
                    page = 1
                    for part in self.path.split("?", 1)[1].split("&"):
                        if part.startswith("page="):
                            page = int(part[5:])
                    with forum.lock:
                        if page == 1:
                            forum.listings += 1
                            if forum.churn:
                                for t in forum.topics:
                                    t["votes"] = dict(t["votes"], total_up=t["votes"]["total_up"] + 1)
                        body = {"topics": forum.topics if page == 1 else []}
                    return self.answer(200, body)
                if self.path.startswith("/api/topics/"):
                    topic_id = int(self.path.rsplit("/", 1)[1])
                    with forum.lock:
                        description = forum.descriptions.get(topic_id)
                    if description is None:
                        return self.answer(404, {"message": "not found"})
                    if isinstance(description, bytes):  # not a detail document at all
                        return self.answer(200, description)
                    return self.answer(200, {
                        "topic": {"topic_id": topic_id, "description": description},
                        "posts": [{"body": "First post of topic %d." % topic_id}],
                    })
                if self.path == "/redirects.json":
                    return self.answer(200, [])
                self.answer(404, {"message": "not found"})

            def answer(self, status, body):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def set_topics(self, topics):
        with self.lock:
            self.topics = [dict(t) for t in topics]

    def set_churn(self, on):
        with self.lock:
            self.churn = on

    def listings_served(self):
        with self.lock:
            return self.listings

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Service:
    """The service's test build against a forum, with a short pause between cycles;
    with `archive`, keeping its archive in an SQLite file of its own folder."""

    def __init__(self, binary, forum, pause_ms=300, env_extra=None, archive=False):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="board-service-")
        self.log = open(os.path.join(self.dir, "service.log"), "wb")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HTTP_PORT": str(self.port),
            "FORUM_API_URL": f"http://127.0.0.1:{forum.port}",
            "REDIRECT_RULES_URL": f"http://127.0.0.1:{forum.port}/redirects.json",
            "FORUM_WEB_URL": "https://forum.example.com",
            "DEALFEED_TEST_PAUSE_MS": str(pause_ms),
            "NO_COLOR": "1",
            "LOG_LEVEL": "info",
        }
        if archive:
            env["DATABASE_URL"] = "sqlite://" + os.path.join(self.dir, "deals.db")
        env.update(env_extra or {})
        self.process = subprocess.Popen([binary], cwd=self.dir, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base + path, timeout=10) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def wait_for_list(self, predicate=lambda topics: bool(topics), timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                status, body = self.get("/api/v1/topics")
                if status == 200:
                    topics = json.loads(body)
                    if topics and predicate(topics):
                        return topics
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("no list as wanted within %d s; log:\n%s" % (timeout, self.log_text()))

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.dir, "service.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
