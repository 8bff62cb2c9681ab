"""Routes through the real binary: which chats a notification reaches, with which topic
and silence, in the direct and the queue mode, to the TLS fake Bot API behind the
CONNECT proxy; what the log, the answers and /metrics say; and the routes' config errors.

The configuration is the README's example with three routes more for ops, so that one
notification can reach three chats, a chat and topic named twice is sent to once, and a
route without a name is named by its place.
"""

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
from test_queue import OK, SECRET, BotApi, BotApiPeers, answer, job_names  # noqa: E402

DEFAULT_CHAT = "-1001111111111"
DB_CHAT = "-1002222222222"
STAGING_CHAT = "-1003333333333"
ONCALL_CHAT = "-1004444444444"

README_ROUTES = [
    {"name": "db-failures",
     "match": {"project": "ops", "group": "maintenance/db*", "trigger": ["failure", "retryablefailure"]},
     "chat_id": DB_CHAT, "message_thread_id": 7, "continue": True},
    {"name": "no-staging-starts", "match": {"project": "staging-*", "trigger": "start"}, "drop": True},
    {"name": "staging", "match": {"project": "staging-*"}, "chat_id": STAGING_CHAT,
     "silent_triggers": ["success"]},
]
ROUTES = README_ROUTES + [
    {"match": {"project": "ops", "trigger": "failure"}, "chat_id": ONCALL_CHAT, "continue": True},
    {"name": "db-again", "match": {"group": "maintenance/*"}, "chat_id": DB_CHAT, "message_thread_id": 7,
     "continue": True},
    {"name": "ops", "match": {"project": "ops"}, "chat_id": DEFAULT_CHAT, "silent_triggers": ["failure"]},
]
# Routes without a "silent_triggers" of their own take the "telegram" one.
TELEGRAM = {"enabled": True, "bot_token": SECRET, "chat_id": DEFAULT_CHAT, "silent_triggers": ["start"]}

ROUTED = "\U0001F9ED Routes for job: "
SENT = "\u2705 Notification sent for job: "
PARSED = "\U0001F514 Parsed Message: "


def notification(name="rundeck-failure.json", project=None, group=None, trigger=None, job=None):
    """A fixture with the fields routes match on changed."""
    doc = json.loads(fixture(name))
    execution = doc["execution"]
    if project is not None:
        execution["project"] = execution["job"]["project"] = project
    if group is not None:
        execution["job"]["group"] = group
    if trigger is not None:
        doc["trigger"] = trigger
    if job is not None:
        execution["job"]["name"] = job
    return json.dumps(doc).encode()


OPS_FAILURE = notification()
STAGING_SUCCESS = notification("rundeck-success.json", project="staging-eu")
STAGING_START = notification("rundeck-start.json", project="staging-eu")
UNROUTED_SUCCESS = notification("rundeck-success.json", project="billing", group="reports")


# Where each notification goes under ROUTES, in the order of the routes: (chat, topic).
OPS_FAILURE_TARGETS = [(DB_CHAT, 7), (ONCALL_CHAT, None), (DEFAULT_CHAT, None)]


def place(chat, topic):
    return "chat %s" % chat + (" topic %d" % topic if topic else "")


def outcome_entries(job, targets, refused=None, error=None):
    """The entries after the routes' for `targets`, with `error` where `refused` failed:
    with one target, those of a relay without routes."""
    several = len(targets) > 1
    return ["Telegram error: %s%s\n" % (place(chat, topic) + ": " if several else "", error) if chat == refused
            else SENT + job + (" to " + place(chat, topic) if several else "") + "\n"
            for chat, topic in targets]


def options(body):
    """What a sendMessage body says besides its chat and text: (topic, silent)."""
    return body.get("message_thread_id"), body.get("disable_notification", False)


def after_parsed(entries):
    """The entries that follow the composed summary's."""
    last = max(i for i, e in enumerate(entries) if e.startswith(PARSED))
    return entries[last + 1:]


