# ctl.py -- notify-relayctl run in a directory of its own, as an operator runs it
"""notify-relayctl run in a scratch directory holding a config.json, its output kept."""

import json
import os
import subprocess
import tempfile

CTL = os.environ.get("CTL_BINARY", "build/release/notify-relayctl")


class Ran:
    def __init__(self, proc, workdir):
        self.workdir = workdir
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.lines = proc.stdout.splitlines()


def run_ctl(*args, config=None, workdir=None, env=None, timeout=60):
    """Runs the tool with `args` in `workdir` (made when not given), where `config`, a
    dict or text, is written as config.json first; None writes none."""
    workdir = workdir or tempfile.mkdtemp(prefix="ctl-")
    if config is not None:
        text = config if isinstance(config, str) else json.dumps(config)
        with open(os.path.join(workdir, "config.json"), "w", encoding="utf-8") as f:
            f.write(text)
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([os.path.abspath(CTL), *args], cwd=workdir, capture_output=True,
                          text=True, env=full_env, timeout=timeout)
    return Ran(proc, workdir)
