"""Who may post: HTTP Basic credentials and allowed peer ranges, over real sockets."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import Reader, Relay, connect, fixture, request  # noqa: E402
from test_admin import ADMIN, admin_get, samples  # noqa: E402
from slow_clients import ONE_MIB_HEAD, SlowClients, UnreadAnswers, connections_on_port  # noqa: E402

PASSWORD = "pa55:w0rd-SECRET"


def config(inbound):
    return json.dumps({"telegram": {"enabled": False}, "inbound": inbound})


def credentials(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


class BasicCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(config=config({"basic_auth": {"user": "rundeck", "password": PASSWORD}})).wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        assert PASSWORD.encode() not in cls.relay.log()

    def test_the_right_credentials_pass_and_every_other_request_is_refused(self):
        ok = request("POST", "/notify", fixture("rundeck-success.json"), headers=credentials("rundeck", PASSWORD))
        self.assertEqual((ok.status, ok.body), (200, b"OK\n"))
        cases = [
            ("none", "/notify", {}),
            ("wrong password", "/notify", credentials("rundeck", PASSWORD + "x")),
            ("wrong user", "/notify", credentials("rundeck2", PASSWORD)),
            ("another scheme", "/notify", {"Authorization": "Bearer " + PASSWORD}),
            ("a path that would be 404", "/other", {}),
            ("a path that would be 301", "//notify", {}),
        ]
        for name, path, headers in cases:
            with self.subTest(name):
                since = len(self.relay.log())
                body = b'{"secret-body": "must never be read"}'
                r = request("POST", path, body, headers=headers)
                self.assertEqual((r.status, r.body), (401, b"Unauthorized\n"))
                self.assertEqual(r.header("WWW-Authenticate"), 'Basic realm="notify-relay"')
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                log = self.relay.log()[since:]
                self.assertNotIn(b"secret-body", log)
                self.assertNotIn(PASSWORD.encode(), log)
                self.assertNotIn(b"Raw payload", log)
                time.sleep(1.05)  # past the log's one-entry-a-second limit

    def test_a_flood_of_refusals_gives_one_entry_a_second(self):
        time.sleep(1.05)
        since = len(self.relay.log())
        for _ in range(25):
            self.assertEqual(request("POST", "/notify", b"{}").status, 401)
        self.assertEqual(request("POST", "/notify", b"{}").status, 401)
        time.sleep(1.05)  # the refusals held back in the first second are written once it has passed
        entries = self.relay.entries(since)
        self.assertEqual(len(entries), 2, entries)
        self.assertTrue(entries[0].startswith("\U0001F512 Refused 1 request without the right credentials, "
                                              "the last from 127.0.0.1:"), entries)
        self.assertTrue(entries[1].startswith("\U0001F512 Refused 25 requests without the right credentials"),
                        entries)


class ReadmeCredentials(unittest.TestCase):
    """The README's example, "rundeck:long-random-string": 26 bytes, so its base64 ends in "="."""

    USER, PASSWORD = "rundeck", "long-random-string"

    @classmethod
    def setUpClass(cls):
        auth = {"basic_auth": {"user": cls.USER, "password": cls.PASSWORD}, "allow": ["127.0.0.1", "::1"]}
        cls.relay = Relay(config=config(auth)).wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        assert cls.PASSWORD.encode() not in cls.relay.log()

    def test_the_webhook_url_of_the_readme_is_served(self):
        url = "http://%s:%s@127.0.0.1:8181/notify" % (self.USER, self.PASSWORD)
        done = subprocess.run(["curl", "-sS", "--noproxy", "*", "-w", "\\n%{http_code}", "-H",
                               "Content-Type: application/json", "--data-binary", "@-", url],
                              input=fixture("rundeck-success.json"), capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"OK\n\n200")
        padded = base64.b64encode(("%s:%s" % (self.USER, self.PASSWORD)).encode()).decode()
        self.assertTrue(padded.endswith("=") and not padded.endswith("=="), padded)
        for name, token in [("padded, as curl sends it", padded), ("without the padding", padded.rstrip("="))]:
            with self.subTest(name):
                r = request("POST", "/notify", fixture("rundeck-success.json"),
                            headers={"Authorization": "Basic " + token})
                self.assertEqual((r.status, r.body), (200, b"OK\n"))

    def test_letters_of_every_length_are_refused_and_the_relay_serves_on(self):
        # Unpadded runs that leave two or three letters over a group once wrote
        # past the decoder's buffer before the credentials were compared.
        for n in range(20, 58):
            with self.subTest(letters=n):
                r = request("POST", "/notify", b"{}", headers={"Authorization": "Basic " + "Q" * n})
                self.assertEqual((r.status, r.body), (401, b"Unauthorized\n"))
        self.assertIsNone(self.relay.proc.poll())
        ok = request("POST", "/notify", fixture("rundeck-success.json"), headers=credentials(self.USER, self.PASSWORD))
        self.assertEqual((ok.status, ok.body), (200, b"OK\n"))