def refusing(chat, reply):
    """The fake's `decide` that answers `reply` to every request for `chat`."""
    return lambda n, body: reply if body["chat_id"] == chat else OK


CHAT_NOT_FOUND = answer(400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
BAD_GATEWAY = answer(502, {"ok": False, "error_code": 502, "description": "Bad Gateway"})


class Routes(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.fresh_workdir()

    def fresh_workdir(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-routes-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def start(self, api, routes=ROUTES, telegram=None, queue=None, admin=False):
        """A relay in the test's working directory; a second call is a restart."""
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        conf = {"telegram": {**TELEGRAM, **(telegram or {})}}
        if routes is not None:
            conf["routes"] = routes
        if queue is not None:
            conf["queue"] = {"enabled": True, **queue}
        if admin:
            conf["admin"] = {"listen": "127.0.0.1:%d" % ADMIN}
        relay = Relay(config=json.dumps(conf), env=self.proxied_env(), workdir=self.workdir).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        return relay

    def api(self, decide=lambda n, body: OK):
        api = BotApi(self.cert, self.key, decide=decide)
        self.addCleanup(api.close)
        return api

    def post(self, doc):
        r = request("POST", "/notify", doc, timeout=30)
        return r.status, r.body

    @staticmethod
    def by_chat(api):
        """What each chat got, as (topic, silent, job names) per request."""
        got = {}
        with api.lock:
            for e in api.seen:
                body = e["body"]
                got.setdefault(body["chat_id"], []).append(options(body) + (job_names(body["text"]),))
        return got

    def queue_rows(self):
        db = sqlite3.connect(os.path.join(self.workdir, "queue.db"))
        try:
            items = db.execute("SELECT id, chat_id, state FROM items ORDER BY id").fetchall()
            targets = db.execute("SELECT id, target_thread_id, target_silent, route FROM items "
                                 "WHERE route IS NOT NULL ORDER BY id").fetchall()
            return items, targets
        finally:
            db.close()

    def test_one_notification_reaches_each_chosen_chat_once_with_its_options(self):
        starts_first = [{"name": "starts", "match": {"trigger": "start"}, "chat_id": ONCALL_CHAT,
                         "continue": True}] + README_ROUTES
        cases = [
            ("an ops failure: db-failures goes on to #4 and ops; db-again names a chat and topic "
             "already taken", ROUTES, OPS_FAILURE, ["db-failures", "#4", "ops"], OPS_FAILURE_TARGETS,
             [False, False, True]),
            ("a retryable failure of a db job: a trigger from a list, and a loud trigger of ops", ROUTES,
             notification(group="maintenance/db-replica", trigger="retryablefailure"),
             ["db-failures", "ops"], [(DB_CHAT, 7), (DEFAULT_CHAT, None)], [False, False]),
            ("a staging success: one route, silent by its own triggers", ROUTES, STAGING_SUCCESS,
             ["staging"], [(STAGING_CHAT, None)], [True]),
            ("a drop keeps what a route before it took, silent by the telegram section", starts_first,
             STAGING_START, ["starts"], [(ONCALL_CHAT, None)], [True]),
        ]
        for name, config, doc, routes, targets, silent in cases:
            with self.subTest(name):
                api = self.api()
                relay = self.start(api, routes=config)
                self.assertEqual(self.post(doc), (200, b"OK\n"))
                job = json.loads(doc)["execution"]["job"]["name"]
                self.assertEqual(self.by_chat(api), {chat: [(topic, quiet, [job])]
                                                     for (chat, topic), quiet in zip(targets, silent)})
                chosen = ", ".join("%s \u2192 %s" % (route, place(*t)) for route, t in zip(routes, targets))
                self.assertEqual(after_parsed(relay.entries()),
                                 [ROUTED + job + ": " + chosen + "\n"] + outcome_entries(job, targets))
                relay.stop()

    def test_a_chat_that_refuses_fails_the_request_and_the_others_are_not_sent_again(self):
        cases = [
            ("400 for the oncall chat", CHAT_NOT_FOUND, OPS_FAILURE, OPS_FAILURE_TARGETS, ONCALL_CHAT,
             "400 Bad Request"),
            ("502 for the chat with a topic", BAD_GATEWAY, OPS_FAILURE, OPS_FAILURE_TARGETS, DB_CHAT,
             "502 Bad Gateway"),
            ("the only target refuses: the entry of a relay without routes", CHAT_NOT_FOUND, STAGING_SUCCESS,
             [(STAGING_CHAT, None)], STAGING_CHAT, "400 Bad Request"),
        ]
        for name, reply, doc, targets, refused, status in cases:
            with self.subTest(name):
                api = self.api(refusing(refused, reply))
                relay = self.start(api)
                self.assertEqual(self.post(doc), (500, b"Failed to notify Telegram\n"))
                self.assertEqual(sorted(e["body"]["chat_id"] for e in api.seen), sorted(c for c, _ in targets))
                entries = after_parsed(relay.entries())
                self.assertTrue(entries[0].startswith(ROUTED), entries)
                job = json.loads(doc)["execution"]["job"]["name"]
                self.assertEqual(entries[1:], outcome_entries(job, targets, refused,
                                                              "telegram responded with status: " + status))
                relay.stop()

    def test_dropped_and_unrouted_notifications_reach_no_chat(self):
        dropped = "\U0001F515 Not sent, dropped by route no-staging-starts: job \u6570\u636E\u540C\u6B65\n"
        unrouted = "\U0001F515 Not sent, no route for job: \u6570\u636E\u540C\u6B65\n"
        cases = [
            ("a staging start is dropped", {}, None, STAGING_START, (200, b"OK\n"), dropped),
            ("a staging start is dropped, queue mode", {}, {}, STAGING_START, (202, b"Queued\n"), dropped),
            ("no route matches and there is no default chat", {"chat_id": ""}, None,
             fixture("rundeck-start.json"), (200, b"OK\n"), unrouted),
            ("no route matches and there is no default chat, queue mode", {"chat_id": ""}, {},
             fixture("rundeck-start.json"), (202, b"Queued\n"), unrouted),
        ]
        for name, telegram, queue, doc, expected, entry in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api()
                relay = self.start(api, telegram=telegram, queue=queue)
                self.assertEqual(self.post(doc), expected)
                self.assertEqual(after_parsed(relay.entries()), [entry])
                if queue is not None:
                    # Had it been stored, the next item would not be the first.
                    self.assertEqual(self.post(STAGING_SUCCESS), (202, b"Queued\n"))
                    relay.wait_entry("\U0001F4EC Notification queued for job: nightly backup as item 1\n")
                    api.wait(lambda seen: seen)
                self.assertEqual([e["body"]["chat_id"] for e in api.seen], [STAGING_CHAT] if queue is not None else [])
                relay.stop()

    def test_the_default_sends_the_bytes_of_a_relay_without_routes(self):
        cases = [
            ("a loud trigger", UNROUTED_SUCCESS, None),
            ("a trigger the telegram section silences", notification("rundeck-start.json"), None),
            ("a loud trigger, queue mode", UNROUTED_SUCCESS, {}),
        ]
        for name, doc, queue in cases:
            with self.subTest(name):
                sent, logged = [], []
                for routes in (None, ROUTES):
                    self.fresh_workdir()
                    api = self.api()
                    relay = self.start(api, routes=routes, queue=queue)
                    self.assertEqual(self.post(doc)[0], 200 if queue is None else 202)
                    api.wait(lambda seen: seen)
                    if queue is not None:
                        relay.wait_entry("\u2705 Delivered queued item 1 ")
                    self.assertEqual(len(api.fake.requests), 1)
                    sent.append(api.fake.requests[0].split(b"\r\n\r\n", 1)[1])
                    logged.append([e for e in after_parsed(relay.entries()) if not e.startswith("\u2705 Delivered")])
                    relay.stop()
                self.assertEqual(sent[1], sent[0])
                job = json.loads(doc)["execution"]["job"]["name"]
                self.assertEqual(logged[1], [ROUTED + job + ": default \u2192 chat " + DEFAULT_CHAT + "\n"] + logged[0])

    def test_queued_items_keep_their_chat_topic_and_silence_across_a_restart(self):
        relay = self.start(None, queue={})  # nothing can be delivered yet
        self.assertEqual(self.post(OPS_FAILURE), (202, b"Queued\n"))
        self.assertEqual(self.post(STAGING_SUCCESS), (202, b"Queued\n"))
        self.assertEqual(self.post(fixture("rundeck-start.json")), (202, b"Queued\n"))
        queued = [e for e in relay.entries() if e.startswith("\U0001F4EC ")]
        self.assertEqual(queued, [
            "\U0001F4EC Notification queued for job: nightly backup as item 1 for chat %s topic 7, "
            "item 2 for chat %s, item 3 for chat %s\n" % (DB_CHAT, ONCALL_CHAT, DEFAULT_CHAT),
            "\U0001F4EC Notification queued for job: nightly backup as item 4\n",
            "\U0001F4EC Notification queued for job: \u6570\u636E\u540C\u6B65 as item 5\n",
        ])
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait_exit(15), 0)
        items, targets = self.queue_rows()
        self.assertEqual(items, [(1, DB_CHAT, "pending"), (2, ONCALL_CHAT, "pending"), (3, DEFAULT_CHAT, "pending"),
                                 (4, STAGING_CHAT, "pending"), (5, DEFAULT_CHAT, "pending")])
        # The default's item follows the "telegram" settings, as without routes.
        self.assertEqual(targets, [(1, 7, 0, "db-failures"), (2, 0, 0, "#4"), (3, 0, 1, "ops"),
                                   (4, 0, 1, "staging")])

        api = self.api()
        self.start(api, queue={})
        api.wait(lambda seen: len([n for e in seen for n in job_names(e["body"]["text"])]) >= 5)
        got = self.by_chat(api)
        self.assertEqual({chat: [g[:2] for g in sent] for chat, sent in got.items() if chat != DEFAULT_CHAT},
                         {DB_CHAT: [(7, False)], ONCALL_CHAT: [(None, False)], STAGING_CHAT: [(None, True)]})
        # The ops route's item and the default's share the chat, and both are silent.
        self.assertEqual([n for g in got[DEFAULT_CHAT] for n in g[2]], ["nightly backup", "\u6570\u636E\u540C\u6B65"])
        self.assertTrue(all(g[:2] == (None, True) for g in got[DEFAULT_CHAT]), got[DEFAULT_CHAT])

    def test_a_route_named_default_keeps_its_own_topic_and_silence_in_queue_mode(self):
        api = self.api()
        self.start(api, queue={}, routes=[{"name": "default", "chat_id": DB_CHAT, "message_thread_id": 9,
                                           "silent_triggers": ["failure"]}])
        self.assertEqual(self.post(OPS_FAILURE), (202, b"Queued\n"))
        api.wait(lambda seen: any(e["answered"] for e in seen))
        self.assertEqual({chat: [g[:2] for g in sent] for chat, sent in self.by_chat(api).items()},
                         {DB_CHAT: [(9, True)]})

    def test_patterns_read_characters_and_a_backslash_before_a_letter_is_itself(self):
        routes = [{"name": "cafe", "match": {"project": "caf?"}, "chat_id": DB_CHAT},
                  {"name": "windows-ish", "match": {"group": "ops\\db"}, "chat_id": STAGING_CHAT},
                  {"name": "star", "match": {"job": "release \\*"}, "chat_id": ONCALL_CHAT}]
        cases = [
            ("? is one accented letter", notification(project="caf\u00e9"), DB_CHAT),
            ("a backslash before a letter is a backslash", notification(group="ops\\db"), STAGING_CHAT),
            ("an escaped star is a star", notification(job="release *"), ONCALL_CHAT),
            ("an escaped star is no wildcard", notification(job="release 7"), DEFAULT_CHAT),
        ]
        api = self.api()
        self.start(api, routes=routes)
        for name, doc, chat in cases:
            with self.subTest(name):
                with api.lock:
                    api.seen.clear()
                self.assertEqual(self.post(doc), (200, b"OK\n"))
                self.assertEqual([e["body"]["chat_id"] for e in api.seen], [chat])

    def test_a_flood_into_one_chat_does_not_hold_back_another(self):
        api = self.api()
        relay = self.start(api, queue={})
        # Too long for two to share a message, so every summary is a request of its own.
        flood = [notification("rundeck-success.json", project="staging-eu", job="%02d-%s" % (i, "n" * 2100))
                 for i in range(25)]
        for doc in flood:
            self.assertEqual(self.post(doc), (202, b"Queued\n"))
        api.wait(lambda seen: len(seen) >= 20)
        self.assertEqual(self.post(OPS_FAILURE), (202, b"Queued\n"))
        # The other chats are not behind the 5 that wait for the staging chat's minute.
        api.wait(lambda seen: {e["body"]["chat_id"] for e in seen} >= {DB_CHAT, ONCALL_CHAT, DEFAULT_CHAT},
                 timeout=10)
        got = self.by_chat(api)
        self.assertEqual(len(got[STAGING_CHAT]), 20, "the staging chat went past the group limit")
        self.assertEqual({chat: [g[:2] for g in got[chat]] for chat in (DB_CHAT, ONCALL_CHAT, DEFAULT_CHAT)},
                         {DB_CHAT: [(7, False)], ONCALL_CHAT: [(None, False)], DEFAULT_CHAT: [(None, True)]})
        self.assertTrue(all(g[1] for g in got[STAGING_CHAT]), "a staging success is silent")
        relay.wait_entry("\u2705 Delivered queued item 28 ")

    def test_metrics_count_deliveries_by_route_only_while_there_are_routes(self):
        posts = [OPS_FAILURE, STAGING_SUCCESS, UNROUTED_SUCCESS, STAGING_START]
        by_route = {"db-failures", "#4", "db-again", "ops", "staging", "default"}
        cases = [
            ("routes", ROUTES, None, posts, [500, 200, 200, 200],
             {("ok", "db-failures"): 1, ("failed", "#4"): 1, ("ok", "ops"): 1, ("ok", "staging"): 1,
              ("ok", "default"): 1}, by_route, {"ok": 2, "delivery_failed": 1, "dropped": 1}),
            # The ops route's item and the default's may fold into one message; each counts.
            ("routes, queue mode", ROUTES, {}, posts, [202, 202, 202, 202],
             {("ok", "db-failures"): 1, ("given_up", "#4"): 1, ("ok", "ops"): 1, ("ok", "staging"): 1,
              ("ok", "default"): 1}, by_route, {"queued": 3, "dropped": 1}),
            ("no routes", None, None, posts[:2], [200, 200],
             {("ok", None): 2}, {None}, {"ok": 2, "delivery_failed": 0}),
        ]
        for name, routes, queue, docs, statuses, deliveries, labels, requests in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api(refusing(ONCALL_CHAT, CHAT_NOT_FOUND))
                relay = self.start(api, routes=routes, queue=queue, admin=True)
                self.assertEqual([self.post(doc)[0] for doc in docs], statuses)
                # Queued items are delivered after the answers: until every one is counted.
                deadline = time.time() + 15
                while True:
                    got, counted = self.deliveries()
                    if sum(counted.values()) >= sum(deliveries.values()) or time.time() > deadline:
                        break
                    time.sleep(0.1)
                self.assertEqual({route for _, route in counted}, labels)
                self.assertEqual({k: v for k, v in counted.items() if v}, deliveries)
                outcomes = {dict(pairs)["outcome"]: value for (metric, pairs), value in got.items()
                            if metric == "notify_relay_requests_total"}
                self.assertEqual({k: outcomes.get(k) for k in requests}, requests)
                self.assertEqual("dropped" in outcomes, routes is not None)
                relay.stop()

    def test_a_route_named_default_and_the_default_chat_are_counted_apart(self):
        routes = [{"name": "default", "match": {"project": "ops"}, "chat_id": DB_CHAT}]
        cases = [("direct", None, [OPS_FAILURE, UNROUTED_SUCCESS], [200, 200]),
                 ("queue mode", {}, [OPS_FAILURE, UNROUTED_SUCCESS], [202, 202])]
        for name, queue, docs, statuses in cases:
            with self.subTest(name):
                self.fresh_workdir()
                api = self.api()
                relay = self.start(api, routes=routes, queue=queue, admin=True)
                self.assertEqual([self.post(doc)[0] for doc in docs], statuses)
                deadline = time.time() + 15
                while sum(self.deliveries()[1].values()) < 2 and time.time() < deadline:
                    time.sleep(0.1)
                _, counted = self.deliveries()
                relay.stop()
                # The route keeps its name; the default chat's series has the label no route can have.
                self.assertEqual({k: v for k, v in counted.items() if v}, {("ok", "default"): 1, ("ok", ""): 1})
                self.assertEqual({route for _, route in counted}, {"default", ""})

    def deliveries(self):
        """The metrics, and the deliveries counted in them by (result, route)."""
        status, _, body = admin_get("/metrics")
        self.assertEqual(status, 200)
        got = samples(body)
        counted = {}
        for (metric, pairs), value in got.items():
            if metric == "notify_relay_deliveries_total":
                pairs = dict(pairs)
                self.assertEqual(set(pairs) - {"result", "route"}, set())
                counted[(pairs["result"], pairs.get("route"))] = value
        return got, counted


class RouteConfigErrors(unittest.TestCase):
    def test_each_broken_route_ends_the_start_with_one_entry(self):
        def routes(*entries):
            return json.dumps({"telegram": TELEGRAM, "routes": list(entries)})

        cases = [
            (routes({"name": "db", "chat_id": -1002222222222}),
             'route "db": "chat_id" must be a string (write a numeric chat id in quotes), not a number'),
            (routes(README_ROUTES[2], {"match": {"project": "x"}}),
             'route #2: needs a "chat_id" to send to, or "drop": true'),
            (routes({"chat_id": DB_CHAT, "drop": True}),
             'route #1: has both "chat_id" and "drop": true; a route either sends or drops'),
            (routes({"name": "x", "match": {"projekt": "ops"}, "chat_id": DB_CHAT}),
             'route "x": "match" holds an unknown key "projekt" '
             '(known: project, group, job, trigger, status, user, execution_type)'),
            (routes({"name": "x", "match": {"trigger": 5}, "chat_id": DB_CHAT}),
             'route "x": "match.trigger" must be a pattern or an array of them, not a number'),
            (routes({"name": "x", "match": "ops", "chat_id": DB_CHAT}),
             'route "x": "match" must be an object, not a string'),
            (routes({"name": "x", "chat_id": ""}), 'route "x": "chat_id" must not be empty'),
            (routes({"name": "x", "chat_id": DB_CHAT, "message_thread_id": 1.5}),
             'route "x": "message_thread_id" must be a whole number'),
            (routes({"name": "x", "chat_id": DB_CHAT, "continue": "yes"}),
             'route "x": "continue" must be true or false, not a string'),
            (json.dumps({"telegram": TELEGRAM, "routes": README_ROUTES[0]}),
             '"routes" must be an array of objects, not an object'),
        ]
        for config, error in cases:
            with self.subTest(error), Relay(config=config) as relay:
                self.assertEqual(relay.wait_exit(), 1)
                self.assertEqual(relay.entries(), ["Config parse error: " + error + "\n"])


if __name__ == "__main__":
    unittest.main()
