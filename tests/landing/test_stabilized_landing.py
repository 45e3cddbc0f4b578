"""A landing of the flying simulated quad in stabilized mode, on the board
process on the simulated clock: armed by the gesture, it lifts off, climbs,
hovers and comes down on the throttle stick; at touchdown the pilot closes
the throttle. The board has no local position, so the land detector decides
on the thrust alone: 8 s at minimum thrust, then maybe landed and landed a
third of LNDMC_TRIG_TIME (1 s) each, every stage on the detector's 50-ms
cycle. The commander reports the landing and disarms COM_DISARM_LAND (2 s)
later. Nothing in the air is taken for a landing.

The measured times are printed to standard error."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import main  # noqa: E402
from stabilized_flight import MID, Pilot, stabilized_quad  # noqa: E402

BOARD = None

STEP_US = 50000                          # the detector's cycle
# From the throttle closed at touchdown to "Landing detected": 8 s + 2/3 s
# rounded up to the cycle (8.70 s), plus the sticks' way to the thrust and
# the detector's cycle, and the commander's report.
LANDING_US = (8700000, 8900000)
COM_DISARM_LAND_US = 2000000
HOVER_US = 10000000
DESCENT = 1450                           # throttle stick, us: a slow sink
PREFLIGHT_DISARM_S = 60                  # COM_DISARM_PRFLT, longer than the flight


def figure(text):
    sys.stderr.write("landing figure: %s\n" % text)


class StabilizedLandingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = stabilized_quad(BOARD, params=(("COM_DISARM_PRFLT", PREFLIGHT_DISARM_S),))
        cls.pilot = Pilot(cls.board)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def until(self, text, limit_us):
        """Flies on by the detector's cycle until the console shows `text`;
        the time that took in us and the true states meanwhile."""
        start = len(self.pilot.console)
        states = []
        while text not in self.pilot.console[start:]:
            self.assertLess(len(states) * STEP_US, limit_us, self.pilot.console[start:])
            states += self.pilot.fly(STEP_US, STEP_US)
        return len(states) * STEP_US, states

    def test_a_landing_in_stabilized_mode_is_detected_and_disarms(self):
        pilot = self.pilot
        pilot.arm_by_gesture()
        self.assertIn("Armed by RC", pilot.console)
        self.assertIn("Arm state: Armed", pilot.status())

        # Lift-off: the detector sees the thrust rise.
        pilot.sticks(throttle=1600)
        climb = pilot.fly(1500000)
        self.assertFalse(climb[-1].on_ground)
        self.assertLess(climb[-1].pos[2], -2.0)
        self.assertIn("Takeoff detected", pilot.console)
        pilot.stop_climb()

        # Hovering at the mid stick is flight, not a landing.
        pilot.sticks(throttle=MID)
        hover = pilot.fly(HOVER_US, STEP_US)
        self.assertFalse(any(s.on_ground for s in hover))
        self.assertLess(max(s.pos[2] for s in hover), -2.0)

        # Down a little below the hover stick to touchdown, still no landing decided.
        pilot.sticks(throttle=DESCENT)
        descent = []
        while not descent or not descent[-1].on_ground:
            self.assertLess(len(descent), 1500, "no touchdown")
            descent += pilot.fly(20000, 20000)
        touchdown_t, sink = descent[-1].t, descent[-2].vel[2]
        self.assertNotIn("Landing detected", pilot.console)
        self.assertNotIn("Disarmed", pilot.console)
        self.assertIn("Arm state: Armed", pilot.status())

        # Throttle closed at touchdown: landed after the no-position time ...
        pilot.sticks()
        landing_us, ground = self.until("INFO  [commander] Landing detected", 12000000)
        self.assertGreaterEqual(landing_us, LANDING_US[0], pilot.console)
        self.assertLessEqual(landing_us, LANDING_US[1], pilot.console)

        # ... and disarmed by landing COM_DISARM_LAND later.
        disarm_us, rest = self.until("INFO  [commander] Disarmed by landing", 3000000)
        self.assertGreaterEqual(disarm_us, COM_DISARM_LAND_US - STEP_US)
        self.assertLessEqual(disarm_us, COM_DISARM_LAND_US + 2 * STEP_US)
        self.assertNotIn("auto preflight disarming", pilot.console)
        self.assertIn("Arm state: Standby", pilot.status())

        # It sat still on the ground all the while.
        self.assertTrue(all(s.on_ground and s.pos[2] == 0.0 for s in ground + rest))
        self.assertEqual(pilot.console.count("Landing detected"), 1)
        figure("touchdown at %.2f s at %.2f m/s; landing detected %.2f s later, disarmed %.2f s after that"
               % (touchdown_t, sink, landing_us / 1e6, disarm_us / 1e6))


if __name__ == "__main__":
    main(globals())
