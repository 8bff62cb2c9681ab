# test_monitoring.py -- the alert rules and the dashboard in packaging/monitoring, checked by promtool and a real Prometheus
"""The alert rules pass `promtool check rules` and their unit tests, in which each alert fires
and clears. Then a real Prometheus, in the test's namespace, scrapes a relay running in a
namespace of its own on a real PostgreSQL queue with keep_locally, routes and an allow list,
driven so that its series exist: summaries delivered to the TLS fake Bot API, one refused and
given up, and the database stopped. Every panel's query and every rule's expression (its
comparison made a `bool` one, so that it answers whatever the value) returns a series, and
the alerts that the relay's state calls for are raised by Prometheus itself."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

try:
    import yaml
except ImportError:  # Debian's package, when the interpreter is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    import yaml

sys.path.insert(0, os.path.dirname(__file__))
from netns import RelayNetwork  # noqa: E402
from postgres import Postgres, free_port  # noqa: E402
from relay import Relay, request  # noqa: E402
from test_admin import ADMIN  # noqa: E402
from test_pg_queue import notification  # noqa: E402
from test_queue import GROUP, OK, SECRET, BotApi, BotApiPeers, refusal  # noqa: E402

MONITORING = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "monitoring")
RULES = os.path.join(MONITORING, "notify-relay.rules.yml")
RULE_TESTS = os.path.join(MONITORING, "notify-relay.rules.test.yml")
DASHBOARD = os.path.join(MONITORING, "notify-relay.dashboard.json")
OPS = "-1009999999999"


def promtool(*args):
    return subprocess.run(["promtool", *args], capture_output=True, text=True, cwd=MONITORING)


def rules():
    with open(RULES) as f:
        return [r for g in yaml.safe_load(f)["groups"] for r in g["rules"]]


def rule_list():
    """(alert name, expression) of every rule."""
    return [(r["alert"], r["expr"]) for r in rules()]


def panel_queries():
    """(panel title, expression) of every query of the dashboard, as Grafana sends it with
    every instance chosen and a rate window of a few scrapes."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    return [(p["title"], t["expr"].replace("$__rate_interval", "15s").replace("$instance", ".*"))
            for p in dashboard["panels"] for t in p["targets"]]


def answering_anyway(expr):
    """`expr` with its top comparison made a bool one: 1 or 0 wherever the series exist."""
    made, n = re.subn(r"\s(==|!=|>=|<=|>|<)\s+(?=[0-9.]+\s*$)", r" \1 bool ", expr.strip())
    assert n == 1, "no comparison with a number at the end of %r" % expr
    return made


