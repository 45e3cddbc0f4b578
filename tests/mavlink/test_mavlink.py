"""MAVLink links of the board process on the simulated clock, with node-mavlink
as the ground station over UDP on localhost: the start-up script's TELEM1 link
(ttyS2, bound to UDP) and a second link on TELEM2 (ttyS1) that the test
starts. The board is set up as a user would, so that it can arm: an SBUS
receiver with the sticks centred and the throttle low, and its sensors
calibrated."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import GroundStation, SimulatedBoard, frames_named, free_udp_port, main  # noqa: E402

BOARD = None
ARM_DISARM, SET_MODE, SET_MESSAGE_INTERVAL = 400, 176, 511
REQUEST_PROTOCOL_VERSION, REQUEST_AUTOPILOT_CAPABILITIES = 519, 520
ACCEPTED, FAILED = 0, 4
MSG_ATTITUDE, MSG_ATTITUDE_QUATERNION = 30, 31
TYPE_GCS, TYPE_ONBOARD_CONTROLLER = 6, 18
BUDGET_57600 = 57600 // 20        # the link's data rate without -r, in B/s


class MavlinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # TELEM1's ground station listens before the board starts, as a desktop one does.
        cls.gcs = GroundStation(sys=255, comp=190)
        cls.telem2_port = free_udp_port()
        b = cls.board = SimulatedBoard(BOARD, "ttyS0 = sim:rc:sbus\nttyS1 = udp:127.0.0.1:%d\n"
                                       "ttyS2 = udp:127.0.0.1:%d\n" % (cls.telem2_port, cls.gcs.port))
        b.pilot_ready()
        # The second ground station, an onboard computer, on TELEM2.
        cls.companion = GroundStation(sys=200, comp=1, port=cls.telem2_port)
        out = cls.type_line("mavlink start -d /dev/ttyS1 -b 115200 -r 20000 -m custom -f")
        assert "mode: Custom, data rate: 20000 B/s on /dev/ttyS1 @ 115200B" in out, out

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.gcs.close()
        cls.companion.close()

    @classmethod
    def type_line(cls, line, us=300000):
        """A command that waits on the board's time (starting or stopping a
        link): typed, then given `us` of time; the console text meanwhile."""
        cls.board.ctl("console read")
        cls.board.ctl("console write " + line + "\\n")
        out = cls.board.run(us, step_us=20000, stations=[s for s in (cls.gcs, getattr(cls, "companion", None)) if s])
        assert out.endswith("nsh> "), out
        return out

    def run_board(self, us):
        return self.board.run(us, step_us=20000 if us < 1000000 else 50000, stations=[self.gcs, self.companion])

    def command(self, station, command, target=1, v=2, **params):
        """Sends COMMAND_LONG and gives the vehicle time to answer; the
        COMMAND_ACKs for it that came back to this station."""
        before = len(station.frames)
        station.send("COMMAND_LONG", v=v, target_system=target, target_component=1, command=command, **params)
        self.run_board(400000)
        return [f for f in frames_named(station.frames[before:], "COMMAND_ACK") if f["fields"]["command"] == command]

    def heartbeat(self, station, type_=TYPE_GCS, v=2):
        station.send("HEARTBEAT", v=v, type=type_, autopilot=8, mavlink_version=3)

    def test_1_vehicle_appears_and_tells_who_it_is(self):
        frames = self.gcs.frames
        # Before the ground station said anything: version 1 framing, the
        # vehicle's heartbeat and its version sent once at the link's start.
        self.assertEqual(frames[0]["name"], "AUTOPILOT_VERSION", frames[0])
        self.assertEqual(frames[0]["fields"]["capabilities"], str(0xECFF))
        hbs = frames_named(frames, "HEARTBEAT")
        self.assertGreaterEqual(len(hbs), 5)
        hb = hbs[-1]
        self.assertEqual((hb["v"], hb["sys"], hb["comp"]), (1, 1, 1))
        self.assertEqual({k: hb["fields"][k] for k in ("type", "autopilot", "mavlink_version", "system_status")},
                         {"type": 2, "autopilot": 12, "mavlink_version": 3, "system_status": 3})   # MAV_TYPE: quadrotor
        self.assertEqual(hb["fields"]["base_mode"] & 0x81, 1)   # custom mode, disarmed
        self.assertIn("GENERIC LINK OR RADIO", self.board.shell("mavlink status"))

        # A version 1 ground station is answered in version 1.
        self.heartbeat(self.gcs, v=1)
        before = len(frames)
        acks = self.command(self.gcs, REQUEST_AUTOPILOT_CAPABILITIES, v=1, param1=1)
        # (Version 1 frames carry no extension fields: the ack's target stays unsaid.)
        self.assertEqual([(a["fields"]["result"], a["v"]) for a in acks], [(ACCEPTED, 1)])
        self.assertEqual(len(frames_named(frames[before:], "AUTOPILOT_VERSION")), 1)

        # PROTOCOL_VERSION always goes out in version 2 framing, saying what the link speaks.
        before = len(frames)
        acks = self.command(self.gcs, REQUEST_PROTOCOL_VERSION, v=1, param1=1)
        self.assertEqual([a["fields"]["result"] for a in acks], [ACCEPTED])
        pv = frames_named(frames[before:], "PROTOCOL_VERSION")
        self.assertEqual([(p["v"], p["fields"]["version"], p["fields"]["min_version"], p["fields"]["max_version"])
                          for p in pv], [(2, 100, 100, 200)])
        self.assertTrue(all(f["v"] == 1 for f in frames[before:] if f["id"] <= 255))

        # Version 2 traffic switches the link to version 2 for good.
        self.heartbeat(self.gcs, v=2)
        self.run_board(300000)
        before = len(frames)
        self.command(self.gcs, REQUEST_PROTOCOL_VERSION, v=1, param1=1)
        self.assertEqual([p["fields"]["version"] for p in frames_named(frames[before:], "PROTOCOL_VERSION")], [200])
        self.assertTrue(all(f["v"] == 2 for f in frames[before:]), set(f["name"] for f in frames[before:]))
        self.assertIn("MAVLink version: 2", self.board.shell("mavlink status"))

    def rates(self, seconds):
        """Messages per second of each kind that came over TELEM1 meanwhile."""
        before = len(self.gcs.frames)
        for _ in range(seconds):
            self.heartbeat(self.gcs)
            self.run_board(1000000)
        counts = {}
        for f in self.gcs.frames[before:]:
            counts[f["name"]] = counts.get(f["name"], 0) + 1
        return {k: v / seconds for k, v in counts.items()}

    def set_data_rate(self, rate):
        # SET_MESSAGE_INTERVAL: ATTITUDE back to its default, and the link's data rate.
        acks = self.command(self.gcs, SET_MESSAGE_INTERVAL, param1=MSG_ATTITUDE, param2=0, param3=rate)
        self.assertEqual([a["fields"]["result"] for a in acks], [ACCEPTED])
        self.assertIn("tx rate max: %d B/s" % rate, self.board.shell("mavlink status"))

    def test_2_default_streams_at_their_rates_scaled_by_the_data_rate(self):
        self.set_data_rate(5000)
        r = self.rates(4)
        # Normal mode: ATTITUDE 15 Hz, ATTITUDE_QUATERNION 10 Hz, HEARTBEAT 1 Hz.
        self.assertAlmostEqual(r.get("ATTITUDE", 0), 15, delta=1.5, msg=r)
        self.assertAlmostEqual(r.get("ATTITUDE_QUATERNION", 0), 10, delta=1, msg=r)
        self.assertAlmostEqual(r.get("HEARTBEAT", 0), 1, delta=0.5, msg=r)

        # At 600 B/s the streams that may slow down share what the constant
        # ones leave: (600 - 21 - 2.6) / (the others' bytes per second).
        self.set_data_rate(600)
        r = self.rates(4)
        mult = self.expected_rate_mult(600)
        self.assertLess(mult, 0.6)
        self.assertAlmostEqual(r.get("ATTITUDE", 0), 15 * mult, delta=1.5, msg=r)
        self.assertAlmostEqual(r.get("ATTITUDE_QUATERNION", 0), 10 * mult, delta=1, msg=r)
        self.assertAlmostEqual(r.get("HEARTBEAT", 0), 1, delta=0.5, msg=r)
        shown = re.search(r"tx rate mult: ([\d.]+)", self.board.shell("mavlink status"))
        self.assertAlmostEqual(float(shown.group(1)), mult, delta=0.02)
        self.set_data_rate(1200)

    def expected_rate_mult(self, data_rate):
        """The rate multiplier that the stream table of the Normal-mode link asks
        for at data_rate: what the constant-rate streams leave of it, shared by
        the bytes per second of the others (rates and sizes as the link shows)."""
        out = self.board.shell("mavlink status streams").replace("\\t", "\t")
        for block in out.split("instance #")[1:]:
            rows = re.findall(r"^\t(\S+)\s+(?:unlimited|([\d.]+) \([\d.]+\))(?: +(\d+))?\s*$", block, re.M)
            if "ATTITUDE" not in [row[0] for row in rows]:
                continue
            constant = others = 0.0
            for name, hz, size in rows:
                if hz and size:
                    if name in ("HEARTBEAT", "PING", "CAMERA_TRIGGER", "CAMERA_IMAGE_CAPTURED"):
                        constant += float(hz) * int(size)
                    else:
                        others += float(hz) * int(size)
            return min(1.0, (data_rate - constant) / others)
        self.fail("no Normal-mode link in: " + out)

    def test_3_arm_disarm_and_mode_from_the_ground_station(self):
        self.heartbeat(self.companion, type_=TYPE_ONBOARD_CONTROLLER)
        self.heartbeat(self.gcs)
        self.run_board(200000)
        companion_before = len(self.companion.frames)

        acks = self.command(self.gcs, SET_MODE, param1=1, param2=1)   # custom mode: manual
        self.assertEqual([a["fields"]["result"] for a in acks], [ACCEPTED])
        self.assertIn("user intended navigation mode: MANUAL\n", self.board.shell("commander status"))

        acks = self.command(self.gcs, ARM_DISARM, param1=1)
        self.assertEqual([(a["fields"]["result"], a["fields"]["target_system"]) for a in acks], [(ACCEPTED, 255)])
        self.assertIn("Arm state: Armed", self.board.shell("commander status"))
        self.run_board(1200000)
        hb = frames_named(self.gcs.frames, "HEARTBEAT")[-1]["fields"]
        self.assertEqual((hb["base_mode"] & 0x80, hb["custom_mode"], hb["system_status"]), (0x80, 1 << 16, 4))

        acks = self.command(self.gcs, ARM_DISARM, param1=0)
        self.assertEqual([a["fields"]["result"] for a in acks], [ACCEPTED])
        self.assertIn("Arm state: Standby", self.board.shell("commander status"))

        # A command for another system is not carried out; the link says it failed.
        acks = self.command(self.gcs, ARM_DISARM, target=2, param1=1)
        self.assertEqual([a["fields"]["result"] for a in acks], [FAILED])
        self.assertIn("Arm state: Standby", self.board.shell("commander status"))

        # The answers went back on TELEM1 only.
        self.assertEqual(frames_named(self.companion.frames[companion_before:], "COMMAND_ACK"), [])

    def test_4_forwarding_between_links(self):
        self.heartbeat(self.companion, type_=TYPE_ONBOARD_CONTROLLER)
        self.heartbeat(self.gcs)
        self.run_board(300000)
        before_gcs, before_companion = len(self.gcs.frames), len(self.companion.frames)

        # Three messages for the companion in a row, of three sizes: each
        # arrives whole, in order, with the ground station's ids.
        self.gcs.send("COMMAND_LONG", target_system=200, target_component=1, command=31000, param1=7, seq=1)
        self.gcs.send("PING", time_usec=123, seq=2, target_system=200, target_component=1)
        self.gcs.send("PARAM_REQUEST_READ", target_system=200, target_component=1, param_id="MAV_SYS_ID",
                      param_index=-1, seq=3)
        self.gcs.send("COMMAND_LONG", target_system=1, target_component=1, command=31001, seq=4)  # ours only
        self.run_board(300000)
        forwarded = [f for f in self.companion.frames[before_companion:] if f["sys"] == 255]
        self.assertEqual([(f["name"], f["comp"], f["seq"]) for f in forwarded if f["name"] != "HEARTBEAT"],
                         [("COMMAND_LONG", 190, 1), ("PING", 190, 2), ("PARAM_REQUEST_READ", 190, 3)])
        self.assertEqual(forwarded[0]["fields"]["param1"], 7)
        self.assertEqual(forwarded[2]["fields"]["param_id"], "MAV_SYS_ID")
        # The command for the companion is left to it: no answer from the vehicle.
        self.assertEqual([a for a in frames_named(self.gcs.frames[before_gcs:], "COMMAND_ACK")
                          if a["fields"]["command"] == 31000], [])

        # Heartbeats go both ways.
        self.heartbeat(self.companion, type_=TYPE_ONBOARD_CONTROLLER)
        self.heartbeat(self.gcs)
        self.run_board(300000)
        self.assertTrue([f for f in frames_named(self.gcs.frames[before_gcs:], "HEARTBEAT") if f["sys"] == 200])
        self.assertTrue([f for f in frames_named(self.companion.frames[before_companion:], "HEARTBEAT")
                         if f["sys"] == 255])

    def test_5_a_57600_baud_link_keeps_within_its_byte_budget(self):
        self.assertIn("exiting channel 1", self.type_line("mavlink stop -d /dev/ttyS1"))
        out = self.type_line("mavlink start -d /dev/ttyS1 -b 57600 -m onboard")
        self.assertIn("mode: Onboard, data rate: %d B/s on /dev/ttyS1 @ 57600B" % BUDGET_57600, out)
        self.run_board(2000000)
        start, first = self.companion.bytes, len(self.companion.frames)
        seconds = 10
        self.run_board(seconds * 1000000)
        per_second = (self.companion.bytes - start) / seconds
        counts = {}
        for f in self.companion.frames[first:]:
            counts[f["name"]] = counts.get(f["name"], 0) + 1
        status = self.board.shell("mavlink status")
        print("\n57600 baud link, Onboard mode: %.0f B/s sent of a budget of %d B/s (line: %d B/s); per second: %s"
              % (per_second, BUDGET_57600, 57600 // 10, {k: v / seconds for k, v in sorted(counts.items())}))
        # The Onboard streams ask for more than twice the budget: they are slowed down to fit.
        mult = float(status.split("tx rate mult: ")[2].split()[0])
        self.assertLess(mult, 0.5)
        self.assertLessEqual(per_second, BUDGET_57600)
        self.assertGreater(per_second, BUDGET_57600 * 0.5)


if __name__ == "__main__":
    main(globals())
