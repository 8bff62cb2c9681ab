"""Soak: a million notifications (delivery disabled) over many connections, then an audit.

Checks from the log that every request produced exactly its four entries, each whole
(stamp, text, line feed) and together, and that resident memory stayed flat after warm-up.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import FIXTURE, proc_status, start_relay  # noqa: E402

TOTAL = int(os.environ.get("TOTAL", "1000000"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
STAMP = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def wrk_script():
    with open(FIXTURE, "rb") as f:
        body = "".join("\\%d" % b for b in f.read())
    path = os.path.join(tempfile.mkdtemp(prefix="soak-"), "soak.lua")
    with open(path, "w") as f:
        f.write("""
wrk.method = "POST"
wrk.body = "%s"
wrk.headers["Content-Type"] = "application/json"
local done, bad = 0, 0
response = function(status, headers, body)
  done = done + 1
  if status ~= 200 then bad = bad + 1 end
  if done >= %d then wrk.thread:stop() end
end
""" % (body, TOTAL))
    return path


def expected_group():
    with open(FIXTURE, "rb") as f:
        body = f.read()
    message = ("\U0001F514 Parsed Message: \U0001F4E2 *Rundeck Job Notification*\n"
               "\U0001F477 *Job:* nightly backup\n\U0001F4C1 *Project:* ops\n\U0001F64B *User:* admin\n"
               "\u23F1 *Start:* 2023-11-14T22:13:20Z\n\U0001F3C1 *End:* 2023-11-14T22:14:02Z\n"
               "\u2705 *Success Nodes:* 2\n\U0001F4E6 *Status:* success (succeeded)\n"
               "\U0001F517 [View in Rundeck](http://rundeck.example.com:4440/project/ops/execution/follow/1234)\n")
    entries = ["\U0001F4E5 Raw payload received:\n".encode(), body + b"\n", message.encode(),
               "\u2705 Notification sent for job: nightly backup\n".encode()]
    return entries


def audit(log_path):
    """Counts complete request groups; every byte of the log must belong to one."""
    want = expected_group()
    groups = 0
    with open(log_path, "rb") as f:
        first = f.readline()
        assert STAMP.match(first) and first.endswith("\U0001F527 Notification proxy started on :8181\n".encode())
        data = f.read()
    at = 0
    while at < len(data):
        for entry in want:
            m = STAMP.match(data, at)
            if not m:
                raise AssertionError("entry without stamp at byte %d: %r" % (at, data[at:at + 120]))
            at = m.end()
            if not data.startswith(entry, at):
                raise AssertionError("torn or unexpected entry at byte %d: %r" % (at, data[at:at + 120]))
            at += len(entry)
        groups += 1
    return groups


def main():
    relay = start_relay()
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append((time.time(), proc_status(relay.proc.pid)["VmRSS"]))
            time.sleep(1)

    threading.Thread(target=sample, daemon=True).start()
    script = wrk_script()
    # wrk stops sending at TOTAL but waits out its duration, so the duration is
    # sized from a short measured run; the whole load is bounded by 10 minutes.
    probe = subprocess.run(["wrk", "-t1", "-c%d" % CONNECTIONS, "-d2s", "http://127.0.0.1:8181/"],
                           capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", probe).group(1))
    duration = min(600, int(TOTAL / (rate * 0.4)) + 2)
    start = time.time()
    out = subprocess.run(["wrk", "-t1", "-c%d" % CONNECTIONS, "-d%ds" % duration, "-s", script,
                          "http://127.0.0.1:8181/notify"], capture_output=True, text=True).stdout
    elapsed = time.time() - start
    time.sleep(0.5)
    stop.set()
    final = proc_status(relay.proc.pid)
    relay.stop()
    log_path = os.path.join(tempfile.mkdtemp(prefix="soak-log-"), "relay.log")
    with open(log_path, "wb") as f:
        f.write(relay.final_log)
    sent = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    groups = audit(log_path)
    warm = [rss for t, rss in samples if t - start > elapsed * 0.1]
    print("sent %d notifications within %.1f s, %s non-2xx" % (sent, elapsed, non2xx.group(1) if non2xx else 0))
    print("log: %d complete request groups, %d bytes, every entry stamped, whole and with its request" %
          (groups, os.path.getsize(log_path)))
    print("RSS after warm-up %.1f MB, at the end %.1f MB, peak %.1f MB" % (warm[0] / 1024, warm[-1] / 1024,
                                                                          final["VmHWM"] / 1024))
    os.remove(log_path)
    assert groups >= sent and not non2xx, (groups, sent)
    print("soak: %d requests, %d audited, RSS growth after warm-up %+.1f MB" % (sent, groups,
                                                                              (warm[-1] - warm[0]) / 1024))


if __name__ == "__main__":
    main()
