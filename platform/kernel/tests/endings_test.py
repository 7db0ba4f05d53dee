#!/usr/bin/env python3
"""Every way a program ends leaves its files whole: a table of programs and
endings (its own end, SIGINT, SIGTERM, SIGHUP, Ctrl+C just after Esc; for the
dialogs a panel that stops reading and one that closes, and a dialog not
controlled; a deadlock), each run in a terminal of its own with a schedule
and a trace. After each: the schedule replays to the same end, the trace is
a whole trace, the terminal is as it was, and the process was gone within
5 s of the ending. Then a series of schedules ended by a signal.

endings_test.py <Quillet> <TorvaneBug> <Torvane> <opposite_order>

The script is also the fake panel of the stepped dialogs (THREAD_DEMOS_PANEL
names it; ENDINGS_PANEL says how it behaves).
"""

import concurrent.futures
import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

WAIT_S = 20   # for a program to reach where it is ended
GONE_S = 5    # for it to be gone after that


# --- the fake panel ---------------------------------------------------------

def be_the_panel(how):
    """"stops": ready, then answers every decision ahead and reads nothing
    more, so the program's sends fill the socket. "closes": ready, then
    closes the socket at the first decision. "huge": ready, a line of 16 MiB,
    then Space at every decision."""
    panel = socket.socket(fileno=3)
    pending = b""
    while b"\n" not in pending:
        chunk = panel.recv(65536)
        if not chunk:
            return 0
        pending += chunk
    panel.sendall(b"ready\n")
    if how == "huge":
        # An answer far over the protocol's longest line, then a learner
        # who presses Space at every decision.
        sending = threading.Lock()

        def send(data):
            with sending:
                panel.sendall(data)
        threading.Thread(target=send, args=(b"x" * (16 << 20) + b"\n",), daemon=True).start()
        while True:
            while b"\n" not in pending:
                chunk = panel.recv(65536)
                if not chunk:
                    return 0
                pending += chunk
            line, pending = pending.split(b"\n", 1)
            if line.startswith(b"ask\t"):
                send(b"default\n")
    if how == "closes":
        while b"\nask\t" not in pending:
            chunk = panel.recv(65536)
            if not chunk:
                return 0
            pending += chunk
        panel.close()
        return 0
    try:
        panel.sendall(b"default\n" * 200000)
    except OSError:
        return 0
    # Gone with the program, unread to the end.
    watch = select.poll()
    watch.register(panel, select.POLLRDHUP)
    watch.poll(60000)
    return 0


# --- the runs ----------------------------------------------------------------

