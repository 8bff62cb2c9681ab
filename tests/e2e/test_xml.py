# test_xml.py -- Rundeck's XML notification on /notify: the key, the refusals, and a relay that keeps serving
"""Rundeck's XML body through the real binary: without "rundeck.accept_xml" it is
"Invalid JSON" as ever; with it, the fixtures are read, and hostile or broken documents
get their exact answer and log entry while the relay goes on serving."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import Relay, fixture, request  # noqa: E402
from test_admin import ADMIN, admin_get, samples  # noqa: E402
from test_notify import EXEC_MISSING, JOB_MISSING, PLAIN, RAW, delivered, message  # noqa: E402

ACCEPTING = {"telegram": {"enabled": False, "bot_token": "", "chat_id": ""},
             "rundeck": {"accept_xml": True}, "admin": {"listen": "127.0.0.1:%d" % ADMIN}}
FAILURE = fixture("rundeck-failure.xml").decode()
HREF = "http://rundeck.example.com:4440/project/ops/execution/follow/1240"
# No network access is made for an entity; were one made, it would reach this port.
TRAP_PORT = 8099
LAUGHS = ("<!DOCTYPE notification [<!ENTITY lol 'lol'>"
          + "".join("<!ENTITY lol%d '%s'>" % (i, ("&lol%d;" % (i - 1) if i > 1 else "&lol;") * 10)
                    for i in range(1, 10))
          + "]><notification trigger='&lol9;'/>")


def invalid(detail):
    return (400, "Invalid XML", ["XML parse error: " + detail + "\n"])


def failure_with(old, new):
    assert old in FAILURE
    return FAILURE.replace(old, new, 1).encode()


def nested(levels):
    return b"<notification>" + b"<a>" * (levels - 1) + b"</a>" * (levels - 1) + b"</notification>"


def padded_to(size):
    """The failure fixture with its description padded so that the body is `size` bytes."""
    body = failure_with("<description>pg_dump", "<description>PAD pg_dump")
    return body.replace(b"PAD", b"x" * (size - len(body) + 3), 1)


def failure_summary(job="nightly backup"):
    return delivered(job, message(job, "ops", "admin", "2023-11-14T23:13:20Z", "2023-11-14T23:13:31Z", 1,
                                  "failure", "failed", HREF))


# (name, body, (status, answer, entries after the two raw-payload entries))
CASES = [
    ("doctype_with_external_entity",
     ("<!DOCTYPE notification [<!ENTITY x SYSTEM 'http://127.0.0.1:%d/x'>]>" % TRAP_PORT
      + FAILURE.replace("<user>admin", "<user>&x;")).encode(),
     invalid("Document type declaration refused at offset 0")),
    ("billion_laughs", LAUGHS.encode(), invalid("Document type declaration refused at offset 0")),
    ("processing_instruction", failure_with("<user>", "<?php system('id'); ?><user>"),
     invalid("Processing instruction refused at offset %d" % FAILURE.index("<user>"))),
    ("entity_not_predefined", failure_with("<user>admin", "<user>&nbsp;admin"),
     invalid("Entity or character reference refused at offset %d" % (FAILURE.index("<user>") + 6))),
    ("no_root", b"<!-- nothing else -->\n", invalid("No document element found at offset 22")),
    ("two_roots", FAILURE.encode() + b"<notification/>",
     invalid("More than one root element at offset %d" % len(FAILURE))),
    ("root_not_notification", b"<execution id='1'/>", invalid("The root element is not <notification> at offset 0")),
    ("two_executions", failure_with("  </executions>", "    <execution id='1241'/>\n  </executions>"),
     invalid("More than one <execution> at offset %d" % (FAILURE.index("  </executions>") + 4))),
    ("truncated_in_an_attribute", FAILURE[:300].encode(), invalid("Error parsing element attribute at offset 290")),
    ("truncated_between_elements", FAILURE[:FAILURE.index("<job ")].encode(),
     invalid("Start-end tags mismatch at offset %d" % (FAILURE.index("<job ") - 1))),
    ("levels_10000", nested(10000), (400, "Missing execution info", [EXEC_MISSING])),
    ("levels_10001", nested(10001), invalid("More than 10000 levels of elements at offset %d" % (14 + 3 * 9999))),
    ("attribute_without_quotes", b"<notification trigger=failure status='failed'/>",
     invalid("Error parsing element attribute at offset 22")),
    ("no_execution", b"<notification trigger='failure'><executions count='0'/></notification>",
     (400, "Missing execution info", [EXEC_MISSING])),
    ("no_job", failure_with("<job ", "<notjob ").replace(b"</job>", b"</notjob>"),
     (400, "Missing job info", [JOB_MISSING])),
    ("no_date_started", failure_with("<date-started ", "<started ").replace(b"</date-started>", b"</started>"),
     (500, "Internal Server Error", ["Recovered from panic: kind conversion: value is nothing, not an object\n"])),
    ("control_characters_in_texts",
     failure_with("<description>pg_dump", "<description>pg\x01\x07_dump").replace(b"nightly backup", b"nightly\x1bbackup", 1),
     (200, "OK", failure_summary("nightly\ufffdbackup"))),
    ("bad_utf8", failure_with("nightly backup", "nightly backup").replace(b"nightly backup", b"night\xffly\xc3", 1),
     (200, "OK", failure_summary("night\ufffdly\ufffd"))),
    ("8_mib_document", padded_to(8 * 1024 * 1024), (200, "OK", failure_summary())),
    ("json_still_json", fixture("rundeck-failure.json"), (200, "OK", failure_summary())),
]


class AcceptingXml(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay(config=json.dumps(ACCEPTING)).wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def exchange(self, body, headers=None, timeout=15):
        since = len(self.relay.log())
        r = request("POST", "/notify", body, headers=headers, timeout=timeout)
        return r, self.relay.entries(since)

    def assertAnswer(self, r, status, text):
        self.assertEqual((r.status, r.body), (status, text.encode() + b"\n"))
        self.assertEqual(r.header("Content-Type"), PLAIN)
        if status != 200:
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_the_fixtures_compose_as_their_json_twins(self):
        for name in ("rundeck-success", "rundeck-start", "rundeck-failure"):
            with self.subTest(name):
                r_json, from_json = self.exchange(fixture(name + ".json"))
                body = fixture(name + ".xml")
                # Rundeck's own content type, which is not looked at.
                r, entries = self.exchange(body, headers={"Content-Type": "text/xml; charset=UTF-8"})
                self.assertAnswer(r, 200, "OK")
                self.assertEqual(entries[:2], [RAW, body.decode() + "\n"])
                self.assertEqual(entries[2:], from_json[2:])
                self.assertEqual(len(entries), 4)

    def test_hostile_and_broken_documents(self):
        trap = socket.socket()
        trap.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        trap.bind(("127.0.0.1", TRAP_PORT))
        trap.listen(4)
        trap.settimeout(0.2)
        self.addCleanup(trap.close)
        refused = 0
        for name, body, (status, text, after) in CASES:
            with self.subTest(name):
                started = time.monotonic()
                r, entries = self.exchange(body)
                self.assertAnswer(r, status, text)
                self.assertEqual(entries, [RAW, body.decode("utf-8", "replace") + "\n"] + after)
                refused += text == "Invalid XML"
                # The relay goes on serving: the next request is read as ever.
                ok, _ = self.exchange(fixture("rundeck-success.xml"))
                self.assertEqual(ok.status, 200)
                self.assertLess(time.monotonic() - started, 15)
        with self.assertRaises(socket.timeout):
            trap.accept()
        got = samples(admin_get("/metrics")[2])
        self.assertEqual(got[("notify_relay_requests_total", (("outcome", "invalid_xml"),))], refused)

    def test_one_byte_over_8_mib_is_not_read(self):
        r, entries = self.exchange(padded_to(8 * 1024 * 1024 + 1))
        self.assertAnswer(r, 400, "Failed to read body")
        self.assertEqual(entries, ["Failed to read request body: request body too large (over 8388608 bytes)\n"])


class WithoutTheKey(unittest.TestCase):
    def test_an_xml_body_is_invalid_json_as_before(self):
        for name, conf in (("no section", {}), ("an empty section", {"rundeck": {}}),
                           ("the key off", {"rundeck": {"accept_xml": False}})):
            with self.subTest(name):
                conf = {"telegram": {"enabled": False, "bot_token": "", "chat_id": ""},
                        "admin": {"listen": "127.0.0.1:%d" % ADMIN}, **conf}
                with Relay(config=json.dumps(conf)).wait_serving() as relay:
                    body = fixture("rundeck-failure.xml")
                    r = request("POST", "/notify", body)
                    self.assertEqual((r.status, r.body), (400, b"Invalid JSON\n"))
                    self.assertEqual(relay.entries()[-3:], [
                        RAW, body.decode() + "\n",
                        "JSON unmarshal error: syntax error at byte 0 near '<'\n"])
                    outcomes = {dict(k[1])["outcome"] for k in samples(admin_get("/metrics")[2])
                                if k[0] == "notify_relay_requests_total"}
                    self.assertNotIn("invalid_xml", outcomes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
