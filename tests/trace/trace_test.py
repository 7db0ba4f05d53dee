#!/usr/bin/env python3
"""Traces of real runs, read back with Python's json module and checked
against what they claim: the programs run as a user runs them (Quillet on a
pipe, the dialogs in a real window on a private Xvfb, driven by xdotool).

Usage: trace_test.py <case> <program> [<helper>...]; see main() for cases.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SIGNATURE = '{"otherData":{"producer":"thread-demos trace"'


# The writers' pause in TorvaneBug's test, fixed through the preloaded clock.
PAUSE_MS = 326

def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def load(path):
    """The trace as the json module reads it; NaN and Infinity are refused."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check(text.startswith(SIGNATURE), f"{path} does not start with our signature")
    try:
        return Trace(json.loads(text, parse_constant=reject_constant))
    except ValueError as error:
        fail(f"{path} is not valid JSON: {error}")


class Trace:
    def __init__(self, data):
        self.meta = data["otherData"]
        self.events = data["traceEvents"]
        self.names = {e["tid"]: e["args"]["name"] for e in self.events
                      if e["ph"] == "M" and e["name"] == "thread_name"}
        self.spans = [e for e in self.events if e["ph"] == "X"]
        for span in self.spans:
            span["end"] = span["ts"] + span["dur"]
            check(span["dur"] >= 0, f"span with a negative length: {span}")

    def tracks(self, prefix):
        return [tid for tid, name in self.names.items() if name.startswith(prefix)]

    def on(self, tid, name_prefix=None, cat=None):
        found = [s for s in self.spans if s["tid"] == tid
                 and (name_prefix is None or s["name"].startswith(name_prefix))
                 and (cat is None or s.get("cat") == cat)]
        return sorted(found, key=lambda s: s["ts"])

    def all(self, name_prefix):
        return sorted((s for s in self.spans if s["name"].startswith(name_prefix)),
                      key=lambda s: s["ts"])

    def life(self, tid):
        lives = self.on(tid, cat="thread")
        lives = [s for s in lives if not s["name"].startswith("starts ")]
        check(len(lives) == 1, f"thread {tid} has {len(lives)} life spans")
        return lives[0]

    def flows(self, category):
        pairs = {}
        for e in self.events:
            if e["ph"] in "sf" and e.get("cat") == category:
                pairs.setdefault(e["id"], {})[e["ph"]] = e
        for flow_id, pair in pairs.items():
            check(set(pair) == {"s", "f"}, f"flow {flow_id} lacks an end: {pair}")
        return list(pairs.values())

    def check_nesting(self):
        """Spans of one thread nest: the viewers draw them as a stack."""
        for tid in self.names:
            life = self.life(tid)
            for span in self.on(tid):
                check(life["ts"] <= span["ts"] and span["end"] <= life["end"] + 0.001,
                      f"{span['name']} lies outside the life of {self.names[tid]}")


def inside(t, span):
    return span["ts"] <= t <= span["end"]


def overlaps(a, b):
    return a["ts"] < b["end"] and b["ts"] < a["end"]


def run_env(trace_path, **extra):
    env = dict(os.environ)
    env.pop("THREAD_DEMOS_TRACE", None)
    env.pop("THREAD_DEMOS_TRACE_LIMIT", None)
    if trace_path is not None:
        env["THREAD_DEMOS_TRACE"] = trace_path
    env.update(extra)
    return env


# --- Quillet -------------------------------------------------------------------

def run_quillet(quillet, trace_path, **extra):
    result = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=run_env(trace_path, **extra), timeout=60)
    check(result.returncode == 0, f"Quillet exited with {result.returncode}: {result.stderr}")
    check("Acione uma tecla para terminar" in result.stdout, "Quillet did not reach its prompt")
    check(len(re.findall(r"Thread \d terminou", result.stdout)) == 4,
          "Quillet did not report four threads")
    return result


