"""Queue mode when the host's disk or permissions fail: a real tmpfs that fills up, in a
mount namespace of the relay's own, and a queue file the relay's user may not write.

The test reaches the relay's private tmpfs through /proc/PID/root, which resolves paths
in the mount namespace of that process.
"""

import errno
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import test_queue as queue_suite  # noqa: E402  (its helpers, not its tests)
from relay import Relay, request  # noqa: E402
from test_admin import ADMIN, admin_get, samples, while_polled  # noqa: E402

SECRET = queue_suite.SECRET
NOBODY = ("nobody", "nogroup")
FAILED = (500, b"Failed to queue notification\n")


class QueueFaults(queue_suite.BotApiPeers, unittest.TestCase):
    def setUp(self):
        self.fresh_workdir()

    def fresh_workdir(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-faults-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def start(self, api, path="queue.db", setup=None, run_as=None, wait=True):
        self.proxy.backend = ("127.0.0.1", api.port) if api else None
        env = self.proxied_env()
        conf = json.loads(queue_suite.config({"enabled": True, "path": path}))
        conf["admin"] = {"listen": "127.0.0.1:%d" % ADMIN}
        relay = Relay(config=json.dumps(conf), env=env, setup=setup, workdir=self.workdir,
                      run_as=run_as)
        self.addCleanup(relay.stop)
        self.addCleanup(lambda: self.assertNotIn(SECRET.encode(), relay.log(), "the token reached the log"))
        return relay.wait_serving() if wait else relay

    def api(self):
        api = queue_suite.BotApi(self.cert, self.key)
        self.addCleanup(api.close)
        return api

    def post(self, name):
        r = request("POST", "/notify", queue_suite.notification(name), timeout=30)
        return r.status, r.body

    # The full disk: a tmpfs that only the relay's mount namespace has. The write-ahead
    # log grows to about 4 MiB before SQLite's checkpoint lets it start over, so a
    # smaller disk would be filled by the probes of this test alone.

    def start_on_small_disk(self, size="8m"):
        relay = self.start(self.api(), "small/queue.db",
                           setup="mkdir -p small && mount -t tmpfs -o size=%s tmpfs small" % size)
        self.disk = "/proc/%d/root%s/small" % (relay.proc.pid, os.path.realpath(self.workdir))
        self.assertTrue(os.path.exists(os.path.join(self.disk, "queue.db")))
        return relay

    def fill(self, piece=128 * 1024):
        """Fills the disk with files of `piece` bytes (the last one shorter); returns their paths."""
        paths = []
        while True:
            path = os.path.join(self.disk, "filler-%03d" % len(paths))
            paths.append(path)
            with open(path, "wb", buffering=0) as f:
                for _ in range(piece // 4096):
                    try:
                        f.write(b"\0" * 4096)
                    except OSError as e:
                        self.assertEqual(e.errno, errno.ENOSPC)
                        return paths

    def wait_log(self, relay, text, timeout=30):
        relay.wait_entry(text, timeout)

    def metrics(self):
        status, _, body = admin_get("/metrics")
        self.assertEqual(status, 200, body)
        return samples(body)

    def test_a_moment_of_full_disk_costs_one_notification(self):
        relay = self.start_on_small_disk()
        self.assertEqual(self.post("before")[0], 202)
        # Delivered and its removal recorded, so that only what the test sends writes.
        self.wait_log(relay, "\u2705 Delivered queued item 1 ")
        filler = self.fill()

        self.assertEqual(self.post("while full"), FAILED)
        errors = [e for e in relay.entries() if e.startswith("Queue error: ")]
        self.assertEqual(len(errors), 1, relay.entries())
        self.assertIn("full", errors[0])
        self.assertEqual(admin_get("/healthz")[0], 503)
        self.assertEqual(self.metrics()[("notify_relay_queue_writable", ())], 0)
        self.assertIn(("notify_relay_queue_items", (("state", "pending"),)), self.metrics())

        for path in filler:
            os.remove(path)

        def burst():
            time.sleep(0.2)
            with ThreadPoolExecutor(40) as pool:
                return list(pool.map(self.post, ["after %02d" % i for i in range(40)]))

        # Probes and posts at once, many of each, so that they share transactions.
        answers, polled = while_polled(("/healthz", "/metrics"), burst)
        polled = [(path.strip("/"), status) for path, _, status in polled]
        self.assertEqual([a[0] for a in answers], [202] * 40,
                         [e for e in relay.entries() if e.startswith("Queue error: ")])
        self.assertEqual(admin_get("/healthz")[:3:2], (200, b"ok\n"))
        self.assertEqual({s for what, s in polled if what == "metrics"}, {200})
        self.assertTrue(any(what == "healthz" for what, _ in polled))
        self.assertEqual(self.metrics()[("notify_relay_queue_writable", ())], 1)
        # One cause, said once: no failure is wrapped in the one before it.
        for entry in relay.entries():
            self.assertLessEqual(len(re.findall("fail", entry)), 1, entry)

    def test_health_checks_leave_a_small_disk_its_room(self):
        """Load balancers poll without pause; on a disk of 2 MiB, what they cost must not
        take the room that notifications need once a moment of full disk has passed."""
        relay = self.start_on_small_disk("2m")
        self.assertEqual(self.post("before")[0], 202)
        self.wait_log(relay, "\u2705 Delivered queued item 1 ")
        filler = self.fill()
        self.assertEqual(self.post("while full"), FAILED)
        for path in filler:
            os.remove(path)
        answers, polled = while_polled(("/healthz",),
                                       lambda: [self.post("after %02d" % i) for i in range(40)])
        print("%d health checks during 40 notifications" % len(polled), file=sys.stderr)
        self.assertEqual([a[0] for a in answers], [202] * 40,
                         [e for e in relay.entries() if e.startswith("Queue error: ")])
        self.assertEqual(admin_get("/healthz")[:3:2], (200, b"ok\n"))

    def test_a_summary_too_large_for_the_room_left_is_cut_and_stored(self):
        # Whole, the huge one would not fit into the room left; cut to one message's
        # length it does. (That one write that fails fails alone is shown on the store.)
        relay = self.start_on_small_disk()
        filler = self.fill()
        for path in filler[:8]:  # 1 MiB of room
            os.remove(path)
        names = ["small %02d" % i for i in range(30)]
        names.insert(5, "huge " + "x" * (1536 * 1024))
        with ThreadPoolExecutor(len(names)) as pool:
            answers = list(pool.map(self.post, names))
        self.assertEqual([a[0] for a in answers], [202] * 31)
        self.assertEqual([e for e in relay.entries() if e.startswith("Queue error: ")], [])
        self.assertEqual(len([e for e in relay.entries() if e.startswith("\u2702\uFE0F ")]), 1)
        self.assertEqual(self.post("afterwards")[0], 202)

    # A queue file the relay's user may not write: refused at the start, as other
    # files that cannot serve are.

    def make_queue_as_root(self, stop):
        """A queue file with one waiting item, made by a relay run as root and ended by `stop`."""
        relay = self.start(None)
        self.assertEqual(self.post("job-1")[0], 202)
        relay.proc.send_signal(stop)
        relay.wait_exit()
        os.chown(self.workdir, *self.nobody_ids())
        os.chmod(os.path.join(self.workdir, "config.json"), 0o644)

    @staticmethod
    def nobody_ids():
        import grp
        import pwd
        return pwd.getpwnam(NOBODY[0]).pw_uid, grp.getgrnam(NOBODY[1]).gr_gid

    def test_a_queue_file_that_cannot_be_written_ends_the_start(self):
        def left_by_root():
            os.chmod(os.path.join(self.workdir, "queue.db"), 0o644)

        def log_left_by_root():
            # The file is the relay's; the write-ahead log left by a crash is not.
            os.chown(os.path.join(self.workdir, "queue.db"), *self.nobody_ids())

        cases = [
            ("the file is root's, mode 0644", signal.SIGTERM, left_by_root,
             "Queue error: queue.db: the file can be read but not written (check its owner and mode)\n"),
            ("the write-ahead log is root's", signal.SIGKILL, log_left_by_root,
             "Queue error: queue.db: the file cannot be written: attempt to write a readonly database\n"),
        ]
        for name, stop, damage, entry in cases:
            with self.subTest(name):
                self.make_queue_as_root(stop)
                damage()
                relay = self.start(self.api(), run_as=NOBODY, wait=False)
                self.assertEqual(relay.wait_exit(), 1, relay.log())
                entries = relay.entries()
                self.assertEqual(entries, [entry])
                self.fresh_workdir()

    def test_the_same_file_serves_its_owner(self):
        self.make_queue_as_root(signal.SIGKILL)
        for name in os.listdir(self.workdir):
            if name.startswith("queue.db"):
                os.chown(os.path.join(self.workdir, name), *self.nobody_ids())
        self.start(None, run_as=NOBODY)
        self.assertEqual(self.post("job-2")[0], 202)
        self.assertEqual(self.metrics()[("notify_relay_queue_items", (("state", "pending"),))], 2)

if __name__ == "__main__":
    unittest.main()
