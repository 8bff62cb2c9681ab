"""Parse modes and templates through the real binary to the fake Bot API: the fake reads each
text as Telegram's HTML or MarkdownV2 parser does and refuses what it cannot parse with "can't
parse entities"; the README's examples; raw values; every malformed template at start; an
edit with one message per execution; and the plain-text resend in both modes.
"""

import html
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import ScriptedFake  # noqa: E402
from relay import Relay, fixture, request  # noqa: E402
from test_queue import GROUP, SECRET, BotApiPeers, ChatsBotApi, answer, refusal  # noqa: E402

CHAT = "-1001234567890"
V2_SPECIALS = "_*[]()~`>#+-=|{}.!\\"
HTML_TAG = re.compile(r'<(/?)(b|strong|i|em|u|s|code|pre|a)( href="([^"]*)")?>')
HTML_ENTITY = re.compile(r"&(amp|lt|gt|quot|#[0-9]+);")

# The README's failure template, as the README gives it.
README_FAILURE = ("🔥 <b>{{job.name}}</b> failed on {{failed_nodes_count}} nodes{{#failed_nodes}}\n• {{name}}"
                  "{{/failed_nodes}}\n{{#options}}{{name}}={{value}} {{/options}}\n@oncall <a href=\"{{execution.href}}\">log</a>")


class Unparsable(ValueError):
    pass


def parse_html(text):
    """Telegram's HTML: the tags it knows, closed in order, and only its four named
    entities or numeric ones. Returns the text as shown and the links."""
    shown, links, open_tags, i = [], [], [], 0
    while i < len(text):
        if text[i] == "<":
            m = HTML_TAG.match(text, i)
            if not m:
                raise Unparsable("can't parse entities: Unsupported start tag at byte offset %d" % i)
            if m.group(1):
                if not open_tags or open_tags.pop() != m.group(2):
                    raise Unparsable("can't parse entities: Unmatched end tag at byte offset %d" % i)
            else:
                open_tags.append(m.group(2))
                if m.group(4) is not None:
                    links.append(html.unescape(m.group(4)))
            i = m.end()
        elif text[i] == "&":
            m = HTML_ENTITY.match(text, i)
            if not m:
                raise Unparsable("can't parse entities: Unsupported entity at byte offset %d" % i)
            shown.append(html.unescape(m.group(0)))
            i = m.end()
        elif text[i] == ">":
            raise Unparsable("can't parse entities: Unexpected end tag at byte offset %d" % i)
        else:
            shown.append(text[i])
            i += 1
    if open_tags:
        raise Unparsable("can't parse entities: Can't find end tag corresponding to start tag %s" % open_tags[-1])
    return "".join(shown), links


