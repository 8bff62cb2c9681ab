# postgres.py -- a PostgreSQL server of the test's own, in a scratch folder, stopped by its PID
"""A throwaway PostgreSQL 15 server for tests.

The tests run as root, which postgres refuses, so the server runs as an
unprivileged user. It listens on a Unix socket in its own folder and on a free
loopback port, so a system cluster on 5432 (or its socket in
/var/run/postgresql) neither helps nor hinders it.

    with Postgres() as pg:
        pg.url()                     # passfile, over TCP
        pg.url(password=True, via="socket")
        pg.restart()

For relays in network namespaces of their own (netns.py), the server also listens on
the test's end of each pair and lets those networks in by password:

    Postgres(listen=("127.0.0.1", "10.77.1.1", "10.77.2.1"), clients=("10.77.0.0/16",))
    pg.url(host="10.77.1.1")
"""

import atexit
import grp
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import weakref

BIN = "/usr/lib/postgresql/15/bin"
USER = "notify_relay"
DATABASE = "rundeck"
ADMIN = "postgres"


def free_port():
    """A loopback port nothing listens on now. The server binds it a moment
    later; inside a test's own network namespace nothing else races for it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _passfile_field(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


def _end(proc, grace):
    """Fast shutdown of a postmaster, then SIGKILL if it outlasts `grace`."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _as_user(ids, command):
    """`command` as the (uid, gid) `ids`, without root's other groups."""
    return ["setpriv", "--reuid=%d" % ids[0], "--regid=%d" % ids[1], "--clear-groups",
            "--"] + command


_templates = {}


def _template(ids):
    """A data folder fresh from initdb, made once a process for each server
    user and copied for each server: initdb takes seconds, a copy a fraction."""
    if ids in _templates:
        return _templates[ids]
    base = tempfile.mkdtemp(prefix="pg-template-")
    atexit.register(shutil.rmtree, base, True)
    os.chmod(base, 0o755)
    data = os.path.join(base, "data")
    os.mkdir(data, 0o700)
    os.chown(data, *ids)
    password = secrets.token_hex(16)
    pwfile = os.path.join(base, "admin-password")
    with open(os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(password + "\n")
    os.chown(pwfile, *ids)
    command = _as_user(ids, [
        BIN + "/initdb", "-D", data, "-U", ADMIN, "--pwfile=" + pwfile, "--auth=scram-sha-256",
        "-E", "UTF8", "--locale=C", "--no-instructions",
        # --no-sync only skips flushing the new files to disk: a machine crash
        # during a test is no concern, and a server restart is none.
        "--no-sync"])
    try:
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True, cwd=base)
    except subprocess.CalledProcessError as e:
        raise AssertionError("initdb failed: %r" % (e.stdout + e.stderr)) from None
    finally:
        os.unlink(pwfile)
    _templates[ids] = (data, password)
    return _templates[ids]


