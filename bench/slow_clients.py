"""Clients that hold connections without credentials, with only inbound.basic_auth set.

Two rounds, each on a fresh relay: CLIENTS connections each send an unfinished 1 MiB header
and wait (the head limit answers them), then CLIENTS connections each send an unfinished
short header and wait (the head's deadline closes them). Per round: resident memory before,
its peak during (VmHWM) and 2 s after the last close; the close times (min, median, max);
and how a request with the right credentials fares meanwhile, one every 0.25 s.
"""

import base64
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import FIXTURE, median, proc_status, relay_mod, start_relay  # noqa: E402
from slow_clients import ONE_MIB_HEAD, SlowClients  # noqa: E402

CLIENTS = int(os.environ.get("CLIENTS", "300"))
WAIT_AT_MOST = 30
AUTH = {"Authorization": "Basic " + base64.b64encode(b"rundeck:bench-password").decode()}
CONFIG = json.dumps({"telegram": {"enabled": False},
                     "inbound": {"basic_auth": {"user": "rundeck", "password": "bench-password"}}})

with open(FIXTURE, "rb") as f:
    BODY = f.read()


def round_of(name, send):
    relay = start_relay(CONFIG)
    pid = relay.proc.pid
    try:
        before = proc_status(pid)["VmRSS"] / 1024
        clients = SlowClients([send] * CLIENTS).start()
        served, slowest = [], 0.0
        try:
            while None in clients.closed_at and time.monotonic() - clients.opened < WAIT_AT_MOST:
                started = time.monotonic()
                served.append(relay_mod.request("POST", "/notify", BODY, headers=AUTH).status)
                slowest = max(slowest, time.monotonic() - started)
                time.sleep(0.25)
        finally:
            clients.stop()
        peak = proc_status(pid)["VmHWM"] / 1024
        time.sleep(2)
        after = proc_status(pid)["VmRSS"] / 1024
    finally:
        relay.stop()
    closes = [clients.closed_after(i) for i in range(CLIENTS)]
    done = sorted(t for t in closes if t is not None)
    still_open = CLIENTS - len(done)
    answers = sorted({clients.status(i) or "(none)" for i in range(CLIENTS)})
    times = ("closed after %.2f / %.2f / %.2f s (min / median / max)" % (done[0], median(done), done[-1])
             if done else "none closed")
    print("%-22s RSS %.1f MB before, peak %.1f MB (%+.1f), %.1f MB 2 s after; %s, %d still open after %d s; "
          "answers %s; right credentials: %d of %d answered 200, slowest %.0f ms"
          % (name, before, peak, peak - before, after, times, still_open, WAIT_AT_MOST, answers,
             served.count(200), len(served), slowest * 1000), flush=True)
    return peak - before, done[-1] if done else None, still_open


def main():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    grown, last, open_1m = round_of("1 MiB unfinished head", ONE_MIB_HEAD)
    _, last_short, open_short = round_of("short unfinished head", b"POST /notify HTTP/1.1\r\nHost: r\r\n")
    print("relay: %d unfinished 1 MiB heads cost %+.1f MB at the peak (goal <= +32 MB), the last closed after "
          "%s s, %d left open; %d short ones the last closed after %s s (deadline 10 s), %d left open"
          % (CLIENTS, grown, "%.2f" % last if last else "-", open_1m, CLIENTS,
             "%.2f" % last_short if last_short else "-", open_short))


if __name__ == "__main__":
    main()