def parse_markdown_v2(text):
    """Telegram's MarkdownV2: *bold*, _italic_, [text](url); every other special character must
    have a backslash before it; inside an address only ) and \\ do."""
    shown, links, open_marks, i = [], [], [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            shown.append(text[i + 1])
            i += 2
        elif c in "*_":
            if open_marks and open_marks[-1] == c:
                open_marks.pop()
            else:
                open_marks.append(c)
            i += 1
        elif c == "[":
            open_marks.append("[")
            i += 1
        elif c == "]" and open_marks and open_marks[-1] == "[" and text.startswith("(", i + 1):
            open_marks.pop()
            j, url = i + 2, []
            while j < len(text) and text[j] != ")":
                if text[j] == "\\" and j + 1 < len(text):
                    j += 1
                url.append(text[j])
                j += 1
            if j >= len(text):
                raise Unparsable("can't parse entities: Can't find end of a URL at byte offset %d" % i)
            links.append("".join(url))
            i = j + 1
        elif c in V2_SPECIALS:
            raise Unparsable("can't parse entities: Character '%s' is reserved and must be escaped with the "
                             "preceding '\\'" % c)
        else:
            shown.append(c)
            i += 1
    if open_marks:
        raise Unparsable("can't parse entities: Can't find end of the entity starting at byte offset %d" % i)
    return "".join(shown), links


PARSERS = {"HTML": parse_html, "MarkdownV2": parse_markdown_v2}


def units(text):
    """The length of `text` as Telegram counts it, in UTF-16 code units."""
    return len(text.encode("utf-16-le")) // 2


def refused_markup(body):
    """The Bot API's refusal of `body`'s text, or None when it parses and what it shows
    fits into one message."""
    parser = PARSERS.get(body.get("parse_mode"))
    if parser is None:
        return None
    try:
        shown = parser(body["text"])[0]
    except Unparsable as e:
        return "Bad Request: %s" % e
    if units(shown) > 4096:
        return "Bad Request: message is too long"
    return None


class Parsers(unittest.TestCase):
    def test_the_parsers_themselves(self):
        self.assertEqual(parse_html('<b>a</b> &amp;&lt; <a href="x?a=1&amp;b">l</a>'), ("a &< l", ["x?a=1&b"]))
        self.assertEqual(parse_markdown_v2("*a* \\_ [l](u\\)v)"), ("a _ l", ["u)v"]))
        for bad in ("<x>", "a & b", "<b>", "a > b", "&apos;"):
            with self.assertRaises(Unparsable, msg=bad):
                parse_html(bad)
        for bad in ("a.b", "a_b", "(x)", "[a](b"):
            with self.assertRaises(Unparsable, msg=bad):
                parse_markdown_v2(bad)


def failure_doc(**job):
    doc = json.loads(fixture("rundeck-failure.json"))
    doc["execution"]["job"].update(job)
    return doc


class DefaultMode(BotApiPeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bodies = []
        cls.fake = ScriptedFake(cls.cert, cls.key, cls.answer)
        cls.proxy.backend = ("127.0.0.1", cls.fake.port)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        super().tearDownClass()

    @classmethod
    def answer(cls, n, method, path):
        body = json.loads(cls.fake.requests[n - 1].split(b"\r\n\r\n", 1)[1])
        cls.bodies.append(body)
        why = refused_markup(body)
        return refusal(400, why) if why else answer(200, {"ok": True, "result": {}})

    def start(self, telegram, workdir=None, files=None, routes=None):
        workdir = workdir or tempfile.mkdtemp(prefix="relay-templates-")
        self.addCleanup(shutil.rmtree, workdir, True)
        for name, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(workdir, name)), exist_ok=True)
            with open(os.path.join(workdir, name), "w", encoding="utf-8") as f:
                f.write(text)
        conf = {"telegram": {"enabled": True, "bot_token": "t0ken", "chat_id": CHAT, **telegram}}
        if routes is not None:
            conf["routes"] = routes
        relay = Relay(config=json.dumps(conf), env=self.proxied_env(), workdir=workdir).wait_serving()
        self.addCleanup(relay.stop)
        return relay

    def send(self, doc, expect=200):
        before = len(self.bodies)
        r = request("POST", "/notify", json.dumps(doc).encode(), timeout=30)
        self.assertEqual(r.status, expect, r.body)
        deadline = time.time() + 15
        while len(self.bodies) == before and time.time() < deadline:
            time.sleep(0.02)
        return self.bodies[-1]

    def test_a_job_named_db_backup_is_delivered_in_html(self):
        self.start({"parse_mode": "HTML"})
        body = self.send(failure_doc(name="db_backup"))
        self.assertEqual(body["parse_mode"], "HTML")
        shown, links = parse_html(body["text"])
        self.assertIn("\U0001F477 Job: db_backup", shown.split("\n"))
        self.assertEqual(links, [json.loads(fixture("rundeck-failure.json"))["execution"]["href"]])

    def test_every_special_character_and_multibyte_text_shows_unchanged_in_each_mode(self):
        name = "db_backup *[x](y)* ~`>#+-=|{}.! \\ & <b> \"q\" 'a' Ünïcødé \U0001F680"
        for mode, parser in PARSERS.items():
            with self.subTest(mode=mode):
                relay = self.start({"parse_mode": mode, "details": ["group", "failed_nodes"]})
                doc = failure_doc(name=name, group="ops_[db].x")
                doc["execution"]["href"] = "http://rundeck.example.com/e/(1)\\x?a=1&b=\"2\""
                body = self.send(doc)
                self.assertNotIn("&apos;", body["text"])
                shown, links = parser(body["text"])
                lines = shown.split("\n")
                self.assertIn("\U0001F477 Job: " + name, lines)
                self.assertIn("\U0001F4C2 Group: ops_[db].x", lines)
                self.assertIn("\U0001F4E6 Status: failure (failed)", lines)
                self.assertEqual(links, [doc["execution"]["href"]])
                relay.stop()

    def test_the_readme_templates_end_to_end(self):
        default = "{{#is_start}}▶️{{/is_start}}{{^is_start}}{{trigger}}{{/is_start}} {{job.name}} #{{execution.id}} took {{duration}}"
        self.start({"parse_mode": "HTML", "templates": {"failure": README_FAILURE,
                                                         "default": {"file": "templates/default.mustache"}}},
                   files={"templates/default.mustache": default})
        doc = failure_doc(name="db <backup>", options={"target": "s3", "mode": "a&b"})
        doc["execution"]["failedNodes"] = ["web_01", "web_02"]
        body = self.send(doc)
        shown, links = parse_html(body["text"])
        self.assertEqual(shown, "🔥 db <backup> failed on 2 nodes\n• web_01\n• web_02\ntarget=s3 mode=a&b \n@oncall log")
        self.assertEqual(links, [doc["execution"]["href"]])
        start = json.loads(fixture("rundeck-start.json"))
        self.assertEqual(self.send(start)["text"],
                         "▶️ %s #%d took " % (start["execution"]["job"]["name"], start["execution"]["id"]))
        success = json.loads(fixture("rundeck-success.json"))
        self.assertEqual(self.send(success)["text"],
                         "success %s #%d took 42s" % (success["execution"]["job"]["name"], success["execution"]["id"]))

    def test_raw_values_go_in_as_they_are_and_escaped_ones_do_not(self):
        self.start({"parse_mode": "HTML", "templates": {"default": "{{{job.name}}} / {{job.name}}"}})
        body = self.send(failure_doc(name="<i>x</i>"))
        self.assertEqual(body["text"], "<i>x</i> / &lt;i&gt;x&lt;/i&gt;")
        self.assertEqual(parse_html(body["text"])[0], "x / <i>x</i>")

    def test_a_message_too_long_is_cut_and_still_parses(self):
        for mode, parser in PARSERS.items():
            with self.subTest(mode=mode):
                relay = self.start({"parse_mode": mode, "templates": {"default": "*{{job.name}}* {{{summary}}}"
                                                                      if mode == "MarkdownV2" else
                                                                      "<b>{{job.name}}</b> {{{summary}}}"}})
                body = self.send(failure_doc(name="a&<_.é" * 1000))
                self.assertLessEqual(units(parser(body["text"])[0]), 4096)
                parser(body["text"])
                relay.stop()

    def test_the_built_in_summary_too_long_is_cut_to_what_is_shown(self):
        for mode, parser in PARSERS.items():
            with self.subTest(mode=mode):
                relay = self.start({"parse_mode": mode})
                body = self.send(failure_doc(name="a&<_.é" * 1000))
                self.assertEqual(body.get("parse_mode"), mode)
                self.assertIsNone(refused_markup(body))
                self.assertGreater(units(parser(body["text"])[0]), 4096 - 4)
                self.assertIn("…", body["text"])
                relay.stop()

    def test_a_message_longer_only_in_its_markup_is_not_cut(self):
        # 4,000 characters shown, 5,000 written: the escapes take the difference.
        for mode, name, written in (("HTML", "&" * 250 + "x" * 3750, "&amp;" * 250 + "x" * 3750),
                                    ("MarkdownV2", "." * 1000 + "x" * 3000, "\\." * 1000 + "x" * 3000)):
            with self.subTest(mode=mode):
                relay = self.start({"parse_mode": mode, "templates": {"default": "{{job.name}}"}})
                body = self.send(failure_doc(name=name))
                self.assertEqual((units(body["text"]), units(PARSERS[mode](body["text"])[0])), (5000, 4000))
                self.assertEqual(body["text"], written)
                relay.stop()


    def test_a_route_writes_its_targets_in_its_own_shape(self):
        routes = [{"name": "ops", "match": {"job": "db*"}, "chat_id": "-100777", "parse_mode": "HTML",
                   "templates": {"failure": "<b>{{job.name}}</b> {{#is_failure}}@oncall{{/is_failure}}"},
                   "continue": True},
                  {"name": "all", "chat_id": CHAT}]
        relay = self.start({"templates": {"default": "plain {{job.name}}"}}, routes=routes)
        before = len(self.bodies)
        r = request("POST", "/notify", json.dumps(failure_doc(name="db_backup")).encode(), timeout=30)
        self.assertEqual(r.status, 200, r.body)
        deadline = time.time() + 15
        while len(self.bodies) < before + 2 and time.time() < deadline:
            time.sleep(0.02)
        bodies = {b["chat_id"]: b for b in self.bodies[before:]}
        self.assertEqual((bodies["-100777"]["parse_mode"], bodies["-100777"]["text"]),
                         ("HTML", "<b>db_backup</b> @oncall"))
        self.assertEqual((bodies[CHAT]["parse_mode"], bodies[CHAT]["text"]), ("Markdown", "plain db\\_backup"))
        relay.stop()