def check_quillet_trace(trace, stdout):
    started = dict(re.findall(r"Thread (\d) criada com Id= ([0-9a-f]+) ", stdout))
    ended = [int(i) for i in re.findall(r"Thread (\d) terminou", stdout)]
    counting = trace.tracks("CountingThread")
    check(len(counting) == 4, f"{len(counting)} CountingThread tracks, not 4: {trace.names}")
    exit_codes = {}
    for tid in counting:
        name = trace.names[tid]
        hexid = re.search(r"\(hex ([0-9a-f]+)\)", name).group(1)
        check(hexid in started.values(), f"track {name} names no id that Quillet printed {started}")
        index = [i for i, h in started.items() if h == hexid][0]
        exit_code = trace.life(tid)["args"].get("exit code")
        check(exit_code == int(index), f"{name}: exit code {exit_code}, Quillet started it as {index}")
        exit_codes[tid] = exit_code
        sleeps = trace.on(tid, "Sleep(")
        check(len(sleeps) == 2, f"{name} has {len(sleeps)} sleeps, not its 50 ms one and its pause")
        first, pause = sleeps
        check(first["args"]["milliseconds"] == 50 and first["dur"] >= 50000,
              f"{name}: first sleep is {first}")
        check(0 <= pause["args"]["milliseconds"] < 100 and pause["ts"] >= first["end"],
              f"{name}: the pause {pause} is not a draw of 0..99 ms after the first sleep")
        check(pause["dur"] >= pause["args"]["milliseconds"] * 1000,
              f"{name}: the pause {pause} is shorter than asked")
    main = trace.tracks("main thread")
    check(len(main) == 1, "no main thread track")
    waits = trace.on(main[0], "WaitForMultipleObjects")
    check(len(waits) == 4, f"the main thread waited {len(waits)} times, not 4")
    order = []
    for number, wait in enumerate(waits):
        args = wait["args"]
        check(len(args["handles"]) == 4 - number, f"wait {number} is over {args['handles']}")
        check(args["result"] == f"WAIT_OBJECT_0 + {args['result code']}", f"wait {number}: {args}")
        order.append(exit_codes[args["signalled thread id"]])
    check(order == ended, f"the waits returned threads {order}, Quillet printed {ended}")
    trace.check_nesting()


def case_quillet(quillet):
    # Once as the recorder chooses its clock (the CPU's counter where it can
    # be trusted), once with CLOCK_MONOTONIC read directly.
    for clock in (None, "monotonic"):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "quillet.json")
            extra = {"THREAD_DEMOS_TRACE_CLOCK": clock} if clock else {}
            began = time.monotonic()
            result = run_quillet(quillet, path, **extra)
            wall_us = (time.monotonic() - began) * 1e6
            check(re.search(r"trace of \d+ events written to " + re.escape(path), result.stderr),
                  f"no word of the trace on stderr: {result.stderr!r}")
            trace = load(path)
            check(trace.meta["state"] == "complete", f"state {trace.meta['state']}")
            read_from, rate = trace.meta["read from"], trace.meta["ticks per microsecond"]
            if clock == "monotonic" or read_from == "CLOCK_MONOTONIC":
                check(read_from == "CLOCK_MONOTONIC" and rate == 0, f"clock {read_from}, {rate}")
            else:
                check("time-stamp counter" in read_from and rate > 0, f"clock {read_from}, {rate}")
            check_quillet_trace(trace, result.stdout)
            # Sleeps no shorter than asked (above) and a run no longer than
            # the test saw: the times are microseconds, whatever was read.
            end = max(e["ts"] + e.get("dur", 0) for e in trace.events if "ts" in e)
            check(end <= wall_us, f"the trace lasts {end:.0f} µs, the run {wall_us:.0f} µs")
    print("passed: Quillet's trace matches what it printed, on either clock")


