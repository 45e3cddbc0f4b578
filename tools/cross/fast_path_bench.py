#!/usr/bin/env python3
"""Runs the fast-path bench image on the emulated STM32F405 and counts its instructions.

Usage: fast_path_bench.py ELF [--samples N] [--qemu PROGRAM] [--nm PROGRAM]

QEMU runs the image one instruction per translation block and logs every
block it executes (-singlestep -d exec,nochain), so each log line is one
executed instruction. The image calls fast_path_mark() twice at its start
(the cost of a mark itself), then for the quadcopter and the octocopter
before each of the four stages of the N measured samples and once after the
last; the counts between marks, less a mark's own cost, are the
instructions of each stage.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

CONFIGS = (('quadcopter', 4), ('octocopter', 8))
STAGES = ('filtering', 'rate control', 'allocation', 'mixing')
CPU_HZ = 168e6
RATE_HZ = 8000.0


def mark_address(nm, elf):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == 'fast_path_mark':
            return '%08x' % int(parts[0], 16)
    raise SystemExit('fast_path_bench: no fast_path_mark in ' + elf)


def count_between_marks(log_path, mark):
    """Instructions from each execution of the mark to the next."""
    marks = []
    count = 0
    with open(log_path, 'rb') as log:
        needle = mark.encode()
        for line in log:
            # "Trace 0: 0x... [cs_base/pc/flags/cflags] symbol"
            i = line.find(b'[')
            if i >= 0 and line[i + 10:i + 18] == needle:
                marks.append(count)
            count += 1
    return [b - a for a, b in zip(marks, marks[1:])], count


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('elf')
    ap.add_argument('--samples', type=int, default=256)
    ap.add_argument('--qemu', default='qemu-system-arm')
    ap.add_argument('--nm', default='arm-none-eabi-nm')
    args = ap.parse_args()

    mark = mark_address(args.nm, args.elf)
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, 'exec.log')
        os.mkfifo(fifo)
        result = {}
        reader = threading.Thread(target=lambda: result.update(zip(('spans', 'total'),
                                                                   count_between_marks(fifo, mark))))
        reader.start()
        command = [args.qemu, '-M', 'netduinoplus2', '-nographic', '-monitor', 'none', '-serial', 'none',
                   '-semihosting-config', 'enable=on,target=native', '-kernel', args.elf,
                   '-singlestep', '-d', 'exec,nochain', '-D', fifo]
        try:
            # A stopped processor (a fault, or an OS call of the link-only
            # layer) never exits: the time limit ends the run.
            run = subprocess.run(command, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            print('fast_path_bench: the image did not finish in 300 s (a fault or an OS call?)', file=sys.stderr)
            return 1
        finally:
            reader.join()

    # The image's own lines (semihosting output) and QEMU's.
    output = run.stdout + run.stderr
    if run.returncode != 0 or 'fast path bench: done' not in output:
        sys.stderr.write(output)
        print(f'fast_path_bench: the image failed (exit status {run.returncode})', file=sys.stderr)
        return 1

    spans = result.get('spans', [])
    n = args.samples
    # The marks: 2 at the start, then 4 per sample and 1 more per configuration.
    expected = 2 + len(CONFIGS) * (len(STAGES) * n + 1)
    if len(spans) + 1 != expected:
        print(f'fast_path_bench: {len(spans) + 1} marks in the log, {expected} expected', file=sys.stderr)
        return 1

    overhead = spans[0]
    print(f'fast path on the emulated Cortex-M4 (QEMU netduinoplus2, STM32F405), {n} gyro samples:')
    pos = 2  # spans[1] runs from the second mark into the first configuration
    for name, motors in CONFIGS:
        stages = [[spans[pos + len(STAGES) * i + k] - overhead for i in range(n)] for k in range(len(STAGES))]
        pos += len(STAGES) * n + 1  # past the span from the last mark into the next configuration
        per_sample = [sum(stage[i] for stage in stages) for i in range(n)]
        mean = sum(per_sample) / n
        share = 100.0 * mean * RATE_HZ / CPU_HZ
        parts = ', '.join(f'{label} {sum(stage) / n:.0f}' for label, stage in zip(STAGES, stages))
        print(f'  {name} ({motors} motors): {mean:.0f} instructions per sample (min {min(per_sample)}, '
              f'max {max(per_sample)}: {parts}); at 8 kHz {mean * RATE_HZ / 1e6:.1f} M instructions/s, '
              f'{share:.1f} % of a 168 MHz processor at one instruction per cycle')
    return 0


if __name__ == '__main__':
    sys.exit(main())
