#!/usr/bin/env python3
"""Traces of real runs, read back with Python's json module and checked
against what they claim: the programs run as a user runs them (Quillet on a
pipe, the dialogs in a real window on the private X server that
tests/support/with_xserver.sh starts, driven by xdotool).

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

import viewer_rules

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_support import run_case  # noqa: E402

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
    """The trace as the json module reads it (UTF-8 only; NaN and Infinity
    are refused), checked against what the viewers need of it."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        data = json.loads(text, parse_constant=reject_constant)
    except ValueError as error:
        fail(f"{path} is not valid JSON: {error}")
    check(text.startswith(SIGNATURE), f"{path} does not start with our signature")
    broken = viewer_rules.problems(data)
    check(not broken, f"{path} breaks what the viewers need: " + "\n".join(f"{r}: {w}" for r, w in broken))
    return Trace(data)


class Trace:
    """Read by categories and arguments only: the names are for people."""

    def __init__(self, data):
        self.meta = data["otherData"]
        self.events = data["traceEvents"]
        self.names = {e["tid"]: e["args"]["name"] for e in self.events
                      if e["ph"] == "M" and e["name"] == "thread_name"}
        self.spans = [e for e in self.events if e["ph"] == "X"]
        for span in self.spans:
            span["end"] = span["ts"] + span["dur"]
            check(span["dur"] >= 0, f"span with a negative length: {span}")

    def tracks(self, what):
        """The threads of this role or start routine."""
        return [tid for tid in self.names
                if what in (self.life(tid)["args"].get("role"), self.life(tid)["args"].get("start routine"))]

    def on(self, tid, cat):
        return sorted((s for s in self.spans if s["tid"] == tid and s.get("cat") == cat), key=lambda s: s["ts"])

    def all(self, cat, section=None):
        return sorted((s for s in self.spans if s.get("cat") == cat
                       and (section is None or s["args"].get("critical section") == section)),
                      key=lambda s: s["ts"])

    def marks(self, cat):
        return [e for e in self.events if e["ph"] == "i" and e.get("cat") == cat and e.get("s") != "g"]

    def life(self, tid):
        lives = self.on(tid, "thread.life")
        check(len(lives) == 1, f"thread {tid} has {len(lives)} life spans")
        return lives[0]

    def flows(self, category):
        pairs = {}
        for e in self.events:
            if e["ph"] in "sf" and e.get("cat") == category:
                pairs.setdefault(e["id"], {})[e["ph"]] = e
        return list(pairs.values())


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
        sleeps = trace.on(tid, "sleep")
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
    waits = trace.on(main[0], "wait")
    check(len(waits) == 4, f"the main thread waited {len(waits)} times, not 4")
    order = []
    for number, wait in enumerate(waits):
        args = wait["args"]
        check(len(args["handles"]) == 4 - number, f"wait {number} is over {args['handles']}")
        check(args["result"] == f"WAIT_OBJECT_0 + {args['result code']}", f"wait {number}: {args}")
        order.append(exit_codes[args["signalled thread id"]])
    check(order == ended, f"the waits returned threads {order}, Quillet printed {ended}")
    starts = trace.flows("thread.start")
    check(sorted(f["f"]["tid"] for f in starts) == sorted(counting) and all(f["s"]["tid"] == main[0] for f in starts),
          f"the start arrows are not one from the main thread to each counting thread: {starts}")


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


def quillet_at_prompt(quillet, trace_path):
    """Quillet waiting for its key; what it printed until then."""
    process = subprocess.Popen([quillet], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=run_env(trace_path))
    output = ""
    deadline = time.monotonic() + 30
    while "Acione uma tecla" not in output:
        line = process.stdout.readline()
        check(line != "" and time.monotonic() < deadline, "Quillet never showed its prompt")
        output += line
    return process, output


