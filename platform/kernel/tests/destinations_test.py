#!/usr/bin/env python3
"""Every file a controlled run writes (a schedule, a recording, a stepped
session, a series' summary), aimed at every kind of destination: the bytes there before and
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
OURS_SUMMARY = "thread-demos series 1\n7 0\n"
# A series of seeds this long gives a summary longer than the file-size limit.
HIGH_SEED = 18446744073709551000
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


def run(kind, destination, folder, trace=None, small=False, first=1, count=2):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    if kind == "series":
        # The destination names the summary; the series is told its start.
        environment.update(THREAD_DEMOS_SCHEDULE=f"random:{first}", THREAD_DEMOS_SCHEDULE_SERIES=str(count),
                           THREAD_DEMOS_SCHEDULE_OUT=destination.removesuffix(".series"))
    elif kind == "schedule":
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
    for kind in ("schedule", "recording", "session", "series"):
        series = kind == "series"
        # A series writes <out>.series: the fixtures carry that ending, so
        # that each case aims the summary at them.
        tail = ".series" if series else ""
        ours_text = OURS_SUMMARY if series else OURS
        with tempfile.TemporaryDirectory() as folder:
            here = lambda name: os.path.join(folder, name)
            os.mkdir(here("adir" + tail))
            with open(here("notes.txt" + tail), "w") as notes:
                notes.write("a user's notes\n")
            with open(here("trace.json" + tail), "w") as trace:
                trace.write('{"otherData":{"producer":"thread-demos trace"}, "traceEvents":[]}\n')
            with open(here("ours.schedule" + tail), "w") as ours:
                ours.write(ours_text)
            if series:
                with open(here("schedule.series"), "w") as schedule:
                    schedule.write(OURS)
            os.mkfifo(here("fifo" + tail))
            os.symlink("ours.schedule" + tail, here("link" + tail))
            os.symlink("nowhere/x", here("dangling" + tail))
            os.mkdir(here("locked"), 0o500)
            not_ours = "is not a series summary" if series else "is not a schedule file"

            # name, destination, trace, file-size limit, status, what the line says,
            # and the names whose bytes change (all others stay as they were)
            refused = [
                ("a user's file", "notes.txt", None, False, not_ours),
                ("a trace of ours", "trace.json", None, False, not_ours),
                ("a directory", "adir", None, False, "Is a directory"),
                ("a missing folder", "missing/x.schedule", None, False, "No such file or directory"),
                ("a FIFO", "fifo", None, False, "not a regular file"),
                ("a link to nowhere", "dangling", None, False, "leads to no file"),
                ("a folder the system will not write", "/proc/x.schedule", None, False, "cannot write it"),
            ]
            if series:
                # A series takes no trace, and <out> beside /dev/full would be
                # a new file in /dev: neither applies.
                refused.append(("a schedule of ours", "schedule", None, False, not_ours))
            else:
                refused += [
                    ("the trace's path too", "same.x", "same.x", False, "would both go to"),
                    ("the trace's path by another name", "./adir/../same.x", "same.x", False, "would both go to"),
                    ("/dev/full", "/dev/full", None, False, "not a regular file"),
                ]
            if not root:  # root writes where permissions say no
                refused.append(("a folder without permission", "locked/x.schedule", None, False, "Permission denied"))
            for name, destination, trace, small, says in refused:
                before = listing(folder)
                status, errors = run(kind, destination + tail, folder, trace, small)
                what = f"{kind} to {name}"
                check(status == 2, f"{what}: status {status}, not 2: {errors}")
                lines = errors.splitlines()
                check(len(lines) == 1 and says in errors and destination.split("/")[-1] in errors,
                      f"{what}: not one line saying {says!r}: {errors!r}")
                check(listing(folder) == before, f"{what}: the folder changed")

            # Written: a new file, and one of ours replaced, directly and through a link.
            if kind != "session":
                for name, destination, replaced in [("a new file", "new.schedule", "new.schedule"),
                                                    ("a file of ours", "ours.schedule", "ours.schedule"),
                                                    ("a link to a file of ours", "link", "ours.schedule")]:
                    before = listing(folder)
                    status, errors = run(kind, destination + tail, folder)
                    what = f"{kind} to {name}"
                    check(status == 0, f"{what}: status {status}: {errors}")
                    after = listing(folder)
                    # A series' own schedules and outputs go beside its summary.
                    made = {replaced + tail} | ({f"{destination}.{seed}{out}" for seed in (1, 2) for out in ("", ".out")}
                                                if series else set())
                    check(set(after) == set(before) | made, f"{what}: files beside: {set(after) - set(before) - made}")
                    written = after[replaced + tail]
                    if series:
                        check(written == b"thread-demos series 1\n1 0\n2 0\n", f"{what}: not the summary: {written!r}")
                    else:
                        check(written.startswith(b"thread-demos schedule 3\nprogram Quillet\nbuild "),
                              f"{what}: not a whole schedule")
                        check(written.endswith(b"\n") and written != OURS.encode(),
                              f"{what}: the schedule was not replaced")
                    check(os.path.islink(here("link" + tail)), f"{what}: the link was replaced")
                    for seed in (1, 2):
                        for out in ("", ".out"):
                            if series and os.path.exists(here(f"{destination}.{seed}{out}")):
                                os.remove(here(f"{destination}.{seed}{out}"))
                    with open(here("ours.schedule" + tail), "w") as ours:
                        ours.write(ours_text)

                # A file-size limit: the write fails at the end, the old file stays whole.
                # A series' schedules fail under it alike; its summary, of
                # long seeds, is longer than the limit too.
                before = listing(folder)
                status, errors = run(kind, "ours.schedule" + tail, folder, small=True, first=HIGH_SEED, count=48)
                what = f"{kind} under a file-size limit"
                check(status == 4, f"{what}: status {status}, not 4: {errors}")
                check(f"writing ours.schedule{tail} failed: File too large; the file is left as it was" in errors,
                      f"{what}: no line saying so: {errors!r}")
                check("is recorded in" not in errors, f"{what}: claimed to be written: {errors!r}")
                after = listing(folder)
                if series:  # what each schedule printed, in files of their own, is no summary
                    after = {name: text for name, text in after.items() if not name.endswith(".out")}
                check(after == before, f"{what}: the folder changed: {set(after) ^ set(before)}")
            os.chmod(here("locked"), 0o700)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("passed: every destination of a schedule, a recording, a session and a series' summary")


main()
