"""Parameters kept across reboots: the board process is started again on the
same instance, and its start-up script imports the flash entry (or, when that
fails, the backup file on the card). Power cuts come from the control socket."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, advance_to_prompt, main, run_board  # noqa: E402

BOARD = None

BACKUP = "/fs/microsd/parameters_backup.bson"


class ParamInstance(Instance):
    """One board instance directory; each boot is a new board process on it."""

    def boot(self, commands, timeout=60):
        """Boots with the commands on the console; the exit status and the output."""
        return run_board(BOARD, commands, instance=self.path, args=("--clock=real",), timeout=timeout)

    def flash(self):
        with open(os.path.join(self.path, "flash.bin"), "rb") as f:
            return f.read()


def valid_flash_entry(image):
    """Offset of the entry of the flash sector that is not retired, or None.
    Entries follow one another from the start: a 16-byte header (magic, flag,
    CRC, whole size, token), then the data."""
    offset = 0
    found = None
    while offset + 16 <= len(image) and image[offset:offset + 4] == b"\xc3\x3c\x55\xaa":
        flag = int.from_bytes(image[offset + 4:offset + 6], "little")
        size = int.from_bytes(image[offset + 10:offset + 12], "little")
        if flag & 0xFFFC == 0xA5AC:
            found = offset
        if size < 16:
            break
        offset += size
    return found


def statuses(calls, prefix="param "):
    """The exit status of each call whose line starts with the prefix, by line (the last one wins)."""
    return {line: status for line, status in calls if line.startswith(prefix)}


class ParamPersistenceTest(unittest.TestCase):
    def setUp(self):
        self.inst = ParamInstance()

    def tearDown(self):
        self.inst.cleanup()

    def checks(self, pairs):
        """Console lines comparing each parameter with a value."""
        return "".join("param compare %s %s\n" % (name, value) for name, value in pairs)

    def assert_values(self, calls, pairs):
        got = statuses(calls)
        for name, value in pairs:
            line = "param compare %s %s" % (name, value)
            self.assertEqual(got.get(line), 0, "%s is not %s" % (name, value))

    def test_saved_values_are_kept_across_a_reboot(self):
        rc, out = self.inst.boot("param set COM_DL_LOSS_T 42\nparam set MPC_XY_P 0.35\nparam save\n")
        self.assertEqual(rc, 0, out)
        calls = self.inst.calls()
        # A board that never saved has no flash entry yet.
        self.assertIn(("param import", 1), calls)
        self.assertIn("ERROR [init] param import failed", out)
        self.assertEqual(statuses(calls)["param save"], 0)
        self.assertTrue(os.path.exists(self.inst.card("parameters_backup.bson")))

        rc, out = self.inst.boot(self.checks([("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.35)])
                                 + "param show -q MPC_XY_P\necho\n")
        self.assertEqual(rc, 0, out)
        calls = self.inst.calls()
        self.assertIn(("param import", 0), calls)
        self.assertNotIn("param import failed", out)
        self.assert_values(calls, [("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.35)])
        self.assertIn("0.3500", out)

    def test_reset_all_keeps_the_excluded_parameters(self):
        rc, out = self.inst.boot("param set SYS_AUTOSTART 4001\nparam set RC1_MIN 1001\nparam set RC2_MAX 1900\n"
                                 "param set COM_DL_LOSS_T 42\nparam set MPC_XY_P 0.35\n"
                                 "param reset_all SYS_AUTOSTART RC*\n"
                                 + self.checks([("SYS_AUTOSTART", 4001), ("RC1_MIN", 1001), ("RC2_MAX", 1900),
                                                ("COM_DL_LOSS_T", 10), ("MPC_XY_P", 0.95)])
                                 + "param save\n")
        self.assertEqual(rc, 0, out)
        calls = self.inst.calls()
        self.assert_values(calls, [("SYS_AUTOSTART", 4001), ("RC1_MIN", 1001), ("RC2_MAX", 1900),
                                   ("COM_DL_LOSS_T", 10), ("MPC_XY_P", 0.95)])

        rc, out = self.inst.boot(self.checks([("RC1_MIN", 1001), ("RC2_MAX", 1900), ("COM_DL_LOSS_T", 10),
                                              ("MPC_XY_P", 0.95)]))
        self.assertEqual(rc, 0, out)
        self.assert_values(self.inst.calls(), [("RC1_MIN", 1001), ("RC2_MAX", 1900), ("COM_DL_LOSS_T", 10),
                                               ("MPC_XY_P", 0.95)])

    def test_the_backup_is_imported_when_the_flash_entry_is_corrupted(self):
        rc, out = self.inst.boot("param set COM_DL_LOSS_T 42\nparam set MPC_XY_P 0.35\nparam save\n")
        self.assertEqual(rc, 0, out)
        self.inst.calls()

        # One data byte of the entry changed: its CRC no longer matches. An
        # autosave between the commands (a slow board) may have written an
        # older version first, retired now: the valid one is changed.
        image = bytearray(self.inst.flash())
        entry = valid_flash_entry(image)
        self.assertIsNotNone(entry, "no valid entry in the flash sector")
        image[entry + 20] ^= 0x01
        with open(os.path.join(self.inst.path, "flash.bin"), "wb") as f:
            f.write(image)

        rc, out = self.inst.boot(self.checks([("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.35)])
                                 + "param reset_all\nparam import %s\n" % BACKUP
                                 + self.checks([("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.35)]))
        self.assertEqual(rc, 0, out)
        calls = self.inst.calls()
        self.assertIn(("param import", 1), calls)
        self.assertIn("ERROR [init] param import failed", out)
        self.assertIn("[init] importing from parameter backup", out)
        self.assertIn(("param import %s" % BACKUP, 0), calls)
        self.assert_values(calls, [("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.35)])

    def test_a_backup_temporary_file_left_by_a_power_cut_is_gone_after_the_next_boot(self):
        rc, out = self.inst.boot("param set COM_DL_LOSS_T 42\nparam save\n")
        self.assertEqual(rc, 0, out)
        with open(self.inst.card("parameters_backup.bson.tmp"), "wb") as f:
            f.write(b"\x40\x00\x00\x00\x10COM_")   # a document cut short
        rc, out = self.inst.boot(self.checks([("COM_DL_LOSS_T", 42)]))
        self.assertEqual(rc, 0, out)
        self.assertFalse(os.path.exists(self.inst.card("parameters_backup.bson.tmp")))
        self.assertTrue(os.path.exists(self.inst.card("parameters_backup.bson")))
        self.assert_values(self.inst.calls(), [("COM_DL_LOSS_T", 42)])

    def test_file_names_stay_inside_the_card(self):
        rc, out = self.inst.boot("param set COM_DL_LOSS_T 42\nparam save /fs/microsd/../escaped.bson\n"
                                 "param save /fs/microsd/kept.bson\n")
        self.assertEqual(rc, 0, out)
        self.assertIn("ERROR [param] exporting to '/fs/microsd/../escaped.bson' failed (-13)", out)
        self.assertEqual(statuses(self.inst.calls())["param save /fs/microsd/../escaped.bson"], 1)
        self.assertFalse(os.path.exists(os.path.join(self.inst.path, "escaped.bson")))
        self.assertTrue(os.path.exists(self.inst.card("kept.bson")))


class PowerCutTest(unittest.TestCase):
    """A save cut short by a power loss: the next boot has the old or the new set."""

    def setUp(self):
        self.inst = ParamInstance()

    def tearDown(self):
        self.inst.cleanup()

    def save_with_cut(self, cut):
        process = BoardProcess(BOARD, self.inst.path)
        ctl = process.ctl
        try:
            advance_to_prompt(ctl)
            for line in ("param set COM_DL_LOSS_T 43", "param set MPC_XY_P 0.5"):
                self.assertEqual(ctl("console write %s\\n" % line), "ok")
                ctl("time advance 1000")
            dump = ctl("flash dump")
            self.assertTrue(dump.startswith("ok c33c55aa"), dump[:20])
            self.assertEqual(len(dump), 3 + 2 * 16384)
            self.assertEqual(ctl("flash " + cut), "ok")
            # The cut ends the process, perhaps before these are answered; its
            # exit status tells.
            self.assertIn(ctl.may_end("console write param save\\n"), ("ok", None))
            ctl.may_end("time advance 1000")
        finally:
            ctl.close()
            status = process.wait(timeout=60)
            process.close()
        return status

    def test_a_cut_save_leaves_the_old_or_the_new_set(self):
        old = [("COM_DL_LOSS_T", 42), ("MPC_XY_P", 0.95)]
        new = [("COM_DL_LOSS_T", 43), ("MPC_XY_P", 0.5)]
        cases = [
            ("cut-after 10", old),       # in the new entry's header
            ("cut-after 40", old),       # in its data
            ("cut-after 20000", new),    # written whole, the old one not yet retired
            ("cut-after 1 1", new),      # while the old one is retired
        ]
        for cut, expected in cases:
            with self.subTest(cut=cut):
                for f in ("flash.bin", "trace.log"):
                    if os.path.exists(os.path.join(self.inst.path, f)):
                        os.remove(os.path.join(self.inst.path, f))
                self.inst.restart_calls()
                rc, out = self.inst.boot("param set COM_DL_LOSS_T 42\nparam save\n")
                self.assertEqual(rc, 0, out)
                self.inst.calls()

                self.assertEqual(self.save_with_cut(cut), 0x52)
                self.inst.calls()

                checks = "".join("param compare %s %s\n" % p for p in old + new)
                rc, out = self.inst.boot(checks)
                self.assertEqual(rc, 0, out)
                calls = self.inst.calls()
                self.assertIn(("param import", 0), calls)
                got = statuses(calls)
                for name, value in expected:
                    self.assertEqual(got["param compare %s %s" % (name, value)], 0, "%s: %s" % (cut, name))


if __name__ == "__main__":
    main(globals())
