"""The notification endpoint over a socket: every outcome, its answer and its log entries."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import OneRelay, Reader, connect, fixture, request  # noqa: E402

RAW = "\U0001F4E5 Raw payload received:\n"
EXEC_MISSING = "\u26a0\ufe0f Missing 'execution' in payload\n"
JOB_MISSING = "\u26a0\ufe0f Missing 'job' inside execution\n"
PLAIN = "text/plain; charset=utf-8"


def message(job="", project="", user="", start="", end="", nodes=0, trigger="", status="", href=""):
    return ("\U0001F4E2 *Rundeck Job Notification*\n"
            "\U0001F477 *Job:* %s\n"
            "\U0001F4C1 *Project:* %s\n"
            "\U0001F64B *User:* %s\n"
            "\u23F1 *Start:* %s\n"
            "\U0001F3C1 *End:* %s\n"
            "\u2705 *Success Nodes:* %d\n"
            "\U0001F4E6 *Status:* %s (%s)\n"
            "\U0001F517 [View in Rundeck](%s)") % (job, project, user, start, end, nodes, trigger, status, href)


def delivered(job, msg):
    return ["\U0001F514 Parsed Message: " + msg + "\n", "\u2705 Notification sent for job: " + job + "\n"]


def doc(execution=None, **top):
    d = dict(top)
    if execution is not None:
        d["execution"] = execution
    return json.dumps(d, ensure_ascii=False).encode()


STARTED = {"date": "S"}
JOB = {"name": "j"}


def depth(n):
    return b'{"a":' + b"[" * (n - 1) + b"]" * (n - 1) + b"}"


# (name, method, body, status, answer text, entries after the two raw-payload entries)
# An entry given as a prefix ending in "..." matches any entry that starts with it.
CASES = [
    ("empty_body_get", "GET", None, 400, "Invalid JSON", ["JSON unmarshal error: ..."]),
    ("null", "POST", b"null", 400, "Missing execution info", [EXEC_MISSING]),
    ("array", "POST", b"[]", 400, "Invalid JSON", ["JSON unmarshal error: ..."]),
    ("string", "POST", b'"x"', 400, "Invalid JSON", ["JSON unmarshal error: ..."]),
    ("trailing_text", "POST", b"{} {}", 400, "Invalid JSON", ["JSON unmarshal error: ..."]),
    ("not_json", "POST", b"hello", 400, "Invalid JSON", ["JSON unmarshal error: ..."]),
    ("depth_10000", "POST", depth(10000), 400, "Missing execution info", [EXEC_MISSING]),
    ("depth_10001", "POST", depth(10001), 400, "Invalid JSON", ["JSON unmarshal error: too deep..."]),
    ("huge_number", "POST", b'{"x":{"y":1e400}}', 400, "Invalid JSON",
     ["JSON unmarshal error: number 1e400 is out of range\n"]),
    ("execution_not_object", "POST", doc(execution="x"), 400, "Missing execution info", [EXEC_MISSING]),
    ("no_execution", "POST", b"{}", 400, "Missing execution info", [EXEC_MISSING]),
    ("job_check_before_dates", "POST", doc(execution={}), 400, "Missing job info", [JOB_MISSING]),
    ("job_not_object", "POST", doc(execution={"job": [], "date-started": STARTED}), 400, "Missing job info",
     [JOB_MISSING]),
    ("no_date_started", "POST", doc(execution={"job": JOB}), 500, "Internal Server Error",
     ["Recovered from panic: kind conversion: value is nothing, not an object\n"]),
    ("date_started_string", "POST", doc(execution={"job": JOB, "date-started": "2023"}), 500,
     "Internal Server Error", ["Recovered from panic: kind conversion: value is a string, not an object\n"]),
    ("date_ended_null", "POST", doc(execution={"job": JOB, "date-started": STARTED, "date-ended": None}), 500,
     "Internal Server Error", ["Recovered from panic: kind conversion: value is null, not an object\n"]),
    ("date_ended_absent", "POST", doc(execution={"job": JOB, "date-started": STARTED}), 200, "OK",
     delivered("j", message(job="j", start="S"))),
    ("nodes_and_kinds", "PUT",
     doc(trigger=5, status=True, execution={"job": {"name": 7}, "project": ["p"], "user": None,
                                             "date-started": {"date": 1}, "date-ended": {},
                                             "href": "h", "successfulNodes": ["a", "b"]}),
     200, "OK", delivered("", message(nodes=2, href="h"))),
    ("nodes_as_string", "POST", doc(execution={"job": JOB, "date-started": STARTED, "successfulNodes": "a,b"}),
     200, "OK", delivered("j", message(job="j", start="S"))),
    ("nodes_empty", "POST", doc(execution={"job": JOB, "date-started": STARTED, "successfulNodes": []}),
     200, "OK", delivered("j", message(job="j", start="S"))),
    ("repeated_member_last_counts", "POST",
     b'{"execution":{"job":{"name":"first","name":"second"},"date-started":{}}}',
     200, "OK", delivered("second", message(job="second"))),
    ("invalid_utf8_in_name", "POST", b'{"execution":{"job":{"name":"a\xffb"},"date-started":{}}}',
     200, "OK", delivered("a\ufffdb", message(job="a\ufffdb"))),
    ("markup_kept_unescaped", "POST",
     doc(execution={"job": {"name": "db_backup *now* [x](y)"}, "date-started": {"date": "  padded  "}}),
     200, "OK", delivered("db_backup *now* [x](y)", message(job="db_backup *now* [x](y)", start="  padded  "))),
]


class Endpoint(OneRelay, unittest.TestCase):
    def exchange(self, method, body, path="/notify", **kw):
        since = len(self.relay.log())
        r = request(method, path, body, **kw)
        return r, self.relay.entries(since)

    def assertEntries(self, got, want):
        self.assertEqual(len(got), len(want), got)
        for g, w in zip(got, want):
            if w.endswith("..."):
                self.assertTrue(g.startswith(w[:-3]), (g, w))
            else:
                self.assertEqual(g, w)

    def assertAnswer(self, r, status, text):
        self.assertEqual(r.status, status)
        self.assertEqual(r.body, text.encode() + b"\n")
        self.assertEqual(r.header("Content-Type"), PLAIN)
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        self.assertIsNotNone(r.header("Date"))
        if status == 200:
            self.assertEqual(r.names(), ["Content-Type", "Date", "Content-Length"])
        else:
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_outcome_table(self):
        for name, method, body, status, text, after in CASES:
            with self.subTest(name):
                r, entries = self.exchange(method, body)
                self.assertAnswer(r, status, text)
                raw = (body or b"").decode("utf-8", "replace") + "\n"
                self.assertEntries(entries, [RAW, raw] + after)

    def test_fixtures_compose_exactly(self):
        href = "http://rundeck.example.com:4440/project/%s/execution/follow/%s"
        cases = [
            ("rundeck-success.json", message("nightly backup", "ops", "admin", "2023-11-14T22:13:20Z",
                                             "2023-11-14T22:14:02Z", 2, "success", "succeeded",
                                             href % ("ops", 1234))),
            ("rundeck-start.json", message("\u6570\u636e\u540c\u6b65", "ADX", "operator", "2023-11-14T22:15:00Z",
                                           "", 0, "start", "running", href % ("ADX", 377822))),
            ("rundeck-failure.json", message("nightly backup", "ops", "admin", "2023-11-14T23:13:20Z",
                                             "2023-11-14T23:13:31Z", 1, "failure", "failed", href % ("ops", 1240))),
        ]
        for name, msg in cases:
            with self.subTest(name):
                body = fixture(name)
                r, entries = self.exchange("POST", body, headers={"Content-Type": "application/json"})
                self.assertAnswer(r, 200, "OK")
                job = msg.split("\n")[1][len("\U0001F477 *Job:* "):]
                # The fixture ends in a line feed, so its entry is followed by an empty line.
                self.assertEntries(entries, [RAW, body.decode() + "\n"] + delivered(job, msg))

    def test_chunked_body_is_read_whole(self):
        body = fixture("rundeck-failure.json")
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100])
                           for i in range(0, len(body), 100)) + b"0\r\n\r\n"
        r, entries = self.exchange("POST", chunked, headers={"Transfer-Encoding": "chunked"})
        self.assertAnswer(r, 200, "OK")
        self.assertEqual(entries[1], body.decode() + "\n")

    def test_unreadable_bodies_get_400_and_one_entry(self):
        cases = [
            ({"Transfer-Encoding": "chunked"}, b"zz\r\nabc\r\n0\r\n\r\n", "malformed chunked encoding"),
            ({"Content-Length": str(8 * 1024 * 1024 + 1)}, b"{", "request body too large (over 8388608 bytes)"),
            ({"Transfer-Encoding": "chunked"},
             b"".join([b"100000\r\n" + b" " * 0x100000 + b"\r\n"] * 9) + b"0\r\n\r\n",
             "request body too large (over 8388608 bytes)"),
        ]
        for headers, body, reason in cases:
            with self.subTest(reason=reason):
                r, entries = self.exchange("POST", body, headers=headers)
                self.assertAnswer(r, 400, "Failed to read body")
                self.assertEqual(entries, ["Failed to read request body: " + reason + "\n"])

    def test_body_cut_short_is_logged(self):
        since = len(self.relay.log())
        with connect() as s:
            s.sendall(b"POST /notify HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"exec")
            s.shutdown(1)  # the client stops sending but still listens
            r = Reader(s).response()
        self.assertAnswer(r, 400, "Failed to read body")
        entries = self.relay.entries(since)
        self.assertEqual(len(entries), 1)
        self.assertTrue(entries[0].startswith("Failed to read request body: unexpected EOF"), entries)

    def test_entries_of_requests_served_together_precede_their_answers(self):
        # Requests that arrive together share a pass of an event loop and one log write;
        # each answer must still find its own request's entries on record.
        since = len(self.relay.log())
        names = ["together-%02d" % i for i in range(48)]
        socks = [connect() for _ in names]
        template = json.loads(fixture("rundeck-success.json"))
        try:
            for s, name in zip(socks, names):
                template["execution"]["job"]["name"] = name
                body = json.dumps(template).encode()
                s.sendall(b"POST /notify HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            for s, name in zip(socks, names):
                self.assertAnswer(Reader(s).response(), 200, "OK")
                self.assertIn("\u2705 Notification sent for job: %s\n" % name, self.relay.entries(since))
        finally:
            for s in socks:
                s.close()
        entries = self.relay.entries(since)
        self.assertEqual(len(entries), 4 * len(names))
        self.assertEqual(entries.count(RAW), len(names))

    def test_a_body_at_the_bound_is_accepted(self):
        body = b'{"pad":"' + b"x" * (8 * 1024 * 1024 - 10) + b'"}'
        self.assertEqual(len(body), 8 * 1024 * 1024)
        r = request("POST", "/notify", body)
        self.assertAnswer(r, 400, "Missing execution info")


if __name__ == "__main__":
    unittest.main(verbosity=2)
