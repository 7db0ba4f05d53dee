"""Shared by the suite's Python test scripts: bounded waits, and the choice
of a script's case from its first argument."""

import sys
import time


def wait_for(seconds, what, probe, interval=0.05, gave_up=None):
    """Calls probe until it returns something true, and returns that. After
    `seconds` it gives up with "gave up after N s waiting for <what>": to
    gave_up(that line) if given (which should not return), else as a
    TimeoutError."""
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            why = f"gave up after {seconds} s waiting for {what}"
            if gave_up:
                gave_up(why)
            raise TimeoutError(why)
        time.sleep(interval)


def run_case(cases, usage, least=0):
    """Runs cases[argv[1]] with the arguments after it; with no known case,
    or fewer than `least` arguments after it, prints the usage line (the
    cases listed in it) and exits with 1."""
    if len(sys.argv) < 2 + least or sys.argv[1] not in cases:
        print(f"FAILED: usage: {usage % '|'.join(cases)}", file=sys.stderr)
        sys.exit(1)
    cases[sys.argv[1]](*sys.argv[2:])
