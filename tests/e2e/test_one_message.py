"""One message per execution through the real binary, in queue mode, against the fake Bot
API that keeps each chat's messages: the first notification of an execution becomes a
message, the later ones edit it, the reply triggers add a reply; a message that is gone or
folded; a restart in between; the streak line; the feature's config errors; /metrics; and
that a relay without the key sends what it always sent.

Each notification is a real Rundeck document from the fixtures with its trigger, execution
id and job name set, so that the fake can tell the summaries apart.
"""

import functools
import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import Relay, fixture, request  # noqa: E402
from test_admin import ADMIN, admin_get, samples  # noqa: E402
from test_notify import message  # noqa: E402
from test_queue import GROUP, NO_ANSWER, SECRET, BotApiPeers, ChatsBotApi, answer, refusal  # noqa: E402

ON = {"enabled": True, "reply_triggers": ["failure"]}
UPDATED = "\u270F\uFE0F Updated message %d for execution %d in chat %s\n"
REPLIED = "\u21A9\uFE0F Replied to message %d for execution %d\n"
GONE = "\U0001F4E8 Message %d for execution %d is gone; sent a new one\n"
FIRST = 7001  # the fake's first message id

# Each trigger's document: an outcome's own fixture, or the start's for a running execution.
FIXTURES = {"start": ("rundeck-start.json", "running"), "avgduration": ("rundeck-start.json", "running"),
            "success": ("rundeck-success.json", "succeeded"), "failure": ("rundeck-failure.json", "failed")}


def document(trigger, execution, job="nightly backup", job_id="job-a"):
    name, status = FIXTURES[trigger]
    doc = json.loads(fixture(name))
    doc["trigger"], doc["status"] = trigger, status
    doc["executionId"] = doc["execution"]["id"] = execution
    doc["execution"]["job"]["name"] = job
    doc["execution"]["job"]["id"] = job_id
    return doc


def summary(doc, streak=None):
    """The summary a relay without details composes for `doc`; `streak` goes before the link."""
    e = doc["execution"]
    text = message(job=e["job"]["name"], project=e["project"], user=e["user"], start=e["date-started"]["date"],
                   end=e.get("date-ended", {}).get("date", ""), nodes=len(e.get("successfulNodes", [])),
                   trigger=doc["trigger"], status=doc["status"], href=e["href"])
    if streak is None:
        return text
    head, link = text.rsplit("\n", 1)
    return "%s\n%s\n%s" % (head, streak, link)


def method(entry):
    return entry["path"].rsplit("/", 1)[-1]


def json_text(text):
    """A JSON string as the relay writes it: UTF-8 as it is, markup characters escaped."""
    encoded = json.dumps(text, ensure_ascii=False)
    for c in "<>&\u2028\u2029":
        encoded = encoded.replace(c, "\\u%04x" % ord(c))
    return encoded


