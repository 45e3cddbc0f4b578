"""The sensors module and the attitude estimator on the board process at rest:
the start-up script starts both on the default airframe, the IMU vote
chooses one of the board's IMUs, the barometer and magnetometer votes choose
one of the board's barometers and magnetometers, and the attitude estimate is
level and steady with and without the magnetometer.

The board runs on the simulated clock, time granted through the control
socket. Nothing prints a topic from the shell, so the attitude is read from
the estimator's status."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None

LEVEL_RAD = 0.01      # the simulated IMU is mounted level; its noise is small
STEADY_RAD = 0.002    # drift allowed over the steady period
WORLD_ALT_M = 488.0   # the world's default altitude above sea level
ALT_TOLERANCE_M = 5.0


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
        imu_part = out[:out.index("\n\n", out.index("selected accel"))]
        self.assertEqual(imu_part.count("failsafe: NO (0 events)"), 2, out)
        for k in range(len(imus)):
            self.assertEqual(imu_part.count("sensor #%d, prio: 50, state: OK" % k), 2, out)

        # The processing follows the choice.
        self.assertRegex(out, r"\[vehicle_acceleration\] selected sensor: %s, rate: \d+\.\d Hz" % accel.group(1))
        self.assertRegex(out, r"\[vehicle_angular_velocity\] selected sensor: %s, rate: \d+\.\d Hz" % gyro.group(1))
        # The parts come in order, separated by blank lines.
        # SYS_HAS_GPS (1 by default) has the GPS selection run too.
        order = [out.index(s) for s in ("selected gyro", "selected accel", "vehicle_magnetometer: cycle",
                                        "vehicle_air_data: cycle", "[vehicle_acceleration]",
                                        "[vehicle_angular_velocity]", "[vehicle_gps_position]",
                                        "[vehicle_imu]")]
        self.assertEqual(order, sorted(order))
        self.assertIn("\n\n[vehicle_acceleration]", out)

    def test_2a_magnetometer_and_air_data_votes(self):
        # The processors look for new sensors once a second.
        self.advance(1000000)
        out = self.board.shell("sensors status")

        # The magnetometer and air-data votes chose one of the board's sensors
        # and list a calibration per sensor; every sensor is healthy.
        sections = {}
        for name, kind in (("vehicle_magnetometer", "MAG"), ("vehicle_air_data", "BARO")):
            start = out.index("[%s]" % name)
            end = out.index("\n\n", start)
            part = out[start:end]
            sections[kind] = part
            chosen = re.search(r"^\[%s\] selected %s: (\d+) \((\d)\)$" % (name, kind), part, re.M)
            self.assertIsNotNone(chosen, out)
            ids = re.findall(r"^%s (\d+) EN: 1, " % kind, part, re.M)
            self.assertGreaterEqual(len(ids), 1, part)
            self.assertEqual(chosen.group(1), ids[int(chosen.group(2))], part)
            self.assertIn("failsafe: NO (0 events)", part)
            self.assertEqual(len(re.findall(r"^sensor #\d, prio: \d+, state: OK$", part, re.M)), len(ids), part)
            self.assertNotIn("state: OFF", part)

        # The chosen barometer's altitude (its third voted value) is the world's.
        values = re.findall(r"val: +(\S+), lp: +\S+ mean dev: +\S+ RMS: +\S+ conf: +\S+$", sections["BARO"], re.M)
        self.assertGreaterEqual(len(values), 3, sections["BARO"])
        alt = float(values[2])
        self.assertLess(abs(alt - WORLD_ALT_M), ALT_TOLERANCE_M, sections["BARO"])

    def assert_level_and_steady(self):
        first = attitude(self.board.shell("attitude_estimator_q status"))
        self.assertIsNotNone(first, "no attitude after 2 s")
        roll, pitch, yaw = first
        self.assertLess(abs(roll), LEVEL_RAD)
        self.assertLess(abs(pitch), LEVEL_RAD)

        self.advance(5000000)
        later = attitude(self.board.shell("attitude_estimator_q status"))
        for a, b in zip(first, later):
            self.assertLess(abs(a - b), STEADY_RAD, (first, later))

    def test_3_attitude_with_the_magnetometer_is_level_and_steady(self):
        # The default SYS_HAS_MAG 1: vehicle_magnetometer gives the heading.
        self.assertRegex(self.board.shell("param show -q SYS_HAS_MAG"), r"^1(?!\d)")
        self.advance(2000000)
        self.assertNotIn("waiting for sensor data", self.board.shell("attitude_estimator_q status"))
        self.assert_level_and_steady()

    def test_4_attitude_is_level_and_steady(self):
        self.assertIn("SYS_HAS_MAG", self.board.shell("param set SYS_HAS_MAG 0"))
        self.advance(2000000)
        self.assert_level_and_steady()


if __name__ == "__main__":
    main(globals())
