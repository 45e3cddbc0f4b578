"""The mission protocol of the board process on the simulated clock, with
node-mavlink as the ground station over UDP on localhost: the start-up
script's TELEM1 link (ttyS2) and a second link on TELEM2 (ttyS1) that the
test starts, each with a ground station of its own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import GroundStation, SimulatedBoard, frames_named, free_udp_port, main  # noqa: E402

BOARD = None
MISSION, FENCE, RALLY, ALL = 0, 1, 2, 255
ACCEPTED, ERROR = 0, 1
GLOBAL_INT, GLOBAL_RELATIVE_ALT_INT, MISSION_FRAME = 5, 6, 2
STEP_US = 10000


def mission_items(n):
    """A survey a ground station plans: a takeoff, waypoints, a camera
    trigger and a jump back, and a landing."""
    items = []
    for seq in range(n):
        it = {"seq": seq, "frame": GLOBAL_RELATIVE_ALT_INT, "command": 16, "current": 0, "autocontinue": 1,
              "param1": 0.0, "param2": 2.0, "param3": 0.0, "param4": float((seq * 30) % 360),
              "x": 471234567 + 120 * seq, "y": 87654321 + 70 * (seq % 10), "z": 20.0 + seq % 7}
        if seq == 0:
            it.update(command=22, param2=0.0)
        elif seq == 40:
            it.update(frame=MISSION_FRAME, command=206, param1=25.0, param2=0.0, param3=1.0, param4=0.0, x=0, y=0, z=0.0)
        elif seq == 70:
            it.update(frame=MISSION_FRAME, command=177, param1=10.0, param2=2.0, param4=0.0, x=0, y=0, z=0.0)
        elif seq == n - 1:
            it.update(command=21, param2=0.0, z=0.0)
        items.append(it)
    return items


def fence_items():
    square = [(471200000, 87600000), (471200000, 87700000), (471300000, 87700000), (471300000, 87600000)]
    items = [{"seq": i, "frame": GLOBAL_INT, "command": 5001, "current": 0, "autocontinue": 1, "param1": 4.0,
              "param2": 0.0, "param3": 0.0, "param4": 0.0, "x": x, "y": y, "z": 0.0} for i, (x, y) in enumerate(square)]
    items.append({"seq": 4, "frame": GLOBAL_INT, "command": 5004, "current": 0, "autocontinue": 1, "param1": 30.0,
                  "param2": 0.0, "param3": 0.0, "param4": 0.0, "x": 471250000, "y": 87650000, "z": 0.0})
    return items


def rally_items():
    return [{"seq": i, "frame": GLOBAL_RELATIVE_ALT_INT, "command": 5100, "current": 0, "autocontinue": 1,
             "param1": 0.0, "param2": 0.0, "param3": 0.0, "param4": 0.0, "x": 471230000 + 1000 * i,
             "y": 87650000 - 1000 * i, "z": 15.0 + i} for i in range(3)]


class MissionProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gcs = GroundStation(sys=255, comp=190)
        cls.telem2_port = free_udp_port()
        cls.board = SimulatedBoard(BOARD, "ttyS1 = udp:127.0.0.1:%d\nttyS2 = udp:127.0.0.1:%d\n"
                                   % (cls.telem2_port, cls.gcs.port))
        cls.companion = GroundStation(sys=254, comp=190, port=cls.telem2_port)
        cls.board.ctl("console read")
        cls.board.ctl("console write mavlink start -d /dev/ttyS1 -b 921600 -r 20000 -m custom\\n")
        cls.run_board(1500000)
        assert cls.gcs.board_port and cls.companion.board_port, "both links heard"

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.gcs.close()
        cls.companion.close()

    @classmethod
    def run_board(cls, us):
        return cls.board.run(us, step_us=STEP_US, stations=[cls.gcs, cls.companion])

    def board_time(self):
        return int(self.board.ctl("time").split()[1])

    def step(self, station):
        """One step of the board's time; the mission frames the station heard
        meanwhile (a short step: ground stations take in what arrived after
        a moment of real time, the console is read but not kept)."""
        before = len(station.frames)
        self.board.ctl("time advance %d" % STEP_US)
        self.board.ctl("console read")
        for s in (self.gcs, self.companion):
            s.collect(settle_s=0.003)
        return [f for f in station.frames[before:] if f["name"] and f["name"].startswith("MISSION_")]

    def wait_for(self, station, name):
        """Steps until the station hears a frame of that name; the frame."""
        for _ in range(100):
            heard = frames_named(self.step(station), name)
            if heard:
                return heard[0]
        self.fail("no " + name)

    def send_item(self, station, item, mission_type):
        station.send("MISSION_ITEM_INT", target_system=1, target_component=1, mission_type=mission_type,
                     payload=item)

    def upload(self, station, items, mission_type, ignore_first_request=False):
        """Answers the vehicle's requests until it acks; (acks, times in us of
        the requests for item 0)."""
        station.send("MISSION_COUNT", target_system=1, target_component=1, count=len(items), mission_type=mission_type)
        first_requests, ignored = [], False
        for _ in range(3000):
            for f in self.step(station):
                if f["name"] == "MISSION_ACK":
                    return [f["fields"]["type"]], first_requests
                if f["name"] == "MISSION_REQUEST_INT":
                    seq = f["fields"]["seq"]
                    if seq == 0:
                        first_requests.append(self.board_time())
                    if ignore_first_request and not ignored:
                        ignored = True
                        continue
                    self.send_item(station, items[seq], mission_type)
        return [], first_requests

    def download(self, station, mission_type):
        station.send("MISSION_REQUEST_LIST", target_system=1, target_component=1, mission_type=mission_type)
        count = None
        for _ in range(50):
            counts = frames_named(self.step(station), "MISSION_COUNT")
            if counts:
                count = counts[-1]["fields"]["count"]
                break
        self.assertIsNotNone(count, "MISSION_COUNT")
        items = []
        for seq in range(count):
            station.send("MISSION_REQUEST_INT", target_system=1, target_component=1, payload={"seq": seq},
                         mission_type=mission_type)
            answer = []
            for _ in range(50):
                answer = frames_named(self.step(station), "MISSION_ITEM_INT")
                if answer:
                    break
            self.assertEqual(len(answer), 1, "item %d" % seq)
            items.append(answer[0]["fields"])
        station.send("MISSION_ACK", target_system=1, target_component=1, type=ACCEPTED, mission_type=mission_type)
        self.run_board(30000)
        return items

    def assertSameItems(self, sent, got, mission_type, station):
        self.assertEqual(len(got), len(sent))
        for s, g in zip(sent, got):
            for k in ("seq", "frame", "command", "autocontinue", "x", "y", "z"):
                self.assertEqual(g[k], s[k], "item %d: %s" % (s["seq"], k))
            for k in ("param1", "param2", "param3", "param4"):
                self.assertAlmostEqual(g[k], s[k], places=3, msg="item %d: %s" % (s["seq"], k))
            self.assertEqual((g["mission_type"], g["target_system"], g["target_component"]), (mission_type, station.sys, station.comp))

    def test_1_mission_fence_and_rally_uploaded_downloaded_and_cleared(self):
        mission, fence, rally = mission_items(100), fence_items(), rally_items()
        acks, _ = self.upload(self.gcs, mission, MISSION)
        self.assertEqual(acks, [ACCEPTED])
        acks, _ = self.upload(self.gcs, fence, FENCE)
        self.assertEqual(acks, [ACCEPTED])
        acks, _ = self.upload(self.companion, rally, RALLY)
        self.assertEqual(acks, [ACCEPTED])

        self.assertSameItems(mission, self.download(self.gcs, MISSION), MISSION, self.gcs)
        self.assertSameItems(fence, self.download(self.companion, FENCE), FENCE, self.companion)
        self.assertSameItems(rally, self.download(self.gcs, RALLY), RALLY, self.gcs)

        before = len(self.gcs.frames)
        self.gcs.send("MISSION_CLEAR_ALL", target_system=1, target_component=1, mission_type=ALL)
        self.run_board(50000)
        self.assertEqual([f["fields"]["type"] for f in frames_named(self.gcs.frames[before:], "MISSION_ACK")],
                         [ACCEPTED])
        for station, mission_type in ((self.gcs, MISSION), (self.companion, FENCE), (self.gcs, RALLY)):
            self.assertEqual(self.download(station, mission_type), [])

    def test_2_a_lost_request_is_repeated_after_250_ms(self):
        acks, requests = self.upload(self.gcs, mission_items(5), MISSION, ignore_first_request=True)
        self.assertEqual(acks, [ACCEPTED])
        self.assertEqual(len(requests), 2, requests)
        # (Each time is when the ground station heard it, within a step or two.)
        self.assertGreaterEqual(requests[1] - requests[0], 250000 - 2 * STEP_US)
        self.assertLessEqual(requests[1] - requests[0], 250000 + 3 * STEP_US)

    def test_3_wrong_sequences(self):
        items = mission_items(3)
        self.gcs.send("MISSION_COUNT", target_system=1, target_component=1, count=3, mission_type=MISSION)
        self.assertEqual(self.wait_for(self.gcs, "MISSION_REQUEST_INT")["fields"]["seq"], 0)
        self.send_item(self.gcs, items[0], MISSION)
        self.assertEqual(self.wait_for(self.gcs, "MISSION_REQUEST_INT")["fields"]["seq"], 1)
        # Item 2 before item 1, or item 0 again: no answer; the request for 1 stands.
        before = len(self.gcs.frames)
        self.send_item(self.gcs, items[2], MISSION)
        self.send_item(self.gcs, items[0], MISSION)
        self.run_board(100000)
        self.assertEqual([f for f in self.gcs.frames[before:] if f["name"] in ("MISSION_ACK", "MISSION_REQUEST_INT")],
                         [])
        self.run_board(200000)
        repeats = frames_named(self.gcs.frames[before:], "MISSION_REQUEST_INT")
        self.assertEqual([f["fields"]["seq"] for f in repeats], [1])
        self.send_item(self.gcs, items[1], MISSION)
        self.assertEqual(self.wait_for(self.gcs, "MISSION_REQUEST_INT")["fields"]["seq"], 2)
        self.send_item(self.gcs, items[2], MISSION)
        self.assertEqual(self.wait_for(self.gcs, "MISSION_ACK")["fields"]["type"], ACCEPTED)

        # A download asked out of turn ends with an error and no item.
        self.gcs.send("MISSION_REQUEST_LIST", target_system=1, target_component=1, mission_type=MISSION)
        self.assertEqual(self.wait_for(self.gcs, "MISSION_COUNT")["fields"]["count"], 3)
        before = len(self.gcs.frames)
        self.gcs.send("MISSION_REQUEST_INT", target_system=1, target_component=1, payload={"seq": 2},
                      mission_type=MISSION)
        out = self.run_board(50000)
        heard = self.gcs.frames[before:]
        self.assertEqual([f["fields"]["type"] for f in frames_named(heard, "MISSION_ACK")], [ERROR])
        self.assertEqual(frames_named(heard, "MISSION_ITEM_INT"), [])
        self.assertIn("WPM: REJ. CMD: Req. WP was unexpected", out)

    def test_4_two_links_start_uploads_at_once(self):
        before = {s: len(s.frames) for s in (self.gcs, self.companion)}
        for s in (self.gcs, self.companion):
            s.send("MISSION_COUNT", target_system=1, target_component=1, count=2, mission_type=MISSION)
        self.run_board(50000)
        heard = {s: s.frames[before[s]:] for s in (self.gcs, self.companion)}
        requests = {s: frames_named(heard[s], "MISSION_REQUEST_INT") for s in heard}
        acks = {s: [f["fields"]["type"] for f in frames_named(heard[s], "MISSION_ACK")] for s in heard}
        winners = [s for s in heard if requests[s]]
        self.assertEqual(len(winners), 1, (requests, acks))
        winner = winners[0]
        loser = self.companion if winner is self.gcs else self.gcs
        self.assertEqual(acks[loser], [ERROR])
        self.assertEqual(acks[winner], [])
        self.assertEqual(requests[loser], [])

        # The winner finishes; then the other link may upload.
        items = mission_items(2)
        self.send_item(winner, items[0], MISSION)
        self.assertEqual(self.wait_for(winner, "MISSION_REQUEST_INT")["fields"]["seq"], 1)
        self.send_item(winner, items[1], MISSION)
        self.assertEqual(self.wait_for(winner, "MISSION_ACK")["fields"]["type"], ACCEPTED)
        acks, _ = self.upload(loser, mission_items(4), MISSION)
        self.assertEqual(acks, [ACCEPTED])


if __name__ == "__main__":
    main(globals())
