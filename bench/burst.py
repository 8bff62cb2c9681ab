"""A burst of 500 notifications with delivery on, to a fake Bot API that answers after 200 ms.

Runs in a private network and mount namespace of its own, where api.telegram.org
resolves to 127.0.0.1 through a bind-mounted hosts file and nginx (with a
certificate from a test CA) stands in for the Bot API, in front of an upstream that
waits 200 ms. As HTTP/2 taking 1000 streams a connection, as HTTP/2 with nginx's
default of 128 (so the burst needs 4 connections), and as HTTP/1.1 only; each beside a
calibration: the same burst sent straight to the fake by h2load, without the relay.

FAKES picks the fakes (h2, h2-128, h1; all by default); RUNS repeats the relay's burst
on each, with a fresh relay every time.
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("BURST_ISOLATED") != "1":
    os.environ["BURST_ISOLATED"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "--", sys.executable] + sys.argv)

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from common import FIXTURE, bot_host_on_loopback, proc_status, start_relay  # noqa: E402
from peers import Nginx, TestCA, wait_port  # noqa: E402

BURST = int(os.environ.get("BURST", "500"))
RUNS = int(os.environ.get("RUNS", "1"))
FAKES = os.environ.get("FAKES", "h2,h2-128,h1").split(",")
# name: (HTTP/2, streams per connection)
FAKE_KINDS = {"h2": (True, 1000), "h2-128": (True, 128), "h1": (False, 0)}
STATUS_PORT = 8080
LEFT_AFTER = 2.0  # seconds after the burst at which the connections still open are counted
CA_FILE = None
DELAY = 0.2
UPSTREAM_PORT = 9000


def slow_upstream():
    """An HTTP/1.1 server on loopback that answers every request 200 after DELAY seconds."""

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                if m:
                    await reader.readexactly(int(m.group(1)))
                await asyncio.sleep(DELAY)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                             b'{"ok":true}')
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", UPSTREAM_PORT, backlog=4096)
        async with server:
            await server.serve_forever()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    wait_port(UPSTREAM_PORT)


class FakeBotApi(Nginx):
    """nginx on 127.0.0.1:443 with the test certificate, in front of the slow upstream;
    its counters on a plain port of their own."""

    def __init__(self, cert, key, http2, streams):
        super().__init__("""
  log_format c '$connection';
  access_log %%(dir)s/access.log c;
  http2_max_concurrent_streams %(streams)d;
  upstream slow { server 127.0.0.1:%(up)d; keepalive 1000; }
  server {
    listen 127.0.0.1:443 ssl%(h2)s;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    location / {
      proxy_pass http://slow;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:%(status)d;
    access_log off;
    location = /status { stub_status; }
  }
""" % {"up": UPSTREAM_PORT, "h2": " http2" if http2 else "", "cert": cert, "key": key,
       "streams": streams or 128, "status": STATUS_PORT}, (443, STATUS_PORT), prefix="fake-bot-")
        self.log = os.path.join(self.dir, "access.log")

    def connections(self):
        """Connections that carried a request since the last reset."""
        time.sleep(0.2)
        with open(self.log) as f:
            return len(set(f.read().split()))

    def accepted(self):
        """Connections nginx has accepted so far, this question's own among them."""
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % STATUS_PORT) as r:
            text = r.read().decode()
        return int(re.search(r"\n\s*(\d+)\s+\d+\s+\d+\s*\n", text).group(1))

    @staticmethod
    def established():
        """TLS connections open to the fake now, counted at its end."""
        out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :443 )"],
                             capture_output=True, text=True, check=True).stdout
        return len(out.splitlines())

    def reset(self):
        open(self.log, "w").close()
        os.kill(self.proc.pid, 10)  # SIGUSR1: reopen the log
        time.sleep(0.1)


class PeakDescriptors:
    """The most descriptors a process held, sampled every 10 ms until stopped."""

    def __init__(self, pid):
        self.path = "/proc/%d/fd" % pid
        self.peak = 0
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            try:
                self.peak = max(self.peak, len(os.listdir(self.path)))
            except OSError:
                return
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


async def burst_to_relay():
    with open(FIXTURE, "rb") as f:
        body = f.read()
    request = b"POST /notify HTTP/1.1\r\nHost: r\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    conns = [await asyncio.open_connection("127.0.0.1", 8181) for _ in range(BURST)]

    async def one(reader, writer):
        writer.write(request)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        writer.close()
        return head.split(b" ")[1]

    start = time.perf_counter()
    statuses = await asyncio.gather(*(one(r, w) for r, w in conns))
    elapsed = time.perf_counter() - start
    return elapsed, statuses