def case_quillet_signal(quillet):
    """SIGINT while Quillet waits for its key: the trace is written, then
    the signal ends the program as it would have."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "quillet.json")
        process, output = quillet_at_prompt(quillet, path)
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
            (empty, "not a trace of ours"),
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

        for path in (ours,):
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
        marks = [m for m in trace.marks("trace") if "dropped events" in m["args"]]
        churners = trace.tracks("Churn")
        check(len(churners) == 3, f"tracks {trace.names}")
        for tid in churners:
            check(trace.life(tid)["args"].get("exit code") == 0,
                  f"{trace.names[tid]} ended with 0 and its trace does not say so: {trace.life(tid)}")
        check({m["tid"] for m in marks} == set(churners), f"drop marks on {[m['tid'] for m in marks]}")
        dropped = sum(m["args"]["dropped events"] for m in marks)
        check(dropped == trace.meta["dropped events"] and dropped > 3 * 190000,
              f"dropped {dropped}, the trace says {trace.meta['dropped events']}")
        for mark in marks:
            holds = trace.on(mark["tid"], "lock.hold")
            check(holds and holds[-1]["end"] <= mark["ts"], "a hold was kept after the drop mark")
            check(mark["args"]["why"], "the drop mark says not why")
        size = os.path.getsize(path)
    print(f"passed: {dropped} events dropped and said where; trace {size} bytes")


def draw(picture_script, trace_path, png, *extra):
    layout = png + ".layout.json"
    result = subprocess.run([picture_script, trace_path, png, "--layout", layout, *extra],
                            capture_output=True, text=True, timeout=120)
    check(result.returncode == 0, f"the picture script failed: {result.stderr}")
    with open(png, "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the picture is not a PNG")
    with open(layout) as f:
        return json.load(f)


def check_labels_apart(layout):
    boxes = layout["labels"]
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            x0, y0, x1, y1 = a["box"]
            u0, v0, u1, v1 = b["box"]
            check(x1 <= u0 or u1 <= x0 or y1 <= v0 or v1 <= y0, f"labels overlap: {a} and {b}")


def case_picture(quillet, picture_script):
    """The picture script draws a real run's trace, says nothing of writers
    where there are none, and refuses in one line a broken trace and a
    picture it cannot write."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "quillet.json")
        run_quillet(quillet, path)
        layout = draw(picture_script, path, os.path.join(work, "quillet.png"))
        check_labels_apart(layout)
        check(not any("writer" in text.lower() or "snapshot" in text for text in layout["legend"]),
              f"Quillet's legend speaks of writers: {layout['legend']}")
        broken = os.path.join(work, "broken.json")
        with open(broken, "w") as f:
            f.write('{"traceEvents": [')
        refused = [  # trace, picture, what the line says
            (broken, os.path.join(work, "b.png"), "is not a trace"),
            (path, os.path.join(work, "no such folder", "q.png"), "no folder"),
            (path, os.path.join(work, "q.svgz"), "must end in .png"),
            (path, work, "must end in .png"),
        ]
        for trace_path, png, why in refused:
            result = subprocess.run([picture_script, trace_path, png], capture_output=True, text=True,
                                    timeout=120)
            check(result.returncode != 0 and why in result.stderr and "Traceback" not in result.stderr,
                  f"{trace_path} -> {png} gave {result.returncode}: {result.stderr!r}")
    print("passed: the picture of a real run is drawn; a broken trace and a bad picture name are refused")


# --- the dialogs, in a real window ------------------------------------------------

class Dialog:
    """One dialog program in a window of its own, driven with xdotool."""

    def __init__(self, program, work, trace_path, preload=None):
        self.name = os.path.basename(program)
        env = run_env(trace_path, XDG_RUNTIME_DIR=work)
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
    """On the X server of tests/support/with_xserver.sh, which the dialog
    cases run under."""
    check(os.environ.get("DISPLAY"), "no DISPLAY: run the dialog cases under tests/support/with_xserver.sh")
    with tempfile.TemporaryDirectory() as work:
        dialog = None
        try:
            path = os.path.join(work, "trace.json")
            dialog = Dialog(program, work, path, preload)
            run(dialog, path)
        finally:
            if dialog:
                dialog.kill()


