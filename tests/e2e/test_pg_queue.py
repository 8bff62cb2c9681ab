# test_pg_queue.py -- queue mode on a PostgreSQL server of the test's own, through the real binary
"""Each test starts a real server (postgres.py) and the relay with "backend": "postgresql";
deliveries go to the TLS fake Bot API behind the CONNECT proxy, as in test_queue.py.

Every notification carries a job name and an execution id of its own, so that the fake can
tell which summaries reached it, in which order, and how often; a copy keeps both."""

import json
import signal
import os
import sys
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from postgres import Postgres, free_port  # noqa: E402
from relay import Relay, request  # noqa: E402
from test_admin import ADMIN, admin_get, samples, while_polled  # noqa: E402
from test_queue import GROUP, SECRET, TEMPLATE, BotApi, BotApiPeers  # noqa: E402

_next_execution = [5000]


def notification(name, execution=None, with_execution=True):
    """A notification of its own execution, unless `execution` names one."""
    doc = json.loads(json.dumps(TEMPLATE))
    doc["execution"]["job"]["name"] = name
    if execution is None:
        _next_execution[0] += 1
        execution = _next_execution[0]
    if with_execution:
        doc["execution"]["id"] = execution
        doc["executionId"] = execution
    else:
        del doc["execution"]["id"]
        doc.pop("executionId", None)
    return json.dumps(doc).encode()


def post(body):
    return request("POST", "/notify", body, timeout=30)


def burst_with(interrupt, after, names, send, threads=8):
    """Posts a notification for each of `names` (`send(name)` gives the answer) from
    `threads` threads, and calls `interrupt()` once `after` of them are answered 202.
    Returns the names answered 202 and the (name, status, body) of the others."""
    accepted, refused = [], []
    lock = threading.Lock()

    def one(name):
        r = send(name)
        with lock:
            if r.status == 202:
                accepted.append(name)
            else:
                refused.append((name, r.status, r.body))

    with ThreadPoolExecutor(threads) as pool:
        futures = [pool.submit(one, n) for n in names]
        while len(accepted) < after and not all(f.done() for f in futures):
            time.sleep(0.005)
        if len(accepted) < after:
            raise AssertionError("only %d answered 202 before the end: %r" % (len(accepted), refused[:3]))
        interrupt()
        for f in futures:
            f.result()
    return accepted, refused


def assert_start_ends(test, relay, said, secrets):
    """`relay` ends at start with status 1 and one entry, the Queue error of connecting,
    which says `said`; none of `secrets` (text) reaches its log."""
    test.assertEqual(relay.wait_exit(15), 1)
    entries = relay.entries()
    test.assertEqual(len(entries), 1, entries)
    test.assertTrue(entries[0].startswith("Queue error: connecting to "), entries)
    test.assertIn(said, entries[0])
    for secret in secrets:
        test.assertNotIn(secret.encode(), relay.log())


