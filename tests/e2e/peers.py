# peers.py -- fake peers for delivery tests: a test CA, nginx Bot APIs, a CONNECT proxy, a scripted TLS fake
"""Fake peers for delivery tests: a test CA, an nginx Bot API, a CONNECT proxy and a scripted TLS fake.

Everything listens on loopback inside the test's own network namespace.
"""

import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

BOT_HOST = "api.telegram.org"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("nothing listens on %d" % port)


class TestCA:
    """A throw-away CA, and leaf certificates it (or a stranger CA) signs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ca-")
        self.cert = self._ca("ca")
        self._ca("stranger")
        # A directory of hashed certificates, as SSL_CERT_DIR expects, holding only the CA.
        self.trust_dir = os.path.join(self.dir, "trusted")
        os.mkdir(self.trust_dir)
        shutil.copy(self.cert, self.trust_dir)
        subprocess.run(["openssl", "rehash", self.trust_dir], check=True, capture_output=True)

    def _run(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def _ca(self, name):
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name)
        return os.path.join(self.dir, name + ".pem")

    def leaf(self, host, signer="ca"):
        """Returns (cert, key) paths for `host`, signed by `signer`."""
        name = "%s-%s" % (host, signer)
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % host)
        self._run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + host)
        self._run("x509", "-req", "-in", name + ".csr", "-CA", signer + ".pem", "-CAkey", signer + ".key",
                  "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", ext)
        return os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """One nginx process in a scratch directory: a single worker, no daemon, its
    logs and temporary files kept in that directory. `http` is the body of the
    http block; it may use %(dir)s for the directory."""

    def __init__(self, http, ports, prefix="nginx-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        conf = """
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 16000; }
http {
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  keepalive_requests 10000000;
""" % {"dir": self.dir} + http.replace("%(dir)s", self.dir) + "\n}\n"
        conf_path = os.path.join(self.dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(["nginx", "-c", conf_path, "-p", self.dir], stderr=self.stderr)
        try:
            for port in ports:
                wait_port(port)
        except AssertionError:
            self.close()
            raise

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.stderr.close()
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            problems = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.proc.returncode not in (0, -9):
            raise AssertionError("nginx failed: %r" % problems)


CANNED = (200, 204, 401, 418, 429, 500, 502)


class NginxBotApi(Nginx):
    """nginx serving canned answers on two TLS ports, one HTTP/2, one HTTP/1.1 only.

    The status is chosen by the bot token: /bot401.../sendMessage answers 401.
    """

    def __init__(self, cert, key):
        self.h2_port, self.h1_port = free_port(), free_port()
        locations = "".join(
            "    location ~ ^/bot%d[^/]*/sendMessage$ { return %d '{\"ok\":%s}'; }\n"
            % (code, code, "true" if code == 200 else "false") for code in CANNED)
        server = """
  server {
    listen 127.0.0.1:%%d ssl%%s;
    ssl_certificate %s;
    ssl_certificate_key %s;
%s  }
""" % (cert, key, locations)
        http = """
  log_format fake '$connection $server_port $server_protocol $request_method $uri $status';
  access_log %(dir)s/access.log fake;
  http2_max_concurrent_streams 512;
""" + server % (self.h2_port, " http2") + server % (self.h1_port, "")
        super().__init__(http, (self.h2_port, self.h1_port))
        self.access_log = os.path.join(self.dir, "access.log")

    def requests(self):
        """Access log lines as (connection, port, protocol, method, uri, status)."""
        time.sleep(0.1)  # nginx writes the line once the request ends
        with open(self.access_log) as f:
            return [tuple(line.split()) for line in f if line.strip()]


def _pipe(a, b):
    try:
        socks = [a, b]
        while True:
            readable, _, _ = select.select(socks, [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


def _listen(handle, address="127.0.0.1"):
    """A listener on `address` (loopback unless told) that gives each connection to
    `handle` in a thread of its own, until it is closed."""
    server = socket.create_server((address, 0))

    def accept_each():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_each, daemon=True).start()
    return server


class ConnectProxy:
    """An HTTP CONNECT proxy that sends every tunnel for api.telegram.org:443 to `backend`.

    It listens on loopback, or on `address` (say "0.0.0.0", for relays in network
    namespaces of their own, which reach it at their pair's host address: url_at)."""

    def __init__(self, address="127.0.0.1"):
        self.backend = None
        self.tunnels = []  # the CONNECT targets, in order
        self.lock = threading.Lock()
        self.server = _listen(self._tunnel, address)
        self.port = self.server.getsockname()[1]
        self.url = self.url_at("127.0.0.1")

    def url_at(self, host):
        """The proxy's URL for a client that reaches it at `host`."""
        return "http://%s:%d" % (host, self.port)

    def _tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                client.close()
                return
            head += data
        target = head.split(b" ")[1].decode()
        with self.lock:
            self.tunnels.append(target)
        if target != "%s:443" % BOT_HOST or self.backend is None:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        try:
            upstream = socket.create_connection(self.backend)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        _pipe(client, upstream)

    def close(self):
        self.server.close()


class ScriptedFake:
    """A TLS HTTP/1.1 server that records each request's exact bytes and answers by script.

    `script(request_number, method, path) -> bytes of the whole answer, or None to hang`.
    """

    def __init__(self, cert, key, script):
        self.script = script
        self.requests = []  # raw bytes of each request, head and body
        self.connections = 0
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.lock = threading.Lock()
        self.hung = []
        self.server = _listen(self._connection)
        self.port = self.server.getsockname()[1]

    def _connection(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, rest = buf.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(rest) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    rest += data
                body, buf = rest[:length], rest[length:]
                with self.lock:
                    self.requests.append(head + b"\r\n\r\n" + body)
                    n = len(self.requests)
                method, path = head.split(b" ")[:2]
                answer = self.script(n, method.decode(), path.decode())
                if answer is None:
                    self.hung.append(conn)
                    return
                conn.sendall(answer)
        except (ssl.SSLError, OSError):
            pass

    def close(self):
        self.server.close()