def case_quillet_signal(quillet):
    """SIGINT while Quillet waits for its key: the trace is written, then
    the signal ends the program as it would have."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "quillet.json")
        process = subprocess.Popen([quillet], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=run_env(path))
        output = ""
        deadline = time.monotonic() + 30
        while "Acione uma tecla" not in output:
            line = process.stdout.readline()
            check(line != "" and time.monotonic() < deadline, "Quillet never showed its prompt")
            output += line
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            fail("Quillet did not end within 10 s of SIGINT")
        check(process.returncode == -signal.SIGINT,
              f"Quillet ended with {process.returncode}, not by SIGINT")
        trace = load(path)
        check(trace.meta["state"] == "complete", f"state {trace.meta['state']}")
        check_quillet_trace(trace, output)
    print("passed: SIGINT at Quillet's prompt leaves a whole trace and ends by SIGINT")


def case_errors(quillet):
    """Paths we may not write: one line on stderr, then the program runs as
    without tracing; a file that is not a trace of ours stays as it was."""
    with tempfile.TemporaryDirectory() as work:
        foreign = os.path.join(work, "notes.txt")
        with open(foreign, "w") as f:
            f.write("not a trace\n")
        ours = os.path.join(work, "old.json")
        with open(ours, "w") as f:
            f.write(SIGNATURE + ',"state":"an older run"},"traceEvents":[]}\n')
        empty = os.path.join(work, "empty.json")
        open(empty, "w").close()

        refused = [  # path, what the line says
            (os.path.join(work, "no such folder", "t.json"), "No such file or directory"),
            (work, "Is a directory"),
            (foreign, "not a trace of ours"),
            ("/dev/null", "not a regular file"),
        ]
        for path, why in refused:
            result = run_quillet(quillet, path)
            lines = result.stderr.splitlines()
            check(len(lines) == 1 and path in lines[0] and why in lines[0]
                  and "running without a trace" in lines[0],
                  f"THREAD_DEMOS_TRACE={path}: stderr is {result.stderr!r}")
        with open(foreign) as f:
            check(f.read() == "not a trace\n", "the foreign file was changed")
        check(not os.path.exists(refused[0][0]), "a file appeared in a folder that does not exist")

        for path in (ours, empty):
            result = run_quillet(quillet, path)
            check("running without" not in result.stderr, f"{path} refused: {result.stderr}")
            trace = load(path)
            check(trace.meta["state"] == "complete", f"{path} was not overwritten with a new trace")

        result = run_quillet(quillet, "")
        check(result.stderr == "", f"an empty THREAD_DEMOS_TRACE still did something: {result.stderr!r}")

        path = os.path.join(work, "limit.json")
        result = run_quillet(quillet, path, THREAD_DEMOS_TRACE_LIMIT="lots")
        check("THREAD_DEMOS_TRACE_LIMIT=lots is not a number" in result.stderr,
              f"a bad limit was not reported: {result.stderr!r}")
        check(load(path).meta["event limit"] == 262144, "the default limit was not used")
    print("passed: unwritable, foreign and special paths are refused in one line; ours are replaced")


def case_limit(stress):
    """Far more events than the limit: memory and file stay bounded and the
    trace says how many were dropped, on which thread and from when."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "stress.json")
        result = subprocess.run([stress, "200000"], capture_output=True, text=True, timeout=120,
                                env=run_env(path, THREAD_DEMOS_TRACE_LIMIT="1024"))
        check(result.returncode == 0, f"the stress program failed: {result.stdout}{result.stderr}")
        check(os.path.getsize(path) < 1 << 20, f"the trace is {os.path.getsize(path)} bytes")
        trace = load(path)
        check(trace.meta["event limit"] == 1024, f"limit {trace.meta['event limit']}")
        check(trace.meta["events"] <= 1024, f"{trace.meta['events']} events kept over a limit of 1024")
        marks = [e for e in trace.events if e["ph"] == "i" and "events dropped" in e["name"]]
        churners = trace.tracks("Churn")
        check(len(churners) == 3, f"tracks {trace.names}")
        check({m["tid"] for m in marks} == set(churners), f"drop marks on {[m['tid'] for m in marks]}")
        dropped = sum(m["args"]["dropped events"] for m in marks)
        check(dropped == trace.meta["dropped events"] and dropped > 3 * 190000,
              f"dropped {dropped}, the trace says {trace.meta['dropped events']}")
        for mark in marks:
            holds = trace.on(mark["tid"], "holding ")
            check(holds and holds[-1]["end"] <= mark["ts"], "a hold was kept after the drop mark")
            check(mark["args"]["why"], "the drop mark says not why")
        size = os.path.getsize(path)
    print(f"passed: {dropped} events dropped and said where; trace {size} bytes")


