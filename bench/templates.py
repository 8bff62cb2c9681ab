"""CPU per request with a template beside the built-in summary, alternating in one run.

The same Release binary twice, delivery off, so that the figure is the request's own work:
reading the notification and composing its text. One config has no template; the other
writes every notification with the README's failure template in HTML. Each round runs both,
so the drift of a shared VM touches them alike. Run from the repository root:
    tests/e2e/isolated python3 bench/templates.py
Knobs: ROUNDS (6), SECONDS_PER_RUN (3), CONNECTIONS (64).
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import common  # noqa: E402,F401  (points the relay module at the Release binary)
import relay as relay_mod  # noqa: E402
from common import cpu_per_request, median, wrk_post_script  # noqa: E402
from test_templates import README_FAILURE  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "6"))
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "3"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
URL = "http://127.0.0.1:8181/notify"

CONFIGS = {
    "built-in summary": {"telegram": {"enabled": False, "details": ["group", "duration", "failed_nodes"]}},
    "template (HTML)": {"telegram": {"enabled": False, "parse_mode": "HTML",
                                     "templates": {"default": README_FAILURE}}},
}


def main():
    script = wrk_post_script()
    results = {name: [] for name in CONFIGS}
    for rnd in range(ROUNDS):
        for name, conf in CONFIGS.items():
            relay = relay_mod.Relay(config=json.dumps(conf)).wait_serving()
            try:
                r = cpu_per_request(relay, URL, CONNECTIONS, SECONDS, script)
            finally:
                relay.stop()
            results[name].append(r)
            print("round %d  %-18s %8.0f req/s  %5.1f us CPU/req" % (rnd + 1, name, r["rps"], r["cpu_us"]),
                  flush=True)
    base, tmpl = (median([r["cpu_us"] for r in results[n]]) for n in CONFIGS)
    print("built-in summary %.1f us CPU/req, template %.1f us CPU/req: %.2fx (medians of %d rounds, %d connections)"
          % (base, tmpl, tmpl / base, ROUNDS, CONNECTIONS))


if __name__ == "__main__":
    main()