class MalformedTemplates(unittest.TestCase):
    def test_each_stops_the_start_with_one_entry_naming_its_key(self):
        cases = [
            ({"failure": "{{#failed_nodes}}{{name}}"},
             'Config parse error: "telegram.templates.failure" is not a valid template: Unclosed section "failed_nodes" at 0\n'),
            ({"default": "ok {{job.name"},
             'Config parse error: "telegram.templates.default" is not a valid template: Unclosed tag at 3\n'),
            ({"start": {"file": "missing.mustache"}},
             'Config parse error: "telegram.templates.start" names a file that cannot be read: '
             'open missing.mustache: no such file or directory\n'),
            ({"failure": "{{> default}}", "default": "x {{> failure}}"},
             'Config parse error: "telegram.templates.failure" is not a valid template: the partial "failure" includes itself\n'),
        ]
        for templates, entry in cases:
            conf = json.dumps({"telegram": {"enabled": True, "bot_token": "t", "chat_id": "1", "templates": templates}})
            with self.subTest(templates=templates), Relay(config=conf) as r:
                self.assertEqual(r.wait_exit(), 1)
                self.assertEqual(r.entries(), [entry])


class QueueMode(BotApiPeers, unittest.TestCase):
    def start(self, api, routes=None, **telegram):
        self.proxy.backend = ("127.0.0.1", api.port)
        workdir = tempfile.mkdtemp(prefix="relay-templates-queue-")
        self.addCleanup(shutil.rmtree, workdir, True)
        conf = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP, **telegram},
                "queue": {"enabled": True}}
        if routes is not None:
            conf["routes"] = routes
        relay = Relay(config=json.dumps(conf), env=self.proxied_env(), workdir=workdir).wait_serving()
        self.addCleanup(relay.stop)
        return relay

    def api(self):
        api = ChatsBotApi(self.cert, self.key, fault=lambda n, method, body: (
            refusal(400, refused_markup(body)) if refused_markup(body) else None))
        self.addCleanup(api.close)
        return api

    def post(self, doc):
        r = request("POST", "/notify", json.dumps(doc).encode(), timeout=30)
        self.assertEqual((r.status, r.body), (202, b"Queued\n"))

    def test_an_edit_uses_the_template_of_the_new_trigger(self):
        api = self.api()
        self.start(api, parse_mode="MarkdownV2", one_message_per_execution={"enabled": True, "reply_triggers": []},
                   templates={"start": "▶️ *{{job.name}}* started", "success": "✅ *{{job.name}}* done in {{duration}}"})
        start = json.loads(fixture("rundeck-start.json"))
        success = json.loads(fixture("rundeck-success.json"))
        success["executionId"] = success["execution"]["id"] = start["execution"]["id"]
        self.post(start)
        api.wait_chat(lambda ms: len(ms) == 1)
        self.post(success)
        api.wait_chat(lambda ms: len(ms) == 1 and ms[0].edits == 1)
        message = api.messages()[0]
        name = parse_markdown_v2(message.text)[0]
        self.assertEqual(name, "✅ %s done in 42s" % success["execution"]["job"]["name"])
        self.assertEqual(message.parse_mode, "MarkdownV2")

    def test_a_route_of_its_own_shape_keeps_it_in_the_queue_with_the_streak(self):
        api = self.api()
        routes = [{"name": "ops", "chat_id": "-100777", "parse_mode": "MarkdownV2", "continue": True,
                   "templates": {"default": "*{{job.name}}* {{streak}}"}},
                  {"name": "all", "chat_id": GROUP}]
        relay = self.start(api, routes=routes, details=["streak"],
                           templates={"default": "{{job.name}}: {{streak}}"})
        for execution in (1, 2):
            doc = failure_doc(name="nightly.db")
            doc["executionId"] = doc["execution"]["id"] = execution
            self.post(doc)
            api.wait_chat(lambda ms, n=execution: len(ms) == n, chat="-100777")
            api.wait_chat(lambda ms, n=execution: len(ms) == n)
        ops = api.messages("-100777")[-1]
        self.assertEqual((ops.text, ops.parse_mode), ("*nightly\\.db* \u274C Failed 2 times in a row", "MarkdownV2"))
        default = api.messages()[-1]
        self.assertEqual((default.text, default.parse_mode), ("nightly.db: \u274C Failed 2 times in a row", "Markdown"))
        relay.stop()

    def test_a_text_the_bot_api_cannot_parse_goes_again_as_plain_text_in_each_mode(self):
        for mode, raw in (("HTML", "<x"), ("MarkdownV2", "a.b")):
            with self.subTest(mode=mode):
                api = self.api()
                relay = self.start(api, parse_mode=mode, templates={"default": "job {{{job.name}}}"})
                self.post(failure_doc(name=raw))
                api.wait_chat(lambda ms: len(ms) == 1)
                message = api.messages()[0]
                self.assertEqual((message.text, message.parse_mode), ("job " + raw, None))
                relay.wait_entry("it goes again as plain text")
                self.assertTrue([e for e in relay.entries() if "could not parse the %s of" % mode in e],
                                relay.entries())
                relay.stop()

    def test_a_message_longer_only_in_its_markup_is_stored_whole(self):
        api = self.api()
        relay = self.start(api, parse_mode="HTML", templates={"default": "{{job.name}}"})
        self.post(failure_doc(name="&" * 250 + "x" * 3750))
        api.wait_chat(lambda ms: len(ms) == 1)
        self.assertEqual(api.messages()[0].text, "&amp;" * 250 + "x" * 3750)
        self.assertFalse([e for e in relay.entries() if "its longest values were cut" in e], relay.entries())
        relay.stop()


if __name__ == "__main__":
    unittest.main()
