#!/usr/bin/env python3
"""/events over raw sockets, against the service's test build reading a forum
the test controls: the first event, a change after a publication, resume by
Last-Event-ID, reset for an unknown id, a slow reader cut at its bound while
others keep receiving, the subscriber cap.

Usage: events_stream_test.py DEALFEED_TEST_BINARY
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forum_fixture import Forum, Service, topic  # noqa: E402

BINARY = sys.argv[1]
del sys.argv[1:2]

# Every wait is a deadline, generous so that a slow machine only makes the test slower.
DEADLINE = 60


def listing():
    return [
        topic(101, "USB-C hub, 7 ports", "Northwind Outlet", 12, 2, 5),
        topic(102, "27\" 4K monitor & stand", "Bricks Bytes", 30, 1, 50),
        topic(103, "Espresso grinder", "Northwind Outlet", 3, 4, 120),
        topic(104, "Noise-cancelling earbuds", "Parcel Pals", 8, 0, 15),
        topic(105, "Crème brûlée torch", "Café Olé", 1, 0, 2),
    ]


class EventStream:
    """One GET /events on a connection of its own: the head, then the events
    as the chunked body brings them."""

    def __init__(self, port, last_event_id=None, receive_buffer=None, method="GET"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Before connecting, so that the window offered stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(DEADLINE)
        self.sock.connect(("127.0.0.1", port))
        request = "%s /events HTTP/1.1\r\nHost: board.example.com\r\nAccept: text/event-stream\r\n" % method
        if last_event_id is not None:
            request += "Last-Event-ID: %s\r\n" % last_event_id
        self.sock.sendall((request + "\r\n").encode())
        self.raw = b""
        self.body = b""
        self.ended = False
        while b"\r\n\r\n" not in self.raw:
            if not self.receive():
                raise AssertionError("no head: %r" % self.raw)
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            self.headers[name.strip().lower()] = value.strip()
        self.chunked = self.headers.get("transfer-encoding") == "chunked"

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def receive(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            self.ended = True
            return False
        self.raw += data
        return True

    def dechunk(self):
        if not self.chunked:
            self.body += self.raw
            self.raw = b""
            return
        while b"\r\n" in self.raw:
            size_line, rest = self.raw.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                self.ended = True
                self.raw = b""
                return
            if len(rest) < size + 2:
                return
            self.body += rest[:size]
            self.raw = rest[size + 2:]

    def next_event(self):
        """The next event (comments skipped) as {name, id, data}, or None once the stream has ended."""
        while True:
            self.dechunk()
            while b"\n\n" in self.body:
                block, self.body = self.body.split(b"\n\n", 1)
                event = {"name": "message", "id": None, "data": None}
                for line in block.decode("utf-8").split("\n"):
                    if line.startswith(":"):
                        continue
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        event["name"] = value
                    elif field == "id":
                        event["id"] = value
                    elif field == "data":
                        event["data"] = json.loads(value)
                if event["data"] is not None:
                    return event
            if self.ended or not self.receive():
                return None

    def event_where(self, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            event = self.next_event()
            if event is None:
                raise AssertionError("the stream ended before " + what)
            if predicate(event):
                return event
        raise AssertionError("no event: " + what)

    def close(self):
        self.sock.close()


class EventsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.forum = Forum(listing())
        cls.service = Service(BINARY, cls.forum, pause_ms=200)
        cls.service.wait_for_list()

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.forum.close()

    def setUp(self):
        self.forum.set_churn(False)
        self.forum.set_topics(listing())
        self.service.wait_for_list(lambda ts: sorted(t["topic_id"] for t in ts) == [101, 102, 103, 104, 105]
                                   and {t["topic_id"]: t["score"] for t in ts}[101] == 10)
        self.streams = []

    def tearDown(self):
        for s in self.streams:
            s.close()

    def open(self, **kwargs):
        s = EventStream(self.service.port, **kwargs)
        self.streams.append(s)
        return s

    def test_the_first_event_names_the_current_publication(self):
        s = self.open()
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers["content-type"], "text/event-stream")
        self.assertEqual(s.headers["cache-control"], "no-store")
        self.assertEqual(s.headers["x-accel-buffering"], "no")
        self.assertTrue(s.chunked)
        hello = s.next_event()
        self.assertEqual(hello["name"], "hello")
        self.assertTrue(hello["id"])
        self.assertEqual(hello["data"]["publication"], hello["id"])
        self.assertEqual(hello["data"]["topics"], 5)
        self.assertRegex(hello["data"]["published_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Every publication after it follows on from the one before.
        first = s.event_where(lambda e: e["name"] == "publication", "a publication")
        second = s.event_where(lambda e: e["name"] == "publication", "a second publication")
        self.assertEqual(second["data"]["previous"], first["id"])

    def test_other_methods_are_not_allowed(self):
        for method in ("HEAD", "POST", "DELETE"):
            s = self.open(method=method)
            self.assertEqual(s.status, 405, method)
            self.assertEqual(s.headers.get("allow"), "GET", method)

    def test_a_publication_sends_what_changed(self):
        s = self.open()
        s.next_event()
        changed = listing()[:4]
        changed[0]["votes"] = {"total_up": 40, "total_down": 2}
        changed[0]["total_replies"] = 11
        changed.append(topic(106, "Winter tyres, set of 4", "Parcel Pals", 5, 0, 1))
        self.forum.set_topics(changed)
        previous = {"id": None}

        def the_change(e):
            if e["name"] == "publication" and e["data"]["added"]:
                return True
            previous["id"] = e["id"]
            return False

        e = s.event_where(the_change, "the change")
        change = e["data"]
        if previous["id"]:
            self.assertEqual(change["previous"], previous["id"])
        self.assertEqual(change["publication"], e["id"])
        self.assertEqual(change["topics"], 5)
        self.assertEqual([t["topic_id"] for t in change["added"]], [106])
        self.assertEqual(change["added"][0]["title"], "Winter tyres, set of 4")
        self.assertEqual(change["added"][0]["Offer"]["dealer_name"], "Parcel Pals")
        # The list's own record, with its rate and its price (none in this title) inline.
        added = dict(change["added"][0])
        self.assertIsInstance(added.pop("score_per_hour"), (int, float))
        self.assertIsNone(added.pop("price"))
        self.assertNotIn("added_score_per_hour", change)
        (listed,) = [t for t in self.service.wait_for_list(lambda ts: any(t["topic_id"] == 106 for t in ts))
                     if t["topic_id"] == 106]
        self.assertEqual(added, listed)
        self.assertEqual(change["removed"], [105])
        (one,) = [c for c in change["changed"] if c["topic_id"] == 101]
        self.assertEqual(one["Votes"], {"total_up": 40, "total_down": 2})
        self.assertEqual(one["score"], 38)
        self.assertEqual(one["total_replies"], 11)
        self.assertIn("score_per_hour", one)
        self.assertIn("total_views", one)
        # The next publication, the list unchanged, adds and removes nothing;
        # of a topic only its rate may move, as time passes.
        quiet = s.event_where(lambda e: e["name"] == "publication", "the next publication")["data"]
        self.assertEqual((quiet["added"], quiet["removed"]), ([], []))
        for c in quiet["changed"]:
            if c["topic_id"] == 101:
                del c["score_per_hour"], one["score_per_hour"]
                self.assertEqual(c, one)

    def test_resume_by_last_event_id_gets_just_the_change(self):
        watcher = self.open()
        watcher.next_event()
        # Publications come every 200 ms: one that moved on meanwhile is seen
        # as a reset naming a newer publication, and is tried again.
        for _ in range(50):
            e = watcher.event_where(lambda e: e["name"] == "publication", "a publication")
            resumed = self.open(last_event_id=e["data"]["previous"])
            first = resumed.next_event()
            if first["name"] == "reset" and first["id"] != e["id"]:
                continue
            self.assertEqual(first["name"], "publication")
            self.assertEqual(first["id"], e["id"])
            self.assertEqual(first["data"], e["data"])
            # And it goes on live.
            after = resumed.event_where(lambda x: x["name"] == "publication", "the next publication")
            self.assertEqual(after["data"]["previous"], e["id"])
            return
        self.fail("never resumed within one publication")

    def test_an_unknown_id_gets_reset(self):
        for last in ("nonsense", "0-1", "x" * 200):
            s = self.open(last_event_id=last)
            self.assertEqual(s.status, 200)
            first = s.next_event()
            self.assertEqual(first["name"], "reset", last)
            self.assertEqual(first["data"]["publication"], first["id"])
            # The current publication: a client that reloads and resumes from it goes on.
            nxt = s.event_where(lambda e: e["name"] == "publication", "a publication after the reset")
            self.assertTrue(nxt["data"]["previous"])
        # An empty id is none: the first event as for a new client.
        self.assertEqual(self.open(last_event_id="").next_event()["name"], "hello")

    def test_a_slow_reader_is_cut_at_its_bound_while_others_keep_receiving(self):
        # Changes of some 50 KB (under what a stream may queue), published as
        # fast as cycles go: the slow reader's socket buffers fill within
        # seconds, then its queue. Room for two subscribers: a third is let
        # in once the hub has let the slow reader go.
        many = [topic(1000 + i, "Deal number %d" % i, "Northwind Outlet", i, 0, 30) for i in range(400)]
        forum = Forum(many)
        service = Service(BINARY, forum, pause_ms=20, env_extra={"EVENTS_MAX_CLIENTS": "2"})
        try:
            service.wait_for_list()
            slow = EventStream(service.port, receive_buffer=4096)  # reads its head, then nothing more
            fast = EventStream(service.port)
            self.streams += [slow, fast]
            # The fast reader drains its socket on a thread of its own, so
            # that parsing never makes it a slow reader too.
            draining = threading.Thread(target=lambda: [None for _ in iter(fast.receive, False)], daemon=True)
            draining.start()
            probe = EventStream(service.port)
            probe.close()
            self.assertEqual(probe.status, 503)
            forum.set_churn(True)
            deadline = time.monotonic() + 4 * DEADLINE
            while True:
                third = EventStream(service.port)
                self.streams.append(third)
                if third.status == 200:
                    break
                third.close()
                self.assertLess(time.monotonic(), deadline, "the slow reader was never let go")
                time.sleep(0.2)
            # The others go on: the fast reader and the newcomer.
            after = [third.event_where(lambda e: e["name"] == "publication", "a publication") for _ in range(3)]
            forum.set_churn(False)
            # A shutdown drops what the socket holds unread: first let the
            # drainer take the publication the newcomer got last.
            last_id = ("id: " + after[-1]["id"] + "\n").encode()
            deadline = time.monotonic() + DEADLINE
            while last_id not in fast.raw and not fast.ended and time.monotonic() < deadline:
                time.sleep(0.05)
            fast.sock.shutdown(socket.SHUT_RDWR)
            draining.join()
            events = [e for e in iter(fast.next_event, None) if e["name"] == "publication"]
            self.assertIn(after[-1]["id"], [e["id"] for e in events])
            # Every publication, each following on from the one before.
            for before, later in zip(events, events[1:]):
                self.assertEqual(later["data"]["previous"], before["id"])
            self.assertEqual(len(after[-1]["data"]["changed"]), 400)
            # The slow reader, reading at last: whole events, in order. Its place
            # was held until its connection closed, which the third subscriber
            # waited for; `reset`, the last word past the bound, is given a few
            # seconds to be taken, which a reader that reads nothing never does.
            told = list(iter(slow.next_event, None))
            self.assertTrue(told, "the slow reader got nothing")
            self.assertEqual(told[0]["name"], "hello")
            publications = [e for e in told if e["name"] == "publication"]
            for before, later in zip(publications, publications[1:]):
                self.assertEqual(later["data"]["previous"], before["id"])
            self.assertTrue(all(e["name"] in ("hello", "publication") for e in told[:-1]),
                            [e["name"] for e in told[-3:]])
            self.assertIn(told[-1]["name"], ("publication", "reset"))
            self.assertTrue(slow.ended)
        finally:
            service.close()
            forum.close()

    def test_the_subscriber_cap(self):
        forum = Forum(listing())
        service = Service(BINARY, forum, pause_ms=200, env_extra={"EVENTS_MAX_CLIENTS": "2"})
        try:
            service.wait_for_list()
            a, b = EventStream(service.port), EventStream(service.port)
            self.streams += [a, b]
            self.assertEqual(a.next_event()["name"], "hello")
            self.assertEqual(b.next_event()["name"], "hello")
            refused = EventStream(service.port)
            self.streams.append(refused)
            self.assertEqual(refused.status, 503)
            self.assertTrue(refused.headers.get("retry-after", "").isdigit())
            self.assertEqual(refused.headers["content-type"], "application/json")
            length = int(refused.headers["content-length"])
            while len(refused.raw) < length and refused.receive():
                pass
            self.assertEqual(json.loads(refused.raw[:length]), {"error": "Too many subscribers"})
            # Other answers are not counted against it.
            self.assertEqual(service.get("/healthz")[0], 200)
            # A place comes free once a subscriber has gone.
            a.close()
            deadline = time.monotonic() + DEADLINE
            while True:
                again = EventStream(service.port)
                self.streams.append(again)
                if again.status == 200:
                    break
                self.assertLess(time.monotonic(), deadline, "the place never came free")
                time.sleep(0.1)
            self.assertEqual(again.next_event()["name"], "hello")
        finally:
            service.close()
            forum.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
