"""The admin listener: /healthz and /metrics on an address of their own, read with a real
Prometheus parser."""

import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import Relay, fixture, request  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # Debian's package, when the interpreter is not Debian's own
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

ADMIN = 9181


def admin_get(path, host="127.0.0.1"):
    s = socket.create_connection((host, ADMIN), timeout=10)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n" % path.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode(), body


def while_polled(paths, work, threads=8):
    """Runs `work()` while `threads` threads GET each of `paths` in turn, without pause.
    Returns what `work` returned and a (path, seconds, status) for every answer."""
    done = threading.Event()
    polled = []

    def poll():
        while not done.is_set():
            for path in paths:
                started = time.monotonic()
                status = admin_get(path)[0]
                polled.append((path, time.monotonic() - started, status))

    pollers = [threading.Thread(target=poll) for _ in range(threads)]
    for poller in pollers:
        poller.start()
    try:
        return work(), polled
    finally:
        done.set()
        for poller in pollers:
            poller.join()


def samples(body):
    out = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


class Admin(unittest.TestCase):
    def test_health_and_metrics_beside_the_unchanged_port(self):
        conf = {"telegram": {"enabled": False}, "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
        with Relay(config=json.dumps(conf)) as relay:
            relay.wait_serving()
            status, head, body = admin_get("/healthz")
            self.assertEqual((status, body), (200, b"ok\n"))
            # 8181 keeps its routing: the admin paths are not there.
            self.assertEqual(request("GET", "/healthz").status, 404)
            self.assertEqual(request("GET", "/metrics").status, 404)
            for doc, expect in ((fixture("rundeck-success.json"), 200), (b"{", 400), (b"{}", 400),
                                (b'{"execution":{}}', 400), (fixture("rundeck-start.json"), 200)):
                self.assertEqual(request("POST", "/notify", doc).status, expect)
            status, head, body = admin_get("/metrics")
            self.assertEqual(status, 200)
            self.assertIn("Content-Type: text/plain; version=0.0.4; charset=utf-8", head)
            got = samples(body)
            requests = {dict(k[1])["outcome"]: v for k, v in got.items() if k[0] == "notify_relay_requests_total"}
            self.assertEqual(requests["ok"], 2)
            self.assertEqual(requests["invalid_json"], 1)
            self.assertEqual(requests["missing_execution"], 1)
            self.assertEqual(requests["missing_job"], 1)
            self.assertEqual(set(requests), {"ok", "invalid_json", "missing_execution", "missing_job", "read_failed",
                                             "fault", "delivery_failed", "queued", "unauthorized", "forbidden"})
            results = {dict(k[1])["result"] for k in got if k[0] == "notify_relay_deliveries_total"}
            self.assertEqual(results, {"ok", "failed", "retried", "given_up"})
            self.assertIn(("notify_relay_delivery_seconds_bucket", (("le", "20"),)), got)
            self.assertIn(("notify_relay_delivery_seconds_bucket", (("le", "0.1"),)), got)
            self.assertEqual(got[("notify_relay_build_info", (("version", "0.1.0"),))], 1)
            self.assertFalse(any(k[0].startswith("notify_relay_queue") for k in got))
            self.assertEqual(admin_get("/other")[0], 404)

    def test_queue_figures_and_a_queue_that_cannot_be_written(self):
        conf = {"telegram": {"enabled": True, "bot_token": "t", "chat_id": "-1"},
                "queue": {"enabled": True, "path": "small/queue.db"},
                "admin": {"listen": "[::1]:%d" % ADMIN}}
        env = {"HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
        with Relay(config=json.dumps(conf), env=env,
                   setup="mkdir -p small && mount -t tmpfs -o size=200k tmpfs small") as relay:
            relay.wait_serving()
            for _ in range(2):
                self.assertEqual(request("POST", "/notify", fixture("rundeck-failure.json")).status, 202)
            time.sleep(1.1)
            status, _, body = admin_get("/metrics", "::1")
            got = samples(body)
            self.assertEqual(got[("notify_relay_queue_items", (("state", "pending"),))], 2)
            self.assertEqual(got[("notify_relay_queue_items", (("state", "given_up"),))], 0)
            self.assertGreaterEqual(got[("notify_relay_queue_oldest_seconds", ())], 1)
            self.assertEqual(admin_get("/healthz", "::1")[2], b"ok\n")
            # Fill the file's disk: health must say so.
            for i in range(2000):
                r = request("POST", "/notify", fixture("rundeck-failure.json").replace(b"nightly", b"x" * 2000))
                if r.status == 500:
                    break
            status, _, body = admin_get("/healthz", "::1")
            self.assertEqual(status, 503)
            self.assertTrue(body.startswith(b"the queue file cannot be written: "), body)

    def test_queue_figures_per_chat_and_the_bot_apis_answers_and_request_times(self):
        # The default chat and a channel by its name; the Bot API is out of reach, so items wait.
        conf = {"telegram": {"enabled": True, "bot_token": "t", "chat_id": "-100123"},
                "queue": {"enabled": True},
                "routes": [{"name": "channel", "match": {"job": "channel *"}, "chat_id": "@channel"}],
                "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
        env = {"HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
        with Relay(config=json.dumps(conf), env=env) as relay:
            relay.wait_serving()
            got = samples(admin_get("/metrics")[2])
            self.assertFalse(any(k[0].startswith("notify_relay_queue_chat") for k in got), got)
            self.assertFalse(any(k[0] == "notify_relay_bot_api_responses_total" for k in got))
            self.assertEqual(got[("notify_relay_request_seconds_count", ())], 0)
            failure = fixture("rundeck-failure.json")
            for doc in (failure, failure, failure.replace(b"nightly backup", b"channel backup")):
                self.assertEqual(request("POST", "/notify", doc).status, 202)
            time.sleep(1.1)
            deadline = time.monotonic() + 15
            while True:
                got = samples(admin_get("/metrics")[2])
                answers = got.get(("notify_relay_bot_api_responses_total", (("code", "none"),)), 0)
                if answers >= 2 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            chats = {(dict(k[1])["chat"], dict(k[1])["state"]): v for k, v in got.items()
                     if k[0] == "notify_relay_queue_chat_items"}
            self.assertEqual(chats, {("-100123", "pending"): 2, ("-100123", "given_up"): 0,
                                     ("@channel", "pending"): 1, ("@channel", "given_up"): 0})
            for chat in ("-100123", "@channel"):
                self.assertGreaterEqual(got[("notify_relay_queue_chat_oldest_seconds", (("chat", chat),))], 1)
            self.assertEqual(got[("notify_relay_queue_items", (("state", "pending"),))], 3)
            # No answer came: each request is counted as such, under no status.
            self.assertGreaterEqual(answers, 2)
            self.assertEqual({k for k in got if k[0] == "notify_relay_bot_api_responses_total"},
                             {("notify_relay_bot_api_responses_total", (("code", "none"),))})
            self.assertEqual(got[("notify_relay_request_seconds_count", ())], 3)
            self.assertEqual(got[("notify_relay_request_seconds_bucket", (("le", "+Inf"),))], 3)

    def test_an_admin_address_that_cannot_be_bound_ends_the_start(self):
        with socket.create_server(("127.0.0.1", ADMIN)):
            conf = {"telegram": {"enabled": False}, "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
            with Relay(config=json.dumps(conf)) as relay:
                self.assertEqual(relay.wait_exit(), 1)
                self.assertEqual(relay.entries()[-1],
                                 "listen tcp 127.0.0.1:%d: bind: address already in use\n" % ADMIN)
        for bad in ("9181", "localhost:9181", "::1:9181", "127.0.0.1:99999", 9181):
            with self.subTest(bad), Relay(config=json.dumps({"admin": {"listen": bad}})) as relay:
                self.assertEqual(relay.wait_exit(), 1)
                self.assertTrue(relay.entries()[-1].startswith('Config parse error: "admin.listen" must be'),
                                relay.entries())


if __name__ == "__main__":
    unittest.main()
