#!/usr/bin/env python3
"""Every file a controlled run writes (a schedule, a recording, a stepped
session), aimed at every kind of destination: the bytes there before and
after, nothing left beside, the line on stderr and the status.

Usage: destinations_test.py <Quillet>
"""
import os
import resource
import subprocess
import sys
import tempfile

QUILLET = sys.argv[1]
OURS = "thread-demos schedule 2\nprogram Quillet\nan earlier schedule of ours, cut short\n"
failures = []


def check(ok, why):
    if not ok:
        failures.append(why)
    return ok


def listing(folder):
    """Every name in the folder and what it holds, links as links."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            found[name] = "-> " + os.readlink(path)
        elif os.path.isfile(path):
            with open(path, "rb") as file:
                found[name] = file.read()
        else:
            found[name] = "(not a file)"
    return found


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, resource.RLIM_INFINITY))


def run(kind, destination, folder, trace=None, small=False):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    if kind == "schedule":
        environment.update(THREAD_DEMOS_SCHEDULE="random:1", THREAD_DEMOS_SCHEDULE_OUT=destination)
    elif kind == "recording":
        environment.update(THREAD_DEMOS_SCHEDULE="record:" + destination)
    else:
        environment.update(THREAD_DEMOS_SCHEDULE="step", THREAD_DEMOS_SCHEDULE_OUT=destination)
    if trace:
        environment["THREAD_DEMOS_TRACE"] = trace
    # No terminal: a stepped session that got past its destination would
    # stop at "has none", a line these cases must not show.
    result = subprocess.run([QUILLET], env=environment, cwd=folder, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60, start_new_session=True,
                            preexec_fn=limit_file_size if small else None)
    return result.returncode, result.stderr.decode(errors="replace")


def main():
    root = os.geteuid() == 0
    for kind in ("schedule", "recording", "session"):
        with tempfile.TemporaryDirectory() as folder:
            here = lambda name: os.path.join(folder, name)
            os.mkdir(here("adir"))
            with open(here("notes.txt"), "w") as notes:
                notes.write("a user's notes\n")
            with open(here("trace.json"), "w") as trace:
                trace.write('{"otherData":{"producer":"thread-demos trace"}, "traceEvents":[]}\n')
            with open(here("ours.schedule"), "w") as ours:
                ours.write(OURS)
            os.mkfifo(here("fifo"))
            os.symlink("ours.schedule", here("link"))
            os.symlink("nowhere/x", here("dangling"))
            os.mkdir(here("locked"), 0o500)

            # name, destination, trace, file-size limit, status, what the line says,
            # and the names whose bytes change (all others stay as they were)
            refused = [
                ("a user's file", "notes.txt", None, False, "is not a schedule file"),
                ("a trace of ours", "trace.json", None, False, "is not a schedule file"),
                ("the trace's path too", "same.x", "same.x", False, "would both go to"),
                ("the trace's path by another name", "./adir/../same.x", "same.x", False, "would both go to"),
                ("a directory", "adir", None, False, "Is a directory"),
                ("a missing folder", "missing/x.schedule", None, False, "No such file or directory"),
                ("/dev/full", "/dev/full", None, False, "not a regular file"),
                ("a FIFO", "fifo", None, False, "not a regular file"),
                ("a link to nowhere", "dangling", None, False, "leads to no file"),
                ("a folder the system will not write", "/proc/x.schedule", None, False, "cannot write it"),
            ]
            if not root:  # root writes where permissions say no
                refused.append(("a folder without permission", "locked/x.schedule", None, False, "Permission denied"))
            for name, destination, trace, small, says in refused:
                before = listing(folder)
                status, errors = run(kind, destination, folder, trace, small)
                what = f"{kind} to {name}"
                check(status == 2, f"{what}: status {status}, not 2: {errors}")
                lines = errors.splitlines()
                check(len(lines) == 1 and says in errors and destination.split("/")[-1] in errors,
                      f"{what}: not one line saying {says!r}: {errors!r}")
                check(listing(folder) == before, f"{what}: the folder changed")

            # Written: a new file, and one of ours replaced, directly and through a link.
            if kind != "session":
                for name, destination, replaced in [("a new file", "new.schedule", "new.schedule"),
                                                    ("a schedule of ours", "ours.schedule", "ours.schedule"),
                                                    ("a link to a schedule of ours", "link", "ours.schedule")]:
                    before = listing(folder)
                    status, errors = run(kind, destination, folder)
                    what = f"{kind} to {name}"
                    check(status == 0, f"{what}: status {status}: {errors}")
                    after = listing(folder)
                    check(set(after) == set(before) | {replaced}, f"{what}: files beside: {set(after) - set(before)}")
                    check(after[replaced].startswith(b"thread-demos schedule 3\nprogram Quillet\nbuild "),
                          f"{what}: not a whole schedule")
                    check(after[replaced].endswith(b"\n") and after[replaced] != OURS.encode(),
                          f"{what}: the schedule was not replaced")
                    check(os.path.islink(here("link")), f"{what}: the link was replaced")
                    with open(here("ours.schedule"), "w") as ours:
                        ours.write(OURS)

                # A file-size limit: the write fails at the end, the old file stays whole.
                before = listing(folder)
                status, errors = run(kind, "ours.schedule", folder, small=True)
                what = f"{kind} under a file-size limit"
                check(status == 4, f"{what}: status {status}, not 4: {errors}")
                check("writing ours.schedule failed: File too large; the file is left as it was" in errors,
                      f"{what}: no line saying so: {errors!r}")
                check("is recorded in" not in errors, f"{what}: claimed to be written: {errors!r}")
                check(listing(folder) == before, f"{what}: the folder changed")
            os.chmod(here("locked"), 0o700)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("passed: every destination of a schedule, a recording and a session")


main()
