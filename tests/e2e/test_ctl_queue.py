# test_ctl_queue.py -- notify-relayctl queue on SQLite and on a real PostgreSQL while a relay runs
"""Every `queue` command against the queue of a running relay, in both backends: items the
fake Bot API refused are given up, looked at, retried (and then delivered by the relay),
and purged, each change in one transaction with a line for each item it changed."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ctl import run_ctl  # noqa: E402
from postgres import Postgres  # noqa: E402
from relay import Relay, request  # noqa: E402
from test_queue import GROUP, SECRET, TEMPLATE, BotApi, BotApiPeers, answer, refusal  # noqa: E402

LISTED = re.compile(r'^id=(\d+) chat=(\S+) job="([^"]*)" trigger=(\S+) '
                    r'queued_at=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) attempts=(\d+) last_error="([^"]*)"$')

_executions = iter(range(7000, 1 << 30))


def notification(name):
    """A notification of an execution of its own, which no relay takes for a copy of another."""
    doc = json.loads(json.dumps(TEMPLATE))
    doc["execution"]["job"]["name"] = name
    doc["execution"]["id"] = doc["executionId"] = next(_executions)
    return json.dumps(doc).encode()


class QueueCommands(BotApiPeers):
    """The scenario; each backend's class says how its queue is configured."""

    def queue(self):
        raise NotImplementedError

    def secrets(self):
        return [SECRET]

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ctl-queue-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.refusing = True
        self.fake = BotApi(self.cert, self.key, decide=self.decide)
        self.addCleanup(self.fake.close)
        self.proxy.backend = ("127.0.0.1", self.fake.port)
        self.config = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP},
                       "queue": self.queue()}
        self.relay = Relay(config=json.dumps(self.config), env=self.proxied_env(),
                           workdir=self.workdir).wait_serving()
        self.addCleanup(self.relay.stop)

    def decide(self, n, body):
        if self.refusing:
            return refusal(400, "Bad Request: chat not found")
        return answer(200, {"ok": True, "result": {"message_id": n}})

    def ctl(self, *args):
        ran = run_ctl("queue", *args, workdir=self.workdir)
        for secret in self.secrets():
            self.assertNotIn(secret, ran.out + ran.err)
        return ran

    def listed(self, *args):
        ran = self.ctl("list", *args)
        self.assertEqual(ran.status, 0, ran.out + ran.err)
        rows = [LISTED.match(line) for line in ran.lines[:-1]]
        self.assertTrue(all(rows), ran.lines)
        return [r.groups() for r in rows], ran.lines[-1]

    def wait_listed(self, last, *args):
        deadline = time.time() + 30
        while time.time() < deadline:
            rows, said = self.listed(*args)
            if said == last:
                return rows
            time.sleep(0.1)
        raise AssertionError("the list still ends %r, not %r; stats: %r; log: %r" % (
            said, last, self.ctl("stats").lines, self.relay.entries()))

    def delivered(self, name):
        self.fake.wait(lambda seen: any(
            e["answered"] and e["answered"][1].startswith(b"HTTP/1.1 200")
            and "*Job:* " + name in e["body"]["text"] for e in seen))

    def test_every_command_while_the_relay_runs(self):
        for name in ("alpha", "beta", "gamma"):
            r = request("POST", "/notify", notification(name))
            self.assertEqual(r.status, 202, r.body)
        rows = self.wait_listed("3 items given up", "--given-up")
        self.assertEqual([(r[1], r[2], r[3]) for r in rows],
                         [(GROUP, name, "success") for name in ("alpha", "beta", "gamma")])
        for r in rows:
            self.assertEqual(r[6], "telegram responded with status: 400 Bad Request (Bad Request: chat not found)", r)
        alpha, beta, gamma = (r[0] for r in rows)

        ran = self.ctl("stats")
        self.assertEqual((ran.status, ran.lines), (0, ["chat %s: 0 pending, 3 given up" % GROUP]))
        self.assertEqual(self.listed(), ([], "0 items pending"))
        self.assertEqual(self.listed("--given-up", "--chat", "-1"), ([], "0 items given up"))
        self.assertEqual(len(self.listed("--given-up", "--chat", GROUP)[0]), 3)

        ran = self.ctl("show", alpha)
        self.assertEqual(ran.status, 0)
        # The summary as queued, which the relay may have folded with others into one message.
        self.assertEqual(ran.out.count("Rundeck Job Notification"), 1, ran.out)
        self.assertIn("\U0001F477 *Job:* alpha\n", ran.out)
        self.assertIn(ran.out.rstrip("\n"), self.fake.seen[0]["body"]["text"])
        ran = self.ctl("show", "999999")
        self.assertEqual((ran.status, ran.lines), (1, ["item 999999: no such item"]))

        # Back to pending, and the relay that runs delivers it without a word from outside.
        self.refusing = False
        ran = self.ctl("retry", alpha, "999999")
        self.assertEqual(ran.lines, ["item %s (chat %s): back to pending" % (alpha, GROUP),
                                     "item 999999: no such item", "1 item back to pending"])
        self.assertEqual(ran.status, 1)
        self.delivered("alpha")
        self.assertEqual([r[2] for r in self.wait_listed("2 items given up", "--given-up")],
                         ["beta", "gamma"])

        ran = self.ctl("purge", "--given-up", "--older-than", "7d")
        self.assertEqual((ran.status, ran.lines), (0, ["0 items purged"]))
        ran = self.ctl("purge", beta)
        self.assertEqual((ran.status, ran.lines), (0, ["item %s (chat %s): purged" % (beta, GROUP), "1 item purged"]))
        ran = self.ctl("retry", "--given-up", "--chat", GROUP)
        self.assertEqual((ran.status, ran.lines),
                         (0, ["item %s (chat %s): back to pending" % (gamma, GROUP), "1 item back to pending"]))
        self.delivered("gamma")
        deadline = time.time() + 30
        while self.ctl("stats").lines != ["The queue holds no items"] and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.ctl("stats").lines, ["The queue holds no items"])
        ran = self.ctl("purge", alpha)
        self.assertEqual((ran.status, ran.lines), (1, ["item %s: no such item" % alpha, "0 items purged"]))
        self.assertEqual(self.fake.delivered_names(), ["alpha", "gamma"])

    def test_a_quote_in_a_value_cannot_end_it(self):
        self.assertEqual(request("POST", "/notify", notification('say "hi" \\ bye')).status, 202)
        deadline = time.time() + 30
        while time.time() < deadline:
            ran = self.ctl("list", "--given-up")
            if ran.lines[-1:] == ["1 item given up"]:
                break
            time.sleep(0.1)
        self.assertEqual(ran.lines[-1:], ["1 item given up"], ran.lines)
        self.assertIn(' job="say \\"hi\\" \\\\ bye" trigger=success ', ran.lines[0])

    def test_purge_of_all_given_up_and_retry_of_a_pending_item(self):
        for name in ("one", "two"):
            self.assertEqual(request("POST", "/notify", notification(name)).status, 202)
        rows = self.wait_listed("2 items given up", "--given-up")
        ran = self.ctl("purge", "--given-up")
        self.assertEqual(ran.lines, ["item %s (chat %s): purged" % (r[0], GROUP) for r in rows]
                         + ["2 items purged"])
        self.assertEqual(self.ctl("stats").lines, ["The queue holds no items"])


class OnSqlite(QueueCommands, unittest.TestCase):
    def queue(self):
        return {"enabled": True}

    def test_a_missing_file_is_not_made(self):
        ran = run_ctl("queue", "stats", config={"queue": {"enabled": True, "path": "none.db"}})
        self.assertEqual(ran.status, 1)
        self.assertEqual(ran.lines, ["Queue error: none.db: unable to open database file "
                                     "(the relay makes the file at its first start in queue mode)"])
        self.assertFalse(os.path.exists(os.path.join(ran.workdir, "none.db")))


class OnPostgresql(QueueCommands, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pg = Postgres(fsync=False)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
        super().tearDownClass()

    def setUp(self):
        self.pg.psql("DROP SCHEMA IF EXISTS notify_relay CASCADE;")
        super().setUp()

    def queue(self):
        return {"enabled": True, "backend": "postgresql", "url": self.pg.url(password=True)}

    def secrets(self):
        return [SECRET, self.pg.password]


if __name__ == "__main__":
    unittest.main(verbosity=2)