class Postgres:
    """One server with a role `notify_relay` (password login) owning a database
    `rundeck`. `fsync=False` trades crash safety of the machine for speed; a
    server restart (fast or not) loses nothing either way, but a test about
    durability should leave it on. `run_as` is the (user, group) the server
    runs as. `listen` are the addresses it listens on, each of which must exist
    when it starts; `clients` are networks (CIDR) let in from other addresses than
    loopback, by password (scram-sha-256) like loopback."""

    def __init__(self, fsync=True, run_as=("nobody", "nogroup"), password=None, keep=False,
                 listen=("127.0.0.1",), clients=()):
        started = time.monotonic()
        self.fsync = fsync
        self.keep = keep
        self.listen = tuple(listen)
        self.clients = tuple(clients)
        # Characters that a URI must percent-encode and a passfile must escape,
        # so that every form of the URL is exercised by whoever uses it.
        self.password = password or "pw:%s@/?&%%'\\ \"" % secrets.token_hex(6)
        self._ids = (pwd.getpwnam(run_as[0]).pw_uid, grp.getgrnam(run_as[1]).gr_gid)
        self.dir = tempfile.mkdtemp(prefix="pg-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = os.path.join(self.dir, "run")
        self.passfile = os.path.join(self.dir, "pgpass")
        self.log_path = os.path.join(self.dir, "postgres.log")
        self.port = free_port()
        self.proc = None
        self._finalizer = None
        try:
            self._make_data()
            self.start()
            self._make_role_and_database()
            self._write_passfile()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - started

    # -- set-up ------------------------------------------------------------

    def _make_data(self):
        template, self._admin_password = _template(self._ids)
        # cp -a keeps the server user's ownership and the folder's 0700.
        subprocess.run(["cp", "-a", template, self.data], check=True)
        if self.clients:
            with open(os.path.join(self.data, "pg_hba.conf"), "a") as f:
                f.write("".join("host all all %s scram-sha-256\n" % c for c in self.clients))
        os.mkdir(self.socket_dir, 0o700)
        os.chown(self.socket_dir, *self._ids)

    def _make_role_and_database(self):
        # psql quotes :'password' itself, whatever characters it holds.
        self.psql("CREATE ROLE %s LOGIN PASSWORD :'password';" % USER, database="postgres",
                  variables={"password": self.password})
        self.psql("CREATE DATABASE %s OWNER %s;" % (DATABASE, USER), database="postgres")

    def _write_passfile(self):
        # One line for both ways in: a Unix socket outside libpq's default
        # folder is matched by its path, which "*" covers as well as 127.0.0.1.
        line = "*:%d:%s:%s:%s\n" % (self.port, DATABASE, USER, _passfile_field(self.password))
        with open(os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(line)

    # -- the server process --------------------------------------------------

    def start(self):
        """Starts postgres on the same data, port and socket; waits until it
        accepts connections."""
        assert self.proc is None or self.proc.poll() is not None, "already running"
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(_as_user(self._ids, 
                [BIN + "/postgres", "-D", self.data, "-p", str(self.port),
                 "-c", "listen_addresses=" + ",".join(self.listen), "-c", "unix_socket_directories=" + self.socket_dir,
                 "-c", "fsync=" + ("on" if self.fsync else "off")]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.dir)
        if self._finalizer is not None:
            self._finalizer.detach()
        # Ends the server even when a test forgets to, or fails before its close.
        self._finalizer = weakref.finalize(self, _end, self.proc, 10)
        self._wait_ready()

    def _wait_ready(self, timeout=30):
        # The postmaster notes "ready" in its PID file once it accepts
        # connections (pg_ctl waits on the same line).
        pid_file = os.path.join(self.data, "postmaster.pid")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("postgres exited %s: %s" % (self.proc.returncode, self.log()[-2000:]))
            try:
                with open(pid_file) as f:
                    lines = f.read().split("\n")
                if len(lines) > 7 and lines[0] == str(self.proc.pid) and lines[7].strip() == "ready":
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        raise AssertionError("postgres did not get ready: %s" % self.log()[-2000:])

    def restart(self):
        """Fast shutdown (SIGINT: connections are ended, committed work stays)
        and a start on the same data and port."""
        self.shutdown()
        self.start()

    def shutdown(self, grace=30):
        """Stops the server by its PID, keeping the folder for a later start()."""
        if self.proc is not None:
            _end(self.proc, grace)

    def stop(self):
        """Stops the server and removes its folder (unless `keep`)."""
        self.shutdown(grace=10)
        if self._finalizer is not None:
            self._finalizer.detach()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    # -- reaching it ---------------------------------------------------------

    def url(self, password=False, via="tcp", database=DATABASE, host="127.0.0.1", **params):
        """A libpq URI for `notify_relay`: with the password in it, or with the
        passfile; over TCP to `host` (one of `listen`) or over the Unix socket.
        `params` are added to its query."""
        if password:
            auth = "%s:%s@" % (USER, urllib.parse.quote(self.password, safe=""))
        else:
            auth = USER + "@"
            params.setdefault("passfile", self.passfile)
        if via == "tcp":
            host = "%s:%d" % (host, self.port)
        elif via == "socket":
            host = ""
            params = dict(host=self.socket_dir, port=self.port, **params)
        else:
            raise ValueError("via: tcp or socket, not %r" % via)
        query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
        return "postgresql://%s%s/%s%s" % (auth, host, database, "?" + query if query else "")

    def _psql_command(self, database, variables):
        command = [BIN + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                   "-h", self.socket_dir, "-p", str(self.port), "-U", ADMIN, "-d", database]
        for name, value in (variables or {}).items():
            command += ["-v", "%s=%s" % (name, value)]
        return command

    def session(self, script, database=DATABASE):
        """psql running `script` as the superuser in the background, as a session of its own
        beside the relays'; the caller waits for it (or ends it)."""
        proc = subprocess.Popen(self._psql_command(database, None), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=dict(os.environ, PGPASSWORD=self._admin_password))
        proc.stdin.write(script.encode())
        proc.stdin.close()
        return proc

    def psql(self, script, database=DATABASE, variables=None):
        """Runs SQL as the superuser over the socket; returns psql's unaligned
        rows. `variables` are psql variables, for :'name' in the script."""
        # Script on standard input: psql expands variables there, not in -c.
        done = subprocess.run(self._psql_command(database, variables), input=script.encode(),
                              capture_output=True, env=dict(os.environ, PGPASSWORD=self._admin_password))
        if done.returncode != 0:
            raise AssertionError("psql failed: %s" % done.stderr.decode("utf-8", "replace"))
        return done.stdout.decode()
