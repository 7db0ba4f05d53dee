#!/usr/bin/env python3
"""explore.sh ended by Ctrl+C typed in a real terminal: it stops at once with
status 130, the files found before are kept, and nothing it started runs on.

Usage: explore_interrupt_test.py <scripts/explore.sh> <Torvane>
"""
import os
import pty
import select
import shutil
import signal
import sys
import tempfile
import time


def fail(why, output=b""):
    print("FAILED: " + why)
    if output:
        print(output.decode(errors="replace"))
    sys.exit(1)


def in_session(session):
    """The processes of a session still running."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


def main():
    explore, torvane = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        out = os.path.join(work, "out")
        os.mkdir(out)
        earlier = os.path.join(out, "pct-9.schedule")
        with open(earlier, "w") as kept:
            kept.write("an earlier find\n")
        environment = dict(os.environ, DEMOS_PROGRAM=torvane)
        # Torvane finds nothing: the search would run for hours.
        pid, terminal = pty.fork()
        if pid == 0:
            os.execvpe("bash", ["bash", explore, "Torvane", "--budget", "100000000", "--out", out], environment)
        output = b""
        deadline = time.monotonic() + 120
        while b"schedules, " not in output:
            if time.monotonic() > deadline:
                fail("no progress line within 120 s", output)
            ready, _, _ = select.select([terminal], [], [], 1)
            if ready:
                try:
                    output += os.read(terminal, 4096)
                except OSError:
                    fail("explore.sh ended before its first chunk", output)
        os.write(terminal, b"\x03")  # Ctrl+C, as a person types it
        pressed = time.monotonic()
        status = None
        while status is None:
            done, code = os.waitpid(pid, os.WNOHANG)
            if done:
                status = code
                break
            if time.monotonic() - pressed > 10:
                os.kill(pid, signal.SIGKILL)
                fail("explore.sh still ran 10 s after Ctrl+C", output)
            ready, _, _ = select.select([terminal], [], [], 0.05)
            if ready:
                try:
                    output += os.read(terminal, 4096)
                except OSError:
                    pass
        took = time.monotonic() - pressed
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 130:
            fail(f"explore.sh ended with {status:#x}, not status 130", output)
        if took > 2:
            fail(f"explore.sh took {took:.1f} s to end after Ctrl+C", output)
        left = []
        for _ in range(40):  # its programs end on the group's SIGTERM
            left = in_session(pid)
            if not left:
                break
            time.sleep(0.05)
        if left:
            fail(f"processes of the search still run: {left}", output)
        with open(earlier) as kept:
            if kept.read() != "an earlier find\n":
                fail("the earlier find was changed", output)
        hidden = [name for name in os.listdir(out) if name.startswith(".")]
        if hidden:
            fail(f"left in the folder: {hidden}", output)
        print("passed: Ctrl+C ends explore.sh within 2 s, status 130, its finds kept and nothing left running")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
