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

The learner's run is then watched (a replay in the real window, the panel
stepping it): while the dialog's thread is held at the snapshot, the ten
edit boxes as the X server shows them on the screen must read as the
schedule's texts (boxes of one text alike in every pixel, boxes of two
texts unlike, none blank), and stay so after the panel passes over the
dialog and away again; the watched replay's trace is the offscreen
replay's, byte for byte.

Usage: classroom.py <TorvaneBug> <panel> <panel_relay.py> <xclose> <folder> [openbox]"""

import os
import re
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
# How the panel is told that the run is over: a stepped session ends, a
# watched replay says it has replayed every step.
end_notes = ["\n< end\t"]


def asked_again(before):
    return len(asked()) > before[0]


def ended():
    try:
        with open(log_path, encoding="utf-8") as f:
            said = f.read()
            return any(note in said for note in end_notes)
    except FileNotFoundError:
        return False


if window_manager:
    manager = subprocess.Popen([window_manager], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "wm.log"), "w"))
    children.append(manager)
    wait_for(20, "the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout)

RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "TorvaneBug", "TorvaneBug.rc")


def scaled(units, base, divisor):
    """Dialog units to pixels, rounded as the layer rounds them."""
    return (units * base + divisor // 2) // divisor


def edit_boxes(window):
    """The ten edit boxes' insides in the dialog's window, in the order of
    their ids: the resource script's rectangles in the base units that give
    the window the size it has."""
    with open(RESOURCES, encoding="utf-8") as f:
        script = f.read()
    width, height = (int(v) for v in re.search(r"DIALOGEX\s+\d+,\s*\d+,\s*(\d+),\s*(\d+)", script).groups())
    geometry = dict(line.split("=") for line in x("getwindowgeometry", "--shell", window).split())
    base_x = [b for b in range(1, 64) if scaled(width, b, 4) == int(geometry["WIDTH"])]
    base_y = [b for b in range(1, 64) if scaled(height, b, 8) == int(geometry["HEIGHT"])]
    if not base_x or not base_y:
        fail(f"no base units give the dialog's {geometry['WIDTH']}x{geometry['HEIGHT']} pixels")
    boxes = sorted((int(n), [int(v) for v in rest]) for n, *rest in
                   re.findall(r"EDITTEXT\s+IDC_MEMBRO(\d+),(\d+),(\d+),(\d+),(\d+)", script))
    inset = 3  # inside the frame
    return [(scaled(left, base_x[0], 4) + inset, scaled(top, base_y[0], 8) + inset,
             scaled(w, base_x[0], 4) - 2 * inset, scaled(h, base_y[0], 8) - 2 * inset)
            for _, (left, top, w, h) in boxes]


def on_screen(window):
    """The window as the X server shows it: width, height, RGB rows."""
    got = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], capture_output=True)
    if got.returncode != 0:
        fail(f"import could not read window {window}: {got.stderr.decode(errors='replace').strip()}")
    image = got.stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", image)
    if header is None:
        fail(f"import gave no 8-bit PPM image of window {window}")
    width, height = int(header[1]), int(header[2])
    pixels = image[header.end():]
    if len(pixels) != 3 * width * height:
        fail(f"import gave {len(pixels)} bytes for a {width}x{height} image of window {window}")
    return width, height, pixels


def inside(image, box):
    """What a box shows: its columns of pixels that differ from its
    background, the text cursor's full-height line
    left out (the focused box has one, where its text ends)."""
    width, _, pixels = image
    left, top, w, h = box
    rows = [pixels[3 * ((top + row) * width + left):3 * ((top + row) * width + left + w)] for row in range(h)]
    cells = [[row[3 * c:3 * c + 3] for row in rows] for c in range(w)]
    counts = {}
    for column in cells:
        for cell in column:
            counts[cell] = counts.get(cell, 0) + 1
    background = max(counts, key=counts.get)
    inked = [tuple(column) for column in cells if 0 < sum(cell != background for cell in column) < h - 2]
    return tuple(inked)


def blank(crop):
    return not crop


def read_as(crops, texts):
    """Why the boxes' pixels do not read as these texts, or None: boxes of one
    text alike, of two texts unlike, none blank."""
    for k, crop in enumerate(crops):
        if blank(crop):
            return f"box {k + 1} is blank"
        for j in range(k):
            if (crops[j] == crop) != (texts[j] == texts[k]):
                return f"boxes {j + 1} and {k + 1} ({texts[j]!r}, {texts[k]!r}) look {'alike' if crops[j] == crop else 'unlike'}"
    return None


def wait_moved(window, place):
    wait_for(10, f"window {window} to move to {place}", lambda: frame_of(window)[:2] == place)


def watched(schedule):
    """The schedule replayed in the real window, the panel stepping it."""
    global log_path
    log_path = os.path.join(work, "watched-panel.log")
    end_notes.append("\n< note\treplayed ")
    with open(schedule, encoding="utf-8") as f:
        shown = [line for line in f.read().splitlines() if line.startswith("= command 1011 set ")]
    texts = shown[0][len("= command 1011 set "):].split(";")[0].split()
    if len(texts) != 10:
        fail(f"the schedule's snapshot line has not ten texts: {shown}")
    trace = os.path.join(work, "watched.json")
    env = dict(os.environ, THREAD_DEMOS_SCHEDULE="replay:" + schedule, THREAD_DEMOS_SCHEDULE_WATCH="1",
               THREAD_DEMOS_TRACE=trace, THREAD_DEMOS_PANEL=relay, PANEL_RELAY_LOG=log_path,
               PANEL_RELAY_PANEL=panel)
    run = subprocess.Popen([program], env=env, stdout=open(os.path.join(work, "watched-out.log"), "w"),
                           stderr=open(os.path.join(work, "watched.err"), "w"))
    children.append(run)
    wait_for(30, "the watched dialog and its panel", lambda: visible("^TorvaneBug: be the scheduler$") and visible("^TorvaneBug$"))
    wait_for(10, "the first step of the watched replay", lambda: asked())
    dialog = visible("^TorvaneBug$")[0]
    boxes = edit_boxes(dialog)
    # Drawn by the server alone: the dialog's thread is held from here on.
    wait_for(10, "the held dialog's ten blank boxes", lambda: all(blank(inside(on_screen(dialog), b)) for b in boxes))

    def next_step():
        before = len(asked())
        return lambda: wait_for(10, "the next step or the end", lambda: len(asked()) > before or ended())
    # The replay stops after the snapshot's step, the texts set.
    press("s", "to-snapshot", "in the watched replay", then=next_step())
    image = on_screen(dialog)
    why = read_as([inside(image, b) for b in boxes], texts)
    if why:
        fail(f"at the watched snapshot the dialog does not show {' '.join(texts)}: {why}")

    # The panel passes over the held dialog and goes back.
    panel_window = visible("^TorvaneBug: be the scheduler$")[0]
    home, over = frame_of(panel_window)[:2], frame_of(dialog)[:2]
    x("windowmove", panel_window, *map(str, over))
    x("windowraise", panel_window)
    wait_moved(panel_window, over)
    wait_for(10, "the panel to cover the dialog", lambda: on_screen(dialog) != image)
    x("windowmove", panel_window, *map(str, home))
    wait_moved(panel_window, home)
    time.sleep(0.3)
    if on_screen(dialog) != image:
        fail("the held dialog does not show its last frame after the panel passed over it")

    while not ended():
        press("r", "free", "to the end of the watched replay", then=next_step())
    if run.wait(timeout=30) != 0:
        fail("the watched replay did not end with status 0")
    subprocess.run([xclose, visible("^TorvaneBug: be the scheduler$")[0]], check=True)
    wait_for(10, "the panel to go", lambda: not visible("^TorvaneBug: be the scheduler$"))
    offscreen = os.path.join(work, "offscreen.json")
    subprocess.run([program], env=dict(os.environ, QT_QPA_PLATFORM="offscreen", THREAD_DEMOS_TRACE=offscreen,
                                       THREAD_DEMOS_SCHEDULE="replay:" + schedule),
                   stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "offscreen.err"), "w"), check=True, timeout=60)
    with open(trace, "rb") as a, open(offscreen, "rb") as b:
        if a.read() != b.read():
            fail("the watched replay's trace differs from the offscreen replay's")
    end_notes.pop()
    return " ".join(texts)


# The learner lets writer 2 stamp first at 800 ms and writer 3 at 933 ms
# (with an undo on the way); then a run on the defaults.
mixed, presses = session("learner", {932}, undo_at=6)
if len(mixed) != 1 or not mixed[0].endswith("; not all equal"):
    fail(f"the learner's picks gave no mixed snapshot: {mixed}")
shown = watched(os.path.join(work, "learner.schedule"))
plain, _ = session("defaults", None)
if len(plain) != 1 or not plain[0].endswith("; all equal"):
    fail(f"the defaults gave a mixed snapshot: {plain}")
for child in children:
    if child.poll() is None:
        child.terminate()
        child.wait(timeout=10)
where = "with " + window_manager if window_manager else "without a window manager"
print(f"passed: at 1280x720 {where}, {presses} keys: {mixed[0]}, then {plain[0]}; "
      "the panel and the dialog side by side, the keys in the panel; "
      f"watched, the held dialog showed {shown}")
