"""Two builds of the relay side by side in one run: req/s, CPU per request and p50, alternating.

For telling what a change did on a shared VM whose speed drifts from minute to minute: each
round runs every build once, so the drift touches both alike. Run from the repository root:
    tests/e2e/isolated python3 bench/two_builds.py OLD_BINARY NEW_BINARY
Knobs: ROUNDS (4), SECONDS_PER_RUN (3), CONNECTIONS (64).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402,F401  (points the relay module at the Release binary)
import relay as relay_mod  # noqa: E402
from common import cpu_per_request, median, wrk_post_script  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "4"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "3"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
URL = "http://127.0.0.1:8181/notify"


def main():
    builds = sys.argv[1:]
    script = wrk_post_script()
    results = {b: [] for b in builds}
    for rnd in range(ROUNDS):
        for build in builds:
            relay_mod.BINARY = build
            relay = relay_mod.Relay().wait_serving()
            try:
                r = cpu_per_request(relay, URL, CONNECTIONS, SECONDS, script)
            finally:
                relay.stop()
            results[build].append(r)
            print("round %d  %-40s %8.0f req/s  %5.1f us CPU/req  p50 %.3f ms"
                  % (rnd + 1, build, r["rps"], r["cpu_us"], r["p50"]), flush=True)
    print("; ".join("%s: %.0f req/s, %.1f us CPU/req, p50 %.3f ms" % (
        b, median([r["rps"] for r in results[b]]), median([r["cpu_us"] for r in results[b]]),
        median([r["p50"] for r in results[b]])) for b in builds) + " (medians, %d connections)" % CONNECTIONS)


if __name__ == "__main__":
    main()
