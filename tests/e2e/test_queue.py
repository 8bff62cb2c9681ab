# test_queue.py -- queue mode on a SQLite file through the real binary, and the fake Bot API it shares
"""The durable queue mode through the real binary: a real SQLite file, the TLS fake
Bot API behind the CONNECT proxy, real SIGKILL.

Every notification carries a job name of its own, so that the fake can tell
which summaries reached it, in which order, and how often.
"""

import ctypes
import json
import os
import subprocess
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from peers import BOT_HOST, ConnectProxy, ScriptedFake, TestCA  # noqa: E402
from relay import Relay, fixture, request  # noqa: E402

SECRET = "SECRET-b0t-t0ken"
GROUP = "-1001234567890"
TEMPLATE = json.loads(fixture("rundeck-success.json"))


def notification(name):
    doc = json.loads(json.dumps(TEMPLATE))
    doc["execution"]["job"]["name"] = name
    return json.dumps(doc).encode()


def job_names(text):
    return [line[len("\U0001F477 *Job:* "):] for line in text.split("\n")
            if line.startswith("\U0001F477 *Job:* ")]


def answer(status, doc, headers=""):
    body = json.dumps(doc).encode()
    reason = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
              404: "Not Found", 429: "Too Many Requests", 500: "Internal Server Error",
              502: "Bad Gateway"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n%sContent-Length: %d\r\n\r\n"
            % (status, reason.encode(), headers.encode(), len(body)) + body)


OK = answer(200, {"ok": True, "result": {}})


def refusal(status, description):
    return answer(status, {"ok": False, "error_code": status, "description": description})


def private_mounts():
    """Gives this process mounts of its own, so a test can mount a small disk that
    outlives a relay's restart. Before any thread starts: unshare refuses otherwise."""
    if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


private_mounts()


