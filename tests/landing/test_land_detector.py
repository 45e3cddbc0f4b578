"""The land detector on the board process, as the start-up script starts it
on the default quadrotor, on the simulated clock. The board is set up as a
user would (an SBUS receiver on ttyS0, its channels mapped, the sensors in
use calibrated) and flown in Manual mode by the sticks alone: the board has
no local position, so the detector sees the thrust only. Raising the throttle
is a take-off; the throttle at its minimum for 8 s and two debounce stages
is a landing, after which the commander disarms, and the flight's time is
added to the total flight time parameters, which a reboot keeps."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main, sticks  # noqa: E402

BOARD = None

ARM_DISARM, SET_MODE, REBOOT = 400, 176, 246
ACCEPTED = 0
CUSTOM_MODE, MANUAL = 1, 1
THROTTLE_LOW, THROTTLE_MID = 1000, 1500
STEP_US = 50000                                     # the detector's cycle
# Without a local position: 8 s at minimum thrust, then maybe landed and
# landed a third of LNDMC_TRIG_TIME (1 s) each, every stage on the 50-ms
# cycle (8.70 s), plus the sticks' way to the thrust and the detector's
# cycle, and the commander's report.
LANDING_US = (8700000, 8900000)
COM_DISARM_LAND_US = 2000000


class LandDetectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = SimulatedBoard(BOARD, "ttyS0 = sim:rc:sbus\n")
        cls.board.pilot_ready()

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def now(self):
        return int(self.board.ctl("time").split()[1])

    def command(self, number, **params):
        result, out = self.board.vehicle_command(number, **params)
        self.assertEqual(result, ACCEPTED, out)
        return out

    def throttle(self, us):
        self.assertEqual(self.board.ctl("rc ttyS0 channels " + sticks(throttle=us)), "ok")

    def run_until(self, text, limit_us):
        """Grants time by the detector's cycle until the console shows `text`;
        the time that took, and the console text meanwhile."""
        start = self.now()
        out = ""
        while text not in out:
            self.assertLess(self.now() - start, limit_us, out)
            out += self.board.run(STEP_US, STEP_US)
        return self.now() - start, out

    def flight_time_us(self):
        def value(name):
            out = self.board.shell("param show -q " + name)
            found = re.match(r"(-?\d+)", out)
            self.assertIsNotNone(found, out)
            return int(found.group(1)) & 0xffffffff
        return (value("LND_FLIGHT_T_HI") << 32) | value("LND_FLIGHT_T_LO")

    def test_a_stick_flight_is_detected_disarmed_after_landing_and_counted_across_a_reboot(self):
        self.assertIn("INFO  [land_detector] running (multicopter)", self.board.shell("land_detector status"))
        self.assertEqual(self.flight_time_us(), 0)

        self.command(SET_MODE, param1=CUSTOM_MODE, param2=MANUAL)
        out = self.command(ARM_DISARM, param1=1)
        self.assertIn("Armed by external command", out)
        self.assertNotIn("Takeoff detected", out)

        # Throttle up: the thrust alone shows the take-off, within a cycle.
        raised = self.now()
        self.throttle(THROTTLE_MID)
        took, out = self.run_until("INFO  [commander] Takeoff detected", 500000)
        self.assertNotIn("Disarmed", out)

        # 20 s in the air, then the throttle at its minimum.
        out = self.board.run(20000000)
        self.assertNotIn("Landing detected", out)
        self.assertNotIn("Disarmed", out)
        lowered = self.now()
        self.throttle(THROTTLE_LOW)
        landing_us, out = self.run_until("INFO  [commander] Landing detected", 12000000)
        self.assertGreaterEqual(landing_us, LANDING_US[0], out)
        self.assertLessEqual(landing_us, LANDING_US[1], out)

        disarm_us, out = self.run_until("INFO  [commander] Disarmed by landing", 3000000)
        self.assertGreaterEqual(disarm_us, COM_DISARM_LAND_US - STEP_US, out)
        self.assertLessEqual(disarm_us, COM_DISARM_LAND_US + 2 * STEP_US, out)
        self.assertIn("Arm state: Standby", self.board.shell("commander status"))

        # From the take-off to the disarm, as the detector saw them on its cycle.
        self.board.run(500000)
        flown = self.flight_time_us()
        expected = lowered + landing_us + disarm_us - raised - took
        self.assertLess(abs(flown - expected), 3 * STEP_US, (flown, expected))

        # The detector followed the selected gyro's IMU status without a word.
        with open(os.path.join(self.board.inst, "console.log"), errors="replace") as f:
            console = f.read()
        self.assertNotIn("WARN  [land_detector]", console)
        self.assertNotIn("ERROR [land_detector]", console)

        # The total is stored: a reboot keeps it.
        self.board.run(2000000)
        self.command(REBOOT, param1=1)
        self.assertEqual(self.board.boot_again(3000000), 0x52)
        self.assertEqual(self.flight_time_us(), flown)


if __name__ == "__main__":
    main(globals())