def curl_cli(http2):
    """The same burst from the curl command line tool: the relay's own HTTP library without the relay."""
    cfg = os.path.join(tempfile.mkdtemp(), "urls")
    with open(cfg, "w") as f:
        for _ in range(BURST):
            f.write('url = "https://api.telegram.org/bot1:bench/sendMessage"\n-o /dev/null\n')
    args = ["curl", "-s", "-Z", "--parallel-max", str(BURST), "--cacert", CA_FILE, "-K", cfg,
            "-d", '{"chat_id":"1","parse_mode":"Markdown","text":"x"}', "-H", "Content-Type: application/json"]
    args.append("--http2" if http2 else "--http1.1")
    start = time.perf_counter()
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def calibrate(http2, streams):
    body = os.path.join(tempfile.mkdtemp(), "body.json")
    with open(body, "w") as f:
        f.write('{"chat_id":"1","parse_mode":"Markdown","text":"%s"}' % ("x" * 400))
    args = ["h2load", "-n%d" % BURST, "-d", body, "-H", "Content-Type: application/json"]
    if not http2:
        args += ["--h1", "-c%d" % BURST]
    else:
        # As many connections as the fake's stream limit makes the burst need.
        clients = -(-BURST // streams)
        args += ["-c%d" % clients, "-m%d" % min(streams, BURST)]
    out = subprocess.run(args + ["https://api.telegram.org/bot1:bench/sendMessage"], capture_output=True,
                         text=True).stdout
    m = re.search(r"finished in ([\d.]+)(ms|s)", out)
    ok = re.search(r"status codes: (\d+) 2xx", out)
    assert ok and int(ok.group(1)) == BURST, out
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def relay_burst(name, fake, config, env):
    """One burst through a fresh relay: time to the last answer, TLS connections the fake
    accepted and those that carried requests, those left LEFT_AFTER s later, and the relay's
    peak descriptors, RSS and CPU."""
    fake.reset()
    accepted_before = fake.accepted()
    relay = start_relay(config=config, env=env)
    try:
        perf = None
        if os.environ.get("BURST_PERF") == name:
            perf = subprocess.Popen(["perf", "record", "-F", "2000", "-g", "-o", "/tmp/burst.perf", "-p",
                                     str(relay.proc.pid)], stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        descriptors = PeakDescriptors(relay.proc.pid)
        elapsed, statuses = asyncio.run(burst_to_relay())
        answered = time.perf_counter()
        peak_fds = descriptors.stop()
        if perf:
            perf.send_signal(2)
            perf.wait()
        assert statuses == [b"200"] * BURST, set(statuses)
        opened = fake.accepted() - accepted_before - 1
        served = fake.connections()
        time.sleep(max(0.0, LEFT_AFTER - (time.perf_counter() - answered)))
        left = fake.established()
        hwm = proc_status(relay.proc.pid)["VmHWM"] / 1024
        with open("/proc/%d/stat" % relay.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    finally:
        relay.stop()
    return {"elapsed": elapsed, "opened": opened, "served": served, "left": left, "fds": peak_fds,
            "hwm": hwm, "cpu": cpu}


def span(runs, key, form):
    values = sorted(r[key] for r in runs)
    return form % values[0] if values[0] == values[-1] else (form + "-" + form) % (values[0], values[-1])


def main():
    bot_host_on_loopback()
    global CA_FILE
    ca = TestCA()
    CA_FILE = ca.cert
    cert, key = ca.leaf("api.telegram.org")
    slow_upstream()
    config = '{"telegram":{"enabled":true,"bot_token":"1:bench","chat_id":"1"}}'
    env = {"SSL_CERT_FILE": ca.cert, "HTTPS_PROXY": "", "https_proxy": ""}
    summary = {}
    for name in FAKES:
        http2, streams = FAKE_KINDS[name]
        fake = FakeBotApi(cert, key, http2, streams)
        try:
            direct = calibrate(http2, streams)
            via_curl = curl_cli(http2)
            runs = []
            for _ in range(RUNS):
                r = relay_burst(name, fake, config, env)
                runs.append(r)
                print("%s fake%s: %d notifications answered in %.3f s (direct calibration %.3f s, ratio %.2f; "
                      "curl tool %.3f s), %d TLS connection(s) opened, %d carried requests, %d left %.0f s after, "
                      "relay peak %d descriptors, peak RSS %.1f MB, CPU %.2f s"
                      % (name, " (%d streams)" % streams if http2 else "", BURST, r["elapsed"], direct,
                         r["elapsed"] / direct, via_curl, r["opened"], r["served"], r["left"], LEFT_AFTER,
                         r["fds"], r["hwm"], r["cpu"]), flush=True)
        finally:
            fake.close()
        summary[name] = (runs, direct)
    ca.close()

    figures = []
    if "h2" in summary:
        runs, _ = summary["h2"]
        figures.append("h2 %s s on %s TLS connection(s) (goal <= 0.35 s on <= 2)"
                     % (span(runs, "elapsed", "%.3f"), span(runs, "opened", "%d")))
    if "h2-128" in summary:
        runs, _ = summary["h2-128"]
        figures.append("h2 at 128 streams %s s on %s TLS connection(s), %s left %.0f s after "
                     "(goal <= 0.35 s on <= 4, 2 left)"
                     % (span(runs, "elapsed", "%.3f"), span(runs, "opened", "%d"), span(runs, "left", "%d"),
                        LEFT_AFTER))
    if "h1" in summary:
        runs, direct = summary["h1"]
        ratios = [{"r": r["elapsed"] / direct} for r in runs]
        figures.append("h1 %s x direct (goal <= 1.2)" % span(ratios, "r", "%.2f"))
    print("burst %d @ %d ms, %d run(s) each: %s" % (BURST, DELAY * 1000, RUNS, "; ".join(figures)))


if __name__ == "__main__":
    main()
