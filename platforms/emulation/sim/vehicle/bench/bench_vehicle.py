"""Simulated seconds per real second of the whole board process on the
simulated clock, with the quad stepped at 1 kHz and without a vehicle (the
world holding still), so the vehicle's own share shows, and with the whole
firmware flying the quad: armed in stabilized mode from the simulated RC
receiver, hovering at mid throttle."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "tests", "support"))
from board_control import SimulatedBoard, sticks  # noqa: E402

SIM_S = 20
STEP_US = 100000


def rate(board_path, conf):
    board = SimulatedBoard(board_path, conf)
    try:
        board.run(1000000)
        start = time.monotonic()
        board.run(SIM_S * 1000000, STEP_US)
        return SIM_S / (time.monotonic() - start)
    finally:
        board.close()


def flying_rate(board_path):
    board = SimulatedBoard(board_path, "vehicle = quad_x\nttyS0 = sim:rc:sbus\n")
    try:
        board.shell("param set COM_DISARM_PRFLT 0")
        board.pilot_ready()
        board.vehicle_command(176, param1=1, param2=7)   # stabilized
        for at_us, stick in ((1500000, sticks(throttle=1000, yaw=2000)), (1000000, sticks(throttle=1600))):
            board.ctl("rc ttyS0 channels " + stick)
            board.run(at_us)
        board.ctl("rc ttyS0 channels " + sticks())
        state = board.ctl("vehicle state")
        if "ground=0" not in state:
            raise AssertionError("not flying: " + state)
        start = time.monotonic()
        board.run(SIM_S * 1000000, STEP_US)
        return SIM_S / (time.monotonic() - start)
    finally:
        board.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--board", required=True)
    args = parser.parse_args()
    still = rate(args.board, "")
    quad = rate(args.board, "vehicle = quad_x\n")
    print("board, world still:       %6.2f simulated s per real s" % still)
    print("board, quad_x at 1 kHz:   %6.2f simulated s per real s" % quad)
    print("board, quad_x flying:     %6.2f simulated s per real s" % flying_rate(args.board))


if __name__ == "__main__":
    main()
