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
from board_control import SimulatedBoard, main, sticks  # noqa: E402

BOARD = None

SET_MODE, CUSTOM_MODE, MAIN_MODE_STABILIZED, ACCEPTED = 176, 1, 7, 0
LOW, MID, HIGH = 1000, 1500, 2000        # stick pulse widths, us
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
YAW_RATE_TOLERANCE = 0.05                # mean rate against the configured one
GUST_MOMENT_NM = 1.0                     # about the roll axis ...
GUST_S = 0.1                             # ... for this long
GUST_RECOVERY_MAX_S = 0.5                # back within LEVEL_BOUND_DEG of the attitude before


def move(board, roll=MID, pitch=MID, throttle=LOW, yaw=MID):
    """The pilot's sticks on the simulated receiver, in us."""
    reply = board.ctl("rc ttyS0 channels " + sticks(roll, pitch, throttle, yaw))
    assert reply == "ok", reply


def set_stabilized(board):
    """The mode as a ground station sets it; the answer's result."""
    return board.vehicle_command(SET_MODE, param1=CUSTOM_MODE, param2=MAIN_MODE_STABILIZED)[0]


def figure(text):
    sys.stderr.write("flight figure: %s\n" % text)


def euler_deg(q):
    w, x, y, z = q
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
    yaw = math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
    return [math.degrees(a) for a in (roll, pitch, yaw)]


class Sample:
    def __init__(self, reply):
        assert reply.startswith("ok "), reply
        values = {}
        for item in reply[3:].split():
            key, value = item.split("=")
            values[key] = [float(v) for v in value.split(",")]
        self.t = values["t"][0] / 1e6
        self.pos = values["pos"]
        self.vel = values["vel"]
        self.rates = values["rates"]
        self.on_ground = values["ground"][0] == 1.0
        self.roll, self.pitch, self.yaw = euler_deg(values["q"])


class FlightTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        b = cls.board = SimulatedBoard(BOARD, "vehicle = quad_x\nttyS0 = sim:rc:sbus\n")
        for name, value in (("MPC_MAN_TILT_MAX", TILT_MAX_DEG), ("COM_DISARM_PRFLT", PREFLIGHT_DISARM_S)):
            out = b.shell("param set %s %s" % (name, value))
            assert "new: " in out, out
        b.pilot_ready()
        assert set_stabilized(b) == ACCEPTED
        assert "navigation mode: STAB\n" in b.shell("commander status")

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def sticks(self, roll=MID, pitch=MID, throttle=LOW, yaw=MID):
        move(self.board, roll, pitch, throttle, yaw)

    def state(self):
        return Sample(self.board.ctl("vehicle state"))

    def fly(self, us, step_us=20000):
        """Grants `us` of simulated time; the true state after each step."""
        out = []
        for _ in range(us // step_us):
            self.board.ctl("time advance %d" % step_us)
            out.append(self.state())
        self.console = getattr(self, "console", "") + self.board.ctl("console read")[3:].replace("\\n", "\n")
        return out

    def status(self):
        return self.board.shell("commander status")

    def assertLevel(self, samples, bound=LEVEL_BOUND_DEG):
        worst = max(max(abs(s.roll), abs(s.pitch)) for s in samples)
        self.assertLess(worst, bound)
        return worst

    def test_1_armed_by_the_gesture_it_lifts_off_and_climbs(self):
        type(self).console = ""
        self.sticks(yaw=HIGH)
        self.fly(1500000)
        self.sticks()
        self.fly(500000)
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

        # Less than hover thrust until the climb has stopped.
        self.sticks(throttle=1400)
        for _ in range(100):
            if self.fly(20000)[-1].vel[2] > -0.05:
                break
        self.assertGreater(self.state().vel[2], -0.05)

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
        figure("full yaw stick: %.1f deg/s (configured %.0f)" % (rate, YAW_RATE_DEG_S))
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

        # Throttle closed on the ground: the commander disarms, either some
        # time after landing was detected or once the time allowed before a
        # take-off has passed; until then the vehicle stays put.
        self.sticks()
        for _ in range(PREFLIGHT_DISARM_S):
            rest = self.fly(1000000, 100000)
            if "Disarmed by" in self.console:
                break
        self.assertRegex(self.console, r"Disarmed by (auto preflight disarming|landing)")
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
        board = SimulatedBoard(BOARD, "vehicle = quad_x\nttyS0 = sim:rc:sbus\nworld.seed = 5\n")
        try:
            board.pilot_ready()
            self.assertEqual(set_stabilized(board), ACCEPTED)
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
