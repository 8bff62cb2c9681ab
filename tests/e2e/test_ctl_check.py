# test_ctl_check.py -- notify-relayctl check, check --online and test, against the TLS fake Bot API
"""`check` over a table of typos and mistakes, each with its exact line and the relay's own
refusal beside it; `check --online` and `test` against the scripted TLS fake behind the
CONNECT proxy, with the token kept out of every line."""

import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ctl import run_ctl  # noqa: E402
from relay import Relay  # noqa: E402
from test_queue import GROUP, SECRET, BotApi, BotApiPeers, answer, refusal  # noqa: E402

ON = {"enabled": True, "bot_token": SECRET, "chat_id": GROUP}


def with_telegram(**telegram):
    return {"telegram": {**ON, **telegram}}


# (name, config.json, the lines check prints); a line that starts "Config" is the relay's refusal.
CHECK_CASES = [
    ("disabled_and_fine", {"telegram": {"enabled": False}}, ["config.json: no findings"]),
    ("enabled_and_fine", {"telegram": ON}, ["config.json: no findings"]),
    ("no_file", None, ["Config error: open config.json: no such file or directory"]),
    ("syntax_error", '{"telegram": {"enabled": true,}}',
     ["Config parse error: invalid JSON at byte 30: syntax error"]),
    ("wrong_kind", {"telegram": {"enabled": "yes"}},
     ['Config parse error: "telegram.enabled" must be true or false, not a string']),
    ("drop_with_chat", {"telegram": ON, "routes": [{"name": "quiet", "drop": True, "chat_id": "1"}]},
     ['Config parse error: route "quiet": has both "chat_id" and "drop": true; a route either '
      'sends or drops']),
    ("section_typo", {"telgram": ON}, ['telgram: unknown key; did you mean "telegram"?']),
    ("flag_typo", with_telegram(enable=True), ['telegram.enable: unknown key; did you mean "enabled"?']),
    ("queue_typo", {"telegram": ON, "queue": {"enabeld": True}},
     ['queue.enabeld: unknown key; did you mean "enabled"?']),
    ("route_typo", {"telegram": ON, "routes": [{"chat_id": "1", "contine": True}]},
     ['routes[0].contine: unknown key; did you mean "continue"?']),
    ("nested_typo", with_telegram(one_message_per_execution={"enabld": False}),
     ['telegram.one_message_per_execution.enabld: unknown key; did you mean "enabled"?']),
    ("far_from_any_key", {"telegram": ON, "rundeck": {"xml": True}},
     ["rundeck.xml: unknown key (known: accept_xml, url, api_token, api_version, ca_file, log_tail)"]),
    ("typo_beside_a_refusal", {"telegram": {"enabled": 1}, "queu": {}},
     ['Config parse error: "telegram.enabled" must be true or false, not a number',
      'queu: unknown key; did you mean "queue"?']),
    ("no_token", {"telegram": {"enabled": True, "chat_id": GROUP}},
     ['telegram.bot_token: empty while "telegram.enabled" is true, so nothing can be sent']),
    ("no_chat", {"telegram": {"enabled": True, "bot_token": SECRET},
                 "routes": [{"match": {"job": "x"}, "drop": True}]},
     ['telegram.chat_id: empty and no route sends, while "telegram.enabled" is true, so nothing '
      'can be sent']),
    ("chat_only_in_a_route", {"telegram": {"enabled": True, "bot_token": SECRET},
                              "routes": [{"chat_id": "1"}]}, ["config.json: no findings"]),
    ("empty_password", {"telegram": ON, "inbound": {"basic_auth": {"user": "rundeck", "password": ""}}},
     ["inbound.basic_auth.password: empty, so anyone who names the user is let in"]),
    ("regex_pattern", {"telegram": ON, "routes": [{"match": {"project": "staging-.*"}, "chat_id": "1"}]},
     ['routes[0].match.project: "staging-.*" looks like a regular expression; patterns are '
      'shell-style, as in "staging-*"']),
    ("anchored_regex", {"telegram": ON, "routes": [{"match": {"job": ["ok", "^deploy.+$"]}, "chat_id": "1"}]},
     ['routes[0].match.job: "^deploy.+$" looks like a regular expression; patterns are '
      'shell-style, as in "deploy?*"']),
    ("escaped_star_is_no_regex", {"telegram": ON, "routes": [{"match": {"job": "a.\\*"}, "chat_id": "1"}]},
     ["config.json: no findings"]),
    ("unclosed_bracket", {"telegram": ON, "routes": [{"chat_id": "1"}, {"match": {"group": "ops/[ab"}, "chat_id": "2"}]},
     ['routes[1].match.group: "ops/[ab" has a "[" that no "]" closes, so it stands for itself: '
      'only a name with that "[" matches']),
    ("closed_bracket", {"telegram": ON, "routes": [{"match": {"group": "ops/[ab]*"}, "chat_id": "1"}]},
     ["config.json: no findings"]),
    ("empty_pattern_list", {"telegram": ON, "routes": [{"match": {"status": []}, "chat_id": "1"}]},
     ["routes[0].match.status: an empty list allows nothing, so the route never matches"]),
    ("unknown_template_variable",
     with_telegram(templates={"failure": "{{job.nmae}} failed on {{#failed_nodes}}{{name}}{{/failed_nodes}}"}),
     ['telegram.templates.failure: unknown variable "job.nmae", which renders empty']),
    ("route_template_variable",
     {"telegram": ON, "routes": [{"chat_id": "1", "templates": {"default": "{{trigger}} {{statuss}}"}}]},
     ['routes[0].templates.default: unknown variable "statuss", which renders empty']),
    ("known_template_variables",
     with_telegram(templates={"default": "{{#is_failure}}{{summary}}{{/is_failure}}{{job.name}} "
                                         "{{#options}}{{name}}={{value}}{{/options}}{{> start}}",
                              "start": "{{execution.href}}"}),
     ["config.json: no findings"]),
    ("log_tail_variables",
     with_telegram(templates={"failure": "{{#log_tail}}{{node}}: {{text}}{{/log_tail}}{{{log_tail_text}}}"
                                         "{{#log_tail}}{{nodes}}{{/log_tail}}"}),
     ['telegram.templates.failure: unknown variable "nodes", which renders empty']),
    ("button_variables",
     {"telegram": {**ON, "buttons": [[{"text": "Open {{job.nam}}", "url": "{{execution.href}}"}]]},
      "routes": [{"chat_id": "1", "buttons": [[], [{"text": "x", "url": "https://x.example/{{projct}}"}]]}]},
     ['telegram.buttons[0][0].text: unknown variable "job.nam", which renders empty',
      'routes[0].buttons[1][0].url: unknown variable "projct", which renders empty']),
    ("button_addresses_telegram_refuses",
     with_telegram(buttons=[[{"text": "Rundeck", "url": "http://rundeck:4440/menu/home"},
                             {"text": "Runbook", "url": "https://wiki.example.com/runbook"},
                             {"text": "Job", "url": "{{execution.href}}"}]]),
     ['telegram.buttons[0][0].url: "http://rundeck:4440/menu/home" is an address Telegram refuses '
      '(http or https to a host with a dot in its name, or tg), so the button is always left out']),
    ("trigger_typos",
     {"telegram": {**ON, "silent_triggers": ["success", "sucess"],
                   "one_message_per_execution": {"enabled": False, "reply_triggers": ["fail"]}},
      "rundeck": {"url": "https://rundeck.example.com", "api_token": "t",
                  "log_tail": {"triggers": ["failure", "Failure"]}},
      "routes": [{"chat_id": "1", "silent_triggers": ["start", "avg_duration"]}]},
     ['telegram.silent_triggers: "sucess" is no trigger Rundeck sends (start, success, failure, '
      'avgduration, retryablefailure), so it never matches',
      'telegram.one_message_per_execution.reply_triggers: "fail" is no trigger Rundeck sends (start, '
      'success, failure, avgduration, retryablefailure), so it never matches',
      'rundeck.log_tail.triggers: "Failure" is no trigger Rundeck sends (start, success, failure, '
      'avgduration, retryablefailure), so it never matches',
      'routes[0].silent_triggers: "avg_duration" is no trigger Rundeck sends (start, success, '
      'failure, avgduration, retryablefailure), so it never matches']),
    ("missing_rundeck_ca",
     {"telegram": ON, "rundeck": {"url": "https://rundeck.example.com", "api_token": "t",
                                  "ca_file": "internal-ca.pem", "log_tail": {}}},
     ['rundeck.ca_file: "internal-ca.pem" cannot be read (No such file or directory), so every '
      'request to Rundeck fails']),
]


