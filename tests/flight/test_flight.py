"""The simulated quad flown by the whole firmware on the board process, on
the simulated clock, by a pilot on the simulated SBUS receiver: armed with
the arming gesture in stabilized mode it lifts off and climbs, holds its
altitude and attitude at the hover stick, follows a 30 degree roll step,
turns at the configured yaw rate on full yaw stick, rejects a gust and lands;
the commander's auto-disarm ends the flight on the ground. The flight is one
sequence: each test flies on from where the one before left the vehicle.
Two boards with the same instance and seed, flown with the same sticks at
the same simulated times, give the same true-state trace.

Stabilized mode gives the throttle stick as thrust, through the hover thrust
at mid stick, so the altitude holds only as far as that matches the quad's
own hover throttle. The attitude comes from the attitude estimator alone (no
velocity aiding): in a sustained bank the accelerating vehicle's specific
force pulls the estimate towards level, so the true roll keeps growing a few
degrees per second past the step; the step is judged over its first 0.5 s.

The measured figures are printed to standard error."""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import main  # noqa: E402
from stabilized_flight import HIGH, LOW, MID, Pilot, Sample, move, stabilized_quad  # noqa: E402

BOARD = None

DISARMED_NS = 1000000                    # the motors' disarmed pulse
TILT_MAX_DEG = 30.0                      # MPC_MAN_TILT_MAX: full roll stick
YAW_RATE_DEG_S = 150.0                   # MPC_MAN_Y_MAX: full yaw stick
PREFLIGHT_DISARM_S = 60                  # COM_DISARM_PRFLT, longer than the flight

# Stated bounds.
HOVER_ALT_BOUND_M = 2.0                  # altitude change over 10 s at the hover stick
LEVEL_BOUND_DEG = 2.0                    # roll and pitch while hovering
STEP_RISE_MAX_S = 0.3                    # 10 % to 90 % of the step
STEP_OVERSHOOT_MAX = 0.10                # peak past the commanded angle, of the step
STEP_BAND_DEG = 3.0                      # settled: within 10 % of the step ...
STEP_SETTLE_MAX_S = 0.4                  # ... from this time on
YAW_RATE_TOLERANCE = 0.05                # mean and peak rate against the configured one
GUST_MOMENT_NM = 1.0                     # about the roll axis ...
GUST_S = 0.1                             # ... for this long
GUST_RECOVERY_MAX_S = 0.5                # back within LEVEL_BOUND_DEG of the attitude before


def figure(text):
    sys.stderr.write("flight figure: %s\n" % text)


class FlightTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = stabilized_quad(BOARD, params=(("MPC_MAN_TILT_MAX", TILT_MAX_DEG),
                                                   ("COM_DISARM_PRFLT", PREFLIGHT_DISARM_S)))
        cls.pilot = Pilot(cls.board)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def sticks(self, roll=MID, pitch=MID, throttle=LOW, yaw=MID):
        self.pilot.sticks(roll, pitch, throttle, yaw)

    def state(self):
        return self.pilot.state()

    def fly(self, us, step_us=20000):
        return self.pilot.fly(us, step_us)

    def status(self):
        return self.pilot.status()

    @property
    def console(self):
        return self.pilot.console

    def assertLevel(self, samples, bound=LEVEL_BOUND_DEG):
        worst = max(max(abs(s.roll), abs(s.pitch)) for s in samples)
        self.assertLess(worst, bound)
        return worst

    def test_1_armed_by_the_gesture_it_lifts_off_and_climbs(self):
        self.pilot.arm_by_gesture()
        self.assertIn("Armed by RC", self.console)
        status = self.status()
        self.assertIn("Arm state: Armed", status)
        self.assertIn("navigation mode: STAB\n", status)
        self.assertIn("in failsafe: no", status)
        self.assertTrue(self.state().on_ground)

        self.sticks(throttle=1600)
        climb = self.fly(1500000)
        end = climb[-1]
        self.assertFalse(end.on_ground)
        self.assertLess(end.pos[2], -2.0)
        self.assertLess(end.vel[2], -3.0)
        self.assertLevel(climb)
        figure("climb at 60 %% throttle: %.1f m in 1.5 s, %.1f m/s" % (-end.pos[2], -end.vel[2]))

        self.assertGreater(self.pilot.stop_climb(), -0.05)

    def test_2_at_the_hover_stick_it_holds_altitude_and_stays_level(self):
        self.sticks(throttle=MID)
        start = self.state()
        hover = self.fly(10000000, 50000)
        drift = max(abs(s.pos[2] - start.pos[2]) for s in hover)
        self.assertLess(drift, HOVER_ALT_BOUND_M)
        worst = self.assertLevel(hover)
        self.assertFalse(any(s.on_ground for s in hover))
        figure("hover 10 s: altitude within %.2f m, roll and pitch within %.2f deg" % (drift, worst))

    def test_3_a_30_degree_roll_step(self):
        before = self.state()
        self.sticks(roll=HIGH, throttle=MID)
        step = self.fly(500000, 10000)
        self.sticks(throttle=MID)
        t0 = before.t
        final = TILT_MAX_DEG

        def first_at(level):
            return next(s.t - t0 for s in step if s.roll >= level)

        rise = first_at(0.9 * final) - first_at(0.1 * final)
        peak = max(s.roll for s in step)
        outside = [s.t - t0 for s in step if abs(s.roll - final) > STEP_BAND_DEG]
        settle = outside[-1] if outside else 0.0
        self.assertLess(rise, STEP_RISE_MAX_S)
        self.assertLess((peak - final) / final, STEP_OVERSHOOT_MAX)
        self.assertLess(settle, STEP_SETTLE_MAX_S)
        self.assertLess(max(abs(s.pitch) for s in step), 3.0)
        figure("roll step 30 deg: rise %.3f s, overshoot %.1f %%, settled (3 deg) after %.3f s"
               % (rise, 100 * max(0.0, peak - final) / final, settle))

        # Released, it comes back towards level; the estimate settles again.
        back = self.fly(6000000, 50000)
        self.assertLess(abs(back[-1].roll), 4.0)

    def test_4_full_yaw_stick_turns_at_the_configured_rate(self):
        self.sticks(throttle=MID, yaw=HIGH)
        turn = self.fly(3000000)
        self.sticks(throttle=MID)
        # The rate is taken from the heading after the first second.
        window = [s for s in turn if s.t - turn[0].t >= 1.0]
        turned = 0.0
        for a, b in zip(window, window[1:]):
            turned += (b.yaw - a.yaw + 180.0) % 360.0 - 180.0
        rate = turned / (window[-1].t - window[0].t)
        self.assertLess(abs(rate - YAW_RATE_DEG_S) / YAW_RATE_DEG_S, YAW_RATE_TOLERANCE)
        self.assertLevel(turn, 5.0)
        # The heading passes +-180 deg in the window; the body rate stays at
        # the configured one there as everywhere past the start of the turn.
        self.assertTrue(any(a.yaw > 90.0 and b.yaw < -90.0 for a, b in zip(window, window[1:])))
        peak = max(math.degrees(s.rates[2]) for s in window)
        self.assertLess((peak - YAW_RATE_DEG_S) / YAW_RATE_DEG_S, YAW_RATE_TOLERANCE)
        onset = max(math.degrees(s.rates[2]) for s in turn)
        figure("full yaw stick: %.1f deg/s (configured %.0f), peak %.1f deg/s after the first second "
               "(through +-180 deg), %.1f deg/s at the start of the turn" % (rate, YAW_RATE_DEG_S, peak, onset))
        self.fly(5000000, 50000)

    def test_5_a_gust_is_rejected(self):
        self.sticks(throttle=MID)
        before = self.state()
        self.assertLevel([before], 3.0)
        self.assertEqual(self.board.ctl("vehicle push 0 0 0 %g %g 0 0" % (GUST_S, GUST_MOMENT_NM)), "ok")
        after = self.fly(2000000, 10000)

        def off(s):
            return max(abs(s.roll - before.roll), abs(s.pitch - before.pitch))

        peak = max(off(s) for s in after)
        self.assertGreater(peak, 2 * LEVEL_BOUND_DEG)   # the gust did tip it
        outside = [s.t - before.t for s in after if off(s) >= LEVEL_BOUND_DEG]
        recovery = outside[-1]
        self.assertLess(recovery, GUST_RECOVERY_MAX_S)
        figure("gust of %.1f N m for %.1f s: peak %.1f deg off, back within %.0f deg after %.2f s"
               % (GUST_MOMENT_NM, GUST_S, peak, LEVEL_BOUND_DEG, recovery))

    def test_6_throttle_down_it_lands_and_auto_disarm_ends_the_flight(self):
        self.sticks(throttle=1250)
        for _ in range(300):
            if self.fly(100000)[-1].on_ground:
                break
        landed = self.state()
        self.assertTrue(landed.on_ground)
        self.assertIn("Arm state: Armed", self.status())
        self.assertNotIn("Disarmed", self.console)

        # Throttle closed on the ground: the commander disarms some time
        # after the landing was detected; until then the vehicle stays put.
        self.sticks()
        for _ in range(PREFLIGHT_DISARM_S):
            rest = self.fly(1000000, 100000)
            if "Disarmed by" in self.console:
                break
        self.assertIn("Landing detected", self.console)
        self.assertIn("Disarmed by landing", self.console)
        self.assertIn("Arm state: Standby", self.status())
        self.assertTrue(all(s.on_ground and s.pos[2] == 0.0 for s in rest))
        self.assertEqual([int(self.board.ctl("output last %d" % i).split()[1]) for i in range(4)],
                         [DISARMED_NS] * 4)
        figure("landed at %.1f s, disarmed on the ground" % landed.t)


class DeterminismTest(unittest.TestCase):
    # From the arming gesture on (us after ARM_AT_US): the sticks.
    ARM_AT_US = 10000000
    SCHEDULE = [(1500000, dict()), (2000000, dict(throttle=1650)), (3500000, dict(throttle=MID, roll=1800)),
                (4000000, dict(throttle=MID, yaw=1900)), (5000000, dict(throttle=MID))]
    TRACE_US, STEP_US = 6000000, 100000

    def trace(self):
        board = stabilized_quad(BOARD, "world.seed = 5\n")
        try:
            board.ctl("time run-until %d" % self.ARM_AT_US)
            move(board, yaw=HIGH)
            states, pending = [], list(self.SCHEDULE)
            for at in range(self.STEP_US, self.TRACE_US + 1, self.STEP_US):
                while pending and pending[0][0] < at:
                    move(board, **pending.pop(0)[1])
                board.ctl("time run-until %d" % (self.ARM_AT_US + at))
                states.append(board.ctl("vehicle state"))
            return states
        finally:
            board.close()

    def test_same_instance_same_sticks_same_trace(self):
        a, b = self.trace(), self.trace()
        self.assertIn("ground=0", a[-1])      # it flew
        self.assertLess(Sample(a[-1]).pos[2], -5.0)
        for i, (x, y) in enumerate(zip(a, b)):
            self.assertEqual(x, y, "trace differs at sample %d" % i)


if __name__ == "__main__":
    main(globals())