class AllowedPeers(unittest.TestCase):
    def test_peers_outside_every_range_get_403_before_sending_anything(self):
        cases = [
            (["10.0.0.0/8"], "127.0.0.1", False),
            (["10.0.0.0/8", "127.0.0.0/8"], "127.0.0.1", True),
            (["::1"], "127.0.0.1", False),
            (["::1"], "::1", True),
            (["127.0.0.1/32"], "127.0.0.1", True),  # arrives as ::ffff:127.0.0.1 on the dual-stack socket
            (["fd00::/8"], "::1", False),
            (["::ffff:127.0.0.0/104"], "127.0.0.1", True),  # the mapped form of 127.0.0.0/8
            (["::ffff:0:0/96"], "127.0.0.1", True),
            (["::ffff:0:0/96"], "::1", False),
            (["::ffff:10.0.0.0/104"], "127.0.0.1", False),
            (["::ffff:0:0/95"], "127.0.0.1", False),  # wider than the mapped block: an IPv6 range
            (["::/0"], "127.0.0.1", False),  # IPv4 peers match IPv4 ranges only
            (["::/0"], "::1", True),
        ]
        for allow, host, admitted in cases:
            with self.subTest(allow=allow, host=host), Relay(config=config({"allow": allow})) as relay:
                relay.wait_serving()
                s = connect(host)
                if admitted:
                    s.sendall(b"GET /x HTTP/1.1\r\nHost: r\r\n\r\n")
                    self.assertEqual(Reader(s).response().status, 404)
                else:
                    # Nothing is sent: the answer comes first, and the connection closes.
                    reader = Reader(s)
                    r = reader.response()
                    self.assertEqual((r.status, r.body), (403, b"Forbidden\n"))
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                    self.assertTrue(reader.closed())
                    entry = relay.entries()[-1]
                    self.assertTrue(entry.startswith("\U0001F512 Refused 1 request from outside the allowed "
                                                     "addresses, the last from "), entry)
                s.close()


