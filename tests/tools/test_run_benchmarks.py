"""The benchmark runner of `make bench`: every program runs, and one failure fails the run."""
import argparse
import os
import stat
import subprocess
import sys
import tempfile
import unittest

RUNNER = None


def program(directory, name, status, executable=True):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho ran-%s\nexit %d\n" % (name, status))
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class RunBenchmarks(unittest.TestCase):
    def test_cases(self):
        # (name, programs as (name, exit status, executable), expected status, programs that ran)
        cases = [
            ("all pass", [("a", 0, True), ("b", 0, True)], 0, ["a", "b"]),
            ("one fails, the rest still run", [("a", 0, True), ("b", 3, True), ("c", 0, True)], 1, ["a", "b", "c"]),
            ("the last fails", [("a", 0, True), ("z", 1, True)], 1, ["a", "z"]),
            ("files that are not programs are left out", [("a", 0, True), ("notes", 1, False)], 0, ["a"]),
            ("nothing to run", [], 1, []),
        ]
        for name, programs, expected, ran in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                for p in programs:
                    program(d, *p)
                r = subprocess.run(["bash", RUNNER, d], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, expected, r.stdout + r.stderr)
                self.assertEqual([l for l in r.stdout.splitlines() if l.startswith("ran-")],
                                 ["ran-" + p for p in ran])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    args, rest = parser.parse_known_args()
    RUNNER = args.runner
    unittest.main(argv=[sys.argv[0]] + rest)
