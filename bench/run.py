#!/usr/bin/env python3
"""The benchmark harness: `make bench` (bench/README.md says what it measures).

Starts everything it measures on loopback (the list server, the service
against a fake forum, nginx as the reference), measures with wrk and its own
sockets, stops all of it, prints one table and writes it as JSON. Every load
and every wait is bounded in time.
"""

import argparse
import ctypes
import http.client
import http.server
import json
import os
import pwd
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LIST_PATH = "/api/v1/topics"
SMALL_REQUEST_DEALFEED = "/api/v1/topics/1"  # not listed: a short 404 of the service
SMALL_REQUEST_NGINX = "/small"
DETAILS_DELAY_MS = 50
DETAILS_CONNECTIONS = 1000
SHARED_DETAILS_CONNECTIONS = 5000
HOT_IDS = 20
CACHE_CONNECTIONS = 256


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _child_setup(cpus):
    def setup():
        os.sched_setaffinity(0, cpus)
        # Nothing started here outlives the harness, however it ends.
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

    return setup


class Processes:
    """Everything the harness started, stopped in reverse order at the end."""

    def __init__(self):
        self.running = []

    def start(self, argv, cpus, env=None, stdout=subprocess.DEVNULL, stderr=None,
              stdin=subprocess.DEVNULL):
        process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr,
                                   preexec_fn=_child_setup(cpus))
        self.running.append(process)
        return process

    def adopt(self, pid):
        """A process spawned without Popen (for start-up timing)."""
        self.running.append(pid)

    def stop(self, process):
        if isinstance(process, int):
            self._stop_pid(process)
        else:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    @staticmethod
    def _stop_pid(pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def spawn_timed(argv, env, cpus):
    """posix_spawn, so the clock starts at the exec and not at a fork of Python."""
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
        ])
    finally:
        os.sched_setaffinity(0, own)
    return pid, start


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def with_children(pid):
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as children:
                pids += [int(c) for c in children.read().split()]
        except FileNotFoundError:
            pass
    return pids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- HTTP by hand

def http_get(port, path, timeout=2.0):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def wait_until(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            result = check()
            if result:
                return result
        except OSError:
            pass
        time.sleep(0.02)
    raise BenchError(f"{what}: not within {seconds} s")


def wait_answering(port, path, seconds=10):
    return wait_until(f"no answer on port {port}", lambda: http_get(port, path), seconds)


def wait_published(port, seconds):
    def published():
        status, _, body = http_get(port, LIST_PATH)
        return body if status == 200 and body != b"null" else None

    return wait_until("no list published", published, seconds)


def read_answer(s, what):
    """Reads one whole answer from socket `s`; its reader."""
    reader = ResponseReader()
    while not reader.complete():
        chunk = s.recv(65536)
        if not chunk:
            raise BenchError(f"connection closed before {what} was whole")
        reader.feed(chunk)
    return reader


def first_answer(port, deadline):
    """Time of the first complete answer on `port`, polling from now on."""
    request = f"GET {LIST_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    while time.perf_counter() < deadline:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            s.close()
            time.sleep(0.0001)
            continue
        try:
            s.settimeout(max(0.01, deadline - time.perf_counter()))
            s.sendall(request)
            read_answer(s, "the first answer")
            return time.perf_counter()
        finally:
            s.close()
    raise BenchError("no first answer in time")


def first_list(port, deadline):
    """Time of the first answer on `port` whose list is not null, polling from now on."""
    request = f"GET {LIST_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    s = None
    try:
        while time.perf_counter() < deadline:
            if s is None:
                s = socket.socket()
                try:
                    s.connect(("127.0.0.1", port))
                except ConnectionRefusedError:
                    s.close()
                    s = None
                    time.sleep(0.0001)
                    continue
                s.settimeout(max(0.01, deadline - time.perf_counter()))
            s.sendall(request)
            if read_answer(s, "an answer").body() != b"null":
                return time.perf_counter()
            time.sleep(0.0002)  # the same connection asks again
        raise BenchError("no list published in time")
    finally:
        if s is not None:
            s.close()


def exec_to_first_list(table, binary, env, cpus, processes, runs):
    """Exec to the first non-null list: the service's harvest, publication and
    answer together, one start-up a run, against the fake forum in `env`."""
    times = []
    for _ in range(runs):
        port = free_port()
        pid, start = spawn_timed([os.path.abspath(binary)], dict(env, HTTP_PORT=str(port)), cpus)
        processes.adopt(pid)
        try:
            times.append((first_list(port, start + 10) - start) * 1000)
        finally:
            processes.stop(pid)
    first = statistics.median(times)
    table.add("start-up, exec to first non-null list", f"{first:.1f} ms", target="<= 30 ms",
              met=first <= 30, runs_ms=times)


FEED_PATH = "/feeds/deals.atom"
# A reader's filter on the synthetic list: about a quarter of its topics, by growth.
FILTERED_FEED_PATH = FEED_PATH + "?q=widget+pro+1&min_score=5&order=trending"


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def feed_throughput(table, port, pid, connections, duration, rounds, threads, cpus):
    """The default Atom feed (a published entity, like the list) and a filtered
    one (rendered per request) beside the list, interleaved on one server:
    req/s as a ratio to the list's of the same round, and the filtered form's
    CPU per answer."""
    paths = {"list": LIST_PATH, "feed": FEED_PATH, "filtered": FILTERED_FEED_PATH}
    for path in paths.values():
        status, _, _ = http_get(port, path)
        if status != 200:
            raise BenchError(f"{path} answers {status}")
    for path in paths.values():  # warm up alike
        run_wrk(port, connections, 1, threads, cpus, path=path)
    runs = {name: [] for name in paths}
    cpu_per_answer = []
    for round_index in range(rounds):
        order = list(paths) if round_index % 2 == 0 else list(reversed(paths))
        for name in order:
            before = cpu_seconds(pid)
            figures = run_wrk(port, connections, duration, threads, cpus, path=paths[name])
            figures["cpu_s"] = cpu_seconds(pid) - before
            if name == "filtered" and figures["requests"]:
                cpu_per_answer.append(figures["cpu_s"] / figures["requests"])
            runs[name].append(figures)
    list_rps = median_by(runs["list"], "rps")
    for name, label, wanted in (("feed", "Atom feed", 0.9), ("filtered", "filtered Atom feed", 0.1)):
        ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(runs[name], runs["list"]))
        table.add(f"{label} req/s, {connections} connections (list {fmt_rps(list_rps)})",
                  fmt_rps(median_by(runs[name], "rps")), ratio=f"{ratio:.2f}",
                  target=f"ratio to the list >= {wanted}", met=ratio >= wanted,
                  path=paths[name], rounds=[{name: a, "list": b}
                                            for a, b in zip(runs[name], runs["list"])])
    cpu = statistics.median(cpu_per_answer) if cpu_per_answer else 0
    table.add("filtered Atom feed CPU per answer", f"{cpu * 1e6:.0f} us",
              path=FILTERED_FEED_PATH, runs_s=cpu_per_answer)


class ResponseReader:
    """One HTTP/1.1 answer with a Content-Length, fed in pieces."""

    def __init__(self):
        self.data = b""
        self.status = None

    def feed(self, chunk):
        self.data += chunk

    def complete(self):
        end = self.data.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = self.data[:end].decode("latin-1").split("\r\n")
        self.status = int(head[0].split()[1])
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        return len(self.data) >= end + 4 + length

    def body(self):
        return self.data[self.data.find(b"\r\n\r\n") + 4:]

    def reset(self):
        self.data = b""
        self.status = None


# ---------------------------------------------------------------- idle connections

