"""Forum topics, quiet triggers, markup-safe values and detail lines, through the real
binary to the TLS fake Bot API behind the CONNECT proxy. The fake reads each text with
a parser of the Bot API's legacy Markdown, as the Bot API documents it, and refuses
what it cannot parse the way the Bot API does.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import BOT_HOST, ConnectProxy, ScriptedFake, TestCA  # noqa: E402
from relay import Relay, fixture, request  # noqa: E402

CHAT = "-1001234567890"
MARKUP = "_*`["


class MarkdownError(ValueError):
    pass


def parse_markdown(text):
    """The Bot API's "Markdown" parse mode: *bold*, _italic_, `code`, ```pre```,
    [text](url); outside entities a backslash before _ * ` [ makes it literal.
    Returns the text as shown and the links."""
    shown, links, i = [], [], 0

    def until(closing, start):
        end = text.find(closing, start)
        if end < 0:
            raise MarkdownError("can't parse entities: Can't find end of the entity starting at byte offset %d" % i)
        return end

    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in MARKUP:
            shown.append(text[i + 1])
            i += 2
        elif c in "*_":
            end = until(c, i + 1)
            shown.append(text[i + 1:end])
            i = end + 1
        elif text.startswith("```", i):
            end = until("```", i + 3)
            shown.append(text[i + 3:end])
            i = end + 3
        elif c == "`":
            end = until("`", i + 1)
            shown.append(text[i + 1:end])
            i = end + 1
        elif c == "[":
            close = until("]", i + 1)
            if not text.startswith("(", close + 1):
                raise MarkdownError("can't parse entities: Can't find end of the entity starting at byte offset %d" % i)
            url_end = until(")", close + 2)
            shown.append(text[i + 1:close])
            links.append(text[close + 2:url_end])
            i = url_end + 1
        else:
            shown.append(c)
            i += 1
    return "".join(shown), links


class MarkdownParser(unittest.TestCase):
    def test_the_parser_itself(self):
        self.assertEqual(parse_markdown("*a* _b_ `c` [d](e) \\_\\*\\`\\[ \\x"), ("a b c d _*`[ \\x", ["e"]))
        for bad in ("a_b", "*a", "`", "[a]", "[a](b"):
            with self.assertRaises(MarkdownError, msg=bad):
                parse_markdown(bad)


