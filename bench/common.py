"""Shared pieces of the benchmark scripts: starting the relay and nginx, reading /proc."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import relay as relay_mod  # noqa: E402
from peers import Nginx  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "fixtures", "rundeck-success.json")
RELAY = os.environ.get("RELAY_BINARY", os.path.join(ROOT, "build", "release", "notify-relay"))
relay_mod.BINARY = RELAY


def bot_host_on_loopback():
    """In a network and mount namespace of the script's own: loopback up, and
    api.telegram.org resolving to it through a bind-mounted hosts file."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(tempfile.mkdtemp(prefix="hosts-"), "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost api.telegram.org\n::1 localhost\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def start_relay(config=relay_mod.DISABLED_CONFIG, env=None):
    return relay_mod.Relay(config=config, env=env).wait_serving()


def relay_under(prefix, config, env=None, timeout=10):
    """A serving relay run by another program: `prefix` is that program's command up to
    the relay's path, written into a script that stands in for the binary."""
    wrapper = os.path.join(tempfile.mkdtemp(prefix="bench-wrapped-"), "wrapped.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s "%s" "$@"\n' % (" ".join(shlex.quote(w) for w in prefix),
                                                   os.path.abspath(relay_mod.BINARY)))
    os.chmod(wrapper, 0o700)
    binary, relay_mod.BINARY = relay_mod.BINARY, wrapper
    try:
        return relay_mod.Relay(config=config, env=env).wait_serving(timeout)
    finally:
        relay_mod.BINARY = binary


def proc_status(pid):
    """VmRSS, VmHWM (kB) and Threads of a process."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


def process_cpu_seconds(pid):
    """User plus system CPU time of a process and all its threads, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class AnchorNginx(Nginx):
    """nginx answering /notify with "OK": what the relay is measured against. With
    `access_log`, it writes nginx's usual line per request to a file, unbuffered."""

    def __init__(self, port, access_log=False):
        log = "access_log %(dir)s/access.log;" if access_log else "access_log off;"
        super().__init__(log + """
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:%d;
    location = /notify { return 200 "OK\\n"; }
  }
""".replace("%d", str(port)), (port,), prefix="bench-nginx-")


def wrk_post_script():
    path = os.path.join(tempfile.mkdtemp(prefix="wrk-"), "post.lua")
    with open(FIXTURE, "rb") as f:
        body = f.read()
    lua_body = "".join("\\%d" % b for b in body)
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = "%s"\nwrk.headers["Content-Type"] = "application/json"\n' % lua_body)
    return path


def wrk(url, connections, seconds, script, threads=1):
    """Runs wrk; returns requests/s, p50 and p99 latency in ms, total requests and errors."""
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
                          "-s", script, url], capture_output=True, text=True, check=True).stdout

    def ms(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\s*$" % re.escape(label), out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "p50": ms("50%"),
            "p99": ms("99%"), "total": total, "bad": int(non2xx.group(1)) if non2xx else 0,
            "socket_errors": errors.group(1) if errors else ""}


def median(values):
    v = sorted(values)
    return v[len(v) // 2]


def cpu_per_request(relay, url, connections, seconds, script):
    """One wrk run against a serving relay after a warm-up second: wrk's figures, and the
    relay's CPU microseconds per request as "cpu_us"."""
    wrk(url, connections, 1, script)  # warm-up
    cpu = process_cpu_seconds(relay.proc.pid)
    r = wrk(url, connections, seconds, script)
    r["cpu_us"] = (process_cpu_seconds(relay.proc.pid) - cpu) * 1e6 / r["total"]
    return r
