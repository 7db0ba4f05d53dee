#!/usr/bin/env python3
"""Mutated and hostile schedule files replayed by the programs themselves,
each run a process of its own with a time-out. A replay either is the run
its file says (it writes the file back, notes aside, byte for byte) or ends
with one printable line and status 2; a crash, a hang, any other status, a
raw control byte or a line past 2,000 bytes on stderr fails, and the file
is kept in <artifacts> with the command that replays it.

usage: schedule_fuzz.py SECONDS ARTIFACTS PROGRAM... [--seed N]
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INPUTS = "create@0 create@0 show@1000"
RUN_SECONDS = 30


def environment(program, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    if os.path.basename(program) != "Quillet":
        env["QT_QPA_PLATFORM"] = "offscreen"
    env.update(settings)
    return env


def run(program, env):
    try:
        done = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=RUN_SECONDS, start_new_session=True)
        return done.returncode, done.stderr
    except subprocess.TimeoutExpired as expired:
        return "hang", expired.stderr or b""


# Lines as the programs read them: a CR inside a note is part of the note.
def without_notes(data):
    return b"\n".join(line for line in data.split(b"\n") if not line.startswith(b"= "))


def mutate(rng, data):
    lines = data.split(b"\n")
    choice = rng.randrange(9)
    i = rng.randrange(len(lines))
    if choice == 0:  # a byte changed
        if not data:
            return b"\x00"
        at = rng.randrange(len(data))
        return data[:at] + bytes([rng.randrange(256)]) + data[at + 1:]
    if choice == 1:  # a line gone
        del lines[i]
    elif choice == 2:  # a line twice
        lines.insert(i, lines[i])
    elif choice == 3:  # two lines swapped
        j = rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
    elif choice == 4:  # a number in a line changed
        words = lines[i].split(b" ")
        spots = [k for k, w in enumerate(words) if any(c in b"0123456789" for c in w)]
        if spots:
            k = rng.choice(spots)
            digits = [n for n, c in enumerate(words[k]) if 48 <= c <= 57]
            n = rng.choice(digits)
            word = bytearray(words[k])
            word[n] = 48 + (word[n] - 48 + rng.choice([1, 9, 5])) % 10
            words[k] = bytes(word)
        lines[i] = b" ".join(words)
    elif choice == 5:  # a control byte or an escape sequence
        at = rng.randrange(len(lines[i]) + 1)
        lines[i] = lines[i][:at] + rng.choice([b"\r", b"\x1b[2J", b"\x00", b"\x07", b"\xff\xfe"]) + lines[i][at:]
    elif choice == 6:  # cut short
        return data[:rng.randrange(len(data) + 1)]
    elif choice == 7:  # a thread's name changed
        lines[i] = lines[i].replace(b" t2 ", b" t3 ", 1) if rng.random() < 0.5 else lines[i].replace(b" main ", b" t2 ", 1)
    else:  # a long line
        lines[i] = lines[i] + b"x" * rng.choice([100, 5000, 70000])
    return b"\n".join(lines)


def hostile(folder, base):
    """Files no schedule is: a FIFO with no writer, devices, a folder, huge ones."""
    made = {}
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    made["a FIFO"] = fifo
    for device in ("/dev/zero", "/dev/urandom", "/dev/null", "/dev/tty"):
        made[device] = device
    made["a folder"] = folder
    huge_line = os.path.join(folder, "huge-line")
    with open(huge_line, "wb") as file:
        file.write(base.split(b"\n", 1)[0] + b"\n" + b"program " + b"x" * (10 << 20) + b"\n")
    made["a 10 MiB line"] = huge_line
    huge = os.path.join(folder, "huge")
    with open(huge, "wb") as file:
        file.truncate(65 << 20)
    made["65 MiB"] = huge
    raw = os.path.join(folder, "raw")
    with open(raw, "wb") as file:
        file.write(b"thread-demos schedule 2\r\x1b]0;title\x07\n")
    made["control bytes"] = raw
    return made


def judge(status, errors, out_path, given):
    """Why the run is wrong, or None."""
    if status == "hang":
        return f"no end within {RUN_SECONDS} s"
    if status < 0:
        return f"ended by signal {signal.Signals(-status).name}"
    lines = errors.splitlines()
    for line in lines:
        if len(line) > 2000:
            return f"a line of {len(line)} bytes on stderr"
        if any(c < 0x20 and c != 0x09 for c in line) or 0x7F in line:
            return f"a raw control byte on stderr: {line[:200]!r}"
    if status == 0:
        if given is None:
            return "a file that is no schedule replayed with status 0"
        try:
            with open(out_path, "rb") as file:
                written = file.read()
        except OSError:
            return "status 0 but no schedule written"
        ours, theirs = without_notes(written).split(b"\n"), without_notes(given).split(b"\n")
        # A dialog's inputs end with an Esc at the horizon; a file without
        # that line says the same, and is written back with it.
        horizon = [n for n, line in enumerate(ours) if line.startswith(b"input esc@")]
        if ours != theirs and not (horizon and ours[:horizon[-1]] + ours[horizon[-1] + 1:] == theirs):
            return "status 0, but the run is not the one the file says (written back otherwise)"
        return None
    if status in (2, 3):
        if not any(b": schedule: " in line for line in lines):
            return f"status {status} without the schedule's line: {errors[-500:]!r}"
        return None
    return f"status {status}: {errors[-500:]!r}"


def main():
    arguments = sys.argv[1:]
    seed = int(time.time())
    if "--seed" in arguments:
        at = arguments.index("--seed")
        seed = int(arguments[at + 1])
        del arguments[at:at + 2]
    seconds, artifacts, programs = float(arguments[0]), arguments[1], arguments[2:]
    os.makedirs(artifacts, exist_ok=True)
    rng = random.Random(seed)
    print(f"schedule_fuzz: seed {seed}, {seconds:.0f} s")
    work = tempfile.mkdtemp()
    failures = 0
    runs = 0
    try:
        bases = {}
        for program in programs:
            name = os.path.basename(program)
            for strategy in ("random:1", "pct:2", "pos:3"):
                path = os.path.join(work, f"{name}-{strategy.replace(':', '-')}.schedule")
                settings = dict(THREAD_DEMOS_SCHEDULE=strategy, THREAD_DEMOS_SCHEDULE_OUT=path)
                if name != "Quillet":
                    settings["THREAD_DEMOS_SCHEDULE_INPUTS"] = INPUTS
                status, errors = run(program, environment(program, **settings))
                if status != 0:
                    print(f"schedule_fuzz: {name} with {strategy} failed ({status}): {errors.decode(errors='replace')}")
                    return 1
                with open(path, "rb") as file:
                    bases.setdefault(program, []).append(file.read())

        def replay(program, path, given, what):
            nonlocal failures, runs
            out = os.path.join(work, "out")
            if os.path.exists(out):
                os.remove(out)
            status, errors = run(program, environment(program, THREAD_DEMOS_SCHEDULE="replay:" + path,
                                                      THREAD_DEMOS_SCHEDULE_OUT=out))
            runs += 1
            why = judge(status, errors, out, given)
            if why:
                failures += 1
                kept = os.path.join(artifacts, f"schedule-{seed}-{runs}")
                if given is not None:
                    with open(kept, "wb") as file:
                        file.write(given)
                else:
                    kept = path
                print(f"FAILED: {os.path.basename(program)}, {what}: {why}\n"
                      f"  replay: THREAD_DEMOS_SCHEDULE=replay:{kept} {program}")

        for program in programs:
            folder = os.path.join(work, "hostile-" + os.path.basename(program))
            os.mkdir(folder)
            for what, path in hostile(folder, bases[program][0]).items():
                replay(program, path, None, what)
            for base in bases[program]:
                mutant = os.path.join(work, "given")
                with open(mutant, "wb") as file:
                    file.write(base)
                replay(program, mutant, base, "the schedule as written")

        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and failures < 10:
            program = rng.choice(programs)
            given = rng.choice(bases[program])
            for _ in range(rng.choice([1, 1, 2, 3])):
                given = mutate(rng, given)
            mutant = os.path.join(work, "given")
            with open(mutant, "wb") as file:
                file.write(given)
            replay(program, mutant, given, f"mutant {runs}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"schedule_fuzz: {runs} replays, {failures} failed")
    return 1 if failures else 0


sys.exit(main())