def check_dialog_tracks(trace, pid):
    ui = trace.tracks("user-interface thread")
    check(ui == [pid], f"the user-interface thread is {ui}, the process {pid}")
    writers = trace.tracks("WriterThread")
    for tid in writers:
        check(f"id {tid} (hex {tid:x})" in trace.names[tid], f"track {trace.names[tid]}")
        check(trace.life(tid)["args"].get("still running when the program ended"),
              f"{trace.names[tid]} ended before the program")
    return pid, writers


def case_torvane(torvane, xclose, chromium=None):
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

        holds = trace.all("lock.hold", "g_guard")
        for a, b in zip(holds, holds[1:]):
            check(a["end"] <= b["ts"], f"holds overlap: {trace.names[a['tid']]} {a} and "
                                       f"{trace.names[b['tid']]} {b}")
        snapshots = [s for s in trace.on(ui, "snapshot") if len(s["args"]["texts"]) == 10]
        check(snapshots, "no snapshot was recorded")
        ui_holds = [h for h in trace.on(ui, "lock.hold") if h["args"]["critical section"] == "g_guard"]
        for snapshot in snapshots:
            check(any(inside(snapshot["ts"], h) and inside(snapshot["end"], h) for h in ui_holds),
                  f"snapshot {snapshot} lies outside the user-interface thread's holds")
            check(snapshot["args"]["all equal"], f"a guarded snapshot shows {snapshot['args']}")

        flows = trace.flows("lock.handover")
        check(len(flows) >= 3, f"only {len(flows)} hand-overs")
        for flow in flows:
            start, end = flow["s"], flow["f"]
            giver = [s for s in trace.on(start["tid"], "lock.handover") if s["ts"] == start["ts"]]
            check(len(giver) == 1, f"arrow {start} starts at no leave")
            left = [h for h in holds if h["tid"] == start["tid"] and h["end"] <= giver[0]["ts"]]
            check(left, f"arrow {start} follows no hold")
            left = left[-1]
            taker = [h for h in holds if h["tid"] == end["tid"] and h["ts"] == end["ts"]]
            check(len(taker) == 1, f"arrow {end} ends at the start of no hold")
            following = [h for h in holds if h["ts"] >= left["end"]]
            check(following and following[0] is taker[0],
                  f"arrow from {trace.names[start['tid']]} goes to {trace.names[end['tid']]}, "
                  f"not to the next holder {trace.names[following[0]['tid']] if following else None}")
        shown = ""
        if chromium:
            threads, arrows = check_in_devtools(chromium, path, trace)
            shown = f"; in DevTools {threads} threads named, {arrows} arrows bound"
        print(f"passed: Torvane, {len(holds)} holds apart, {len(snapshots)} snapshots inside holds, "
              f"{len(flows)} hand-overs to the next holder{shown}")

    with_dialog(torvane, run)


def two_writers_and_snapshots(dialog, path, snapshots, gap):
    """TorvaneBug: two writers a quarter cycle apart, the snapshots, then Esc."""
    dialog.create_writer()
    time.sleep(0.25)
    dialog.create_writer()
    time.sleep(1.3)  # both past their first pass: no box shows 0 any more
    for _ in range(snapshots):
        dialog.key("alt+e")
        time.sleep(gap)
    dialog.key("Escape", closes=True)
    check(dialog.wait_end("Esc") == 0, "TorvaneBug did not exit with 0")
    return load(path)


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
        trace = two_writers_and_snapshots(dialog, path, 16, 0.08)
        ui, writers = check_dialog_tracks(trace, dialog.process.pid)
        check(len(writers) == 2, f"{len(writers)} writer tracks, not 2")
        pauses = {tid: trace.on(tid, "sleep") for tid in writers}
        for tid, sleeps in pauses.items():
            check(sleeps and all(s["args"]["milliseconds"] == PAUSE_MS for s in sleeps),
                  f"{trace.names[tid]} did not pause {PAUSE_MS} ms each time: is time() held still?")
        check(not trace.all("lock.hold"), "TorvaneBug holds a critical section")
        commands = trace.on(ui, "command")
        marks = [m for m in trace.marks("snapshot") if not m["args"]["all equal"]]
        check(marks, "no snapshot was marked mixed")
        ids = {str(tid): tid for tid in writers}
        for mark in marks:
            command = [c for c in commands if inside(mark["ts"], c)]
            check(len(command) == 1, f"mark {mark} lies in no command")
            texts = mark["args"]["texts"]
            check(len(set(texts)) > 1 and set(texts) <= set(ids), f"the mark shows {texts}")
            shown = {ids[t] for t in texts}
            check(any(overlaps(command[0], p) for tid in shown for p in pauses[tid]),
                  f"mixed snapshot {texts} overlaps no pause of {[trace.names[t] for t in shown]}")
        print(f"passed: TorvaneBug, {len(marks)} mixed snapshots, each over a pause of a writer it shows")

    with_dialog(torvanebug, run, preload=fixed_time)


