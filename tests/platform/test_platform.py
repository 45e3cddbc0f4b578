"""Platform services through the console: the module verbs, reboot requests
waiting for the shutdown lock, the load report and the console ring.

Timing cases run on the simulated clock, driven through the control socket;
a reboot ends the board process, which the test boots again on the same
instance as the supervisor does."""
import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, advance_to_prompt, console_text, main, run_board  # noqa: E402

BOARD = None
SUPERVISOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_board.sh")

BOOT_TO_BL = 0x4C4F4144
RESET = 0x52
RESET_TO_BL = 0x42


class SimulatedBoard(BoardProcess):
    """A board process on the simulated clock, driven through its control
    socket; its output goes to process.out. Up to the prompt at start."""

    def __init__(self, instance):
        super().__init__(BOARD, instance, log=os.path.join(instance, "process.out"))
        advance_to_prompt(self.ctl, max_steps=1000)

    def request(self, line):
        return self.ctl(line)

    def type(self, line):
        """Types one console line; returns at once (time stands still)."""
        escaped = line.replace("\\", "\\\\")
        assert self.request("console write " + escaped + "\\n") == "ok"

    def read(self):
        reply = self.request("console read")
        assert reply.startswith("ok"), reply
        return console_text(reply)

    def run(self, line, advance_us=100000):
        """Types a line, lets `advance_us` of emulated time pass, returns the console output."""
        self.type(line)
        self.advance(advance_us)
        return self.read()

    def advance(self, us):
        return self.request("time advance %d" % us)


def boot_again(instance, commands=""):
    """The next boot of the instance, as the supervisor starts it; returns (status, output)."""
    return run_board(BOARD, commands, instance=instance)


def backup_register0(instance):
    with open(os.path.join(instance, "rtc_backup.bin"), "rb") as f:
        return struct.unpack("<20I", f.read(80))[0]


class BoardCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Instance()
        self.instance = self.tmp.path
        self.board = SimulatedBoard(self.instance)
        # The timer, the console ring and CPU-load accounting.
        self.assertEqual(self.board.run("test_module setup"), "nsh> ")

    def tearDown(self):
        self.board.close()
        self.tmp.cleanup()


class ModuleVerbsTest(BoardCase):
    def test_start_twice_status_and_stop(self):
        b = self.board
        self.assertEqual(b.run("test_module start"), "nsh> ")
        self.assertIn("ERROR [test_module] Task already running\n", b.run("test_module start"))
        self.assertIn("INFO  [test_module] running\n", b.run("test_module status"))
        self.assertEqual(b.run("test_module stop", 50000), "nsh> ")
        self.assertIn("INFO  [test_module] not running\n", b.run("test_module status"))

    def test_help_is_the_usage_line(self):
        for verb in ("", " help", " -h"):
            self.assertEqual(self.board.run("test_module" + verb),
                             "Usage: test_module See:doc/modules/test_module.md\nnsh> ")

    def test_module_that_never_stops_is_forced_after_the_time_out(self):
        b = self.board
        b.run("test_module start -n")
        b.type("test_module stop")
        # 501 looks, 10 ms apart: still waiting after 5 s.
        b.advance(5000000)
        self.assertNotIn("forcing", b.read())
        b.advance(20000)
        self.assertEqual(b.read(), "ERROR [test_module] timeout, forcing stop\nnsh> ")
        self.assertIn("not running", b.run("test_module status"))
        # Startable again.
        self.assertEqual(b.run("test_module start"), "nsh> ")
        self.assertIn("INFO  [test_module] running\n", b.run("test_module status"))
        self.assertEqual(b.run("test_module stop", 50000), "nsh> ")


class RebootTest(BoardCase):
    def reboot_waits_for_the_lock(self, command, status):
        b = self.board
        b.run("test_module lock")
        b.type(command)
        # The lock holds the reboot off for 5 s...
        b.advance(4900000)
        self.assertTrue(b.alive())
        self.assertIn("still running", b.run("echo still running"))
        # ...and no longer.
        b.advance(200000)
        self.assertEqual(b.wait(), status)
        with open(os.path.join(self.instance, "process.out"), "rb") as f:
            self.assertIn(b"Reboot NOW.", f.read())

    def test_request_from_a_module_waits_for_the_lock(self):
        self.reboot_waits_for_the_lock("test_module reboot", RESET)
        self.assertEqual(backup_register0(self.instance), 0)
        status, out = boot_again(self.instance, "echo second boot\n")
        self.assertEqual(status, 0)
        self.assertIn("second boot\n", out)
        self.assertNotIn("[bootloader] reset mode", out)

    def test_shell_reboot_into_the_boot_loader_waits_for_the_lock(self):
        self.reboot_waits_for_the_lock("reboot -b", RESET_TO_BL)
        self.assertEqual(backup_register0(self.instance), BOOT_TO_BL)
        # The next boot finds the marker, reports it and clears it.
        status, out = boot_again(self.instance, "echo second boot\n")
        self.assertEqual(status, 0)
        self.assertIn("[bootloader] reset mode: boot to boot loader (0x4c4f4144)", out)
        self.assertIn("second boot\n", out)
        self.assertEqual(backup_register0(self.instance), 0)

    def test_delayed_request_without_lock(self):
        b = self.board
        b.run("test_module reboot -d 1000000", 10000)
        b.advance(900000)
        self.assertTrue(b.alive())
        b.advance(200000)
        self.assertEqual(b.wait(), RESET)


