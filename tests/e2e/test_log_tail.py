# test_log_tail.py -- a failed job's last log lines, asked of a fake Rundeck over TLS with its own CA
"""The last lines of a failed execution's log through the real binary: a fake Rundeck API
over TLS whose certificate only its own CA signs, reached by name and directly while the
Bot API goes through the CONNECT proxy; each kind of answer Rundeck gives, faults made for
real (a hang, a huge answer, a refused connection), and a fake at the host a notification's
href names, which must never be asked.
"""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import ScriptedFake, TestCA, free_port  # noqa: E402
from relay import Relay, fixture, request  # noqa: E402
from test_queue import BotApiPeers, answer, refusal  # noqa: E402
from test_admin import ADMIN, admin_get  # noqa: E402
from test_templates import parse_html, parse_markdown_v2  # noqa: E402

CHAT = "-1001234567890"
TOKEN = "RUNDECK-api-t0ken-42"
RUNDECK_HOST = "rundeck.test"
OTHER_HOST = "elsewhere.test"
HOSTS = "127.0.0.1 localhost\n127.0.0.1 %s\n127.0.0.1 %s\n" % (RUNDECK_HOST, OTHER_HOST)
TIMEOUT = 3

LONG_LINES = ["line %02d %s" % (i, "x" * 3000) for i in range(20)]
SPECIAL = "a ``` fence, `tick`, <tag> & amp \\ back"


def output(entries, **more):
    doc = {"id": 1, "completed": True, "execCompleted": True, "retryBackoff": 0, "entries": entries, **more}
    return answer(200, doc)


def log_entry(node, text):
    return {"time": "10:00:00", "level": "NORMAL", "log": text, "node": node, "type": "log", "stepctx": "1"}


def state_entry(node, kind):
    return {"time": "10:00:00", "type": kind, "node": node, "stepctx": "1"}