def case_picture_dialog(torvanebug, fixed_time, picture_script):
    """TorvaneBug at a person's speed: 7 s idle, two writers, five snapshots.
    The picture starts at the first command, its labels keep apart, and each
    snapshot's strip shows the writers its boxes name: both in a mixed one,
    one in a whole one."""

    def run(dialog, path):
        time.sleep(7)
        trace = two_writers_and_snapshots(dialog, path, 5, 0.5)
        ui = dialog.process.pid
        first = trace.on(ui, "command")[0]["ts"] / 1000
        layout = draw(picture_script, path, os.path.join(os.path.dirname(path), "torvanebug.png"))
        start, stop = layout["range"]
        check(first - 0.05 * (stop - start) <= start <= first,
              f"the picture starts at {start} ms, the first command at {first} ms")
        check_labels_apart(layout)
        strips = layout["strips"]
        check(len(strips) == 5, f"{len(strips)} strips for 5 snapshots")
        colour_of = {str(trace.life(tid)["args"]["thread id"]): layout["writers"][trace.names[tid]]
                     for tid in trace.tracks("WriterThread")}
        for strip in strips:
            check(len(strip["colours"]) == 10, f"a strip of {len(strip['colours'])} cells")
            check(strip["colours"] == [colour_of.get(text, layout["no writer"]) for text in strip["texts"]],
                  f"the strip of {strip['texts']} has colours {strip['colours']}, the writers {colour_of}")
            check((len(set(strip["colours"])) > 1) == (not strip["all equal"]),
                  f"the strip of {strip['texts']} shows {len(set(strip['colours']))} colours")
        mixed = sum(not s["all equal"] for s in strips)
        print(f"passed: TorvaneBug's picture from {start:.0f} ms (first command {first:.0f} ms), "
              f"{len(layout['labels'])} labels apart, {mixed} of 5 strips mixed")

    with_dialog(torvanebug, run, preload=fixed_time)


def case_dialog_signal(program, fixed_time):
    """SIGTERM with writers in their pauses: the trace is whole and shows the
    spans still going, then SIGTERM ends the program. The pause is held at
    PAUSE_MS (by the calendar clock): with the real clock a second whose
    draw is 0 ms keeps the writers out of any pause."""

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
        going = [s for s in trace.spans if s["tid"] in writers and s.get("cat") in ("sleep", "lock.wait")
                 and s.get("args", {}).get("still going when the program ended")]
        check(going, "no writer's pause or wait is shown as still going at the end")
        # A pause that lasts to the end was going then, even if it ended
        # while the trace was written.
        end = max(s["end"] for s in trace.spans if s.get("cat") == "thread.life")
        cut = [s for s in trace.spans if s["tid"] in writers and s.get("cat") in ("sleep", "lock.wait")
               and abs(s["end"] - end) < 0.5 and not s.get("args", {}).get("still going when the program ended")]
        check(not cut, f"a writer's pause lasts to the end but is not shown as still going: {cut}")
        print(f"passed: {dialog.name} on SIGTERM, {len(going)} spans still going at the end")

    with_dialog(program, run, preload=fixed_time)


