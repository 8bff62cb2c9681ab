# test_pg_connection.py -- runs the libpq connection's GoogleTest binary against a server of its own
"""The binary (pg_connection_tests, beside the relay's) gets the server's URLs and password in its
environment, and a Unix socket on which "restart" restarts the server, so its
tests can see a connection cut under them."""

import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from postgres import Postgres  # noqa: E402

BINARY = os.path.join(os.path.dirname(os.environ.get("RELAY_BINARY", "build/release/notify-relay")),
                      "pg_connection_tests")


class RestartOnRequest(threading.Thread):
    """Restarts `pg` for each client that sends "restart", answering "done"
    once the server accepts connections again."""

    def __init__(self, pg, path):
        super().__init__(daemon=True)
        self.pg = pg
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen()
        self.failure = None

    def run(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                if client.recv(64) != b"restart\n":
                    continue
                try:
                    self.pg.restart()
                    client.sendall(b"done\n")
                except Exception as e:  # the binary sees "failed"; the test reports why
                    self.failure = e
                    client.sendall(b"failed\n")

    def close(self):
        self.listener.close()


class PgConnectionAgainstARealServer(unittest.TestCase):
    def test_binary(self):
        self.assertTrue(os.path.exists(BINARY), "%s is missing: build its target" % BINARY)
        with Postgres() as pg:
            print("postgres ready in %.2f s" % pg.start_seconds, file=sys.stderr)
            control = RestartOnRequest(pg, os.path.join(pg.dir, "control"))
            control.start()
            env = dict(os.environ,
                       PG_TCP_URL=pg.url(),
                       PG_SOCKET_URL=pg.url(via="socket"),
                       PG_PASSWORD_URL=pg.url(password=True),
                       PG_SOCKET_PASSWORD_URL=pg.url(password=True, via="socket"),
                       PG_PASSWORD=pg.password,
                       PG_RESTART=control.listener.getsockname())
            try:
                done = subprocess.run([BINARY], env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=240)
            finally:
                control.close()
            output = (done.stdout + done.stderr).decode("utf-8", "replace")
            self.assertIsNone(control.failure, "the restart failed: %s" % pg.log()[-2000:])
            self.assertEqual(done.returncode, 0, output)
            self.assertNotIn(pg.password, output)


if __name__ == "__main__":
    unittest.main()
