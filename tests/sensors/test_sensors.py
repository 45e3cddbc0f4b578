"""The sensors module and the attitude estimator on the board process at rest:
the start-up script starts both on the default airframe, the IMU vote
chooses one of the board's IMUs, and the attitude estimate is level and steady.

The board runs on the simulated clock, time granted through the control
socket. Nothing prints a topic from the shell, so the attitude is read from
the estimator's status."""
import argparse
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard  # noqa: E402

BOARD = None

LEVEL_RAD = 0.01      # the simulated IMU is mounted level; its noise is small
STEADY_RAD = 0.002    # drift allowed over the steady period


def attitude(status):
    """(roll, pitch, yaw) from the estimator's status, or None."""
    m = re.search(r"attitude: roll (\S+), pitch (\S+), yaw (\S+) rad", status)
    return tuple(float(v) for v in m.groups()) if m else None


class SensorsAtRestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = SimulatedBoard(BOARD)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def advance(self, us, step_us=100000):
        for _ in range(us // step_us):
            self.board.ctl("time advance %d" % step_us)

    def test_1_startup_script_starts_both(self):
        boot = self.board.boot_console
        self.assertNotIn("sensors: command not found", boot)
        self.assertNotIn("attitude_estimator_q: command not found", boot)
        self.assertNotIn("ERROR [sensors]", boot)
        self.assertNotIn("ERROR [attitude_estimator_q]", boot)

    def test_2_sensors_status_prints_the_vote_and_the_processing(self):
        self.advance(1000000)
        out = self.board.shell("sensors status")
        # One integrator per IMU of the board, in instance order.
        imus = re.findall(r"^\[vehicle_imu\] (\d) - Accel: (\d+), interval: [\d.]+ us \(SD [\d.]+ us\), "
                          r"Gyro: (\d+),", out, re.M)
        self.assertGreaterEqual(len(imus), 1, out)
        self.assertEqual([int(i[0]) for i in imus], list(range(len(imus))))
        accel_ids = [i[1] for i in imus]
        gyro_ids = [i[2] for i in imus]

        # The vote chose one of them, for both kinds, and every sensor is healthy.
        gyro = re.search(r"^selected gyro: (\d+) \((\d)\)$", out, re.M)
        accel = re.search(r"^selected accel: (\d+) \((\d)\)$", out, re.M)
        self.assertIsNotNone(gyro, out)
        self.assertIsNotNone(accel, out)
        self.assertEqual(gyro.group(1), gyro_ids[int(gyro.group(2))])
        self.assertEqual(accel.group(1), accel_ids[int(accel.group(2))])
        self.assertEqual(out.count("failsafe: NO (0 events)"), 2, out)
        for k in range(len(imus)):
            self.assertEqual(out.count("sensor #%d, prio: 50, state: OK" % k), 2, out)

        # The processing follows the choice.
        self.assertRegex(out, r"\[vehicle_acceleration\] selected sensor: %s, rate: \d+\.\d Hz" % accel.group(1))
        self.assertRegex(out, r"\[vehicle_angular_velocity\] selected sensor: %s, rate: \d+\.\d Hz" % gyro.group(1))
        # The parts come in order, separated by blank lines.
        # SYS_HAS_GPS (1 by default) has the GPS selection run too.
        order = [out.index(s) for s in ("selected gyro", "selected accel", "[vehicle_acceleration]",
                                        "[vehicle_angular_velocity]", "[vehicle_gps_position]",
                                        "[vehicle_imu]")]
        self.assertEqual(order, sorted(order))
        self.assertIn("\n\n[vehicle_acceleration]", out)

    def test_3_attitude_is_level_and_steady(self):
        # No magnetometer processing runs yet: with magnetometer fusion on
        # (SYS_HAS_MAG 1) the estimator waits for a heading.
        self.assertIn("waiting for sensor data", self.board.shell("attitude_estimator_q status"))

        self.assertIn("SYS_HAS_MAG", self.board.shell("param set SYS_HAS_MAG 0"))
        self.advance(2000000)
        first = attitude(self.board.shell("attitude_estimator_q status"))
        self.assertIsNotNone(first, "no attitude after 2 s")
        roll, pitch, yaw = first
        self.assertLess(abs(roll), LEVEL_RAD)
        self.assertLess(abs(pitch), LEVEL_RAD)

        self.advance(5000000)
        later = attitude(self.board.shell("attitude_estimator_q status"))
        for a, b in zip(first, later):
            self.assertLess(abs(a - b), STEADY_RAD, (first, later))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--board", required=True)
    args, rest = parser.parse_known_args()
    BOARD = args.board
    unittest.main(argv=[sys.argv[0]] + rest)
