#!/usr/bin/env python3
"""A learner steps TorvaneBug in a real window on the X server of DISPLAY,
with the real panel driven by its keys (xdotool), twice.

First to a snapshot with members 1-4 of one writer and 5-10 of the other,
with one step back and the same choice again on the way: the session file
holds that snapshot, and its replay offscreen takes the same steps. How:
with two writers, a record of writer A in members 1-4 and 8-10 and of
writer B in 5-7 comes about by itself (B stamped 5-7 after A, A then stamped
8-10 and 1-4). If Exibir Dados starts just before B wakes to stamp 8-10 and
1-4, the learner lets the user-interface thread copy members 1-4, then runs
B, then lets it copy the rest: 1-4 show A, 5-10 show B. That moment is a
tenth of a millisecond of virtual time, which only a scripted press hits: a
first run, with a stand-in panel that takes every default, finds when B
wakes so. The rest of the run takes the defaults to its end; the panel
stays until it is closed.

Then live: the dialog's buttons clicked (Criar Thread twice, Exibir Dados),
Esc in the dialog, Space in the panel at every decision: the session holds
those presses as its inputs, and its replay offscreen takes the same steps.

Usage: step_session.py <TorvaneBug> <panel> <panel_relay.py> <xclose> [<picture>]
The runs' files and logs go into a temporary folder of this run's own, so
that two runs of the suite never share one; it is kept when the test fails.
With a picture's path, the panel beside the dialog after the snapshot goes
there."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import script_support  # noqa: E402

program, panel, relay, xclose = sys.argv[1:5]
picture = sys.argv[5] if len(sys.argv) > 5 else None
work = tempfile.mkdtemp(prefix="step_session-")


def fail(why):
    print("FAILED: " + why, file=sys.stderr)
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if name.endswith((".log", ".err")) and os.path.getsize(path):
            print("--- " + name, file=sys.stderr)
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f.read()[-6000:], file=sys.stderr)
    print("the runs' files are kept in " + work, file=sys.stderr)
    sys.exit(1)


def wait_for(seconds, what, probe):
    return script_support.wait_for(seconds, what, probe, interval=0.02, gave_up=fail)


def environment(name, inputs, relay_panel=None):
    env = dict(os.environ, THREAD_DEMOS_SCHEDULE="step", THREAD_DEMOS_SCHEDULE_INPUTS=inputs,
               THREAD_DEMOS_SCHEDULE_OUT=os.path.join(work, name + ".schedule"),
               THREAD_DEMOS_PANEL=relay, PANEL_RELAY_LOG=os.path.join(work, name + "-panel.log"))
    env.pop("PANEL_RELAY_PANEL", None)
    if relay_panel:
        env["PANEL_RELAY_PANEL"] = relay_panel
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    return env


def blocks(log):
    """The decisions the program sent: (step, clock, threads, choices,
    members, asked), each thread (name, state), each choice (name, text),
    each member (value, writer)."""
    found, current = [], None
    for line in log:
        if not line.startswith("< "):
            continue
        fields = line[2:].split("\t")
        if fields[0] == "step":
            current = {"step": int(fields[1]), "clock": float(fields[2]), "threads": [], "choices": [],
                       "members": [], "asked": False}
            found.append(current)
        elif current and fields[0] == "thread":
            current["threads"].append((fields[1], fields[2]))
        elif current and fields[0] == "choice":
            current["choices"].append((fields[2], fields[3]))
        elif current and fields[0] == "member":
            current["members"].append((fields[2], fields[3]))
        elif current and fields[0] == "ask":
            current["asked"] = True
            current["default"] = int(fields[1])
    return found


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


PANEL_TITLE = "^TorvaneBug: be the scheduler$"
DIALOG_TITLE = "^TorvaneBug$"


def visible(title):
    """The ids of the mapped windows of that title."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                          capture_output=True, text=True).stdout.split()


def start(name, inputs):
    """A stepped TorvaneBug with the real panel behind the relay."""
    return subprocess.Popen([program], env=environment(name, inputs, panel),
                            stdout=open(os.path.join(work, name + "-out.log"), "w"),
                            stderr=open(os.path.join(work, name + ".err"), "w"))


