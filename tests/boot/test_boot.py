"""Boots the board with commands on standard input and reads the console."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

BOARD = None

BOOT_TO_BL = 0x4C4F4144  # RTC backup register 0 marker: stay in the boot loader


def run_board(commands, timeout=60, instance=None, conf=None, args=()):
    def run(inst):
        if conf is not None:
            with open(os.path.join(inst, "instance.conf"), "w") as f:
                f.write(conf)
        p = subprocess.run([BOARD, "--instance", inst, *args], input=commands.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")

    if instance is not None:
        return run(instance)
    with tempfile.TemporaryDirectory() as inst:
        return run(inst)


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

    def test_startup_script_runs_before_the_prompt(self):
        rc, out = run_board("")
        self.assertEqual(rc, 0)
        self.assertLess(out.index("rcS: start-up script\n"), out.index("nsh> "))

    def test_instance_files(self):
        with tempfile.TemporaryDirectory() as inst:
            rc, out = run_board("echo logged\n", instance=inst)
            self.assertEqual(rc, 0)
            self.assertTrue(os.path.isdir(os.path.join(inst, "sdcard")))
            self.assertEqual(os.path.getsize(os.path.join(inst, "rtc_backup.bin")), 80)
            with open(os.path.join(inst, "console.log")) as f:
                self.assertIn("logged\n", f.read())

    def test_unknown_configuration_key_is_reported(self):
        rc, out = run_board("", conf="# comment\nclock = real\nno_such_key = 1\n")
        self.assertEqual(rc, 0)
        self.assertIn('unknown key "no_such_key" ignored', out)

    def test_absent_card_makes_no_card_directory(self):
        with tempfile.TemporaryDirectory() as inst:
            rc, _ = run_board("", instance=inst, conf="sd = absent\n")
            self.assertEqual(rc, 0)
            self.assertFalse(os.path.exists(os.path.join(inst, "sdcard")))

    def test_boot_loader_stub_reports_and_clears_the_reset_mode(self):
        with tempfile.TemporaryDirectory() as inst:
            regs = [BOOT_TO_BL] + [0] * 18 + [7]
            path = os.path.join(inst, "rtc_backup.bin")
            with open(path, "wb") as f:
                f.write(struct.pack("<20I", *regs))
            rc, out = run_board("", instance=inst)
            self.assertEqual(rc, 0)
            self.assertIn("[bootloader] reset mode: boot to boot loader (0x4c4f4144)", out)
            with open(path, "rb") as f:
                after = struct.unpack("<20I", f.read())
            self.assertEqual(after[0], 0)
            self.assertEqual(after[19], 7)

    def test_simulated_clock_boots_to_the_prompt(self):
        rc, out = run_board("echo sim\n", args=["--clock=simulated"])
        self.assertEqual(rc, 0)
        self.assertIn("sim\n", out)

    def test_bad_option(self):
        rc, out = run_board("", args=["--clock=fast"])
        self.assertEqual(rc, 2)
        self.assertIn("usage:", out)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--board", required=True)
    args, rest = ap.parse_known_args()
    BOARD = args.board
    unittest.main(argv=[sys.argv[0]] + rest)
