"""Serial ports and the USB serial device of the board process, driven from
outside: the console and clock through the control socket, the ports through
their pseudo-terminal host ends in the instance directory."""
import os
import select
import socket
import stat
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import SimulatedBoard, main  # noqa: E402

BOARD = None


def wait_for(done, deadline_s=30):
    """Waits (bounded, in real time) for a host-side effect to show."""
    end = time.monotonic() + deadline_s
    while not done():
        if time.monotonic() > end:
            raise TimeoutError("condition not reached")
        time.sleep(0.01)


class Board(SimulatedBoard):
    """A board process on the simulated clock with its own instance, and the
    host ends of its ports."""

    def __init__(self, conf=""):
        super().__init__(BOARD, conf)

    def host_end(self, port):
        fd = os.open(os.path.join(self.inst, port), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        return fd

    def read_until(self, fd, text, advance_us=2000, deadline_s=30):
        """Reads the host end, moving the emulated clock on, until `text` came."""
        got = b""
        end = time.monotonic() + deadline_s
        while text not in got and time.monotonic() < end:
            self.ctl("time advance %d" % advance_us)
            while select.select([fd], [], [], 0.01)[0]:
                got += os.read(fd, 4096)
        return got

    def read_after(self, fd, advance_us):
        """What the host end has after the emulated clock moved on."""
        self.ctl("time advance %d" % advance_us)
        got = b""
        while select.select([fd], [], [], 0.2)[0]:
            got += os.read(fd, 4096)
        return got


class UsbSerialTest(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.close()

    def test_sercon_shell_over_usb_and_serdis(self):
        b = self.board
        link = os.path.join(b.inst, "ttyACM0")
        self.assertNotIn("ttyACM0", b.shell("ls /dev"))
        self.assertEqual(b.ctl("gpio vbus on"), "ok")
        self.assertEqual(b.shell("sercon"), "nsh> ")
        self.assertIn("ttyACM0", b.shell("ls /dev"))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(stat.S_IMODE(os.stat(link).st_mode), 0o600)

        # A shell on the USB device, used from its host end.
        b.shell("nshterm /dev/ttyACM0 &")
        host = b.host_end("ttyACM0")
        os.write(host, b"echo over usb\r")
        self.assertIn(b"over usb\n", b.read_until(host, b"over usb\n"))
        self.assertIn("nshterm", b.ctl("tasks"))

        # Disconnected: the shell's reads fail (ENOTCONN) and it ends; the
        # device and its link are gone.
        self.assertEqual(b.shell("serdis"), "nsh> ")
        wait_for(lambda: "nshterm" not in b.ctl("tasks"))
        self.assertNotIn("ttyACM0", b.shell("ls /dev"))
        self.assertFalse(os.path.lexists(link))
        self.assertIn("serdis", b.shell("serdis"))   # nothing left to disconnect
        os.close(host)


class SerialPortTest(unittest.TestCase):
    def setUp(self):
        self.board = Board("ttyS2 = pty\n")

    def tearDown(self):
        self.board.close()

    def test_console_output_to_a_port_at_its_speed(self):
        b = self.board
        host = b.host_end("ttyS2")
        self.assertEqual(b.ctl("serial setting ttyS2"), "ok 57600 8N1 normal crtscts=0 single_wire=0")
        b.shell("echo hello > /dev/ttyS2")
        self.assertEqual(b.read_until(host, b"hello\n"), b"hello\n")
        stats = b.ctl("serial stats ttyS2")
        self.assertIn(" tx=6 ", stats)
        self.assertIn(" far_framing=0 ", stats)

        # The far end at another speed: garbage at most, errors counted.
        self.assertEqual(b.ctl("serial peer ttyS2 9600 8N1 normal"), "ok")
        b.shell("echo hello > /dev/ttyS2")
        self.assertNotIn(b"hello", b.read_after(host, 40000))
        self.assertNotIn(" far_framing=0 ", b.ctl("serial stats ttyS2"))
        self.assertEqual(b.ctl("serial peer ttyS2 follow"), "ok")
        self.assertTrue(b.ctl("serial stats ttyS9").startswith("ok "))
        self.assertEqual(b.ctl("serial stats ttyS10"), "err no such port")
        os.close(host)

    def test_shell_on_a_port_through_its_pseudo_terminal(self):
        b = self.board
        host = b.host_end("ttyS2")
        b.shell("nshterm /dev/ttyS2 &")
        os.write(host, b"echo round trip\r")
        self.assertIn(b"round trip\n", b.read_until(host, b"round trip\n"))
        self.assertIn(" host_in=16 ", b.ctl("serial stats ttyS2"))
        os.close(host)


if __name__ == "__main__":
    main(globals())
