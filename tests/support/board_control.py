"""The board's control socket, shared by the system tests."""
import socket
import time


def connect_control(path, deadline_s=30, proc=None):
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

    def __init__(self, path, deadline_s=30, proc=None):
        self.sock = connect_control(path, deadline_s, proc)
        self.file = self.sock.makefile("rw")

    def __call__(self, request):
        self.file.write(request + "\n")
        self.file.flush()
        return self.file.readline().rstrip("\n")

    def close(self):
        self.file.close()
        self.sock.close()
