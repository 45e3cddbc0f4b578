"""The pilot of the simulated quad: the board set up with the quad and the
simulated SBUS receiver on ttyS0, switched to stabilized mode as a ground
station does, and flown by the sticks on the simulated clock while the true
state (`vehicle state`) and the console are read after each step."""
import math

from board_control import SimulatedBoard, sticks

SET_MODE, CUSTOM_MODE, MAIN_MODE_STABILIZED, ACCEPTED = 176, 1, 7, 0
LOW, MID, HIGH = 1000, 1500, 2000        # stick pulse widths, us
QUAD_CONF = "vehicle = quad_x\nttyS0 = sim:rc:sbus\n"


def move(board, roll=MID, pitch=MID, throttle=LOW, yaw=MID):
    """The pilot's sticks on the simulated receiver, in us."""
    reply = board.ctl("rc ttyS0 channels " + sticks(roll, pitch, throttle, yaw))
    assert reply == "ok", reply


def set_stabilized(board):
    """The mode as a ground station sets it; the answer's result."""
    return board.vehicle_command(SET_MODE, param1=CUSTOM_MODE, param2=MAIN_MODE_STABILIZED)[0]


def stabilized_quad(program, conf="", params=()):
    """A board with the quad and the receiver (`conf` adds instance.conf
    lines), `params` (name, value pairs) set, ready for the pilot and in
    stabilized mode, disarmed."""
    board = SimulatedBoard(program, QUAD_CONF + conf)
    try:
        for name, value in params:
            out = board.shell("param set %s %s" % (name, value))
            assert "new: " in out, out
        board.pilot_ready()
        assert set_stabilized(board) == ACCEPTED
        assert "navigation mode: STAB\n" in board.shell("commander status")
    except BaseException:
        board.close()
        raise
    return board


def euler_deg(q):
    w, x, y, z = q
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
    yaw = math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
    return [math.degrees(a) for a in (roll, pitch, yaw)]


class Sample:
    """One `vehicle state` answer: time in s, NED position and velocity,
    body rates, ground contact and the attitude in degrees."""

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


class Pilot:
    """Flies `board` by the sticks; `console` collects what the console
    printed while flying."""

    def __init__(self, board):
        self.board = board
        self.console = ""

    def sticks(self, roll=MID, pitch=MID, throttle=LOW, yaw=MID):
        move(self.board, roll, pitch, throttle, yaw)

    def state(self):
        return Sample(self.board.ctl("vehicle state"))

    def status(self):
        return self.board.shell("commander status")

    def fly(self, us, step_us=20000):
        """Grants `us` of simulated time; the true state after each step."""
        out = []
        for _ in range(us // step_us):
            self.board.ctl("time advance %d" % step_us)
            out.append(self.state())
        self.console += self.board.ctl("console read")[3:].replace("\\n", "\n")
        return out

    def arm_by_gesture(self):
        """Throttle low and yaw right for 1.5 s, then the sticks centred."""
        self.sticks(yaw=HIGH)
        self.fly(1500000)
        self.sticks()
        self.fly(500000)

    def stop_climb(self):
        """Less than hover thrust until the climb has stopped; the vertical
        speed then (m/s, down positive)."""
        self.sticks(throttle=1400)
        for _ in range(100):
            if self.fly(20000)[-1].vel[2] > -0.05:
                break
        return self.state().vel[2]
