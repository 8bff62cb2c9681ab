"""Queue mode's figures: a burst into the queue, a flood-limited group, SIGKILL during a
burst, and a large backlog while the Bot API is down.

Run as root from the repository root inside a private network namespace:
    tests/e2e/isolated python3 bench/queue.py
Knobs: BURST (500), KILL_BURST (1000), BACKLOG (100000), FIGURES (burst,sigkill,backlog,flood).
"""

import json
import re
import os
import select
import shutil
import signal
import socket
import sqlite3
import stat
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402,F401  (points the relay module at the Release binary)
import relay as relay_mod  # noqa: E402
from peers import BOT_HOST, ConnectProxy, ScriptedFake, TestCA  # noqa: E402

GROUP = "-1001234567890"
PRIVATE = "123456789"  # one request a second, three times a group's pace
TEMPLATE = json.loads(relay_mod.fixture("rundeck-success.json"))
OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"


def notification(name):
    doc = json.loads(json.dumps(TEMPLATE))
    doc["execution"]["job"]["name"] = name
    body = json.dumps(doc).encode()
    return (b"POST /notify HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def names_in(text):
    return [l[len("\U0001F477 *Job:* "):] for l in text.split("\n") if l.startswith("\U0001F477 *Job:* ")]


class Fake:
    """A TLS fake Bot API that records the job names it took, in order."""

    def __init__(self, ca, decide=None):
        cert, key = ca.leaf(BOT_HOST)
        self.taken = []   # names answered 200, in order
        self.reached = []  # (monotonic time, names) of every request
        self.answers = {}
        self.decide = decide or (lambda names: OK)
        self.lock = threading.Lock()
        self.fake = ScriptedFake(cert, key, self._script)
        self.port = self.fake.port

    def _script(self, n, method, path):
        body = json.loads(self.fake.requests[n - 1].split(b"\r\n\r\n", 1)[1])
        names = names_in(body["text"])
        with self.lock:
            self.reached.append((time.monotonic(), names))
            reply = self.decide(names)
            if reply.startswith(b"HTTP/1.1 200"):
                self.taken.extend(names)
            return reply


def complete(answer):
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


def burst(names, port=relay_mod.PORT):
    """Opens one connection per notification, sends them all, and returns (seconds from the
    first byte sent to the last answer read, the statuses)."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in names]
    start = time.monotonic()
    for s, name in zip(socks, names):
        try:
            s.sendall(notification(name))
        except OSError:  # the relay was killed mid-burst
            pass
    statuses = {}
    pending = {s.fileno(): (s, name, b"") for s, name in zip(socks, names)}
    while pending:
        ready, _, _ = select.select(list(pending), [], [], 30)
        if not ready:
            break
        for fd in ready:
            s, name, buf = pending[fd]
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            buf += chunk
            if not chunk or complete(buf):
                statuses[name] = int(buf.split(b" ")[1]) if buf.startswith(b"HTTP/1.1 ") else 0
                del pending[fd]
                s.close()
            else:
                pending[fd] = (s, name, buf)
    return time.monotonic() - start, statuses


class Setup:
    def __init__(self):
        self.ca = TestCA()
        self.proxy = ConnectProxy()
        self.env = {"HTTPS_PROXY": self.proxy.url, "https_proxy": "", "NO_PROXY": "", "no_proxy": "",
                    "SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": self.ca.dir}

    def relay(self, fake, workdir, traced=None, chat=PRIVATE):
        self.proxy.backend = ("127.0.0.1", fake.port) if fake else None
        config = json.dumps({"telegram": {"enabled": True, "bot_token": "bench", "chat_id": chat},
                             "queue": {"enabled": True}})
        binary = relay_mod.BINARY
        if traced:
            # Only the sync calls stop the relay, thanks to the seccomp filter.
            wrapper = os.path.join(workdir, "traced.sh")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec strace -f -qq --seccomp-bpf -e trace=fsync,fdatasync -o "%s" "%s"\n'
                        % (traced, os.path.abspath(relay_mod.BINARY)))
            os.chmod(wrapper, stat.S_IRWXU)
            relay_mod.BINARY = wrapper
        try:
            return relay_mod.Relay(config=config, env=self.env, workdir=workdir).wait_serving()
        finally:
            relay_mod.BINARY = binary


def queue_order(relay):
    """Job names in the order the relay stored them, from its log."""
    found = re.findall(r"Notification queued for job: (\S+) as item (\d+)", relay.log().decode("utf-8", "replace"))
    return [name for name, _ in sorted(found, key=lambda f: int(f[1]))]


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def stop_traced(relay):
    """Kills the relay under strace first, so that strace writes out and ends by itself."""
    for child in open("/proc/%d/task/%d/children" % (relay.proc.pid, relay.proc.pid)).read().split():
        os.kill(int(child), signal.SIGKILL)
    relay.proc.wait(timeout=10)
    relay.stop()


def figure_burst(setup, count):
    times, syncs = [], None
    for traced in (False, True):
        work = tempfile.mkdtemp(prefix="bench-queue-")
        # Traced, the Bot API is down, so that only the burst's own writes are counted.
        fake = None if traced else Fake(setup.ca)
        trace = os.path.join(work, "syncs.txt") if traced else None
        relay = setup.relay(fake, work, trace)
        names = ["burst-%04d" % i for i in range(count)]
        seconds, statuses = burst(names)
        accepted = sum(1 for s in statuses.values() if s == 202)
        if traced:
            stop_traced(relay)
            with open(trace) as f:
                syncs = sum(1 for line in f if "fsync(" in line or "fdatasync(" in line)
        else:
            delivered = wait_for(lambda: len(fake.taken) >= accepted, 120)
            in_order = fake.taken == queue_order(relay)
            relay.stop()
            times.append(seconds)
            print("burst of %d into the queue: %d answered 202 in %.3f s; all delivered: %s, in order: %s, "
                  "%d requests to the Bot API" % (count, accepted, seconds, delivered, in_order, len(fake.reached)))
        shutil.rmtree(work, True)
    print("fsyncs for the burst of %d (under strace, Bot API down): %d" % (count, syncs))


def figure_flood_limited_group(setup, count):
    window = []

    def decide(names):
        now = time.monotonic()
        while window and window[0] <= now - 60:
            window.pop(0)
        if len(window) >= 20:
            wait = int(window[0] + 60 - now) + 1
            body = json.dumps({"ok": False, "error_code": 429, "description": "Too Many Requests: retry after %d"
                               % wait, "parameters": {"retry_after": wait}}).encode()
            return (b"HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                    % len(body)) + body
        window.append(now)
        return OK

    work = tempfile.mkdtemp(prefix="bench-queue-")
    fake = Fake(setup.ca, decide)
    relay = setup.relay(fake, work, chat=GROUP)
    names = ["flood-%04d" % i for i in range(count)]
    start = time.monotonic()
    _, statuses = burst(names)
    accepted = sum(1 for s in statuses.values() if s == 202)
    done = wait_for(lambda: len(fake.taken) >= accepted, 240)
    took = time.monotonic() - start
    requests = len(fake.reached)
    log = relay.log().decode("utf-8", "replace")
    retried = log.count("\U0001F501 Delivery of")
    in_order = fake.taken == queue_order(relay)
    relay.stop()
    shutil.rmtree(work, True)
    print("%d into one group, fake enforcing 20 per 60 s: all delivered: %s in %.0f s, in order: %s, "
          "%d requests, %d answered 429" % (accepted, done, took, in_order, requests,
                                           retried))


def figure_sigkill(setup, count):
    work = tempfile.mkdtemp(prefix="bench-queue-")
    fake = Fake(setup.ca)
    relay = setup.relay(fake, work)
    names = ["kill-%04d" % i for i in range(count)]
    statuses = {}

    def run():
        statuses.update(burst(names)[1])

    t = threading.Thread(target=run)
    t.start()
    # While the burst is still being answered and the first deliveries are going out.
    time.sleep(float(os.environ.get("KILL_AFTER", 0.05)))
    relay.proc.send_signal(signal.SIGKILL)
    t.join()
    relay.stop()
    accepted = [n for n, s in statuses.items() if s == 202]
    relay = setup.relay(fake, work)
    wait_for(lambda: set(accepted) <= set(fake.taken), 300)
    relay.stop()
    lost = set(accepted) - set(fake.taken)
    db = sqlite3.connect(os.path.join(work, "queue.db"))
    still_queued = db.execute("SELECT count(*) FROM items").fetchone()[0]
    db.close()
    duplicates = len(fake.taken) - len(set(fake.taken))
    shutil.rmtree(work, True)
    print("SIGKILL during a burst of %d: %d answered 202, %d not delivered (%d still in the file), "
          "%d delivered twice" % (count, len(accepted), len(lost), still_queued, duplicates))


def latency_ms(count=300):
    s = socket.create_connection(("127.0.0.1", relay_mod.PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = relay_mod.Reader(s)
    times = []
    for i in range(count):
        start = time.monotonic()
        s.sendall(notification("latency-%d" % i))
        r = reader.response()
        times.append((time.monotonic() - start) * 1000)
        assert r.status == 202, r.status
    s.close()
    return sorted(times)[len(times) // 2]


def figure_backlog(setup, count):
    work = tempfile.mkdtemp(prefix="bench-queue-")
    relay = setup.relay(None, work)  # the Bot API cannot be reached
    empty = latency_ms()
    relay.stop()
    db = sqlite3.connect(os.path.join(work, "queue.db"))
    summary = "\U0001F4E2 *Rundeck Job Notification*\n" + "x" * 300
    now = int(time.time())
    db.executemany("INSERT INTO items (chat_id, trigger, text, queued_at) VALUES (?, 'success', ?, ?)",
                   ((GROUP, summary + str(i), now) for i in range(count)))
    db.commit()
    db.close()
    relay = setup.relay(None, work)
    time.sleep(5)
    loaded = latency_ms()
    status = common.proc_status(relay.proc.pid)
    relay.stop()
    shutil.rmtree(work, True)
    print("backlog of %d, Bot API down: RSS %.1f MB (peak %.1f MB); /notify p50 %.2f ms vs %.2f ms "
          "with an empty queue" % (count, status["VmRSS"] / 1024, status["VmHWM"] / 1024, loaded, empty))


def main():
    setup = Setup()
    figures = {
        "burst": lambda: figure_burst(setup, int(os.environ.get("BURST", 500))),
        "sigkill": lambda: figure_sigkill(setup, int(os.environ.get("KILL_BURST", 1000))),
        "backlog": lambda: figure_backlog(setup, int(os.environ.get("BACKLOG", 100000))),
        "flood": lambda: figure_flood_limited_group(setup, int(os.environ.get("BURST", 500))),
    }
    for name in os.environ.get("FIGURES", ",".join(figures)).split(","):
        figures[name]()


if __name__ == "__main__":
    main()
