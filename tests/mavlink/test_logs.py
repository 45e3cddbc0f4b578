"""Flight logs over MAVLink, with node-mavlink as the ground station on a fast
link (TELEM2 over UDP on localhost) and the board on the simulated clock: the
logger's live stream started with LOGGING_START, its acknowledged chunks
answered with LOGGING_ACK, reassembled into a file that the independent ULog
reader opens, and stopped with LOGGING_STOP; then a log the logger wrote to
the card, listed and downloaded, byte for byte; then the logs erased."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import PEER_MODULES, GroundStation, SimulatedBoard, frames_named, main  # noqa: E402

BOARD = None
LOGGING_START, LOGGING_STOP = 2510, 2511
ACCEPTED, IN_PROGRESS = 0, 5
READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "modules", "logger", "test",
                      "ulog_reader.js")
ULOG_HEADER = 16
NO_MESSAGE_START = 255


class StreamReassembler:
    """Puts the chunks of a log stream together as a ground station does:
    chunks in sequence are appended, a repeated one is dropped, and after a
    gap the bytes resume at the first message that starts in the new chunk
    (the broken message before the gap is cut off)."""

    def __init__(self):
        self.data = bytearray()
        self.expected = None
        self.synced = True
        self.gaps = 0
        self._walked = ULOG_HEADER      # end of the last whole message found so far

    def complete_end(self):
        pos = self._walked
        while pos + 3 <= len(self.data):
            size = struct.unpack_from("<H", self.data, pos)[0]
            if pos + 3 + size > len(self.data):
                break
            pos += 3 + size
        self._walked = pos
        return pos

    def add(self, sequence, length, first_message_offset, data):
        chunk = bytes(data[:length])
        if self.expected is not None and sequence == (self.expected - 1) & 0xFFFF:
            return                      # sent again: its acknowledgement was late
        if self.expected is None or sequence == self.expected:
            if self.synced:
                self.data += chunk
            elif first_message_offset != NO_MESSAGE_START:
                self.data += chunk[first_message_offset:]
                self.synced = True
        else:
            self.gaps += 1
            del self.data[self.complete_end():]
            self.synced = first_message_offset != NO_MESSAGE_START
            if self.synced:
                self.data += chunk[first_message_offset:]
        self.expected = (sequence + 1) & 0xFFFF

    def whole_messages(self):
        return bytes(self.data[:self.complete_end()])


def read_log(path):
    out = subprocess.run(["node", READER, PEER_MODULES, path], capture_output=True, text=True, timeout=120)
    return json.loads(out.stdout)


class LogsOverMavlinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gcs = GroundStation(sys=255, comp=190)
        cls.board = SimulatedBoard(BOARD, "ttyS1 = udp:127.0.0.1:%d\n" % cls.gcs.port)
        cls.board.ctl("console read")
        cls.board.ctl("console write mavlink start -d /dev/ttyS1 -b 2000000 -r 100000 -m custom\\n")
        out = cls.board.run(300000, step_us=20000, stations=[cls.gcs])
        assert "mode: Custom, data rate: 100000 B/s on /dev/ttyS1 @ 2000000B" in out, out
        assert cls.gcs.board_port is not None

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.gcs.close()

    def run_board(self, us, step_us=20000):
        return self.board.run(us, step_us=step_us, stations=[self.gcs])

    def command(self, command, **params):
        self.gcs.send("COMMAND_LONG", target_system=1, target_component=1, command=command, **params)

    def stream(self, us, reassembler, step_us=5000):
        """Gives the board `us` in short steps, answering every acknowledged
        chunk at once; the chunks and the console text meanwhile."""
        out = ""
        chunks = 0
        for _ in range(us // step_us):
            self.board.ctl("time advance %d" % step_us)
            out += self.board.ctl("console read")[3:].replace("\\n", "\n")
            for f in self.gcs.collect(settle_s=0.002):
                if f["name"] not in ("LOGGING_DATA", "LOGGING_DATA_ACKED"):
                    continue
                g = f["fields"]
                self.assertEqual((g["target_system"], g["target_component"]), (255, 190))
                reassembler.add(g["sequence"], g["length"], g["first_message_offset"], g["data"])
                chunks += 1
                if f["name"] == "LOGGING_DATA_ACKED":
                    self.gcs.send("LOGGING_ACK", target_system=1, target_component=1, sequence=g["sequence"])
        return chunks, out

    def test_1_live_stream_opens_in_the_reader(self):
        log = StreamReassembler()
        before = len(self.gcs.frames)
        self.command(LOGGING_START, param1=0)
        chunks, out = self.stream(4000000, log)
        self.assertIn("Start mavlink log", out)
        acks = [f["fields"]["result"] for f in frames_named(self.gcs.frames[before:], "COMMAND_ACK")
                if f["fields"]["command"] == LOGGING_START]
        self.assertEqual(acks, [ACCEPTED])
        heard = self.gcs.frames[before:]
        self.assertGreater(len(frames_named(heard, "LOGGING_DATA_ACKED")), 10)   # the opening sequence
        self.assertGreater(len(frames_named(heard, "LOGGING_DATA")), 100)        # then the data
        self.assertIn("ULog rate:", self.board.shell("mavlink status"))

        # Stopped by the ground station: the logger's closing messages still
        # come acknowledged, then nothing more.
        before = len(self.gcs.frames)
        self.command(LOGGING_STOP)
        _, out = self.stream(1000000, log)
        self.assertIn("Stop mavlink log", out)
        acks = [f["fields"]["result"] for f in frames_named(self.gcs.frames[before:], "COMMAND_ACK")
                if f["fields"]["command"] == LOGGING_STOP]
        self.assertEqual(acks, [IN_PROGRESS, ACCEPTED])
        self.assertNotIn("ULog rate:", self.board.shell("mavlink status"))
        before = len(self.gcs.frames)
        self.run_board(500000)
        self.assertEqual([f for f in self.gcs.frames[before:] if f["name"].startswith("LOGGING_DATA")], [])

        with tempfile.NamedTemporaryFile(suffix=".ulg", delete=False) as f:
            f.write(log.whole_messages())
            path = f.name
        try:
            r = read_log(path)
        finally:
            os.unlink(path)
        self.assertNotIn("error", r, r)
        self.assertEqual(r["unknown"], 0, r)
        self.assertGreater(len(r["formats"]), 10, r["formats"])
        self.assertGreater(len(r["parameters"]), 100)
        self.assertIn("sys_name", r["info"])
        counted = [s for s in r["subscriptions"] if s["count"] > 0]
        self.assertGreater(len(counted), 5, r["subscriptions"])
        self.assertIn("sensor_combined", [s["name"] for s in counted])
        for s in counted:
            # Every data message has exactly its format's size.
            self.assertEqual(s["sizes"], [r["formats"][s["name"]]], s)

    def request_list(self):
        before = len(self.gcs.frames)
        self.gcs.send("LOG_REQUEST_LIST", target_system=1, target_component=1, start=0, end=0xFFFF)
        self.run_board(300000)
        return [f["fields"] for f in frames_named(self.gcs.frames[before:], "LOG_ENTRY")]

    def download(self, log_id, size):
        """The log's bytes, all asked for at once; where the answers break off
        (a lost datagram), the rest is asked for again, as a ground station
        does."""
        data = bytearray()
        for _ in range(20):
            if len(data) >= size:
                break
            before = len(self.gcs.frames)
            self.gcs.send("LOG_REQUEST_DATA", target_system=1, target_component=1, id=log_id, ofs=len(data),
                          count=size - len(data))
            seen = before
            while True:
                self.run_board(200000, step_us=50000)
                new = frames_named(self.gcs.frames[seen:], "LOG_DATA")
                seen = len(self.gcs.frames)
                for f in new:
                    g = f["fields"]
                    self.assertEqual(g["id"], log_id)
                    if g["ofs"] == len(data):
                        data += bytes(g["data"][:g["count"]])
                if not new or len(data) >= size:
                    break
        return bytes(data)

    def test_2_a_log_on_the_card_downloads_byte_for_byte(self):
        self.board.shell("logger on")
        self.run_board(2000000)
        self.board.shell("logger off")
        self.run_board(1000000)
        logs = []
        for root, _, files in os.walk(self.board.instance.card("log")):
            logs += [os.path.join(root, n) for n in files if n.endswith(".ulg")]
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], "rb") as f:
            on_card = f.read()
        self.assertGreater(len(on_card), 20000)

        entries = self.request_list()
        self.assertEqual([(e["id"], e["num_logs"], e["last_log_num"], e["size"]) for e in entries],
                         [(0, 1, 0, len(on_card))])
        self.assertGreater(entries[0]["time_utc"], 1700000000)   # the board's clock stamps the file
        self.assertEqual(self.download(0, len(on_card)), on_card)

        # Past the end: one empty answer.
        before = len(self.gcs.frames)
        self.gcs.send("LOG_REQUEST_DATA", target_system=1, target_component=1, id=0, ofs=len(on_card) + 10,
                      count=90)
        self.run_board(100000)
        self.assertEqual([f["fields"]["count"] for f in frames_named(self.gcs.frames[before:], "LOG_DATA")], [0])
        self.gcs.send("LOG_REQUEST_END", target_system=1, target_component=1)
        self.run_board(100000)
        self.assertFalse(os.path.exists(self.board.instance.card("logdata.txt")))

    def test_3_erase_removes_the_logs_and_nothing_outside(self):
        # Links on the card's host folder lead outside it: erasing follows none.
        outside = self.board.instance.file("outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.ulg"), "w") as f:
            f.write("not the card's")
        log_dir = self.board.instance.card("log")
        os.makedirs(os.path.join(log_dir, "sess200"), exist_ok=True)
        with open(os.path.join(log_dir, "sess200", "log100.ulg"), "w") as f:
            f.write("a log")
        os.symlink(outside, os.path.join(log_dir, "linked"))
        os.symlink(os.path.join(outside, "keep.ulg"), os.path.join(log_dir, "sess200", "log101.ulg"))
        self.assertGreaterEqual(len(self.request_list()), 1)

        self.gcs.send("LOG_ERASE", target_system=1, target_component=1)
        self.run_board(300000)
        self.assertTrue(os.path.exists(os.path.join(outside, "keep.ulg")))
        self.assertFalse(os.path.exists(os.path.join(log_dir, "sess200", "log100.ulg")))
        entries = self.request_list()
        self.assertEqual([e["num_logs"] for e in entries], [0])


if __name__ == "__main__":
    main(globals())
