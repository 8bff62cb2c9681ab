"""A burst of 500 notifications with delivery on, to a fake Bot API that answers after 200 ms.

Runs in a private network and mount namespace of its own, where api.telegram.org
resolves to 127.0.0.1 through a bind-mounted hosts file and nginx (with a
certificate from a test CA) stands in for the Bot API, in front of an upstream that
waits 200 ms. Once as HTTP/2, once as HTTP/1.1 only; each beside a calibration: the
same burst sent straight to the fake by h2load, without the relay.
"""

import asyncio
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("BURST_ISOLATED") != "1":
    os.environ["BURST_ISOLATED"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "--", sys.executable] + sys.argv)

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from common import FIXTURE, bot_host_on_loopback, proc_status, start_relay  # noqa: E402
from peers import Nginx, TestCA, wait_port  # noqa: E402

BURST = int(os.environ.get("BURST", "500"))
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
    """nginx on 127.0.0.1:443 with the test certificate, in front of the slow upstream."""

    def __init__(self, cert, key, http2):
        super().__init__("""
  log_format c '$connection';
  access_log %%(dir)s/access.log c;
  http2_max_concurrent_streams 1000;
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
""" % {"up": UPSTREAM_PORT, "h2": " http2" if http2 else "", "cert": cert, "key": key}, (443,), prefix="fake-bot-")
        self.log = os.path.join(self.dir, "access.log")

    def connections(self):
        time.sleep(0.2)
        with open(self.log) as f:
            return len(set(f.read().split()))

    def reset(self):
        open(self.log, "w").close()
        os.kill(self.proc.pid, 10)  # SIGUSR1: reopen the log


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


def calibrate(http2):
    body = os.path.join(tempfile.mkdtemp(), "body.json")
    with open(body, "w") as f:
        f.write('{"chat_id":"1","parse_mode":"Markdown","text":"%s"}' % ("x" * 400))
    args = ["h2load", "-n%d" % BURST, "-d", body, "-H", "Content-Type: application/json"]
    args += ["-c1", "-m%d" % BURST] if http2 else ["--h1", "-c%d" % BURST]
    out = subprocess.run(args + ["https://api.telegram.org/bot1:bench/sendMessage"], capture_output=True,
                         text=True).stdout
    m = re.search(r"finished in ([\d.]+)(ms|s)", out)
    ok = re.search(r"status codes: (\d+) 2xx", out)
    assert ok and int(ok.group(1)) == BURST, out
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def main():
    bot_host_on_loopback()
    global CA_FILE
    ca = TestCA()
    CA_FILE = ca.cert
    cert, key = ca.leaf("api.telegram.org")
    slow_upstream()
    config = '{"telegram":{"enabled":true,"bot_token":"1:bench","chat_id":"1"}}'
    summary = []
    for http2 in (True, False):
        name = "h2" if http2 else "h1"
        fake = FakeBotApi(cert, key, http2)
        direct = calibrate(http2)
        via_curl = curl_cli(http2)
        fake.reset()
        relay = start_relay(config=config, env={"SSL_CERT_FILE": ca.cert, "HTTPS_PROXY": "", "https_proxy": ""})
        try:
            perf = None
            if os.environ.get("BURST_PERF") == name:
                perf = subprocess.Popen(["perf", "record", "-F", "2000", "-g", "-o", "/tmp/burst.perf", "-p",
                                         str(relay.proc.pid)], stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            elapsed, statuses = asyncio.run(burst_to_relay())
            if perf:
                perf.send_signal(2)
                perf.wait()
            assert statuses == [b"200"] * BURST, set(statuses)
            hwm = proc_status(relay.proc.pid)["VmHWM"] / 1024
            with open("/proc/%d/stat" % relay.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            tls = fake.connections()
        finally:
            relay.stop()
            fake.close()
        line = ("%s fake: %d notifications answered in %.3f s (direct calibration %.3f s, ratio %.2f; "
                "curl tool %.3f s), %d TLS connection(s), relay peak RSS %.1f MB, relay CPU %.2f s"
                % (name, BURST, elapsed, direct, elapsed / direct, via_curl, tls, hwm, cpu))
        print(line, flush=True)
        summary.append((name, elapsed, direct, tls, hwm))
    ca.close()
    h2, h1 = summary
    print("burst %d @ %d ms: h2 %.3f s on %d TLS connection(s) (goal <= 0.35 s on <= 2); "
          "h1 %.2f x direct (goal <= 1.2)" % (BURST, DELAY * 1000, h2[1], h2[3], h1[1] / h1[2]))


if __name__ == "__main__":
    main()
