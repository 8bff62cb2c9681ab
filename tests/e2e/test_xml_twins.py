# test_xml_twins.py -- each XML fixture and its JSON twin give the same Bot API bodies and log entries
"""The three XML fixtures against their JSON twins through the real binary, routes and
detail lines on, to the TLS fake Bot API behind the CONNECT proxy: each relay, fed one
format, sends the same sendMessage bodies byte for byte and writes the same entries,
delivering at once and in queue mode (with the streak line)."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import Relay, fixture, request  # noqa: E402
from test_queue import SECRET, BotApi, BotApiPeers  # noqa: E402
from test_routes import PARSED, ROUTED, ROUTES, TELEGRAM  # noqa: E402

DETAILS = ["group", "duration", "failed_nodes", "execution_id"]
# A failure twice, so that the streak has something to say. How many chats each
# reaches under the routes: the success two, the start the "telegram" one, each failure three.
SEQUENCE = ["rundeck-success", "rundeck-start", "rundeck-failure", "rundeck-failure"]
CHATS = {"rundeck-success": 2, "rundeck-start": 1, "rundeck-failure": 3}
SENDS = sum(CHATS[name] for name in SEQUENCE)
# The entries a notification's handling writes after its raw body, in either mode.
HANDLING = (PARSED, ROUTED, "\u2705 Notification sent for job: ", "\U0001F4EC Notification queued for job: ")


class Twins(BotApiPeers, unittest.TestCase):
    def run_format(self, extension, queue):
        """Feeds SEQUENCE in one format to a fresh relay: the raw sendMessage bodies by
        chat in the order sent, the answers, and the handling's entries."""
        workdir = tempfile.mkdtemp(prefix="relay-xml-")
        self.addCleanup(shutil.rmtree, workdir, True)
        api = BotApi(self.cert, self.key)
        self.addCleanup(api.close)
        self.proxy.backend = ("127.0.0.1", api.port)
        details = DETAILS + (["streak"] if queue else [])
        conf = {"telegram": {**TELEGRAM, "details": details}, "routes": ROUTES,
                "rundeck": {"accept_xml": True}}
        if queue:
            conf["queue"] = {"enabled": True}
        relay = Relay(config=json.dumps(conf), env=self.proxied_env(), workdir=workdir).wait_serving()
        self.addCleanup(relay.stop)
        answers = []
        for name in SEQUENCE:
            r = request("POST", "/notify", fixture(name + extension), timeout=30)
            answers.append((r.status, r.body))
            # One at a time, so that the order at each chat is the order posted.
            sent = sum(CHATS[x] for x in SEQUENCE[:len(answers)])
            api.wait(lambda seen, sent=sent: len(seen) >= sent)
        bodies = {}
        for raw in api.fake.requests:
            body = raw.split(b"\r\n\r\n", 1)[1]
            bodies.setdefault(json.loads(body)["chat_id"], []).append(body)
        entries = [e for e in relay.entries() if e.startswith(HANDLING)]
        relay.stop()
        self.assertNotIn(SECRET.encode(), relay.log())
        return bodies, answers, entries

    def test_the_same_bodies_and_entries_from_either_format(self):
        for mode, queue, answer in (("at once", False, (200, b"OK\n")), ("queue", True, (202, b"Queued\n"))):
            with self.subTest(mode):
                from_json = self.run_format(".json", queue)
                from_xml = self.run_format(".xml", queue)
                self.assertEqual(from_json[1], [answer] * len(SEQUENCE))
                self.assertEqual(sum(len(b) for b in from_json[0].values()), SENDS, from_json)
                self.assertEqual(from_xml, from_json)
                self.assertEqual(sum(e.startswith(PARSED) for e in from_xml[2]), len(SEQUENCE))
                texts = [json.loads(b)["text"] for bodies in from_xml[0].values() for b in bodies]
                # The detail lines are there, read from the XML.
                self.assertTrue(any("\u274C *Failed Nodes:* db2" in t and "\U0001F194 *Execution:* 1240" in t
                                    and "\u231B *Duration:* 11s" in t for t in texts), texts)
                if queue:
                    self.assertTrue(any("\u274C Failed 2 times in a row" in t for t in texts), texts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
