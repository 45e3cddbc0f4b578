"""The parameter protocol of the board process on the simulated clock, with
node-mavlink as the ground station on TELEM1 (ttyS2, 57600 baud, bound to UDP
on localhost): the list with its hash entry, sets, reads, the hash-check
shortcut, re-sending of changes made on board, a download that loses every
tenth value and asks again, and a set that is still there after a reboot."""
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import GroundStation, SimulatedBoard, frames_named, main  # noqa: E402

BOARD = None
TYPE_UINT32, TYPE_INT32, TYPE_REAL32 = 5, 6, 9
HASH_INDEX = 65535          # -1 on the wire
TABLE_SIZE = 979
# "x   NAME [used index,index] : value" lines of `param show` (used parameters only).
SHOW_LINE = re.compile(r"^x\s+(\w+) \[(\d+),(\d+)\] : (\S+)$", re.M)


def param_value(frame):
    """A PARAM_VALUE frame's fields from its payload (an integer's bytes may
    read as a float NaN, which JSON cannot carry). Trailing zeros are cut on
    the wire."""
    p = bytes.fromhex(frame["payload"]).ljust(25, b"\0")
    raw, count, index = struct.unpack_from("<IHH", p, 0)
    name = p[8:24].split(b"\0")[0].decode()
    kind = p[24]
    value = struct.unpack("<i", struct.pack("<I", raw))[0] if kind == TYPE_INT32 else \
        raw if kind == TYPE_UINT32 else struct.unpack("<f", struct.pack("<I", raw))[0]
    return {"name": name, "value": value, "type": kind, "count": count, "index": index}


class ParameterProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gcs = GroundStation(sys=255, comp=190)
        cls.board = SimulatedBoard(BOARD, "ttyS2 = udp:127.0.0.1:%d\n" % cls.gcs.port)
        cls.run_board(1000000)
        assert cls.gcs.board_port is not None, "the vehicle is not heard"

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.gcs.close()

    @classmethod
    def run_board(cls, us):
        cls.board.run(us, step_us=20000, stations=[cls.gcs])

    def values(self, us):
        """The PARAM_VALUEs heard in `us` of the board's time."""
        before = len(self.gcs.frames)
        self.run_board(us)
        return [param_value(f) for f in frames_named(self.gcs.frames[before:], "PARAM_VALUE")]

    def until(self, done, limit_us=3000000):
        """PARAM_VALUEs taken in until done(values so far) (what a UDP station
        hears lags a little behind the board's time)."""
        heard = []
        for _ in range(limit_us // 100000):
            heard.extend(self.values(100000))
            if done(heard):
                return heard
        raise AssertionError("not heard: %s" % [v["name"] for v in heard][:20])

    def named(self, name, limit_us=3000000):
        """The values of `name` heard until the first one came."""
        heard = self.until(lambda h: any(v["name"] == name for v in h), limit_us)
        return [v for v in heard if v["name"] == name]

    def request_list(self):
        self.gcs.send("PARAM_REQUEST_LIST", target_system=1, target_component=1)

    def read(self, name="", index=-1):
        self.gcs.send("PARAM_REQUEST_READ", target_system=1, target_component=1, param_id=name, param_index=index)

    def set(self, name, value, kind):
        if kind == TYPE_INT32:   # the integer's bytes, carried as a float
            value = struct.unpack("<f", struct.pack("<i", value))[0]
        self.gcs.send("PARAM_SET", target_system=1, target_component=1, param_id=name, param_value=value,
                      param_type=kind)

    def until_quiet(self, heard, limit_s=60):
        """Takes in PARAM_VALUEs (appended to `heard`) until none came for 1 s."""
        quiet = 0
        for _ in range(limit_s * 2):
            new = self.values(500000)
            heard.extend(new)
            quiet = quiet + 1 if not new else 0
            if quiet == 2:
                return heard
        raise AssertionError("the values do not stop coming")

    def test_1_the_list_is_every_used_parameter_after_the_hash(self):
        self.request_list()
        heard = self.until_quiet([])
        self.assertEqual(heard[0]["name"], "_HASH_CHECK", heard[0])
        self.assertEqual((heard[0]["type"], heard[0]["index"]), (TYPE_UINT32, HASH_INDEX))
        count = heard[0]["count"]
        listed = heard[1:]
        self.assertEqual([v["index"] for v in listed], list(range(count)))
        self.assertTrue(all(v["count"] == count for v in listed))
        names = [v["name"] for v in listed]
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))

        # The same as the board's own view of its used parameters.
        show = self.board.shell("param show", deadline_s=120)
        total = re.search(r"^ (\d+)/(\d+) parameters used\.$", show, re.M)
        self.assertIsNotNone(total, show[-300:])
        self.assertEqual((int(total.group(1)), int(total.group(2))), (count, TABLE_SIZE))
        board = {m.group(1): (int(m.group(2)), m.group(4)) for m in SHOW_LINE.finditer(show)}
        self.assertEqual(len(board), count)
        for v in listed:
            used_index, text = board[v["name"]]
            self.assertEqual(used_index, v["index"], v)
            if v["type"] == TYPE_INT32:
                self.assertEqual(text, str(v["value"]), v)
            else:
                self.assertEqual(v["type"], TYPE_REAL32, v)
                self.assertEqual(text, "%.4f" % v["value"], v)
        frames = len(heard)
        print("\nlist: %d used of the table's %d parameters, %d PARAM_VALUEs with the hash entry"
              % (count, TABLE_SIZE, frames))
        type(self).count = count
        type(self).index_of = {v["name"]: v["index"] for v in listed}

    def test_2_a_set_is_echoed_and_reads_go_by_name_and_by_index(self):
        self.set("MPC_XY_P", 0.35, TYPE_REAL32)
        echo = self.named("MPC_XY_P")
        self.assertAlmostEqual(echo[0]["value"], 0.35, places=6)
        self.assertEqual(echo[0]["index"], self.index_of["MPC_XY_P"])
        self.assertIn("0.3500", self.board.shell("param show MPC_XY_P"))

        self.set("COM_DL_LOSS_T", 42, TYPE_INT32)
        echo = self.named("COM_DL_LOSS_T")
        self.assertEqual([(v["value"], v["type"]) for v in echo[:1]], [(42, TYPE_INT32)])
        self.values(1000000)   # the re-sends of the changes

        # A float sent as an integer is refused: no answer, the value kept.
        self.set("MPC_XY_P", 1, TYPE_INT32)
        self.assertEqual([v for v in self.values(1000000) if v["name"] == "MPC_XY_P"], [])
        self.assertIn("0.3500", self.board.shell("param show MPC_XY_P"))

        self.read("MAV_SYS_ID")
        self.read(index=self.index_of["SYS_AUTOSTART"])
        got = self.until(lambda h: len(h) >= 2)
        got += self.values(500000)
        self.assertEqual([(v["name"], v["type"], v["index"]) for v in got],
                         [("MAV_SYS_ID", TYPE_INT32, self.index_of["MAV_SYS_ID"]),
                          ("SYS_AUTOSTART", TYPE_INT32, self.index_of["SYS_AUTOSTART"])])
        self.assertEqual(got[0]["value"], 1)

        # An unknown name gets nothing; neither does an index beyond the list.
        self.read("NO_SUCH_PARAM")
        self.read(index=5000)
        self.assertEqual(self.values(1000000), [])

    def test_3_a_matching_hash_stops_the_list_when_enabled(self):
        for enabled in (1, 0):
            self.board.shell("param set MAV_HASH_CHK_EN %d" % enabled)
            self.values(300000)   # its own re-send
            self.request_list()
            heard = self.until(lambda h: any(v["name"] == "_HASH_CHECK" for v in h))
            hash_entry = next(v for v in heard if v["name"] == "_HASH_CHECK")
            value = struct.unpack("<f", struct.pack("<I", hash_entry["value"]))[0]
            self.set("_HASH_CHECK", value if value == value else 0.0, TYPE_UINT32)
            heard = self.until_quiet(heard)
            listed = [v for v in heard if v["name"] != "_HASH_CHECK"]
            print("\nMAV_HASH_CHK_EN %d: %d of %d values after the hash entry" % (enabled, len(listed), self.count))
            if enabled:
                self.assertLess(len(listed), self.count // 4)
            else:
                self.assertEqual(sorted(v["index"] for v in listed), list(range(self.count)))
        self.board.shell("param set MAV_HASH_CHK_EN 1")
        self.values(300000)

    def test_4_a_second_request_restarts_without_a_second_hash(self):
        self.request_list()
        heard = self.until(lambda h: len(h) > 10)
        self.assertEqual(heard[0]["name"], "_HASH_CHECK")
        first_part = len(heard) - 1
        self.assertLess(first_part, self.count // 2)
        self.request_list()
        heard = self.until_quiet(heard)
        self.assertEqual(len([v for v in heard if v["name"] == "_HASH_CHECK"]), 1)
        indices = [v["index"] for v in heard[1:]]
        restart = indices.index(0, 1)
        self.assertEqual(indices[restart:], list(range(self.count)))

    def test_5_a_change_made_in_the_shell_is_sent_unasked(self):
        self.values(500000)
        self.board.shell("param set MC_PITCH_P 7.5")
        got = self.named("MC_PITCH_P", 1000000)
        self.assertEqual([(v["value"], v["index"]) for v in got[:1]], [(7.5, self.index_of["MC_PITCH_P"])])

    def test_6_a_station_that_loses_every_tenth_value_asks_again_until_it_has_all(self):
        heard = {}
        arrived = [0]

        def take(values):
            for v in values:
                if v["name"] == "_HASH_CHECK":
                    continue
                arrived[0] += 1
                if arrived[0] % 10 == 0:
                    continue   # lost on the way
                heard[v["index"]] = v

        self.request_list()
        listed = self.until_quiet([])
        take(listed)
        lost_first = self.count - len(heard)
        self.assertGreaterEqual(lost_first, self.count // 10 - 1)
        rounds = 0
        while len(heard) < self.count:
            rounds += 1
            self.assertLess(rounds, 10, "still missing: %s" % sorted(set(range(self.count)) - set(heard)))
            for index in sorted(set(range(self.count)) - set(heard)):
                self.read(index=index)
            take(self.values(500000))
        self.assertEqual(sorted(heard), list(range(self.count)))
        self.assertEqual(heard[self.index_of["MPC_XY_P"]]["name"], "MPC_XY_P")
        print("\nevery tenth value lost: %d of %d missing after the list, complete after %d rounds of reads"
              % (lost_first, self.count, rounds))

    def test_9_a_set_is_saved(self):
        self.set("MPC_XY_P", 0.45, TYPE_REAL32)
        self.values(2000000)   # the autosave writes it
        self.assertIn(self.board.ctl.may_end("reset"), ("ok", None))
        self.assertEqual(self.board.boot_again(1000000), 0x52)
        self.gcs.board_port = None
        self.run_board(1000000)
        self.read("MPC_XY_P")
        got = self.named("MPC_XY_P")
        self.assertAlmostEqual(got[0]["value"], 0.45, places=6)


if __name__ == "__main__":
    main(globals())
