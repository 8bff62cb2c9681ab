# test_package.py -- the Debian package: its contents, metadata, install, unit and packaged binary
"""The Debian package: its contents and metadata, its unit, and the packaged binary serving."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import relay  # noqa: E402

CPACK_CONFIG = os.environ["CPACK_CONFIG"]
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="deb-")
        subprocess.run(["cpack", "-G", "DEB", "--config", CPACK_CONFIG, "-B", cls.dir],
                       check=True, capture_output=True)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.dir, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb", *args, self.deb], check=True, capture_output=True, text=True).stdout

    def test_contents_modes_and_owners(self):
        files = {}
        for line in self.dpkg_deb("-c").splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        self.assertEqual(files, {
            "./usr/bin/notify-relay": ("-rwxr-xr-x", "root/root"),
            "./usr/bin/notify-relayctl": ("-rwxr-xr-x", "root/root"),
            "./etc/notify-relay/config.json": ("-rw-------", "root/root"),
            "./lib/systemd/system/notify-relay.service": ("-rw-r--r--", "root/root"),
            "./usr/share/doc/notify-relay/copyright": ("-rw-r--r--", "root/root"),
            "./usr/share/doc/notify-relay/README.md": ("-rw-r--r--", "root/root"),
        })

    def test_metadata(self):
        info = self.dpkg_deb("-I")
        self.assertIn("Package: notify-relay", info)
        depends = next(l for l in info.splitlines() if l.strip().startswith("Depends:"))
        for lib in ("libcurl4", "libboost-json1.81.0", "libpq5", "libstdc++6", "ca-certificates"):
            self.assertIn(lib, depends)
        # pugixml is linked into the binary, so the package needs no library of it.
        self.assertNotIn("libpugixml", depends)
        control = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/notify-relay/config.json"])

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_the_packaged_config_queues_in_the_units_state_directory(self):
        tree = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-x", self.deb, tree], check=True)
        with open(os.path.join(tree, "etc", "notify-relay", "config.json")) as f:
            packaged = json.load(f)
        queue = packaged["queue"]
        self.assertEqual((queue["enabled"], queue["path"]), (True, "/var/lib/notify-relay/queue.db"))
        # Rundeck's default format is read as it comes.
        self.assertIs(packaged["rundeck"]["accept_xml"], True)
        with open(os.path.join(SOURCE, "packaging", "notify-relay.service")) as f:
            unit = f.read()
        self.assertIn("StateDirectory=notify-relay\n", unit)
        self.assertIn("\nType=notify\n", unit)

    def test_unit_passes_systemd_analyze_verify(self):
        # The unit as the package installs it.
        tree = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-x", self.deb, tree], check=True)
        unit = os.path.join(tree, "lib", "systemd", "system", "notify-relay.service")
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        score = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                               capture_output=True, text=True)
        overall = score.stdout.strip().splitlines()[-1]
        print("\n" + overall)
        # "→ Overall exposure level for notify-relay.service: 1.1 OK 🙂"
        exposure = float(overall.split("notify-relay.service:")[1].split()[0])
        self.assertLessEqual(exposure, 1.1, overall)

    def test_units_start_check_refuses_a_typo_and_passes_the_packaged_config(self):
        # The unit's ExecStartPre, run as systemd would: in the credentials directory, with the
        # packaged tool in place of /usr/bin.
        tree = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-x", self.deb, tree], check=True)
        with open(os.path.join(tree, "lib", "systemd", "system", "notify-relay.service")) as f:
            pre = [l for l in f.read().splitlines() if l.startswith("ExecStartPre=")]
        self.assertEqual(pre, ["ExecStartPre=/bin/sh -c 'cd \"$CREDENTIALS_DIRECTORY\" && "
                               "exec /usr/bin/notify-relayctl check'"])
        script = pre[0].split("-c '", 1)[1].rstrip("'").replace("/usr/bin/", tree + "/usr/bin/")
        with open(os.path.join(tree, "etc", "notify-relay", "config.json")) as f:
            packaged = json.load(f)
        typo = json.loads(json.dumps(packaged))
        typo["telegram"]["enable"] = True
        for config, status, out in [
                (packaged, 0, "config.json: no findings\n"),
                (typo, 1, 'telegram.enable: unknown key; did you mean "enabled"?\n')]:
            credentials = tempfile.mkdtemp(dir=self.dir)
            with open(os.path.join(credentials, "config.json"), "w") as f:
                json.dump(config, f)
            r = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True,
                               env={"CREDENTIALS_DIRECTORY": credentials, "PATH": "/usr/bin:/bin"})
            self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)

    @unittest.skipIf(shutil.which("apt-get") is None, "apt-get is not installed")
    def test_installs_with_its_dependencies_met(self):
        # apt resolves the package's Depends against this system's packages and lists, and the
        # simulation changes nothing on the machine. dpkg's own dry run would not do: it stops
        # before the configure step, where dependencies are checked.
        r = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends", self.deb],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Inst notify-relay ", r.stdout)
        self.assertIn("Conf notify-relay ", r.stdout)

    def test_unpacked_binary_serves_with_the_packaged_config(self):
        tree = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["dpkg-deb", "-x", self.deb, tree], check=True)
        etc = os.path.join(tree, "etc", "notify-relay")
        log = open(os.path.join(self.dir, "relay.log"), "wb")
        proc = subprocess.Popen([os.path.join(tree, "usr", "bin", "notify-relay")], cwd=etc,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        try:
            relay.wait_listening(proc, lambda: open(log.name, "rb").read())
            r = relay.request("POST", "/notify", relay.fixture("rundeck-success.json"))
            self.assertEqual((r.status, r.body), (200, b"OK\n"))
            r = relay.request("POST", "/notify", relay.fixture("rundeck-success.xml"))
            self.assertEqual((r.status, r.body), (200, b"OK\n"))
        finally:
            proc.kill()
            proc.wait()
            log.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