class Check(unittest.TestCase):
    def test_each_mistake_has_its_line(self):
        for name, config, lines in CHECK_CASES:
            with self.subTest(name):
                ran = run_ctl("check", config=config)
                self.assertEqual(ran.lines, lines, ran.err)
                self.assertEqual(ran.status, 0 if lines == ["config.json: no findings"] else 1)
                self.assertNotIn(SECRET, ran.out + ran.err)

    def test_the_relay_refuses_with_the_same_words_and_passes_unknown_keys_silently(self):
        for name, config, lines in CHECK_CASES:
            if not lines[0].startswith("Config") and name not in ("flag_typo", "route_typo"):
                continue
            with self.subTest(name):
                text = config if isinstance(config, str) or config is None else json.dumps(config)
                relay = Relay(config=text)
                try:
                    if lines[0].startswith("Config"):
                        self.assertEqual(relay.wait_exit(), 1)
                        self.assertEqual([e.strip() for e in relay.entries()], [lines[0]])
                    else:
                        relay.wait_serving()
                        self.assertEqual(len(relay.entries()), 1, relay.entries())
                finally:
                    relay.stop()

    def test_config_elsewhere(self):
        elsewhere = run_ctl(config={"telegram": {"enable": True}})
        ran = run_ctl("--config", os.path.join(elsewhere.workdir, "config.json"), "check")
        self.assertEqual((ran.status, ran.lines), (1, ['telegram.enable: unknown key; did you mean "enabled"?']))

    def test_usage_mistakes_exit_2_and_help_lists_every_command(self):
        for args in (["chekc"], [], ["check", "--onlin"], ["queue", "retry"], ["queue", "purge", "--given-up", "--older-than", "7x"]):
            with self.subTest(args):
                ran = run_ctl(*args, config={})
                self.assertEqual(ran.status, 2, ran.out)
                self.assertIn("Try 'notify-relayctl --help'.", ran.err)
        ran = run_ctl("--help")
        self.assertEqual(ran.status, 0)
        for command in ("check --online", "test [--route NAME]", "queue stats", "queue list",
                        "queue show ID", "queue retry", "queue purge"):
            self.assertIn(command, ran.out)


