# local_keep.py -- what the queue database's restart and a 20 s outage cost, with and without keep_locally
"""Two figures on a PostgreSQL server of the script's own (tests/e2e/postgres.py, fsync on) and
relays in network namespaces of their own, as tests/e2e/test_pg_local_keep.py runs them:

- restart: 500 notifications posted one after another to one relay while the server restarts
  (SIGINT, PostgreSQL's fast shutdown, as `pg_ctl restart -m fast`, once 50 are answered), first
  without "keep_locally", then with it;
- outage: the server stopped for 20 s while notifications are posted one after another, each to
  both relays (A first for even ones, B first for odd ones), then started.

Each prints: answered 202, refused, lost (answered 202, never delivered), sent twice, and the
time from the server's return to the last delivery.

Run as root from the repository root:
    tests/e2e/isolated python3 bench/local_keep.py
Knobs: RESTART_POSTS (500), OUTAGE_SECONDS (20).
"""

import collections
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402,F401  (points the relay module at the Release binary)
import test_pg_local_keep as keep_suite  # noqa: E402
from test_pg_queue import notification  # noqa: E402

RESTART_POSTS = int(os.environ.get("RESTART_POSTS", "500"))
OUTAGE_SECONDS = float(os.environ.get("OUTAGE_SECONDS", "20"))


class Figures(keep_suite.KeptLocally):
    def waiting_names(self):
        """The job names of the items waiting in the database (the group's pace of 20
        requests a minute delivers a large backlog over minutes)."""
        rows = self.pg.psql("SELECT substring(text from 'Job:\\* ([^\n]*)') FROM notify_relay.items "
                            "WHERE state = 'pending';")
        return [line for line in rows.split("\n") if line]

    def settle(self, api, accepted, since):
        """Waits (at most 120 s) until every accepted name is delivered or waits in the
        database; gives lost, twice (delivered or waiting more than once) and the seconds
        from `since` until then."""
        deadline = time.time() + 120
        while time.time() < deadline:
            if set(accepted) <= set(api.delivered_names()) | set(self.waiting_names()):
                break
            time.sleep(0.1)
        drained = time.monotonic() - since
        time.sleep(2)  # a second copy would be on its way by now
        counts = collections.Counter(api.delivered_names() + self.waiting_names())
        lost = len(set(accepted) - set(counts))
        twice = sum(n - 1 for n in counts.values() if n > 1)
        return lost, twice, drained

    def restart_run(self, keep):
        api = self.api()
        config = self.keeping_config() if keep else self.config()
        relay = self.relay(self.networks[0], config).wait_serving()
        accepted, refused = [], 0
        restarted = {}

        def restart():
            self.pg.restart()
            restarted["at"] = time.monotonic()

        restarter = threading.Thread(target=restart)
        for i in range(RESTART_POSTS):
            name = "%s-%03d" % ("kept" if keep else "plain", i)
            if i == 50:
                restarter.start()
            if keep_suite.post(relay, notification(name)).status == 202:
                accepted.append(name)
            else:
                refused += 1
        restarter.join()
        lost, twice, drained = self.settle(api, accepted, restarted["at"])
        relay.stop()
        return len(accepted), refused, lost, twice, drained

    def test_figures(self):
        rows = []
        for keep in (False, True):
            rows.append(("restart, %d posted to one relay, keep_locally %s" % (RESTART_POSTS, keep),)
                        + self.restart_run(keep))
            self.pg.psql("DELETE FROM notify_relay.items; DELETE FROM notify_relay.intake_keys;")
            self.pg.psql("DELETE FROM notify_relay.chat_leases;")
        api = self.api()
        relays = self.start_keeping()
        accepted, refused, posted = [], 0, 0
        self.pg.shutdown()
        until = time.monotonic() + OUTAGE_SECONDS
        while time.monotonic() < until:
            name = "outage-%04d" % posted
            body = notification(name)
            answers = [keep_suite.post(relays[(posted + k) % 2], body).status for k in (0, 1)]
            posted += 1
            if all(a == 202 for a in answers):
                accepted.append(name)
            else:
                refused += 1
        self.pg.start()
        lost, twice, drained = self.settle(api, accepted, time.monotonic())
        rows.append(("outage of %g s, %d posted to both relays" % (OUTAGE_SECONDS, posted),
                     len(accepted), refused, lost, twice, drained))
        print("\n| figure | answered 202 | refused | lost | sent twice | all in the database or "
              "delivered, after the server's return |\n|---|---|---|---|---|---|", file=sys.stderr)
        for name, ok, no, lost, twice, drained in rows:
            print("| %s | %d | %d | %d | %d | %.2f s |" % (name, ok, no, lost, twice, drained),
                  file=sys.stderr)


for _name in dir(keep_suite.KeptLocally):
    if _name.startswith("test_") and _name not in Figures.__dict__:
        setattr(Figures, _name, None)

if __name__ == "__main__":
    unittest.main()
