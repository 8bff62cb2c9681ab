# queue.py -- queue mode's figures, on the SQLite file and on a PostgreSQL server side by side
"""Queue mode's figures: a burst into the queue, a flood-limited group, SIGKILL during a
burst, and a large backlog while the Bot API is down. Each figure runs on every backend in
turn, one right after the other, and the summary is one table with a column for each.

The PostgreSQL backend is a server of the script's own (tests/e2e/postgres.py, fsync on),
stopped by its PID at the end; its schema is dropped before each figure, so no figure sees
another's items.

Run as root from the repository root inside a private network namespace:
    tests/e2e/isolated python3 bench/queue.py
Knobs: BURST (500), KILL_BURST (1000), KILL_AFTER (one SIGKILL this many seconds into the burst,
instead of one as its first answers come and one as its first delivery goes out), BACKLOG (100000), INTAKE_CONNECTIONS (64),
FIGURES (burst,sigkill,backlog,flood), BACKENDS (sqlite,postgresql).
"""

import itertools
import json
import re
import os
import select
import selectors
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
TOKEN = "123456:bench-token-never-logged"
OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"


def _body_template():
    doc = json.loads(relay_mod.fixture("rundeck-success.json"))
    doc["execution"]["job"]["name"] = "\x00name"
    doc["execution"]["id"] = doc["executionId"] = 987654321
    return json.dumps(doc)


BODY = _body_template()
# Each notification is an execution of its own: a PostgreSQL queue takes a second one of the
# same execution and trigger as a copy and stores nothing.
_executions = itertools.count(1)


def notification(name):
    body = (BODY.replace('"\\u0000name"', json.dumps(name))
            .replace("987654321", str(next(_executions))).encode())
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


def status_of(answer):
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0