def environment(scratch, schedule, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    env.update({"QT_QPA_PLATFORM": "offscreen", "TERM": "dumb",
                "THREAD_DEMOS_TRACE": os.path.join(scratch, "run.trace.json")})
    if schedule is None:
        return dict(env, **extra)
    env["THREAD_DEMOS_SCHEDULE"] = schedule
    if not schedule.startswith("record:"):
        env["THREAD_DEMOS_SCHEDULE_OUT"] = os.path.join(scratch, "run.schedule")
    env.update(extra)
    return env


class Terminal:
    """A program in a pseudo-terminal of this script's."""

    def __init__(self, program, env, cwd):
        # The program starts once the terminal's mode is read: on busy CPUs
        # it could otherwise set its key mode before the mode is taken.
        read_end, write_end = os.pipe()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.close(write_end)
            os.read(read_end, 1)
            os.close(read_end)
            os.chdir(cwd)
            os.execve(program, [program], env)
        os.close(read_end)
        self.text = b""
        self.reaped = False
        self.mode = termios.tcgetattr(self.fd)
        os.write(write_end, b"!")
        os.close(write_end)

    def read_until(self, marker, seconds=WAIT_S):
        deadline = time.monotonic() + seconds
        while marker not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                return marker in self.text
            self.text += chunk
        return True

    def wait(self, seconds):
        """The status (negative: the signal that ended it), or None while it
        runs after `seconds`. Reads what it writes meanwhile."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.reaped = True
                return os.waitstatus_to_exitcode(status)
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.text += os.read(self.fd, 65536)
                except OSError:
                    pass
        return None

    def mode_now(self):
        return termios.tcgetattr(self.fd)

    def kill(self):
        # Once waited for, its pid may already be another process's.
        if self.reaped:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def replay(program, scratch, path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    env.update({"QT_QPA_PLATFORM": "offscreen", "THREAD_DEMOS_SCHEDULE": "replay:" + path})
    return subprocess.run([program], env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def whole_trace(path):
    """Why the file is not a whole trace, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            trace = json.load(f)
    except (OSError, ValueError) as error:
        return f"not a trace: {error}"
    events = trace.get("traceEvents", [])
    if any("has not ended" in json.dumps(e) for e in events[:4]):
        return "the placeholder of a run that has not ended"
    if len(events) <= 2:
        return f"only {len(events)} events"
    return None


# --- the table -----------------------------------------------------------------

QUILLET_PROMPT = b"terminar"
QUESTION = b"steps back: "
SCENARIO = "create@0 create@0 show@1000"


def cases(quillet, torvanebug, torvane, opposite):
    rows = []
    # (name, program, schedule, extra environment, what it waits for, the ending, the status wanted)
    for how, sig in (("end", None), ("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM),
                     ("SIGHUP", signal.SIGHUP)):
        rows.append((f"Quillet random {how} at its prompt", quillet, "random:7", {}, QUILLET_PROMPT,
                     sig or "key", 0 if sig is None else -sig))
    for how, sig in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP)):
        rows.append((f"Quillet stepped {how} at a question", quillet, "step", {}, QUESTION, sig, 128 + sig))
    rows.append(("Quillet stepped SIGINT at its own last prompt", quillet, "step", {}, QUILLET_PROMPT,
                 signal.SIGINT, 128 + signal.SIGINT))
    # Ctrl+C typed right after Esc (both bytes at once) while the question is
    # read raw: the Ctrl+C is the learner's, not the rest of an Esc sequence.
    rows.append(("Quillet stepped Ctrl+C just after Esc at a question", quillet, "step", {}, QUESTION,
                 b"\x1b\x03", 128 + signal.SIGINT))
    for name, program in (("TorvaneBug", torvanebug), ("Torvane", torvane)):
        rows.append((f"{name} random end", program, "random:7",
                     {"THREAD_DEMOS_SCHEDULE_INPUTS": SCENARIO + " close@3000"}, None, None, 0))
        for how, sig in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP)):
            rows.append((f"{name} recorded {how}", program, "record:RECORDING", {}, "recording", sig, 128 + sig))
        stepped = {"THREAD_DEMOS_SCHEDULE_INPUTS": "create@0 create@0 close@600000",
                   "THREAD_DEMOS_PANEL": os.path.abspath(__file__)}
        rows.append((f"{name} stepped, its panel stops reading, SIGTERM", program, "step",
                     dict(stepped, ENDINGS_PANEL="stops"), "stalled", signal.SIGTERM, 128 + signal.SIGTERM))
        rows.append((f"{name} stepped, its panel closes", program, "step",
                     dict(stepped, ENDINGS_PANEL="closes"), None, None, 1))
    rows.append(("TorvaneBug stepped, its panel sends a 16 MiB line first", torvanebug, "step",
                 {"THREAD_DEMOS_SCHEDULE_INPUTS": SCENARIO, "THREAD_DEMOS_PANEL": os.path.abspath(__file__),
                  "ENDINGS_PANEL": "huge"}, None, None, 0))
    rows.append(("opposite_order random deadlock", opposite, "random:1", {}, None, None, 3))
    # Run free from the first question into the deadlock.
    rows.append(("opposite_order stepped deadlock", opposite, "step", {}, QUESTION, b"r", 3))
    # Not controlled: a dialog that waits for a person in its event loop,
    # traced; no schedule to write.
    for name, program in (("TorvaneBug", torvanebug), ("Torvane", torvane)):
        for how, sig in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM)):
            rows.append((f"{name} not controlled, {how}", program, None, {}, "waiting", sig, -sig))
    return rows


def run_case(row):
    name, program, schedule, extra, waits_for, ending, wanted = row
    problems = []
    with tempfile.TemporaryDirectory(prefix="endings-") as scratch:
        schedule_path = os.path.join(scratch, "run.schedule")
        if schedule is not None and schedule.startswith("record:"):
            schedule = "record:" + schedule_path
        run = Terminal(program, environment(scratch, schedule, extra), scratch)
        try:
            if waits_for == QUILLET_PROMPT and schedule == "step":
                # Space at every question first, to its own prompt.
                deadline = time.monotonic() + WAIT_S
                while not run.read_until(QUILLET_PROMPT, 0.2) and time.monotonic() < deadline:
                    if run.text.endswith(QUESTION):
                        os.write(run.fd, b" ")
            if waits_for in (QUILLET_PROMPT, QUESTION) and not run.read_until(waits_for):
                return [f"{name}: never showed {waits_for!r}:\n{run.text[-1500:]!r}"]
            if waits_for in ("recording", "stalled", "waiting"):
                # A recording waits for presses that never come; a stalled
                # panel's program blocks in its sends; a dialog not
                # controlled waits for a person: each is as it will stay.
                time.sleep(1.5)
                if run.wait(0) is not None:
                    return [f"{name}: ended before it was ended:\n{run.text[-1500:]!r}"]
            if ending == "key":
                os.write(run.fd, b"x")
            elif isinstance(ending, bytes):
                # Typed once the question is read raw (no line input, no
                # signal keys): typed earlier, the terminal itself would
                # turn Ctrl+C into SIGINT.
                deadline = time.monotonic() + WAIT_S
                while run.mode_now()[3] & (termios.ICANON | termios.ISIG) and time.monotonic() < deadline:
                    run.read_until(b"\0", 0.01)
                os.write(run.fd, ending)
            elif ending is not None:
                os.kill(run.pid, ending)
            limit = GONE_S if ending is not None else WAIT_S
            status = run.wait(limit)
            if status is None:
                when = "the ending" if ending is not None else "it was left to end"
                return [f"{name}: still running {limit} s after {when}:\n{run.text[-1500:]!r}"]
            if status != wanted:
                problems.append(f"{name}: status {status}, not {wanted}:\n{run.text[-1500:]!r}")
            if b"Sanitizer" in run.text:
                problems.append(f"{name}: a sanitizer's report:\n{run.text[-3000:]!r}")
            if run.mode_now() != run.mode:
                problems.append(f"{name}: the terminal is not as it was")
        finally:
            run.kill()
        why = whole_trace(os.path.join(scratch, "run.trace.json"))
        if why:
            problems.append(f"{name}: the trace: {why}")
        if schedule is None:
            if os.path.exists(schedule_path):
                problems.append(f"{name}: a schedule written by a run that was not controlled")
            return problems
        if not os.path.exists(schedule_path):
            problems.append(f"{name}: no schedule written:\n{run.text[-1500:]!r}")
            return problems
        if schedule == "step" and f"is in {schedule_path}".encode() not in run.text:
            problems.append(f"{name}: the end does not say where the session is:\n{run.text[-1500:]!r}")
        again = replay(program, scratch, schedule_path)
        if again.returncode != (3 if wanted == 3 else 0) or "diverged" in again.stderr or "Sanitizer" in again.stderr:
            problems.append(f"{name}: its schedule replays with status {again.returncode}:\n{again.stderr[-1500:]}")
    return problems