def case_placeholder(quillet):
    """A run killed before it writes its trace leaves the file written at
    start-up: valid, ours, naming its process and saying why it is empty."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "killed.json")
        process, _ = quillet_at_prompt(quillet, path)
        process.kill()
        process.wait()
        trace = load(path)
        check(trace.meta["state"].startswith("recording"), f"state {trace.meta['state']}")
    print("passed: a killed run leaves a placeholder that says why it is empty")


def case_not_utf8(quillet):
    """A program whose file name is not UTF-8: the trace is still UTF-8 JSON,
    shows the bytes as \\xNN and says so."""
    with tempfile.TemporaryDirectory() as work:
        # A stray byte, a cut sequence, a surrogate and an overlong "/", and é kept.
        program = os.path.join(os.fsencode(work), b"quillet-\xff\xc3(\xed\xa0\x80\xc0\xaf\xc3\xa9")
        os.symlink(os.path.abspath(quillet), program)
        path = os.path.join(work, "trace.json")
        result = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                                env=run_env(path), timeout=60)
        check(result.returncode == 0, f"{program} exited with {result.returncode}: {result.stderr}")
        trace = load(path)
        check(trace.meta["program"] == "quillet-\\xff\\xc3(\\xed\\xa0\\x80\\xc0\\xaf\u00e9",
              f"program {trace.meta['program']!r}")
        check("not UTF-8" in trace.meta, f"the trace does not say it changed the name: {trace.meta}")
    print("passed: a program name that is not UTF-8 is shown byte by byte in a UTF-8 trace")


def check_in_devtools(chromium, path, trace):
    """Chrome DevTools' own trace engine, in a headless Chromium, names every
    thread as we name it and binds every arrow to the slices it leaves and
    reaches."""
    import devtools

    with tempfile.TemporaryDirectory() as work:
        try:
            read = devtools.read(chromium, path, work)
        except (OSError, TimeoutError) as error:
            fail(f"DevTools did not read {os.path.basename(path)}: {error}")
    check(read["threads"] == trace.names, f"DevTools names {read['threads']}, the trace {trace.names}")
    bound = sorted(((a[2], a[3]), (b[2], b[3])) for a, b in read["flows"])
    ours = sorted(((f["s"]["tid"], f["s"]["ts"]), (f["f"]["tid"], f["f"]["ts"]))
                  for cat in ("thread.start", "lock.handover") for f in trace.flows(cat))
    check(bound == ours, f"{os.path.basename(path)}: DevTools bound {len(bound)} arrows of {len(ours)}; "
                         f"not {[b for b in ours if b not in bound][:3]}")
    return len(read["threads"]), len(bound)


def case_devtools(chromium, quillet, stress):
    """DevTools reads Quillet's trace, a stress run's with drops, and a
    placeholder (Torvane's, with its hand-overs, in the torvane case)."""
    with tempfile.TemporaryDirectory() as work:
        quillet_trace = os.path.join(work, "quillet.json")
        run_quillet(quillet, quillet_trace)
        stress_trace = os.path.join(work, "stress.json")
        result = subprocess.run([stress, "20000"], capture_output=True, text=True, timeout=120,
                                env=run_env(stress_trace, THREAD_DEMOS_TRACE_LIMIT="4096"))
        check(result.returncode == 0, f"the stress program failed: {result.stdout}{result.stderr}")
        placeholder = os.path.join(work, "placeholder.json")
        process, _ = quillet_at_prompt(quillet, placeholder)
        process.kill()
        process.wait()
        for path in (quillet_trace, stress_trace, placeholder):
            threads, arrows = check_in_devtools(chromium, path, load(path))
            print(f"{os.path.basename(path)}: {threads} threads named, {arrows} arrows bound in DevTools")
    print("passed: DevTools' trace engine names every thread and binds every arrow")


def fixture():
    """A small trace that keeps every rule: two threads, one hand-over."""
    about = {"producer": "thread-demos trace", "program": "p", "state": "complete"}
    flow = {"name": "hand-over", "cat": "lock.handover", "id": 1, "pid": 1}
    return {"otherData": dict(about), "metadata": dict(about), "traceEvents": [
        {"name": "process_name", "ph": "M", "pid": 1, "tid": 0, "args": {"name": "p"}},
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "one"}},
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 2, "args": {"name": "two"}},
        {"name": "one", "cat": "thread.life", "ph": "X", "pid": 1, "tid": 1, "ts": 0, "dur": 100,
         "args": {"exit code": 0}},
        {"name": "ends", "cat": "thread.life", "ph": "i", "s": "t", "pid": 1, "tid": 1, "ts": 100},
        {"name": "two", "cat": "thread.life", "ph": "X", "pid": 1, "tid": 2, "ts": 10, "dur": 200,
         "args": {"still running when the program ended": True}},
        {"name": "hands over", "cat": "lock.handover", "ph": "X", "pid": 1, "tid": 1, "ts": 20, "dur": 5},
        {"name": "holding", "cat": "lock.hold", "ph": "X", "pid": 1, "tid": 2, "ts": 30, "dur": 50},
        {"name": "gets", "cat": "lock.handover", "ph": "X", "pid": 1, "tid": 2, "ts": 30, "dur": 1},
        dict(flow, ph="s", tid=1, ts=20),
        dict(flow, ph="f", bp="e", tid=2, ts=30),
        {"name": "trace end", "cat": "trace", "ph": "i", "s": "g", "pid": 1, "tid": 0, "ts": 210},
    ]}


