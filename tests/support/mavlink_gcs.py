"""A ground station for the system tests: the node-mavlink peer
(tests/mavlink/gcs_peer.js) on a UDP port on localhost, driven line by line.
The board runs on the simulated clock, so the ground station's view is
collected while the test grants the board time."""
import json
import os
import queue
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "mavlink", "gcs_peer.js")
NODE_MODULES = os.path.join(HERE, "..", "..", "tools", "peers", "node_modules")


class Gcs:
    """One ground station socket. `sys`/`comp` are its own ids."""

    def __init__(self, sys=255, comp=190, port=0):
        self.sys, self.comp = sys, comp
        self.proc = subprocess.Popen(["node", PEER, NODE_MODULES, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "port", first
        self.port = int(first[1])
        self.board_port = None        # where the board sends from, once heard
        self.frames = []              # every frame heard, in order
        self.bytes = 0                # every byte heard
        self._sent = threading.Semaphore(0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line == "sent":
                self._sent.release()
            elif line.startswith("bytes "):
                self.lines.put(("bytes", int(line.split()[1])))
            elif line.startswith("{"):
                self.lines.put(("frame", json.loads(line)))
            else:
                self.lines.put(("error", line))

    def collect(self, settle_s=0.05):
        """Takes in what arrived so far (after a short real-time pause, as
        datagrams travel on the host)."""
        time.sleep(settle_s)
        new = []
        while True:
            try:
                kind, value = self.lines.get_nowait()
            except queue.Empty:
                return new
            if kind == "bytes":
                self.bytes += value
            elif kind == "frame":
                if self.board_port is None:
                    self.board_port = value["from"]
                self.frames.append(value)
                new.append(value)
            else:
                raise AssertionError("ground station: " + value)

    def send(self, name, v=2, to=None, sys=None, comp=None, seq=0, **fields):
        """Sends one message to the board (to the port it sends from)."""
        to = to if to is not None else self.board_port
        assert to is not None, "the board has not been heard yet"
        req = {"send": name, "to": to, "v": v, "sys": self.sys if sys is None else sys,
               "comp": self.comp if comp is None else comp, "seq": seq, "fields": fields}
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        assert self._sent.acquire(timeout=10), "ground station did not send"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_with(board, stations, us, step_us=20000):
    """Grants the board `us` of simulated time in steps, letting the ground
    stations take in what arrives; returns the console text meanwhile."""
    out = ""
    for _ in range(us // step_us):
        board.ctl("time advance %d" % step_us)
        out += board.ctl("console read")[3:].replace("\\n", "\n").replace("\\t", "\t")
        for s in stations:
            s.collect(settle_s=0.002)
    for s in stations:
        s.collect()
    return out


def frames_named(frames, name):
    return [f for f in frames if f["name"] == name]