class Files(unittest.TestCase):
    def test_promtool_checks_the_rules(self):
        r = promtool("check", "rules", RULES)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SUCCESS: 6 rules found", r.stdout)

    def test_each_alert_fires_and_clears_in_the_rules_unit_tests(self):
        r = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(RULE_TESTS) as f:
            tests = f.read()
        for name, _ in rule_list():
            with self.subTest(name):
                self.assertRegex(tests, r"alertname: %s\n\s+exp_alerts:\n\s+- exp_labels" % name)
                self.assertIn("alertname: %s, exp_alerts: []}" % name, tests)

    def test_every_rule_tells_what_to_do(self):
        for rule in rules():
            with self.subTest(rule["alert"]):
                self.assertTrue(rule["annotations"]["summary"])
                self.assertGreater(len(rule["annotations"]["description"]), 100)

    def test_the_dashboard_is_one_grid_of_panels_with_queries(self):
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        ids = [p["id"] for p in dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        for p in dashboard["panels"]:
            with self.subTest(p["title"]):
                self.assertLessEqual(p["gridPos"]["x"] + p["gridPos"]["w"], 24)
                self.assertTrue(p["targets"])
                self.assertEqual(p["datasource"]["uid"], "${datasource}")


class Prometheus:
    """A real Prometheus scraping `target` every second and evaluating the rules as often."""

    def __init__(self, target):
        self.dir = tempfile.mkdtemp(prefix="prometheus-")
        self.port = free_port()
        shutil.copy(RULES, self.dir)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                    "rule_files: [notify-relay.rules.yml]\n"
                    "scrape_configs:\n"
                    "  - job_name: notify-relay\n"
                    "    static_configs: [{targets: ['%s']}]\n" % target)
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=prometheus.yml", "--storage.tsdb.path=data",
             "--web.listen-address=127.0.0.1:%d" % self.port],
            cwd=self.dir, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)

    def get(self, path, **params):
        url = "http://127.0.0.1:%d%s?%s" % (self.port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.loads(r.read())["data"]

    def query(self, expr):
        return self.get("/api/v1/query", query=expr)["result"]

    def wait(self, what, predicate, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                got = what()
                if predicate(got):
                    return got
            except OSError:
                pass
            time.sleep(0.5)
        raise AssertionError("Prometheus never saw it; last: %r" % (what(),))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Scraped(BotApiPeers, unittest.TestCase):
    # The relay reaches the proxy from its namespace, through its pair.
    proxy_address = "0.0.0.0"

    def setUp(self):
        self.network = RelayNetwork(1)
        self.addCleanup(self.network.close)
        shared = self.network.host_address
        self.pg = Postgres(listen=("127.0.0.1", shared), clients=("10.77.0.0/16",))
        self.addCleanup(self.pg.stop)
        self.api = BotApi(self.cert, self.key, decide=lambda n, body: refusal(400, "Bad Request: chat not found")
                          if body.get("chat_id") == OPS else OK)
        self.addCleanup(self.api.close)
        self.proxy.backend = ("127.0.0.1", self.api.port)
        config = {"telegram": {"enabled": True, "bot_token": SECRET, "chat_id": GROUP},
                  "queue": {"enabled": True, "backend": "postgresql", "url": self.pg.url(host=shared),
                            "keep_locally": True},
                  "routes": [{"name": "ops", "match": {"job": "ops-*"}, "chat_id": OPS}],
                  "inbound": {"allow": ["0.0.0.0/0"]},
                  "admin": {"listen": "0.0.0.0:%d" % ADMIN}}
        self.relay = Relay(config=json.dumps(config), env=self.proxied_env(shared), network=self.network)
        self.addCleanup(self.relay.stop)
        self.relay.wait_serving()

    def post(self, name):
        return request("POST", "/notify", notification(name), host=self.relay.host, timeout=30)

    def test_every_panel_and_rule_answers_with_a_series_against_a_running_relay(self):
        relay = self.relay
        prometheus = Prometheus("%s:%d" % (relay.host, ADMIN))
        self.addCleanup(prometheus.close)

        def value(expr):
            return prometheus.wait(lambda: prometheus.query(expr), lambda r: r)[0]["value"][1]

        def alerts():
            return {(a["labels"]["alertname"], a["state"]) for a in prometheus.get("/api/v1/alerts")["alerts"]}

        # Scraped once before anything happens, so that rates and increases see the change.
        self.assertEqual(value('notify_relay_deliveries_total{result="given_up", route="ops"}'), "0")
        for name in ("build-1", "build-2", "ops-1"):
            self.assertEqual(self.post(name).status, 202)
        relay.wait_entry("\u26D4 Gave up on queued item")
        prometheus.wait(lambda: prometheus.query('notify_relay_deliveries_total{result="given_up", route="ops"}'),
                        lambda r: r and r[0]["value"][1] == "1")
        prometheus.wait(lambda: prometheus.query('notify_relay_deliveries_total{result="ok", route="default"}'),
                        lambda r: r and r[0]["value"][1] == "2")
        self.assertEqual(value("notify_relay_queue_database_up"), "1")
        # The chat that refused keeps its given-up item; the default chat, delivered to, has none.
        prometheus.wait(lambda: prometheus.query('notify_relay_queue_chat_items{chat="%s"}' % OPS),
                        lambda r: {s["metric"]["state"]: s["value"][1] for s in r} == {"pending": "0", "given_up": "1"})
        prometheus.wait(lambda: prometheus.query('notify_relay_queue_chat_items{chat="%s"}' % GROUP),
                        lambda r: r == [])
        self.assertEqual(value('notify_relay_queue_chat_oldest_seconds{chat="%s"}' % OPS), "0")
        answers = prometheus.wait(lambda: prometheus.query("notify_relay_bot_api_responses_total"),
                                  lambda r: len(r) == 2)
        codes = {s["metric"]["code"]: s["value"][1] for s in answers}
        # The two default-chat summaries go in one message when they wait together.
        self.assertIn(codes, ({"200": "1", "400": "1"}, {"200": "2", "400": "1"}))
        self.assertEqual(value("notify_relay_request_seconds_count"), "3")
        time.sleep(16)  # every rate window of the queries holds samples from before and after

        for title, expr in panel_queries():
            with self.subTest(panel=title, expr=expr):
                self.assertTrue(prometheus.query(expr), "no series")
        for name, expr in rule_list():
            with self.subTest(rule=name, expr=answering_anyway(expr)):
                self.assertTrue(prometheus.query(answering_anyway(expr)), "no series")
        # What the relay's state calls for, Prometheus raises from the rules as written.
        # One summary in three given up: over the failure ratio, which must last 10 minutes.
        expected = {("NotifyRelaySummariesGivenUp", "firing"), ("NotifyRelayDeliveryFailureRatioHigh", "pending")}
        self.assertEqual(prometheus.wait(alerts, lambda a: expected <= a), expected)

        # The database away: what comes is kept in the local file, and the queue stays writable.
        self.pg.shutdown()
        self.assertEqual(self.post("build-3").status, 202)
        prometheus.wait(lambda: prometheus.query("notify_relay_queue_database_up"),
                        lambda r: r and r[0]["value"][1] == "0")
        prometheus.wait(lambda: prometheus.query("notify_relay_queue_kept_locally"),
                        lambda r: r and r[0]["value"][1] == "1")
        raised = prometheus.wait(alerts, lambda a: ("NotifyRelayQueueDatabaseAway", "pending") in a)
        self.assertEqual(raised, expected | {("NotifyRelayQueueDatabaseAway", "pending")})
        self.assertEqual(value("notify_relay_queue_writable"), "1")

if __name__ == "__main__":
    unittest.main(verbosity=2)
