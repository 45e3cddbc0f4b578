"""Vehicle commands to the commander of the board process at rest, on the
simulated clock, sent as a ground station sends them (a control verb
publishes each `vehicle_command` record and reads back the latest
`vehicle_command_ack`). The board is set up as a user would: an SBUS
receiver on ttyS0 with the sticks centred and the throttle low, its channels
mapped, and the sensors in use calibrated."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None
ICM42688P_TYPE = 0x26   # device type in bits 16-23 of a device id

ARM_DISARM, SET_MODE, SET_HOME, REBOOT, ACTUATOR_TEST = 400, 176, 179, 246, 310
ACCEPTED, TEMPORARILY_REJECTED, DENIED, UNSUPPORTED = 0, 1, 2, 3
CUSTOM_MODE = 1                     # base-mode bit: param2/param3 are main and sub mode
FUNCTION_MOTOR2 = 102
MOTORS = 4                          # outputs 0-3 on the default airframe
DISARMED_NS = 1000000               # the disarmed pulse
ANSWER_US = 300000                  # time given to the commander to answer


class VehicleCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        b = cls.board = SimulatedBoard(BOARD, "ttyS0 = sim:rc:sbus\n")
        accel_id = b.pilot_ready()
        cls.chip = "icm42688p" if (accel_id >> 16) & 0xff == ICM42688P_TYPE else "bmi270"

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def command(self, number, target=1, **params):
        """Sends one command from the ground station and gives the commander
        time to answer: (result of the answer sent since, or None; console
        text meanwhile)."""
        return self.board.vehicle_command(number, target, ANSWER_US, **params)

    def pulses(self):
        """The latest pulse of each motor output, in ns."""
        return [int(self.board.ctl("output last %d" % i).split()[1]) for i in range(MOTORS)]

    def status(self):
        return self.board.shell("commander status")

    def test_0_bad_requests(self):
        for bad in ("vehicle_command", "vehicle_command send param1=1", "vehicle_command send command=400 bogus=1",
                    "vehicle_command send command=400 target_system=256", "vehicle_command send command=x",
                    "vehicle_command send command=400 from_external=2", "output last 8", "output last"):
            self.assertTrue(self.board.ctl(bad).startswith("err "), bad)

    def test_1_arm_in_manual_moves_the_motors_and_disarm_stops_them(self):
        self.assertEqual(self.pulses(), [DISARMED_NS] * MOTORS)
        self.assertEqual(self.command(SET_MODE, param1=CUSTOM_MODE, param2=1)[0], ACCEPTED)
        result, out = self.command(ARM_DISARM, param1=1)
        self.assertEqual(result, ACCEPTED, out)
        self.assertIn("INFO  [commander] Armed by external command", out)
        status = self.status()
        self.assertIn("Arm state: Armed", status)
        self.assertIn("navigation mode: MANUAL\n", status)
        self.assertTrue(all(p > DISARMED_NS for p in self.pulses()), self.pulses())

        result, out = self.command(ARM_DISARM, param1=0)
        self.assertEqual(result, ACCEPTED, out)
        self.assertIn("INFO  [commander] Disarmed by external command", out)
        self.assertIn("Arm state: Standby", self.status())
        self.assertEqual(self.pulses(), [DISARMED_NS] * MOTORS)

    def test_2_a_failing_sensor_refuses_arming(self):
        self.assertEqual(self.command(SET_MODE, param1=CUSTOM_MODE, param2=1)[0], ACCEPTED)
        self.assertEqual(self.board.ctl("chip fault %s fifo-stopped 1" % self.chip), "ok")
        out = self.board.run(4000000)
        self.assertIn("WARN  [health_and_arming_checks] Preflight Fail: No valid data from Accel 0\n", out)
        result, out = self.command(ARM_DISARM, param1=1)
        self.assertEqual(result, TEMPORARILY_REJECTED, out)
        self.assertNotIn("Armed by", out)
        self.assertIn("Arm state: Standby", self.status())
        self.assertEqual(self.pulses(), [DISARMED_NS] * MOTORS)

        self.assertEqual(self.board.ctl("chip fault %s fifo-stopped 0" % self.chip), "ok")
        self.assertNotIn("Preflight Fail", self.board.run(3000000))

    def test_3_set_mode(self):
        # Each navigation state by its main and sub mode, taken as the user's
        # intention while disarmed: no check of the board reports a mode's
        # requirements (attitude, position, mission, offboard signal) unmet
        # yet, so none is refused here.
        states = [("MANUAL", 1, 0), ("ALTCTL", 2, 0), ("POSCTL", 3, 0), ("ACRO", 5, 0), ("OFFBOARD", 6, 0),
                  ("STAB", 7, 0), ("AUTO_MISSION", 4, 4), ("AUTO_TAKEOFF", 4, 2), ("AUTO_LOITER", 4, 3),
                  ("AUTO_RTL", 4, 5), ("AUTO_LAND", 4, 6), ("AUTO_FOLLOW_TARGET", 4, 8), ("AUTO_PRECLAND", 4, 9)]
        for name, main, sub in states:
            with self.subTest(mode=name):
                self.assertEqual(self.command(SET_MODE, param1=CUSTOM_MODE, param2=main, param3=sub)[0], ACCEPTED)
                self.assertIn("user intended navigation mode: %s\n" % name, self.status())

        # Modes this vehicle does not have, and a base mode naming none, change nothing.
        for params, result in (({"param1": CUSTOM_MODE, "param2": 4, "param3": 7}, TEMPORARILY_REJECTED),
                               ({"param1": CUSTOM_MODE, "param2": 9}, UNSUPPORTED),
                               ({"param1": 0}, DENIED)):
            with self.subTest(params=params):
                self.assertEqual(self.command(SET_MODE, **params)[0], result)
                self.assertIn("user intended navigation mode: AUTO_PRECLAND\n", self.status())

        # A command for another system is not answered.
        self.assertIsNone(self.command(SET_MODE, target=7, param1=CUSTOM_MODE, param2=1)[0])
        self.assertIn("user intended navigation mode: AUTO_PRECLAND\n", self.status())
        self.assertEqual(self.command(SET_MODE, param1=CUSTOM_MODE, param2=1)[0], ACCEPTED)

    def test_4_set_home_needs_a_global_position(self):
        # The board has no position estimate yet: home cannot be placed.
        self.assertEqual(self.command(SET_HOME, param1=0, param5=47.4, param6=8.5, param7=400)[0],
                         TEMPORARILY_REJECTED)
        self.assertEqual(self.command(SET_HOME, param1=1)[0], TEMPORARILY_REJECTED)

    def test_5_actuator_test_moves_only_the_named_output(self):
        self.assertEqual(self.command(ACTUATOR_TEST, param1=0.5, param2=1, param5=1000 + FUNCTION_MOTOR2)[0], ACCEPTED)
        self.assertEqual(self.pulses(), [DISARMED_NS, 1500000, DISARMED_NS, DISARMED_NS])
        # The test ends after its time-out.
        self.board.run(1500000)
        self.assertEqual(self.pulses(), [DISARMED_NS] * MOTORS)
        # No output function: nothing moves.
        self.assertEqual(self.command(ACTUATOR_TEST, param1=0.5, param2=1, param5=1000 + 5000)[0], None)
        self.assertEqual(self.pulses(), [DISARMED_NS] * MOTORS)

    def test_6_reboot_boots_the_instance_again(self):
        self.assertEqual(self.command(REBOOT, param1=1)[0], ACCEPTED)
        self.assertEqual(self.board.boot_again(3000000), 0x52)
        self.assertNotIn("ERROR [commander]", self.board.boot_console)
        self.assertIn("Arm state: Standby", self.status())


if __name__ == "__main__":
    main(globals())
