# test_pg_local_keep.py -- relays that keep in a local file what their PostgreSQL queue cannot take
"""Relays A and B in network namespaces of their own share one real PostgreSQL server, as in
test_pg_relays.py, with "keep_locally": what the server cannot take while it is stopped or
restarting is kept in each relay's queue.db and answered 202; once the server is back, it is
forwarded there and delivered from there, once, whichever relay kept it and however often."""

import json
import os
import signal
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_pg_relays as shared  # noqa: E402
from relay import Relay  # noqa: E402
from test_admin import ADMIN, admin_get, samples  # noqa: E402
from test_one_message import ON, document, summary  # noqa: E402
from test_pg_queue import burst_with, notification  # noqa: E402
from test_queue import GROUP, ChatsBotApi  # noqa: E402

KEEPING = "\U0001F4BE The queue database cannot take notifications; keeping them in queue.db until it can: "
BACK = "\U0001F4BE The queue database takes notifications again: "
post = shared.post


def forwarded(entry):
    """The count that a BACK entry names."""
    return int(entry[len(BACK):].split(" ", 1)[0])


def relay_get(relay, path):
    """`admin_get` of the relay's admin listener, at its address in its namespace."""
    return admin_get(path, host=relay.host)


def kept_in(relay):
    """The notifications `relay`'s local file keeps now, read beside it."""
    with sqlite3.connect(os.path.join(relay.dir, "queue.db"), timeout=5) as db:
        return db.execute("SELECT count(*) FROM kept_notifications").fetchone()[0]