def exchange(connections, request, seconds):
    """Sends `request` on every connection; returns how many were answered whole."""
    selector = selectors.DefaultSelector()
    readers = {}
    for s in connections:
        s.send(request)  # a few bytes: always fits the empty send buffer
        readers[s] = ResponseReader()
        selector.register(s, selectors.EVENT_READ)
    answered = 0
    deadline = time.monotonic() + seconds
    while readers and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.2):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            reader = readers[s]
            if chunk:
                reader.feed(chunk)
                if not reader.complete():
                    continue
                answered += 1
            selector.unregister(s)
            del readers[s]
    selector.close()
    return answered


def idle_connections(port, pids, path, count, seconds):
    """Opens `count` keep-alive connections, each after one small request, and
    returns (RSS KiB before, RSS KiB while they idle, answers afterwards)."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    deadline = time.monotonic() + seconds
    before = rss_kib(pids())
    connections = []
    try:
        batch = 500  # below the listen backlog, so no connect waits for a retransmitted SYN
        while len(connections) < count:
            if time.monotonic() > deadline:
                raise BenchError(f"idle connections: only {len(connections)} opened in time")
            fresh = []
            for _ in range(min(batch, count - len(connections))):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.setblocking(False)
                fresh.append(s)
            connections += fresh
            got = exchange(fresh, request, max(1.0, deadline - time.monotonic()))
            if got != len(fresh):
                raise BenchError(f"idle connections: {len(fresh) - got} of a batch unanswered")
        time.sleep(1.0)  # let the server settle
        during = rss_kib(pids())
        answered = exchange(connections, request, max(5.0, deadline - time.monotonic()))
        return before, during, answered
    finally:
        for s in connections:
            s.close()


# ---------------------------------------------------------------- event streams

def run_pinned_bench(build, target, args, rounds, servers, load, timeout):
    """Builds `target` and runs it with its server and load CPUs; its JSON figures."""
    subprocess.run(["cmake", "--build", build, "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    cpus = lambda s: ",".join(str(c) for c in s)
    out = subprocess.run([os.path.join(build, "bin", target), *args, "--rounds", str(rounds),
                          "--server-cpus", cpus(servers), "--load-cpus", cpus(load)],
                         capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise BenchError(f"{target}: {out.stderr.strip()}")
    return json.loads(out.stdout)

def add_event_streams(table, build, servers, load, count=1000, rounds=20):
    """Builds and runs bench_streams: `count` event streams open at once, one
    piece written to every one; the figure is the time from the first write to
    the last client having its piece (median of `rounds`)."""
    figures = run_pinned_bench(build, "bench_streams", ["--streams", str(count)], rounds, servers,
                               load, timeout=120)
    table.add(f"{count:,} event streams, one piece each: to the last", f"{figures['median_ms']:.1f} ms",
              target="< 50 ms", met=figures["median_ms"] < 50, run=figures)


# ---------------------------------------------------------------- the board and its events

def add_events_fanout(table, build, servers, load, subscribers=10000, rounds=5):
    """Builds and runs bench_events: `subscribers` to /events (the hub and the
    server's streams as the service has them), one publication a round; the
    time from the publication to each subscriber having its event, and the
    server's RSS per idle subscriber."""
    figures = run_pinned_bench(build, "bench_events", ["--subscribers", str(subscribers)], rounds,
                               servers, load, timeout=300)
    # The floor: a bare loop writing the same bytes to as many sockets on the same CPUs.
    floor = run_pinned_bench(build, "bench_events",
                             ["--subscribers", str(subscribers), "--floor", "1"], rounds,
                             servers, load, timeout=300)
    name = f"{subscribers:,} /events subscribers, one publication ({figures['event_bytes']:,} B)"
    table.add(f"{name}: p50", f"{figures['p50_ms']:.1f} ms", run=figures)
    table.add(f"{name}: p99", f"{figures['p99_ms']:.1f} ms", target="<= 80 ms",
              met=figures["p99_ms"] <= 80)
    table.add(f"{name}: bare loop's p99", f"{floor['p99_ms']:.1f} ms", run=floor)
    table.add(f"{name}: p99 beside the bare loop's", f"{figures['p99_ms']:.1f} ms",
              target=f"<= 1.5x the bare loop ({1.5 * floor['p99_ms']:.1f} ms)",
              met=figures["p99_ms"] <= 1.5 * floor["p99_ms"])
    per = figures["rss_per_subscriber_kib"]
    table.add(f"RSS per idle /events subscriber ({subscribers:,})", f"{per:.2f} KiB",
              target="<= 2 KiB", met=per <= 2)
    # The refresh thread only hands the publication over; the hub's sender writes.
    table.add(f"publish call with {subscribers:,} /events subscribers",
              f"{figures['publish_call_ms']:.1f} ms", target="<= 5 ms",
              met=figures["publish_call_ms"] <= 5)
    add_events_filters(table, build, servers, load, subscribers, rounds)


def add_events_filters(table, build, servers, load, subscribers, rounds, filters=1000):
    """bench_events twice in a row: every subscriber on one filter, then the
    same subscribers spread over `filters` different ones; each publication's
    slices are worked out once per filter, so the second should cost little
    more than the first."""
    one = run_pinned_bench(build, "bench_events",
                           ["--subscribers", str(subscribers), "--filters", "1"], rounds,
                           servers, load, timeout=300)
    many = run_pinned_bench(build, "bench_events",
                            ["--subscribers", str(subscribers), "--filters", str(filters)],
                            rounds, servers, load, timeout=300)
    name = f"{subscribers:,} /events subscribers"
    table.add(f"{name} on one filter: p99", f"{one['p99_ms']:.1f} ms", run=one)
    table.add(f"{name} on {filters:,} filters: p99", f"{many['p99_ms']:.1f} ms",
              target=f"<= 2x one filter ({2 * one['p99_ms']:.1f} ms)",
              met=many["p99_ms"] <= 2 * one["p99_ms"], run=many)


def add_events_through_binary(table, notes, build, servers, load, counts=(10000, 18000),
                              publications=6, pause_ms=700):
    """The fan-out through the service binary: dealfeed_testing on the server CPUs, its
    pause between cycles cut to `pause_ms` (DEALFEED_TEST_PAUSE_MS), against the fake forum
    with --moving-votes (every topic changes at every cycle: each change event is the whole
    list's), and bench_events_client's subscribers on the load CPUs. Per publication, from
    the first subscriber having the whole event to the p50, p99 and last; the first
    publication after all are connected apart from the later ones. A count the open file
    limit does not allow is skipped, with a note."""
    build_targets(build, "dealfeed_testing", "bench_fake_forum", "bench_events_client")
    binary = lambda name: os.path.join(build, "bin", name)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    processes = Processes()
    try:
        forum_process = processes.start([binary("bench_fake_forum"), "--moving-votes"], load,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        forum = forum_process.stdout.readline().decode().strip()
        if not forum.startswith("http://"):
            raise BenchError("the fake forum did not start")
        for count in counts:
            # The service's own descriptors (its listener, the client's, files) beside the streams.
            connections = count + 64
            if connections + 64 > hard:
                notes.append(f"/events through the binary at {count:,} subscribers skipped: "
                             f"the open file limit is {hard:,}")
                continue
            port = free_port()
            # LOG_LEVEL as the systemd unit has it: debug writes a line per topic every cycle.
            env = dict(os.environ, NO_COLOR="1", LOG_LEVEL="info", FORUM_API_URL=forum,
                       REDIRECT_RULES_URL=forum + "/redirects.json", HTTP_PORT=str(port),
                       DEALFEED_TEST_PAUSE_MS=str(pause_ms), HTTP_MAX_CONNECTIONS=str(connections),
                       EVENTS_MAX_CLIENTS=str(count + 16))
            service = processes.start([binary("dealfeed_testing")], servers, env=env,
                                      stderr=subprocess.DEVNULL)
            try:
                wait_answering(port, LIST_PATH)
                wait_published(port, 15)
                out = subprocess.run([binary("bench_events_client"), "--port", str(port),
                                      "--subscribers", str(count), "--publications",
                                      str(publications), "--timeout", "90"],
                                     capture_output=True, text=True, timeout=120,
                                     preexec_fn=_child_setup(load))
            finally:
                processes.stop(service)
            if out.returncode != 0:
                raise BenchError(f"bench_events_client: {out.stderr.strip()}")
            figures = json.loads(out.stdout)
            name = f"{count:,} /events subscribers through the binary"
            errors = figures["connect_errors"]
            table.add(f"{name}: connect errors (open file limit {hard:,})", f"{errors:,}",
                      target="none", met=errors == 0, run=figures)
            if figures["streams_ended"] or figures["resets"]:
                notes.append(f"{name}: {figures['streams_ended']} streams ended, "
                             f"{figures['resets']} resets")
            if "later" not in figures:
                table.add(f"{name}: publications every subscriber had",
                          f"{len(figures['publications'])}", target=f"{publications}", met=False)
                continue
            first, later = figures["first"], figures["later"]
            name += f" ({figures['event_bytes']:,} B)"
            table.add(f"{name}, later publications: p50", f"{later['p50_ms']:.1f} ms")
            p99_target = {"target": "<= 80 ms", "met": later["p99_ms"] <= 80} \
                if count <= 10000 else {}
            table.add(f"{name}, later publications: p99", f"{later['p99_ms']:.1f} ms",
                      **p99_target)
            table.add(f"{name}, later publications: last", f"{later['last_ms']:.1f} ms")
            # Near the load CPUs' whole time, the client would be measuring itself.
            table.add(f"{name}: the client's CPU per publication, on {len(load)} CPUs",
                      f"{figures['cpu_per_publication_ms']:.0f} ms")
            table.add(f"{name}, first publication: p99", f"{first['p99_ms']:.1f} ms",
                      target=f"<= the later ones' slowest ({later['p99_max_ms']:.1f} ms)",
                      met=first["p99_ms"] <= later["p99_max_ms"])
    finally:
        processes.stop_all()


def add_publication_latency(table, build, servers, load, rounds=20):
    """Builds and runs bench_publication: the service's parts as start-up wires
    them, the synthetic harvest published `rounds` times; the time from a
    cycle's end (the publish call) to every surface serving the publication."""
    figures = run_pinned_bench(build, "bench_publication", [], rounds, servers, load, timeout=300)
    # Before one publication served every surface, the feeds and /events
    # trailed the list by the documents' compression, some 330 ms of CPU.
    table.add("cycle end to every surface serving it: first publication",
              f"{figures['first_ms']:.1f} ms", target="<= 30 ms", met=figures["first_ms"] <= 30,
              run=figures)
    table.add("cycle end to every surface serving it: later, p50", f"{figures['p50_ms']:.1f} ms",
              target="< 330 ms", met=figures["p50_ms"] < 330)
    table.add("cycle end to every surface serving it: later, p99", f"{figures['p99_ms']:.1f} ms",
              target="< 330 ms", met=figures["p99_ms"] < 330)
    # Every document of a publication and its compressed forms, all threads.
    table.add("CPU of one publication (documents, compressed forms)", f"{figures['cpu_ms']:.1f} ms",
              target="<= 100 ms", met=figures["cpu_ms"] <= 100)


def add_alerts(table, build, servers, load, rounds=20):
    """Builds and runs bench_alerts (needs the tests' support folder in the
    build): the CPU of matching 10,000 rules against a 200-topic publication
    once they have alerted (the steady state), and the time from a
    publication to each of its 1,000 messages' first attempt reaching a local
    receiver through the real client, without a store and on SQLite."""
    figures = run_pinned_bench(build, "bench_alerts", [], rounds, servers, load, timeout=300)
    table.add("10,000 alert rules, one 200-topic publication: CPU, p50",
              f"{figures['match_p50_ms']:.1f} ms", target="<= 20 ms",
              met=figures["match_p50_ms"] <= 20, run=figures)
    table.add("10,000 alert rules, first publication (every match new): CPU",
              f"{figures['match_first_ms']:.1f} ms")
    for store in ("memory", "sqlite"):
        p99 = figures[f"{store}_first_attempt_p99_ms"]
        table.add(f"publication to first attempt, 1,000 alerts ({store}): p99", f"{p99:.0f} ms",
                  target="<= 1 s", met=p99 <= 1000)


class AlertReceiver:
    """A webhook receiver on the harness's own (load) CPUs: answers 204 to each
    POST whose body is an alert, after reading it whole, and counts them."""

    def __init__(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as a receiver would

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    fine = (json.loads(body).get("type") == "alert"
                            and bool(self.headers.get("webhook-id")))
                except ValueError:
                    fine = False
                with receiver.lock:
                    receiver.received += 1
                    receiver.malformed += not fine
                self.send_response(204 if fine else 400)
                self.end_headers()

            def log_message(self, *_):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024  # the first bursts connect all at once

        self.lock = threading.Lock()
        self.received = 0
        self.malformed = 0
        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def metric_value(port, name):
    """The sum of every series of `name` on /metrics, labelled or not."""
    status, _, body = http_get(port, "/metrics", timeout=5)
    if status != 200:
        raise BenchError(f"/metrics on port {port} answered {status}")
    total = 0.0
    for line in body.decode().splitlines():
        if line.startswith((name + " ", name + "{")):
            total += float(line.rsplit(" ", 1)[1])
    return total


def add_list_during_alerts(table, notes, binary, env, listed, tmp, processes, servers, threads,
                           cpus, duration, rounds, messages=1000, connections=64):
    """The list's throughput while the service delivers about `messages` alerts,
    beside a service without alerts: a fresh service per measure, one after the
    other on the same CPUs, interleaved. The alerts come from rules that all
    match the first publication (`listed`, the list it publishes), one webhook
    path each; as a path's pace is a burst of 10 and then one a 0.1 s, each rule
    matches enough topics that the deliveries outlast the measured load."""
    receiver = AlertReceiver()
    try:
        def start(rules):
            port = free_port()
            extra = {"HTTP_PORT": str(port)}
            if rules is not None:
                extra["ALERTS_FILE"] = rules
            with open(os.path.join(tmp, f"dealfeed-alerts-{port}.log"), "wb") as log:
                process = processes.start([binary], servers, env=dict(env, **extra), stderr=log)
            wait_published(port, 15)
            # The publication's other documents are still being made (some
            # 50 ms of CPU): the same pause before either load.
            time.sleep(0.25)
            return process, port

        # A score threshold that the wanted share of the published topics pass.
        scores = [t["score"] for t in json.loads(listed)]
        wanted = min(len(scores), 10 + int(10 * (duration + 0.5)))
        threshold = max(s for s in range(min(scores), max(scores) + 1)
                        if sum(v >= s for v in scores) >= wanted)
        per_path = sum(v >= threshold for v in scores)
        paths = max(1, round(messages / per_path))
        rules = os.path.join(tmp, "alerts-bench.json")
        with open(rules, "w") as f:
            json.dump({"rules": [{"name": f"bench {i}", "match": {"min_score": threshold},
                                  "notify": [f"json://127.0.0.1:{receiver.port}/hooks/{i}"]}
                                 for i in range(paths)]}, f)

        runs = {"alerts": [], "none": []}
        for round_index in range(rounds):
            order = ["alerts", "none"] if round_index % 2 == 0 else ["none", "alerts"]
            for name in order:
                process, port = start(rules if name == "alerts" else None)
                try:
                    if name == "alerts":
                        wait_until("no alert pending after the first publication",
                                   lambda: metric_value(port, "dealfeed_alerts_pending_messages"),
                                   5)
                        before = metric_value(port, "dealfeed_alerts_attempts_total")
                    used = cpu_seconds(process.pid)
                    figures = run_wrk(port, connections, duration, threads, cpus)
                    figures["cpu_s"] = cpu_seconds(process.pid) - used
                    if name == "alerts":
                        figures["alert_attempts"] = (
                            metric_value(port, "dealfeed_alerts_attempts_total") - before)
                        # The pending gauge trails the deliveries: what is left
                        # is what was made less what was delivered.
                        figures["alerts_made"] = metric_value(port,
                                                              "dealfeed_alerts_matches_total")
                        figures["alerts_left"] = figures["alerts_made"] - metric_total(
                            port, "dealfeed_alerts_attempts_total", outcome="delivered")
                    runs[name].append(figures)
                finally:
                    processes.stop(process)

        # The same deliveries without load: their own CPU, which the noise of a
        # shared machine hides less than it does a throughput ratio.
        process, port = start(rules)
        try:
            wait_until("no alert pending after the first publication",
                       lambda: metric_value(port, "dealfeed_alerts_pending_messages"), 5)
            before = metric_value(port, "dealfeed_alerts_attempts_total")
            used = cpu_seconds(process.pid)
            time.sleep(duration)
            idle_cpu = cpu_seconds(process.pid) - used
            idle_attempts = metric_value(port, "dealfeed_alerts_attempts_total") - before
        finally:
            processes.stop(process)
    finally:
        receiver.close()

    ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(runs["alerts"], runs["none"]))
    attempts = statistics.median(r["alert_attempts"] for r in runs["alerts"])
    made = statistics.median(r["alerts_made"] for r in runs["alerts"])
    errors = sum(r["error_count"] for rs in runs.values() for r in rs)
    if errors:
        notes.append(f"{errors} wrk errors on the list while alerts were delivered")
    if any(r["alerts_left"] <= 0 for r in runs["alerts"]):
        notes.append("alerts: every message was delivered before a measured load ended")
    if receiver.malformed:
        notes.append(f"alerts: {receiver.malformed} of {receiver.received} messages the "
                     f"receiver got were not alerts")
    table.add(f"list req/s while {made:,.0f} alerts are delivered, {connections} connections "
              f"(without {fmt_rps(median_by(runs['none'], 'rps'))})",
              fmt_rps(median_by(runs["alerts"], "rps")), ratio=f"{ratio:.2f}",
              target="ratio to without >= 0.95", met=ratio >= 0.95, paths=paths,
              min_score=threshold, rounds=[{"alerts": a, "none": b}
                                           for a, b in zip(runs["alerts"], runs["none"])])
    table.add(f"alert deliveries during that load ({duration} s, {paths} webhook paths)",
              f"{attempts:,.0f}", received=receiver.received)
    share = idle_cpu / duration / len(servers)
    each = idle_cpu / idle_attempts * 1e6 if idle_attempts else 0
    table.add(f"CPU of {idle_attempts:,.0f} alert deliveries in {duration} s, without load "
              f"({each:.0f} us each)", f"{share:.1%} of the server CPUs", target="<= 5%",
              met=share <= 0.05, cpu_s=idle_cpu, attempts=idle_attempts)


def board_first_load(port):
    """Bytes of the board's first load as sent compressed: the page, then every
    file it names (stylesheet, script, icon), bodies only."""
    def get(path, coding="br, gzip"):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            connection.request("GET", path, headers={"Accept-Encoding": coding})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Encoding", ""), response.read()
        finally:
            connection.close()

    status, coding, page = get("/board/")
    if status != 200:
        raise BenchError(f"/board/ answered {status}")
    sizes = {"/board/": (len(page), coding)}
    # The page is ours and small; its names are the only href and src values.
    text = get("/board/", "identity")[2].decode()
    for name in re.findall(r'(?:href|src)="([^"]+)"', text):
        status, coding, body = get("/board/" + name)
        if status != 200:
            raise BenchError(f"/board/{name} answered {status}")
        sizes["/board/" + name] = (len(body), coding)
    return sizes


def add_board_first_load(table, port):
    sizes = board_first_load(port)
    total = sum(n for n, _ in sizes.values())
    table.add("board first load, compressed (page, CSS, JS, icon)", f"{total / 1000:.1f} KB",
              target="<= 30 KB", met=total <= 30_000,
              files={path: {"bytes": n, "coding": coding} for path, (n, coding) in sizes.items()})


# ---------------------------------------------------------------- the archive

# Searches of the synthetic store's words (bench_archive's titles and dealers).
ARCHIVE_QUERIES = [
    "/archive/topics?q=headphones",
    "/archive/topics?q=acme+wireless",
    "/archive/topics?q=sku4242",
    "/archive/topics?q=caf%C3%A9&dealer=m%C3%B6bel+haus",
    "/archive/topics?q=pro&order=score",
    "/archive/topics?q=wonka+kettle+refurbished",
    "/archive/topics?q=zzz",
]
ARCHIVE_CONNECTIONS = 64
ARCHIVE_TIMEOUT_S = 10


def run_bench_archive(build, args, cpus, timeout):
    subprocess.run(["cmake", "--build", build, "--target", "bench_archive"], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run([os.path.join(build, "bin", "bench_archive"), *args], capture_output=True,
                         text=True, timeout=timeout, preexec_fn=_child_setup(cpus))
    if out.returncode != 0:
        raise BenchError(f"bench_archive: {out.stderr.strip()}")
    return json.loads(out.stdout)


def add_archive(table, notes, build, binary, env, tmp, processes, servers, threads, cpus, duration,
                rounds, topics, fill_seconds):
    """The store: writing one publication of 200 topics on each engine (bench_archive,
    PostgreSQL its own server); searches through the service over a SQLite store of `topics`
    synthetic topics that bench_archive fills once, at most `fill_seconds`; and the list's
    throughput with the store on that file and without one, interleaved."""
    figures = run_bench_archive(build, ["--no-queries", "--publications", "300"], servers, 300)
    for engine, label, wanted in (("sqlite", "SQLite", 5), ("postgres", "PostgreSQL", 20)):
        run = figures.get(engine)
        name = f"archive: one publication of 200 topics written, p99, {label}"
        if not isinstance(run, dict):
            table.add(name, "skipped", target=f"<= {wanted} ms")
            notes.append(f"archive writes on {label}: {run}")
            continue
        p99 = run["write_ms"]["p99"]
        table.add(name, f"{p99:.2f} ms", target=f"<= {wanted} ms", met=p99 <= wanted, run=run)

    path = os.path.join(tmp, "archive.db")
    filled = run_bench_archive(build, ["--fill", path, "--topics", str(topics), "--fill-seconds",
                                       str(fill_seconds)], servers, fill_seconds + 120)
    stored = filled["stored_topics"]
    if stored < topics:
        notes.append(f"archive: the fill stopped at {stored:,} of {topics:,} topics "
                     f"after {filled['fill_s']} s")
    ports = {"store": free_port(), "none": free_port()}
    store_env = dict(env, DATABASE_URL="sqlite://" + path, HISTORY_DAYS="3650")
    for name, port in ports.items():
        log = open(os.path.join(tmp, f"dealfeed-{name}.log"), "wb")
        processes.start([binary], servers,
                        env=dict(store_env if name == "store" else env, HTTP_PORT=str(port)),
                        stderr=log)
    for port in ports.values():
        wait_published(port, 15)
    status, _, _ = http_get(ports["store"], ARCHIVE_QUERIES[0], timeout=10)
    if status != 200:
        raise BenchError(f"{ARCHIVE_QUERIES[0]} answers {status}")

    # The list first: after the searches the readers still work through their queue.
    for port in ports.values():  # warm up alike
        run_wrk(port, 64, 1, threads, cpus)
    runs = {name: [] for name in ports}
    for round_index in range(rounds):
        order = list(ports) if round_index % 2 == 0 else list(reversed(ports))
        for name in order:
            runs[name].append(run_wrk(ports[name], 64, duration, threads, cpus))
    ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(runs["store"], runs["none"]))
    table.add(f"list req/s with the store on, 64 connections (without "
              f"{fmt_rps(median_by(runs['none'], 'rps'))})",
              fmt_rps(median_by(runs["store"], "rps")), ratio=f"{ratio:.2f}",
              target="ratio to without >= 0.95", met=ratio >= 0.95,
              rounds=[{"store": a, "none": b} for a, b in zip(runs["store"], runs["none"])])

    # No warm-up run (the fill has just written the file): searches whose
    # client has gone stay queued for the readers and would fill their queue.
    # wrk waits for slow answers rather than sending again, for the same reason.
    search = run_wrk(ports["store"], ARCHIVE_CONNECTIONS, duration, threads, cpus,
                     paths=ARCHIVE_QUERIES, timeout=ARCHIVE_TIMEOUT_S)
    answered = search["requests"] - search["error_count"]
    if search["error_count"]:
        notes.append(f"archive searches: {search['error_count']:,} of {search['requests']:,} "
                     f"answers were not 200 or did not come (a 503 when the readers' queue is "
                     f"full); the p99 counts them too")
    p99 = search["latency_us"]["p99"]
    table.add(f"archive search p99, {stored:,} topics stored, {ARCHIVE_CONNECTIONS} connections "
              f"({answered / (search['duration_us'] / 1e6):,.0f} answers/s)",
              fmt_ms(p99), target="<= 20 ms, all answered",
              met=p99 <= 20_000 and not search["error_count"], answered=answered,
              fill_s=filled["fill_s"], paths=ARCHIVE_QUERIES, run=search)


# ---------------------------------------------------------------- wrk

def run_wrk(port, connections, seconds, threads, cpus, paths=None, path=LIST_PATH, timeout=2):
    env = dict(os.environ)
    env.pop("BENCH_PATHS", None)
    if paths:
        env["BENCH_PATHS"] = " ".join(paths)
    argv = ["wrk", "-t", str(min(threads, connections)), "-c", str(connections),
            "-d", f"{seconds}s", "--timeout", f"{timeout}s", "-s", os.path.join(HERE, "wrk", "report.lua"),
            f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + timeout + 30,
                          preexec_fn=_child_setup(cpus))
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise BenchError(f"wrk failed: {done.stderr.strip() or done.stdout.strip()}")
    figures = json.loads(lines[-1])
    figures["rps"] = figures["requests"] / (figures["duration_us"] / 1e6)
    figures["error_count"] = sum(figures["errors"].values())
    return figures


# ---------------------------------------------------------------- nginx

# A static-file configuration as one would tune it for this load. tcp_nopush
# stays off: with it, on loopback, some answers wait for a delayed ACK (p99
# near 40 ms) and nginx serves fewer requests.
NGINX_CONF = """\
worker_processes {workers};
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log stderr warn;
worker_rlimit_nofile {nofile};
events {{ worker_connections {nofile}; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush off;
  tcp_nodelay on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  open_file_cache max=64 inactive=60s;
  server_tokens off;
  etag off;
  types {{ }}
  default_type application/json;
  client_body_temp_path {tmp}/client_body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {tmp}/www;
  }}
}}
"""


def start_nginx(processes, tmp, body, cpus, nofile):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        raise BenchError("nginx is missing: run scripts/setup bench")
    www = os.path.join(tmp, "www")
    os.makedirs(os.path.join(www, "api", "v1"), exist_ok=True)
    with open(os.path.join(www, "api", "v1", "topics"), "wb") as f:
        f.write(body)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(b'{"error":"Topic not found"}')
    # Workers run as nobody when nginx starts as root.
    for root, dirs, files in os.walk(tmp):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=len(cpus), tmp=tmp, port=port, nofile=nofile))
    log = open(os.path.join(tmp, "nginx.log"), "wb")
    process = processes.start([nginx, "-e", "stderr", "-p", tmp, "-c", conf], cpus, stderr=log)
    status, _, served = wait_answering(port, LIST_PATH)
    if status != 200 or served != body:
        raise BenchError("nginx does not serve the list's bytes")
    return process, port