class SupervisorTest(unittest.TestCase):
    def test_the_supervisor_boots_the_same_instance_again(self):
        with Instance() as instance:
            inst = instance.path
            build_dir = os.path.dirname(os.path.abspath(BOARD))
            p = subprocess.Popen(["bash", SUPERVISOR, build_dir, "--instance=" + inst], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            chunks = []
            reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: p.stdout.read1(4096), b"")))
            reader.start()
            # Each boot reads the console: it stays open until the second boot has started.
            p.stdin.write(b"echo first boot\nreboot -b\n")
            p.stdin.flush()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and b"[board] reset, booting again" not in b"".join(chunks):
                time.sleep(0.05)
            p.stdin.write(b"echo second boot\n")
            p.stdin.close()
            self.assertEqual(p.wait(timeout=60), 0)
            reader.join()
            out = b"".join(chunks).decode(errors="replace")
            self.assertIn("Reboot NOW.", out)
            self.assertIn("[board] reset, booting again", out)
            self.assertIn("[bootloader] reset mode: boot to boot loader (0x4c4f4144)", out)
            self.assertLess(out.index("first boot\n"), out.index("[board] reset, booting again"))
            self.assertLess(out.index("[board] reset, booting again"), out.index("second boot\n"))


class LoadReportTest(BoardCase):
    TASK_LINE = re.compile(r"^ *(\d+) (.{24}) +\d+ +\d+\.\d{3} +\d+/ *\d+ +\d+ \( *\d+\)  (init|PEND|READY|RUN|inact|w:sem|w:sig) +\d+$")

    def test_report_has_its_header_and_one_line_per_task(self):
        b = self.board
        b.run("test_module start")
        out = b.run("test_module load", 200000)
        lines = out.replace("nsh> ", "").splitlines()
        header = " PID COMMAND                   CPU(ms) CPU(%)  USED/STACK PRIO(BASE) STATE FD"
        self.assertIn(header, lines)
        start = lines.index(header) + 1
        end = next(i for i, l in enumerate(lines) if l.startswith("Processes: "))
        tasks = lines[start:end]
        for line in tasks:
            self.assertRegex(line, self.TASK_LINE)
        names = [self.TASK_LINE.match(l).group(2).rstrip() for l in tasks]
        self.assertEqual(names[:4], ["Idle Task", "hpwork", "lpwork", "init"])
        self.assertIn("test_module", names)
        self.assertRegex(lines[end], r"^Processes: %d total, \d+ running, \d+ sleeping$" % len(tasks))
        self.assertRegex(lines[end + 1], r"^CPU usage: \d+\.\d\d% tasks, \d+\.\d\d% sched, \d+\.\d\d% idle$")
        self.assertRegex(lines[end + 2], r"^DMA Memory: 5120 total, \d+ used \d+ peak$")
        self.assertRegex(lines[end + 3], r"^Uptime: \d+\.\d{3}s total, \d+\.\d{3}s idle$")
        b.run("test_module stop", 50000)


class ConsoleRingTest(BoardCase):
    def test_dmesg_prints_the_console_ring(self):
        b = self.board
        # Written to the ring, shown on the console as it goes.
        self.assertEqual(b.run("echo into the ring > /dev/console_buf"), "into the ring\nnsh> ")
        # The start-up routes standard output through the ring; standard error stays out of it.
        b.run("echo also in the ring")
        b.run("no_such_command")
        ring = b.run("dmesg")
        self.assertIn("Board defaults: /etc/init.d/rc.board_defaults\n", ring)
        self.assertLess(ring.index("into the ring\n"), ring.index("also in the ring\n"))
        self.assertNotIn("no_such_command", ring)
        # After the last line only the shell's prompts.
        tail = ring[ring.index("also in the ring\n") + len("also in the ring\n"):]
        self.assertEqual(tail.replace("nsh> ", ""), "", repr(ring))


if __name__ == "__main__":
    main(globals())