def burst(names, port=relay_mod.PORT, statuses=None):
    """Opens one connection per notification, sends them all, and returns (seconds from the
    first byte sent to the last answer read, the statuses). `statuses`, when given, is filled
    as the answers come, for a watcher in another thread."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in names]
    start = time.monotonic()
    for s, name in zip(socks, names):
        try:
            s.sendall(notification(name))
        except OSError:  # the relay was killed mid-burst
            pass
    statuses = {} if statuses is None else statuses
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
                statuses[name] = status_of(buf)
                del pending[fd]
                s.close()
            else:
                pending[fd] = (s, name, buf)
    return time.monotonic() - start, statuses


def intake(count, prefix, connections, port=relay_mod.PORT):
    """Posts `count` notifications over `connections` keep-alive connections, each sending its
    next once its last is answered, so the relay is never more than `connections` ahead.
    Returns (seconds from the first byte sent to the last answer read, count by status)."""
    names = ("%s-%06d" % (prefix, i) for i in range(count))
    statuses = {}
    poller = selectors.DefaultSelector()
    sent = 0
    start = time.monotonic()
    for _ in range(min(connections, count)):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(notification(next(names)))
        sent += 1
        poller.register(s, selectors.EVENT_READ, [b""])
    while poller.get_map():
        events = poller.select(30)
        if not events:
            break
        for key, _ in events:
            s, held = key.fileobj, key.data
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            held[0] += chunk
            if chunk and not complete(held[0]):
                continue
            status = status_of(held[0]) if chunk else 0
            statuses[status] = statuses.get(status, 0) + 1
            held[0] = b""
            if chunk and sent < count:
                s.sendall(notification(next(names)))
                sent += 1
            else:
                poller.unregister(s)
                s.close()
    for key in list(poller.get_map().values()):
        key.fileobj.close()
    return time.monotonic() - start, statuses


class BenchRelay(relay_mod.Relay):
    """A relay whose log is checked, once it stops, for the secrets it was given."""

    secrets = ()

    def stop(self):
        super().stop()
        for secret in self.secrets:
            if secret.encode() in self.final_log:
                raise AssertionError("a secret reached the relay's log")


class Setup:
    def __init__(self):
        self.ca = TestCA()
        self.proxy = ConnectProxy()
        self.env = {"HTTPS_PROXY": self.proxy.url, "https_proxy": "", "NO_PROXY": "", "no_proxy": "",
                    "SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": self.ca.dir}

    def relay(self, backend, fake, workdir, traced=None, chat=PRIVATE):
        self.proxy.backend = ("127.0.0.1", fake.port) if fake else None
        config = json.dumps({"telegram": {"enabled": True, "bot_token": TOKEN, "chat_id": chat},
                             "queue": backend.queue()})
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
            relay = BenchRelay(config=config, env=self.env, workdir=workdir)
            relay.secrets = (TOKEN,) + backend.secrets
            return relay.wait_serving()
        finally:
            relay_mod.BINARY = binary


def stop_traced(relay):
    """Kills the relay under strace first, so that strace writes out and ends by itself."""
    for child in open("/proc/%d/task/%d/children" % (relay.proc.pid, relay.proc.pid)).read().split():
        os.kill(int(child), signal.SIGKILL)
    relay.proc.wait(timeout=10)
    relay.stop()


class FileSyncs:
    """The syncs of a relay on the queue file, counted by strace from its start to its end."""

    def __init__(self, work):
        self.trace = os.path.join(work, "syncs.txt")

    def begin(self):
        pass

    def end(self, relay):
        stop_traced(relay)
        with open(self.trace) as f:
            syncs = sum(1 for line in f if "fsync(" in line or "fdatasync(" in line)
        return "%d fsyncs (strace on the relay)" % syncs


class ServerCommits:
    """Commits in the relay's database and WAL syncs of the server, from the server's own
    statistics: taken before the burst and after the relay's session has ended, since a
    session hands its counts over at the latest when it ends."""

    trace = None

    def __init__(self, pg):
        self.pg = pg

    def _counts(self):
        row = self.pg.psql("SELECT (SELECT xact_commit FROM pg_stat_database WHERE datname = 'rundeck'), "
                           "wal_sync, wal_write FROM pg_stat_wal;", database="postgres")
        return [int(v) for v in row.strip().split("|")]

    def begin(self):
        self.before = self._counts()

    def end(self, relay):
        relay.stop()
        wait_for(lambda: self.pg.psql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'notify_relay';",
                                      database="postgres").strip() == "0", 10)
        commits, syncs, writes = (a - b for a, b in zip(self._counts(), self.before))
        return "%d commits, %d WAL syncs, %d WAL writes (pg_stat_database, pg_stat_wal)" % (commits, syncs, writes)


class FileBackend:
    """The default: the queue file in the relay's working directory, which is new for each run."""

    name = "sqlite"
    secrets = ()

    def queue(self):
        return {"enabled": True}

    def fresh(self):
        pass

    def waiting(self, work):
        db = sqlite3.connect(os.path.join(work, "queue.db"))
        try:
            return db.execute("SELECT count(*) FROM items").fetchone()[0]
        finally:
            db.close()

    def intake_counter(self, work):
        return FileSyncs(work)

    def server_cpu(self):
        return None  # the file's work is done in the relay's own threads

    def close(self):
        pass


class ServerBackend:
    """A PostgreSQL server of the script's own, with fsync on, as a production server runs."""

    name = "postgresql"

    def __init__(self):
        from postgres import Postgres
        self.pg = Postgres(fsync=True)
        self.secrets = (self.pg.password,)

    def queue(self):
        return {"enabled": True, "backend": "postgresql", "url": self.pg.url()}

    def fresh(self):
        # The relay makes the schema again at its start.
        self.pg.psql("DROP SCHEMA IF EXISTS notify_relay CASCADE;")

    def waiting(self, work):
        return int(self.pg.psql("SELECT count(*) FROM notify_relay.items;"))

    def intake_counter(self, work):
        return ServerCommits(self.pg)

    def server_cpu(self):
        """CPU seconds of the server's sessions for the relay so far."""
        pids = self.pg.psql("SELECT pid FROM pg_stat_activity WHERE usename = 'notify_relay';",
                            database="postgres").split()
        return sum(common.process_cpu_seconds(int(pid)) for pid in pids)

    def close(self):
        self.pg.stop()


BACKENDS = {"sqlite": FileBackend, "postgresql": ServerBackend}


