"""The listener and router as a client meets them: answers read raw off the socket."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import OneRelay, Reader, connect, fixture, request  # noqa: E402

HEAD_LIMIT = 1048576 + 4096
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
RAW_431 = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
           b"Connection: close\r\n\r\n431 Request Header Fields Too Large")


def head_of_size(total, path="/x"):
    """A GET whose request line and headers take exactly `total` bytes."""
    start = ("GET %s HTTP/1.1\r\nHost: relay\r\nX-Fill: " % path).encode()
    return start + b"a" * (total - len(start) - 4) + b"\r\n\r\n"


class Front(OneRelay, unittest.TestCase):
    def assertStillServing(self):
        self.assertEqual(request("GET", "/").status, 404)

    def test_other_paths_are_404_with_plain_text(self):
        for path in ("/", "/notify/", "/Notify", "/notify/x", "/notifyx", "/x?notify"):
            with self.subTest(path=path):
                r = request("POST", path, b"{}")
                self.assertEqual(r.status_line, b"HTTP/1.1 404 Not Found")
                self.assertEqual(r.names(), ["Content-Type", "X-Content-Type-Options", "Date", "Content-Length"])
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertRegex(r.header("Date"), DATE)
                self.assertEqual(r.body, b"404 page not found\n")
                self.assertEqual(r.header("Content-Length"), str(len(r.body)))

    def test_unclean_paths_redirect_to_the_clean_path_with_the_query(self):
        cases = [
            ("//notify", "/notify"),
            ("/x/../notify", "/notify"),
            ("/./notify?a=1&b=2", "/notify?a=1&b=2"),
            ("/../notify/", "/notify/"),
            ("/a//b/", "/a/b/"),
            ("/%2Fnotify", "/notify"),
            ("/x/%2e%2e/notify", "/notify"),
            ("/a%20b//c", "/a%20b/c"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                r = request("GET", target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.body, b'<a href="%s">Moved Permanently</a>.\n' % location.replace("&", "&amp;").encode())
                r = request("POST", target, b"{}")
                self.assertEqual((r.status, r.header("Location"), r.body), (301, location, b""))
                self.assertEqual(r.header("Content-Length"), "0")

    def test_notify_matches_after_decoding_whatever_the_method_host_or_query(self):
        for method, target in (("GET", "/notify"), ("PUT", "/no%74ify"), ("DELETE", "/notify?x=1"),
                               ("PATCH", "http://elsewhere.example/notify")):
            with self.subTest(method=method, target=target):
                r = request(method, target, headers={"Host": "other.example"})
                self.assertEqual((r.status, r.body), (400, b"Invalid JSON\n"))

    def test_head_longer_than_the_limit_gets_the_raw_431_and_a_close(self):
        for size, refused in ((HEAD_LIMIT, False), (HEAD_LIMIT + 1, True), (HEAD_LIMIT + 5000, True)):
            with self.subTest(size=size), connect() as s:
                s.sendall(head_of_size(size))
                reader = Reader(s)
                if refused:
                    got = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    self.assertEqual(got, RAW_431)
                else:
                    self.assertEqual(reader.response().status, 404)
        self.assertStillServing()

    def test_a_megabyte_header_value_is_accepted(self):
        r = request("POST", "/notify", b"null", headers={"X-Huge": "v" * 1000000})
        self.assertEqual((r.status, r.body), (400, b"Missing execution info\n"))
        self.assertStillServing()

    def test_requests_on_one_connection_are_answered_in_turn(self):
        body = fixture("rundeck-success.json")
        one = (b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
        with connect() as s:
            reader = Reader(s)
            s.sendall(one)
            self.assertEqual(reader.response().body, b"OK\n")
            s.sendall(one + b"GET /nope HTTP/1.1\r\nHost: r\r\n\r\n" + one)  # pipelined
            self.assertEqual([reader.response().status for _ in range(3)], [200, 404, 200])
            # An unread body on a refused path is skipped, so the next request still parses.
            s.sendall(b"POST /nope HTTP/1.1\r\nHost: r\r\nContent-Length: 5\r\n\r\nhello" + one)
            self.assertEqual([reader.response().status for _ in range(2)], [404, 200])
            time.sleep(0.2)
            s.sendall(one)
            self.assertEqual(reader.response().status, 200)

    def test_a_connection_is_served_whatever_way_it_waited(self):
        # Just after an answer a connection reads the next request into a page; after a
        # second of quiet it peeks instead. Requests arriving whole or in pieces, at once
        # or after the change, must all be served.
        body = fixture("rundeck-success.json")
        one = (b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
        cases = [("whole, soon", 0.05, [one]),
                 ("in three pieces, soon", 0.05, [one[:10], one[10:200], one[200:]]),
                 ("whole, after the quiet", 2.5, [one]),
                 ("in three pieces, after the quiet", 2.5, [one[:10], one[10:200], one[200:]]),
                 ("longer than a page, soon", 0.05, [one.replace(b"\r\n\r\n", b"\r\nX-Pad: " + b"p" * 5000
                                                                 + b"\r\n\r\n", 1)])]
        with connect() as s:
            reader = Reader(s)
            s.sendall(one)
            self.assertEqual(reader.response().status, 200)
            for name, pause, pieces in cases:
                with self.subTest(name):
                    time.sleep(pause)
                    for piece in pieces:
                        s.sendall(piece)
                        time.sleep(0.05)
                    r = reader.response()
                    self.assertEqual((r.status, r.body), (200, b"OK\n"))

    def test_connection_close_and_http_1_0(self):
        with connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n")
            reader = Reader(s)
            r = reader.response()
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(reader.closed())
        with connect() as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reader = Reader(s)
            self.assertEqual(reader.response().status_line, b"HTTP/1.1 404 Not Found")
            self.assertTrue(reader.closed())
        with connect() as s:
            s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            reader = Reader(s)
            self.assertEqual(reader.response().header("Connection"), "keep-alive")
            s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            self.assertEqual(reader.response().status, 404)

    def test_expect_continue_is_answered_before_the_body_is_read(self):
        body = fixture("rundeck-start.json")
        with connect() as s:
            s.sendall(b"POST /notify HTTP/1.1\r\nHost: r\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            reader = Reader(s)
            self.assertEqual(reader.response().status_line, b"HTTP/1.1 100 Continue")
            s.sendall(body)
            self.assertEqual(reader.response().body, b"OK\n")

    def test_head_requests_get_headers_only(self):
        with connect() as s:
            s.sendall(b"HEAD /nope HTTP/1.1\r\nHost: r\r\n\r\nGET /nope HTTP/1.1\r\nHost: r\r\n\r\n")
            reader = Reader(s)
            r = reader.response(head_request=True)
            self.assertEqual((r.status, r.header("Content-Length")), (404, "19"))
            self.assertEqual(reader.response().body, b"404 page not found\n")

    def test_malformed_requests_get_400_and_leave_the_server_serving(self):
        for raw in (b"\x00\x01\x02garbage\r\n\r\n", b"GET /notify HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"GET /%zz HTTP/1.1\r\nHost: r\r\n\r\n",
                    b"POST /notify HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"):
            with self.subTest(raw=raw[:30]), connect() as s:
                s.sendall(raw)
                r = Reader(s).response()
                self.assertEqual(r.status, 400)
        # A redirect to a path too long for a header line is refused instead.
        self.assertEqual(request("GET", "//" + "a" * 70000).status, 414)
        self.assertStillServing()

    def test_request_line_framing(self):
        cases = [
            # empty lines before the request line are ignored
            (b"\r\n\r\nGET / HTTP/1.1\r\nHost: r\r\n\r\n", 404),
            (b"\r\nGET / HTTP/1.0\r\n\r\n", 404),
            # a malformed line is a 400; 505 only for a well-formed version not spoken
            (b"GET / HTTP/1.1\nHost: r\n\n", 400),
            (b"GET / FOO\r\n\r\n", 400),
            (b"GET / HTTP/1\r\n\r\n", 400),
            (b"GET /\r\n\r\n", 400),
            (b"GET / HTTP/11.1\r\n\r\n", 400),
            (b"GET / HTTP/2.0\r\n\r\n", 505),
            (b"GET / HTTP/0.9\r\n\r\n", 505),
        ]
        for raw, status in cases:
            with self.subTest(raw=raw), connect(timeout=3) as s:
                s.sendall(raw)
                self.assertEqual(Reader(s).response().status, status)
        # A line that arrives a byte at a time is still found whole.
        with connect(timeout=3) as s:
            for byte in b"\r\nGET /x HTTP/1.1\r\nHost: r\r\n\r\n":
                s.sendall(bytes([byte]))
                time.sleep(0.002)
            self.assertEqual(Reader(s).response().status, 404)
        # Only empty lines keep the connection waiting, then it serves as usual.
        with connect(timeout=3) as s:
            s.sendall(b"\r\n\r\n")
            time.sleep(0.1)
            s.sendall(b"\r\nGET / HTTP/1.1\r\nHost: r\r\n\r\n")
            self.assertEqual(Reader(s).response().status, 404)
        self.assertStillServing()

    def test_a_body_whose_last_coding_is_not_chunked_is_refused(self):
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: r\r\n\r\n"
        for coding in (b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked, gzip",
                       b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip"):
            with self.subTest(coding=coding), connect(timeout=3) as s:
                s.sendall(b"POST /notify HTTP/1.1\r\nHost: r\r\n" + coding + b"\r\n\r\n" + smuggled)
                reader = Reader(s)
                r = reader.response()
                self.assertEqual((r.status, r.body), (400, b"400 Bad Request"))
                self.assertTrue(reader.closed(), "the body was read as a second request")
        # chunked last is a body like any other
        r = request("POST", "/notify", b"4\r\nnull\r\n0\r\n\r\n",
                    headers={"Transfer-Encoding": "identity, chunked"})
        self.assertEqual((r.status, r.body), (400, b"Missing execution info\n"))

    def test_an_endless_chunk_header_or_trailer_is_cut_off(self):
        since = len(self.relay.log())
        cases = [
            ("/notify", b"1;" + b"a" * (4 << 20), 400, b"Failed to read body\n"),
            ("/nope", b"0\r\nX-Trailer: " + b"a" * (4 << 20), 400, b"400 Bad Request"),
        ]
        for path, body, status, text in cases:
            with self.subTest(path=path), connect() as s:
                head = b"POST %s HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n" % path.encode()

                def send():
                    try:
                        s.sendall(head + body)
                    except OSError:
                        pass  # the relay stops reading once it has answered

                sender = threading.Thread(target=send)
                sender.start()
                reader = Reader(s)
                r = reader.response()
                self.assertEqual((r.status, r.body), (status, text))
                sender.join()
        entries = self.relay.entries(since)
        self.assertTrue(entries[0].startswith("Failed to read request body: a chunk header or trailer longer than"),
                        entries)
        self.assertStillServing()

    def test_accepted_connections_send_keep_alive_probes(self):
        with connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: r\r\n\r\n")
            Reader(s).response()
            out = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :8181 )"],
                                 capture_output=True, text=True, check=True).stdout
            self.assertIn("timer:(keepalive,", out)

    def test_http_1_0_gets_no_interim_continue(self):
        body = fixture("rundeck-start.json")
        with connect() as s:
            s.sendall(b"POST /notify HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            time.sleep(0.2)
            s.sendall(body)
            r = Reader(s).response()
            self.assertEqual((r.status_line, r.body), (b"HTTP/1.1 200 OK", b"OK\n"))

    def test_clients_that_vanish_do_not_disturb_others(self):
        idle = connect()
        for raw in (b"POST /notify HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\"",
                    b"POST /notify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                    b"GET /notify HTTP/1.1\r\nHost: r", b""):
            s = connect()
            s.sendall(raw)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset
        self.assertStillServing()
        idle.sendall(b"GET / HTTP/1.1\r\nHost: r\r\n\r\n")
        self.assertEqual(Reader(idle).response().status, 404)
        idle.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