def frame_of(window):
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout.split())
    return [int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]


def picture_of_both(panel_window, path):
    dialog = visible(DIALOG_TITLE)
    if not dialog:
        fail("no dialog window to take a picture of")
    frames = [frame_of(dialog[0]), frame_of(panel_window)]
    left, top = min(f[0] for f in frames), min(f[1] for f in frames)
    right, bottom = max(f[0] + f[2] for f in frames), max(f[1] + f[3] for f in frames)
    crop = f"{right - left}x{bottom - top}+{left}+{top}"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shots = [os.path.join(work, f"shot-{i}.png") for i in (0, 1)]

    def steady():
        subprocess.run(["import", "-window", "root", "-crop", crop, shots[1]], check=True)
        same = os.path.exists(shots[0]) and open(shots[0], "rb").read() == open(shots[1], "rb").read()
        os.replace(shots[1], shots[0])
        return same
    wait_for(10, "the windows to be drawn", steady)
    shutil.copyfile(shots[0], path)


WAKES_TO_STAMP_8 = re.compile(r"^wakes from Sleep\(\d+\).*, then stamps members 1–4, 8–10$")


# --- The first run: when does a writer B wake to stamp 8-10 over a record
# that is A's but for B's 5-7?
first = subprocess.run([program], env=environment("first", "create@0 create@0 show@3000"),
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "first.err"), "w"), timeout=120)
if first.returncode != 0:
    fail(f"the first run, with a stand-in panel, exited with status {first.returncode}")
target = None
for block in blocks(read_lines(os.path.join(work, "first-panel.log"))):
    members = [writer for _, writer in block["members"]]
    if len(members) != 10 or block["clock"] > 2900:
        continue
    a, b = members[0], members[4]
    if not a or not b or a == b or members != [a] * 4 + [b] * 3 + [a] * 3:
        continue
    for name, text in block["choices"]:
        if name == b and WAKES_TO_STAMP_8.match(text):
            target = (block["clock"], a, b)
            break
    if target:
        break
if not target:
    fail("in the first run no writer woke to stamp members 8-10 over a record of the other writer's but for 5-7")
wake_clock, writer_a, writer_b = target
# The step's clock is its decision's, one quantum after the clock at which
# it is taken: a press due then is taken at that decision, with B waking.
show_at = wake_clock - 0.05

