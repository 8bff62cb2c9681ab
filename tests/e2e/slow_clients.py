# slow_clients.py -- hostile clients over real sockets: heads that never end, bodies that stall, silence
"""Many client sockets driven from one thread: each sends what it is given as fast as the relay
reads it, then waits; the time each one is closed, and the first bytes the relay answered."""

import selectors
import socket
import threading
import time

ONE_MIB_HEAD = b"POST /notify HTTP/1.1\r\nHost: relay\r\nX-Pad: " + b"a" * (1 << 20)


class SlowClients:
    """`sends` is a list of byte strings, one per client; none of them is ever finished.
    Call start(), then closed_after() for each client's close time (None if still open)."""

    def __init__(self, sends, host="127.0.0.1", port=8181):
        self.sends = sends
        self.host, self.port = host, port
        self.opened = None
        self.closed_at = [None] * len(sends)
        self.answers = [b""] * len(sends)
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        sel = selectors.DefaultSelector()
        self.sockets = []
        for i, data in enumerate(self.sends):
            s = socket.create_connection((self.host, self.port), timeout=10)
            s.setblocking(False)
            self.sockets.append(s)
            sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if data else 0), [i, 0])
        self.opened = time.monotonic()
        self._thread = threading.Thread(target=self._run, args=(sel,), daemon=True)
        self._thread.start()
        return self

    def _run(self, sel):
        while not self._stop.is_set() and sel.get_map():
            for key, events in sel.select(timeout=0.05):
                s, state = key.fileobj, key.data
                i, sent = state
                if events & selectors.EVENT_WRITE:
                    try:
                        state[1] += s.send(self.sends[i][sent:sent + 65536])
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._closed(sel, s, i)
                        continue
                    if state[1] >= len(self.sends[i]):
                        sel.modify(s, selectors.EVENT_READ, state)
                if events & selectors.EVENT_READ:
                    try:
                        got = s.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        got = b""
                    if not got:
                        self._closed(sel, s, i)
                    elif len(self.answers[i]) < 4096:
                        self.answers[i] += got

    def _closed(self, sel, s, i):
        self.closed_at[i] = time.monotonic()
        sel.unregister(s)

    def closed_after(self, i):
        return None if self.closed_at[i] is None else self.closed_at[i] - self.opened

    def status(self, i):
        """The status line the relay answered client `i` with, if any."""
        return self.answers[i].split(b"\r\n", 1)[0].decode(errors="replace")

    def wait_all_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and None in self.closed_at:
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for s in self.sockets:
            s.close()


class UnreadAnswers:
    """Clients with a small receive buffer that pipeline `request` for `seconds` and never read
    an answer, so that the relay's answers pile up in its send queues."""

    def __init__(self, count, request, seconds, receive_buffer=4096, host="127.0.0.1", port=8181):
        self.sockets = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.connect((host, port))
            s.setblocking(False)
            self.sockets.append(s)
        self.opened = time.monotonic()
        self._thread = threading.Thread(target=self._send, args=(request * 256, seconds), daemon=True)
        self._thread.start()

    def _send(self, burst, seconds):
        sel = selectors.DefaultSelector()
        for s in self.sockets:
            sel.register(s, selectors.EVENT_WRITE)
        while time.monotonic() - self.opened < seconds:
            for key, _ in sel.select(timeout=0.05):
                try:
                    key.fileobj.send(burst)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(key.fileobj)
        sel.close()

    def close(self):
        self._thread.join()
        for s in self.sockets:
            s.close()


def connections_on_port(port=8181):
    """The relay's own side of every connection to `port` that the kernel still holds, in any
    state but listening and TIME_WAIT (which holds neither a descriptor nor data, and stays a
    minute after each connection the relay closed first), and the bytes queued to send on
    them: [(state, tx_queue)]."""
    held = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] not in ("0A", "06"):
                    held.append((fields[3], int(fields[4].split(":")[0], 16)))
    return held