def case_rules():
    """Each viewer rule fails on a trace made wrong for it, and only that
    rule: the checks of the real traces can fail."""
    def event(data, **match):
        return next(e for e in data["traceEvents"] if all(e.get(k) == v for k, v in match.items()))

    def unbound(data):  # the old arrows: just inside the slice
        event(data, ph="f")["ts"] = 30.5

    def renamed(data):
        event(data, ph="f")["name"] = "thread start"

    def spilled(data):
        event(data, name="holding")["dur"] = 200

    def rounded_over(data):  # 0.1 + 0.2 is 0.30000000000000004 in doubles
        for name, ts, dur in (("first", 0.1, 0.2), ("next", 0.3, 1)):
            data["traceEvents"].append({"name": name, "cat": "sleep", "ph": "X", "pid": 1, "tid": 1, "ts": ts,
                                        "dur": dur})

    def ends_past_parent(data):  # both end at 0.3 µs in ns, the inner one after the outer in doubles
        for name, ts, dur in (("outer", 0.0, 0.3), ("inner", 0.1, 0.2)):
            data["traceEvents"].append({"name": name, "cat": "sleep", "ph": "X", "pid": 1, "tid": 1, "ts": ts,
                                        "dur": dur})

    def unnamed(data):
        data["traceEvents"].remove(event(data, name="thread_name", tid=2))

    def ended_running(data):  # a thread that ended drawn as still going
        event(data, name="one")["args"] = {"still running when the program ended": True}

    def no_metadata(data):
        del data["metadata"]

    def silent_placeholder(data):
        for about in (data["otherData"], data["metadata"]):
            about["state"] = "recording"

    broken = [
        ("flow binds", unbound),
        ("flow ends agree", renamed),
        ("nesting", spilled),
        ("meets, not overlaps", rounded_over),
        ("meets, not overlaps", ends_past_parent),
        ("thread named", unnamed),
        ("ended is ended", ended_running),
        ("metadata", no_metadata),
        ("state shown", silent_placeholder),
    ]
    check(viewer_rules.problems(fixture()) == [], f"the fixture breaks {viewer_rules.problems(fixture())}")
    check({r for r, _ in broken} == set(viewer_rules.RULES), "a rule without a broken trace")
    for rule, breaking in broken:
        data = fixture()
        breaking(data)
        found = {r for r, _ in viewer_rules.problems(data)}
        check(found == {rule}, f"{breaking.__name__}: expected {rule!r} to fail alone, got {found}")
    print(f"passed: each of the {len(broken)} viewer rules fails on a trace made wrong for it")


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
        "picture-dialog": case_picture_dialog,
        "placeholder": case_placeholder,
        "not-utf8": case_not_utf8,
        "rules": case_rules,
        "devtools": case_devtools,
    }
    run_case(cases, "trace_test.py %s <program> [<helper>]")


if __name__ == "__main__":
    main()