# --- The session: the real panel, its keys, the window.
log_path = os.path.join(work, "session-panel.log")
# Two more writers a millisecond after the snapshot: the second press or the
# first new writer's start is a decision to stop at, with the boxes drawn,
# for the picture.
inputs = f"create@0 create@0 show@{show_at:.3f} create@{show_at + 1:.3f} create@{show_at + 1:.3f}"
session = start("session", inputs)
try:
    def panel_window():
        if session.poll() is not None:
            fail(f"TorvaneBug ended with status {session.returncode} before its panel showed")
        found = visible(PANEL_TITLE)
        return found[0] if found else None
    window = wait_for(30, "the panel's window", panel_window)

    def panel_window_gone():
        return visible(PANEL_TITLE) == []

    answered = 0  # the panel's answers in the log so far
    picks = {}    # step -> the thread picked, at the decisions asked

    def press(key, answer):
        """Presses a key in the panel and waits for the answer it sends."""
        global answered
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", key], check=True)

        def sent():
            answers = [line[2:] for line in read_lines(log_path) if line.startswith("> ") and line != "> ready"]
            return answers[answered:] or None
        got = wait_for(10, f"the panel to answer key {key}", sent)
        if got[0] != answer:
            fail(f"key {key} sent \"{got[0]}\", not \"{answer}\"")
        answered += 1

    def sets_taken():
        """The boxes the snapshot has set so far."""
        count = 0
        for b in blocks(read_lines(log_path)):
            if b["clock"] < show_at or not b["choices"]:
                continue
            chosen = picks.get(b["step"]) if b["asked"] else b["choices"][0][0]
            if chosen == "ui" and dict(b["choices"])["ui"].startswith("sets the text"):
                count += 1
        return count

    asks_seen = 0
    undo_from = None  # the step asked again after the step back
    b_ran = False     # B's stamping of 8-10 ran inside the snapshot
    while True:
        def next_ask():
            if b_ran and sets_taken() >= 10:
                return "snapshot taken"
            if session.poll() is not None:
                fail(f"TorvaneBug ended with status {session.returncode} while stepping")
            asked = [b for b in blocks(read_lines(log_path)) if b["asked"]]
            return asked[asks_seen:] or None
        block = wait_for(30, f"decision number {asks_seen + 1} to be asked", next_ask)
        if block == "snapshot taken":
            break
        block = block[0]
        asks_seen += 1
        names = [name for name, _ in block["choices"]]
        texts = dict(block["choices"])
        if undo_from is None and asks_seen == 4:
            # One step back: the decision before is asked again.
            undo_from = [b for b in blocks(read_lines(log_path)) if b["asked"]][-2]["step"]
            press("u", "undo")
            continue
        if undo_from is not None and undo_from > 0:
            if block["step"] != undo_from:
                fail(f"after the step back step {block['step']} was asked, not step {undo_from}")
            undo_from = 0
        key = None
        if not b_ran and "ui" in texts and texts["ui"].startswith("Exibir Dados"):
            key = names.index("ui") + 1  # the snapshot before B's stamping
        elif "ui" in texts and texts["ui"].startswith("sets the text"):
            reading = sets_taken() + 1  # the set pending has read this member
            if not b_ran and writer_b in texts and WAKES_TO_STAMP_8.match(texts[writer_b]) and reading >= 5:
                if reading > 8:
                    fail(f"{writer_b} could run only after member {reading} was read")
                key = names.index(writer_b) + 1
                b_ran = True
            else:
                key = names.index("ui") + 1
        if key is None:
            picks[block["step"]] = names[block["default"] - 1]
            press("space", "default")
        else:
            picks[block["step"]] = names[key - 1]
            press(str(key), f"pick\t{key}")
    if undo_from != 0:
        fail("no step back was taken")

    # The picture of both windows for the README, at the next decision,
    # once the window has drawn its boxes (two shots alike).
    def next_decision():
        return session.poll() is not None or len([b for b in blocks(read_lines(log_path)) if b["asked"]]) > asks_seen
    wait_for(30, "the decision after the snapshot", next_decision)
    if picture and session.poll() is None:
        picture_of_both(window, picture)

    # The defaults to the end of the run (Esc a second after the last
    # input); the panel stays, showing the end, until it is closed.
    while session.poll() is None:
        def asked_or_ended():
            asked = [b for b in blocks(read_lines(log_path)) if b["asked"]]
            return session.poll() is not None or len(asked) > asks_seen
        wait_for(30, "the next decision or the end of the run", asked_or_ended)
        if session.poll() is None:
            asks_seen += 1
            press("space", "default")
    if session.wait() != 0:
        fail(f"TorvaneBug exited with status {session.returncode} at the end of the run")
    wait_for(10, "the panel to be told that the run ended",
             lambda: any(line.startswith("< end\t") for line in read_lines(log_path)))
    if panel_window_gone():
        fail("the panel went with the program; it should stay until it is closed")
    subprocess.run([xclose, window], check=True)
    wait_for(10, "the panel to go once closed", panel_window_gone)
finally:
    if session.poll() is None:
        session.kill()
        session.wait()


ignored = [line for line in read_lines(os.path.join(work, "session.err")) if line.startswith("thread-demos-panel:")]
if ignored:
    fail("the panel did not take every line the program sent: " + ignored[0])

# --- What the session shows, and its replay offscreen.
def snapshots(path):
    return [line.split(" set ", 1)[1].split(";")[0].split() for line in read_lines(path)
            if line.startswith("= command 1011 set ")]


shown = snapshots(os.path.join(work, "session.schedule"))
want = [writer_a[1:]] * 4 + [writer_b[1:]] * 6  # t2 shows id 2
if shown != [want]:
    fail(f"the session's snapshots are {shown}, not [{want}]")