def raw(status_line, body, content_type="application/json"):
    return (b"HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (status_line.encode(), content_type.encode(), len(body)) + body)


class FakeRundeck:
    """The scripted TLS fake answering GET /api/41/execution/ID/output by the execution's id:
    `answers[id]` is a list of answers given in turn (the last one again once used up), None
    to hang."""

    def __init__(self, cert, key, answers):
        self.answers = answers
        self.asked = {}
        self.fake = ScriptedFake(cert, key, self._script)
        self.port = self.fake.port

    def _script(self, n, method, path):
        try:
            ident = int(path.split("/")[4])
        except (IndexError, ValueError):
            return refusal(404, "Not Found")
        turn = self.asked.get(ident, 0)
        self.asked[ident] = turn + 1
        given = self.answers.get(ident, [refusal(404, "Not Found")])
        return given[min(turn, len(given) - 1)]

    def heads(self):
        return [r.split(b"\r\n\r\n", 1)[0].decode() for r in self.fake.requests]

    def close(self):
        self.fake.close()


def failure(ident, href=None, trigger="failure"):
    doc = json.loads(fixture("rundeck-failure.json"))
    doc["trigger"] = trigger
    doc["execution"]["id"] = ident
    doc["execution"]["job"]["name"] = "job %s" % ident
    if href is not None:
        doc["execution"]["href"] = href
    return doc


class LogTail(BotApiPeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bodies = []
        cls.bot = ScriptedFake(cls.cert, cls.key, cls.bot_answer)
        cls.proxy.backend = ("127.0.0.1", cls.bot.port)
        cls.rundeck_ca = TestCA()  # Rundeck's own CA, which the Bot API's trust does not hold
        cls.rundeck_cert, cls.rundeck_key = cls.rundeck_ca.leaf(RUNDECK_HOST)
        cls.other_cert, cls.other_key = cls.rundeck_ca.leaf(OTHER_HOST)
        two_nodes = output([state_entry("web-01", "stepbegin"), log_entry("web-01", "starting"),
                            log_entry("web-02", "disk full\nretrying"), state_entry("web-02", "stepend"),
                            log_entry("web-01", "gave up")])
        cls.rundeck = FakeRundeck(cls.rundeck_cert, cls.rundeck_key, {
            101: [two_nodes],
            102: [answer(200, {"id": 102, "completed": False, "execCompleted": True, "retryBackoff": 300,
                               "pending": "Waiting for the log to be stored", "entries": []}),
                  output([log_entry("db1", "stored at last")])],
            103: [output([], empty=True)],
            104: [refusal(403, "Forbidden")],
            105: [refusal(404, "Not Found")],
            106: [refusal(500, "Internal Server Error")],
            107: [raw("200 OK", b"<html>login</html>", "text/html")],
            108: [None],
            109: [raw("200 OK", b'{"entries":[' + b'{"log":"%s","node":"n"},' % (b"y" * 1000) * 5000 + b"{}]}")],
            110: [output([log_entry("n1", line) for line in LONG_LINES])],
            111: [output([log_entry("n1", SPECIAL)])],
            112: [answer(200, {"error": True, "message": "Execution not found"})],
        })
        cls.other = FakeRundeck(cls.other_cert, cls.other_key, {})
        # A redirect elsewhere is an answer: the token must not follow it.
        cls.rundeck.answers[113] = [
            b"HTTP/1.1 302 Found\r\nLocation: https://%s:%d/api/41/execution/101/output\r\n"
            b"Content-Length: 0\r\n\r\n" % (OTHER_HOST.encode(), cls.other.port)]

    @classmethod
    def tearDownClass(cls):
        cls.rundeck.close()
        cls.other.close()
        cls.bot.close()
        cls.rundeck_ca.close()
        super().tearDownClass()

    @classmethod
    def bot_answer(cls, n, method, path):
        cls.bodies.append(json.loads(cls.bot.requests[n - 1].split(b"\r\n\r\n", 1)[1]))
        return answer(200, {"ok": True, "result": {}})

    def start(self, rundeck=None, telegram=None, no_proxy=RUNDECK_HOST, port=None):
        conf = {"telegram": {"enabled": True, "bot_token": "b0t", "chat_id": CHAT, **(telegram or {})},
                "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
        if rundeck is not False:
            conf["rundeck"] = {"url": "https://%s:%d" % (RUNDECK_HOST, port or self.rundeck.port),
                               "api_token": TOKEN, "ca_file": self.rundeck_ca.cert,
                               "log_tail": {"timeout_seconds": TIMEOUT}, **(rundeck or {})}
        env = {**self.proxied_env(), "NO_PROXY": no_proxy}
        relay = Relay(config=json.dumps(conf), env=env, hosts=HOSTS).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(TOKEN.encode(), relay.log(), "the token reached the log"))
        return relay

    def send(self, doc):
        """The text the Bot API was sent for `doc`, and how long the relay took to answer."""
        before = len(self.bodies)
        began = time.monotonic()
        r = request("POST", "/notify", json.dumps(doc).encode(), timeout=30)
        took = time.monotonic() - began
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(len(self.bodies), before + 1)
        return self.bodies[-1], took

    def test_each_answer_rundeck_gives(self):
        relay = self.start()
        self.rundeck.asked.clear()
        cases = [
            (101, "\U0001F4DC Last 4 lines:\n```\nweb-01: starting\nweb-02: disk full\nweb-02: retrying\n"
                  "web-01: gave up\n```\n", None),
            (102, "\U0001F4DC Last 1 line:\n```\nstored at last\n```\n", None),
            (103, "\U0001F4DC Log not available: Rundeck has no log to show\n", None),
            (104, "\U0001F4DC Log not available: Rundeck answered 403\n", "Rundeck answered 403 Forbidden"),
            (105, "\U0001F4DC Log not available: Rundeck answered 404\n", "Rundeck answered 404 Not Found"),
            (106, "\U0001F4DC Log not available: Rundeck answered 500\n", "Rundeck answered 500"),
            (107, "\U0001F4DC Log not available: Rundeck's answer is not JSON\n", "the answer is not JSON"),
            (108, "\U0001F4DC Log not available: Rundeck did not answer within %d s\n" % TIMEOUT,
             "no answer within %d s" % TIMEOUT),
            (109, "\U0001F4DC Log not available: Rundeck's answer is larger than 1 MiB\n",
             "the answer is larger than 1 MiB"),
            (112, "\U0001F4DC Log not available: Rundeck has no log to show\n", "Rundeck says: Execution not found"),
        ]
        for ident, block, logged in cases:
            with self.subTest(execution=ident):
                body, took = self.send(failure(ident))
                self.assertEqual(body["parse_mode"], "Markdown")
                text = body["text"]
                self.assertIn("\n" + block + "\U0001F517 [View in Rundeck](", text)
                # After the status and detail lines, before the link.
                self.assertLess(text.index("\U0001F4E6 *Status:*"), text.index("\U0001F4DC"))
                self.assertLess(took, 15)
                if logged:
                    relay.wait_entry("Rundeck error: execution %d: %s" % (ident, logged))
        self.assertEqual(self.rundeck.asked[102], 2, "a log still being stored is asked for again")
        for ident in (101, 103, 104, 108):
            self.assertEqual(self.rundeck.asked[ident], 1)
        head = [h for h in self.rundeck.heads() if "/execution/101/" in h][0].split("\r\n")
        self.assertEqual(head[0], "GET /api/41/execution/101/output?lastlines=20 HTTP/1.1")
        self.assertIn("Accept: application/json", head)
        self.assertIn("X-Rundeck-Auth-Token: " + TOKEN, head)
        self.assertNotIn(RUNDECK_HOST, " ".join(self.proxy.tunnels), "NO_PROXY sends Rundeck direct")
        metrics = admin_get("/metrics")[2].decode()
        for outcome, count in (("ok", 2), ("pending", 1), ("error_status", 3), ("not_json", 1),
                               ("timeout", 1), ("too_large", 1)):
            self.assertIn('notify_relay_rundeck_requests_total{outcome="%s"} %d\n' % (outcome, count), metrics)
        self.assertNotIn(TOKEN, metrics)

    def test_long_lines_are_dropped_from_the_top_to_fit_one_message_in_each_mode(self):
        for mode in ("Markdown", "HTML", "MarkdownV2"):
            with self.subTest(mode=mode):
                relay = self.start(telegram={"parse_mode": mode})
                text = self.send(failure(110))[0]["text"]
                self.assertLessEqual(len(text.encode("utf-16-le")) // 2, 4096)
                self.assertIn("\U0001F4DC Last 1 of 20 lines:\n", text)
                self.assertIn(LONG_LINES[-1], text)
                self.assertNotIn(LONG_LINES[-2], text)
                relay.stop()

    def test_markup_in_the_log_cannot_break_the_message_in_any_mode(self):
        expected = {
            "Markdown": "```\na `` fence, `tick`, <tag> & amp \\ back\n```",
            "HTML": "<pre>a ``` fence, `tick`, &lt;tag&gt; &amp; amp \\ back</pre>",
            "MarkdownV2": "```\na \\`\\`\\` fence, \\`tick\\`, <tag> & amp \\\\ back\n```",
        }
        for mode, block in expected.items():
            with self.subTest(mode=mode):
                relay = self.start(telegram={"parse_mode": mode})
                body = self.send(failure(111))[0]
                self.assertEqual(body["parse_mode"], mode)
                self.assertIn("\n" + block + "\n", body["text"])
                before, _, after = body["text"].partition(block)
                if mode == "HTML":
                    self.assertEqual(parse_html(body["text"])[0].count(SPECIAL), 1)
                if mode == "MarkdownV2":
                    parse_markdown_v2(before + after)  # the rest stays as Telegram reads it
                relay.stop()

    def test_a_template_is_given_the_lines_and_the_block(self):
        template = "{{job.name}}\n{{#log_tail}}[{{node}}] {{text}}\n{{/log_tail}}{{{log_tail_text}}}end"
        self.start(telegram={"parse_mode": "HTML", "templates": {"failure": template}})
        text = self.send(failure(101))[0]["text"]
        self.assertEqual(text, "job 101\n[web-01] starting\n[web-02] disk full\n[web-02] retrying\n"
                               "[web-01] gave up\n\U0001F4DC Last 4 lines:\n<pre>web-01: starting\n"
                               "web-02: disk full\nweb-02: retrying\nweb-01: gave up</pre>\nend")
        text = self.send(failure(111))[0]["text"]
        self.assertIn("[n1] a ``` fence, `tick`, &lt;tag&gt; &amp; amp \\ back\n", text)

    def test_the_token_never_goes_to_the_host_a_notification_names_nor_where_rundeck_redirects(self):
        self.start()
        href = "https://%s:%d/api/41/execution/101/output" % (OTHER_HOST, self.other.port)
        text = self.send(failure(101, href=href))[0]["text"]
        self.assertIn("web-02: disk full", text)
        text = self.send(failure(113))[0]["text"]
        self.assertIn("\n\U0001F4DC Log not available: Rundeck answered 302\n", text)
        self.assertEqual(self.other.fake.requests, [], "the href's host was asked")
        self.assertEqual(self.other.fake.connections, 0)

    def test_other_triggers_and_no_log_tail_ask_nothing_and_change_nothing(self):
        self.start(rundeck=False)
        plain = self.send(failure(101))[0]
        before = len(self.rundeck.fake.requests)
        for rundeck in ({"log_tail": {"triggers": ["retryablefailure"], "timeout_seconds": 1}},):
            relay = self.start(rundeck=rundeck)
            self.assertEqual(self.send(failure(101))[0], plain)
            relay.stop()
        self.assertEqual(len(self.rundeck.fake.requests), before)

    def test_faults_on_the_way_to_rundeck(self):
        closed = free_port()  # nothing listens there
        cases = [
            ({"port": closed}, "Rundeck could not be reached"),
            # Through the Bot API's proxy, which tunnels only to the Bot API.
            ({"no_proxy": ""}, "Rundeck could not be reached"),
            # Its certificate is signed by Rundeck's CA alone.
            ({"rundeck": {"ca_file": self.ca.cert}}, "Rundeck could not be reached"),
        ]
        for kwargs, why in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                relay = self.start(**kwargs)
                text = self.send(failure(101))[0]["text"]
                self.assertIn("\n\U0001F4DC Log not available: %s\n" % why, text)
                relay.wait_entry("Rundeck error: execution 101: ")
                relay.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
