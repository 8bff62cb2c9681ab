# test_log_tail_queue.py -- queued failure summaries ask Rundeck for their log's last lines once, before the first send
"""The last lines of a failed execution's log in queue mode, through the real binary: the
notification is answered 202 at once, the lines are asked of the fake Rundeck over TLS
before the first send and kept with the item, so that a failed send and a restart (SIGTERM
or SIGKILL) between the request and the send ask no more; a Rundeck that hangs still lets
the item go after the timeout, without the lines, and that outcome is kept too.
"""

import json
import os
import signal
import sys
import tempfile
import threading
import time
import unittest
import shutil

sys.path.insert(0, os.path.dirname(__file__))
from peers import ScriptedFake, TestCA  # noqa: E402
from relay import Relay, request  # noqa: E402
from test_queue import BotApiPeers, answer, refusal  # noqa: E402
from postgres import Postgres  # noqa: E402
from test_log_tail import (CHAT, HOSTS, RUNDECK_HOST, TIMEOUT, TOKEN, FakeRundeck,  # noqa: E402
                           failure, log_entry, output)

TAIL = "\U0001F4DC Last 2 lines:\n```\nweb-01: starting\nweb-02: disk full\n```\n"


class LogTailQueued(BotApiPeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lock = threading.Lock()
        cls.bodies = []
        cls.refuse_next = 0  # sends still to be answered 429
        cls.bot = ScriptedFake(cls.cert, cls.key, cls.bot_answer)
        cls.proxy.backend = ("127.0.0.1", cls.bot.port)
        cls.rundeck_ca = TestCA()
        cls.rundeck_cert, cls.rundeck_key = cls.rundeck_ca.leaf(RUNDECK_HOST)
        two_nodes = output([log_entry("web-01", "starting"), log_entry("web-02", "disk full")])
        cls.rundeck = FakeRundeck(cls.rundeck_cert, cls.rundeck_key,
                                  {i: [two_nodes] for i in (201, 202, 203, 204, 205, 206, 221, 222, 225, 226)})
        cls.rundeck.answers[208] = [None]
        cls.rundeck.answers[228] = [None]
        cls.rundeck.answers[209] = [None, two_nodes]

    @classmethod
    def tearDownClass(cls):
        cls.rundeck.close()
        cls.bot.close()
        cls.rundeck_ca.close()
        super().tearDownClass()

    @classmethod
    def bot_answer(cls, n, method, path):
        body = json.loads(cls.bot.requests[n - 1].split(b"\r\n\r\n", 1)[1])
        with cls.lock:
            if cls.refuse_next > 0 and path.endswith("/sendMessage"):
                cls.refuse_next -= 1
                return answer(429, {"ok": False, "error_code": 429, "description": "Too Many Requests: retry after 2",
                                    "parameters": {"retry_after": 2}})
            body["method"] = path.rsplit("/", 1)[-1]
            cls.bodies.append(body)
        return answer(200, {"ok": True, "result": {"message_id": 7000 + n, "chat": {"id": int(CHAT)},
                                                   "date": int(time.time()), "text": body["text"]}})

    # The store the items are kept in; a subclass keeps them in PostgreSQL.
    queue_section = {"enabled": True, "path": "queue.db"}
    first = 200  # the executions of this class's runs, apart from the other class's

    def start(self, workdir, telegram=None, rundeck=None, routes=None):
        conf = {"telegram": {"enabled": True, "bot_token": "b0t", "chat_id": CHAT, **(telegram or {})},
                "queue": self.queue_section,
                "rundeck": {"url": "https://%s:%d" % (RUNDECK_HOST, self.rundeck.port),
                            "api_token": TOKEN, "ca_file": self.rundeck_ca.cert,
                            "log_tail": {"timeout_seconds": TIMEOUT}, **(rundeck or {})}}
        if routes:
            conf["routes"] = routes
        env = {**self.proxied_env(), "NO_PROXY": RUNDECK_HOST}
        relay = Relay(config=json.dumps(conf), env=env, hosts=HOSTS, workdir=workdir).wait_serving()
        self.addCleanup(relay.stop)
        return relay

    def workdir(self):
        path = tempfile.mkdtemp(prefix="relay-tail-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def queue(self, doc):
        began = time.monotonic()
        r = request("POST", "/notify", json.dumps(doc).encode(), timeout=30)
        self.assertEqual(r.status, 202, r.body)
        return time.monotonic() - began

    def delivered(self, job, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                found = [b for b in self.bodies if job in b["text"]]
            if found:
                return found
            time.sleep(0.05)
        self.fail("%s was never delivered" % job)

    def test_a_restart_between_asking_and_sending_asks_no_more(self):
        for ident, stop in ((self.first + 1, signal.SIGTERM), (self.first + 2, signal.SIGKILL)):
            with self.subTest(signal=stop.name):
                path = self.workdir()
                with self.lock:
                    type(self).refuse_next = 1
                relay = self.start(path)
                self.assertLess(self.queue(failure(ident)), TIMEOUT, "intake waited for Rundeck")
                relay.wait_entry("Delivery of queued item")
                self.assertEqual(self.rundeck.asked.get(ident), 1, relay.entries())
                relay.proc.send_signal(stop)
                relay.wait_exit(timeout=30)
                relay.stop()
                again = self.start(path)
                text = self.delivered("job %d" % ident)[0]["text"]
                self.assertIn("\n" + TAIL + "\U0001F517 [View in Rundeck](", text)
                again.wait_entry("\u2705 Delivered queued item")
                self.assertEqual(self.rundeck.asked.get(ident), 1, "the restart asked Rundeck again")
                self.assertNotIn(TOKEN.encode(), relay.log() + again.log())
                again.stop()

    def test_a_hanging_rundeck_lets_the_item_go_without_lines_and_that_is_kept(self):
        with self.lock:
            type(self).refuse_next = 1
        ident = self.first + 8
        relay = self.start(self.workdir())
        began = time.monotonic()
        self.assertLess(self.queue(failure(ident)), TIMEOUT, "intake waited for Rundeck")
        text = self.delivered("job %d" % ident)[0]["text"]
        self.assertGreaterEqual(time.monotonic() - began, TIMEOUT)
        self.assertIn("\n\U0001F4DC Log not available: Rundeck did not answer within %d s\n"
                      "\U0001F517 [View in Rundeck](" % TIMEOUT, text)
        relay.wait_entry("Rundeck error: execution %d: no answer within %d s" % (ident, TIMEOUT))
        self.assertEqual(self.rundeck.asked.get(ident), 1, "the retry asked Rundeck again")

    def test_each_parse_mode_and_a_template_get_the_lines(self):
        cases = [
            ({"parse_mode": "HTML"}, "\U0001F4DC Last 2 lines:\n<pre>web-01: starting\nweb-02: disk full</pre>\n"),
            ({"parse_mode": "MarkdownV2"}, "\U0001F4DC Last 2 lines:\n```\nweb-01: starting\nweb-02: disk full\n```\n"),
            ({"parse_mode": "HTML", "templates": {"failure": "{{job.name}}\n{{{log_tail_text}}}end"}},
             "\U0001F4DC Last 2 lines:\n<pre>web-01: starting\nweb-02: disk full</pre>\nend"),
        ]
        for telegram, block in cases:
            with self.subTest(telegram=telegram):
                relay = self.start(self.workdir(), telegram=telegram)
                before = self.rundeck.asked.get(203, 0)
                self.queue(failure(203))
                text = self.delivered("job 203")[-1]["text"]
                self.assertIn(block, text)
                self.assertNotIn("\u2060", text)
                self.assertEqual(self.rundeck.asked.get(203), before + 1)
                with self.lock:
                    self.bodies.clear()
                relay.stop()

    def test_a_stop_while_rundeck_hangs_sends_nothing_and_the_restart_sends_what_was_kept(self):
        path = self.workdir()
        relay = self.start(path)
        self.queue(failure(209))
        deadline = time.monotonic() + 10
        while self.rundeck.asked.get(209) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.rundeck.asked.get(209), 1)
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(timeout=30), 0)
        relay.stop()
        with self.lock:
            self.assertEqual([b for b in self.bodies if "job 209" in b["text"]], [], "sent during the stop")
        self.start(path)
        text = self.delivered("job 209")[0]["text"]
        self.assertIn("\n\U0001F4DC Log not available: Rundeck did not answer within %d s\n" % TIMEOUT, text)
        self.assertEqual(self.rundeck.asked.get(209), 1, "the restart asked Rundeck again")

    def test_a_summary_for_several_chats_asks_once(self):
        ident = self.first + 6
        others = ["-1004444444444", "-1005555555555"]
        routes = [{"name": "all", "chat_id": CHAT, "continue": True}] + [
            {"name": chat, "chat_id": chat, "continue": True} for chat in others]
        self.start(self.workdir(), routes=routes)
        self.queue(failure(ident))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with self.lock:
                sent = {b["chat_id"]: b["text"] for b in self.bodies if "job %d" % ident in b["text"]}
            if len(sent) == 3:
                break
            time.sleep(0.05)
        self.assertEqual(sorted(sent), sorted([CHAT] + others))
        for chat, text in sent.items():
            self.assertIn("\n" + TAIL, text, chat)
        self.assertEqual(self.rundeck.asked.get(ident), 1, "each chat asked Rundeck")

    def test_the_edit_of_one_message_per_execution_carries_the_lines(self):
        relay = self.start(self.workdir(), telegram={"one_message_per_execution": {"enabled": True}})
        started = failure(204, trigger="start")
        started["status"] = started["execution"]["status"] = "running"
        self.queue(started)
        self.delivered("job 204")
        self.queue(failure(204))
        relay.wait_entry("\u270F\uFE0F Updated message")
        with self.lock:
            sent = [(b["method"], b["text"]) for b in self.bodies if "job 204" in b["text"]]
        self.assertEqual(sent[0][0], "sendMessage")
        self.assertNotIn("\U0001F4DC", sent[0][1], "a start asks for no lines")
        self.assertEqual(sent[1][0], "editMessageText")
        self.assertIn("\n" + TAIL, sent[1][1])
        self.assertEqual(self.rundeck.asked.get(204), 1)

    def test_the_reply_after_the_edit_carries_the_lines_through_a_restart(self):
        # The reply is refused once and the relay killed while it waits: the
        # restart sends it from the store, lines and all, without asking again.
        ident = self.first + 5
        path = self.workdir()
        one_message = {"one_message_per_execution": {"enabled": True}}
        relay = self.start(path, telegram=one_message)
        started = failure(ident, trigger="start")
        started["status"] = started["execution"]["status"] = "running"
        self.queue(started)
        self.delivered("job %d" % ident)
        with self.lock:
            type(self).refuse_next = 1
        self.queue(failure(ident))
        relay.wait_entry("\u270F\uFE0F Updated message")
        relay.wait_entry("Delivery of queued item")
        relay.proc.send_signal(signal.SIGKILL)
        relay.wait_exit(timeout=30)
        relay.stop()
        again = self.start(path, telegram=one_message)
        again.wait_entry("\u21A9\uFE0F Replied to message")
        with self.lock:
            edited = [b for b in self.bodies
                      if b["method"] == "editMessageText" and "job %d" % ident in b["text"]]
            replies = [b for b in self.bodies
                       if "reply_parameters" in b and b["reply_parameters"]["message_id"] == edited[0]["message_id"]]
        self.assertEqual(len(replies), 1, replies)
        status, lines = replies[0]["text"].split("\n", 1)
        self.assertTrue(status.startswith("\U0001F4E6 "), status)
        self.assertEqual(lines[:len(TAIL)], TAIL)
        self.assertTrue(lines[len(TAIL):].startswith("\U0001F517 [Updated summary](https://t.me/c/"), lines)
        self.assertEqual(self.rundeck.asked.get(ident), 1, "the restart asked Rundeck again")


class LogTailQueuedInPostgres(LogTailQueued):
    """The same with the items in a PostgreSQL server of the test's own."""

    first = 220

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pg = Postgres()
        # A relay killed holding its turn at the chat keeps it until the lease runs out.
        cls.queue_section = {"enabled": True, "backend": "postgresql", "url": cls.pg.url(),
                             "lease_seconds": 5}

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # Each test starts from an empty store, as each of the file's starts with a file of its
        # own: an item whose delivery the last test's relay had not yet recorded when it was
        # stopped goes again, and would take the refusal this test sets up for its own item.
        self.pg.psql("DROP SCHEMA IF EXISTS notify_relay CASCADE")

    # Once is enough for what the store does not decide.
    test_each_parse_mode_and_a_template_get_the_lines = None
    test_the_edit_of_one_message_per_execution_carries_the_lines = None
    test_a_stop_while_rundeck_hangs_sends_nothing_and_the_restart_sends_what_was_kept = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
