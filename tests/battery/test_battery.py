"""The battery monitor as the start-up script starts it on the default
airframe, on the simulated clock: the battery voltage is set at the board
ADC's input through the control socket, and the monitor's status shows the
estimate and the warnings."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None
# The board's divider between the battery and the voltage channel (10).
V_DIV = 11.12
CELLS = 4


class BatteryTest(unittest.TestCase):
    def setUp(self):
        self.board = SimulatedBoard(BOARD)

    def tearDown(self):
        self.board.close()

    def advance(self, us):
        for _ in range(us // 100000):
            self.board.ctl("time advance 100000")

    def set_cell_volts(self, cell_v):
        self.assertEqual(self.board.ctl("adc volts 10 %.5f" % (cell_v * CELLS / V_DIV)), "ok")

    def status(self):
        out = self.board.shell("battery_status status")
        warning = re.search(r"warning: (\w+)", out)
        self.assertIsNotNone(warning, out)
        return out, warning.group(1)

    def test_warnings_appear_in_order_as_the_voltage_drops(self):
        self.assertNotIn("battery_status: command not found", self.board.boot_console)
        out, warning = self.status()
        self.assertIn("channels 10 (voltage) and 15 (current)", out)

        # Without a cell count the charge is unknown.
        self.set_cell_volts(3.8)
        self.advance(3000000)
        out, warning = self.status()
        self.assertIn("battery 1: connected", out)
        self.assertIn("remaining: unknown", out)
        self.assertEqual(warning, "none")

        self.board.shell("param set BAT1_N_CELLS %d" % CELLS)
        self.advance(3000000)
        out, warning = self.status()
        # (3.8 - 3.6) / (4.05 - 3.6) of the charge.
        remaining = float(re.search(r"remaining: ([\d.]+) %", out).group(1))
        self.assertAlmostEqual(remaining, 44.4, delta=0.5)
        self.assertEqual(warning, "none")

        seen = [warning]
        cell_v = 3.8
        while cell_v > 3.56:
            cell_v -= 0.01
            self.set_cell_volts(cell_v)
            self.advance(1000000)
            _, warning = self.status()
            if warning != seen[-1]:
                seen.append(warning)
        self.assertEqual(seen, ["none", "low", "critical", "emergency"])

        # A converter that stops finishing its conversions gives no readings:
        # the battery keeps its last voltage and stays connected.
        before = re.search(r"voltage: ([\d.]+) V", self.status()[0]).group(1)
        self.assertEqual(self.board.ctl("adc stuck 1"), "ok")
        self.advance(200000)
        out, warning = self.status()
        self.assertEqual(self.board.ctl("adc stuck 0"), "ok")
        self.assertIn("battery 1: connected", out)
        self.assertEqual(re.search(r"voltage: ([\d.]+) V", out).group(1), before)

        # Unplugged: no longer connected, the last warning stays.
        self.set_cell_volts(0.0)
        self.advance(500000)
        out, warning = self.status()
        self.assertIn("battery 1: not connected", out)
        self.assertEqual(warning, "emergency")


if __name__ == "__main__":
    main(globals())
