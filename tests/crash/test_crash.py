"""A fault in a task ends the boot with a reset and leaves a crash record;
the next boot reports it, commits it to the card and clears it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, main, run_board  # noqa: E402

BOARD = None

# 1700000000 s is 2023-11-14 22:13:20 UTC.
FAULT_FILE = "fault_2023_11_14_22_13_20.log"

# Only the battery-backed files and the card: the test's own start-up script.
RCS = "crash_test files\nmount -t vfat /dev/mmcsd0 /fs/microsd\n"


class Board:
    """One boot of the board process on the simulated clock; its output goes to a file."""

    def __init__(self, inst, romfs):
        self.out_path = os.path.join(inst, "process.out")
        self.process = BoardProcess(BOARD, inst, args=("--romfs", romfs), log=self.out_path)
        self.proc = self.process.proc
        self.ctl = self.process.ctl
        # Up to the prompt before anything is typed.
        self.ctl("time advance 100000")
        self.ctl("console read")

    def type(self, line):
        """Types a line and returns what the console showed for it."""
        escaped = line.replace("\\", "\\\\").replace("\n", "\\n")
        assert self.ctl("console write " + escaped + "\\n") == "ok"
        self.ctl("time advance 100000")
        reply = self.ctl("console read")
        return reply[3:].replace("\\n", "\n") if reply.startswith("ok ") else ""

    def end(self, request=None):
        if request is not None:
            # The fault ends the process, perhaps before these are answered.
            escaped = request.replace("\n", "\\n")
            self.ctl.may_end("console write " + escaped + "\\n")
            self.ctl.may_end("time advance 1000000")
        else:
            self.ctl("reset")
        rc = self.proc.wait(timeout=60)
        self.process.close()
        with open(self.out_path, errors="replace") as f:
            return rc, f.read()


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.instance = Instance("rtc = fixed:1700000000\n")
        self.inst = self.instance.path
        self.romfs = self.instance.write_romfs(RCS)

    def tearDown(self):
        self.instance.cleanup()

    def test_fault_is_recorded_and_committed_on_the_next_boot(self):
        cases = [
            ("null", "SIGSEGV", " cfsr:0x00000082 hfsr:0x40000000  dfsr:0x00000000  mmfsr:0x00000010"),
            ("divide", "SIGFPE", " cfsr:0x02000000 hfsr:0x40000000  dfsr:0x00000000  mmfsr:0x00000000"),
        ]
        for verb, signal_name, fault_line in cases:
            with self.subTest(verb=verb):
                rc, out = Board(self.inst, self.romfs).end("crash_test " + verb)
                self.assertEqual(rc, 0x52, out)
                self.assertIn("emulation: %s in task crash_test" % signal_name, out)

                board = Board(self.inst, self.romfs)
                self.assertIn("status 0\n", board.type("hardfault_log check\necho status $?"))
                shown = board.type("hardfault_log commit\necho status $?")
                self.assertIn("[hardfault_log] Saving Fault Log file /fs/microsd/" + FAULT_FILE + "\n", shown)
                self.assertIn("[hardfault_log] Fault Log is Armed\n", shown)
                self.assertIn("status 0\n", shown)
                self.assertIn("status 0\n", board.type("hardfault_log reset\necho status $?"))
                self.assertIn("status 1\n", board.type("hardfault_log check\necho status $?"))
                rc, _ = board.end()
                self.assertEqual(rc, 0x52)

                with open(os.path.join(self.inst, "sdcard", FAULT_FILE)) as f:
                    text = f.read()
                os.unlink(os.path.join(self.inst, "sdcard", FAULT_FILE))
                self.assertTrue(text.startswith("[hardfault_log] -- 2023-11-14-22:13:20 Begin Fault Log --\n"))
                self.assertIn(" Type:Hard Fault in file: at line: 0 running task: crash_test\n", text)
                self.assertIn(" Processor registers: from 0x2", text)
                self.assertIn(fault_line, text)
                # Both stacks lie in the board's RAM and hold their stack pointers.
                self.assertIn(" IRQ stack: \n", text)
                self.assertIn(" User stack: \n", text)
                # The task's own 2048 bytes.
                self.assertIn("  size:   0x00000800\n", text)
                self.assertEqual(text.count(" Valid\n"), 2, text[:3000])
                self.assertNotIn("Invalid Stack!", text)
                self.assertIn("Interrupt sp memory region, stack pointer lies within stack\n", text)
                self.assertIn("User sp memory region, stack pointer lies within stack\n", text)
                self.assertTrue(text.endswith("[hardfault_log] -- 2023-11-14-22:13:20 END Fault Log --\n"))

    def test_commands_piped_in_after_a_crash_reach_the_shell(self):
        rc, out = Board(self.inst, self.romfs).end("crash_test null")
        self.assertEqual(rc, 0x52, out)

        # Driven as the README shows: commands on standard input, not a terminal.
        status, shown = run_board(BOARD, "hardfault_log check\necho status $?\n", instance=self.inst,
                                  args=("--romfs", self.romfs))
        self.assertEqual(status, 0, shown)
        self.assertIn("[boot] There is a hard fault logged.", shown)
        self.assertNotIn("Enter B - Continue booting", shown)
        # The record is still pending when the commands run.
        self.assertIn("status 0\n", shown)


if __name__ == "__main__":
    main(globals())