class BotApi:
    """The scripted fake with the sendMessage bodies decoded: `decide(n, body)` returns
    the answer's bytes; every request is kept as (time received, body, answered at)."""

    def __init__(self, cert, key, decide=lambda n, body: OK, delay=0.0):
        self.decide = decide
        self.delay = delay
        self.seen = []
        self.in_flight = 0
        self.most_in_flight = 0
        self.lock = threading.RLock()
        self.fake = ScriptedFake(cert, key, self._script)
        self.port = self.fake.port

    def _script(self, n, method, path):
        raw = self.fake.requests[n - 1]
        body = json.loads(raw.split(b"\r\n\r\n", 1)[1])
        entry = {"at": time.monotonic(), "body": body, "answered": None, "path": path}
        with self.lock:
            self.seen.append(entry)
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            if self.delay:
                time.sleep(self.delay)
            reply = self.answer(n, body, path)
            entry["answered"] = (time.monotonic(), reply)
            return reply
        finally:
            with self.lock:
                self.in_flight -= 1

    def answer(self, n, body, path):
        """The answer's bytes, or None to hang; a fake of several methods reads the path."""
        return self.decide(n, body)

    def delivered_names(self):
        """Job names in the order of the requests answered 200."""
        with self.lock:
            return [name for e in self.seen if e["answered"] and e["answered"][1].startswith(b"HTTP/1.1 200")
                    for name in job_names(e["body"]["text"])]

    def wait(self, predicate, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if predicate(self.seen):
                    return
            time.sleep(0.05)
        raise AssertionError("the fake did not see what was awaited; it saw %r"
                             % [e["body"] for e in self.seen])

    def close(self):
        self.fake.close()


NO_ANSWER = object()


class Message:
    """One message in a chat: its text and parse mode as last sent or edited."""

    def __init__(self, message_id, body, reply_to):
        self.id = message_id
        self.text = body.get("text")
        self.parse_mode = body.get("parse_mode")
        self.thread_id = body.get("message_thread_id")
        self.silent = body.get("disable_notification", False)
        self.reply_to = reply_to  # the id of the message it answers, or None
        self.edits = 0
        self.editable = True

    def __repr__(self):
        return "Message(%r, %r, edits=%d, reply_to=%r)" % (self.id, self.text, self.edits, self.reply_to)


class ChatsBotApi(BotApi):
    """A Bot API that keeps the messages sent to each chat: sendMessage hands out increasing
    message ids (one sequence for all chats, far from the queue's item ids, so that neither
    can pass for the other), and editMessageText edits those messages, answering as the Bot
    API does when the text is the same, the message is unknown, or a test has marked it as
    one that can't be edited. `fault(n, method, body)` may answer instead: bytes, NO_ANSWER,
    or None to let the chat answer; a faulted request changes nothing."""

    NOT_MODIFIED = ("Bad Request: message is not modified: specified new message content and reply "
                    "markup are exactly the same as a current content and reply markup of the message")

    def __init__(self, cert, key, fault=lambda n, method, body: None, delay=0.0, first_id=7001):
        self.fault = fault
        self.next_id = first_id
        self.chats = {}  # chat_id as sent -> {message id: Message}, in the order sent
        super().__init__(cert, key, delay=delay)

    def messages(self, chat=GROUP):
        with self.lock:
            return list(self.chats.get(chat, {}).values())

    def replies_to(self, message_id, chat=GROUP):
        return [m for m in self.messages(chat) if m.reply_to == message_id]

    def forbid_edits(self, message_id, chat=GROUP):
        """As for a message too old to edit: later edits get "message can't be edited"."""
        with self.lock:
            self.chats[chat][message_id].editable = False

    def delete(self, message_id, chat=GROUP):
        with self.lock:
            del self.chats[chat][message_id]

    def wait_chat(self, predicate, chat=GROUP, timeout=30):
        """Waits until `predicate(messages of the chat)` holds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate(self.messages(chat)):
                return
            time.sleep(0.05)
        raise AssertionError("the chat never showed what was awaited; it shows %r" % self.messages(chat))

    def answer(self, n, body, path):
        method = path.rsplit("/", 1)[-1]
        reply = self.fault(n, method, body)
        if reply is NO_ANSWER:
            return None
        if reply is not None:
            return reply
        with self.lock:
            if method == "sendMessage":
                return self._send(body)
            if method == "editMessageText":
                return self._edit(body)
        return refusal(404, "Not Found")

    def _send(self, body):
        chat = self.chats.setdefault(body.get("chat_id"), {})
        if not body.get("text"):
            return refusal(400, "Bad Request: message text is empty")
        reply_to = (body.get("reply_parameters") or {}).get("message_id")
        if reply_to is not None and (not isinstance(reply_to, int) or reply_to not in chat):
            if not body["reply_parameters"].get("allow_sending_without_reply"):
                return refusal(400, "Bad Request: message to be replied not found")
            reply_to = None
        message = Message(self.next_id, body, reply_to)
        self.next_id += 1
        chat[message.id] = message
        return answer(200, {"ok": True, "result": self._shown(body["chat_id"], message)})

    def _edit(self, body):
        message_id = body.get("message_id")
        message = self.chats.get(body.get("chat_id"), {}).get(message_id) if isinstance(message_id, int) else None
        if message is None:
            return refusal(400, "Bad Request: message to edit not found")
        if not message.editable:
            return refusal(400, "Bad Request: message can't be edited")
        if not body.get("text"):
            return refusal(400, "Bad Request: message text is empty")
        if (body["text"], body.get("parse_mode")) == (message.text, message.parse_mode):
            return refusal(400, self.NOT_MODIFIED)
        message.text, message.parse_mode = body["text"], body.get("parse_mode")
        message.edits += 1
        result = self._shown(body["chat_id"], message)
        result["edit_date"] = result["date"]
        return answer(200, {"ok": True, "result": result})

    @staticmethod
    def _shown(chat_id, message):
        try:
            chat = {"id": int(chat_id), "type": "supergroup"}
        except ValueError:
            chat = {"id": chat_id, "type": "channel"}
        shown = {"message_id": message.id, "from": {"id": 1, "is_bot": True, "first_name": "relay"},
                 "chat": chat, "date": int(time.time()), "text": message.text}
        if message.reply_to is not None:
            shown["reply_to_message"] = {"message_id": message.reply_to, "chat": chat}
        return shown


def config(queue, chat=GROUP):
    return json.dumps({"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": chat},
                       "queue": queue})


class BotApiPeers:
    """For a test class: a CA with a certificate for the Bot API's host, and the CONNECT
    proxy that tunnels it to whichever fake a test sets as the proxy's backend. The proxy
    listens on `proxy_address`: loopback, unless a class sets another."""

    proxy_address = "127.0.0.1"

    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.cert, cls.key = cls.ca.leaf(BOT_HOST)
        cls.proxy = ConnectProxy(cls.proxy_address)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.ca.close()

    def proxied_env(self, host=None):
        """The environment that sends the relay's Bot API requests through the proxy,
        trusting the test CA; `host` is where the relay reaches the proxy, when not
        on loopback."""
        return {"HTTPS_PROXY": self.proxy.url_at(host) if host else self.proxy.url, "https_proxy": "", "NO_PROXY": "", "no_proxy": "",
                "SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": self.ca.dir}


class QueueMode(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-queue-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.relay = None

    def start(self, api, queue=None, chat=GROUP, setup=None):
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        env = self.proxied_env()
        if self.relay is not None:
            self.relay.stop()
        queue = {"enabled": True, **(queue or {})}
        relay = self.relay = Relay(config=config(queue, chat), env=env, setup=setup,
                                   workdir=self.workdir).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        return relay

    def api(self, fake=BotApi, **kwargs):
        api = fake(self.cert, self.key, **kwargs)
        self.addCleanup(api.close)
        return api

    def queue_rows(self, path="queue.db"):
        db = sqlite3.connect(os.path.join(self.workdir, path))
        try:
            return db.execute("SELECT id, chat_id, state, attempts, last_error FROM items ORDER BY id").fetchall()
        finally:
            db.close()

    def settled_states(self, count):
        """The items' states once `count` are left: the fake's last 200 comes before its mark."""
        deadline = time.time() + 10
        while len(self.queue_rows()) > count and time.time() < deadline:
            time.sleep(0.05)
        return [r[2] for r in self.queue_rows()]

    def post(self, name):
        return request("POST", "/notify", notification(name), timeout=30)

    def wait_log(self, relay, text, timeout=30):
        return relay.wait_entry(text, timeout)

    def test_queued_answer_then_delivery_in_the_background(self):
        api = self.api()
        relay = self.start(api)
        r = request("POST", "/notify", fixture("rundeck-success.json"))
        self.assertEqual((r.status, r.body), (202, b"Queued\n"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        api.wait(lambda seen: seen)
        body = api.seen[0]["body"]
        self.assertEqual(api.seen[0]["path"], "/bot%s/sendMessage" % SECRET)
        self.assertEqual(body["chat_id"], GROUP)
        self.assertEqual(body["parse_mode"], "Markdown")
        self.assertIn("\U0001F477 *Job:* nightly backup\n", body["text"])
        self.wait_log(relay, "\u2705 Delivered queued item 1 for chat " + GROUP)
        entries = relay.entries()
        # The checks and entries before storing are those of the direct mode.
        self.assertTrue(entries[1].startswith("\U0001F4E5 Raw payload received:"), entries)
        self.assertTrue(entries[3].startswith("\U0001F514 Parsed Message: "), entries)
        self.assertEqual(entries[4], "\U0001F4EC Notification queued for job: nightly backup as item 1\n")
        # Bad requests still get the direct mode's answers.
        self.assertEqual(request("POST", "/notify", b"{").status, 400)
        self.assertEqual(self.settled_states(0), [])

    def test_what_each_answer_does(self):
        def first_then_ok(first):
            return lambda n, body: first if n == 1 else OK

        markup = answer(400, {"ok": False, "description": "Bad Request: can't parse entities: "
                              "Can't find end of the entity starting at byte offset 30"})
        cases = [
            ("429 waits retry_after", first_then_ok(answer(429, {"ok": False, "parameters": {"retry_after": 2}})),
             2, {"parse_mode": "Markdown"}, "next attempt in 2s"),
            ("429 with only the header", first_then_ok(answer(429, {"ok": False}, "Retry-After: 2\r\n")),
             2, {"parse_mode": "Markdown"}, "next attempt in 2s"),
            ("markup refused goes again as plain text", first_then_ok(markup),
             0, {"parse_mode": None}, "it goes again as plain text"),
            ("a moved group", first_then_ok(answer(400, {"ok": False, "description": "Bad Request: group chat was "
                                                   "upgraded to a supergroup chat",
                                                   "parameters": {"migrate_to_chat_id": -1009876543210}})),
             0, {"chat_id": "-1009876543210"}, 'Set "chat_id" to "-1009876543210" in config.json'),
        ] + [
            ("%d is retried" % code, first_then_ok(answer(code, {"ok": False, "description": "x"})),
             1, {"parse_mode": "Markdown"}, "next attempt in 1s")
            for code in (401, 403, 404, 500, 502)
        ]
        for i, (name, decide, gap, expect, logged) in enumerate(cases):
            with self.subTest(name):
                api = self.api(decide=decide)
                relay = self.start(api, {"path": "answers-%d.db" % i})
                self.assertEqual(self.post("job-a").status, 202)
                api.wait(lambda seen: len(seen) == 2, timeout=15)
                first, second = api.seen
                self.assertGreaterEqual(second["at"] - first["at"], gap - 0.05)
                self.assertEqual(second["body"]["text"], first["body"]["text"])
                for key, value in expect.items():
                    self.assertEqual(second["body"].get(key), value, second["body"])
                self.wait_log(relay, "\u2705 Delivered queued item 1")
                self.assertTrue(any(logged in e for e in relay.entries()), relay.entries())

    def test_refusals_give_up_and_keep_the_item_with_its_error(self):
        markup = answer(400, {"ok": False, "description": "Bad Request: can't parse entities: x"})
        cases = [
            ("other 400", lambda n, b: answer(400, {"ok": False, "description": "Bad Request: chat not found"}),
             1, "Bad Request: chat not found"),
            ("markup refused twice", lambda n, b: markup, 2, "can't parse entities: x"),
        ]
        for i, (name, decide, requests, error) in enumerate(cases):
            with self.subTest(name):
                path = "refusals-%d.db" % i
                api = self.api(decide=decide)
                relay = self.start(api, {"path": path})
                self.assertEqual(self.post("job-a").status, 202)
                gave_up = self.wait_log(relay, "\u26D4 Gave up on queued item 1 for chat ")
                self.assertIn(error, gave_up[0])
                self.assertEqual(len(api.seen), requests)
                (row,) = self.queue_rows(path)
                self.assertEqual(row[2], "given_up")
                self.assertIn(error, row[4])
                # The next item is not held up by the one given up.
                self.assertEqual(self.post("job-b").status, 202)
                api.wait(lambda seen: len(seen) > requests)

    def test_unreachable_bot_api_is_retried_with_growing_pauses(self):
        relay = self.start(None)
        self.assertEqual(self.post("job-a").status, 202)
        retries = None
        deadline = time.time() + 15
        while time.time() < deadline:
            retries = [e for e in relay.entries() if e.startswith("\U0001F501 Delivery of queued item 1")]
            if len(retries) >= 3:
                break
            time.sleep(0.1)
        self.assertIn("next attempt in 1s", retries[0])
        self.assertIn("next attempt in 2s", retries[1])
        self.assertIn("next attempt in 4s", retries[2])
        self.assertIn('Post "https://api.telegram.org/bot<bot-token>/sendMessage": ', retries[0])
        (row,) = self.queue_rows()
        self.assertEqual(row[2:4], ("pending", 3))

    def test_items_past_their_limit_are_given_up(self):
        relay = self.start(None, {"give_up_after_seconds": 2})
        self.assertEqual(self.post("job-a").status, 202)
        entry = self.wait_log(relay, "\u26D4 Gave up on queued item 1", timeout=10)[0]
        self.assertIn("not delivered within 2s of being queued; last error: Post ", entry)
        self.assertEqual(self.queue_rows()[0][2], "given_up")

    def test_a_storm_folds_in_order_with_one_request_in_flight(self):
        api = self.api(delay=1.0)
        relay = self.start(api)
        names = ["storm-%02d" % i for i in range(30)]
        self.assertEqual(self.post(names[0]).status, 202)
        api.wait(lambda seen: seen)
        # One after another, so that the queue order is known.
        for name in names[1:]:
            self.assertEqual(self.post(name).status, 202)
        api.wait(lambda seen: len([n for e in seen for n in job_names(e["body"]["text"])]) == 30
                 and all(e["answered"] for e in seen), timeout=60)
        self.assertEqual(api.delivered_names(), names)
        self.assertEqual(api.most_in_flight, 1)
        self.assertLessEqual(len(api.seen), 6)
        for e in api.seen:
            text = e["body"]["text"]
            self.assertLessEqual(len(text.encode("utf-16-le")) // 2, 4096)
            self.assertNotIn("\n\n\n", text)
        self.assertTrue(any("\n\n\U0001F4E2 *Rundeck Job Notification*\n" in e["body"]["text"] for e in api.seen))
        self.wait_log(relay, "\u2705 Delivered queued items 2, 3, ")
        self.assertEqual(self.settled_states(0), [])

    def test_a_refused_item_folded_among_good_ones_is_the_only_one_given_up(self):
        def decide(n, body):
            if "job-bad" in body["text"]:
                return answer(400, {"ok": False, "description": "Bad Request: message is too long"})
            return OK

        api = self.api(decide=decide, delay=0.5)
        relay = self.start(api)
        names = ["job-1", "job-2", "job-bad", "job-4", "job-5"]
        for name in names:
            self.assertEqual(self.post(name).status, 202)
        self.wait_log(relay, "\u26D4 Gave up on queued item 3 ")
        api.wait(lambda seen: sorted(api.delivered_names()) == ["job-1", "job-2", "job-4", "job-5"])
        self.assertEqual(api.delivered_names(), ["job-1", "job-2", "job-4", "job-5"])
        self.assertEqual(self.settled_states(1), ["given_up"])
        self.assertTrue(any("they go again one by one" in e for e in relay.entries()))

    def test_sigkill_during_a_burst_loses_nothing_answered(self):
        api = self.api(delay=0.02)
        relay = self.start(api)
        accepted = []
        lock = threading.Lock()

        def one(name):
            try:
                r = self.post(name)
            except (OSError, EOFError):  # the relay was killed mid-answer
                return
            if r.status == 202:
                with lock:
                    accepted.append(name)

        names = ["burst-%03d" % i for i in range(300)]
        with ThreadPoolExecutor(16) as pool:
            futures = [pool.submit(one, n) for n in names]
            while len(accepted) < 120:
                time.sleep(0.005)
            relay.proc.send_signal(signal.SIGKILL)
            for f in futures:
                f.result()
        relay.proc.wait()
        # Everything the fake got before the restart was sent by the process that died,
        # some of it still in flight to the fake when the signal came.
        time.sleep(0.5)  # for what was already on its way to the fake
        restarted_at = time.monotonic()
        reached_before_restart = {n for e in api.seen if e["at"] <= restarted_at
                                  for n in job_names(e["body"]["text"])}
        self.start(api)
        api.wait(lambda seen: set(accepted) <= set(api.delivered_names()), timeout=120)
        delivered = api.delivered_names()
        duplicates = {n for n in delivered if delivered.count(n) > 1}
        # An item goes twice only when it reached the Bot API but its outcome was
        # not yet marked in the file when the process died.
        self.assertLessEqual(duplicates, reached_before_restart)
        print("SIGKILL after %d accepted: %d duplicates" % (len(accepted), len(duplicates)), file=sys.stderr)

    def test_sigterm_keeps_what_was_queued_for_the_next_start(self):
        relay = self.start(None)  # nothing can be delivered yet
        for name in ("job-1", "job-2", "job-3"):
            self.assertEqual(self.post(name).status, 202)
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(15), 0)
        self.assertEqual(relay.entries()[-1], "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n")
        api = self.api()
        self.start(api)
        api.wait(lambda seen: api.delivered_names() == ["job-1", "job-2", "job-3"])

    def test_queue_files_that_cannot_serve_end_the_start(self):
        with open(os.path.join(self.workdir, "garbage.db"), "wb") as f:
            f.write(b"\x00garbage" * 1024)
        other = sqlite3.connect(os.path.join(self.workdir, "other.db"))
        other.execute("CREATE TABLE t (x)")
        other.commit()
        other.close()
        os.mkdir(os.path.join(self.workdir, "a-directory"))
        cases = [
            ("garbage.db", "Queue error: garbage.db: file is not a database\n"),
            ("other.db", "Queue error: other.db: the file is a database, but not a notification queue\n"),
            ("missing/queue.db", "Queue error: open missing/queue.db: unable to open database file\n"),
            ("a-directory", "Queue error: open a-directory: unable to open database file\n"),
        ]
        for path, entry in cases:
            with self.subTest(path):
                relay = Relay(config=config({"enabled": True, "path": path}), workdir=self.workdir)
                self.addCleanup(relay.stop)
                self.assertEqual(relay.wait_exit(), 1)
                self.assertEqual(relay.entries(), [entry])

    def test_disk_full_while_storing_answers_500(self):
        api = self.api(decide=lambda n, b: None)  # nothing is ever delivered, so the file only grows
        relay = self.start(api, {"path": "small/queue.db"},
                           setup="mkdir -p small && mount -t tmpfs -o size=256k tmpfs small")
        statuses = []
        for i in range(3000):
            r = self.post("a long job name to fill the disk %04d %s" % (i, "x" * 900))
            statuses.append(r.status)
            if r.status != 202:
                break
        self.assertEqual((r.status, r.body), (500, b"Failed to queue notification\n"), statuses[-3:])
        self.assertGreater(statuses.count(202), 10)
        entry = self.wait_log(relay, "Queue error: ")[0]
        self.assertIn("full", entry)
        self.assertEqual(request("GET", "/").status, 404, "the relay stopped serving")

    def test_without_delivery_the_queue_is_not_used(self):
        relay = Relay(config=json.dumps({"telegram": {"enabled": False}, "queue": {"enabled": True}}),
                      workdir=self.workdir).wait_serving()
        self.addCleanup(relay.stop)
        r = request("POST", "/notify", fixture("rundeck-success.json"))
        self.assertEqual((r.status, r.body), (200, b"OK\n"))
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "queue.db")))

    def test_sigterm_during_a_delivery_waits_for_it_and_records_it(self):
        api = self.api(delay=1.5)
        relay = self.start(api)
        self.assertEqual(self.post("in-flight").status, 202)
        api.wait(lambda seen: len(seen) == 1)
        self.assertEqual(self.post("not-started").status, 202)  # waits behind the one in flight
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(15), 0)
        entries = relay.entries()
        self.assertEqual(entries[-1], "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n")
        self.assertTrue(any(e.startswith("\u2705 Delivered queued item 1 ") for e in entries), entries)
        self.assertEqual([r[:3] for r in self.queue_rows()], [(2, GROUP, "pending")])
        self.start(api)
        api.wait(lambda seen: "not-started" in api.delivered_names())
        time.sleep(0.5)
        self.assertEqual(api.delivered_names(), ["in-flight", "not-started"])

    def test_sigterm_waits_for_a_delivered_mark_that_the_full_disk_held_up(self):
        small = self.small_disk()
        api = self.api(delay=1.5)
        relay = self.start(api, {"path": "small/queue.db"})
        self.assertEqual(self.post("marked-late").status, 202)
        api.wait(lambda seen: len(seen) == 1)
        filler = os.path.join(small, "filler")
        self.fill(filler)
        relay.proc.send_signal(signal.SIGTERM)
        self.wait_log(relay, "Queue error: ")  # the mark did not fit
        time.sleep(1)
        self.assertIsNone(relay.proc.poll(), "the stop did not wait for the mark")
        os.remove(filler)
        self.assertEqual(relay.wait_exit(15), 0)
        self.assertEqual(relay.entries()[-1], "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n")
        self.assertEqual(self.queue_rows("small/queue.db"), [])
        self.start(api, {"path": "small/queue.db"})
        time.sleep(1)
        self.assertEqual(api.delivered_names(), ["marked-late"])

    def small_disk(self, size="512k"):
        """A tmpfs at small/ in the working directory, kept across restarts of the relay."""
        path = os.path.join(self.workdir, "small")
        os.makedirs(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", path])
        return path

    def test_a_summary_too_long_for_one_message_is_cut_to_fit_before_it_is_stored(self):
        api = self.api()
        relay = self.start(api)
        doc = json.loads(notification("j" * 6000))
        doc["execution"]["project"] = "p" * 3000
        r = request("POST", "/notify", json.dumps(doc).encode())
        self.assertEqual(r.status, 202)
        api.wait(lambda seen: len(seen) == 1)
        text = api.seen[0]["body"]["text"]
        self.assertLessEqual(len(text.encode("utf-16-le")) // 2, 4096)
        lines = text.split("\n")
        self.assertEqual(len(lines), 9, lines)
        # The longest value is cut first, and only as far as needed.
        self.assertTrue(lines[1].endswith("jjj\u2026"), lines[1])
        self.assertEqual(lines[2], "\U0001F4C1 *Project:* " + "p" * 3000)
        self.assertEqual(lines[-1], "\U0001F517 [View in Rundeck](%s)" % TEMPLATE["execution"]["href"])
        cut = self.wait_log(relay, "\u2702\uFE0F The summary for job: ")[0]
        self.assertIn(" more than one Telegram message holds", cut)

    def test_write_failures_are_retried_calmly(self):
        # Every attempt fails and items expire at once, so the scheduler keeps writing;
        # with the disk full each of those writes fails.
        api = self.api(decide=lambda n, b: answer(502, {"ok": False}))
        relay = self.start(api, {"path": "small/queue.db", "give_up_after_seconds": 2},
                           setup="mkdir -p small && mount -t tmpfs -o size=512k tmpfs small")
        for i in range(3):
            self.assertEqual(self.post("calm-%d" % i).status, 202)
        api.wait(lambda seen: len(seen) >= 1)
        small = "/proc/%d/root%s/small" % (relay.proc.pid, self.workdir)
        self.fill(os.path.join(small, "filler"))
        before = len(relay.entries())
        cpu_before = self.cpu_seconds(relay.proc.pid)
        time.sleep(5)
        entries = relay.entries()[before:]
        cpu = self.cpu_seconds(relay.proc.pid) - cpu_before
        failures = [e for e in entries if e.startswith("Queue error: ")]
        self.assertTrue(failures, entries)
        self.assertTrue(all("trying again in " in e for e in failures), failures)
        print("disk full for 5 s: %d log entries, %.2f s of CPU" % (len(entries), cpu), file=sys.stderr)
        self.assertLess(len(entries), 40, entries[:10])
        self.assertLess(cpu, 1.0)
        os.remove(os.path.join(small, "filler"))
        # Once the disk has room the owed writes land and every item is given up.
        self.wait_log(relay, "\u26D4 Gave up on queued item 3 ", timeout=60)
        gave_up = [e for e in relay.entries() if e.startswith("\u26D4 Gave up on queued item ")]
        self.assertEqual(len(gave_up), 3, gave_up)

    def test_a_restart_in_the_middle_of_pacing_keeps_the_group_limit(self):
        api = self.api()
        relay = self.start(api)
        # Too long for two to share a message, so every summary is a request of its own.
        names = ["%02d-%s" % (i, "n" * 2100) for i in range(22)]
        for name in names:
            self.assertEqual(self.post(name).status, 202)
        api.wait(lambda seen: len(seen) >= 20)
        first_at = api.seen[0]["at"]
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(15), 0)
        self.assertEqual(len(api.seen), 20, "a group takes 20 in a minute")
        self.start(api)
        time.sleep(4)
        self.assertEqual(len(api.seen), 20, "the restart forgot the last minute's sends")
        self.assertLess(time.monotonic() - first_at, 50)

    def test_no_minute_at_the_fake_holds_21_for_the_group(self):
        api = self.api()
        self.start(api)
        # Too long for two to share a message, so every summary is a request of its own.
        for i in range(40):
            self.assertEqual(self.post("%02d-%s" % (i, "n" * 2100)).status, 202)
        api.wait(lambda seen: len(seen) >= 40, timeout=150)
        # Telegram counts by the time each request reaches it, which is what the fake stamps.
        arrivals = sorted(e["at"] for e in api.seen)
        tightest = min(later - first for first, later in zip(arrivals, arrivals[20:]))
        self.assertGreaterEqual(tightest, 60, "21 requests reached the group within %.3f s" % tightest)

    def test_a_429_is_obeyed_even_when_the_file_cannot_record_it(self):
        def decide(n, body):
            if n == 1:
                time.sleep(1)  # the disk fills meanwhile
                return answer(429, {"ok": False, "error_code": 429, "parameters": {"retry_after": 4}})
            return OK
        api = self.api(decide=decide)
        relay = self.start(api, {"path": "small/queue.db"},
                           setup="mkdir -p small && mount -t tmpfs -o size=512k tmpfs small")
        self.assertEqual(self.post("limited").status, 202)
        api.wait(lambda seen: len(seen) == 1)
        filler = os.path.join("/proc/%d/root%s/small" % (relay.proc.pid, self.workdir), "filler")
        self.fill(filler)
        api.wait(lambda seen: seen[0]["answered"])
        self.wait_log(relay, "Queue error: ")
        os.remove(filler)
        api.wait(lambda seen: len(seen) == 2, timeout=30)
        self.assertGreaterEqual(api.seen[1]["at"] - api.seen[0]["answered"][0], 3.9)
        self.assertEqual(api.delivered_names(), ["limited"])

    @staticmethod
    def fill(path):
        with open(path, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
