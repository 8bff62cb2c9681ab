"""Queue mode's intake rate beside the same relay with the queue off, both delivering.

Runs in a private network and mount namespace of its own, where api.telegram.org resolves to
127.0.0.1 and nginx (HTTP/2, a certificate from a test CA) stands in for the Bot API, answering
every sendMessage at once. wrk POSTs the 1 KB success fixture with 64 connections to each relay
in turn, for several rounds. Then the queued relay runs once more under strace, which stops it
only at fsync and fdatasync (a seccomp filter), to count syncs per 1,000 notifications.
"""

import os
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("QUEUE_RATE_ISOLATED") != "1":
    os.environ["QUEUE_RATE_ISOLATED"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "--", sys.executable] + sys.argv)

sys.path.insert(0, HERE)
from common import (bot_host_on_loopback, median, process_cpu_seconds, relay_under, start_relay, wrk,  # noqa: E402
                    wrk_post_script)
from peers import Nginx, TestCA  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "5"))
URL = "http://127.0.0.1:8181/notify"


class InstantBotApi(Nginx):
    def __init__(self, cert, key):
        super().__init__("""
  access_log off;
  http2_max_concurrent_streams 1000;
  server {
    listen 127.0.0.1:443 ssl http2;
    ssl_certificate %s;
    ssl_certificate_key %s;
    location / { default_type application/json; return 200 '{"ok":true}'; }
  }
""" % (cert, key), (443,), prefix="instant-bot-")


def config(queued):
    queue = ',"queue":{"enabled":true}' if queued else ""
    return '{"telegram":{"enabled":true,"bot_token":"1:bench","chat_id":"1"}%s}' % queue


def traced_relay(env, trace):
    """The queued relay under strace, stopping only at the sync calls."""
    return relay_under(["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=fsync,fdatasync", "-o", trace],
                       config(True), env)


def main():
    bot_host_on_loopback()
    ca = TestCA()
    cert, key = ca.leaf("api.telegram.org")
    fake = InstantBotApi(cert, key)
    env = {"SSL_CERT_FILE": ca.cert, "HTTPS_PROXY": "", "https_proxy": ""}
    script = wrk_post_script()
    results = {True: [], False: []}
    try:
        for rnd in range(ROUNDS):
            for queued in (False, True):
                relay = start_relay(config=config(queued), env=env)
                try:
                    cpu = process_cpu_seconds(relay.proc.pid)
                    r = wrk(URL, 64, SECONDS, script)
                    r["cpu_us"] = (process_cpu_seconds(relay.proc.pid) - cpu) * 1e6 / r["total"]
                finally:
                    relay.stop()
                assert r["bad"] == 0 and not r["socket_errors"], r
                results[queued].append(r)
                print("round %d  queue %-3s  %8.0f req/s  %5.1f us CPU/req  p50 %.3f ms  p99 %.3f ms"
                      % (rnd + 1, "on" if queued else "off", r["rps"], r["cpu_us"], r["p50"], r["p99"]),
                      flush=True)
        trace = tempfile.mktemp(prefix="syncs-")
        relay = traced_relay(env, trace)
        try:
            r = wrk(URL, 64, SECONDS, script)
            queued_log = relay.log().count(b"Notification queued")
        finally:
            # Killing the traced relay first lets strace write its record and end by itself.
            children = open("/proc/%d/task/%d/children" % (relay.proc.pid, relay.proc.pid)).read().split()
            for child in children:
                os.kill(int(child), signal.SIGKILL)
            relay.proc.wait(timeout=10)
            relay.stop()
        with open(trace) as f:
            syncs = sum(1 for line in f if "fsync(" in line or "fdatasync(" in line)
        os.unlink(trace)
        print("traced: %d notifications queued at %.0f req/s, %d syncs: %.1f per 1,000 notifications"
              % (queued_log, r["rps"], syncs, syncs * 1000 / max(queued_log, 1)), flush=True)
    finally:
        fake.close()
        ca.close()

    on = median([r["rps"] for r in results[True]])
    off = median([r["rps"] for r in results[False]])
    print("queue on %.0f req/s vs queue off %.0f req/s at 64 connections (ratio %.2f, goal >= 0.5); "
          "%.1f syncs per 1,000 notifications" % (on, off, on / off, syncs * 1000 / max(queued_log, 1)))


if __name__ == "__main__":
    main()
