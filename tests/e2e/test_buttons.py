"""Buttons under the summary through the real binary to a fake Bot API that refuses, as
Telegram does, a whole message with a button whose address is not http, https or tg or whose
host has no dot: a good button arrives with sendMessage; an edit with one message per
execution keeps it; a queued item keeps it across a restart; a button Telegram would refuse is
left out with its log entry while the summary still arrives; without buttons nothing changes.
"""

import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from postgres import Postgres  # noqa: E402
from relay import Relay, fixture, request  # noqa: E402
from test_queue import GROUP, SECRET, BotApiPeers, ChatsBotApi, refusal  # noqa: E402

OPEN = [[{"text": "Open {{job.name}}", "url": "{{execution.href}}"}]]


def refused_button(body):
    """Why Telegram refuses `body` for one of its buttons, or None."""
    for row in (body.get("reply_markup") or {}).get("inline_keyboard", []):
        for button in row:
            url = urllib.parse.urlsplit(button.get("url", ""))
            if url.scheme == "tg":
                continue
            if url.scheme not in ("http", "https") or "." not in (url.hostname or ""):
                return "Bad Request: BUTTON_URL_INVALID"
    return None


def doc(fixture_name, execution=None, **job):
    d = json.loads(fixture(fixture_name))
    d["execution"]["job"].update(job)
    if execution is not None:
        d["executionId"] = d["execution"]["id"] = execution
    return d


def keyboard(text, url):
    return {"inline_keyboard": [[{"text": text, "url": url}]]}


class Buttons(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-buttons-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.relay = None

    def api(self):
        api = ChatsBotApi(self.cert, self.key, fault=lambda n, method, body: (
            refusal(400, refused_button(body)) if refused_button(body) else None))
        self.addCleanup(api.close)
        return api

    def start(self, api, queue=False, **telegram):
        """`queue`: False, True for the file, or the queue's settings."""
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        conf = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP, **telegram}}
        if queue:
            conf["queue"] = {"enabled": True, **(queue if isinstance(queue, dict) else {})}
        if self.relay is not None:
            self.relay.stop()  # one relay at a time in the working directory
        relay = self.relay = Relay(config=json.dumps(conf), env=self.proxied_env(),
                                   workdir=self.workdir).wait_serving()
        self.addCleanup(relay.stop)
        return relay

    def post(self, d, expect):
        r = request("POST", "/notify", json.dumps(d).encode(), timeout=30)
        self.assertEqual(r.status, expect, r.body)

    def bodies(self, api, method):
        with api.lock:
            return [e["body"] for e in api.seen if e["path"].endswith("/" + method)]

    def test_a_good_button_arrives_with_the_summary(self):
        api = self.api()
        self.start(api, buttons=OPEN)
        failure = doc("rundeck-failure.json")
        self.post(failure, 200)
        [body] = self.bodies(api, "sendMessage")
        self.assertEqual(body["reply_markup"],
                         keyboard("Open " + failure["execution"]["job"]["name"], failure["execution"]["href"]))
        self.assertEqual(len(api.messages()), 1)

    def test_a_dotless_host_is_left_out_logged_once_and_the_summary_still_arrives(self):
        api = self.api()
        relay = self.start(api, buttons=[[{"text": "Open", "url": "http://rundeck:4440/e/{{execution.id}}"}],
                                         [{"text": "Docs", "url": "https://docs.example.com/runbook"}]])
        for execution in (1, 2):
            self.post(doc("rundeck-failure.json", execution), 200)
        bodies = self.bodies(api, "sendMessage")
        self.assertEqual([b["reply_markup"] for b in bodies],
                         [keyboard("Docs", "https://docs.example.com/runbook")] * 2)
        self.assertEqual(len(api.messages()), 2)
        left_out = [e for e in relay.entries() if "left out" in e]
        self.assertEqual(left_out, ["\U0001F518 Button \"Open\" left out: its address http://rundeck:4440/e/1 "
                                    "is one Telegram refuses\n"])

    def test_a_button_that_renders_empty_is_left_out_and_no_keyboard_is_sent(self):
        api = self.api()
        relay = self.start(api, buttons=[[{"text": "Tail", "url": "{{log_tail}}"}]])
        self.post(doc("rundeck-failure.json"), 200)
        [body] = self.bodies(api, "sendMessage")
        self.assertNotIn("reply_markup", body)
        relay.wait_entry("\U0001F518 Button \"Tail\" left out: its text or address renders empty")

    def test_an_edit_keeps_the_buttons(self):
        api = self.api()
        self.start(api, queue=True, buttons=[[{"text": "{{status}}", "url": "{{execution.href}}"}]],
                   one_message_per_execution={"enabled": True, "reply_triggers": []})
        start = doc("rundeck-start.json")
        success = doc("rundeck-success.json", start["execution"]["id"])
        self.post(start, 202)
        api.wait_chat(lambda ms: len(ms) == 1)
        self.post(success, 202)
        api.wait_chat(lambda ms: len(ms) == 1 and ms[0].edits == 1)
        [sent] = self.bodies(api, "sendMessage")
        [edit] = self.bodies(api, "editMessageText")
        self.assertEqual(sent["reply_markup"], keyboard(start["status"], start["execution"]["href"]))
        self.assertEqual(edit["reply_markup"], keyboard(success["status"], success["execution"]["href"]))

    def test_a_queued_item_keeps_its_buttons_across_a_restart_in_either_store(self):
        for backend in ("sqlite", "postgresql"):
            with self.subTest(backend=backend):
                queue = {"backend": backend}
                if backend == "postgresql":
                    pg = Postgres()
                    self.addCleanup(pg.stop)
                    queue["url"] = pg.url()
                else:
                    queue["path"] = "queue-%s.db" % backend
                relay = self.start(None, queue=queue, buttons=OPEN)  # the Bot API cannot be reached yet
                failure = doc("rundeck-failure.json")
                self.post(failure, 202)
                relay.wait_entry("next attempt in")
                relay.proc.terminate()  # a clean stop, which gives up the chat it holds in a shared store
                relay.wait_exit(15)
                relay.stop()
                api = self.api()
                relay = self.start(api, queue=queue)  # the restart's config has none: the item keeps its own
                api.wait_chat(lambda ms: len(ms) == 1)
                [body] = self.bodies(api, "sendMessage")
                self.assertEqual(body["reply_markup"],
                                 keyboard("Open " + failure["execution"]["job"]["name"], failure["execution"]["href"]))
                relay.stop()

    def test_only_summaries_with_the_same_buttons_are_folded(self):
        relay = self.start(None, queue=True, buttons=[[{"text": "Runbook", "url": "https://docs.example.com/{{job.name}}"}]])
        for execution, name in ((1, "a"), (2, "a"), (3, "b")):
            self.post(doc("rundeck-failure.json", execution, name=name), 202)
        relay.stop()
        api = self.api()
        self.start(api, queue=True, buttons=[[{"text": "Runbook", "url": "https://docs.example.com/{{job.name}}"}]])
        api.wait_chat(lambda ms: len(ms) == 2)
        bodies = self.bodies(api, "sendMessage")
        self.assertEqual([b["reply_markup"] for b in bodies],
                         [keyboard("Runbook", "https://docs.example.com/a"), keyboard("Runbook", "https://docs.example.com/b")])
        self.assertEqual(bodies[0]["text"].count("Job:"), 2)


if __name__ == "__main__":
    unittest.main()
