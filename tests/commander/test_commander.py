"""The commander on the board process at rest, as the start-up script starts
it on the default airframe, on the simulated clock: its status lines, and
the sensor checks judging the board's own sensors: uncalibrated at first,
passing once calibrated, and failing again when an IMU chip stops
delivering data (a fault injected through the control socket)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None
ICM42688P_TYPE = 0x26   # device type in bits 16-23 of a device id


class CommanderAtRestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = SimulatedBoard(BOARD)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_1_started_by_the_start_up_script(self):
        boot = self.board.boot_console
        self.assertNotIn("commander: command not found", boot)
        self.assertNotIn("ERROR [commander]", boot)

    def test_2_status_lines(self):
        self.board.run(500000)
        out = self.board.shell("commander status")
        lines = [
            "INFO  [commander] Arm state: Standby",
            "INFO  [commander] navigation mode: AUTO_LOITER",
            "INFO  [commander] user intended navigation mode: AUTO_LOITER",
            "INFO  [commander] in failsafe: no",
        ]
        at = 0
        for line in lines:
            at = out.find(line + "\n", at)
            self.assertGreaterEqual(at, 0, line + " in order in\n" + out)
        self.assertRegex(out, r"commander: cycle: \d+ events")
        self.assertRegex(out, r"commander: preflight check: \d+ events")
        self.assertIn("unknown command", self.board.shell("commander arm"))

    def test_3_checks_judge_the_board_sensors(self):
        # A new board has no calibrations: the checks say so, once.
        out = self.board.run(3000000)
        for text in ("Preflight Fail: Accel 0 uncalibrated", "Preflight Fail: Gyro 0 uncalibrated",
                     "Preflight Fail: Compass 0 uncalibrated"):
            self.assertEqual(out.count("WARN  [health_and_arming_checks] " + text + "\n"), 1, out)
        self.assertNotIn("missing", out)
        self.assertNotIn("No valid data", out)

        # Calibration slots for the sensors in use (instance 0 of each kind).
        accel_id = self.board.calibrate_sensors()
        out = self.board.run(3000000)
        self.assertNotIn("Preflight Fail", out)

        # The chip behind accelerometer 0 stops delivering: no valid data, once.
        chip = "icm42688p" if (accel_id >> 16) & 0xff == ICM42688P_TYPE else "bmi270"
        self.assertEqual(self.board.ctl("chip fault %s fifo-stopped 1" % chip), "ok")
        out = self.board.run(4000000)
        for text in ("Preflight Fail: No valid data from Accel 0", "Preflight Fail: No valid data from Gyro 0"):
            self.assertEqual(out.count("WARN  [health_and_arming_checks] " + text + "\n"), 1, out)
        self.assertIn("Arm state: Standby", self.board.shell("commander status"))

        self.assertEqual(self.board.ctl("chip fault %s fifo-stopped 0" % chip), "ok")
        self.assertNotIn("Preflight Fail", self.board.run(3000000))

    def test_4_chip_fault_requests(self):
        for bad in ("chip", "chip fault", "chip fault lis3mdl fifo-stopped 1", "chip fault bmi270 fifo-stopped 2",
                    "chip fault bmi270 stuck 1"):
            self.assertTrue(self.board.ctl(bad).startswith("err "), bad)


if __name__ == "__main__":
    main(globals())
