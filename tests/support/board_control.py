"""The board's control socket, shared by the system tests."""
import socket
import time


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
