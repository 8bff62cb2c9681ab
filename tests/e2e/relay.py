# relay.py -- the relay binary run in a scratch folder (or a network namespace), and raw HTTP to it
"""Starts the real relay binary in a scratch working directory and talks raw HTTP to it."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("RELAY_BINARY", "build/release/notify-relay")
FIXTURES = os.environ.get("FIXTURES_DIR", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
PORT = 8181
STAMP = re.compile(rb"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

DISABLED_CONFIG = '{"telegram":{"enabled":false,"bot_token":"","chat_id":""}}'


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def wait_listening(proc, log, timeout=10, host="127.0.0.1"):
    """Waits until something accepts on the relay's port at `host`; fails if `proc` ends first."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("relay exited %s: %r" % (proc.returncode, log()))
        try:
            socket.create_connection((host, PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("relay did not listen: %r" % log())


class Relay:
    """One relay process. `config` is the text of config.json, or None for no file."""

    def __init__(self, config=DISABLED_CONFIG, env=None, preexec=None, hosts=None, setup=None,
                 workdir=None, run_as=None, network=None):
        """`hosts`, when given, is the text of the /etc/hosts the relay sees, bind-mounted
        in a mount namespace of its own, so that it can reach a fake by name directly.
        `setup`, when given, is shell text run in such a namespace, in the working
        directory, before the relay starts. `workdir` reuses a directory (a restart).
        `run_as`, when given, is a (user, group) the relay runs as, without other groups.
        `network`, when given, is a netns.RelayNetwork the relay runs in; it is then
        reached at `self.host`, its address there, instead of loopback."""
        self.host = network.relay_address if network is not None else "127.0.0.1"
        self.dir = workdir or tempfile.mkdtemp(prefix="relay-")
        self.keep_dir = workdir is not None
        if config is not None:
            with open(os.path.join(self.dir, "config.json"), "w", encoding="utf-8", newline="") as f:
                f.write(config)
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.final_log = None
        self._log = open(self.log_path, "wb")
        full_env = dict(os.environ)
        full_env.setdefault("TZ", "UTC")
        full_env.update(env or {})
        command = [os.path.abspath(BINARY)]
        if run_as is not None:
            command = ["setpriv", "--reuid=%s" % run_as[0], "--regid=%s" % run_as[1],
                       "--clear-groups", "--"] + command
        steps = []
        if hosts is not None:
            hosts_path = os.path.join(self.dir, "hosts")
            with open(hosts_path, "w") as f:
                f.write(hosts)
            steps.append('mount --bind "%s" /etc/hosts' % hosts_path)
        if setup is not None:
            steps.append(setup)
        if steps:
            command = ["unshare", "--mount", "--", "sh", "-ec", " && ".join(steps) + ' && exec "$0" "$@"'] + command
        if network is not None:
            # nsenter execs the rest without a fork, so self.proc stays the relay itself
            # and a signal sent to it reaches the relay.
            command = network.wrap(command)
        self.proc = subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log, env=full_env,
                                     preexec_fn=preexec)

    def wait_serving(self, timeout=10):
        wait_listening(self.proc, self.log, timeout, self.host)
        return self

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def log(self):
        if self.final_log is not None:
            return self.final_log
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_entry(self, text, timeout=30):
        """The log entries that hold `text`, once there is one."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [e for e in self.entries() if text in e]
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError("no log entry holds %r: %r" % (text, self.entries()))

    def entries(self, since=0):
        """Log entries written after byte offset `since`, stamps removed."""
        text = self.log()[since:]
        parts = STAMP.split(text)
        assert parts[0] == b"", "log does not start with a stamp: %r" % text[:80]
        return [p.decode("utf-8", "replace") for p in parts[1:]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.final_log is None:
            self.final_log = self.log()
        self._log.close()
        if not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if b"Sanitizer" in self.final_log or b"runtime error:" in self.final_log:
            raise AssertionError("the relay's sanitizer reported: %r" % self.final_log[-4000:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class OneRelay:
    """For a TestCase whose tests share one relay on the default config, started for the class."""

    @classmethod
    def setUpClass(cls):
        cls.relay = Relay().wait_serving()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()


def connect(host="127.0.0.1", timeout=10):
    s = socket.create_connection((host, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Response:
    def __init__(self, status_line, headers, body, raw_head):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) in order, names as sent
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n for n, _ in self.headers]


class Reader:
    """Reads answers off one connection, keeping what arrives beyond each."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed; got %r" % self.buf[:200])
        self.buf += chunk

    def response(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        headers = [tuple(x.decode("latin-1").strip() for x in l.split(b":", 1)) for l in lines[1:]]
        resp = Response(lines[0], headers, b"", head)
        length = resp.header("Content-Length")
        if length is None:
            if resp.header("Connection") == "close" and not head_request:
                while True:
                    try:
                        self._fill()
                    except EOFError:
                        break
                resp.body, self.buf = self.buf, b""
            return resp
        n = 0 if head_request else int(length)
        while len(self.buf) < n:
            self._fill()
        resp.body, self.buf = self.buf[:n], self.buf[n:]
        return resp

    def closed(self, timeout=5):
        """True when the peer closes the connection with nothing more to read."""
        self.sock.settimeout(timeout)
        try:
            rest = self.sock.recv(1)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return rest == b"" and self.buf == b""


def request(method, path, body=None, headers=None, host="127.0.0.1", timeout=10):
    """One request on a fresh connection; returns the Response."""
    hdrs = {"Host": "relay"}
    hdrs.update(headers or {})
    if body is not None and "Content-Length" not in hdrs and "Transfer-Encoding" not in hdrs:
        hdrs["Content-Length"] = str(len(body))
    raw = ("%s %s HTTP/1.1\r\n" % (method, path)).encode()
    raw += b"".join(("%s: %s\r\n" % kv).encode() for kv in hdrs.items()) + b"\r\n"
    raw += body or b""
    with connect(host, timeout) as s:
        s.sendall(raw)
        return Reader(s).response(head_request=(method == "HEAD"))
