"""RC receivers on the board process: a simulated receiver of each protocol
on the RC port (PPM on the timer input), the start-up script's rc_input
finding and locking onto it, the channel values it publishes (read from the
driver's status, which prints the last input_rc record), the protocol
remembered after a steady lock, and the receiver switched off.

Boards run on the simulated clock, time granted through the control socket."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None

# Four primary channels, then values every protocol carries exactly (the
# auxiliary channels of one of them step by 5 us).
SENT = [1100, 1200, 1300, 1900] + [1380, 1500, 1630, 1280] * 3
# DSM and SUMD receivers send throttle, aileron, elevator first; the
# decoders give roll, pitch, throttle.
REORDERED = [SENT[1], SENT[2], SENT[0]] + SENT[3:]

SCAN_TURN_US = 3500000       # every protocol tried once, 500 ms each
REMEMBER_US = 3000000        # a lock held this long is stored in RC_INPUT_PROTO
SIGNAL_LOST_US = 1000000     # disarmed: no frame for this long unlocks


class Protocol:
    def __init__(self, model, name, proto, source, values, rssi, failsafe_flag=False):
        self.model = model                # "sim:rc:<model>" on ttyS0, or "ppm"
        self.name = name                  # the driver's name of the state
        self.proto = proto                # RC_INPUT_PROTO value
        self.source = source              # input_source
        self.values = values              # published channels
        self.rssi = rssi
        self.failsafe_flag = failsafe_flag


PROTOCOLS = [
    Protocol("sbus", "SBUS", 2, 9, SENT + [998, 998], 255, failsafe_flag=True),
    Protocol("dsm", "DSM", 3, 12, REORDERED[:12], 100),
    Protocol("sumd", "SUMD", 4, 11, REORDERED, 100, failsafe_flag=True),
    Protocol("sumh", "SUMD", 4, 11, REORDERED, 100),
    # 16 values go out as a 24-channel packet, the rest centred.
    Protocol("st24", "ST24", 5, 10, SENT + [1500, 1500], 78),
    Protocol("crsf", "CRSF", 6, 14, SENT, 255),
    Protocol("ghst", "GHST", 7, 15, SENT, 83),
    Protocol("ppm", "PPM", 1, 1, SENT[:8], 255),
]


def record(status):
    """The input_rc record in the driver's status: field -> text."""
    fields = dict(re.findall(r"^\s+(\w+): (.*)$", status, re.M))
    if "values" in fields:
        fields["values"] = [int(v) for v in fields["values"].strip("[]").split(",")]
    return fields


class RcBoard(SimulatedBoard):
    def __init__(self, protocol):
        conf = "" if protocol.model == "ppm" else "ttyS0 = sim:rc:%s\n" % protocol.model
        super().__init__(BOARD, conf)
        self.protocol = protocol

    def now(self):
        return int(self.ctl("time").split()[1])

    def knob(self, request):
        reply = self.ctl(request)
        assert reply == "ok", request + ": " + reply

    def send(self, values):
        csv = ",".join(str(v) for v in values)
        if self.protocol.model == "ppm":
            self.knob("ppm frame " + csv)
        else:
            self.knob("rc ttyS0 channels " + csv)

    def switch_off(self):
        self.knob("ppm off" if self.protocol.model == "ppm" else "rc ttyS0 off")

    def run_until(self, text, max_us, step_us=20000):
        """Grants time until the console shows `text`; the time it showed, or None."""
        seen = ""
        end = self.now() + max_us
        while self.now() < end:
            self.ctl("time advance %d" % step_us)
            seen += self.ctl("console read")[3:].replace("\\n", "\n")
            if text in seen:
                return self.now()
        return None

    def advance(self, us):
        self.ctl("time advance %d" % us)

    def status(self):
        return self.shell("rc_input status")


class RcInputTest(unittest.TestCase):
    def test_each_protocol_is_found_published_remembered_and_lost(self):
        for p in PROTOCOLS:
            with self.subTest(protocol=p.model):
                board = RcBoard(p)
                try:
                    self.check_protocol(board, p)
                finally:
                    board.close()

    def check_protocol(self, b, p):
        # The start-up script started the driver; it is scanning.
        self.assertNotIn("rc_input: command not found", b.boot_console)
        b.send(SENT[:8] if p.model == "ppm" else SENT)
        started = b.now()
        locked_at = b.run_until("RC scan: %s RC input locked" % p.name, SCAN_TURN_US + 500000)
        self.assertIsNotNone(locked_at, "no lock within one scan turn")

        b.advance(200000)
        status = b.status()
        self.assertIn("RC state: found: %s" % p.name, status)
        rc = record(status)
        self.assertEqual(rc.get("input_source"), str(p.source), status)
        self.assertEqual(rc["channel_count"], str(len(p.values)))
        self.assertEqual(rc["values"][:len(p.values)], p.values)
        self.assertEqual(rc["rssi"], str(p.rssi))
        self.assertEqual(rc["rc_failsafe"], "False")
        self.assertEqual(rc["rc_lost"], "False")

        # New values come through.
        moved = list(SENT)
        moved[0], moved[3] = 1700, 1050
        b.send(moved[:8] if p.model == "ppm" else moved)
        b.advance(200000)
        rc = record(b.status())
        first = 2 if p.values[:3] == REORDERED[:3] else 0
        self.assertEqual(rc["values"][first], 1700)
        self.assertEqual(rc["values"][3], 1050)

        if p.failsafe_flag:
            b.knob("rc ttyS0 failsafe 1")
            b.advance(100000)
            self.assertEqual(record(b.status())["rc_failsafe"], "True")
            b.knob("rc ttyS0 failsafe 0")

        # Locked for a while, disarmed: the protocol is remembered.
        b.advance(max(0, locked_at + REMEMBER_US + 200000 - b.now()))
        self.assertRegex(b.shell("param show -q RC_INPUT_PROTO"), r"^%d(?!\d)" % p.proto)

        # Receiver off: still locked just under the loss time, unlocked and
        # no longer publishing just after it.
        b.switch_off()
        off = b.now()
        b.advance(SIGNAL_LOST_US - 100000)
        self.assertIn("RC state: found: %s" % p.name, b.status())
        b.advance(off + SIGNAL_LOST_US + 20000 - b.now())
        status = b.status()
        self.assertIn("RC state: searching for signal: %s" % p.name, status)
        self.assertNotIn("input_rc", status)
        self.assertLess(locked_at - started, SCAN_TURN_US + 500000)


if __name__ == "__main__":
    main(globals())