class Options(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.cert, cls.key = cls.ca.leaf(BOT_HOST)
        cls.proxy = ConnectProxy()
        cls.bodies = []
        cls.fake = ScriptedFake(cls.cert, cls.key, cls.answer)
        cls.proxy.backend = ("127.0.0.1", cls.fake.port)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        cls.proxy.close()
        cls.ca.close()

    @classmethod
    def answer(cls, n, method, path):
        body = json.loads(cls.fake.requests[n - 1].split(b"\r\n\r\n", 1)[1])
        cls.bodies.append(body)
        try:
            if body.get("parse_mode") == "Markdown":
                parse_markdown(body["text"])
            reply, status = {"ok": True, "result": {}}, b"200 OK"
        except MarkdownError as e:
            reply, status = {"ok": False, "error_code": 400, "description": "Bad Request: %s" % e}, b"400 Bad Request"
        data = json.dumps(reply).encode()
        return (b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (status, len(data))
                + data)

    def start(self, telegram, queue=None):
        workdir = tempfile.mkdtemp(prefix="relay-options-")
        self.addCleanup(shutil.rmtree, workdir, True)
        conf = {"telegram": {"enabled": True, "bot_token": "t0ken", "chat_id": CHAT, **telegram}}
        if queue:
            conf["queue"] = queue
        env = {"HTTPS_PROXY": self.proxy.url, "https_proxy": "", "NO_PROXY": "", "no_proxy": "",
               "SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": self.ca.dir}
        relay = Relay(config=json.dumps(conf), env=env, workdir=workdir).wait_serving()
        self.addCleanup(relay.stop)
        return relay

    def send(self, doc, expect=200):
        before = len(self.bodies)
        r = request("POST", "/notify", json.dumps(doc).encode() if isinstance(doc, dict) else doc, timeout=30)
        self.assertEqual(r.status, expect, r.body)
        deadline = time.time() + 15
        while len(self.bodies) == before and time.time() < deadline:
            time.sleep(0.02)
        return self.bodies[-1]

    def test_topic_and_quiet_triggers_in_the_body(self):
        self.start({"message_thread_id": 42, "silent_triggers": ["start", "success"]})
        success = self.send(fixture("rundeck-success.json"))
        failure = self.send(fixture("rundeck-failure.json"))
        self.assertEqual(list(success), ["chat_id", "disable_notification", "message_thread_id", "parse_mode", "text"])
        self.assertEqual((success["disable_notification"], success["message_thread_id"]), (True, 42))
        self.assertEqual(list(failure), ["chat_id", "message_thread_id", "parse_mode", "text"])
        raw = self.fake.requests[-1].split(b"\r\n\r\n", 1)[1]
        self.assertTrue(raw.startswith(b'{"chat_id":"-1001234567890","message_thread_id":42,"parse_mode":"Markdown",'), raw)

    def test_trigger_case_counts_and_nothing_is_added_by_default(self):
        self.start({"silent_triggers": ["Success"]})
        body = self.send(fixture("rundeck-success.json"))
        self.assertEqual(list(body), ["chat_id", "parse_mode", "text"])

    def test_values_with_every_markup_character_parse_and_show_unchanged(self):
        doc = json.loads(fixture("rundeck-failure.json"))
        execution = doc["execution"]
        execution["job"]["name"] = "db_backup *nightly* `x` [y](z) \\_ end_"
        execution["job"]["group"] = "ops_[db]"
        execution["project"] = "p_1"
        execution["user"] = "*root*"
        execution["failedNodes"] = ["n_1", "n*2", "n`3"]
        execution["href"] = "http://rundeck.example.com:4440/project/a_b/execution/follow/(1240)"
        doc["status"] = "fail_ed"

        # Without escaping, one "_" makes the Bot API refuse the text, and the notification is lost.
        relay = self.start({})
        lone = json.loads(fixture("rundeck-failure.json"))
        lone["execution"]["job"]["name"] = "db_backup"
        self.send(lone, expect=500)
        relay.stop()

        self.start({"escape_markdown": True, "details": ["group", "failed_nodes"]})
        body = self.send(doc)
        shown, links = parse_markdown(body["text"])
        lines = shown.split("\n")
        self.assertIn("\U0001F477 Job: " + execution["job"]["name"], lines)
        self.assertIn("\U0001F4C1 Project: p_1", lines)
        self.assertIn("\U0001F64B User: *root*", lines)
        self.assertIn("\U0001F4E6 Status: failure (fail_ed)", lines)
        self.assertIn("\U0001F4C2 Group: ops_[db]", lines)
        self.assertIn("\u274C Failed Nodes: n_1, n*2, n`3", lines)
        self.assertEqual(lines[-1], "\U0001F517 View in Rundeck")
        self.assertEqual(links, ["http://rundeck.example.com:4440/project/a_b/execution/follow/(1240%29"])
        self.assertEqual(body["parse_mode"], "Markdown")

    def test_the_log_shows_the_text_as_sent_and_the_queue_sends_the_same(self):
        relay = self.start({"message_thread_id": 7, "silent_triggers": ["success"],
                            "details": ["failed_nodes", "duration", "execution_id", "group"]},
                           queue={"enabled": True})
        since = len(relay.log())
        body = self.send(fixture("rundeck-success.json"), expect=202)
        self.assertEqual((body["message_thread_id"], body["disable_notification"]), (7, True))
        self.assertTrue(body["text"].endswith("\U0001F4E6 *Status:* success (succeeded)\n"
                                              "\U0001F4C2 *Group:* maintenance/db\n"
                                              "\u231B *Duration:* 42s\n"
                                              "\U0001F194 *Execution:* 1234\n"
                                              "\U0001F517 [View in Rundeck](http://rundeck.example.com:4440/project/ops/"
                                              "execution/follow/1234)"), body["text"])
        parsed = [e for e in relay.entries(since) if e.startswith("\U0001F514 Parsed Message: ")]
        self.assertEqual(parsed, ["\U0001F514 Parsed Message: " + body["text"] + "\n"])


if __name__ == "__main__":
    unittest.main()
