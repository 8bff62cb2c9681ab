"""Reading the failure fixture as XML beside reading its JSON twin: builds the
bench_read_formats target of the release build and runs it, pinned to one CPU, a few
times; prints each run's figures and one summary line with the median ratio."""

import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
BINARY = os.path.join(ROOT, "build", "release", "bench_read_formats")
RUNS = int(os.environ.get("RUNS", "3"))
ROUNDS = os.environ.get("ROUNDS", "15")
READS = os.environ.get("READS", "20000")


def main():
    subprocess.run(["cmake", "--build", "--preset", "release", "-j4", "--target", "bench_read_formats"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    ratios = []
    for run in range(RUNS):
        out = subprocess.run(["taskset", "-c", "1", BINARY, os.path.join(FIXTURES, "rundeck-failure.json"),
                              os.path.join(FIXTURES, "rundeck-failure.xml"), ROUNDS, READS],
                             check=True, capture_output=True, text=True).stdout
        print("run %d:\n%s" % (run + 1, out.rstrip()))
        ratios.append(float(re.search(r"xml/json: ([0-9.]+)x", out).group(1)))
    ratios.sort()
    print("summary: reading the failure fixture as XML costs %.2fx reading it as JSON "
          "(median of %d runs; goal at most 1.5x)" % (ratios[len(ratios) // 2], RUNS))


if __name__ == "__main__":
    sys.exit(main())
