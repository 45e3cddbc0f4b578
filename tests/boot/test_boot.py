"""Boots the board with commands on standard input and reads the console."""
import argparse
import subprocess
import sys
import tempfile
import unittest

BOARD = None


def run_board(commands, timeout=60):
    with tempfile.TemporaryDirectory() as inst:
        p = subprocess.run([BOARD, "--instance", inst], input=commands.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")


class BootTest(unittest.TestCase):
    def test_prompt_and_echo(self):
        rc, out = run_board("echo hello\n")
        self.assertEqual(rc, 0)
        self.assertIn("nsh> ", out)
        self.assertIn("hello\n", out)

    def test_unknown_command(self):
        rc, out = run_board("no_such_cmd\necho after\n")
        self.assertIn("command not found", out)
        self.assertIn("after\n", out)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--board", required=True)
    args, rest = ap.parse_known_args()
    BOARD = args.board
    unittest.main(argv=[sys.argv[0]] + rest)