class KeptLocally(shared.PgRelays):
    def keeping_config(self, **telegram):
        config = json.loads(self.config())
        config["queue"]["keep_locally"] = True
        config["telegram"].update(telegram)
        return json.dumps(config)

    def start_keeping(self, config=None):
        relays = [self.relay(net, config or self.keeping_config()) for net in self.networks]
        self.addCleanup(self.show_logs_on_failure, relays)
        return [r.wait_serving() for r in relays]

    def show_logs_on_failure(self, relays):
        if os.environ.get("SHOW_LOGS"):
            for relay in relays:
                print("--- %s:\n%s" % (relay.host, "".join(relay.entries()[-30:])), file=sys.stderr)

    def assert_each_once(self, api, names, timeout=120):
        api.wait(lambda seen: set(names) <= set(api.delivered_names()), timeout=timeout)
        time.sleep(1.5)  # a second copy would be on its way by now
        delivered = api.delivered_names()
        self.assertEqual(sorted(delivered), sorted(names), "each once")

    def post_to_both(self, relays, names):
        """Posts each of `names` to both relays, as Rundeck does with two URLs, A first for
        even ones and B first for odd ones, from 8 threads; the server's restart comes once 80
        are answered. Returns the answers that were not 202."""
        bodies = {name: notification(name) for name in names}

        def send(name):
            first = names.index(name) % 2
            answers = [post(relays[(first + k) % 2], bodies[name]) for k in (0, 1)]
            refused = [r for r in answers if r.status != 202]
            return refused[0] if refused else answers[0]

        accepted, refused = burst_with(self.pg.restart, 80, names, send)
        return refused

    def test_a_server_restart_during_a_burst_into_both_refuses_nothing(self):
        api = self.api(delay=0.01)
        relays = self.start_keeping()
        names = ["kept-%03d" % i for i in range(400)]
        refused = self.post_to_both(relays, names)
        self.assertEqual(refused, [])
        self.assert_each_once(api, names)
        began = [e for r in relays for e in r.entries() if e.startswith(KEEPING)]
        self.assertTrue(began, "the restart came after the burst: nothing was kept")
        for relay in relays:
            keeping = [e for e in relay.entries() if e.startswith(KEEPING)]
            if keeping:
                relay.wait_entry(BACK)
            backs = [e for e in relay.entries() if e.startswith(BACK)]
            self.assertEqual(len(backs), len(keeping), relay.entries()[-5:])
            self.assertEqual(kept_in(relay) if keeping else 0, 0)
        print("restart during 400 posted to both: %d refused, %d kept by one relay or both, "
              "%d delivered" % (len(refused), sum(forwarded(e) for r in relays for e in r.entries()
                                                   if e.startswith(BACK)), len(api.delivered_names())),
              file=sys.stderr)

    def test_a_stop_between_the_forward_and_the_local_delete_sends_nothing_twice(self):
        """The local file is locked by another process, so the delete of what was forwarded
        fails; the relay is killed once the server holds the notifications, and the next
        run, on the same file, forwards them again: their copy keys take them once."""
        api = self.api()
        relay = self.relay(self.networks[0], self.keeping_config()).wait_serving()
        self.pg.shutdown()
        bodies = [notification("with-id"), notification("without-id", with_execution=False)]
        for body in bodies:
            r = post(relay, body)
            self.assertEqual((r.status, r.body), (202, b"Queued\n"))
        self.assertEqual(kept_in(relay), 2)
        holder = sqlite3.connect(os.path.join(relay.dir, "queue.db"), isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        self.pg.start()
        deadline = time.time() + 40
        while int(self.pg.psql("SELECT count(*) FROM notify_relay.intake_keys;")) < 2:
            self.assertLess(time.time(), deadline, relay.entries()[-5:])
            time.sleep(0.1)
        api.wait(lambda seen: sorted(api.delivered_names()) == ["with-id", "without-id"], timeout=30)
        # Delivered and deleted there: what is sent again now would come from the local file.
        while self.items_left() > 0:
            self.assertLess(time.time(), deadline, relay.entries()[-5:])
            time.sleep(0.05)
        relay.proc.send_signal(signal.SIGKILL)
        relay.wait_exit(10)
        holder.execute("ROLLBACK")
        holder.close()
        self.assertEqual(kept_in(relay), 2, "the deletes went through: the lock did not hold them")
        again = Relay(config=self.keeping_config(), env=self.proxied_env(self.shared),
                      network=self.networks[0], workdir=relay.dir)
        self.addCleanup(again.stop)
        again.wait_serving()
        again.wait_entry(BACK)
        self.assertEqual(kept_in(again), 0)
        self.assert_each_once(api, ["with-id", "without-id"], timeout=30)
        self.assertIn(BACK + "2 kept in queue.db were forwarded to it\n", again.entries())
        self.assertEqual(self.items_left(), 0)

    def test_a_kept_outcome_edits_the_message_of_its_start(self):
        api = ChatsBotApi(self.cert, self.key)
        self.addCleanup(api.close)
        self.proxy.backend = ("127.0.0.1", api.port)
        relay = self.relay(self.networks[0], self.keeping_config(one_message_per_execution=ON))
        relay.wait_serving()
        start, failure = document("start", 4001), document("failure", 4001)
        self.assertEqual(post(relay, json.dumps(start).encode()).status, 202)
        api.wait_chat(lambda messages: len(messages) == 1)
        self.pg.shutdown()
        r = post(relay, json.dumps(failure).encode())
        self.assertEqual((r.status, r.body), (202, b"Queued\n"))
        self.assertTrue(any(e.startswith(KEEPING) for e in relay.entries()), relay.entries()[-3:])
        self.pg.start()
        relay.wait_entry(BACK)
        api.wait_chat(lambda messages: len(messages) == 2)  # the summary, edited, and its reply
        summaries = [m for m in api.messages() if m.reply_to is None]
        self.assertEqual([m.text for m in summaries], [summary(failure)])
        self.assertEqual([m.edits for m in summaries], [1])
        self.assertEqual(len(api.replies_to(summaries[0].id)), 1)

    def test_a_kept_outcome_counts_towards_the_streak_without_a_line_of_its_own(self):
        api = ChatsBotApi(self.cert, self.key)
        self.addCleanup(api.close)
        self.proxy.backend = ("127.0.0.1", api.port)
        relay = self.relay(self.networks[0], self.keeping_config(details=["streak"])).wait_serving()
        failures = [document("failure", 4101 + i, job_id="job-streak") for i in range(3)]
        self.assertEqual(post(relay, json.dumps(failures[0]).encode()).status, 202)
        api.wait_chat(lambda messages: len(messages) == 1)
        self.pg.shutdown()
        self.assertEqual(post(relay, json.dumps(failures[1]).encode()).status, 202)
        self.pg.start()
        relay.wait_entry(BACK + "1 kept")
        api.wait_chat(lambda messages: len(messages) == 2)  # alone, not folded with the next
        self.assertEqual(post(relay, json.dumps(failures[2]).encode()).status, 202)
        api.wait_chat(lambda messages: len(messages) == 3)
        self.assertEqual([m.text for m in api.messages()],
                         [summary(failures[0]), summary(failures[1]),
                          summary(failures[2], "\u274C Failed 3 times in a row")])

    def test_health_and_figures_say_what_is_kept_and_a_locked_file_refuses(self):
        api = self.api()
        config = json.loads(self.keeping_config())
        config["admin"] = {"listen": "0.0.0.0:%d" % ADMIN}
        relay = self.relay(self.networks[0], json.dumps(config)).wait_serving()

        def look():
            status, _, body = relay_get(relay, "/healthz")
            figures = samples(relay_get(relay, "/metrics")[2])
            return (status, body, figures[("notify_relay_queue_kept_locally", ())],
                    figures[("notify_relay_queue_writable", ())])

        self.assertEqual(look(), (200, b"ok\n", 0, 1))
        self.pg.shutdown()
        status, body, kept, writable = look()
        self.assertEqual((status, kept, writable), (200, 0, 1), body)
        self.assertTrue(body.startswith(b"ok: the queue database cannot take notifications, 0 kept "
                                        b"in the local file until it can: "), body)
        self.assertEqual(post(relay, notification("kept")).status, 202)
        status, body, kept, writable = look()
        self.assertEqual((status, kept, writable), (200, 1, 1), body)
        # Another process holds the file's write lock: neither can take it.
        holder = sqlite3.connect(os.path.join(relay.dir, "queue.db"), isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        seen = len(relay.entries())
        r = post(relay, notification("refused"))
        self.assertEqual((r.status, r.body), (500, b"Failed to queue notification\n"))
        refusal = relay.entries()[seen:]
        self.assertTrue(any(e.startswith("Queue error: ") and "; nor can it be kept locally: " in e
                            for e in refusal), refusal)
        status, body, kept, writable = look()
        self.assertEqual((status, kept, writable), (503, 1, 0), body)
        self.assertIn(b"; nor can it be kept locally: ", body)
        holder.execute("ROLLBACK")
        holder.close()
        self.pg.start()
        relay.wait_entry(BACK + "1 kept in queue.db were forwarded to it")
        self.assert_each_once(api, ["kept"], timeout=30)
        self.assertEqual(look(), (200, b"ok\n", 0, 1))

    def test_a_file_that_cannot_be_opened_leaves_the_database_in_use(self):
        api = self.api()
        config = json.loads(self.keeping_config())
        config["queue"]["path"] = "/nonexistent-dir/queue.db"
        relay = self.relay(self.networks[0], json.dumps(config)).wait_serving()
        self.assertTrue(relay.entries()[0].startswith("Queue error: "), relay.entries()[:2])
        self.assertTrue(relay.entries()[0].endswith(
            "; notifications the queue database cannot take are refused until the file opens\n"))
        self.assertEqual(post(relay, notification("through-the-database")).status, 202)
        self.assert_each_once(api, ["through-the-database"], timeout=30)
        self.pg.shutdown()
        r = post(relay, notification("nowhere"))
        self.assertEqual((r.status, r.body), (500, b"Failed to queue notification\n"))


# The shared suite's own tests run there; only these run here.
for _name in dir(shared.PgRelays):
    if _name.startswith("test_") and _name not in KeptLocally.__dict__:
        setattr(KeptLocally, _name, None)

if __name__ == "__main__":
    unittest.main()
