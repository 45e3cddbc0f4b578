"""A ground station's session with a new board, as `make run` sets it up
(TELEM1 on UDP, the simulated GPS receiver and the simulated quad), on the
simulated clock with node-mavlink as the ground station: what it shows the
user in its first seconds and what it gets back for what a user does."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import GroundStation, SimulatedBoard, frames_named, main  # noqa: E402

BOARD = None
TYPE_GCS, AUTOPILOT_INVALID = 6, 8
CRITICAL = 2
ARM_DISARM = 400
ACCEPTED, TEMPORARILY_REJECTED = 0, 1


class GroundStationSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gcs = GroundStation(sys=255, comp=190)
        cls.board = SimulatedBoard(BOARD, "ttyS2 = udp:127.0.0.1:%d\nttyS3 = sim:gps:ubx\nvehicle = quad_x\n"
                                   % cls.gcs.port)
        # Heard once, the station answers with its heartbeat once a second, as a desktop one does.
        cls.board.run(200000, stations=[cls.gcs])
        cls.console = cls.run_board(5000000)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.gcs.close()

    @classmethod
    def run_board(cls, us):
        out = ""
        for _ in range(us // 1000000):
            cls.gcs.send("HEARTBEAT", type=TYPE_GCS, autopilot=AUTOPILOT_INVALID, mavlink_version=3)
            out += cls.board.run(1000000, step_us=50000, stations=[cls.gcs])
        return out

    def test_1_every_preflight_failure_reaches_the_station(self):
        # The checks report the uncalibrated sensors at once, before the link has read
        # any text: each one the console shows is shown to the user, in order.
        console = [line.split("] ", 1)[1] for line in self.console.splitlines()
                   if "[health_and_arming_checks] Preflight Fail" in line]
        self.assertGreaterEqual(len(console), 3, self.console)
        texts = frames_named(self.gcs.frames, "STATUSTEXT")
        self.assertEqual([f["fields"]["text"] for f in texts], console)
        self.assertEqual([f["fields"]["id"] for f in texts], list(range(len(console))))
        self.assertTrue(all(f["fields"]["severity"] == CRITICAL for f in texts))

    def command(self, command, **params):
        """COMMAND_LONG to the vehicle; (its COMMAND_ACK results, the texts
        that came back meanwhile)."""
        before = len(self.gcs.frames)
        self.gcs.send("COMMAND_LONG", target_system=1, target_component=1, command=command, **params)
        self.run_board(1000000)
        heard = self.gcs.frames[before:]
        return ([f["fields"]["result"] for f in frames_named(heard, "COMMAND_ACK") if f["fields"]["command"] == command],
                [f["fields"]["text"] for f in frames_named(heard, "STATUSTEXT")])

    def test_2_a_denied_arm_says_why_every_time(self):
        # Nothing changed since the checks first reported: each refusal still
        # carries the reasons, not only the first one after a change.
        for attempt in range(2):
            acks, texts = self.command(ARM_DISARM, param1=1.0)
            self.assertEqual(acks, [TEMPORARILY_REJECTED], attempt)
            self.assertIn("Preflight Fail: Accel 0 uncalibrated", texts, attempt)
            self.assertIn("Preflight Fail: Compass 0 uncalibrated", texts, attempt)
        self.assertEqual(self.command(ARM_DISARM, param1=0.0)[0], [ACCEPTED])


if __name__ == "__main__":
    main(globals())
