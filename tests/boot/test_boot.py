"""Boots the board with commands on standard input and reads the console."""
import os
import signal
import struct
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, advance_to_prompt, main, run_board as boot  # noqa: E402

BOARD = None

BOOT_TO_BL = 0x4C4F4144  # RTC backup register 0 marker: stay in the boot loader


def run_board(commands, timeout=60, instance=None, conf=None, args=()):
    return boot(BOARD, commands, instance=instance, conf=conf, args=args, timeout=timeout)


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
        with Instance() as inst:
            romfs = inst.write_romfs("echo rcS: start-up script\n")
            rc, out = run_board("", instance=inst.path, args=("--romfs", romfs))
        self.assertEqual(rc, 0)
        self.assertLess(out.index("rcS: start-up script\n"), out.index("nsh> "))

    def test_instance_files(self):
        with Instance() as instance:
            inst = instance.path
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
        with Instance() as instance:
            inst = instance.path
            rc, _ = run_board("", instance=inst, conf="sd = absent\n")
            self.assertEqual(rc, 0)
            self.assertFalse(os.path.exists(os.path.join(inst, "sdcard")))

    def test_boot_loader_stub_reports_and_clears_the_reset_mode(self):
        with Instance() as instance:
            inst = instance.path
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
        # Nothing grants time here, so the start-up script is one that needs none.
        with Instance() as inst:
            romfs = inst.write_romfs("echo rcS: start-up script\n")
            rc, out = run_board("echo sim\n", instance=inst.path, args=["--clock=simulated", "--romfs", romfs])
        self.assertEqual(rc, 0)
        self.assertIn("sim\n", out)

    def test_bad_option(self):
        rc, out = run_board("", args=["--clock=fast"])
        self.assertEqual(rc, 2)
        self.assertIn("usage:", out)


class ControlTest(unittest.TestCase):
    """The simulated clock and the console, driven through the control socket."""

    def setUp(self):
        self.instance = Instance()
        self.inst = self.instance.path
        self.process = BoardProcess(BOARD, self.inst)
        self.board = self.process.proc
        self.ctl = self.process.ctl

    def tearDown(self):
        self.process.close()
        self.instance.cleanup()

    def test_socket_is_private(self):
        mode = os.stat(os.path.join(self.inst, "control.sock")).st_mode & 0o777
        self.assertEqual(mode, 0o600)

    def wait_for_prompt(self):
        """The start-up script's drivers wait on the clock: time is granted
        until the prompt shows."""
        return advance_to_prompt(self.ctl)

    def wait_until_quiet(self, quiet_steps=20, step_us=1000, max_steps=5000):
        """Drivers that the start-up script started may still be starting after
        the prompt, and their busy waits move the clock too: time is granted
        until it has moved by the steps alone for `quiet_steps` steps."""
        quiet = 0
        for _ in range(max_steps):
            before = int(self.ctl("time").split()[1])
            after = self.ctl("time advance %d" % step_us)
            quiet = quiet + 1 if after == "ok %d" % (before + step_us) else 0
            if quiet == quiet_steps:
                return
        self.fail("the clock keeps moving by itself")

    def test_time_moves_only_when_advanced(self):
        self.wait_for_prompt()
        self.wait_until_quiet()
        start = int(self.ctl("time").split()[1])
        self.assertEqual(self.ctl("console write usleep 5000\\necho after\\n"), "ok")
        self.assertEqual(self.ctl("time advance 4000"), "ok %d" % (start + 4000))
        self.assertNotIn("after", self.ctl("console read"))
        self.assertEqual(self.ctl("time advance 2000"), "ok %d" % (start + 6000))
        self.assertIn("after\\nnsh> ", self.ctl("console read"))
        self.assertEqual(self.ctl("time run-until %d" % (start + 10000)), "ok %d" % (start + 10000))

    def test_tasks_and_requests(self):
        # Once the boot has finished, every first task is there and waits.
        self.wait_for_prompt()
        tasks = self.ctl("tasks").split()
        self.assertEqual(tasks[0], "ok")
        self.assertIn("1/hpwork/224/w:sem/2048", " ".join(tasks))
        self.assertTrue(any(t.startswith("3/init/100/") for t in tasks))
        self.assertEqual(self.ctl("sd state readonly"), "ok")
        self.assertEqual(self.ctl("sd state broken"), "err unknown card state")
        self.assertEqual(self.ctl("no_such_verb"), "err unknown request")

    def test_pins_are_read_and_inputs_driven(self):
        self.assertEqual(self.ctl("gpio set PA0 1"), "ok")
        self.assertEqual(self.ctl("gpio get PA0"), "ok 1")
        self.assertEqual(self.ctl("gpio set PA0 0"), "ok")
        self.assertEqual(self.ctl("gpio get PA0"), "ok 0")
        for bad in ("gpio get PZ3", "gpio get PA16", "gpio set PA0 2", "gpio get"):
            self.assertTrue(self.ctl(bad).startswith("err usage"), bad)

    def test_reset_ends_the_process_with_0x52(self):
        self.assertEqual(self.ctl("reset"), "ok")
        self.assertEqual(self.board.wait(timeout=30), 0x52)


class TerminalTest(unittest.TestCase):
    """On a terminal the console is raw (the shell echoes) and is restored on exit."""

    def start(self):
        self.instance = Instance()
        self.master, self.slave = os.openpty()
        self.board = subprocess.Popen([BOARD, "--instance", self.instance.path], stdin=self.slave,
                                      stdout=self.slave, stderr=self.slave)

    def read_until(self, text, limit=1 << 16):
        got = b""
        while text.encode() not in got and len(got) < limit:
            chunk = os.read(self.master, 4096)
            if not chunk:
                break
            got += chunk
        return got.decode(errors="replace")

    def finish(self):
        self.board.wait(timeout=30)
        lflag = termios.tcgetattr(self.slave)[3]
        os.close(self.master)
        os.close(self.slave)
        self.instance.cleanup()
        return lflag

    def test_raw_while_running_and_restored_after_exit(self):
        self.start()
        self.read_until("nsh> ")
        self.assertFalse(termios.tcgetattr(self.slave)[3] & termios.ICANON)
        os.write(self.master, b"echo typed\r")
        out = self.read_until("typed\r\nnsh> ")
        self.assertIn("echo typed", out)  # echoed by the shell
        os.write(self.master, b"exit\r")
        lflag = self.finish()
        self.assertEqual(self.board.returncode, 0)
        self.assertTrue(lflag & termios.ICANON)
        self.assertTrue(lflag & termios.ECHO)

    def test_restored_when_terminated(self):
        self.start()
        self.read_until("nsh> ")
        self.board.terminate()
        lflag = self.finish()
        self.assertEqual(self.board.returncode, -signal.SIGTERM)
        self.assertTrue(lflag & termios.ICANON)


if __name__ == "__main__":
    main(globals())
