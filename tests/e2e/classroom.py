#!/usr/bin/env python3
"""TorvaneBug stepped as a class sees it, on a projector's 1280x720 screen
(the X server of DISPLAY), with or without a window manager: the real panel
driven by keys pressed at a person's pace (one each 0.3 s), sent wherever
the X input focus is, as a keyboard sends them.

Two writers are created and the learner steps to the snapshot: picking the
writer due later in one round gives a snapshot of mixed ids, the defaults
one id in all ten boxes. Each key must reach the panel (it answers), the
panel must hold the input focus after it, and the panel and the dialog must
both lie on the screen without either covering the other (their frames as
the X server reports them), also after an undo, which starts the program
and its window again.

Usage: classroom.py <TorvaneBug> <panel> <panel_relay.py> <xclose> <folder> [openbox]"""

import os
import shutil
import subprocess
import sys
import time

program, panel, relay, xclose, work = sys.argv[1:6]
window_manager = sys.argv[6] if len(sys.argv) > 6 else None
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
SCREEN = (1280, 720)
PACE = 0.3
children = []


def fail(why):
    print("FAILED: " + why, file=sys.stderr)
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if name.endswith((".log", ".err")) and os.path.getsize(path):
            print("--- " + name, file=sys.stderr)
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f.read()[-4000:], file=sys.stderr)
    for child in children:
        if child.poll() is None:
            child.kill()
    sys.exit(1)


def wait_for(seconds, what, probe):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"gave up after {seconds} s waiting for {what}")
        time.sleep(0.02)


def x(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True).stdout


def visible(title):
    return x("search", "--onlyvisible", "--name", title).split()


def frame_of(window):
    """The window's frame on the screen: its own geometry and, with a window
    manager, the decoration around it."""
    geometry = dict(line.split("=") for line in x("getwindowgeometry", "--shell", window).split())
    left, top, width, height = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    extents = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], capture_output=True, text=True).stdout
    if "=" in extents:
        l, r, t, b = (int(v) for v in extents.split("=")[1].split(","))
        return (left - l, top - t, width + l + r, height + t + b)
    return (left, top, width, height)


def answers():
    try:
        with open(log_path, encoding="utf-8") as f:
            return [line[2:].strip() for line in f if line.startswith("> ") and line.strip() != "> ready"]
    except FileNotFoundError:
        return []


def check_places(when):
    dialog, panel_window = visible("^TorvaneBug$"), visible("^TorvaneBug: be the scheduler$")
    if not dialog or not panel_window:
        fail(f"{when}: the dialog or the panel is not on the screen")
    frames = {"dialog": frame_of(dialog[0]), "panel": frame_of(panel_window[0])}
    for name, (left, top, width, height) in frames.items():
        if left < 0 or top < 0 or left + width > SCREEN[0] or top + height > SCREEN[1]:
            fail(f"{when}: the {name}'s frame {frames[name]} is not all on the {SCREEN[0]}x{SCREEN[1]} screen")
    (a, b, c, d), (e, f, g, h) = frames["dialog"], frames["panel"]
    if a < e + g and e < a + c and b < f + h and f < b + d:
        fail(f"{when}: the dialog {frames['dialog']} and the panel {frames['panel']} overlap")
    return panel_window[0]


def press(key, answer, when, then=None):
    """A key at a person's pace, to whichever window has the focus; the
    panel must answer it, and keep the focus."""
    time.sleep(PACE)
    before = len(answers())
    x("key", key)
    got = wait_for(10, f"the panel to answer {key} {when} (the key went elsewhere?)",
                   lambda: answers()[before:] or None)
    if got[0] != answer:
        fail(f"{key} {when} sent \"{got[0]}\", not \"{answer}\"")
    if then:
        then()
    if ended():
        return  # the program has gone with its dialog; the panel stays
    panel_window = check_places(f"after {key} {when}")
    # Before the next press, as a person's next key comes.
    deadline = time.monotonic() + 2
    while (focus := x("getwindowfocus", "-f").strip()) != panel_window and time.monotonic() < deadline:
        time.sleep(0.05)
    if focus != panel_window:
        fail(f"after {key} {when} the input focus is on window {focus}, not the panel's {panel_window}")


