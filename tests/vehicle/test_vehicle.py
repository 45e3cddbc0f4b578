"""The simulated vehicle on the board process: a quad on the ground that the
board's own sensors measure. A push from the control interface throws it up;
the IMU feels the push and then free fall, the barometer sees it climb, and
it comes back to rest on the ground. The same instance and seed repeat the
true-state trace exactly; another seed does not. Without a vehicle the
world holds still.

The board runs on the simulated clock, time granted through the control
socket; the motors stay disarmed, so only the push moves the vehicle."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None

QUAD = "vehicle = quad_x\nvehicle.mass = 1.5\n"
PUSH_UP_N = 45.0      # upwards, for PUSH_S: (45 - 1.5 g) / 1.5 = 20.2 m/s^2 up
PUSH_S = 0.5
WORLD_ALT_M = 488.0


def truth(board):
    """The true state as a dict of name -> list of floats."""
    reply = board.ctl("vehicle state")
    assert reply.startswith("ok "), reply
    out = {}
    for item in reply[3:].split():
        key, value = item.split("=")
        out[key] = [float(v) for v in value.split(",")]
    return out


def voted(out, header, axes):
    """The first sensor's voted values in the section that starts at `header`."""
    start = out.index(header)
    end = out.find("\n\n", start)
    part = out[start:end if end >= 0 else len(out)]
    values = re.findall(r"val: +(\S+), lp:", part)
    assert len(values) >= axes, part
    return [float(v) for v in values[:axes]]


class VehicleTest(unittest.TestCase):
    def test_sensors_see_the_vehicle_thrown_up_and_landing(self):
        board = SimulatedBoard(BOARD, QUAD)
        try:
            board.run(2000000)
            t = truth(board)
            self.assertEqual(t["ground"], [1.0])
            self.assertEqual(t["pos"], [0.0, 0.0, 0.0])
            self.assertEqual(len(t["rotors"]), 4)
            out = board.shell("sensors status")
            self.assertAlmostEqual(voted(out, "selected accel", 3)[2], -9.81, delta=0.3)
            ground_alt = voted(out, "[vehicle_air_data]", 3)[2]
            self.assertAlmostEqual(ground_alt, WORLD_ALT_M, delta=3.0)

            self.assertEqual(board.ctl("vehicle push 0 0 %f %f" % (-PUSH_UP_N, PUSH_S)), "ok")
            board.run(300000)
            t = truth(board)
            self.assertEqual(t["ground"], [0.0])
            self.assertLess(t["vel"][2], -4.0)
            # The accelerometer feels the push, -45 N / 1.5 kg on z, less the drag.
            accel = voted(board.shell("sensors status"), "selected accel", 3)
            self.assertAlmostEqual(accel[2], -PUSH_UP_N / 1.5, delta=3.0)

            # Past the push it flies free: near the top the accelerometer reads
            # almost nothing and the barometer has seen the climb.
            board.run(1200000)
            t = truth(board)
            self.assertLess(t["pos"][2], -5.0)
            out = board.shell("sensors status")
            accel = voted(out, "selected accel", 3)
            self.assertLess(abs(accel[2]), 1.5, accel)
            self.assertGreater(voted(out, "[vehicle_air_data]", 3)[2] - ground_alt, 4.0)

            # It falls back and rests on the ground, still.
            board.run(3000000)
            first = truth(board)
            board.run(500000)
            later = truth(board)
            self.assertEqual(later["ground"], [1.0])
            self.assertEqual(later["pos"][2], 0.0)
            self.assertEqual(first["pos"], later["pos"])
            self.assertEqual(later["vel"], [0.0, 0.0, 0.0])
        finally:
            board.close()

    def trace(self, seed):
        board = SimulatedBoard(BOARD, QUAD + "world.seed = %d\n" % seed)
        try:
            # The boot reaches the prompt at a time that may vary a little;
            # from a fixed time on, the trace is the vehicle's alone.
            board.ctl("time run-until 2000000")
            board.ctl("vehicle gusts 3 0.3")
            board.ctl("vehicle push 0 0 %f %f" % (-PUSH_UP_N, PUSH_S))
            states = []
            for k in range(1, 16):
                board.ctl("time run-until %d" % (2000000 + k * 100000))
                states.append(board.ctl("vehicle state"))
            return states
        finally:
            board.close()

    def test_same_seed_same_trace(self):
        a, b, c = self.trace(11), self.trace(11), self.trace(12)
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)

    def test_without_a_vehicle_the_world_holds_still(self):
        board = SimulatedBoard(BOARD, "vehicle.mass = 3\n")
        try:
            self.assertTrue(board.ctl("vehicle state").startswith("err no vehicle"))
            self.assertTrue(board.ctl("vehicle push 0 0 -100 1").startswith("err no vehicle"))
            board.run(1000000)
            accel = voted(board.shell("sensors status"), "selected accel", 3)
            self.assertAlmostEqual(accel[2], -9.81, delta=0.3)
        finally:
            board.close()

    def test_bad_keys_leave_no_vehicle(self):
        board = SimulatedBoard(BOARD, "vehicle = quad_x\nvehicle.mass = heavy\n")
        try:
            self.assertTrue(board.ctl("vehicle state").startswith("err no vehicle"))
        finally:
            board.close()


if __name__ == "__main__":
    main(globals())
