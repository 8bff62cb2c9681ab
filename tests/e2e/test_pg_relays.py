# test_pg_relays.py -- two relays sharing one PostgreSQL queue, each in a network namespace of its own
"""Relays A and B run the real binary on the same config.json, each in a namespace of its own
(netns.py: port 8181 is fixed), both reaching one PostgreSQL server (postgres.py) and, through
the CONNECT proxy, one TLS fake Bot API at the address 10.77.1.1 of the test's namespace.

As Rundeck does with two webhook URLs, a notification may reach both relays: the copy is
stored once. Whichever relay stored a notification, the chat is delivered one request at a
time, within one pace for the group, and a relay that dies leaves its chat to the other.

Every notification carries a job name and an execution id of its own (test_pg_queue.py), so
that the fake can tell which summaries reached it, when, and how often."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from netns import RelayNetwork  # noqa: E402
from postgres import Postgres, free_port  # noqa: E402
from relay import Relay, request  # noqa: E402
from test_pg_queue import assert_start_ends, burst_with, notification  # noqa: E402
from test_one_message import ON, document, summary  # noqa: E402
from test_queue import GROUP, SECRET, BotApi, BotApiPeers, ChatsBotApi, job_names  # noqa: E402

QUEUED = "\U0001F4EC Notification queued for job: "
COPY = "\U0001F4EC Notification already queued for job: "
OPS = "-1009999999999"
PACING_LOCK = 0x4E524C50  # the advisory lock a relay takes to count a send slot
HOLDER = "lock-holder"  # the application_name of the session that holds a lock


class LanesBotApi(BotApi):
    """The fake Bot API, holding each answer `hold` seconds and counting the requests in
    flight for each chat_id, so that two relays sending into one chat at once show."""

    def __init__(self, cert, key, hold=0.0, **kwargs):
        self.hold = hold
        self.in_flight_by_chat = {}
        self.most_in_flight_by_chat = {}
        super().__init__(cert, key, **kwargs)

    def answer(self, n, body, path):
        chat = body.get("chat_id")
        with self.lock:
            self.in_flight_by_chat[chat] = self.in_flight_by_chat.get(chat, 0) + 1
            self.most_in_flight_by_chat[chat] = max(self.most_in_flight_by_chat.get(chat, 0),
                                                    self.in_flight_by_chat[chat])
        try:
            if self.hold:
                time.sleep(self.hold)
            return super().answer(n, body, path)
        finally:
            with self.lock:
                self.in_flight_by_chat[chat] -= 1

    def reached(self, until=None):
        """Job names of every request that arrived (by `until`, a monotonic time), answered or not."""
        with self.lock:
            return [n for e in self.seen if until is None or e["at"] <= until
                    for n in job_names(e["body"]["text"])]


_executions = [9000]


def fresh_execution():
    """An execution id that no other notification of this suite has."""
    _executions[0] += 1
    return _executions[0]


def post(relay, body, timeout=30):
    return request("POST", "/notify", body, host=relay.host, timeout=timeout)


class PgRelays(BotApiPeers, unittest.TestCase):
    # The relays reach the proxy from their namespaces, through their pairs.
    proxy_address = "0.0.0.0"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.networks = []
        try:
            cls.networks = [RelayNetwork(1), RelayNetwork(2)]
        except BaseException:
            cls.tearDownClass()
            raise
        # Both relays reach the server and the proxy here, so that they share one config.json.
        cls.shared = cls.networks[0].host_address

    @classmethod
    def tearDownClass(cls):
        for net in cls.networks:
            net.close()
        super().tearDownClass()

    def setUp(self):
        self.pg = Postgres(listen=("127.0.0.1", self.shared), clients=("10.77.0.0/16",))
        self.addCleanup(self.pg.stop)

    def config(self, url=None):
        queue = {"enabled": True, "backend": "postgresql", "url": url or self.pg.url(host=self.shared)}
        return json.dumps({"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP},
                           "queue": queue})

    def api(self, **kwargs):
        api = LanesBotApi(self.cert, self.key, **kwargs)
        self.addCleanup(api.close)
        self.proxy.backend = ("127.0.0.1", api.port)
        return api

    def relay(self, net, config=None):
        """A relay on `config` (the shared one unless told) in `net`, not yet waited for."""
        relay = Relay(config=config or self.config(), env=self.proxied_env(self.shared), network=net)
        self.addCleanup(relay.stop)
        self.addCleanup(self.assert_no_secrets, relay)
        return relay

    def assert_no_secrets(self, relay):
        log = relay.log()
        self.assertNotIn(SECRET.encode(), log, "the token reached the log")
        self.assertNotIn(self.pg.password.encode(), log, "the database password reached the log")
        self.assertNotIn(urllib.parse.quote(self.pg.password, safe="").encode(), log)

    def start_both(self):
        a, b = (self.relay(net) for net in self.networks)
        return a.wait_serving(), b.wait_serving()

    def items_left(self):
        return int(self.pg.psql("SELECT count(*) FROM notify_relay.items WHERE state = 'pending';"))

    def test_a_copy_posted_to_both_is_stored_and_delivered_once(self):
        api = self.api()
        a, b = self.start_both()

        def one_after_the_other(body):
            return [post(a, body), post(b, body)]

        def both_at_once(body):
            with ThreadPoolExecutor(2) as pool:
                return list(pool.map(lambda relay: post(relay, body), (a, b)))

        cases = [("one after the other", one_after_the_other), ("both at once", both_at_once)]
        for i, (what, send) in enumerate(cases):
            with self.subTest(what):
                name = "copy-%d" % i
                answers = send(notification(name))
                self.assertEqual([(r.status, r.body) for r in answers], [(202, b"Queued\n")] * 2)
                logged = [e for relay in (a, b) for e in relay.entries()
                          if e.startswith((QUEUED + name + " ", COPY + name + "\n"))]
                self.assertEqual(len(logged), 2, logged)
                self.assertEqual(sum(e.startswith(QUEUED + name + " as item ") for e in logged), 1, logged)
                self.assertIn(COPY + name + "\n", logged)
                api.wait(lambda seen: name in api.delivered_names())
                time.sleep(2)  # for a second delivery, were there one
                self.assertEqual(api.reached().count(name), 1,
                                 [(relay.host, e) for relay in (a, b) for e in relay.entries()
                                  if e.startswith("\u2705 Delivered queued item")])

    def test_one_chat_from_both_relays_is_sent_one_request_at_a_time(self):
        api = self.api(hold=0.3)
        relays = self.start_both()
        names = ["lane-%02d" % i for i in range(30)]
        # The first ten one after the other, so that their queue order is known...
        for i, name in enumerate(names[:10]):
            self.assertEqual(post(relays[i % 2], notification(name)).status, 202)
        # ...the rest four at a time, while the first are being delivered.
        with ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(lambda i: post(relays[i % 2], notification(names[i])).status,
                                    range(10, 30)))
        self.assertEqual(answers, [202] * 20)
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=60)
        time.sleep(2)  # for a second delivery, were there one
        self.assertEqual(sorted(api.reached()), names, "each once")
        delivered = api.delivered_names()
        self.assertEqual([n for n in delivered if n in names[:10]], names[:10], "in queue order")
        self.assertEqual(api.most_in_flight_by_chat, {GROUP: 1})

    def test_sigkill_of_one_relay_during_a_burst_leaves_its_chat_to_the_other(self):
        api = self.api(delay=0.02)
        relays = self.start_both()
        accepted, lock = [], threading.Lock()

        def one(i):
            # As Rundeck with two webhook URLs: what the first relay does not answer goes to the other.
            body = notification(names[i])
            for relay in (relays[i % 2], relays[1 - i % 2]):
                try:
                    r = post(relay, body, timeout=10)
                except (OSError, EOFError):  # killed, or killed mid-answer
                    continue
                if r.status == 202:
                    with lock:
                        accepted.append(names[i])
                    return

        names = ["burst-%04d" % i for i in range(1000)]
        with ThreadPoolExecutor(16) as pool:
            futures = [pool.submit(one, i) for i in range(len(names))]
            # The one to kill is one that has been delivering, so that its chat is left mid-work.
            victim = None
            while victim is None or len(accepted) < 400:
                delivering = [r for r in relays if any("Delivered queued item" in e for e in r.entries())]
                victim = delivering[0] if delivering else None
                self.assertFalse(all(f.done() for f in futures), "the burst ended before a delivery")
                time.sleep(0.005)
            victim.proc.send_signal(signal.SIGKILL)
            killed_at, accepted_before_kill = time.monotonic(), len(accepted)
            for f in futures:
                f.result()
        victim.proc.wait()
        survivor = relays[1 - relays.index(victim)]
        time.sleep(0.5)  # for what was already on its way to the fake
        reached_before_kill = set(api.reached(until=killed_at + 0.5))
        # The dead relay's lease on the chat runs out (30 s) before the other takes it up.
        api.wait(lambda seen: set(accepted) <= set(api.delivered_names()), timeout=420)
        delivered = api.delivered_names()
        duplicates = {n for n in delivered if delivered.count(n) > 1}
        # An item goes twice only when it reached the Bot API but its outcome was not yet
        # recorded when its relay died.
        self.assertLessEqual(duplicates, reached_before_kill)
        deadline = time.time() + 30
        while self.items_left() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.items_left(), 0, "the survivor did not finish")
        self.assertIsNone(survivor.proc.poll())
        print("SIGKILL after %d accepted: %d accepted in all, %d duplicates, %d requests"
              % (accepted_before_kill, len(accepted), len(duplicates), len(api.seen)), file=sys.stderr)

    def test_a_relay_cut_off_leaves_its_chat_once_its_turn_runs_out(self):
        # B's host vanishes from the network without a word: the server keeps its connection,
        # so only the end of B's turn (5 s here) lets A take the chat.
        api = self.api(hold=0.3)
        config = json.loads(self.config())
        config["queue"]["lease_seconds"] = 5
        a, b = (self.relay(net, json.dumps(config)).wait_serving() for net in self.networks)
        # Too long for two to share a message, so B is in the middle of the chat when cut off.
        names = ["%02d-%s" % (i, "c" * 2100) for i in range(8)]
        for name in names:
            self.assertEqual(post(b, notification(name)).status, 202)
        b.wait_entry("Delivered queued item")
        subprocess.run(["ip", "link", "set", "va%d" % self.networks[1].n, "down"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "set", "va%d" % self.networks[1].n, "up"])
        cut_at = time.monotonic()
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=60)
        taken_over = [e["at"] for e in api.seen if e["at"] > cut_at]
        self.assertTrue(a.wait_entry("Delivered queued item"))
        delivered = api.delivered_names()
        self.assertLessEqual(len(delivered) - len(set(delivered)), 1, "only the one under way may go twice")
        self.assertEqual(self.items_left(), 0)
        print("cut off: the other relay's first request %.1f s later" % (taken_over[0] - cut_at), file=sys.stderr)

    def test_a_relay_paused_past_its_turn_sends_nothing_the_other_sent(self):
        # B is frozen (SIGSTOP) in the middle of a chat; A takes the chat once B's turn runs out
        # (5 s) and finishes it, giving its turn up. B, woken, must learn that its turn is over
        # rather than send what it had read, although the chat's turn is free again.
        api = self.api(hold=0.5)
        config = json.loads(self.config())
        config["queue"]["lease_seconds"] = 5
        config["telegram"]["chat_id"] = "123456789"  # one a second: B is mid-chat for long
        a, b = (self.relay(net, json.dumps(config)).wait_serving() for net in self.networks)
        names = ["%02d-%s" % (i, "z" * 2100) for i in range(14)]
        for name in names:
            self.assertEqual(post(b, notification(name)).status, 202)
        api.wait(lambda seen: len(seen) >= 2, timeout=20)
        b.proc.send_signal(signal.SIGSTOP)
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=90)
        time.sleep(1)
        b.proc.send_signal(signal.SIGCONT)
        b.wait_entry("Queue error: the turn of this relay at chat 123456789 ran out and another "
                     "relay took the chat over")
        time.sleep(3)  # for what B would send, were it to send its old window
        reached = api.reached()
        twice = {n for n in reached if reached.count(n) > 1}
        self.assertLessEqual(len(twice), 1, "only the request under way at the pause may go again")
        self.assertEqual(self.items_left(), 0)

    def test_commits_that_wait_for_a_standby_send_nothing_twice(self):
        """While every commit waits for a standby that is gone, and is cancelled, the turns
        (5 s) are renewed and taken only through commits that stand unanswered: nothing
        goes twice, whichever relay had the chat, and what stood goes once commits end."""
        config = json.loads(self.config())
        config["queue"]["lease_seconds"] = 5
        api = self.api(hold=1.0)
        relays = [self.relay(net, json.dumps(config)).wait_serving() for net in self.networks]
        executions = {}

        def send(i, name):
            executions[name] = fresh_execution()
            return post(relays[i % 2], notification(name, execution=executions[name])).status

        before = ["before-%d" % i for i in range(6)]
        self.assertEqual([send(i, n) for i, n in enumerate(before)], [202] * 6)
        api.wait(lambda seen: len(api.reached()) >= 2, timeout=30)  # one in flight, more waiting
        self.pg.psql("ALTER SYSTEM SET synchronous_standby_names = 'gone';\nSELECT pg_reload_conf();")
        stuck = ["stuck-%d" % i for i in range(4)]
        answers = [send(i, n) for i, n in enumerate(stuck)]
        time.sleep(12)  # turns of 5 s run out more than twice over
        self.pg.psql("ALTER SYSTEM RESET synchronous_standby_names;\nSELECT pg_reload_conf();")
        keys = self.pg.psql("SELECT execution_key FROM notify_relay.intake_keys;").split()
        stood = [n for n in before + stuck if str(executions[n]) in keys]
        self.assertEqual(stood[:6], before)
        self.assertLessEqual({n for n, a in zip(stuck, answers) if a == 202}, set(stood))
        api.wait(lambda seen: set(stood) <= set(api.delivered_names()), timeout=120)
        time.sleep(3)  # for a second delivery, were there one
        self.assertEqual(sorted(api.reached()), sorted(stood), "each once")
        print("while commits waited: %d of 4 answered 202, %d stood"
              % (answers.count(202), len(stood) - 6), file=sys.stderr)

    def test_a_clean_stop_hands_the_chat_over_without_a_duplicate(self):
        api = self.api(hold=0.3)
        a, b = self.start_both()
        # Too long for two to share a message, so A is in the middle of the chat when stopped.
        names = ["%02d-%s" % (i, "s" * 2100) for i in range(8)]
        for name in names:
            self.assertEqual(post(a, notification(name)).status, 202)
        a.wait_entry("Delivered queued item")
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.wait_exit(15), 0)
        stopped_at = time.monotonic()
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=60)
        b.wait_entry("Delivered queued item")
        # The send under way at the stop was waited for and recorded: nothing goes twice.
        self.assertEqual(sorted(api.reached()), names)
        # B need not wait for A's turn to run out (30 s).
        after = [e["at"] for e in api.seen if e["at"] > stopped_at]
        self.assertLess(after[0] - stopped_at, 15, "the chat waited for the turn to run out")
        self.assertEqual(self.items_left(), 0)

    def hold_lock(self, take, seconds):
        """A session of its own takes a lock with the statement `take` and holds it for
        `seconds`; returns once the lock is taken."""
        session = self.pg.session("SET application_name = '%s';\nBEGIN;\n%s;\nSELECT pg_sleep(%s);\nCOMMIT;\n"
                                  % (HOLDER, take, seconds))
        self.addCleanup(session.wait)
        self.wait_sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '%s' "
                      "AND query LIKE '%%pg_sleep%%' AND state = 'active'" % HOLDER, "the lock was not taken")
        return session

    def wait_sql(self, count, why, timeout=10):
        deadline = time.monotonic() + timeout
        while int(self.pg.psql(count + ";")) == 0:
            self.assertLess(time.monotonic(), deadline, why)
            time.sleep(0.02)

    def waiting_for_lock(self, net, what):
        """The SQL count of `net`'s relay sessions waiting for a lock of the kind `what`."""
        return ("SELECT count(*) FROM pg_stat_activity WHERE client_addr = '%s' AND wait_event_type = 'Lock' "
                "AND wait_event = '%s'" % (net.relay_address, what))

    def leases_of(self, relay):
        return int(self.pg.psql("SELECT count(*) FROM notify_relay.chat_leases WHERE holder LIKE '%%/%d/%%';"
                                % relay.proc.pid))

    def assert_stopped_and_handed_over(self, api, a, b, names, signalled_at):
        """A, signalled at `signalled_at`, exits 0 leaving no turn of its own, and B delivers
        the names promptly, each in exactly one request."""
        self.assertEqual(a.wait_exit(15), 0)
        stopped_at = time.monotonic()
        self.assertEqual(self.leases_of(a), 0, "the stopped relay still holds a turn")
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=60)
        time.sleep(2)  # for a second delivery, were there one
        self.assertEqual(sorted(api.reached()), sorted(names), "each once")
        # Nothing went before the signal. Well within a turn's 30 s: B need not wait for
        # one of A's to run out (B may even send before A's exit is seen here).
        first = api.seen[0]["at"]
        self.assertGreater(first, signalled_at)
        self.assertLess(first - stopped_at, 10, "the chat waited for the turn to run out")
        print("handed over: the first request %.1f s after the signal, %.1f s after the exit"
              % (first - signalled_at, first - stopped_at), file=sys.stderr)
        self.assertTrue(b.wait_entry("Delivered queued item"))
        self.assertEqual(self.items_left(), 0)

    def test_a_clean_stop_while_a_slot_is_slow_sends_nothing_twice(self):
        # The slot waits behind another session's pacing lock; the stop comes while it does,
        # and a second notification still being taken in keeps the stop waiting meanwhile.
        # Each answer takes 2 s, longer than the other relay takes to look at the chat again.
        api = self.api(hold=2)
        a, b = self.start_both()
        self.hold_lock("SELECT pg_advisory_xact_lock(%d)" % PACING_LOCK, 6)
        self.assertEqual(post(a, notification("slow-slot-1")).status, 202)
        self.wait_sql(self.waiting_for_lock(self.networks[0], "advisory"), "A did not ask for a slot")
        with ThreadPoolExecutor(1) as pool:
            second = pool.submit(post, a, notification("slow-slot-2"))
            time.sleep(0.5)  # under way
            a.proc.send_signal(signal.SIGTERM)
            signalled_at = time.monotonic()
            answered = second.result()
        names = ["slow-slot-1"] + (["slow-slot-2"] if answered.status == 202 else [])
        self.assert_stopped_and_handed_over(api, a, b, names, signalled_at)

    def test_a_stop_while_the_turn_is_being_taken_gives_the_turn_up(self):
        # The turn waits behind a table lock that another session holds; the stop comes while it does.
        api = self.api()
        a, b = self.start_both()
        self.hold_lock("LOCK TABLE notify_relay.chat_leases", 4)
        self.assertEqual(post(a, notification("slow-turn")).status, 202)
        self.wait_sql(self.waiting_for_lock(self.networks[0], "relation"), "A did not ask for its turn")
        a.proc.send_signal(signal.SIGTERM)
        self.assert_stopped_and_handed_over(api, a, b, ["slow-turn"], time.monotonic())

    def test_one_message_per_execution_routes_and_the_streak_across_both(self):
        # Each notification reaches both relays, as Rundeck posts it to both URLs, first to
        # one and then to the other: whichever relay takes it, the chat shows what one relay shows.
        api = ChatsBotApi(self.cert, self.key)
        self.addCleanup(api.close)
        self.proxy.backend = ("127.0.0.1", api.port)
        config = json.loads(self.config())
        config["telegram"].update({"one_message_per_execution": ON, "details": ["streak"]})
        config["routes"] = [{"name": "failures", "match": {"trigger": "failure"}, "chat_id": OPS,
                             "continue": True},
                            {"name": "all", "chat_id": GROUP}]
        a, b = (self.relay(net, json.dumps(config)).wait_serving() for net in self.networks)
        steps = [(a, document("start", 3001)), (b, document("failure", 3001)),
                 (a, document("start", 3002)), (b, document("failure", 3002))]
        for first, doc in steps:
            for relay in (first, b if first is a else a):
                self.assertEqual(post(relay, json.dumps(doc).encode()).status, 202)
            # One step at a time: each outcome edits the message its start became.
            api.wait(lambda seen: all(e["answered"] for e in seen), timeout=30)
            time.sleep(0.3)
        api.wait_chat(lambda messages: len(messages) == 4)  # two summaries, two replies
        group = api.messages()
        summaries = [m for m in group if m.reply_to is None]
        self.assertEqual([m.text for m in summaries],
                         [summary(steps[1][1]), summary(steps[3][1], "\u274C Failed 2 times in a row")])
        self.assertEqual([m.edits for m in summaries], [1, 1])
        self.assertEqual([len(api.replies_to(m.id)) for m in summaries], [1, 1])
        # The failures' own chat never saw the starts: each failure is a message of its own.
        ops = api.messages(OPS)
        self.assertEqual([m.text for m in ops],
                         [summary(steps[1][1]), summary(steps[3][1], "\u274C Failed 2 times in a row")])
        self.assertEqual(self.items_left(), 0)

    def test_a_server_restart_during_a_burst_into_both_loses_nothing_answered(self):
        api = self.api(delay=0.01, hold=0.05)
        relays = self.start_both()
        names = ["restart-%03d" % i for i in range(300)]
        into = {name: relays[i % 2] for i, name in enumerate(names)}  # alternately A and B
        accepted, refused = burst_with(self.pg.restart, 80, names,
                                       lambda name: post(into[name], notification(name)))
        self.assertTrue(all(r[1:] == (500, b"Failed to queue notification\n") for r in refused), refused[:3])
        taken = set(accepted)
        api.wait(lambda seen: taken <= set(api.delivered_names()), timeout=120)
        print("restart after 80 accepted: %d accepted, %d refused" % (len(accepted), len(refused)),
              file=sys.stderr)
        # Both take again once the server is back, and what they take is delivered.
        for i, relay in enumerate(relays):
            deadline = time.time() + 40
            while post(relay, notification("after-%d" % i)).status != 202:
                self.assertLess(time.time(), deadline, relay.entries()[-5:])
                time.sleep(0.5)
        api.wait(lambda seen: {"after-0", "after-1"} <= set(api.delivered_names()), timeout=60)
        # Every turn ended with the server's restart: each relay takes one again before it sends.
        self.assertEqual(api.most_in_flight_by_chat, {GROUP: 1})

    def post_long_summaries_to_both(self, count):
        """`count` summaries, each too long to share a message, posted to A and B in turn."""
        api = self.api()
        relays = self.start_both()
        names = ["%02d-%s" % (i, "n" * 2100) for i in range(count)]
        for i, name in enumerate(names):
            self.assertEqual(post(relays[i % 2], notification(name)).status, 202)
        return api

    def test_two_relays_keep_one_pace_for_the_group(self):
        api = self.post_long_summaries_to_both(22)
        api.wait(lambda seen: len(seen) >= 20, timeout=60)
        first_at = api.seen[0]["at"]
        time.sleep(5)
        self.assertEqual(len(api.seen), 20, "a group takes 20 in a minute, from however many relays")
        self.assertLess(time.monotonic() - first_at, 50)

    def test_no_minute_at_the_fake_holds_21_for_the_group(self):
        api = self.post_long_summaries_to_both(40)
        api.wait(lambda seen: len(seen) >= 40, timeout=150)
        # Telegram counts by the time each request reaches it, which is what the fake stamps.
        arrivals = sorted(e["at"] for e in api.seen)
        tightest = min(later - first for first, later in zip(arrivals, arrivals[20:]))
        self.assertGreaterEqual(tightest, 60, "21 requests reached the group within %.3f s" % tightest)

    def test_a_start_on_a_server_it_cannot_use_ends(self):
        # test_pg_queue.py has the password in the URL; here it comes from a passfile, over
        # the pair from a namespace.
        wrong = "wrong-" + self.pg.password
        folder = tempfile.mkdtemp(prefix="pgpass-")
        self.addCleanup(os.rmdir, folder)
        passfile = os.path.join(folder, "pgpass")
        with open(os.open(passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("*:*:*:*:%s\n" % wrong.replace("\\", "\\\\").replace(":", "\\:"))
        self.addCleanup(os.unlink, passfile)
        cases = [
            ("a wrong password in the passfile", self.pg.url(host=self.shared, passfile=passfile),
             "password authentication failed"),
            ("nobody listens on the port", "postgresql://notify_relay@%s:%d/rundeck?passfile=%s&connect_timeout=5"
             % (self.shared, free_port(), urllib.parse.quote(self.pg.passfile, safe="")), "Connection refused"),
        ]
        for what, url, said in cases:
            for net in self.networks:
                with self.subTest(what, network=net.n):
                    assert_start_ends(self, self.relay(net, self.config(url)), said,
                                      (wrong, urllib.parse.quote(wrong, safe="")))


if __name__ == "__main__":
    unittest.main()