def run_series(quillet, how):
    """A series of Quillet's schedules ended while its first waits for its
    key: by SIGTERM to the series' process, or by Ctrl+C in its terminal,
    which reaches the schedule too. The schedule that ran is written as a
    run on its own writes it, the summary holds it, no later one starts, and
    the series ends by the signal."""
    name = f"Quillet series, {how} during its first schedule"
    sig = signal.SIGTERM if how == "SIGTERM" else signal.SIGINT
    problems = []
    with tempfile.TemporaryDirectory(prefix="endings-") as scratch:
        base = os.path.join(scratch, "series")
        env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
        env.update({"TERM": "dumb", "THREAD_DEMOS_SCHEDULE": "pos:7", "THREAD_DEMOS_SCHEDULE_SERIES": "3",
                    "THREAD_DEMOS_SCHEDULE_OUT": base})
        run = Terminal(quillet, env, scratch)
        try:
            deadline = time.monotonic() + WAIT_S

            def at_key():
                try:
                    with open(base + ".7.out", "rb") as out:
                        shown = QUILLET_PROMPT in out.read()
                except OSError:
                    shown = False
                return shown and not run.mode_now()[3] & termios.ICANON
            while not at_key():
                if time.monotonic() > deadline or run.wait(0.05) is not None:
                    return [f"{name}: its first schedule never waited for its key:\n{run.text[-1500:]!r}"]
            if how == "SIGTERM":
                os.kill(run.pid, sig)
            else:
                os.write(run.fd, b"\x03")
            status = run.wait(GONE_S)
            if status is None:
                return [f"{name}: still running {GONE_S} s after the ending"]
            if status != -sig:
                problems.append(f"{name}: status {status}, not {-sig}:\n{run.text[-1500:]!r}")
            if run.mode_now() != run.mode:
                problems.append(f"{name}: the terminal is not as it was")
        finally:
            run.kill()
        summary = open(base + ".series").read() if os.path.exists(base + ".series") else None
        if summary != f"thread-demos series 1\n7 {128 + sig}\n":
            problems.append(f"{name}: the summary is {summary!r}")
        if os.path.exists(base + ".8"):
            problems.append(f"{name}: a schedule started after the ending")
        schedule = open(base + ".7").read() if os.path.exists(base + ".7") else ""
        if "\n= the session ended: " not in schedule:
            problems.append(f"{name}: the schedule that ran is not written with its end:\n{schedule[-500:]}")
        else:
            again = replay(quillet, scratch, base + ".7")
            if again.returncode != 0 or "diverged" in again.stderr:
                problems.append(f"{name}: its schedule replays with status {again.returncode}:\n{again.stderr[-1500:]}")
    return problems


def main(programs):
    rows = cases(*programs)
    failures = []
    for how in ("SIGTERM", "Ctrl+C"):
        problems = run_series(programs[0], how)
        for problem in problems:
            print("FAILED:", problem, file=sys.stderr)
        failures += problems
        if not problems:
            print(f"passed: Quillet series, {how} during its first schedule")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for row, problems in zip(rows, pool.map(run_case, rows)):
            for problem in problems:
                print("FAILED:", problem, file=sys.stderr)
            failures += problems
            if not problems:
                print("passed:", row[0])
    if failures:
        print(f"{len(failures)} of the endings failed", file=sys.stderr)
        return 1
    print(f"passed: {len(rows)} endings, each with its schedule and its trace whole, and a series ended twice")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--socket-fd" and os.environ.get("ENDINGS_PANEL"):
        sys.exit(be_the_panel(os.environ["ENDINGS_PANEL"]))
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main([os.path.abspath(p) for p in sys.argv[1:]]))
