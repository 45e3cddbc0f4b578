"""The navigator on the emulated board: the start-up script starts it, its
status and verbs answer on the console (a fence file on the card is imported),
and the vehicle commands it answers
itself get their answer from it (unsupported, while the modes that carry them
out are not built)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None
SET_ROI_NONE, GO_AROUND = 197, 191
UNSUPPORTED = 3
ANSWER_US = 300000


class NavigatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = SimulatedBoard(BOARD)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_the_start_up_script_starts_it(self):
        self.assertNotIn("navigator: command not found", self.board.boot_console)
        out = self.board.shell("navigator status")
        self.assertIn("INFO  [navigator] Running", out)
        self.assertIn("Geofence: 0 inclusion, 0 exclusion polygons, 0 inclusion, 0 exclusion circles, 0 total vertices", out)

    def test_verbs(self):
        out = self.board.shell("navigator fencefile")
        self.assertIn("Geofence: cannot open /fs/microsd/etc/geofence.txt", out)
        # A fence file on the card: a square around the field, one vertex in DMS.
        self.board.instance.put_on_card("etc/geofence.txt", "# field\n400 600\n47.1144 8.7522\n"
                                        "DMS 47 7 56.64 8 45 7.92\n47.1324 8.7786\n47.1144 8.7786\n")
        out = self.board.shell("navigator fencefile")
        self.assertIn("Geofence: point: 1, lat 47.13240: lon: 8.75220", out)
        self.assertIn("Geofence imported", out)
        out = self.board.shell("navigator status")
        self.assertIn("Geofence: 1 inclusion, 0 exclusion polygons, 0 inclusion, 0 exclusion circles, 4 total vertices", out)
        self.assertIn("unknown command", self.board.shell("navigator bogus"))

    def test_its_own_commands_are_answered_unsupported(self):
        for number in (SET_ROI_NONE, GO_AROUND):
            sent_at = int(self.board.ctl("time").split()[1])
            request = ("vehicle_command send command=%d target_system=1 target_component=1 source_system=255 "
                       "source_component=190 from_external=1" % number)
            self.assertEqual(self.board.ctl(request), "ok")
            out = self.board.run(ANSWER_US)
            ack = self.board.ctl("vehicle_command ack").split()
            self.assertEqual(ack[0], "ok")
            self.assertEqual(int(ack[1]), number)
            self.assertEqual(int(ack[2]), UNSUPPORTED)
            self.assertGreaterEqual(int(ack[3]), sent_at)
            self.assertIn("command %d not supported yet" % number, out)


if __name__ == "__main__":
    main(globals())