# ---------------------------------------------------------------- shared details, the cache in front

def metric_total(port, name, **labels):
    """The sum of every series of `name` on the service's /metrics whose labels include `labels`."""
    status, _, body = http_get(port, "/metrics", timeout=5)
    if status != 200:
        raise BenchError(f"/metrics on port {port} answered {status}")
    wanted = [f'{key}="{value}"' for key, value in labels.items()]
    total = 0.0
    for line in body.decode().splitlines():
        if line.startswith(name + "{") and all(w in line[:line.rfind("}")] for w in wanted):
            total += float(line.rsplit(" ", 1)[1])
    return total


def details_counts(port):
    return (metric_total(port, "dealfeed_http_requests_total", route="/api/v1/topics/{id}",
                         status="200"),
            metric_total(port, "dealfeed_upstream_requests_total", kind="details"))


def build_targets(build, *targets):
    subprocess.run(["cmake", "--build", build, "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)


def run_load_generator(build, port, connections, seconds, cpus, paths, warmup=1, timeout=2):
    """bench_load_generator on `cpus` (one thread each), `warmup` seconds and then `seconds`
    counted: its figures under the names run_wrk gives them, and the CPU it used."""
    needed = connections + 1000
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < needed:
        raise_nofile(needed)
    with tempfile.NamedTemporaryFile("w", prefix="dealfeed-paths-", suffix=".txt") as listing:
        listing.write("\n".join(paths) + "\n")
        listing.flush()
        argv = [os.path.join(build, "bin", "bench_load_generator"), "--port", str(port),
                "--connections", str(connections), "--duration", str(seconds),
                "--warmup", str(warmup), "--timeout", str(timeout), "--paths-file", listing.name]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(argv, capture_output=True, text=True,
                              timeout=warmup + seconds + timeout + 30,
                              preexec_fn=_child_setup(cpus))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise BenchError(f"bench_load_generator failed: {done.stderr.strip() or done.stdout.strip()}")
    figures = json.loads(lines[-1])
    figures["requests"] = figures["answers"]
    figures["duration_us"] = figures["duration_s"] * 1e6
    figures["rps"] = figures["answers_per_s"]
    figures["error_count"] = sum(figures["errors"].values()) + figures["non_2xx"]
    cpu_s = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # Of what its CPUs could give over its whole run, warm-up included.
    figures["cpu_busy"] = cpu_s / (len(cpus) * (warmup + seconds))
    return figures


def add_details_ceiling(table, notes, build, processes, servers, load, paths, body_bytes,
                        service, duration):
    """The load generator against a server that answers at once with fixed bytes of the
    details answer's size, on the CPUs the service had, at the same connections: the most the
    load could show; and the service's rate beside that and beside the ideal,
    connections / upstream delay."""
    server = processes.start([os.path.join(build, "bin", "bench_fixed_answer_server"),
                              "--body-bytes", str(body_bytes)], servers,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    url = server.stdout.readline().decode().strip()
    if not url.startswith("http://"):
        raise BenchError("the fixed-answer server did not start")
    try:
        ceiling = run_load_generator(build, int(url.rsplit(":", 1)[1]),
                                     SHARED_DETAILS_CONNECTIONS, max(duration, 5), load, paths)
    finally:
        processes.stop(server)
    if ceiling["error_count"]:
        notes.append(f"{ceiling['error_count']} load generator errors against fixed answers")
    rate = service["rps"]
    table.add(f"details load's ceiling, {SHARED_DETAILS_CONNECTIONS:,} connections, fixed "
              f"answers on the server CPUs (load generator {ceiling['cpu_busy']:.0%} busy)",
              fmt_rps(ceiling["rps"]), ratio=f"{ceiling['rps'] / rate:.2f}" if rate else "",
              target=f">= 2x the service's ({fmt_rps(2 * rate)})",
              met=ceiling["rps"] >= 2 * rate, run=ceiling)
    ideal = SHARED_DETAILS_CONNECTIONS / (DETAILS_DELAY_MS / 1000)
    table.add(f"details, {SHARED_DETAILS_CONNECTIONS:,} connections, all listed ids, beside "
              f"the ideal ({SHARED_DETAILS_CONNECTIONS:,} / {DETAILS_DELAY_MS} ms = "
              f"{fmt_rps(ideal)})", fmt_rps(rate), ratio=f"{rate / ideal:.2f}",
              target=">= 0.9", met=rate >= 0.9 * ideal)


def bench_shared_details(table, notes, build, port, listed, servers, cpus, duration):
    """Details at 5,000 connections with the fake forum's 50 ms, over every listed id and over
    20 hot ones: answers a second, p99, and upstream fetches per answer from the service's own
    counters. Returns the figures over every listed id."""
    wanted = 20_000 * len(servers)  # the target of 60,000 on three server CPUs
    every = None
    for name, ids in (("all listed ids", listed), (f"{HOT_IDS} hot ids", listed[:HOT_IDS])):
        paths = [f"{LIST_PATH}/{i}" for i in ids]
        # Read without load: under it, /metrics waits its turn among 5,000 connections. So
        # the fetches per answer take the generator's warm-up second too.
        answers_before, fetches_before = details_counts(port)
        figures = run_load_generator(build, port, SHARED_DETAILS_CONNECTIONS, max(duration, 5),
                                     cpus, paths)
        answers_after, fetches_after = details_counts(port)
        answers = answers_after - answers_before
        per_answer = (fetches_after - fetches_before) / answers if answers else float("inf")
        every = every or figures
        if figures["error_count"]:
            notes.append(f"{figures['error_count']} load generator errors on details over {name}")
        waiting = SHARED_DETAILS_CONNECTIONS - figures["connections_serving"]
        if waiting:
            notes.append(f"details over {name}: {waiting:,} connections still without a first "
                         f"answer at the end (waiting in the service's accept queue)")
        label = f"details, {SHARED_DETAILS_CONNECTIONS:,} connections, {name}"
        table.add(f"{label}: req/s", fmt_rps(figures["rps"]), target=f">= {wanted:,}",
                  met=figures["rps"] >= wanted, run=figures)
        table.add(f"{label}: p99", fmt_ms(figures["latency_us"]["p99"]))
        table.add(f"{label}: upstream fetches per answer", f"{per_answer:.4f}",
                  target="<= 0.1", met=per_answer <= 0.1, answers=answers,
                  fetches=fetches_after - fetches_before)
    return every


def start_nginx_cache(processes, tmp, replica_ports, cpus, nofile):
    """nginx with deploy/nginx's configuration in front of `replica_ports`, only the
    addresses and paths changed."""
    deploy = os.path.join(HERE, "..", "deploy", "nginx")
    prefix = os.path.join(tmp, "cache-front")
    os.makedirs(os.path.join(prefix, "cache"), exist_ok=True)
    with open(os.path.join(deploy, "dealfeed.conf")) as f:
        site = f.read()
    servers = [line for line in site.splitlines() if line.strip().startswith("server 127.0.0.1:")]
    if len(servers) < len(replica_ports):
        raise BenchError("deploy/nginx/dealfeed.conf names fewer replicas than the bench runs")
    for line, port in zip(servers, replica_ports):
        site = site.replace(line, line.replace(line.split()[1], f"127.0.0.1:{port}"))
    for line in servers[len(replica_ports):]:
        site = site.replace(line + "\n", "")
    port = free_port()
    for old, new in (("listen 80;", f"listen 127.0.0.1:{port};"), ("listen [::]:80;", ""),
                     ("/var/cache/nginx/dealfeed", os.path.join(prefix, "cache")),
                     ("/etc/nginx/dealfeed-locations.conf",
                      os.path.join(deploy, "dealfeed-locations.conf"))):
        if old not in site:
            raise BenchError(f"deploy/nginx/dealfeed.conf no longer holds {old}")
        site = site.replace(old, new)
    with open(os.path.join(prefix, "dealfeed.conf"), "w") as f:
        f.write(site)
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"{user}worker_processes {len(cpus)};\ndaemon off;\npid {prefix}/nginx.pid;\n"
                f"error_log stderr warn;\nworker_rlimit_nofile {nofile};\n"
                f"events {{ worker_connections {nofile}; }}\n"
                f"http {{\n  access_log off;\n  client_body_temp_path {prefix}/body;\n"
                f"  proxy_temp_path {prefix}/proxy;\n  fastcgi_temp_path {prefix}/fastcgi;\n"
                f"  uwsgi_temp_path {prefix}/uwsgi;\n  scgi_temp_path {prefix}/scgi;\n"
                # As the file nginx is tuned, so that the two differ by the cache alone.
                f"  sendfile on;\n  tcp_nopush off;\n  tcp_nodelay on;\n"
                f"  keepalive_timeout 75s;\n  keepalive_requests 1000000;\n"
                f"  open_file_cache max=64 inactive=60s;\n  server_tokens off;\n"
                f"  include {prefix}/dealfeed.conf;\n}}\n")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    log = open(os.path.join(prefix, "nginx.log"), "wb")
    process = processes.start([nginx, "-e", "stderr", "-p", prefix, "-c", conf], cpus, stderr=log)
    wait_answering(port, "/healthz")
    return process, port


def bench_list_behind_nginx(table, notes, processes, tmp, binary, env, body, nginx_port, servers,
                            threads, cpus, nofile, duration, rounds):
    """The list through nginx's cache (deploy/nginx) in front of two replicas, beside nginx
    serving the same bytes as a file, interleaved; and how many list answers the replicas
    still gave."""
    replicas = []
    for index in range(2):
        port = free_port()
        log = open(os.path.join(tmp, f"replica-{index}.log"), "wb")
        processes.start([binary], servers, env=dict(env, HTTP_PORT=str(port)), stderr=log)
        replicas.append(port)
    for port in replicas:
        if wait_published(port, 15) != body:
            notes.append("a replica's list differs from the list server's")
    cache, cache_port = start_nginx_cache(processes, tmp, replicas, servers, nofile)
    status, headers, through = http_get(cache_port, LIST_PATH)
    if status != 200 or through != body:
        raise BenchError("nginx's cache does not answer the replicas' list")
    subjects = {"cache": cache_port, "file": nginx_port}
    for port in subjects.values():
        run_wrk(port, CACHE_CONNECTIONS, 1, threads, cpus)
    counted = lambda: sum(metric_total(p, "dealfeed_http_requests_total", route="/api/v1/topics")
                          for p in replicas)
    replica_answers = counted()
    runs = {name: [] for name in subjects}
    for round_index in range(rounds):
        order = list(subjects) if round_index % 2 == 0 else list(reversed(subjects))
        for name in order:
            runs[name].append(run_wrk(subjects[name], CACHE_CONNECTIONS, duration, threads, cpus))
    replica_answers = counted() - replica_answers
    seconds = sum(r["duration_us"] for r in runs["cache"]) / 1e6
    ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(runs["cache"], runs["file"]))
    errors = sum(r["error_count"] for rs in runs.values() for r in rs)
    if errors:
        notes.append(f"{errors} wrk errors on the list through nginx")
    table.add(f"list req/s through nginx's cache, 2 replicas, {CACHE_CONNECTIONS} connections",
              fmt_rps(median_by(runs["cache"], "rps")), fmt_rps(median_by(runs["file"], "rps")),
              f"{ratio:.2f}", rounds=[{"cache": a, "file": b}
                                      for a, b in zip(runs["cache"], runs["file"])])
    p99s = [(a["latency_us"]["p99"], b["latency_us"]["p99"])
            for a, b in zip(runs["cache"], runs["file"])]
    ours, theirs = statistics.median(p[0] for p in p99s), statistics.median(p[1] for p in p99s)
    table.add("list p99 through nginx's cache", fmt_ms(ours), fmt_ms(theirs), f"{ours / theirs:.2f}")
    table.add("list answers the replicas gave meanwhile, per second",
              f"{replica_answers / seconds:.2f}", answers=replica_answers)
    processes.stop(cache)


# ---------------------------------------------------------------- the run

def cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 4:
        servers = max(1, len(cpus) // 4)
        return cpus[:servers], cpus[servers:], True
    return cpus, cpus, False


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def fmt_rps(v):
    return f"{v:,.0f}"


def fmt_ms(us):
    return f"{us / 1000:.2f} ms"


def median_by(runs, key):
    return statistics.median(r[key] for r in runs)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, dealfeed, nginx="", ratio="", target="", met=None, **data):
        self.rows.append({"figure": name, "dealfeed": dealfeed, "nginx": nginx, "ratio": ratio,
                          "target": target, "met": met, **data})

    def print(self, out=sys.stdout):
        heads = ["figure", "dealfeed", "nginx", "ratio", "target", "met"]
        cells = [[str(r[h]) if h != "met" else {True: "yes", False: "NO", None: ""}[r["met"]]
                  for h in heads] for r in self.rows]
        widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(heads)]
        line = lambda values: "| " + " | ".join(v.ljust(w) for v, w in zip(values, widths)) + " |"
        print(line(heads), file=out)
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
        for c in cells:
            print(line(c), file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder with bin/ in it")
    parser.add_argument("--json", default=None, help="where the figures go (default BUILD/bench.json)")
    parser.add_argument("--duration", type=float, default=5, help="seconds of each measured load")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds per comparison")
    parser.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections")
    parser.add_argument("--startups", type=int, default=15, help="start-ups timed")
    parser.add_argument("--limit", type=int, default=1200, help="seconds before the harness gives up")
    parser.add_argument("--archive-topics", type=int, default=1_000_000,
                        help="synthetic topics in the store the archive searches run over")
    parser.add_argument("--archive-fill-seconds", type=int, default=150,
                        help="the longest the store's fill may take (it stops there)")
    args = parser.parse_args()

    binaries = {name: os.path.join(args.build, "bin", name)
                for name in ("dealfeed", "bench_list_server", "bench_fake_forum")}
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            raise BenchError(f"{path} is missing: build the bench targets first (make bench)")
    if not shutil.which("wrk"):
        raise BenchError("wrk is missing: run scripts/setup bench")

    def give_up(*_):
        raise BenchError(f"the whole run took longer than {args.limit} s")

    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(args.limit)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    nofile = raise_nofile(args.idle * 2 + 1000)
    servers, load, pinned = cpu_sets()
    os.sched_setaffinity(0, load)  # the harness's own sockets count as load
    load_threads = len(load)
    duration = int(args.duration) if args.duration >= 1 else 1

    processes = Processes()
    tmp = tempfile.mkdtemp(prefix="dealfeed-bench-")
    table = Table()
    meta = {
        "cpus": len(servers) + (len(load) if pinned else 0),
        "server_cpus": servers, "load_cpus": load, "pinned": pinned,
        "wrk_threads": load_threads, "duration_s": duration, "rounds": args.rounds,
        "load_average_before": os.getloadavg(),
    }
    notes = []
    try:
        forum_process = processes.start([binaries["bench_fake_forum"], "--delay",
                                         str(DETAILS_DELAY_MS), "--threads",
                                         str(max(1, len(load) // 4))],
                                        load, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        forum = forum_process.stdout.readline().decode().strip()
        if not forum.startswith("http://"):
            raise BenchError("the fake forum did not start")

        service_env = dict(os.environ, NO_COLOR="1", FORUM_API_URL=forum,
                           REDIRECT_RULES_URL=forum + "/redirects.json")

        # ---- list throughput and latency against nginx, interleaved
        list_port = free_port()
        list_log = open(os.path.join(tmp, "list_server.log"), "wb")
        list_server = processes.start([binaries["bench_list_server"], str(list_port)], servers,
                                      env=service_env, stderr=list_log)
        body = wait_published(list_port, 10)
        status, headers, _ = http_get(list_port, LIST_PATH)
        meta["list_bytes"] = len(body)
        nginx, nginx_port = start_nginx(processes, tmp, body, servers, nofile)

        subjects = {"dealfeed": list_port, "nginx": nginx_port}
        # Whose CPU each answer costs: the list server's, nginx's master and workers'.
        subject_pids = {"dealfeed": lambda: [list_server.pid],
                        "nginx": lambda: with_children(nginx.pid)}
        for port in subjects.values():  # warm both up alike
            run_wrk(port, 64, 1, load_threads, load)
        runs = {(name, c): [] for name in subjects for c in (64, 256)}
        for round_index in range(args.rounds):
            for connections in (64, 256):
                order = list(subjects) if round_index % 2 == 0 else list(reversed(subjects))
                for name in order:
                    before = sum(cpu_seconds(pid) for pid in subject_pids[name]())
                    try:
                        figures = run_wrk(subjects[name], connections, duration, load_threads, load)
                    except BenchError as e:
                        raise BenchError(f"{name} at {connections} connections: {e}")
                    cpu = sum(cpu_seconds(pid) for pid in subject_pids[name]()) - before
                    figures["cpu_per_answer_us"] = cpu / figures["requests"] * 1e6
                    runs[(name, connections)].append(figures)
        for connections in (64, 256):
            ours, theirs = runs[("dealfeed", connections)], runs[("nginx", connections)]
            ratios = [a["rps"] / b["rps"] for a, b in zip(ours, theirs)]
            errors = sum(r["error_count"] for r in ours + theirs)
            if errors:
                notes.append(f"{errors} wrk errors at {connections} connections")
            ratio = statistics.median(ratios)
            table.add(f"list req/s, {connections} connections", fmt_rps(median_by(ours, "rps")),
                      fmt_rps(median_by(theirs, "rps")), f"{ratio:.2f}", "ratio >= 1.3",
                      ratio >= 1.3, rounds=[{"dealfeed": a, "nginx": b} for a, b in zip(ours, theirs)])
            p99s = [(a["latency_us"]["p99"], b["latency_us"]["p99"]) for a, b in zip(ours, theirs)]
            ours_p99 = statistics.median(p[0] for p in p99s)
            theirs_p99 = statistics.median(p[1] for p in p99s)
            table.add(f"list p99, {connections} connections", fmt_ms(ours_p99), fmt_ms(theirs_p99),
                      f"{ours_p99 / theirs_p99:.2f}", "<= nginx", ours_p99 <= theirs_p99)
            ours_cpu = statistics.median(r["cpu_per_answer_us"] for r in ours)
            theirs_cpu = statistics.median(r["cpu_per_answer_us"] for r in theirs)
            table.add(f"list CPU per answer, {connections} connections", f"{ours_cpu:.1f} us",
                      f"{theirs_cpu:.1f} us", f"{ours_cpu / theirs_cpu:.2f}", "<= 20 us",
                      ours_cpu <= 20)

        # ---- the feeds beside the list, on the same server
        feed_throughput(table, list_port, list_server.pid, 64, duration, args.rounds,
                        load_threads, load)

        # ---- the service itself against the fake forum: idle memory and connections, details
        service_port = free_port()
        service_log = open(os.path.join(tmp, "dealfeed.log"), "wb")
        service = processes.start([binaries["dealfeed"]], servers,
                                  env=dict(service_env, HTTP_PORT=str(service_port)),
                                  stderr=service_log)
        wait_answering(service_port, LIST_PATH)
        subject, subject_port, subject_process = "dealfeed", service_port, service
        try:
            published = wait_published(service_port, 15)
            if published != body:
                notes.append("the service's published list differs from the list server's")
        except BenchError:
            # The service cannot publish yet: the list server stands in for it.
            notes.append("the service published no list: idle and start-up figures are the "
                         "list server's")
            processes.stop(service)
            subject, subject_port, subject_process = "bench_list_server", list_port, list_server
        time.sleep(0.5)
        idle_rss = rss_kib([subject_process.pid])
        table.add("idle RSS after first publication", f"{idle_rss / 1024:.1f} MiB",
                  target="<= 12 MiB", met=idle_rss <= 12 * 1024, subject=subject)

        # Before any load on the service, and against a fresh nginx: memory that
        # an earlier load freed would otherwise be counted as no cost at all.
        processes.stop(nginx)
        nginx, nginx_port = start_nginx(processes, tmp, body, servers, nofile)
        before, during, answered = idle_connections(
            subject_port, lambda: [subject_process.pid], SMALL_REQUEST_DEALFEED, args.idle, 120)
        n_before, n_during, n_answered = idle_connections(
            nginx_port, lambda: with_children(nginx.pid), SMALL_REQUEST_NGINX, args.idle, 120)
        ours = (during - before) / args.idle
        theirs = (n_during - n_before) / args.idle
        table.add(f"RSS per idle connection ({args.idle:,})", f"{ours:.2f} KiB",
                  f"{theirs:.2f} KiB", f"{ours / theirs:.2f}" if theirs > 0 else "",
                  "<= 1.5 KiB", ours <= 1.5, subject=subject)
        table.add("idle connections answered afterwards", f"{answered:,}", f"{n_answered:,}",
                  target="all", met=answered == args.idle)
        add_event_streams(table, args.build, servers, load)
        add_events_fanout(table, args.build, servers, load, subscribers=args.idle)
        add_events_through_binary(table, notes, args.build, servers, load)
        add_publication_latency(table, args.build, servers, load)
        add_alerts(table, args.build, servers, load)
        if subject == "dealfeed":
            add_list_during_alerts(table, notes, binaries["dealfeed"], service_env, published, tmp,
                                   processes, servers, load_threads, load, duration, args.rounds)
        add_board_first_load(table, service_port)

        details = None
        if subject == "dealfeed":
            listed = [t["topic_id"] for t in json.loads(published)]
            status, _, answer = http_get(service_port, f"{LIST_PATH}/{listed[0]}", timeout=5)
            if status == 200:
                # Our own load generator: wrk's per-request Lua capped it near the service's rate.
                build_targets(args.build, "bench_load_generator", "bench_fixed_answer_server")
                paths = [f"{LIST_PATH}/{i}" for i in listed]
                details = run_load_generator(args.build, service_port, DETAILS_CONNECTIONS,
                                             max(duration, 5), load, paths)
        wanted = 0.9 * DETAILS_CONNECTIONS / (DETAILS_DELAY_MS / 1000)
        if details:
            if details["error_count"]:
                notes.append(f"{details['error_count']} load generator errors on details")
            table.add(f"details req/s, {DETAILS_CONNECTIONS:,} connections, upstream "
                      f"{DETAILS_DELAY_MS} ms", fmt_rps(details["rps"]),
                      target=f">= {wanted:,.0f}", met=details["rps"] >= wanted, run=details)
            p99 = details["latency_us"]["p99"]
            table.add("details p99", fmt_ms(p99), target="<= 80 ms", met=p99 <= 80_000)
        else:
            table.add(f"details req/s, {DETAILS_CONNECTIONS:,} connections, upstream "
                      f"{DETAILS_DELAY_MS} ms", "pending", target=f">= {wanted:,.0f}")
            notes.append("details: the service does not answer a listed topic yet")
        if details:
            every = bench_shared_details(table, notes, args.build, service_port, listed, servers,
                                         load, duration)
            add_details_ceiling(table, notes, args.build, processes, servers, load, paths,
                                len(answer), every, duration)
        # The bytes the file nginx serves are the list server's; the replicas publish the same.
        bench_list_behind_nginx(table, notes, processes, tmp, binaries["dealfeed"], service_env,
                                body, nginx_port, servers, load_threads, load, nofile, duration,
                                args.rounds)

        # ---- start-up: exec to the first answered request
        times = []
        argv = [os.path.abspath(binaries[subject])]
        for _ in range(args.startups):
            port = free_port()
            env = dict(service_env, HTTP_PORT=str(port))
            if subject == "bench_list_server":
                argv = [os.path.abspath(binaries[subject]), str(port)]
            pid, start = spawn_timed(argv, env, servers)
            processes.adopt(pid)
            try:
                times.append((first_answer(port, start + 5) - start) * 1000)
            finally:
                processes.stop(pid)
        startup = statistics.median(times)
        table.add("start-up, exec to first answer", f"{startup:.1f} ms", target="<= 10 ms",
                  met=startup <= 10, subject=subject, runs_ms=times)

        # ---- start-up: exec to the first published list (the service only)
        if subject == "dealfeed":
            exec_to_first_list(table, binaries["dealfeed"], service_env, servers, processes,
                               args.startups)

        # ---- the store: writes, searches over a large one, the list beside it
        if subject == "dealfeed":
            add_archive(table, notes, args.build, binaries["dealfeed"], service_env, tmp,
                        processes, servers, load_threads, load, duration, args.rounds,
                        args.archive_topics, args.archive_fill_seconds)
        else:
            notes.append("the archive figures need the service to publish: skipped")
    finally:
        processes.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
        signal.alarm(0)

    meta["load_average_after"] = os.getloadavg()
    print(f"dealfeed bench: servers on CPUs {servers}, load on {load}"
          f"{'' if pinned else ' (not pinned: fewer than 4 CPUs)'}; wrk {load_threads} threads, "
          f"{duration} s a run, {args.rounds} interleaved rounds; list body {meta['list_bytes']:,} "
          f"bytes; load average {meta['load_average_before'][0]:.1f}")
    table.print()
    for note in notes:
        print(f"note: {note}")
    out = args.json or os.path.join(args.build, "bench.json")
    with open(out, "w") as f:
        json.dump({"meta": meta, "figures": table.rows, "notes": notes}, f, indent=2)
    print(f"figures written to {out}")


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
