"""The board's sensor drivers as the start-up script starts them, on the
simulated clock: the BMI270 on SPI bus 1 and the board ADC, whose inputs
the control socket sets."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, advance_to_prompt, main  # noqa: E402

BOARD = None


class BoardSensorsTest(unittest.TestCase):
    def setUp(self):
        self.instance = Instance()
        self.process = BoardProcess(BOARD, self.instance.path, log=self.instance.file("process.out"))
        self.ctl = self.process.ctl
        self.boot = advance_to_prompt(self.ctl)

    def tearDown(self):
        self.process.close()
        self.instance.cleanup()

    def run_command(self, line, advance_us):
        self.assertEqual(self.ctl("console write " + line + "\\n"), "ok")
        text = ""
        # In steps, so that the console buffer never fills.
        for _ in range(advance_us // 100000):
            self.ctl("time advance 100000")
            text += self.ctl("console read")[3:]
        return text.replace("\\n", "\n").replace("\\t", "\t")

    def test_bmi270_streams_from_the_start_up_script(self):
        self.assertIn("bmi270 #0 on SPI bus 1\n", self.boot)
        # Reset, configuration load and configuration, then a second of data.
        self.ctl("time advance 1200000")
        status = self.run_command("bmi270 status", 100000)
        self.assertIn("Running on SPI Bus 1", status)
        for counter in ("bad register", "bad transfer", "FIFO overflow"):
            self.assertIn("bmi270: %s: 0 events" % counter, status)
        self.assertIn("bmi270: FIFO reset: 1 events", status)

    def test_adc_reports_the_volts_set_on_the_control_socket(self):
        self.assertIn("running", self.run_command("board_adc status", 100000))
        self.assertEqual(self.ctl("adc volts 10 1.0"), "ok")
        self.assertEqual(self.ctl("adc volts 15 0.5"), "ok")
        for bad in ("adc volts 19 1.0", "adc volts 10 x", "adc volts -1 1", "adc stuck 2", "adc"):
            self.assertTrue(self.ctl(bad).startswith("err "), bad)

        out = self.run_command("board_adc test", 11000000)
        self.assertIn("Resolution: 4096\n", out)
        # 1.0 V and 0.5 V of 3.3 V in 4096 counts.
        self.assertEqual(out.count(" 10 :  1241 11 :     0 12 :     0 15 :   621"), 20, out)
        self.assertIn("\t ADC test successful.\n", out)

        # A converter that no longer finishes: -1 in every entry.
        self.assertEqual(self.ctl("adc stuck 1"), "ok")
        out = self.run_command("board_adc test", 11000000)
        self.assertIn(" 0 :    -1 10 :    -1", out)
        self.assertEqual(self.ctl("adc stuck 0"), "ok")


if __name__ == "__main__":
    main(globals())