def queue_order(relay):
    """Job names in the order the relay stored them, from its log."""
    found = re.findall(r"Notification queued for job: (\S+) as item (\d+)", relay.log().decode("utf-8", "replace"))
    return [name for name, _ in sorted(found, key=lambda f: int(f[1]))]


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def figure_burst(setup, backend, count):
    """Rows of the figure: a burst delivered to a fake answering at once, then the same burst
    with the Bot API down, so that only the burst's own writes are counted."""
    rows = []
    for counting in (False, True):
        backend.fresh()
        work = tempfile.mkdtemp(prefix="bench-queue-")
        fake = None if counting else Fake(setup.ca)
        counter = backend.intake_counter(work) if counting else None
        relay = setup.relay(backend, fake, work, counter.trace if counter else None)
        if counter:
            counter.begin()
        names = ["burst-%04d" % i for i in range(count)]
        seconds, statuses = burst(names)
        accepted = sum(1 for s in statuses.values() if s == 202)
        if counting:
            rows.append(("burst of %d: writes for it (Bot API down)" % count, counter.end(relay)))
        else:
            delivered = wait_for(lambda: len(fake.taken) >= accepted, 120)
            in_order = fake.taken == queue_order(relay)
            relay.stop()
            rows.append(("burst of %d: answered 202, time to the last answer" % count,
                         "%d in %.3f s" % (accepted, seconds)))
            rows.append(("burst of %d: all delivered, in queue order, requests to the Bot API" % count,
                         "%s, %s, %d" % (delivered, in_order, len(fake.reached))))
        shutil.rmtree(work, True)
    return rows


def figure_flood_limited_group(setup, backend, count):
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

    backend.fresh()
    work = tempfile.mkdtemp(prefix="bench-queue-")
    fake = Fake(setup.ca, decide)
    relay = setup.relay(backend, fake, work, chat=GROUP)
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
    return [("%d into one group, fake enforcing 20 per 60 s: all delivered, in queue order" % count,
             "%s in %.0f s, %s" % (done, took, in_order)),
            ("%d into one group: requests, answered 429" % count, "%d, %d" % (requests, retried))]


def figure_sigkill(setup, backend, count):
    """SIGKILL at two moments of a burst, each followed by a restart. The moments are events,
    not times: the backends reach them at different times (the server's first commit of a
    burst comes later than the file's, and then answers hundreds at once). KILL_AFTER, when
    set, is one fixed moment instead."""
    if "KILL_AFTER" in os.environ:
        after = float(os.environ["KILL_AFTER"])
        moments = [("%.3f s into it" % after, lambda fake, statuses, started: time.monotonic() - started >= after)]
    else:
        moments = [
            # Some are answered, the rest still being stored.
            ("as its first 202s come back", lambda fake, statuses, started: 202 in list(statuses.values())),
            # The first delivery is at the fake, its 200 not yet marked.
            ("as its first delivery reaches the Bot API", lambda fake, statuses, started: bool(fake.reached)),
        ]
    rows = []
    for moment, due in moments:
        rows.extend(sigkill_once(setup, backend, count, moment, due))
    return rows


def sigkill_once(setup, backend, count, moment, due):
    backend.fresh()
    work = tempfile.mkdtemp(prefix="bench-queue-")
    fake = Fake(setup.ca)
    relay = setup.relay(backend, fake, work)
    names = ["kill-%04d" % i for i in range(count)]
    statuses = {}
    t = threading.Thread(target=burst, args=(names, relay_mod.PORT, statuses))
    started = time.monotonic()
    t.start()
    wait_for(lambda: due(fake, statuses, started), 30, 0.001)
    relay.proc.send_signal(signal.SIGKILL)
    killed = time.monotonic() - started
    t.join()
    relay.stop()
    accepted = [n for n, s in statuses.items() if s == 202]
    relay = setup.relay(backend, fake, work)
    # Stored but never answered, an item is delivered all the same; the figures wait for those too.
    wait_for(lambda: set(accepted) <= set(fake.taken) and backend.waiting(work) == 0, 300, 0.5)
    relay.stop()
    lost = set(accepted) - set(fake.taken)
    still_queued = backend.waiting(work)
    duplicates = len(fake.taken) - len(set(fake.taken))
    shutil.rmtree(work, True)
    return [("SIGKILL %s, burst of %d, restart: answered 202 / delivered / lost / duplicates" % (moment, count),
             "%d / %d / %d / %d" % (len(accepted), len(set(fake.taken)), len(lost), duplicates)),
            ("SIGKILL %s: killed after, items still queued once all were delivered" % moment,
             "%.3f s, %d" % (killed, still_queued))]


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