def sanitized(pid):
    """AddressSanitizer keeps freed memory in quarantine and maps shadow memory: its RSS says
    nothing of what the relay holds."""
    with open("/proc/%d/maps" % pid) as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def rss_kib(pid, key="VmRSS:"):
    """Resident memory now, or at its peak with "VmHWM:"."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))


class SlowClientsWithCredentialsSet(unittest.TestCase):
    """Only inbound.basic_auth set: clients that never finish their head or body are closed
    within the deadlines, cost little memory, and the right credentials are served meanwhile."""

    HEAD_WITHIN, BODY_WITHIN, SLACK = 10.0, 15.0, 1.0

    def test_unfinished_heads_and_bodies_are_closed_within_their_deadlines(self):
        auth = credentials("rundeck", PASSWORD)["Authorization"].encode()
        stalled_body = b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: 1000\r\n"
        # (name, what each client sends and then waits, how many, what it gets, deadline); a
        # body's deadline counts from its head's end, and these heads arrive at once.
        kinds = [
            ("an unfinished 1 MiB header", ONE_MIB_HEAD, 300, "HTTP/1.1 431 Request Header Fields Too Large",
             self.HEAD_WITHIN),
            ("an unfinished short header", b"POST /notify HTTP/1.1\r\nHost: r\r\n", 10,
             "HTTP/1.1 408 Request Timeout", self.HEAD_WITHIN),
            ("half a request line", b"POST /noti", 5, "HTTP/1.1 408 Request Timeout", self.HEAD_WITHIN),
            ("nothing at all", b"", 5, "", self.HEAD_WITHIN),
            ("a stalled body with the right credentials",
             stalled_body + b"Authorization: " + auth + b"\r\n\r\n{\"x\":", 3, "HTTP/1.1 400 Bad Request",
             self.BODY_WITHIN),
            ("a stalled body without credentials", stalled_body + b"\r\n{\"x\":", 3,
             "HTTP/1.1 401 Unauthorized", self.BODY_WITHIN),
        ]
        with Relay(config=config({"basic_auth": {"user": "rundeck", "password": PASSWORD}})) as relay:
            relay.wait_serving()
            before = rss_kib(relay.proc.pid)
            sends = [data for _, data, count, _, _ in kinds for _ in range(count)]
            clients = SlowClients(sends).start()
            served = []
            try:
                while None in clients.closed_at and time.monotonic() - clients.opened < 30:
                    r = request("POST", "/notify", fixture("rundeck-success.json"),
                                headers=credentials("rundeck", PASSWORD))
                    served.append(r.status)
                    time.sleep(0.25)
            finally:
                clients.stop()
            peak = rss_kib(relay.proc.pid, "VmHWM:")
            self.assertTrue(served and all(status == 200 for status in served), served)
            first = 0
            for name, _, count, answer, within in kinds:
                with self.subTest(name):
                    for i in range(first, first + count):
                        took = clients.closed_after(i)
                        self.assertIsNotNone(took, "client %d still open after 30 s" % i)
                        self.assertLessEqual(took, within + self.SLACK, i)
                        self.assertTrue(clients.status(i).startswith(answer), (i, clients.status(i)))
                        if within > self.HEAD_WITHIN:
                            self.assertGreaterEqual(took, within - self.SLACK, i)
                first += count
            if not sanitized(relay.proc.pid):
                self.assertLessEqual(peak - before, 32 * 1024, "RSS grew from %d to %d KiB" % (before, peak))
            log = relay.log()
            self.assertIn("\U0001F512 Refused 1 request with a head over 32768 bytes, the last from ".encode(), log)
            self.assertIn("\U0001F512 Refused 1 request whose head did not arrive within 10 s, the last from "
                          .encode(), log)
            self.assertIn(b"Failed to read request body: the body did not arrive within 15 s", log)
            self.assertNotIn(PASSWORD.encode(), log)

    def test_a_head_of_32_KiB_passes_and_one_byte_more_gets_431(self):
        body = fixture("rundeck-success.json")
        start = b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: %d\r\nAuthorization: %s\r\nX-Pad: " % (
            len(body), credentials("rundeck", PASSWORD)["Authorization"].encode())
        with Relay(config=config({"basic_auth": {"user": "rundeck", "password": PASSWORD}})) as relay:
            relay.wait_serving()
            for length, status in [(32767, 200), (32768, 200), (32769, 431)]:
                with self.subTest(head=length):
                    head = start + b"a" * (length - len(start) - 4) + b"\r\n\r\n"
                    self.assertEqual(len(head), length)
                    with connect() as s:
                        s.sendall(head + body)
                        self.assertEqual(Reader(s).response().status, status)

    def test_the_connection_cap_refuses_the_one_over_it(self):
        inbound = {"basic_auth": {"user": "rundeck", "password": PASSWORD}, "max_connections": 8}
        with Relay(config=config(inbound)) as relay:
            relay.wait_serving()
            time.sleep(0.2)  # the probe that found the port listening has gone
            held = [connect() for _ in range(8)]
            for s in held:
                s.sendall(b"POST /notify HTTP/1.1\r\n")
            time.sleep(0.2)
            over = Reader(connect())
            r = over.response()
            self.assertEqual((r.status, r.body), (503, b"503 Service Unavailable"))
            self.assertTrue(over.closed())
            over.sock.close()
            entry = relay.entries()[-1]
            self.assertTrue(entry.startswith("\U0001F512 Refused 1 request while 8 connections were open, "
                                             "the last from 127.0.0.1:"), entry)
            for s in held:
                s.close()
            time.sleep(0.2)
            ok = request("POST", "/notify", fixture("rundeck-success.json"), headers=credentials("rundeck", PASSWORD))
            self.assertEqual((ok.status, ok.body), (200, b"OK\n"))


def refused_in_all(entries, what):
    """How many refusals the entries "Refused N request(s) WHAT" stand for together."""
    pattern = re.compile("\U0001F512 Refused (\\d+) requests? " + re.escape(what) + ", the last from 127\\.0\\.0\\.1:")
    return sum(int(m.group(1)) for m in map(pattern.match, entries) if m)


class ClientsThatNeverRead(unittest.TestCase):
    """Only inbound.basic_auth set: clients that pipeline requests and never read an answer are
    cut off once an answer has waited 15 s to be written, and give back the memory it held."""

    SENDING, ANSWER_WITHIN, SLACK = 8.0, 15.0, 2.0

    def test_connections_whose_answers_go_unread_are_reset_at_the_answer_deadline(self):
        with Relay(config=config({"basic_auth": {"user": "rundeck", "password": PASSWORD}})) as relay:
            relay.wait_serving()
            time.sleep(0.2)  # the probe that found the port listening has gone
            clients = UnreadAnswers(50, b"GET /notify HTTP/1.1\r\nHost: x\r\n\r\n", self.SENDING)
            try:
                queued = 0
                while connections_on_port() and time.monotonic() - clients.opened < 35:
                    queued = max(queued, sum(tx for _, tx in connections_on_port()))
                    time.sleep(0.25)
                took = time.monotonic() - clients.opened
                held = connections_on_port()
                self.assertEqual(held, [], "still held after %.1f s (at most %d bytes queued)" % (took, queued))
                self.assertLessEqual(took, self.SENDING + self.ANSWER_WITHIN + self.SLACK)
                self.assertGreater(queued, 50 * 4096, "the answers never piled up")
                self.assertLessEqual(queued, 50 * 128 * 1024, "the answers queued up without bound")
                ok = request("POST", "/notify", fixture("rundeck-success.json"),
                             headers=credentials("rundeck", PASSWORD))
                self.assertEqual((ok.status, ok.body), (200, b"OK\n"))
            finally:
                clients.close()
            time.sleep(2.1)  # the refusals held back fall due
            entries = relay.entries()
            self.assertEqual(refused_in_all(entries, "whose answer was not read within 15 s"), 50, entries)
            stopping = time.monotonic()
            relay.proc.send_signal(signal.SIGTERM)
            self.assertEqual(relay.wait_exit(), 0)
            self.assertLess(time.monotonic() - stopping, 5)
            self.assertEqual(relay.entries()[-1], "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n")


class HeldBackRefusals(unittest.TestCase):
    """The refusals a log held back in its second are written once the second has passed, with
    no further refusal to bring them, and at a clean stop before its last entry."""

    def over_the_cap(self, relay, count):
        for _ in range(count):
            with connect() as s:
                self.assertEqual(Reader(s).response().status, 503)

    def test_refusals_over_the_cap_are_all_counted_without_another_coming(self):
        inbound = {"basic_auth": {"user": "rundeck", "password": PASSWORD}, "max_connections": 5}
        what = "while 5 connections were open"
        with Relay(config=config(inbound)) as relay:
            relay.wait_serving()
            time.sleep(0.2)  # the probe that found the port listening has gone
            held = [connect() for _ in range(5)]
            for s in held:
                self.addCleanup(s.close)
            time.sleep(0.2)
            started = time.monotonic()
            self.over_the_cap(relay, 13)
            self.assertLess(time.monotonic() - started, 1.0, "the 13 did not come within a second")
            time.sleep(2.5)
            entries = [e for e in relay.entries() if what in e]
            self.assertEqual(len(entries), 2, entries)
            self.assertTrue(entries[0].startswith("\U0001F512 Refused 1 request " + what), entries)
            self.assertTrue(entries[1].startswith("\U0001F512 Refused 12 requests " + what), entries)
            # Held back at the stop: written before the last entry, not lost with the process.
            self.over_the_cap(relay, 4)
            relay.proc.send_signal(signal.SIGTERM)
            self.assertEqual(relay.wait_exit(), 0)
            entries = relay.entries()
            self.assertEqual(entries[-1], "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n")
            self.assertEqual(refused_in_all(entries, what), 17, entries)

    def test_the_tail_of_a_burst_is_written_within_a_second_of_its_last_refusal(self):
        what = "without the right credentials"
        with Relay(config=config({"basic_auth": {"user": "rundeck", "password": PASSWORD}})) as relay:
            relay.wait_serving()
            for _ in range(3):
                self.assertEqual(request("POST", "/notify", b"{}").status, 401)
            last = time.monotonic()
            relay.wait_entry("Refused 2 requests " + what, timeout=5)
            took = time.monotonic() - last
            self.assertLess(took, 1.2, "the burst's tail waited %.2f s" % took)
            time.sleep(max(0, 3 - took))
            entries = [e for e in relay.entries() if what in e]
            self.assertEqual(len(entries), 2, entries)
            self.assertTrue(entries[0].startswith("\U0001F512 Refused 1 request " + what), entries)


class TurnedDownConnections(unittest.TestCase):
    """A peer outside the allowed addresses that sends nothing is counted apart from the requests
    refused as forbidden; the log still names every one."""

    def test_a_bare_connect_is_no_forbidden_request(self):
        conf = {"telegram": {"enabled": False}, "inbound": {"allow": ["10.0.0.0/8"]},
                "admin": {"listen": "127.0.0.1:%d" % ADMIN}}

        def counts():
            got = samples(admin_get("/metrics")[2])
            return (got[("notify_relay_requests_total", (("outcome", "forbidden"),))],
                    got[("notify_relay_silent_connections_total", ())])

        def settled(expected):
            deadline = time.monotonic() + 5
            while counts() != expected and time.monotonic() < deadline:
                time.sleep(0.05)
            return counts()

        def bare(s):
            pass

        def held_open(s):
            time.sleep(1.0)  # past the relay's half-second wait for input

        def whole_request(s):
            s.sendall(b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: 2\r\n\r\n{}")

        def one_byte(s):
            s.sendall(b"P")

        # (what the client does, forbidden requests it adds, silent connections it adds)
        cases = [(bare, 0, 1), (held_open, 0, 1), (whole_request, 1, 0), (one_byte, 1, 0)]
        with Relay(config=json.dumps(conf)) as relay:
            relay.wait_serving()
            seen = settled((0, 1))  # the probe that found the port listening sent nothing
            self.assertEqual(seen, (0, 1))
            for act, forbidden, silent in cases:
                with self.subTest(act.__name__):
                    s = connect()
                    act(s)
                    reader = Reader(s)
                    self.assertEqual(reader.response().status, 403)
                    self.assertTrue(reader.closed())
                    s.close()
                    expected = (seen[0] + forbidden, seen[1] + silent)
                    self.assertEqual(settled(expected), expected)
                    seen = expected
            time.sleep(1.05)  # the refusals held back in the last second are written
            refusals = refused_in_all(relay.entries(), "from outside the allowed addresses")
            self.assertEqual(refusals, 1 + len(cases))

    def test_without_an_allow_list_the_figures_are_as_they_were(self):
        conf = {"telegram": {"enabled": False}, "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
        with Relay(config=json.dumps(conf)) as relay:
            relay.wait_serving()
            names = {name for name, _ in samples(admin_get("/metrics")[2])}
            self.assertNotIn("notify_relay_silent_connections_total", names)


if __name__ == "__main__":
    unittest.main()
