"""The one helper of the system tests: instance folders, boots of the board
process (commands piped in, or on the simulated clock driven through the
control socket), the console, the control socket and the shutdown.

A test file imports it from tests/support/ and ends with `main(globals())`,
which sets its BOARD from --board and runs its cases."""
import argparse
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# A line of trace.log: "<seconds> [<task>] <command line> -> <exit status>".
TRACE = re.compile(r"^\d+\.\d{6} \[[^\]]*\] (.*) -> (-?\d+)$")


def main(test_globals):
    """Runs the calling test file's cases; --board names the board program,
    given to the file as its BOARD."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--board", required=True)
    args, rest = ap.parse_known_args()
    test_globals["BOARD"] = args.board
    unittest.main(argv=[sys.argv[0]] + rest)


class Instance:
    """A fresh instance folder of the board, removed by cleanup() (or at the
    end of a with block): its instance.conf, SD card, ROM file system of the
    test's own, and the application calls of its trace.log."""

    def __init__(self, conf=None):
        self.path = tempfile.mkdtemp(prefix="board_")
        self._trace_seen = 0
        if conf is not None:
            self.conf(conf)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def conf(self, text):
        with open(self.file("instance.conf"), "w") as f:
            f.write(text)

    def card(self, *parts):
        return self.file("sdcard", *parts)

    def put_on_card(self, name, text=""):
        path = self.card(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def write_romfs(self, script):
        """A ROM file system whose start-up script is `script`; its folder
        (for --romfs)."""
        romfs = self.file("romfs")
        os.makedirs(os.path.join(romfs, "init.d"), exist_ok=True)
        with open(os.path.join(romfs, "init.d", "rcS"), "w") as f:
            f.write(script)
        return romfs

    def restart_calls(self):
        """The next calls() reads trace.log from its start (after the test
        removed it)."""
        self._trace_seen = 0

    def calls(self):
        """The application calls since the last look: (command line, exit status)."""
        path = self.file("trace.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        new, self._trace_seen = lines[self._trace_seen:], len(lines)
        out = []
        for line in new:
            m = TRACE.match(line)
            if m:
                out.append((m.group(1), int(m.group(2))))
        return out


def run_board(board, commands="", instance=None, conf=None, args=(), timeout=60):
    """Boots the board with `commands` on standard input, which it runs after
    the start-up script and ends at their end; (exit status, output). Without
    `instance` (a path) it runs on a fresh instance of its own, with `conf`
    as its instance.conf."""
    def run(inst):
        if conf is not None:
            with open(os.path.join(inst, "instance.conf"), "w") as f:
                f.write(conf)
        p = subprocess.run([board, "--instance", inst, *args], input=commands.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")

    if instance is not None:
        return run(instance)
    with Instance() as inst:
        return run(inst.path)


def connect_control(path, deadline_s=60, proc=None):
    """Connects to the control socket. Its file appears at bind, before the
    board listens, so refused connections are retried until the deadline (or
    until `proc`, the board process, has ended)."""
    deadline = time.monotonic() + deadline_s
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline or (proc is not None and proc.poll() is not None):
                raise TimeoutError("no control socket at " + path)
            time.sleep(0.01)


class Control:
    """A line-protocol connection: each request is answered by one line."""

    def __init__(self, path, deadline_s=60, proc=None):
        self.sock = connect_control(path, deadline_s, proc)
        self.file = self.sock.makefile("rw")

    def __call__(self, request):
        self.file.write(request + "\n")
        self.file.flush()
        return self.file.readline().rstrip("\n")

    def may_end(self, request):
        """A request during which the board may end (a power cut, a fault, a
        reset): its reply, or None when the process ended first. A process
        that exits with the request still unread resets the connection, one
        that exits before the request is sent breaks the pipe; either is the
        end of the board, which the caller confirms from the exit status."""
        try:
            self.file.write(request + "\n")
            self.file.flush()
            reply = self.file.readline()
        except (ConnectionResetError, BrokenPipeError):
            return None
        return reply.rstrip("\n") if reply else None

    def close(self):
        try:
            self.file.close()
        except (ConnectionResetError, BrokenPipeError):
            pass  # buffered output to a board that has ended
        self.sock.close()


def console_text(reply):
    """The text of a `console read` reply ("ok <escaped text>")."""
    text, out, i = reply[3:], [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x" and i + 3 < len(text):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


class BoardProcess:
    """One board process on an instance folder: on the simulated clock
    (`clock`, None for the board's own choice) and driven through the control
    socket (`control`), its standard input a pipe, its output to `log` (a
    path, appended to) or dropped. A control socket left by an earlier boot
    is removed first."""

    def __init__(self, board, instance, args=(), clock="simulated", control=True, log=None):
        self.instance = instance
        sock = os.path.join(instance, "control.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        self.log = open(log, "ab") if log is not None else None
        command = [board, "--instance", instance, *args]
        if clock is not None:
            command.append("--clock=" + clock)
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE,
                                     stdout=self.log if self.log is not None else subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT if self.log is not None else subprocess.DEVNULL)
        self.ctl = Control(sock, proc=self.proc) if control else None

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def close(self):
        """Ends the process (killed if it still runs) and its connections."""
        if self.ctl is not None:
            self.ctl.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass  # input the ended board did not read
        if self.log is not None:
            self.log.close()


def sticks(roll=1500, pitch=1500, throttle=1500, yaw=1500):
    """RC channels 1-8 in us: the sticks as mapped by SimulatedBoard.pilot_ready,
    the other channels low."""
    return "%d,%d,%d,%d,1000,1000,1000,1000" % (roll, pitch, throttle, yaw)


def advance_to_prompt(ctl, step_us=1000, max_steps=5000):
    """Simulated clock: grants time in steps until the console shows the
    prompt after the start-up script; returns the console text so far."""
    text = ""
    for _ in range(max_steps):
        ctl("time advance %d" % step_us)
        text += ctl("console read")[3:].replace("\\n", "\n")
        if text.endswith("nsh> "):
            return text
    raise AssertionError("no prompt: " + text[-300:])


class SimulatedBoard:
    """A board process on the simulated clock with its own instance
    (`conf` is its instance.conf), driven through the control socket;
    started up to the prompt after the start-up script."""

    def __init__(self, board, conf=""):
        self.instance = Instance(conf)
        self.inst = self.instance.path
        self.program = board
        self._start()

    def _start(self):
        self.process = BoardProcess(self.program, self.inst)
        self.proc = self.process.proc
        self.ctl = self.process.ctl
        self.boot_console = advance_to_prompt(self.ctl)

    def boot_again(self, us, step_us=100000):
        """Grants up to `us` of simulated time while the board ends itself (a
        reboot it was asked for), then boots the same instance again up to
        the prompt, as the runner does; returns the ended process's exit
        status, None when it did not end."""
        for _ in range(us // step_us):
            if self.ctl.may_end("time advance %d" % step_us) is None:
                break
        else:
            return None
        status = self.proc.wait(timeout=60)
        self.process.close()
        self._start()
        return status

    def shell(self, line, deadline_s=30):
        """Types a line on the console and returns what the console printed
        up to the next prompt."""
        self.ctl("console read")
        self.ctl("console write " + line + "\\n")
        out = ""
        end = time.monotonic() + deadline_s
        while not out.endswith("nsh> ") and time.monotonic() < end:
            # Advancing by nothing waits until every task is blocked, so the
            # command has run as far as it can at this time.
            self.ctl("time advance 0")
            out += self.ctl("console read")[3:].replace("\\n", "\n")
            if not out.endswith("nsh> "):
                time.sleep(0.01)
        return out

    def calibrate_sensors(self):
        """Calibration slots for the sensors in use (instance 0 of each kind)
        as a calibration would store them; returns accelerometer 0's device
        id."""
        status = self.shell("sensors status")
        imu = re.search(r"^\[vehicle_imu\] 0 - Accel: (\d+), .*Gyro: (\d+),", status, re.M)
        mag = re.search(r"^MAG (\d+) EN: 1, ", status, re.M)
        if imu is None or mag is None:
            raise AssertionError("no IMU or magnetometer in use:\n" + status)
        for name, value in (("CAL_ACC0_ID", int(imu.group(1))), ("CAL_GYRO0_ID", int(imu.group(2))),
                            ("CAL_MAG0_ID", int(mag.group(1))), ("CAL_MAG0_PRIO", 50)):
            out = self.shell("param set %s %d" % (name, value))
            if "new: %d" % value not in out:
                raise AssertionError("param set %s %d: %s" % (name, value, out))
        return int(imu.group(1))

    def pilot_ready(self, port="ttyS0"):
        """As a user sets up a board with the simulated RC receiver on `port`:
        the sticks centred and the throttle low, roll, pitch, throttle and yaw
        mapped to channels 1-4, the sensors in use calibrated, and the checks
        passing. Returns accelerometer 0's device id."""
        assert self.ctl("rc %s channels %s" % (port, sticks(throttle=1000))) == "ok"
        for name, value in (("RC_MAP_ROLL", 1), ("RC_MAP_PITCH", 2), ("RC_MAP_THROTTLE", 3), ("RC_MAP_YAW", 4)):
            out = self.shell("param set %s %d" % (name, value))
            if "new: %d" % value not in out:
                raise AssertionError("param set %s %d: %s" % (name, value, out))
        self.run(3500000)
        accel_id = self.calibrate_sensors()
        out = self.run(3000000)
        if "Preflight Fail" in out:
            raise AssertionError(out)
        return accel_id

    def vehicle_command(self, number, target=1, answer_us=300000, **params):
        """Sends one command as a ground station does (system 255, component
        190) and gives the board `answer_us` to answer: (result of the answer
        sent since, or None; console text meanwhile)."""
        fields = " ".join("%s=%s" % kv for kv in params.items())
        sent_at = int(self.ctl("time").split()[1])
        request = ("vehicle_command send command=%d target_system=%d target_component=1 source_system=255 "
                   "source_component=190 from_external=1 %s" % (number, target, fields))
        if self.ctl(request) != "ok":
            raise AssertionError(request)
        out = self.run(answer_us)
        ack = self.ctl("vehicle_command ack").split()
        if ack[0] != "ok" or int(ack[1]) != number or int(ack[3]) < sent_at:
            return None, out
        return int(ack[2]), out

    def run(self, us, step_us=100000, stations=()):
        """Grants `us` of simulated time in steps (so that the console
        buffer never fills), letting the ground stations (GroundStation)
        take in what arrives; returns what the console printed meanwhile."""
        out = ""
        for _ in range(us // step_us):
            self.ctl("time advance %d" % step_us)
            out += self.ctl("console read")[3:].replace("\\n", "\n").replace("\\t", "\t")
            for s in stations:
                s.collect(settle_s=0.002)
        for s in stations:
            s.collect()
        return out

    def close(self):
        self.process.close()
        self.instance.cleanup()


# ---- MAVLink ground stations ----

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
GCS_PEER = os.path.join(SUPPORT_DIR, "..", "mavlink", "gcs_peer.js")
PEER_MODULES = os.path.join(SUPPORT_DIR, "..", "..", "tools", "peers", "node_modules")


class GroundStation:
    """A MAVLink ground station for the board's links: the node-mavlink peer
    (tests/mavlink/gcs_peer.js) on a UDP port on localhost, driven line by
    line. `sys`/`comp` are its own ids. The board runs on the simulated
    clock, so what the station hears is taken in while the test grants the
    board time (SimulatedBoard.run with `stations`)."""

    def __init__(self, sys=255, comp=190, port=0):
        self.sys, self.comp = sys, comp
        self.proc = subprocess.Popen(["node", GCS_PEER, PEER_MODULES, str(port)], stdin=subprocess.PIPE,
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

    def send(self, name, v=2, to=None, sys=None, comp=None, seq=0, payload=None, **fields):
        """Sends one message to the board (to the port it sends from). `seq`
        is the frame's sequence number; `payload` holds fields whose names
        are taken by the arguments here (a message's own `seq`)."""
        fields = dict(fields, **(payload or {}))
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


def free_udp_port():
    """A UDP port on localhost that nothing uses at the moment."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def frames_named(frames, name):
    return [f for f in frames if f["name"] == name]
