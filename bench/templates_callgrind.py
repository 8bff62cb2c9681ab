"""Instructions per request with a template beside the built-in summary, counted by callgrind.

The same configs as bench/templates.py, each relay run under callgrind: a warm-up of
requests, the counters zeroed, then REQUESTS requests one after another on one connection,
and the instructions the relay's user space ran for them, per request. The figure does not
move with the load of other processes, unlike CPU time; the kernel's share, the same for
both, is not in it. Run from the repository root:
    tests/e2e/isolated python3 bench/templates_callgrind.py
Knobs: REQUESTS (1000), WARMUP (200).
"""

import glob
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import common  # noqa: E402  (points the relay module at the Release binary)
from templates import CONFIGS  # noqa: E402

REQUESTS = int(os.environ.get("REQUESTS", "1000"))
WARMUP = int(os.environ.get("WARMUP", "200"))


def post(conn, body, count):
    for _ in range(count):
        conn.request("POST", "/notify", body=body, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            raise RuntimeError("answered %d" % answer.status)


def control(relay, command):
    subprocess.run(["callgrind_control", command, str(relay.proc.pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def instructions_per_request(config, body):
    out_dir = tempfile.mkdtemp(prefix="callgrind-")
    relay = common.relay_under(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/out.%%p" % out_dir],
                               json.dumps(config), timeout=120)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", 8181, timeout=60)
        post(conn, body, WARMUP)
        control(relay, "-z")  # zero the counters
        post(conn, body, REQUESTS)
        control(relay, "-d")  # dump them
        conn.close()
    finally:
        relay.stop()
    # The dump after zeroing is the one with the highest part number.
    dumps = sorted(glob.glob(os.path.join(out_dir, "out.*.*")), key=lambda p: int(p.rsplit(".", 1)[1]))
    with open(dumps[-1]) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    return total / REQUESTS


def main():
    with open(common.FIXTURE, "rb") as f:
        body = f.read()
    figures = {}
    for name, conf in CONFIGS.items():
        figures[name] = instructions_per_request(conf, body)
        print("%-18s %8.0f instructions/req (user space, %d requests)" % (name, figures[name], REQUESTS),
              flush=True)
    base, tmpl = figures.values()
    print("built-in summary %.0f, template %.0f instructions per request: %.2fx, the template adds %.0f"
          % (base, tmpl, tmpl / base, tmpl - base))


if __name__ == "__main__":
    main()
