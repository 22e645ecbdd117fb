#!/usr/bin/env python3
"""scripts/run as `make run` uses it: the service and the sample forum come
up, the list gets published, and stopping the runner leaves nothing behind.

Usage: run_test.py SCRIPTS_RUN DEALFEED_BINARY
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

RUN, BINARY = sys.argv[1], sys.argv[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[1][0] != "Z"


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as f:
                if f"PPid:\t{pid}\n" in f.read():
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def gone(pids, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


class Runner(unittest.TestCase):
    def setUp(self):
        self.children = []
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("FORUM_API_URL", "REDIRECT_RULES_URL")}
        env.update(HTTP_PORT=str(self.port), NO_COLOR="1", NO_PROXY="*", no_proxy="*")
        # In a session of its own, as a terminal would start it; an empty
        # working directory, so no .env of the developer's takes part.
        cwd = tempfile.TemporaryDirectory()
        self.addCleanup(cwd.cleanup)
        # A store of its own: one the checkout kept would remember what it alerted.
        env["DATABASE_URL"] = "sqlite://" + os.path.join(cwd.name, "dealfeed.db")
        self.runner = subprocess.Popen([RUN, BINARY], env=env, cwd=cwd.name, start_new_session=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.kill_all)
        self.banner = ""
        while "Stop: Ctrl-C" not in self.banner:
            line = self.runner.stdout.readline()
            self.assertTrue(line, "the runner ended before it said the service was up")
            self.banner += line
        self.children = children_of(self.runner.pid)

    def kill_all(self):
        for pid in [self.runner.pid] + self.children:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.runner.wait()

    def list(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/v1/topics", timeout=5) as r:
            return json.load(r)

    def test_serves_the_sample_forum_then_stops_both_on_ctrl_c(self):
        self.assertIn(f"http://localhost:{self.port}/api/v1/topics", self.banner)
        self.assertIn("curl -s", self.banner)
        self.assertEqual(len(self.children), 2, "the sample forum and the service")
        deadline = time.monotonic() + 30
        topics = None
        while topics is None and time.monotonic() < deadline:
            topics = self.list()
            time.sleep(0.2)
        self.assertTrue(topics, "no list was published")
        # Everything on: the sample rule's alerts reach the sample forum's receiver.
        forum = next(line.split(" at ")[1].split()[0] for line in self.banner.splitlines()
                     if "reading the sample forum at" in line)
        self.assertIn(f"{forum}/demo/alerts", self.banner)
        alerts = []
        while not alerts and time.monotonic() < deadline + 30:
            with urllib.request.urlopen(f"{forum}/demo/alerts", timeout=5) as r:
                alerts = json.load(r)
            time.sleep(0.2)
        self.assertTrue(alerts, "no alert reached the sample forum")
        self.assertEqual(alerts[0]["rule"], "hot deals")
        self.assertTrue(all(t["score"] >= 50 for a in alerts for t in a["topics"]))

        os.killpg(self.runner.pid, signal.SIGINT)  # what Ctrl-C in a terminal does
        self.assertEqual(self.runner.wait(timeout=10), 128 + signal.SIGINT)
        self.assertTrue(gone(self.children), "a child outlived the runner")

    def test_terminating_the_runner_alone_stops_both(self):
        os.kill(self.runner.pid, signal.SIGTERM)
        self.runner.wait(timeout=10)
        self.assertTrue(gone(self.children), "a child outlived the runner")

    def test_killing_the_runner_outright_stops_both(self):
        os.kill(self.runner.pid, signal.SIGKILL)
        self.runner.wait(timeout=10)
        self.assertTrue(gone(self.children), "a child outlived the runner")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