class OneMessage(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.fresh_workdir()

    def fresh_workdir(self):
        if getattr(self, "relay", None) is not None:
            self.relay.stop()
        self.workdir = tempfile.mkdtemp(prefix="relay-one-message-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.relay = None

    def start(self, api, one_message=ON, chat=GROUP, admin=False, routes=None, **telegram):
        """A relay in the test's working directory; a second call is a restart on the same file."""
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        if self.relay is not None:
            self.relay.stop()
        section = {"enabled": True, "bot_token": SECRET, "chat_id": chat, **telegram}
        if one_message is not None:
            section["one_message_per_execution"] = one_message
        conf = {"telegram": section, "queue": {"enabled": True}}
        if routes is not None:
            conf["routes"] = routes
        if admin:
            conf["admin"] = {"listen": "127.0.0.1:%d" % ADMIN}
        relay = self.relay = Relay(config=json.dumps(conf), env=self.proxied_env(),
                                   workdir=self.workdir).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        self.addCleanup(lambda: self.assertFalse([e for e in relay.entries() if e.startswith("Queue error")]))
        return relay

    def api(self, **kwargs):
        api = ChatsBotApi(self.cert, self.key, **kwargs)
        self.addCleanup(api.close)
        return api

    def post(self, doc):
        r = request("POST", "/notify", json.dumps(doc).encode(), timeout=30)
        self.assertEqual((r.status, r.body), (202, b"Queued\n"))

    def post_answered(self, api, doc, requests=1):
        """Posts `doc` and waits until the fake has answered `requests` more requests."""
        with api.lock:
            before = len(api.seen)
        self.post(doc)
        api.wait(lambda seen: len(seen) >= before + requests and all(e["answered"] for e in seen))

    def post_answered_and_stop(self, api, doc):
        self.start(api)
        self.post_answered(api, doc)
        self.stop_cleanly()

    def stop_cleanly(self):
        self.relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.relay.wait_exit(15), 0)

    def sent(self, api):
        """The fake's requests as (method, body), in order."""
        with api.lock:
            return [(method(e), e["body"]) for e in api.seen]

    def remembered(self):
        db = sqlite3.connect(os.path.join(self.workdir, "queue.db"))
        try:
            return db.execute("SELECT execution_id, chat_id, thread_id, message_id FROM execution_messages "
                              "ORDER BY execution_id").fetchall()
        finally:
            db.close()

    def assertLogged(self, relay, *entries):
        for entry in entries:
            relay.wait_entry(entry, timeout=30)
            self.assertIn(entry, relay.entries())

    def test_each_outcome_edits_the_message_and_the_reply_triggers_add_a_reply(self):
        cases = [
            ("success, by default no reply", {"enabled": True}, "success", False),
            ("failure, by default a reply", {"enabled": True}, "failure", True),
            ("the README's triggers", ON, "failure", True),
            ("success named", {"enabled": True, "reply_triggers": ["success"]}, "success", True),
            ("failure not named", {"enabled": True, "reply_triggers": []}, "failure", False),
        ]
        for name, one_message, trigger, replies in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api()
                relay = self.start(api, one_message)
                started, ended = document("start", 501), document(trigger, 501)
                self.post_answered(api, started)
                self.post_answered(api, ended, requests=2 if replies else 1)
                expected_edit = {"chat_id": GROUP, "message_id": FIRST, "parse_mode": "Markdown",
                                 "text": summary(ended)}
                methods = ["sendMessage", "editMessageText"] + (["sendMessage"] if replies else [])
                self.assertEqual([m for m, _ in self.sent(api)], methods)
                self.assertEqual(self.sent(api)[1][1], expected_edit)
                first = api.messages()[0]
                self.assertEqual((first.id, first.text, first.parse_mode, first.edits),
                                 (FIRST, summary(ended), "Markdown", 1))
                self.assertIn("\U0001F3C1 *End:* %s\n" % ended["execution"]["date-ended"]["date"], first.text)
                self.assertEqual(len(api.replies_to(FIRST)), int(replies))
                self.assertEqual(len(api.messages()), 1 + int(replies))
                self.assertLogged(relay, "\u2705 Delivered queued item 1 for chat %s\n" % GROUP,
                                  UPDATED % (FIRST, 501, GROUP))
                if replies:
                    self.assertLogged(relay, REPLIED % (FIRST, 501))
                else:
                    self.assertFalse([e for e in relay.entries() if e.startswith(REPLIED[:2])])
                self.assertEqual(self.remembered(), [(501, GROUP, 0, FIRST)])

    def test_the_reply_links_the_summary_where_it_can_and_follows_the_silent_triggers(self):
        link = "\n\U0001F517 [Updated summary](https://t.me/c/1234567890/%d)" % FIRST
        cases = [
            # (chat, silent_triggers, start silent, reply silent, link)
            (GROUP, ["start"], True, False, link),
            (GROUP, ["failure"], False, True, link),
            ("-987654321", [], False, False, ""),  # a basic group: t.me/c/ has no link for it
            ("@relay_ops", ["start", "failure"], True, True,
             "\n\U0001F517 [Updated summary](https://t.me/relay_ops/%d)" % FIRST),  # a public channel
        ]
        for chat, silent, start_silent, reply_silent, expected_link in cases:
            with self.subTest(chat=chat, silent=silent):
                self.fresh_workdir()
                api = self.api()
                self.start(api, chat=chat, silent_triggers=silent)
                self.post_answered(api, document("start", 502))
                self.post_answered(api, document("failure", 502), requests=2)
                _, reply_body = self.sent(api)[2]
                expected = {"chat_id": chat, "parse_mode": "Markdown",
                            "reply_parameters": {"allow_sending_without_reply": True, "message_id": FIRST},
                            "text": "\U0001F4E6 *Status:* failure (failed)" + expected_link}
                if reply_silent:
                    expected["disable_notification"] = True
                self.assertEqual(reply_body, expected)
                self.assertNotIn("disable_notification", self.sent(api)[1][1], "an edit makes no sound anyway")
                first, reply = api.messages(chat)
                self.assertEqual((first.silent, first.edits), (start_silent, 1))
                self.assertEqual((reply.reply_to, reply.silent), (FIRST, reply_silent))

    def test_each_chat_and_topic_of_an_execution_has_a_message_of_its_own(self):
        other = "-1005555555555"
        both = {"trigger": ["start", "failure"]}
        routes = [{"name": "oncall", "match": both, "chat_id": other, "continue": True},
                  {"name": "ops-topic", "match": both, "chat_id": GROUP, "message_thread_id": 5, "continue": True},
                  {"name": "ops", "match": both, "chat_id": GROUP}]
        api = self.api()
        relay = self.start(api, routes=routes)
        self.post_answered(api, document("start", 1501), requests=3)
        ended = document("failure", 1501)
        self.post_answered(api, ended, requests=6)
        for chat, thread in ((other, None), (GROUP, 5), (GROUP, None)):
            with self.subTest(chat=chat, thread=thread):
                summary_message, reply = [m for m in api.messages(chat) if m.thread_id == thread]
                self.assertEqual((summary_message.text, summary_message.edits), (summary(ended), 1))
                self.assertEqual(reply.reply_to, summary_message.id)
                self.assertLogged(relay, UPDATED % (summary_message.id, 1501, chat))
        self.assertEqual(sorted(r[1:3] for r in self.remembered()), [(GROUP, 0), (GROUP, 5), (other, 0)])

    def test_a_folded_start_has_no_message_so_its_outcome_goes_as_a_new_one(self):
        def hold_first(n, method, body):
            if n == 1:
                time.sleep(1.5)  # the next starts queue up meanwhile, and fold
            return None

        api = self.api(fault=hold_first)
        relay = self.start(api)
        self.post(document("start", 601, job="run-601"))
        api.wait(lambda seen: seen)
        for execution in (602, 603, 604):
            self.post(document("start", execution, job="run-%d" % execution))
        api.wait(lambda seen: len(seen) == 2 and seen[1]["answered"])
        alone, folded = api.messages()
        self.assertEqual([m for m, _ in self.sent(api)], ["sendMessage", "sendMessage"])
        self.assertTrue(all("run-%d" % e in folded.text for e in (602, 603, 604)), folded.text)
        self.assertLogged(relay, "\u2705 Delivered queued items 2, 3, 4 for chat %s\n" % GROUP)
        self.assertEqual(self.remembered(), [(601, GROUP, 0, alone.id)])
        for execution in (602, 601, 603):
            self.post_answered(api, document("success", execution, job="run-%d" % execution))
        self.assertEqual([m for m, _ in self.sent(api)[2:]], ["sendMessage", "editMessageText", "sendMessage"])
        texts = [m.text for m in api.messages()]
        self.assertEqual(texts[2:], [summary(document("success", 602, job="run-602")),
                                     summary(document("success", 603, job="run-603"))])
        self.assertEqual((alone.edits, folded.edits), (1, 0))
        self.assertEqual(alone.text, summary(document("success", 601, job="run-601")))

    def test_an_edit_and_its_reply_are_never_folded_with_other_summaries(self):
        def hold_second(n, method, body):
            if n == 2:
                time.sleep(1.5)  # the edit, its reply and two starts queue up behind it
            return None

        api = self.api(fault=hold_second)
        self.start(api)
        self.post_answered(api, document("start", 701, job="run-701"))
        self.post(document("start", 702, job="run-702"))
        api.wait(lambda seen: len(seen) == 2)
        # Behind the held send: the edit of 701 and its reply, then two plain starts.
        for doc in (document("failure", 701, job="run-701"), document("start", 703, job="run-703"),
                    document("start", 704, job="run-704")):
            self.post(doc)
        api.wait(lambda seen: len(seen) == 5 and all(e["answered"] for e in seen))
        sent = self.sent(api)
        self.assertEqual([m for m, _ in sent], ["sendMessage"] * 2 + ["editMessageText", "sendMessage", "sendMessage"])
        self.assertEqual(sent[2][1]["text"], summary(document("failure", 701, job="run-701")))
        self.assertEqual(sent[3][1]["text"], "\U0001F4E6 *Status:* failure (failed)\n"
                         "\U0001F517 [Updated summary](https://t.me/c/1234567890/%d)" % FIRST)
        self.assertEqual(sent[4][1]["text"].count("\U0001F4E2 *Rundeck Job Notification*"), 2)

    def test_an_outcome_queued_behind_its_own_start_waits_and_edits_its_message(self):
        def hold_first(n, method, body):
            if n == 1:
                time.sleep(1.5)  # the start and the failure of 752 queue up behind it
            return None

        api = self.api(fault=hold_first)
        self.start(api)
        self.post(document("start", 751, job="run-751"))
        api.wait(lambda seen: seen)
        started, ended = document("start", 752, job="run-752"), document("failure", 752, job="run-752")
        for doc in (started, ended):
            self.post(doc)
        api.wait(lambda seen: len(seen) >= 2 and all(e["answered"] for e in seen))
        time.sleep(1.5)  # for the requests that follow the start's
        self.assertEqual([(m, b["text"]) for m, b in self.sent(api)[1:]],
                         [("sendMessage", summary(started)), ("editMessageText", summary(ended)),
                          ("sendMessage", "\U0001F4E6 *Status:* failure (failed)\n"
                           "\U0001F517 [Updated summary](https://t.me/c/1234567890/%d)" % (FIRST + 1))])

    def test_a_message_that_is_gone_is_sent_anew_and_the_new_one_is_edited_later(self):
        cases = [("deleted", ChatsBotApi.delete), ("too old to edit", ChatsBotApi.forbid_edits)]
        for name, lose in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api()
                relay = self.start(api)
                self.post_answered(api, document("start", 801))
                lose(api, FIRST)
                running_long, ended = document("avgduration", 801), document("success", 801)
                self.post_answered(api, running_long, requests=2)
                self.assertLogged(relay, GONE % (FIRST, 801))
                self.assertEqual(self.remembered(), [(801, GROUP, 0, FIRST + 1)])
                self.post_answered(api, ended)
                self.assertEqual([m for m, _ in self.sent(api)],
                                 ["sendMessage", "editMessageText", "sendMessage", "editMessageText"])
                self.assertEqual(self.sent(api)[2][1],
                                 {"chat_id": GROUP, "parse_mode": "Markdown", "text": summary(running_long)})
                new = api.messages()[-1]
                self.assertEqual((new.id, new.text, new.edits), (FIRST + 1, summary(ended), 1))
                self.assertLogged(relay, UPDATED % (FIRST + 1, 801, GROUP))
                self.assertEqual(len(api.messages()), 1 if name == "deleted" else 2)

    def test_a_summary_sent_anew_goes_alone_and_is_edited_later(self):
        # The edit of job one's message is held while job two's start queues up behind it;
        # the message is gone, so job one's outcome goes anew, and alone: it is its message now.
        def hold_the_edit(n, method, body):
            if n == 2:
                time.sleep(1.5)
            return None

        api = self.api(fault=hold_the_edit)
        relay = self.start(api)
        one_started, one_ended = document("start", 901, job="job-one"), document("success", 901, job="job-one")
        two_started, two_ended = document("start", 902, job="job-two"), document("success", 902, job="job-two")
        self.post_answered(api, one_started)
        api.delete(FIRST)
        self.post(one_ended)
        api.wait(lambda seen: len(seen) == 2)
        self.post(two_started)
        api.wait(lambda seen: len(seen) >= 3 and seen[2]["answered"])
        self.assertEqual(self.sent(api)[2], ("sendMessage", {"chat_id": GROUP, "parse_mode": "Markdown",
                                                             "text": summary(one_ended)}), "folded")
        api.wait(lambda seen: len(seen) == 4 and all(e["answered"] for e in seen))
        self.assertLogged(relay, GONE % (FIRST, 901))
        self.post_answered(api, two_ended)
        self.assertEqual([(m, b["text"]) for m, b in self.sent(api)],
                         [("sendMessage", summary(one_started)), ("editMessageText", summary(one_ended)),
                          ("sendMessage", summary(one_ended)), ("sendMessage", summary(two_started)),
                          ("editMessageText", summary(two_ended))])
        self.assertEqual([(m.id, m.text, m.edits) for m in api.messages()],
                         [(FIRST + 1, summary(one_ended), 0), (FIRST + 2, summary(two_ended), 1)])
        self.assertEqual(self.remembered(), [(901, GROUP, 0, FIRST + 1), (902, GROUP, 0, FIRST + 2)])

    def test_what_each_other_answer_to_an_edit_does(self):
        markup = refusal(400, "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 30")
        cases = [
            # (name, the edit's first answer, requests it takes, parse mode after, entry)
            ("markup refused goes again as plain text", markup, 2, None, "it goes again as plain text"),
            ("429 waits", answer(429, {"ok": False, "error_code": 429, "parameters": {"retry_after": 1}}), 2,
             "Markdown", "next attempt in 1s"),
            ("5xx is retried", refusal(502, "Bad Gateway"), 2, "Markdown", "next attempt in "),
            ("no answer is retried", NO_ANSWER, 2, "Markdown", "next attempt in "),
        ]
        for name, first_answer, requests, parse_mode, entry in cases:
            with self.subTest(name):
                self.fresh_workdir()
                edits = []

                def fault(n, method, body):
                    if method == "editMessageText":
                        edits.append(body)
                        if len(edits) == 1:
                            return first_answer
                    return None

                api = self.api(fault=fault)
                relay = self.start(api)
                self.post_answered(api, document("start", 901))
                self.post(document("success", 901))
                api.wait(lambda seen: len(seen) == 1 + requests and all(e["answered"] for e in seen), timeout=60)
                self.assertEqual([m for m, _ in self.sent(api)], ["sendMessage"] + ["editMessageText"] * requests)
                (only,) = api.messages()
                self.assertEqual((only.text, only.parse_mode, only.edits),
                                 (summary(document("success", 901)), parse_mode, 1))
                self.assertEqual(edits[-1]["message_id"], FIRST)
                self.assertTrue(any(entry in e for e in relay.entries()), relay.entries())
                self.assertLogged(relay, UPDATED % (FIRST, 901, GROUP))

    def test_the_reply_after_a_plain_text_edit_keeps_its_markdown(self):
        markup = refusal(400, "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 30")
        edits = []

        def fault(n, method, body):
            if method == "editMessageText":
                edits.append(body)
                if len(edits) == 1:
                    return markup
            return None

        api = self.api(fault=fault)
        self.start(api)
        self.post_answered(api, document("start", 961))
        self.post(document("failure", 961))
        api.wait(lambda seen: len(seen) == 4 and all(e["answered"] for e in seen), timeout=60)
        sent = self.sent(api)
        self.assertEqual([m for m, _ in sent], ["sendMessage", "editMessageText", "editMessageText", "sendMessage"])
        self.assertNotIn("parse_mode", sent[2][1])
        self.assertEqual(sent[3][1]["parse_mode"], "Markdown")
        self.assertEqual(sent[3][1]["reply_parameters"]["message_id"], FIRST)

    def test_the_same_text_again_is_not_modified_and_done(self):
        api = self.api()
        relay = self.start(api)
        self.post_answered(api, document("start", 951))
        for _ in range(2):  # Rundeck may say it twice
            self.post_answered(api, document("success", 951))
        self.assertEqual([m for m, _ in self.sent(api)], ["sendMessage"] + ["editMessageText"] * 2)
        self.assertTrue(api.seen[-1]["answered"][1].startswith(b"HTTP/1.1 400"))
        self.assertEqual(api.messages()[0].edits, 1)
        self.assertLogged(relay, UPDATED % (FIRST, 951, GROUP))
        time.sleep(1.5)
        self.assertEqual(len(api.seen), 3, "a message that says it already is not edited again")
        db = sqlite3.connect(os.path.join(self.workdir, "queue.db"))
        self.assertEqual(db.execute("SELECT count(*) FROM items").fetchone(), (0,))
        db.close()

    def test_a_restart_between_the_start_and_its_outcome_keeps_the_message(self):
        def refuse_first_reply(n, method, body):
            if "reply_parameters" in body and not refused:
                refused.append(n)
                return refusal(502, "Bad Gateway")
            return None

        cases = [
            ("success", "after the start"),
            ("failure", "with the outcome queued"),  # while the Bot API could not be reached
            ("failure", "between the edit and its reply"),
        ]
        for trigger, moment in cases:
            with self.subTest(trigger=trigger, moment=moment):
                self.fresh_workdir()
                refused, between = [], moment == "between the edit and its reply"
                api = self.api(fault=refuse_first_reply if between else lambda n, method, body: None)
                self.post_answered_and_stop(api, document("start", 1001))
                outcome = document(trigger, 1001)
                if moment == "with the outcome queued":
                    self.start(None)
                    self.post(outcome)
                    self.stop_cleanly()
                relay = self.start(api)
                if moment != "with the outcome queued":
                    self.post(outcome)
                if between:
                    relay.wait_entry("\U0001F501 Delivery of queued item 2 ")
                    self.stop_cleanly()
                    self.assertEqual(len(api.seen), 3, "the reply went before the stop")
                    relay = self.start(api)
                # The reply that a restart held up goes as a reply: the edit is not made again.
                methods = ["sendMessage", "editMessageText"] + ["sendMessage"] * (
                    (trigger == "failure") + between)
                api.wait(lambda seen: len(seen) == len(methods) and all(e["answered"] for e in seen))
                self.assertEqual([m for m, _ in self.sent(api)], methods)
                self.assertEqual(api.messages()[0].text, summary(outcome))
                self.assertEqual(len(api.replies_to(FIRST)), int(trigger == "failure"))
                self.assertLogged(relay, (REPLIED % (FIRST, 1001)) if trigger == "failure"
                                  else UPDATED % (FIRST, 1001, GROUP))

    def test_a_failure_reply_with_an_absurd_status_is_cut_to_fit_one_message(self):
        def too_long(n, method, body):
            if len(body.get("text", "").encode("utf-16-le")) // 2 > 4096:
                return refusal(400, "Bad Request: message is too long")
            return None

        cases = [("ten thousand letters", "x" * 10000), ("emoji, two units each", "\U0001F6A8" * 5000),
                 ("markup characters, escaped", "_" * 5000)]
        for name, status in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api(fault=too_long)
                relay = self.start(api)
                self.post_answered(api, document("start", 1001))
                failure = document("failure", 1001)
                failure["status"] = status
                self.post_answered(api, failure, requests=2)
                self.assertEqual([m for m, _ in self.sent(api)], ["sendMessage", "editMessageText", "sendMessage"])
                with api.lock:
                    answers = [e["answered"][1] for e in api.seen]
                self.assertTrue(all(a.startswith(b"HTTP/1.1 200") for a in answers), relay.entries()[-2:])
                reply = api.replies_to(FIRST)[0].text
                self.assertTrue(reply.startswith("\U0001F4E6 *Status:* failure ("), reply[:40])
                self.assertIn("\u2026)\n\U0001F517 [Updated summary](https://t.me/c/1234567890/%d)" % FIRST, reply)
                self.assertLogged(relay, REPLIED % (FIRST, 1001))

    def test_a_notification_without_a_whole_execution_id_is_sent_as_without_the_feature(self):
        cases = [("none", lambda e: e.pop("id")), ("a fraction", lambda e: e.update(id=1401.5)),
                 ("a string", lambda e: e.update(id="1401"))]
        for name, change in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api()
                self.start(api)
                docs = [document("start", 1401), document("failure", 1401)]
                for doc in docs:
                    change(doc["execution"])
                    self.post_answered(api, doc)
                self.assertEqual(self.sent(api), [("sendMessage", {"chat_id": GROUP, "parse_mode": "Markdown",
                                                                   "text": summary(doc)}) for doc in docs])
                self.assertEqual(self.remembered(), [])

    def test_the_streak_line_counts_the_failures_in_a_row_of_each_job(self):
        steps = [
            # (job id, trigger, streak line)
            ("job-a", "failure", None),
            ("job-a", "failure", "\u274C Failed 2 times in a row"),
            ("job-b", "failure", None),  # another job's count of its own
            ("job-a", "start", None),  # neither a failure nor a success: the count stays
            ("job-a", "failure", "\u274C Failed 3 times in a row"),
            ("job-a", "success", "\u2705 Recovered after 3 failures"),
            ("job-a", "success", None),
            ("job-b", "success", "\u2705 Recovered after 1 failure"),
        ]
        for one_message in (None, ON):
            with self.subTest(one_message=one_message):
                self.fresh_workdir()
                api = self.api()
                self.start(api, one_message, details=["streak"])
                # An execution each, so that every step is a new message.
                docs = [document(trigger, 1100 + i, job_id=job) for i, (job, trigger, _) in enumerate(steps)]
                for doc in docs:
                    self.post_answered(api, doc)
                summaries = [m.text for m in api.messages() if m.reply_to is None]
                self.assertEqual(summaries, [summary(doc, streak) for doc, (_, _, streak) in zip(docs, steps)])

    def test_an_outcome_that_routes_drop_still_counts_for_the_streak(self):
        api = self.api()
        self.start(api, None, details=["streak"],
                   routes=[{"name": "no-successes", "match": {"trigger": "success"}, "drop": True},
                           {"name": "all", "chat_id": GROUP}])
        docs = [document(trigger, 1200 + i, job_id="job-c")
                for i, trigger in enumerate(["failure", "success", "failure", "failure"])]
        for doc in docs:
            # A dropped one is answered 202 like the rest, and reaches no chat.
            (self.post if doc["trigger"] == "success" else functools.partial(self.post_answered, api))(doc)
        self.assertEqual([m.text for m in api.messages()],
                         [summary(docs[0]), summary(docs[2]), summary(docs[3], "\u274C Failed 2 times in a row")])

    def test_config_errors_end_the_start(self):
        queue = {"queue": {"enabled": True}}
        cases = [
            ({"one_message_per_execution": {"enabled": True}}, {},
             '"telegram.one_message_per_execution" needs queue mode ("queue": {"enabled": true})'),
            ({"one_message_per_execution": ON}, {"queue": {"enabled": False}},
             '"telegram.one_message_per_execution" needs queue mode ("queue": {"enabled": true})'),
            ({"details": ["group", "streak"]}, {},
             '"telegram.details" name "streak" needs queue mode ("queue": {"enabled": true})'),
            ({"one_message_per_execution": {"enabled": "yes"}}, queue,
             '"telegram.one_message_per_execution.enabled" must be true or false, not a string'),
            ({"one_message_per_execution": {"enabled": True, "reply_triggers": "failure"}}, queue,
             '"telegram.one_message_per_execution.reply_triggers" must be an array of strings, not a string'),
            ({"one_message_per_execution": {"enabled": True, "reply_triggers": [1]}}, queue,
             '"telegram.one_message_per_execution.reply_triggers" must be an array of strings, not a number'),
            ({"one_message_per_execution": True}, queue,
             '"telegram.one_message_per_execution" must be an object, not a boolean'),
        ]
        for telegram, rest, entry in cases:
            conf = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP, **telegram}, **rest}
            with self.subTest(conf=conf), Relay(config=json.dumps(conf), workdir=self.workdir) as relay:
                self.assertEqual(relay.wait_exit(), 1)
                self.assertEqual(relay.entries(), ["Config parse error: %s\n" % entry])
        # Off, the feature needs nothing.
        conf = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP,
                             "one_message_per_execution": {"enabled": False}}}
        with Relay(config=json.dumps(conf), workdir=self.workdir) as relay:
            relay.wait_serving()

    def test_without_the_key_the_requests_are_those_of_a_queue_without_it(self):
        # The same execution twice, which the feature would edit.
        docs = [document("start", 1201, job="数据同步 <&>"), document("success", 1201, job="数据同步 <&>")]
        for one_message in (None, {"enabled": False}):
            with self.subTest(one_message=one_message):
                self.fresh_workdir()
                api = self.api()
                self.start(api, one_message)
                for doc in docs:
                    self.post_answered(api, doc)
                bodies = [raw.split(b"\r\n\r\n", 1)[1].decode() for raw in api.fake.requests]
                self.assertEqual(bodies, ['{"chat_id":"%s","parse_mode":"Markdown","text":%s}'
                                          % (GROUP, json_text(summary(doc))) for doc in docs])
                self.assertEqual([m for m, _ in self.sent(api)], ["sendMessage"] * 2)
                self.assertEqual([m.edits for m in api.messages()], [0, 0])
                db = sqlite3.connect(os.path.join(self.workdir, "queue.db"))
                tables = {r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}
                db.close()
                self.assertFalse(tables & {"execution_messages", "job_outcomes"}, tables)

    def test_metrics_count_each_kind_of_request(self):
        def ok_deliveries():
            got = samples(admin_get("/metrics")[2])
            return {k[1]: v for k, v in got.items()
                    if k[0] == "notify_relay_deliveries_total" and dict(k[1])["result"] == "ok"}

        api = self.api()
        relay = self.start(api, admin=True)
        self.post_answered(api, document("start", 1301))
        self.post_answered(api, document("failure", 1301), requests=2)
        self.assertLogged(relay, REPLIED % (FIRST, 1301))
        self.assertEqual(ok_deliveries(), {(("kind", kind), ("result", "ok")): 1.0
                                                for kind in ("send", "edit", "reply")})
        self.fresh_workdir()
        relay = self.start(api, one_message=None, admin=True)
        self.post_answered(api, document("failure", 1302))
        self.assertLogged(relay, "\u2705 Delivered queued item 1 for chat %s\n" % GROUP)
        self.assertEqual(ok_deliveries(), {(("result", "ok"),): 1.0})


if __name__ == "__main__":
    unittest.main()
