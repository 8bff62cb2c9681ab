"""Delivery to the Bot API through the real binary, against fake TLS peers on loopback.

The relay reaches "api.telegram.org" through a CONNECT proxy named by HTTPS_PROXY
and trusts a test CA named by SSL_CERT_FILE; nothing leaves the test's namespace.
"""

import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from peers import BOT_HOST, ConnectProxy, Nginx, NginxBotApi, ScriptedFake, TestCA, free_port  # noqa: E402
from relay import Relay, connect, fixture, request  # noqa: E402

SECRET = "SECRET-b0t-t0ken"
CHAT = "-1001234567890"
MASKED_URL = 'Post "https://api.telegram.org/bot<bot-token>/sendMessage": '


def config(token, enabled=True):
    return json.dumps({"telegram": {"enabled": enabled, "bot_token": token, "chat_id": CHAT}})


def ok_answer():
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.cert, cls.key = cls.ca.leaf(BOT_HOST)
        cls.nginx = NginxBotApi(cls.cert, cls.key)
        cls.proxy = ConnectProxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.nginx.close()
        cls.ca.close()

    def start(self, token, backend, env=None, enabled=True):
        self.proxy.backend = ("127.0.0.1", backend) if backend else None
        full_env = {"HTTPS_PROXY": self.proxy.url, "https_proxy": "", "NO_PROXY": "", "no_proxy": "",
                    "SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": self.ca.dir}
        full_env.update(env or {})
        if getattr(self, "relay", None) is not None:
            self.relay.stop()  # one relay at a time owns the port
        relay = self.relay = Relay(config=config(token, enabled), env=full_env).wait_serving()
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        return relay

    def notify(self, relay, body=None):
        since = len(relay.log())
        r = request("POST", "/notify", body or fixture("rundeck-success.json"), timeout=30)
        return r, relay.entries(since)

    def assertDelivered(self, relay, body=None):
        r, entries = self.notify(relay, body)
        self.assertEqual((r.status, r.body), (200, b"OK\n"), entries)
        self.assertTrue(entries[-1].startswith("\u2705 Notification sent for job: "), entries)

    def assertFailed(self, relay, error, exact=True):
        r, entries = self.notify(relay)
        self.assertEqual((r.status, r.body), (500, b"Failed to notify Telegram\n"), entries)
        self.assertTrue(entries[-1].startswith("Telegram error: "), entries)
        got = entries[-1][len("Telegram error: "):-1]
        if exact:
            self.assertEqual(got, error)
        else:
            self.assertIn(error, got)
        self.assertEqual(request("GET", "/").status, 404, "the relay stopped serving")
        return got

    def test_status_codes_over_http2_and_http1(self):
        cases = [
            (self.nginx.h2_port, "HTTP/2.0", 200, None),
            (self.nginx.h2_port, "HTTP/2.0", 401, "401 Unauthorized"),
            (self.nginx.h2_port, "HTTP/2.0", 418, "418 I'm a teapot"),
            (self.nginx.h2_port, "HTTP/2.0", 204, "204 No Content"),
            (self.nginx.h1_port, "HTTP/1.1", 200, None),
            (self.nginx.h1_port, "HTTP/1.1", 401, "401 Unauthorized"),
            (self.nginx.h1_port, "HTTP/1.1", 429, "429 Too Many Requests"),
            (self.nginx.h1_port, "HTTP/1.1", 502, "502 Bad Gateway"),
        ]
        for port, protocol, code, text in cases:
            with self.subTest(protocol=protocol, code=code):
                relay = self.start("%d:%s" % (code, SECRET), port)
                if text is None:
                    self.assertDelivered(relay)
                else:
                    self.assertFailed(relay, "telegram responded with status: " + text)
                last = self.nginx.requests()[-1]
                self.assertEqual(last[1:], (str(port), protocol, "POST", "/bot%d:%s/sendMessage" % (code, SECRET),
                                            str(code)))

    def test_the_request_bytes_are_exact(self):
        fake = ScriptedFake(self.cert, self.key, lambda n, m, p: ok_answer())
        self.addCleanup(fake.close)
        token = "42:" + SECRET
        relay = self.start(token, fake.port)
        name = 'a<b>&"q"\\ \u2028\t/\x7f \U0001F4E6'
        doc = {"trigger": "success", "status": "succeeded",
               "execution": {"job": {"name": name}, "date-started": {"date": "S"}}}
        self.assertDelivered(relay, json.dumps(doc).encode())
        raw = fake.requests[-1]
        head, body = raw.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.assertEqual(lines[0], "POST /bot%s/sendMessage HTTP/1.1" % token)
        headers = dict(l.split(": ", 1) for l in lines[1:])
        self.assertEqual(sorted(headers), ["Accept-Encoding", "Content-Length", "Content-Type", "Host", "User-Agent"])
        self.assertEqual(headers["Host"], BOT_HOST)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Accept-Encoding"], "gzip")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        expected_text = ('"\U0001F4E2 *Rundeck Job Notification*\\n\U0001F477 *Job:* '
                         'a\\u003cb\\u003e\\u0026\\"q\\"\\\\ \\u2028\\t/\x7f \U0001F4E6\\n'
                         '\U0001F4C1 *Project:* \\n\U0001F64B *User:* \\n\u23F1 *Start:* S\\n'
                         '\U0001F3C1 *End:* \\n\u2705 *Success Nodes:* 0\\n'
                         '\U0001F4E6 *Status:* success (succeeded)\\n\U0001F517 [View in Rundeck]()"')
        self.assertEqual(body.decode(), '{"chat_id":"%s","parse_mode":"Markdown","text":%s}' % (CHAT, expected_text))

    def test_the_token_is_placed_in_the_path_exactly_as_configured(self):
        for token in ("/../../x" + SECRET, "./" + SECRET + "/.", "%2e%2e/" + SECRET):
            with self.subTest(token=token):
                fake = ScriptedFake(self.cert, self.key, lambda n, m, p: ok_answer())
                self.addCleanup(fake.close)
                self.assertDelivered(self.start(token, fake.port))
                line = fake.requests[-1].split(b"\r\n", 1)[0].decode()
                self.assertEqual(line, "POST /bot%s/sendMessage HTTP/1.1" % token)

    def test_a_200_head_decides_even_when_its_body_never_comes(self):
        fake = ScriptedFake(self.cert, self.key, lambda n, m, p: (
            b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"))
        self.addCleanup(fake.close)
        relay = self.start("1:" + SECRET, fake.port)
        started = time.time()
        self.assertDelivered(relay)
        self.assertLess(time.time() - started, 5)

    def test_status_texts_as_the_peer_words_them_with_only_the_token_masked(self):
        cases = [
            # a one-letter token leaves the fixed words whole
            ("s", b"HTTP/1.1 401 Unauthorized\r\n", "401 Unauthorized"),
            ("1:" + SECRET, b"HTTP/1.0 401 Custom Reason\r\n", "401 Custom Reason"),
            ("1:" + SECRET, b"HTTP/1.1 403 no bot 1:" + SECRET.encode() + b" here\r\n",
             "403 no bot <bot-token> here"),
        ]
        for token, status_line, text in cases:
            with self.subTest(status_line=status_line):
                fake = ScriptedFake(self.cert, self.key,
                                    lambda n, m, p, line=status_line: line + b"Content-Length: 0\r\n\r\n")
                self.addCleanup(fake.close)
                relay = self.start(token, fake.port)
                self.assertFailed(relay, "telegram responded with status: " + text)
        # The address shows the mask in the token's place only.
        relay = self.start("s", free_port())
        error = self.assertFailed(relay, MASKED_URL, exact=False)
        self.assertTrue(error.startswith(MASKED_URL), error)

    def test_a_transport_error_that_quotes_the_token_is_masked(self):
        token = "secret-b0t-t0ken"
        fake = ScriptedFake(self.cert, self.key, lambda n, m, p: (
            b"HTTP/1.1 307 Elsewhere\r\nLocation: https://%s.invalid/x\r\nContent-Length: 0\r\n\r\n"
            % token.encode()))
        self.addCleanup(fake.close)
        relay = self.start(token, fake.port, env={"NO_PROXY": ".invalid"})
        error = self.assertFailed(relay, "<bot-token>.invalid", exact=False)
        self.assertTrue(error.startswith(MASKED_URL), error)
        self.assertNotIn(token.encode(), relay.log())

    def test_trusted_roots_from_the_environment(self):
        missing = os.path.join(self.ca.dir, "no-such-file.pem")
        cases = [
            ({"SSL_CERT_FILE": missing, "SSL_CERT_DIR": self.ca.trust_dir}, True),
            ({"SSL_CERT_FILE": self.ca.cert, "SSL_CERT_DIR": missing}, True),
            ({"SSL_CERT_FILE": missing, "SSL_CERT_DIR": self.ca.dir}, False),  # no hashed names there
        ]
        for env, trusted in cases:
            with self.subTest(env=env):
                relay = self.start("200:" + SECRET, self.nginx.h2_port, env=env)
                if trusted:
                    self.assertDelivered(relay)
                else:
                    self.assertFailed(relay, MASKED_URL, exact=False)

    def test_a_peer_that_never_speaks_tls_runs_out_of_the_tls_limit(self):
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        relay = self.start("1:" + SECRET, silent.getsockname()[1])
        started = time.time()
        self.assertFailed(relay, MASKED_URL + "TLS handshake timed out: not complete within 10 s")
        self.assertLess(time.time() - started, 13)

    def test_disabled_delivery_opens_no_connection(self):
        before = len(self.proxy.tunnels)
        relay = self.start("200:" + SECRET, self.nginx.h2_port, enabled=False)
        self.assertDelivered(relay)
        self.assertEqual(len(self.proxy.tunnels), before)

    def test_redirects(self):
        body_of = lambda raw: raw.split(b"\r\n\r\n", 1)[1]
        for code, method, keeps_body in ((301, "GET", False), (302, "GET", False), (303, "GET", False),
                                         (307, "POST", True), (308, "POST", True)):
            with self.subTest(code=code):
                def script(n, m, p, code=code):
                    if n == 1:
                        return (b"HTTP/1.1 %d Moved\r\nLocation: https://api.telegram.org/next?x=1\r\n"
                                b"Content-Length: 0\r\n\r\n" % code)
                    return ok_answer()
                fake = ScriptedFake(self.cert, self.key, script)
                self.addCleanup(fake.close)
                relay = self.start("1:" + SECRET, fake.port)
                self.assertDelivered(relay)
                first, second = fake.requests
                self.assertTrue(second.startswith(("%s /next?x=1 HTTP/1.1\r\n" % method).encode()), second[:60])
                self.assertNotIn(b"Referer", second)
                self.assertEqual(body_of(second), body_of(first) if keeps_body else b"")

    def test_redirect_without_location_is_the_answer_and_a_loop_stops_at_ten(self):
        fake = ScriptedFake(self.cert, self.key,
                            lambda n, m, p: b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")
        self.addCleanup(fake.close)
        self.assertFailed(self.start("1:" + SECRET, fake.port), "telegram responded with status: 302 Found")

        loop = ScriptedFake(self.cert, self.key, lambda n, m, p: (
            b"HTTP/1.1 307 Again\r\nLocation: /bot1:%s/sendMessage?%d\r\nContent-Length: 0\r\n\r\n"
            % (SECRET.encode(), n)))
        self.addCleanup(loop.close)
        self.assertFailed(self.start("1:" + SECRET, loop.port), MASKED_URL + "stopped after 10 redirects")
        self.assertEqual(len(loop.requests), 10)

    def test_untrusted_or_misnamed_certificates_are_refused(self):
        for host, signer in (("wrong.example", "ca"), (BOT_HOST, "stranger")):
            with self.subTest(host=host, signer=signer):
                cert, key = self.ca.leaf(host, signer)
                fake = ScriptedFake(cert, key, lambda n, m, p: ok_answer())
                self.addCleanup(fake.close)
                error = self.assertFailed(self.start("1:" + SECRET, fake.port), MASKED_URL, exact=False)
                self.assertTrue(error.startswith(MASKED_URL), error)
                self.assertEqual(fake.requests, [])

    def test_proxy_choice_from_the_environment(self):
        dead = "http://127.0.0.1:%d" % free_port()
        cases = [
            ({"HTTPS_PROXY": self.proxy.url, "https_proxy": dead}, True),
            ({"HTTPS_PROXY": "", "https_proxy": "127.0.0.1:%d" % self.proxy.port}, True),
            ({"HTTPS_PROXY": dead}, False),
            ({"NO_PROXY": "api.telegram.org"}, False),
            ({"NO_PROXY": "", "no_proxy": ".telegram.org"}, False),
            ({"NO_PROXY": "other.org,telegram.org:8443"}, True),
        ]
        for env, via_good_proxy in cases:
            with self.subTest(env=env):
                before = len(self.proxy.tunnels)
                relay = self.start("200:" + SECRET, self.nginx.h2_port, env=env)
                if via_good_proxy:
                    self.assertDelivered(relay)
                    self.assertEqual(self.proxy.tunnels[before:], [BOT_HOST + ":443"])
                else:
                    error = self.assertFailed(relay, MASKED_URL, exact=False)
                    self.assertTrue(error.startswith(MASKED_URL), error)
                    self.assertEqual(self.proxy.tunnels[before:], [])

    def test_unreachable_bot_api(self):
        # The proxy cannot reach the Bot API and refuses the tunnel.
        relay = self.start("1:" + SECRET, free_port())
        error = self.assertFailed(relay, MASKED_URL, exact=False)
        self.assertIn("502", error)

    def test_sigterm_lets_requests_in_progress_finish_and_refuses_new_connections(self):
        def held(seconds):
            def script(n, m, p):
                if seconds is None:
                    return None
                time.sleep(seconds)
                return ok_answer()
            return script

        cases = [
            ("a delivery held for 3 s", 3, [signal.SIGTERM], 0, (200, b"OK\n"), "0 requests cut short"),
            ("one that outlasts the 10 s limit", None, [signal.SIGTERM], 0, None, "1 request cut short"),
            ("a second signal", None, [signal.SIGTERM, signal.SIGINT], 1, None, "A second signal: stopping at once"),
        ]
        for name, hold, signals, status, answer, last in cases:
            with self.subTest(name):
                fake = ScriptedFake(self.cert, self.key, held(hold))
                self.addCleanup(fake.close)
                relay = self.start(SECRET, fake.port)
                result = {}

                def post():
                    try:
                        r = request("POST", "/notify", fixture("rundeck-success.json"), timeout=30)
                        result["answer"] = (r.status, r.body)
                    except (OSError, EOFError) as e:
                        result["answer"] = None
                thread = threading.Thread(target=post)
                thread.start()
                deadline = time.time() + 10
                while not fake.requests and time.time() < deadline:
                    time.sleep(0.02)
                started = time.time()
                for sig in signals:
                    relay.proc.send_signal(sig)
                    time.sleep(0.2)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", 8181), timeout=2)
                self.assertEqual(relay.wait_exit(15), status)
                thread.join()
                self.assertEqual(result["answer"], answer)
                if hold is None and len(signals) == 1:
                    self.assertGreaterEqual(time.time() - started, 9.5)
                self.assertIn(last, relay.entries()[-1])

    def test_clients_that_leave_before_the_answer(self):
        relay = self.start("200:" + SECRET, self.nginx.h2_port)
        body = fixture("rundeck-success.json")
        for _ in range(20):
            s = connect()
            s.sendall(b"POST /notify HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            s.close()
        deadline = time.time() + 10
        while relay.log().count(b"Notification sent") < 20 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(relay.log().count(b"Notification sent"), 20)
        self.assertDelivered(relay)

    def test_token_that_no_address_can_carry(self):
        relay = self.start("1:bad token " + SECRET, self.nginx.h2_port)
        error = self.assertFailed(relay, "no address can carry", exact=False)
        self.assertNotIn("bad token", error)

    def test_a_silent_bot_api_is_given_up_on(self):
        fake = ScriptedFake(self.cert, self.key, lambda n, m, p: None)
        self.addCleanup(fake.close)
        relay = self.start("1:" + SECRET, fake.port)
        started = time.time()
        self.assertFailed(relay, MASKED_URL + "timed out: no answer within 12 s")
        self.assertLess(time.time() - started, 14)

    def test_concurrent_deliveries_share_one_http2_connection(self):
        relay = self.start("200:" + SECRET, self.nginx.h2_port)
        before = len(self.nginx.requests())
        tunnels = len(self.proxy.tunnels)
        statuses = []
        body = fixture("rundeck-success.json")

        def one():
            statuses.append(request("POST", "/notify", body).status)

        threads = [threading.Thread(target=one) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(statuses, [200] * 200)
        seen = self.nginx.requests()[before:]
        self.assertEqual(len(seen), 200)
        connections = {r[0] for r in seen}
        print("\n200 concurrent deliveries: %d TLS connection(s), %d tunnel(s)"
              % (len(connections), len(self.proxy.tunnels) - tunnels))
        self.assertEqual(len(connections), 1)


    def relay_connections(self, relay):
        """The relay's own sockets towards the Bot API, in any state, each holding a descriptor."""
        out = subprocess.run(["ss", "-tanpH", "( dport = :443 )"],
                             capture_output=True, text=True, check=True).stdout
        return sum(1 for line in out.splitlines() if "pid=%d," % relay.proc.pid in line)

    def wait_connections(self, relay, count, timeout):
        deadline = time.time() + timeout
        while self.relay_connections(relay) != count and time.time() < deadline:
            time.sleep(0.2)
        return self.relay_connections(relay)

    def slow_bot_api(self, port):
        """A Bot API that takes a second per answer, behind nginx's default stream
        limit, so that a burst needs several connections at once. Returns a function
        giving the connections nginx has seen."""
        class SlowOk(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                time.sleep(1)
                self.send_response(200)
                self.send_header("Content-Length", "11")
                self.end_headers()
                self.wfile.write(b'{"ok":true}')

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.request_queue_size = 1024
        upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowOk)
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        self.addCleanup(upstream.shutdown)
        front = Nginx("""
  log_format conn '$connection';
  access_log %%(dir)s/access.log conn;
  server {
    listen 127.0.0.1:%d ssl http2;
    ssl_certificate %s;
    ssl_certificate_key %s;
    http2_max_concurrent_streams 128;
    keepalive_timeout 300s;  # the relay, not nginx, must be the one to close
    location / { proxy_pass http://127.0.0.1:%d; }
  }""" % (port, self.cert, self.key, upstream.server_address[1]), (port,))
        self.addCleanup(front.close)

        def connections_seen():
            time.sleep(0.1)  # nginx writes the line once the request ends
            with open(os.path.join(front.dir, "access.log")) as f:
                return {line.strip() for line in f if line.strip()}

        return connections_seen

    def burst(self, count):
        body = fixture("rundeck-success.json")
        statuses = []

        def one():
            statuses.append(request("POST", "/notify", body, timeout=60).status)

        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return statuses

    def test_a_burst_through_the_proxy_loses_nothing(self):
        port = free_port()
        connections_seen = self.slow_bot_api(port)
        relay = self.start("200:" + SECRET, port)
        statuses = self.burst(500)
        self.assertEqual(statuses, [200] * 500, [e for e in relay.entries() if "error" in e][:3])
        self.assertGreater(len(connections_seen()), 1)

    def test_idle_connections_two_per_host_after_a_burst_and_none_after_90_s(self):
        connections_seen = self.slow_bot_api(443)  # reached directly by name, as in production
        if getattr(self, "relay", None) is not None:
            self.relay.stop()
        relay = self.relay = Relay(config=config("200:" + SECRET),
                                   env={"HTTPS_PROXY": "", "https_proxy": "", "SSL_CERT_FILE": self.ca.cert},
                                   hosts="127.0.0.1 localhost\n127.0.0.1 %s\n" % BOT_HOST).wait_serving()
        self.addCleanup(relay.stop)
        self.assertEqual(self.burst(500), [200] * 500)
        opened = len(connections_seen())
        print("\n500-burst: %d connection(s) opened" % opened)
        self.assertGreater(opened, 2)
        self.assertEqual(self.wait_connections(relay, 2, 10), 2)
        self.assertDelivered(relay)
        self.assertEqual(len(connections_seen()), opened, "a kept connection was not reused")
        last_use = time.time()
        self.assertEqual(self.wait_connections(relay, 0, 100), 0)
        idle_for = time.time() - last_use
        print("idle connections closed after %.1f s" % idle_for)
        self.assertGreater(idle_for, 89)
        self.assertDelivered(relay)


if __name__ == "__main__":
    unittest.main(verbosity=2)