def replays_alike(name):
    """The session `name` replayed offscreen: the same snapshots, the same steps."""
    recorded = os.path.join(work, name + ".schedule")
    replayed = os.path.join(work, name + "-replayed.schedule")
    run = subprocess.run([program], env=dict(os.environ, QT_QPA_PLATFORM="offscreen",
                                             THREAD_DEMOS_SCHEDULE="replay:" + recorded,
                                             THREAD_DEMOS_SCHEDULE_OUT=replayed),
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, name + "-replay.err"), "w"),
                         timeout=120)
    if run.returncode != 0:
        fail(f"the replay of {name} exited with status {run.returncode}")
    steps = [read_lines(path)[read_lines(path).index("steps"):] for path in (recorded, replayed)]
    if steps[0] != steps[1]:
        fail(f"the replay of {name} took other steps than the session")
    if snapshots(replayed) != snapshots(recorded):
        fail(f"the replay of {name} showed {snapshots(replayed)}, the session {snapshots(recorded)}")


replays_alike("session")


# --- A live window: the dialog's buttons clicked (Criar Thread twice, then
# Exibir Dados), Esc in the dialog, the panel's Space at every decision.
live_log = os.path.join(work, "live-panel.log")
live = start("live", "")
try:
    def windows():
        if live.poll() is not None:
            fail(f"the live TorvaneBug ended with status {live.returncode} before its windows showed")
        found = {}
        for name, title in (("panel", PANEL_TITLE), ("dialog", DIALOG_TITLE)):
            ids = visible(title)
            if not ids:
                return None
            found[name] = ids[0]
        return found
    found = wait_for(30, "the live dialog and its panel", windows)
    live_answered = 0

    def answering(what, done, seconds=30):
        """Presses Space in the panel at each decision asked, until done()."""
        global live_answered
        deadline = time.monotonic() + seconds
        while not done():
            if live.poll() is not None:
                fail(f"the live TorvaneBug ended with status {live.returncode} while waiting for {what}")
            asked = sum(1 for b in blocks(read_lines(live_log)) if b["asked"])
            if asked > live_answered:
                subprocess.run(["xdotool", "windowfocus", "--sync", found["panel"], "key", "space"], check=True)
                live_answered += 1
                wait_for(10, "the panel to answer Space", lambda: sum(
                    1 for line in read_lines(live_log) if line == "> default") >= live_answered)
            elif time.monotonic() > deadline:
                fail(f"gave up after {seconds} s waiting for {what}")
            else:
                time.sleep(0.02)

    def click(x):
        subprocess.run(["xdotool", "mousemove", "--window", found["dialog"], str(x), "208", "click", "1"], check=True)

    def threads():
        return len(os.listdir(f"/proc/{live.pid}/task"))
    for press in (1, 2):
        before = threads()
        click(71)  # Criar Thread
        answering(f"Criar Thread number {press} to start a writer", lambda: threads() > before)

    def copied_and_idle():
        """The ten boxes set, and the user-interface thread back in its loop."""
        seen = blocks(read_lines(live_log))
        sets = [i for i, b in enumerate(seen) if dict(b["choices"]).get("ui", "").startswith("sets the text")]
        return sets and any(("ui", "idle") in b["threads"] for b in seen[sets[-1] + 1:])
    click(164)  # Exibir Dados
    answering("Exibir Dados to copy the members into the boxes", copied_and_idle)
    subprocess.run(["xdotool", "windowfocus", "--sync", found["dialog"], "key", "Escape"], check=True)
    answering("the live run to end after Esc", lambda: live.poll() is not None)
    if live.wait() != 0:
        fail(f"the live TorvaneBug exited with status {live.returncode} after Esc")
    subprocess.run([xclose, found["panel"]], check=True)
finally:
    if live.poll() is None:
        live.kill()
        live.wait()
presses = [line.split()[1].split("@")[0] for line in read_lines(os.path.join(work, "live.schedule"))
           if line.startswith("input ")]
if presses != ["create", "create", "show", "esc"]:
    fail(f"the live session's inputs are {presses}, not the presses made in its window")
if len(snapshots(os.path.join(work, "live.schedule"))) != 1:
    fail("the live session holds no snapshot")
replays_alike("live")

print(f"passed: {' '.join(want)} in the boxes, in the session and in its replay; the live session, "
      f"{' '.join(snapshots(os.path.join(work, 'live.schedule'))[0])}, replays alike")
shutil.rmtree(work)
