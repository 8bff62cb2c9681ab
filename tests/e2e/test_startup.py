"""Start-up: configuration failures, the start entry, the port, the log format."""

import json
import os
import re
import resource
import signal
import time
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from relay import BINARY, Relay, fixture, request, wait_listening  # noqa: E402

STARTED = "\U0001F527 Notification proxy started on :8181\n"


class Readiness(unittest.TestCase):
    """The relay plays its part of systemd's notify protocol; the test plays systemd's."""

    def test_ready_is_sent_once_the_port_listens(self):
        workdir = tempfile.mkdtemp(prefix="notify-")
        for name, address in (("path", os.path.join(workdir, "notify.sock")), ("abstract", "@relay-test-%d" % os.getpid())):
            with self.subTest(name):
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                listener.bind("\0" + address[1:] if address.startswith("@") else address)
                listener.settimeout(10)
                with Relay(env={"NOTIFY_SOCKET": address}) as r:
                    message = listener.recv(4096)
                    # Told only once it listens: a connection must succeed at once.
                    socket.create_connection(("127.0.0.1", 8181), timeout=1).close()
                    self.assertEqual(message, b"READY=1")
                    listener.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        listener.recv(4096)
                    self.assertEqual(r.entries(), [STARTED])
                listener.close()

    def test_a_failed_start_tells_systemd_nothing(self):
        workdir = tempfile.mkdtemp(prefix="notify-")
        address = os.path.join(workdir, "notify.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(address)
        listener.settimeout(0.5)
        with socket.create_server(("127.0.0.1", 8181)), Relay(env={"NOTIFY_SOCKET": address}) as r:
            self.assertEqual(r.wait_exit(), 1)
            with self.assertRaises(socket.timeout):
                listener.recv(4096)

    def test_a_stop_signal_while_the_config_is_being_read_waits_for_the_handler(self):
        # config.json as a FIFO holds the relay inside its very first step.
        workdir = tempfile.mkdtemp(prefix="notify-")
        os.mkfifo(os.path.join(workdir, "config.json"))
        with Relay(config=None, workdir=workdir) as r:
            self.wait_opening_fifo(r.proc.pid)
            r.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            self.assertIsNone(r.proc.poll(), "the signal's default action ended the relay")
            with open(os.path.join(workdir, "config.json"), "w") as fifo:
                fifo.write('{"telegram":{"enabled":false}}')
            self.assertEqual(r.wait_exit(), 0, r.entries())
            self.assertEqual(r.entries(), [STARTED, "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n"])

    @staticmethod
    def wait_opening_fifo(pid, timeout=20):
        """Until one of the process's threads waits for a FIFO's writer: then it is inside
        main, whatever its start-up (a sanitizer's, say) took before."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for task in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                        waiting_in = f.read()
                    if "partner" in waiting_in or "fifo" in waiting_in:
                        return
                except OSError:
                    pass
            time.sleep(0.01)
        raise AssertionError("the relay never opened its config.json")

    def test_a_stop_signal_at_any_moment_of_start_up_stops_cleanly(self):
        """From the first instant of main a SIGTERM or SIGINT is held for the one handler:
        right after READY=1, or as soon as the start entry is written (before the bind)."""
        stopped = "\U0001F6D1 Notification proxy stopped; 0 requests cut short\n"
        workdir = tempfile.mkdtemp(prefix="notify-")
        address = os.path.join(workdir, "notify.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(address)
        listener.settimeout(10)
        moments = [("after READY=1", signal.SIGTERM)] * 20 + [("at the start entry", signal.SIGINT)] * 10
        for run, (moment, signo) in enumerate(moments):
            with self.subTest(run=run, moment=moment), Relay(env={"NOTIFY_SOCKET": address}) as r:
                if moment == "after READY=1":
                    self.assertEqual(listener.recv(4096), b"READY=1")
                else:
                    while not r.log() and r.proc.poll() is None:
                        time.sleep(0.0005)
                r.proc.send_signal(signo)
                self.assertEqual(r.wait_exit(), 0, r.entries())
                entries = r.entries()
                self.assertEqual(entries[0], STARTED)
                self.assertEqual(entries[-1], stopped)
                if moment != "after READY=1":
                    try:
                        listener.recv(4096)  # whatever the relay managed to say
                    except socket.timeout:
                        pass
                listener.settimeout(10)
        listener.close()


class ConfigFailures(unittest.TestCase):
    def test_each_broken_config_ends_with_one_entry_and_status_1(self):
        cases = [
            (None, "Config error: open config.json: no such file or directory\n"),
            ("", "Config parse error: EOF\n"),
            ("  \n", "Config parse error: EOF\n"),
            ('{"telegram":{"enabled":', "Config parse error: unexpected EOF\n"),
            ('{"telegram":{"chat_id":-1001}}', None),
            ('{"telegram":{"enabled":"yes"}}', None),
            ("[]", None),
            ("telegram: yes", None),
        ]
        for config, entry in cases:
            with self.subTest(config=config), Relay(config=config) as r:
                self.assertEqual(r.wait_exit(), 1)
                entries = r.entries()
                self.assertEqual(len(entries), 1, entries)
                if entry:
                    self.assertEqual(entries[0], entry)
                else:
                    self.assertTrue(entries[0].startswith("Config parse error: "), entries)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", 8181), timeout=1)

    def test_config_that_is_a_directory_fails_while_reading(self):
        d = tempfile.mkdtemp()
        os.mkdir(os.path.join(d, "config.json"))
        p = subprocess.run([os.path.abspath(BINARY)], cwd=d, capture_output=True)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr.decode(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                         r"Config parse error: read config.json: is a directory\n$")


class StartAndServe(unittest.TestCase):
    def test_tolerant_config_starts_and_logs_the_start_entry_first(self):
        config = ('{"x":1,"TeleGram":{"ENABLED":true,"enabled":false,"Bot_Token":"t"}} trailing \xff junk')
        with Relay(config=config) as r:
            r.wait_serving()
            resp = request("POST", "/notify", fixture("rundeck-success.json"))
            self.assertEqual((resp.status, resp.body), (200, b"OK\n"))
            entries = r.entries()
            self.assertEqual(entries[0], STARTED)
            self.assertEqual(entries[-1], "\u2705 Notification sent for job: nightly backup\n")

    def test_both_address_families_reach_the_one_socket(self):
        with Relay() as r:
            r.wait_serving()
            for host in ("127.0.0.1", "::1"):
                self.assertEqual(request("GET", "/", host=host).status, 404)

    def test_port_in_use_logs_start_then_the_error_and_exits_1(self):
        blocker = socket.socket(socket.AF_INET6)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # earlier tests leave TIME_WAIT
        blocker.bind(("::", 8181))
        blocker.listen()
        try:
            with Relay() as r:
                self.assertEqual(r.wait_exit(), 1)
                self.assertEqual(r.entries(), [STARTED, "listen tcp :8181: bind: address already in use\n"])
        finally:
            blocker.close()

    def test_every_entry_is_stamped_and_ends_in_one_line_feed(self):
        with Relay() as r:
            r.wait_serving()
            request("POST", "/notify", b'{"execution":{}}')
            log = r.log().decode()
            for line in log.splitlines(keepends=True):
                if line == "\n":
                    continue  # the raw payload is followed by its own line feed
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n$")
            self.assertTrue(log.endswith("\u26a0\ufe0f Missing 'job' inside execution\n"))


class SmallStack(unittest.TestCase):
    def test_deep_documents_are_read_under_a_small_stack_limit(self):
        small = lambda: resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, 512 * 1024))
        deep_config = '{"x":' + "[" * 9999 + "]" * 9999 + ',"telegram":{"enabled":false}}'
        with Relay(config=deep_config, preexec=small) as r:
            r.wait_serving()
            cases = [
                (b'{"a":' + b"[" * 9999 + b"]" * 9999 + b"}", b"Missing execution info\n"),
                (b'{"a":' + b"[" * 10000 + b"]" * 10000 + b"}", b"Invalid JSON\n"),
                (b'{"a":' * 9999 + b"1" + b"}" * 9999, b"Missing execution info\n"),
            ]
            for body, answer in cases:
                with self.subTest(answer=answer, size=len(body)):
                    resp = request("POST", "/notify", body)
                    self.assertEqual((resp.status, resp.body), (400, answer))
            self.assertIsNone(r.proc.poll(), "the relay died")


class AcceptRetry(unittest.TestCase):
    def test_running_out_of_descriptors_is_retried_and_passes(self):
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
        with Relay(preexec=limit) as r:
            r.wait_serving()
            # The second run of exhaustion starts again at the shortest wait, since
            # the accepts in between reset it.
            for run in range(2):
                since = len(r.log())
                held = []
                for _ in range(60):
                    s = socket.create_connection(("127.0.0.1", 8181), timeout=5)
                    held.append(s)
                time.sleep(0.5)
                retries = [e for e in r.entries(since) if e.startswith("http: Accept error: ")]
                self.assertTrue(retries, (run, r.entries()))
                self.assertEqual(retries[0], "http: Accept error: accept tcp [::]:8181: accept4: "
                                             "too many open files; retrying in 5ms\n", run)
                self.assertRegex(retries[-1], r"; retrying in (\d+ms|1s)\n$")
                for s in held:
                    s.close()
                time.sleep(1.5)  # the longest wait between tries
                self.assertEqual(request("POST", "/notify", fixture("rundeck-start.json")).body, b"OK\n")


def refused(host):
    """Whether a connection to the relay's port at `host` is refused outright."""
    try:
        socket.create_connection((host, 8181), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class ListenAddress(unittest.TestCase):
    """The "listen" key binds one address only, names it in the start entry, and a bad value
    stops the start with the config's error."""

    def test_a_set_address_is_the_only_one_served_and_the_start_entry_names_it(self):
        # (listen, where it is served, where a connection is refused, the start entry)
        cases = [
            ("127.0.0.1:8181", "127.0.0.1", ["127.0.0.2", "::1"], "127.0.0.1:8181"),
            ("[::1]:8181", "::1", ["127.0.0.1"], "[::1]:8181"),
            (":8181", "127.0.0.1", [], ":8181"),
        ]
        for listen, served, turned_away, shown in cases:
            with self.subTest(listen), Relay(config=json.dumps({"listen": listen})) as r:
                wait_listening(r.proc, r.log, host=served)
                self.assertEqual(request("GET", "/", host=served).status, 404)
                for host in turned_away:
                    self.assertTrue(refused(host), host)
                self.assertEqual(r.entries()[0], "\U0001F527 Notification proxy started on %s\n" % shown)
                if listen == ":8181":
                    self.assertEqual(r.entries()[0], STARTED)
                    self.assertEqual(request("GET", "/", host="::1").status, 404)

    def test_a_bad_value_stops_the_start_with_the_config_error(self):
        error = ('Config parse error: "listen" must be an address and a port, such as ":8181", '
                 '"127.0.0.1:8181" or "[::1]:8181"\n')
        for bad in ["", ":0", ":65536", "::1:8181", "[::1:8181", "localhost:8181", "127.0.0.1"]:
            with self.subTest(bad), Relay(config=json.dumps({"listen": bad})) as r:
                self.assertEqual(r.wait_exit(), 1)
                self.assertEqual(r.entries(), [error])

    def test_an_address_already_taken_is_named_in_the_error(self):
        with socket.create_server(("127.0.0.1", 8181)):
            with Relay(config=json.dumps({"listen": "127.0.0.1:8181"})) as r:
                self.assertEqual(r.wait_exit(), 1)
                self.assertEqual(r.entries(), ["\U0001F527 Notification proxy started on 127.0.0.1:8181\n",
                                               "listen tcp 127.0.0.1:8181: bind: address already in use\n"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
