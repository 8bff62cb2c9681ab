# netns.py -- network namespaces of the test's own, each joined to the test's by a veth pair
"""A relay listens on the fixed port 8181, so two relays on one machine need a network
namespace each. A RelayNetwork is one such namespace, kept alive by a holder process
(`unshare --net sleep infinity`) and joined to the test's namespace by a veth pair:

    with RelayNetwork(1) as net:      # 10.77.1.1 on the test's side, 10.77.1.2 in the namespace
        Relay(..., network=net)       # runs the relay through net.wrap(...)
        request("POST", "/notify", body, host=net.relay_address)

Peers the relay should reach (the CONNECT proxy, PostgreSQL) listen on `host_address`
or on 0.0.0.0 in the test's namespace; the namespace's default route goes to the test's
end, so relays in two namespaces may reach a peer at the same address (10.77.1.1, say).
The test's namespace forwards nothing, so nothing goes beyond it.
"""

import os
import subprocess
import time


def _ip(*args, netns_pid=None):
    command = ["ip", *args]
    if netns_pid is not None:
        command = ["nsenter", "--net=/proc/%d/ns/net" % netns_pid, "--"] + command
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace")))


class RelayNetwork:
    """Namespace number `n` (1..254): the test's end of the pair is `host_address`
    (10.77.n.1), the namespace's end `relay_address` (10.77.n.2)."""

    def __init__(self, n):
        self.n = n
        self.host_address = "10.77.%d.1" % n
        self.relay_address = "10.77.%d.2" % n
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        try:
            self._join()
        except BaseException:
            self.close()
            raise

    def _join(self):
        # unshare makes the namespace before it execs sleep; the holder's namespace
        # is its own once /proc shows a different one from ours.
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == ours:
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the namespace holder did not start: %s" % self.holder.returncode)
            time.sleep(0.005)
        pid = self.holder.pid
        outside, inside = "va%d" % self.n, "vb%d" % self.n
        _ip("link", "add", outside, "type", "veth", "peer", "name", inside, "netns", str(pid))
        _ip("addr", "add", self.host_address + "/24", "dev", outside)
        _ip("link", "set", outside, "up")
        _ip("addr", "add", self.relay_address + "/24", "dev", inside, netns_pid=pid)
        _ip("link", "set", inside, "up", netns_pid=pid)
        _ip("link", "set", "lo", "up", netns_pid=pid)
        # Through the test's end every address of the test's namespace is reachable,
        # so that relays in several namespaces can share one address for a peer.
        _ip("route", "add", "default", "via", self.host_address, netns_pid=pid)

    def wrap(self, command):
        """`command` (a list) run in the namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"] + list(command)

    def close(self):
        """Removes the pair and ends the holder by its PID. The pair goes first, by
        hand: the kernel tears a namespace down in the background, and a pair left to
        that could still hold the name when the next network of this number is made."""
        subprocess.run(["ip", "link", "del", "va%d" % self.n], capture_output=True)
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
