"""The mission item store on the emulated board: the start-up script starts it
on its file on the SD card, a stored mission survives reboots, and a power cut
during a write leaves the old or the new item."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None
BANK_0 = 2
MISSION_STATE = 4
STORE_SIZE = 62560


def mission_item(lat, lon, alt, nav_cmd=16):
    """A mission item record (56 bytes) at a position."""
    flags = 3 | (1 << 9) | (1 << 10)  # relative altitude frame, relative, autocontinue
    return struct.pack("<ddfffffffHhHHH2x", lat, lon, 0.0, 2.0, 0.0, float("nan"), 0.0, 0.0, alt,
                       nav_cmd, 0, 0, 0, flags)


def mission_state(count, current, bank):
    return struct.pack("<QiHBx", 123456, current, count, bank)


class Store(unittest.TestCase):
    def setUp(self):
        self.board = SimulatedBoard(BOARD)

    def tearDown(self):
        self.board.close()

    def write(self, item, index, record):
        return self.board.shell("dataman_probe write %d %d %s" % (item, index, record.hex()))

    def read(self, item, index):
        out = self.board.shell("dataman_probe read %d %d" % (item, index))
        for line in out.splitlines():
            if line.startswith("read "):
                words = line.split()
                return int(words[1]), bytes.fromhex(words[2]) if len(words) > 2 else b""
        raise AssertionError("no read result: " + out)

    def reboot(self):
        """A reset (answered, or the board ends first), then the next boot."""
        self.assertIn(self.board.ctl.may_end("reset"), ("ok", None))
        self.assertEqual(self.board.boot_again(1000000), 0x52)

    def test_the_start_up_script_starts_the_store_on_its_file(self):
        self.assertIn("INFO  [dataman] data manager file '/fs/microsd/dataman' size is 62560 bytes",
                      self.board.boot_console)
        self.assertEqual(os.path.getsize(os.path.join(self.board.inst, "sdcard", "dataman")), STORE_SIZE)

    def test_a_reboot_keeps_a_stored_mission(self):
        items = [mission_item(47.1 + i * 0.001, 8.7, 20.0 + i) for i in range(3)]
        for i, item in enumerate(items):
            self.assertIn("write 56", self.write(BANK_0, i, item))
        self.assertIn("write 16", self.write(MISSION_STATE, 0, mission_state(3, 1, BANK_0)))
        for _ in range(2):
            self.reboot()
            for i, item in enumerate(items):
                self.assertEqual(self.read(BANK_0, i), (56, item))
            self.assertEqual(self.read(MISSION_STATE, 0), (16, mission_state(3, 1, BANK_0)))
            self.assertEqual(self.read(BANK_0, 3), (0, b""))

    def test_a_power_cut_during_a_write_leaves_the_old_or_the_new_item(self):
        old = mission_item(47.1, 8.7, 20.0)
        new = mission_item(47.2, 8.8, 30.0, nav_cmd=21)
        # The second write of a store write is the slot's own (60 bytes).
        for cut in (0, 1, 4, 30, 59):
            self.assertIn("write 56", self.write(BANK_0, 5, old))
            self.assertEqual(self.board.ctl("sd fault cut %d 1" % cut), "ok")
            self.board.ctl("console write dataman_probe write %d 5 %s\\n" % (BANK_0, new.hex()))
            self.assertEqual(self.board.boot_again(1000000), 0x52, "cut at %d" % cut)
            self.assertEqual(self.read(BANK_0, 5), (56, old), "cut at %d" % cut)
        self.assertIn("write 56", self.write(BANK_0, 5, new))
        self.reboot()
        self.assertEqual(self.read(BANK_0, 5), (56, new))


if __name__ == "__main__":
    main(globals())
