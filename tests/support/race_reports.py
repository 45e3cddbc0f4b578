"""Runs a system test with the thread sanitizer's reports of every board
process it starts written to a folder of its own, and fails when there is
any: the tests do not all read the board's error output.

    race_reports.py FOLDER COMMAND...
"""
import os
import pathlib
import shutil
import subprocess
import sys


def main():
    folder = pathlib.Path(sys.argv[1])
    command = sys.argv[2:]
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ)
    options = env.get("TSAN_OPTIONS", "")
    env["TSAN_OPTIONS"] = (options + " " if options else "") + "log_path=" + str(folder / "report")
    status = subprocess.run(command, env=env).returncode
    reports = sorted(folder.glob("report*"))
    for report in reports:
        print("--- " + report.name)
        print(report.read_text(errors="replace"), end="")
    if reports:
        print("%d board process(es) reported races" % len(reports))
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main())