if window_manager:
    manager = subprocess.Popen([window_manager], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "wm.log"), "w"))
    children.append(manager)
    wait_for(20, "the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout)

def asked():
    """The decisions asked so far: (step, clock, choices), each choice
    (thread, text)."""
    found, current = [], None
    try:
        with open(log_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    for line in lines:
        fields = line[2:].split("\t")
        if not line.startswith("< "):
            continue
        if fields[0] == "step":
            current = (int(fields[1]), float(fields[2]), [])
        elif fields[0] == "choice" and current:
            current[2].append((fields[2], fields[3]))
        elif fields[0] == "ask" and current:
            found.append(current)
    return found


def learner(reverse_rounds):
    """The key for the decision asked now: in the rounds given (whole ms of
    the clock), the writer due later stamps first; else the default. With
    no round given, the run goes free from input to input."""
    if reverse_rounds is None:
        return "r", "free"
    step, clock, choices = asked()[-1]
    later = [k for k, (who, text) in enumerate(choices, 1) if " ms on)" in text and text.startswith("wakes")]
    if later and int(clock) in reverse_rounds:
        return str(later[0]), "pick\t%d" % later[0]
    return "space", "default"


def session(name, reverse_rounds, undo_at=None):
    """One stepped run to its end, a key a decision; its snapshot line."""
    global log_path
    log_path = os.path.join(work, name + "-panel.log")
    out = os.path.join(work, name + ".schedule")
    env = dict(os.environ, THREAD_DEMOS_SCHEDULE="step", THREAD_DEMOS_SCHEDULE_INPUTS="create@0 create@0 show@1000",
               THREAD_DEMOS_SCHEDULE_OUT=out, THREAD_DEMOS_PANEL=relay, PANEL_RELAY_LOG=log_path,
               PANEL_RELAY_PANEL=panel)
    run = subprocess.Popen([program], env=env, stdout=open(os.path.join(work, name + "-out.log"), "w"),
                           stderr=open(os.path.join(work, name + ".err"), "w"))
    children.append(run)
    wait_for(30, "the panel and the dialog", lambda: visible("^TorvaneBug: be the scheduler$") and visible("^TorvaneBug$"))
    wait_for(10, "the first decision", lambda: asked())
    presses = 0
    while run.poll() is None and not ended():
        presses += 1
        if presses == undo_at:
            # The program starts again and replays to the step before: its
            # dialog goes and comes back, and takes the focus as it comes.
            press("u", "undo", f"in {name} after {presses - 1} decisions",
                  then=lambda: (wait_for(30, "the dialog to go at the undo", lambda: not visible("^TorvaneBug$")),
                                wait_for(30, "the dialog again after the undo", lambda: visible("^TorvaneBug$")),
                                wait_for(10, "the decision again", lambda: asked_again(before_undo)),
                                time.sleep(1)))
            continue
        before_undo[:] = [len(asked())]
        key, answer = learner(reverse_rounds)
        press(key, answer, f"number {presses} in {name}", then=lambda: wait_for(
            10, "the next decision or the end", lambda: len(asked()) > before_undo[0] or ended()))
    try:
        status = run.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail(f"{name}: TorvaneBug did not end within 30 s of its last step")
    if status != 0:
        fail(f"{name}: TorvaneBug ended with status {status}")
    subprocess.run([xclose, visible("^TorvaneBug: be the scheduler$")[0]], check=True)
    wait_for(10, "the panel to go", lambda: not visible("^TorvaneBug: be the scheduler$"))
    with open(out, encoding="utf-8") as f:
        return [line for line in f.read().splitlines() if line.startswith("= command 1011 set ")], presses


before_undo = [0]


def asked_again(before):
    return len(asked()) > before[0]


def ended():
    try:
        with open(log_path, encoding="utf-8") as f:
            return "\n< end\t" in f.read()
    except FileNotFoundError:
        return False


if window_manager:
    manager = subprocess.Popen([window_manager], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "wm.log"), "w"))
    children.append(manager)
    wait_for(20, "the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout)

# The learner lets writer 2 stamp first at 800 ms and writer 3 at 933 ms
# (with an undo on the way); then a run on the defaults.
mixed, presses = session("learner", {932}, undo_at=6)
if len(mixed) != 1 or not mixed[0].endswith("; not all equal"):
    fail(f"the learner's picks gave no mixed snapshot: {mixed}")
plain, _ = session("defaults", None)
if len(plain) != 1 or not plain[0].endswith("; all equal"):
    fail(f"the defaults gave a mixed snapshot: {plain}")
for child in children:
    if child.poll() is None:
        child.terminate()
        child.wait(timeout=10)
where = "with " + window_manager if window_manager else "without a window manager"
print(f"passed: at 1280x720 {where}, {presses} keys: {mixed[0]}, then {plain[0]}; "
      "the panel and the dialog side by side, the keys in the panel")