def case_picture(quillet, picture_script):
    """The picture script draws a real run's trace, and says so in one line
    when it is given something that is not a trace."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "quillet.json")
        run_quillet(quillet, path)
        png = os.path.join(work, "quillet.png")
        result = subprocess.run([picture_script, path, png], capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, f"the picture script failed: {result.stderr}")
        with open(png, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the picture is not a PNG")
        broken = os.path.join(work, "broken.json")
        with open(broken, "w") as f:
            f.write('{"traceEvents": [')
        result = subprocess.run([picture_script, broken, png], capture_output=True, text=True, timeout=120)
        check(result.returncode != 0 and "is not a trace" in result.stderr,
              f"a broken trace gave {result.returncode}: {result.stderr!r}")
    print("passed: the picture of a real run is drawn; a broken trace is refused")


# --- the dialogs, in a real window ------------------------------------------------

class Display:
    def __init__(self, work):
        self.work = work
        # As tests/support/xserver.sh starts it: Xvfb picks a free display
        # itself and writes its number once ready; -noreset, so a client that
        # connects as the previous one leaves is not dropped by a reset.
        read_end, write_end = os.pipe()
        self.log = os.path.join(work, "xvfb.log")
        with open(self.log, "w") as log:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
                                          "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                         stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            check(time.monotonic() < deadline and self.xvfb.poll() is None,
                  "Xvfb did not open a display within 20 s")
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                fail("Xvfb closed its display pipe without a number")
            if chunk:
                number += chunk
            else:
                time.sleep(0.05)
        os.close(read_end)
        number = number.decode()
        self.name = ":" + number.strip()
        # One client served proves the display answers.
        while True:
            answer = subprocess.run(["xdpyinfo", "-display", self.name], capture_output=True, text=True)
            if answer.returncode == 0:
                break
            if time.monotonic() >= deadline or self.xvfb.poll() is not None:
                with open(self.log) as log:
                    fail(f"the X server on {self.name} did not answer a client: {answer.stderr.strip()}\n"
                         f"--- xvfb.log\n{log.read()}")
            time.sleep(0.1)

    def close(self):
        self.xvfb.kill()
        self.xvfb.wait()


class Dialog:
    """One dialog program in a window of its own, driven with xdotool."""

    def __init__(self, program, display, trace_path, preload=None):
        self.name = os.path.basename(program)
        env = run_env(trace_path, DISPLAY=display.name, XDG_RUNTIME_DIR=display.work)
        env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + ":ignore_noninstrumented_modules=1"
        self.env = env
        program_env = env
        if preload:
            # Under AddressSanitizer its runtime must come first; ours is harmless before it.
            asan = env.get("ASAN_OPTIONS", "")
            program_env = dict(env, LD_PRELOAD=preload, FIXED_CLOCK_PAUSE_MS=str(PAUSE_MS),
                               ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        self.process = subprocess.Popen([program], env=program_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        self.window = ""
        while not self.window:
            if self.process.poll() is not None:
                fail(f"{self.name} ended at start: {self.process.stderr.read()}")
            check(time.monotonic() < deadline, f"gave up after 30 s waiting for the window {self.name} to be mapped")
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{self.name}$"], env=env,
                                   capture_output=True, text=True)
            self.window = found.stdout.split("\n")[0].strip()
            time.sleep(0.05)
        self.xdotool("windowfocus", "--sync", self.window)

    def xdotool(self, *arguments, check=True):
        subprocess.run(["xdotool", *arguments], env=self.env, check=check, timeout=30,
                       stderr=None if check else subprocess.DEVNULL)

    def key(self, keys, closes=False):
        # A key that closes the window: xdotool may find it gone on the key's release.
        self.xdotool("key", "--window", self.window, "--clearmodifiers", keys, check=not closes)

    def threads(self):
        return len(os.listdir(f"/proc/{self.process.pid}/task"))

    def create_writer(self):
        before = self.threads()
        self.key("alt+c")
        deadline = time.monotonic() + 10
        while self.threads() <= before:
            check(time.monotonic() < deadline, "gave up after 10 s waiting for Alt+C to start a writer")
            time.sleep(0.02)

    def wait_end(self, what, seconds=10):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail(f"{self.name} did not end within {seconds} s of {what}")
        self.stderr = self.process.stderr.read()
        if re.search(r"Sanitizer|runtime error", self.stderr):
            fail(f"{self.name} reported a sanitizer finding:\n{self.stderr}")
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def with_dialog(program, run, preload=None):
    with tempfile.TemporaryDirectory() as work:
        display = Display(work)
        dialog = None
        try:
            path = os.path.join(work, "trace.json")
            dialog = Dialog(program, display, path, preload)
            run(dialog, path)
        finally:
            if dialog:
                dialog.kill()
            display.close()


def check_dialog_tracks(trace, pid):
    ui = trace.tracks("user-interface thread")
    check(ui == [pid], f"the user-interface thread is {ui}, the process {pid}")
    writers = trace.tracks("WriterThread")
    for tid in writers:
        check(f"id {tid} (hex {tid:x})" in trace.names[tid], f"track {trace.names[tid]}")
        check(trace.life(tid)["args"].get("still running when the program ended"),
              f"{trace.names[tid]} ended before the program")
    trace.check_nesting()
    return pid, writers


def case_torvane(torvane, xclose):
    """Close box with three writers running. The guard's holds never
    overlap, each snapshot lies inside a hold of the user-interface thread,
    and every hand-over arrow goes from a leave to the next holder."""

    def run(dialog, path):
        for _ in range(3):
            dialog.create_writer()
            time.sleep(0.3)
        for _ in range(3):
            dialog.key("alt+e")
            time.sleep(0.2)
        # A snapshot waits for at most one stamping of each writer (3 x 654 ms).
        time.sleep(3 * 3 * 0.654 + 1)
        subprocess.run([xclose, dialog.window], env=dialog.env, check=True, timeout=10)
        check(dialog.wait_end("the close box") == 0, "Torvane did not exit with 0")
        trace = load(path)
        check(trace.meta["state"] == "complete", f"state {trace.meta['state']}")
        ui, writers = check_dialog_tracks(trace, dialog.process.pid)
        check(len(writers) == 3, f"{len(writers)} writer tracks, not 3")

        holds = trace.all("holding g_guard")
        for a, b in zip(holds, holds[1:]):
            check(a["end"] <= b["ts"], f"holds overlap: {trace.names[a['tid']]} {a} and "
                                       f"{trace.names[b['tid']]} {b}")
        snapshots = trace.on(ui, "10 texts set")
        check(snapshots, "no snapshot was recorded")
        ui_holds = trace.on(ui, "holding g_guard")
        for snapshot in snapshots:
            check(any(inside(snapshot["ts"], h) and inside(snapshot["end"], h) for h in ui_holds),
                  f"snapshot {snapshot} lies outside the user-interface thread's holds")
            check(snapshot["args"]["all equal"], f"a guarded snapshot shows {snapshot['args']}")

        flows = trace.flows("hand-over")
        check(len(flows) >= 3, f"only {len(flows)} hand-overs")
        for flow in flows:
            start, end = flow["s"], flow["f"]
            giver = [s for s in trace.on(start["tid"], "hands g_guard over") if inside(start["ts"], s)]
            check(len(giver) == 1, f"arrow {start} starts in no leave")
            left = [h for h in trace.on(start["tid"], "holding g_guard") if h["end"] <= giver[0]["ts"]]
            check(left, f"arrow {start} follows no hold")
            left = left[-1]
            taker = [h for h in trace.on(end["tid"], "holding g_guard") if inside(end["ts"], h)]
            check(len(taker) == 1, f"arrow {end} ends in no hold")
            following = [h for h in holds if h["ts"] >= left["end"]]
            check(following and following[0] is taker[0],
                  f"arrow from {trace.names[start['tid']]} goes to {trace.names[end['tid']]}, "
                  f"not to the next holder {trace.names[following[0]['tid']] if following else None}")
        print(f"passed: Torvane, {len(holds)} holds apart, {len(snapshots)} snapshots inside holds, "
              f"{len(flows)} hand-overs to the next holder")

    with_dialog(torvane, run)


def case_torvanebug(torvanebug, fixed_time):
    """Esc with two writers running; every pause is 326 ms (time() is held
    still). A snapshot marked mixed overlaps a pause of a writer it shows.

    Why this does not fail by chance: a writer is outside Sleep only for the
    microseconds of a stamping's stores, once every 326 ms, and a snapshot
    takes tens of microseconds. Once both writers are past their first pass
    a mixed snapshot shows both, so to miss every pause of both it would
    have to lie wholly inside a stamping of each at once: both writers held
    off the processor mid-stamping for the whole snapshot, at the same
    moment.

    Why a mixed snapshot comes at all: both writers repeat the same
    652 ms cycle (stamp, pause, stamp, pause), the second started d later.
    The record is mixed during two windows of every cycle, each
    min(d, 652 - d) long: from one writer's stamping of a group until the
    other's. The writers start 0.25 s apart, plus the start's own latency,
    so d lies near 250..350 ms and each window is about 250 ms or more.
    The snapshots come every 80 ms plus the key's latency, unrelated to the
    cycle, so their phases step through the cycle in steps far shorter than
    a window: every sweep of the cycle puts one in a window, and sixteen
    snapshots make more than one sweep."""

    def run(dialog, path):
        dialog.create_writer()
        time.sleep(0.25)
        dialog.create_writer()
        time.sleep(1.3)  # both past their first pass: no box shows 0 any more
        for _ in range(16):
            dialog.key("alt+e")
            time.sleep(0.08)
        dialog.key("Escape", closes=True)
        check(dialog.wait_end("Esc") == 0, "TorvaneBug did not exit with 0")
        trace = load(path)
        ui, writers = check_dialog_tracks(trace, dialog.process.pid)
        check(len(writers) == 2, f"{len(writers)} writer tracks, not 2")
        pauses = {tid: trace.on(tid, "Sleep(") for tid in writers}
        for tid, sleeps in pauses.items():
            check(sleeps and all(s["args"]["milliseconds"] == PAUSE_MS for s in sleeps),
                  f"{trace.names[tid]} did not pause {PAUSE_MS} ms each time: is time() held still?")
        check(not trace.all("holding "), "TorvaneBug holds a critical section")
        commands = trace.on(ui, "Exibir Dados")
        marks = [e for e in trace.events if e["ph"] == "i" and e["name"].startswith("not all equal")]
        check(marks, "no snapshot was marked mixed")
        ids = {str(tid): tid for tid in writers}
        for mark in marks:
            command = [c for c in commands if inside(mark["ts"], c)]
            check(len(command) == 1, f"mark {mark} lies in no Exibir Dados")
            texts = mark["args"]["texts"]
            check(len(set(texts)) > 1 and set(texts) <= set(ids), f"the mark shows {texts}")
            shown = {ids[t] for t in texts}
            check(any(overlaps(command[0], p) for tid in shown for p in pauses[tid]),
                  f"mixed snapshot {texts} overlaps no pause of {[trace.names[t] for t in shown]}")
        print(f"passed: TorvaneBug, {len(marks)} mixed snapshots, each over a pause of a writer it shows")

    with_dialog(torvanebug, run, preload=fixed_time)


def case_dialog_signal(program):
    """SIGTERM with writers in their pauses: the trace is whole and shows the
    spans still going, then SIGTERM ends the program."""

    def run(dialog, path):
        dialog.create_writer()
        dialog.create_writer()
        time.sleep(0.5)
        dialog.process.send_signal(signal.SIGTERM)
        status = dialog.wait_end("SIGTERM")
        check(status == -signal.SIGTERM, f"ended with {status}, not by SIGTERM")
        trace = load(path)
        check(trace.meta["state"] == "complete", f"state {trace.meta['state']}")
        ui, writers = check_dialog_tracks(trace, dialog.process.pid)
        check(len(writers) == 2, f"{len(writers)} writer tracks")
        going = [s for s in trace.spans if s["tid"] in writers and s["name"].startswith(("Sleep", "waiting"))
                 and s.get("args", {}).get("still going when the program ended")]
        check(going, "no writer's pause or wait is shown as still going at the end")
        print(f"passed: {dialog.name} on SIGTERM, {len(going)} spans still going at the end")

    with_dialog(program, run)


def main():
    cases = {
        "quillet": case_quillet,
        "quillet-signal": case_quillet_signal,
        "errors": case_errors,
        "limit": case_limit,
        "picture": case_picture,
        "torvane": case_torvane,
        "torvanebug": case_torvanebug,
        "dialog-signal": case_dialog_signal,
    }
    if len(sys.argv) < 3 or sys.argv[1] not in cases:
        fail("usage: trace_test.py " + "|".join(cases) + " <program> [<helper>]")
    cases[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
