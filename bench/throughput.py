"""Throughput and latency with delivery disabled, the relay beside nginx in the same run.

Both are driven by wrk POSTing the 1 KB success fixture, with 64 connections and with 1,
alternating the two sides for several rounds. Prints a line per round and a summary.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import AnchorNginx, median, start_relay, wrk, wrk_post_script  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "5"))
NGINX_PORT = 8182


def main():
    script = wrk_post_script()
    relay = start_relay()
    nginx = AnchorNginx(NGINX_PORT)
    results = {(side, c): [] for side in ("relay", "nginx") for c in (64, 1)}
    try:
        for rnd in range(ROUNDS):
            for connections in (64, 1):
                for side, url in (("nginx", "http://127.0.0.1:%d/notify" % NGINX_PORT),
                                  ("relay", "http://127.0.0.1:8181/notify")):
                    before = relay.log().count(b"Notification sent")
                    r = wrk(url, connections, SECONDS, script)
                    if side == "relay":
                        logged = relay.log().count(b"Notification sent") - before
                        # wrk counts only completed answers; requests cut at the end may still log.
                        assert r["total"] <= logged <= r["total"] + connections, (r, logged)
                    assert r["bad"] == 0 and not r["socket_errors"], r
                    results[(side, connections)].append(r)
                    print("round %d  %-5s c=%-2d  %9.0f req/s  p50 %.3f ms  p99 %.3f ms"
                          % (rnd + 1, side, connections, r["rps"], r["p50"], r["p99"]), flush=True)
    finally:
        nginx.close()
        relay.stop()

    def med(side, c, key):
        return median([r[key] for r in results[(side, c)]])

    ratio = med("relay", 64, "rps") / med("nginx", 64, "rps")
    lat = med("relay", 1, "p50") / med("nginx", 1, "p50")
    print("relay %.0f req/s vs nginx %.0f req/s at 64 connections (ratio %.2f, goal >= 0.8); "
          "p50 at 1 connection %.3f ms vs %.3f ms (ratio %.2f, goal <= 1.5)"
          % (med("relay", 64, "rps"), med("nginx", 64, "rps"), ratio,
             med("relay", 1, "p50"), med("nginx", 1, "p50"), lat))


if __name__ == "__main__":
    main()
