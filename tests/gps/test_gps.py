"""The GPS receiver on the board process: a simulated UBX receiver on the GPS
port (ttyS3) at a speed other than the first one the driver tries; the
start-up script's gps driver finds it, configures it and publishes
sensor_gps at the world's position (read from the driver's status, which
prints the last sensor_gps record); the receiver's fault knobs show in the
record, and a silent receiver is given up and found again.

Boards run on the simulated clock, time granted through the control socket."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None

# Somewhere other than the world's default place.
LAT, LON, ALT = 46.9876543, 7.4567891, 612.5
RECEIVER_BAUD = 9600        # the third speed of the scan
TARGET_BAUD = 115200        # where the driver moves the receiver
SCAN_US = 12000000          # three candidates of up to 2 s each, then the configuration


def record(status):
    """The sensor_gps record in the driver's status: field -> text."""
    return dict(re.findall(r"^\s+(\w+): (.*)$", status, re.M))


class GpsBoard(SimulatedBoard):
    def __init__(self):
        conf = ("ttyS3 = sim:gps:ubx baud=%d\nworld.position = %.7f,%.7f,%.1f\n"
                % (RECEIVER_BAUD, LAT, LON, ALT))
        super().__init__(BOARD, conf)
        self.fail_text = ""

    def advance(self, us, step_us=100000):
        for _ in range(us // step_us):
            self.ctl("time advance %d" % step_us)

    def knob(self, request):
        reply = self.ctl(request)
        assert reply == "ok", request + ": " + reply

    def stats(self):
        reply = self.ctl("gps ttyS3 stats")
        assert reply.startswith("ok "), reply
        return dict(kv.split("=") for kv in reply[3:].split())

    def status(self):
        return self.shell("gps status")

    def run_until_status(self, text, max_us, step_us=500000):
        status = ""
        for _ in range(max_us // step_us):
            self.advance(step_us)
            status = self.status()
            if text in status:
                return status
        self.fail_text = status
        return None


class GpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = GpsBoard()

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def test_1_found_configured_and_publishing_the_world_position(self):
        b = self.b
        self.assertNotIn("gps: command not found", b.boot_console)
        status = b.run_until_status("status: OK", SCAN_US)
        self.assertIsNotNone(status, "driver never healthy: " + b.fail_text)
        self.assertIn("Main GPS", status)
        self.assertIn("protocol: UBX", status)
        self.assertIn("port: /dev/ttyS3, baudrate: %d" % TARGET_BAUD, status)

        # The receiver talks at the new speed, at the configured rate.
        stats = b.stats()
        self.assertEqual(stats["baud"], str(TARGET_BAUD))
        self.assertEqual(stats["rate"], "125")

        b.advance(1000000)
        rec = record(b.status())
        self.assertEqual(int(rec["lat"]), round(LAT * 1e7), rec)
        self.assertEqual(int(rec["lon"]), round(LON * 1e7))
        self.assertEqual(int(rec["alt"]), round(ALT * 1000))
        self.assertEqual(rec["fix_type"], "3")
        self.assertEqual(rec["vel_ned_valid"], "True")
        self.assertAlmostEqual(float(rec["eph"]), 0.8, places=3)
        self.assertEqual(rec["jamming_state"], "1")
        # Device id: serial bus 3, a u-blox 9 (0xA9).
        self.assertEqual(int(rec["device_id"].split()[0]), 5 | (3 << 3) | (0xA9 << 16))
        self.assertGreater(int(rec["time_utc_usec"]), 1767225600 * 1000000)

    def test_2_fault_knobs_show_in_the_record(self):
        b = self.b
        b.knob("gps ttyS3 accuracy 12.5 20")
        b.knob("gps ttyS3 jamming 3 220")
        b.ctl("console read")
        b.advance(1000000)
        rec = record(b.status())
        self.assertAlmostEqual(float(rec["eph"]), 12.5, places=3)
        self.assertAlmostEqual(float(rec["epv"]), 20.0, places=3)
        self.assertEqual(rec["jamming_state"], "3")
        self.assertEqual(rec["jamming_indicator"], "220")

        b.knob("gps ttyS3 fix 0")
        b.advance(1000000)
        rec = record(b.status())
        self.assertEqual(rec["fix_type"], "0")
        self.assertEqual(rec["vel_ned_valid"], "False")

        b.knob("gps ttyS3 fix 1")
        b.knob("gps ttyS3 accuracy 0.8 1.2")
        b.knob("gps ttyS3 jamming 1 5")
        b.advance(1000000)
        self.assertEqual(record(b.status())["fix_type"], "3")

    def test_3_silence_is_noticed_and_the_receiver_found_again(self):
        b = self.b
        b.knob("gps ttyS3 silent 1")
        b.advance(2000000)
        self.assertIn("status: NOT OK", b.status())
        b.knob("gps ttyS3 silent 0")
        status = b.run_until_status("status: OK", 30000000)
        self.assertIsNotNone(status, "not found again: " + b.fail_text)
        self.assertIn("baudrate: %d" % TARGET_BAUD, status)

    def test_4_knob_errors(self):
        b = self.b
        self.assertTrue(b.ctl("gps ttyS5 fix 0").startswith("err no receiver"))
        self.assertTrue(b.ctl("gps ttyS3 jamming 4 0").startswith("err usage"))
        self.assertTrue(b.ctl("gps ttyS3").startswith("err usage"))


if __name__ == "__main__":
    main(globals())
