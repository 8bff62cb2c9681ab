"""Ten thousand idle keep-alive connections: what they cost the relay, beside nginx.

Each connection carries one notification and then stays open. Reports the growth of
resident memory, the thread count and the time a fresh request then takes. Then, for the
relay, what is left once a load ends: resident memory and open descriptors after the idle
connections close, and after SLOW_BODIES connections that each sent half of a 64 KiB body
close too, beside the idle relay's figure before any of it.
"""

import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import FIXTURE, AnchorNginx, median, proc_status, start_relay  # noqa: E402

CONNECTIONS = int(os.environ.get("CONNECTIONS", "10000"))
SLOW_BODIES = int(os.environ.get("SLOW_BODIES", "4000"))
NGINX_PORT = 8182

with open(FIXTURE, "rb") as f:
    BODY = f.read()
REQUEST = b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
    len(BODY), BODY)


def one_exchange(sock):
    sock.sendall(REQUEST)
    data = b""
    while not data.endswith(b"OK\n"):
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError(data)
        data += chunk


def fresh_request_ms(port):
    times = []
    for _ in range(21):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            one_exchange(s)
        times.append((time.perf_counter() - start) * 1000)
    return median(times)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_rss_mb(pid):
    time.sleep(2)
    return proc_status(pid)["VmRSS"] / 1024


def slow_bodies(pid, port):
    """Connections that each sent a head and half of its 64 KiB body, then close; returns
    the peak resident memory while they were held."""
    half = b"x" * 32768
    head = b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: 65536\r\n\r\n"
    held = []
    for _ in range(SLOW_BODIES):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head + half)
        held.append(s)
    time.sleep(1)
    peak = proc_status(pid)["VmRSS"] / 1024
    for s in held:
        s.close()
    return peak


def measure(name, pid, port):
    before = proc_status(pid)
    held = []
    for _ in range(CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", port))
        one_exchange(s)
        held.append(s)
    # A connection that has just answered waits warm for a second, reading into a
    # page of its own; idle means after that.
    time.sleep(3)
    after = proc_status(pid)
    fresh = fresh_request_ms(port)
    for s in held:
        s.close()
    growth = (after["VmRSS"] - before["VmRSS"]) / 1024
    print("%-5s  %d idle connections: RSS %+.1f MB (%.0f B each), %d threads, fresh request %.2f ms"
          % (name, CONNECTIONS, growth, growth * 1024 * 1024 / CONNECTIONS, after["Threads"], fresh), flush=True)
    return growth, after["Threads"], fresh


def main():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nginx = AnchorNginx(NGINX_PORT)
    n = measure("nginx", nginx.proc.pid, NGINX_PORT)
    nginx.close()
    relay = start_relay()
    try:
        for _ in range(100):
            with socket.create_connection(("127.0.0.1", 8181)) as s:
                one_exchange(s)  # warm-up
        pid = relay.proc.pid
        idle_rss = proc_status(pid)["VmRSS"] / 1024
        r = measure("relay", pid, 8181)
        after_idle = settled_rss_mb(pid)
        print("relay  after the idle connections close: RSS %.1f MB (idle relay %.1f MB), %d descriptors"
              % (after_idle, idle_rss, descriptors(pid)), flush=True)
        peak = slow_bodies(pid, 8181)
        after_slow = settled_rss_mb(pid)
        print("relay  %d slow-body connections: RSS %.1f MB while held, %.1f MB after they close, "
              "%d descriptors" % (SLOW_BODIES, peak, after_slow, descriptors(pid)), flush=True)
    finally:
        relay.stop()
    print("relay: %+.1f MB for %d idle connections (goal <= +10 MB; nginx %+.1f MB), %d threads (goal <= 4), "
          "fresh request %.2f ms (goal < 5 ms; nginx %.2f ms); after the load %+.1f MB (idle connections) and "
          "%+.1f MB (slow bodies) beside the idle relay's %.1f MB (goal within 5 MB)"
          % (r[0], CONNECTIONS, n[0], r[1], r[2], n[2], after_idle - idle_rss, after_slow - idle_rss, idle_rss))


if __name__ == "__main__":
    main()