class PgQueueMode(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.pg = Postgres()
        self.addCleanup(self.pg.stop)
        self.relay = None

    def config(self, url=None, **extra):
        queue = {"enabled": True, "backend": "postgresql", "url": url or self.pg.url()}
        return json.dumps({"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP},
                           "queue": queue, **extra})

    def start(self, api, **extra):
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        if self.relay is not None:
            self.relay.stop()
        relay = self.relay = Relay(config=self.config(**extra), env=self.proxied_env()).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        self.addCleanup(lambda: self.assertNotIn(self.pg.password.encode(), relay.log()))
        return relay

    def api(self, **kwargs):
        api = BotApi(self.cert, self.key, **kwargs)
        self.addCleanup(api.close)
        return api

    def items(self):
        rows = self.pg.psql("SELECT id, state FROM notify_relay.items ORDER BY id;")
        return [tuple(line.split("|")) for line in rows.split("\n") if line]

    def wait_items(self, count, timeout=10):
        """The items once `count` are left: the fake's last 200 comes before its mark."""
        deadline = time.time() + timeout
        while len(self.items()) > count and time.time() < deadline:
            time.sleep(0.05)
        return self.items()

    def test_delivered_in_order_and_removed(self):
        api = self.api()
        relay = self.start(api)
        names = ["job-%d" % i for i in range(1, 7)]
        for name in names:
            r = post(notification(name))
            self.assertEqual((r.status, r.body), (202, b"Queued\n"))
        api.wait(lambda seen: len(api.delivered_names()) >= len(names))
        self.assertEqual(api.delivered_names(), names)
        self.assertEqual(self.wait_items(0), [])
        entries = relay.entries()
        self.assertIn("\U0001F4EC Notification queued for job: job-1 as item 1\n", entries)
        delivered = [e for e in entries if e.startswith("\u2705 Delivered queued item")]
        self.assertTrue(delivered and delivered[-1].endswith(" 6 for chat " + GROUP + "\n"), delivered)
        self.assertEqual(self.pg.psql("SELECT version FROM notify_relay.schema_version;"), "2\n")

    def test_a_copy_is_taken_once(self):
        relay = self.start(None)  # nothing is delivered until every copy was posted
        failure = json.loads(notification("c", 9003))
        failure["trigger"] = "failure"
        failure["status"] = "failed"
        posted = [
            notification("a", 9001), notification("a", 9001), notification("b", 9002),
            notification("a", 9001), notification("c", 9003),
            # The same execution with another trigger is another notification.
            json.dumps(failure).encode(),
            # Without an execution id nothing is a copy.
            notification("no-id", with_execution=False), notification("no-id", with_execution=False),
        ]
        for body in posted:
            r = post(body)
            self.assertEqual((r.status, r.body), (202, b"Queued\n"))
        copies = [e for e in relay.entries() if "already queued" in e]
        self.assertEqual(copies, ["\U0001F4EC Notification already queued for job: a\n"] * 2)
        self.assertEqual(len(self.items()), 6)
        # A clean stop gives the chat's turn up, so the next relay need not wait for it to run out.
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(15), 0)
        api = self.api()
        self.start(api)
        expected = ["a", "b", "c", "c", "no-id", "no-id"]
        api.wait(lambda seen: len(api.delivered_names()) >= len(expected))
        self.assertEqual(api.delivered_names(), expected)
        self.assertEqual(self.wait_items(0), [])
        # A copy that comes after its original was delivered is still known.
        self.assertEqual(post(notification("b", 9002)).status, 202)
        self.relay.wait_entry("already queued for job: b")
        self.assertEqual(self.items(), [])

    def test_a_server_restart_during_a_burst_loses_nothing_answered(self):
        api = self.api(delay=0.01)
        relay = self.start(api)
        names = ["burst-%03d" % i for i in range(200)]
        accepted, refused = burst_with(self.pg.restart, 60, names, lambda name: post(notification(name)))
        taken = set(accepted)
        api.wait(lambda seen: taken <= set(api.delivered_names()), timeout=120)
        self.assertTrue(all(status == 500 for _, status, _ in refused), refused)
        print("restart after %d accepted: %d refused" % (len(accepted), len(refused)), file=sys.stderr)
        # It goes on after the restart: what comes now is taken and delivered.
        deadline = time.time() + 40
        while post(notification("after")).status != 202 and time.time() < deadline:
            time.sleep(0.5)
        api.wait(lambda seen: "after" in api.delivered_names(), timeout=60)

    def test_the_database_away_refuses_intake_and_health_then_resumes(self):
        api = self.api()
        relay = self.start(api, admin={"listen": "127.0.0.1:%d" % ADMIN})
        self.assertEqual(post(notification("before")).status, 202)
        api.wait(lambda seen: api.delivered_names() == ["before"])
        self.assertEqual(admin_get("/healthz")[0], 200)
        metrics = admin_get("/metrics")[2]
        self.assertIn(b"# HELP notify_relay_queue_items Items in the queue database, by state.\n", metrics)
        self.pg.shutdown()
        seen = len(relay.entries())
        r = post(notification("while-away"))
        self.assertEqual((r.status, r.body), (500, b"Failed to queue notification\n"))
        self.assertTrue(any(e.startswith("Queue error: ") for e in relay.entries()[seen:]),
                        relay.entries()[seen:])
        status, _, body = admin_get("/healthz")
        self.assertEqual(status, 503, body)
        self.assertTrue(body.startswith(b"the queue database cannot be written: "), body)
        self.pg.start()
        # Back within the longest pause between tries.
        deadline = time.time() + 40
        while post(notification("back")).status != 202:
            self.assertLess(time.time(), deadline, relay.entries()[-5:])
            time.sleep(0.5)
        api.wait(lambda seen: api.delivered_names()[-1:] == ["back"], timeout=30)
        self.assertNotIn("while-away", api.delivered_names())
        self.assertEqual(admin_get("/healthz")[0], 200)
        relay.wait_entry("The queue database is back")

    def test_a_commit_that_waits_for_a_standby_that_is_gone(self):
        """Every commit waits for a standby that does not exist. Intake answers within
        Rundeck's 15 s, the admin routes at once, and once the standby is no longer
        asked for, what was committed meanwhile is delivered, once."""
        api = self.api()
        relay = self.start(api, admin={"listen": "127.0.0.1:%d" % ADMIN})
        self.assertEqual(post(notification("before")).status, 202)
        api.wait(lambda seen: api.delivered_names() == ["before"])
        self.pg.psql("ALTER SYSTEM SET synchronous_standby_names = 'gone';\nSELECT pg_reload_conf();")
        executions = {}

        def intake():
            answers = {}
            for i in range(4):
                name = "stuck-%d" % i
                executions[name] = _next_execution[0] + 1
                started = time.monotonic()
                r = post(notification(name))
                answers[name] = (time.monotonic() - started, r.status, r.body)
            return answers

        answers, polled = while_polled(("/healthz", "/metrics"), intake, threads=4)
        print("intake while every commit waits: %s" % ", ".join(
            "%.2f s (%d)" % (took, status) for took, status, _ in answers.values()), file=sys.stderr)
        for name, (took, status, body) in answers.items():
            self.assertLess(took, 15, name)
            self.assertIn((status, body), [(202, b"Queued\n"), (500, b"Failed to queue notification\n")])
        times = sorted(took for _, took, _ in polled)
        print("admin routes while every commit waits: %d answers, median %.3f s, 99th %.3f s, "
              "slowest %.3f s" % (len(times), times[len(times) // 2], times[len(times) * 99 // 100],
                                  times[-1]), file=sys.stderr)
        self.assertLess(times[-1], 1.0)
        # A store whose commits do not end is not healthy, and the figure says so too.
        self.assertEqual({status for path, _, status in polled if path == "/healthz"} - {200}, {503})
        self.assertTrue(any(e.startswith("Queue error: commit: ") for e in relay.entries()),
                        relay.entries()[-5:])

        self.pg.psql("ALTER SYSTEM RESET synchronous_standby_names;\nSELECT pg_reload_conf();")
        keys = self.pg.psql("SELECT execution_key FROM notify_relay.intake_keys;").split()
        stood = {name for name, execution in executions.items() if str(execution) in keys}
        accepted = {name for name, (_, status, _) in answers.items() if status == 202}
        self.assertLessEqual(accepted, stood, "a 202 for a notification that was not kept")
        api.wait(lambda seen: set(api.delivered_names()) >= stood, timeout=90)
        self.assertEqual(self.wait_items(0, timeout=30), [])
        delivered = api.delivered_names()
        self.assertEqual(sorted(delivered), sorted(["before"] + list(stood)), "each once")
        self.assertEqual(admin_get("/healthz")[0], 200)

    def test_the_writable_figure_says_what_the_health_check_says(self):
        api = self.api()
        self.start(api, admin={"listen": "127.0.0.1:%d" % ADMIN})
        self.assertEqual(post(notification("before")).status, 202)
        api.wait(lambda seen: api.delivered_names() == ["before"])
        self.pg.shutdown()
        seen = []
        for _ in range(5):
            status = admin_get("/healthz")[0]
            writable = samples(admin_get("/metrics")[2])[("notify_relay_queue_writable", ())]
            seen.append((status, writable))
            time.sleep(1)
        self.assertEqual(seen, [(503, 0)] * 5)
        self.pg.start()

    def test_a_start_that_cannot_use_the_database_ends(self):
        wrong = "wrong-" + self.pg.password
        cases = [
            ("wrong password", "postgresql://notify_relay:%s@127.0.0.1:%d/rundeck"
             % (urllib.parse.quote(wrong, safe=""), self.pg.port), "password authentication failed"),
            ("nobody listens", "postgresql://notify_relay:%s@127.0.0.1:%d/rundeck?connect_timeout=5"
             % (urllib.parse.quote(self.pg.password, safe=""), free_port()), "Connection refused"),
            ("no such database", self.pg.url(password=True, database="nothing"), "does not exist"),
        ]
        for what, url, said in cases:
            with self.subTest(what), Relay(config=self.config(url)) as relay:
                assert_start_ends(self, relay, said,
                                  (wrong, self.pg.password, urllib.parse.quote(self.pg.password, safe="")))

    def test_a_newer_schema_is_refused_and_an_older_one_kept(self):
        self.start(self.api())
        self.assertEqual(post(notification("kept")).status, 202)
        self.relay.stop()
        self.pg.psql("UPDATE notify_relay.schema_version SET version = 3;")
        with Relay(config=self.config()) as relay:
            self.assertEqual(relay.wait_exit(15), 1)
            self.assertEqual(len(relay.entries()), 1, relay.entries())
            self.assertIn("Queue error: ", relay.entries()[0])
            self.assertIn("the schema notify_relay is of a newer version (3) than this relay knows (2)",
                          relay.entries()[0])
        # A schema of the first version, as the relays before turns per chat left it, is brought up.
        self.pg.psql("DROP TABLE notify_relay.chat_leases; DROP SEQUENCE notify_relay.turns;"
                     " UPDATE notify_relay.schema_version SET version = 1;")
        api = self.api()
        self.start(api)
        api.wait(lambda seen: api.delivered_names() == ["kept"])
        self.assertEqual(self.pg.psql("SELECT version FROM notify_relay.schema_version;"), "2\n")

    def test_without_backend_the_file_is_used(self):
        api = self.api()
        for queue in ({"enabled": True}, {"enabled": True, "backend": "sqlite", "url": self.pg.url()}):
            with self.subTest(queue), Relay(config=json.dumps(
                    {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP},
                     "queue": queue}), env=self.proxied_env()) as relay:
                self.proxy.backend = ("127.0.0.1", api.port)
                relay.wait_serving()
                self.assertEqual(post(notification("file")).status, 202)
                relay.wait_entry("Delivered queued item 1")
                self.assertTrue(os.path.exists(os.path.join(relay.dir, "queue.db")))
        self.assertEqual(self.pg.psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'notify_relay';"),
                         "0\n")


if __name__ == "__main__":
    unittest.main()