def memory(relay):
    status = common.proc_status(relay.proc.pid)
    return "%.1f MB (peak %.1f MB)" % (status["VmRSS"] / 1024, status["VmHWM"] / 1024)


def figure_backlog(setup, backend, count):
    """The relay takes a backlog in through /notify while the Bot API cannot be reached, then
    starts again on top of it, as after an outage that outlasted a restart."""
    connections = int(os.environ.get("INTAKE_CONNECTIONS", 64))
    backend.fresh()
    work = tempfile.mkdtemp(prefix="bench-queue-")
    relay = setup.relay(backend, None, work)
    empty = latency_ms()
    cpu = common.process_cpu_seconds(relay.proc.pid), backend.server_cpu()
    seconds, statuses = intake(count, "backlog", connections)
    relay_us = (common.process_cpu_seconds(relay.proc.pid) - cpu[0]) * 1e6 / count
    server_us = (backend.server_cpu() - cpu[1]) * 1e6 / count if cpu[1] is not None else None
    time.sleep(5)
    after_intake = memory(relay)
    relay.stop()
    waiting = backend.waiting(work)
    start = time.monotonic()
    relay = setup.relay(backend, None, work)
    serving = time.monotonic() - start
    time.sleep(5)
    loaded = latency_ms()
    after_restart = memory(relay)
    relay.stop()
    shutil.rmtree(work, True)
    answered = statuses.get(202, 0)
    others = ", ".join("%d answered %s" % (n, s) for s, n in sorted(statuses.items()) if s != 202)
    return [("backlog of %d, Bot API down: taken in over %d connections" % (count, connections),
             "%d answered 202 in %.1f s (%.0f a second)%s" % (answered, seconds, answered / seconds,
                                                           "; " + others if others else "")),
            ("backlog: CPU per notification taken in, relay + database server",
             "%.0f µs" % relay_us + (" + %.0f µs" % server_us if server_us is not None else "")),
            ("backlog: items in the queue after the intake (and the 300 timed before it)", str(waiting)),
            ("backlog: relay RSS 5 s after the intake", after_intake),
            ("backlog: restart on it, serving after", "%.2f s" % serving),
            ("backlog: relay RSS 5 s after the restart", after_restart),
            ("backlog: /notify p50 on one connection, on the backlog vs empty",
             "%.2f vs %.2f ms" % (loaded, empty))]


def table(rows, names):
    """The figures as one Markdown table, a column for each backend."""
    widths = [max(len(r[0]) for r in rows)] + [max([len(n)] + [len(r[1].get(n, "")) for r in rows])
                                               for n in names]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(["figure"] + names, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for label, values in rows:
        cells = [label] + [values.get(n, "") for n in names]
        lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
    return "\n".join(lines)


def main():
    setup = Setup()
    figures = {
        "burst": lambda b: figure_burst(setup, b, int(os.environ.get("BURST", 500))),
        "sigkill": lambda b: figure_sigkill(setup, b, int(os.environ.get("KILL_BURST", 1000))),
        "backlog": lambda b: figure_backlog(setup, b, int(os.environ.get("BACKLOG", 100000))),
        "flood": lambda b: figure_flood_limited_group(setup, b, int(os.environ.get("BURST", 500))),
    }
    chosen = os.environ.get("FIGURES", ",".join(figures)).split(",")
    names = os.environ.get("BACKENDS", ",".join(BACKENDS)).split(",")
    backends = []
    rows = {}  # label -> {backend name: value}, in the order first reported
    loads = {}
    try:
        for name in names:
            backends.append(BACKENDS[name]())
        for figure in chosen:
            for backend in backends:
                load = os.getloadavg()[0]
                for label, value in figures[figure](backend):
                    rows.setdefault(label, {})[backend.name] = value
                    print("%s: %s: %s" % (backend.name, label, value), flush=True)
                loads.setdefault(backend.name, []).extend([load, os.getloadavg()[0]])
    finally:
        for backend in backends:
            backend.close()
    rows = list(rows.items())
    rows.append(("load average (1 min) at each figure's start and end",
                 {n: "%.2f–%.2f" % (min(l), max(l)) for n, l in loads.items()}))
    print()
    print(table(rows, names))


if __name__ == "__main__":
    main()