BOT = {"ok": True, "result": {"id": 7, "is_bot": True, "username": "relay_bot"}}
CHATS = {
    GROUP: {"id": int(GROUP), "title": "Ops room", "type": "supergroup", "is_forum": True},
    "-1003": {"id": -1003, "title": "Plain group", "type": "supergroup"},
    "42": {"id": 42, "first_name": "Ann", "type": "private"},
}


class ChatsApi(BotApi):
    """getMe answers for SECRET alone; getChat knows CHATS; sendMessage fails where getChat
    would, and counts its messages."""

    def answer(self, n, body, path):
        token, method = path[len("/bot"):].split("/", 1)
        if token != SECRET:
            return refusal(401, "Unauthorized")
        if method == "getMe":
            return answer(200, BOT)
        chat = CHATS.get(str(body.get("chat_id")))
        if chat is None:
            return refusal(400, "Bad Request: chat not found")
        if method == "getChat":
            return answer(200, {"ok": True, "result": chat})
        return answer(200, {"ok": True, "result": {"message_id": 100 + n, "chat": chat}})


class AsksTheBotApi(BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.fake = ChatsApi(self.cert, self.key)
        self.addCleanup(self.fake.close)
        self.proxy.backend = ("127.0.0.1", self.fake.port)

    def ctl(self, config, *args):
        ran = run_ctl(*args, config=config, env=self.proxied_env())
        self.assertNotIn(SECRET, ran.out + ran.err)
        return ran

    def test_online_check_with_a_good_token(self):
        config = {"telegram": {**ON, "message_thread_id": 5},
                  "routes": [{"name": "me", "chat_id": "42"}, {"drop": True}]}
        ran = self.ctl(config, "check", "--online")
        self.assertEqual(ran.lines, [
            "telegram.bot_token: valid, the bot is @relay_bot",
            'telegram.chat_id: chat %s is "Ops room" (supergroup)' % GROUP,
            'routes[0].chat_id: chat 42 is "Ann" (private)',
        ], ran.err)
        self.assertEqual(ran.status, 0)
        self.assertEqual([e["path"].split("/")[-1] for e in self.fake.seen], ["getMe", "getChat", "getChat"])

    def test_online_check_with_a_bad_token(self):
        ran = run_ctl("check", "--online", config=with_telegram(bot_token="123:wrong"),
                      env=self.proxied_env())
        self.assertEqual((ran.status, ran.lines), (1, ["telegram.bot_token: getMe failed: Unauthorized"]))
        self.assertNotIn("123:wrong", ran.out + ran.err)

    def test_online_check_with_a_missing_chat_and_a_chat_not_a_forum(self):
        config = {"telegram": {**ON, "chat_id": "-1003", "message_thread_id": 9},
                  "routes": [{"name": "gone", "chat_id": "-1009"}]}
        ran = self.ctl(config, "check", "--online")
        self.assertEqual(ran.lines, [
            "telegram.bot_token: valid, the bot is @relay_bot",
            'telegram.chat_id: chat -1003 is "Plain group" (supergroup)',
            "telegram.message_thread_id: chat -1003 is not a forum, so it has no topic 9",
            "routes[0].chat_id: chat -1009: Bad Request: chat not found",
        ])
        self.assertEqual(ran.status, 1)

    def test_online_check_stops_at_an_offline_finding(self):
        ran = self.ctl(with_telegram(enable=True), "check", "--online")
        self.assertEqual((ran.status, ran.lines), (1, ['telegram.enable: unknown key; did you mean "enabled"?']))
        self.assertEqual(self.fake.seen, [])

    def test_test_into_two_routes_one_failing(self):
        config = {"telegram": {**ON, "silent_triggers": ["start"]},
                  "routes": [{"name": "ops", "match": {"project": "ops"}, "chat_id": GROUP,
                              "message_thread_id": 5},
                             {"name": "gone", "match": {"project": "dev"}, "chat_id": "-1009",
                              "silent_triggers": ["success"]}]}
        ran = self.ctl(config, "test")
        self.assertEqual(ran.lines, [
            "chat %s: sent, message 101" % GROUP,
            'chat %s topic 5 (route "ops"): sent, message 102' % GROUP,
            'chat -1009 (route "gone"): Bad Request: chat not found',
        ])
        self.assertEqual(ran.status, 1)
        text = "\U0001F9EA Test message from notify-relay on " + socket.gethostname()
        bodies = [e["body"] for e in self.fake.seen]
        self.assertEqual(bodies, [
            {"chat_id": GROUP, "text": text},
            {"chat_id": GROUP, "message_thread_id": 5, "text": text},
            {"chat_id": "-1009", "disable_notification": True, "text": text},
        ])

    def test_test_into_one_route(self):
        config = {"telegram": ON, "routes": [{"name": "me", "chat_id": "42"}, {"name": "x", "chat_id": "-1009"}]}
        ran = self.ctl(config, "test", "--route", "me")
        self.assertEqual((ran.status, ran.lines), (0, ['chat 42 (route "me"): sent, message 101']))
        ran = self.ctl(config, "test", "--route", "nope")
        self.assertEqual((ran.status, ran.lines), (1, ['test: no route "nope" that sends']))


if __name__ == "__main__":
    unittest.main(verbosity=2)
