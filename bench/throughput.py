"""Throughput, CPU and latency with delivery disabled, the relay beside two nginx anchors.

Both anchors answer /notify with "OK" from one worker: one with its access log off, one writing
an unbuffered access log to a file, one write per request like the relay's log. wrk POSTs the
1 KB success fixture with 64 connections and with 1, alternating the three sides for several
rounds. Then each side is traced with `strace -c -f` over a fixed stretch of load, and its
system calls per request are printed by name. Ends with one summary line of ratios.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import (AnchorNginx, median, process_cpu_seconds, start_relay, wrk,  # noqa: E402
                    wrk_post_script)

ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "5"))
TRACE_SECONDS = int(os.environ.get("TRACE_SECONDS", "3"))
PLAIN_PORT, LOGGING_PORT = 8182, 8183
SIDES = ("nginx", "nginx+log", "relay")


def traced_calls(pid, url, script):
    """System calls per request by name, over TRACE_SECONDS of load at 64 connections."""
    out = tempfile.mktemp(prefix="strace-")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # strace attaches to every thread before the load starts
    r = wrk(url, 64, TRACE_SECONDS, script)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    os.unlink(out)
    return {name: n / r["total"] for name, n in calls.items()}, r["total"]


def main():
    script = wrk_post_script()
    relay = start_relay()
    plain = AnchorNginx(PLAIN_PORT)
    logging = AnchorNginx(LOGGING_PORT, access_log=True)
    servers = {"nginx": (plain.proc.pid, PLAIN_PORT), "nginx+log": (logging.proc.pid, LOGGING_PORT),
               "relay": (relay.proc.pid, 8181)}
    results = {(side, c): [] for side in SIDES for c in (64, 1)}
    try:
        for rnd in range(ROUNDS):
            for connections in (64, 1):
                for side in SIDES:
                    pid, port = servers[side]
                    url = "http://127.0.0.1:%d/notify" % port
                    before = relay.log().count(b"Notification sent")
                    cpu = process_cpu_seconds(pid)
                    r = wrk(url, connections, SECONDS, script)
                    r["cpu_us"] = (process_cpu_seconds(pid) - cpu) * 1e6 / r["total"]
                    if side == "relay":
                        logged = relay.log().count(b"Notification sent") - before
                        # wrk counts only completed answers; requests cut at the end may still log.
                        assert r["total"] <= logged <= r["total"] + connections, (r, logged)
                    assert r["bad"] == 0 and not r["socket_errors"], r
                    results[(side, connections)].append(r)
                    print("round %d  %-9s c=%-2d  %9.0f req/s  %5.1f us CPU/req  p50 %.3f ms  p99 %.3f ms"
                          % (rnd + 1, side, connections, r["rps"], r["cpu_us"], r["p50"], r["p99"]),
                          flush=True)
        traces = {}
        for side in SIDES:
            pid, port = servers[side]
            per_request, total = traced_calls(pid, "http://127.0.0.1:%d/notify" % port, script)
            traces[side] = per_request
            shown = sorted(((n, name) for name, n in per_request.items() if n >= 0.005), reverse=True)
            print("syscalls %-9s %.2f per request over %d requests: %s"
                  % (side, sum(per_request.values()), total,
                     ", ".join("%s %.2f" % (name, n) for n, name in shown)), flush=True)
    finally:
        plain.close()
        logging.close()
        relay.stop()

    def med(side, c, key):
        return median([r[key] for r in results[(side, c)]])

    print("relay %.0f req/s vs nginx+log %.0f (%.2f, goal >= 1.0) and nginx %.0f (%.2f, goal >= 0.9) "
          "at 64 connections; CPU %.1f vs %.1f us/req (%.2f, goal <= 1.2); p50 at 1 connection "
          "%.3f vs %.3f ms (%.2f, goal <= 1.2); %.2f syscalls/req (goal <= 2.5; nginx+log %.2f, nginx %.2f)"
          % (med("relay", 64, "rps"), med("nginx+log", 64, "rps"),
             med("relay", 64, "rps") / med("nginx+log", 64, "rps"), med("nginx", 64, "rps"),
             med("relay", 64, "rps") / med("nginx", 64, "rps"),
             med("relay", 64, "cpu_us"), med("nginx+log", 64, "cpu_us"),
             med("relay", 64, "cpu_us") / med("nginx+log", 64, "cpu_us"),
             med("relay", 1, "p50"), med("nginx+log", 1, "p50"),
             med("relay", 1, "p50") / med("nginx+log", 1, "p50"),
             sum(traces["relay"].values()), sum(traces["nginx+log"].values()),
             sum(traces["nginx"].values())))


if __name__ == "__main__":
    main()
