#!/usr/bin/env python3
"""TorvaneBug stepped through a fake panel: the panel's side of the socket
played by this script, offscreen, with scripted inputs; and with --live, on
an X server, with keys pressed in the window.

Run as the test: step_panel_test.py [--live] <TorvaneBug>. Started by the program as
its panel (THREAD_DEMOS_PANEL names this script): --socket-fd 3, with the
plan in FAKE_PANEL_PLAN and a log of what it was sent in FAKE_PANEL_LOG.
"""

import os
import subprocess
import sys
import tempfile

SCENARIO = "create@0 create@0 show@1000"
EN_DASH = "\u2013"


def first_draw_pause(calendar):
    """The writers' pause after srand(calendar): the layer's generator is the
    platform's (an LCG whose first draw is bits 16..30 of one step)."""
    return (((calendar * 214013 + 2531011) & 0xFFFFFFFF) >> 16 & 0x7FFF) // 100


def calendar_without_pauses():
    """A calendar at which the writers pause 0 ms for three seconds on end, so
    they never sleep and every order of their steps is a choice."""
    t = 1767225600
    while not all(first_draw_pause(t + i) == 0 for i in range(3)):
        t += 1
    return t


# --- the fake panel ---------------------------------------------------------

class Panel:
    def __init__(self, fd, log):
        self.io = os.fdopen(fd, "rb+", buffering=0)
        self.log = log
        self.pending = b""

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.io.read(65536)
            if not chunk:
                return None
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode()

    def send(self, text):
        self.io.write((text + "\n").encode())

    def blocks(self):
        """Each decision block that ends in an ask: (step, clock, choices, members)."""
        block = None
        while True:
            text = self.line()
            if text is None:
                return
            self.log.write(text + "\n")
            fields = text.split("\t")
            if fields[0] == "hello":
                self.send("ready")
            elif fields[0] == "step":
                block = {"step": int(fields[1]), "clock": fields[2], "choices": [], "members": []}
            elif fields[0] == "choice":
                block["choices"].append((fields[2], fields[3]))
            elif fields[0] == "member":
                block["members"].append((fields[2], fields[3]))
            elif fields[0] == "ask":
                block["default"] = int(fields[1])
                yield block


def choice_of(block, name):
    for k, (who, text) in enumerate(block["choices"], 1):
        if who == name:
            return k, text
    return None, None


def mixed_snapshot_plan(panel, undo=False):
    """Boxes 1-4 of t2 and 5-10 of t3: t3 stamps 5-7 after t2 last did, t2
    stamps 1-4 (and 8-10), the snapshot reads members 1-4, and then t3
    stamps 8-10 (and 1-4) before the snapshot reads member 8."""
    a, b = "t2", "t3"
    phase = "before the snapshot"
    copied = 0
    last = None
    for block in panel.blocks():
        ui, ui_text = choice_of(block, "ui")
        ka, text_a = choice_of(block, a)
        kb, text_b = choice_of(block, b)

        def pick(k):
            nonlocal last
            last = block["choices"][k - 1][0]
            panel.send("pick\t%d" % k)

        if phase == "before the snapshot":
            # A writer's rand() right after its own srand(), so that every
            # pause is the calendar's (0): the generator is shared.
            if ui and ui_text.startswith("Exibir Dados"):
                phase = "a to its 8-10"
            elif ui:
                pick(ui)
                continue
            elif last in (a, b) and choice_of(block, last)[1].startswith("calls rand()"):
                pick(choice_of(block, last)[0])
                continue
            else:
                pick(ka if last == b else kb)
                continue
        if phase == "a to its 8-10":
            if "8" + EN_DASH + "10" in text_a:
                phase = "b to its 5-7"
            else:
                pick(ka)
                continue
        if phase == "b to its 5-7":
            pick(kb)
            if "5" + EN_DASH + "7" in text_b:
                phase = "b to its 8-10"
            continue
        if phase == "b to its 8-10":
            if "8" + EN_DASH + "10" in text_b:
                pick(ka)  # a stamps 1-4 and 8-10
                phase = "snapshot reads 1-4"
            else:
                pick(kb)
            continue
        if phase == "snapshot reads 1-4":
            pick(ui)
            copied += 1
            if copied == 4:  # the input, then boxes 1-3: member 4 is read
                phase = "b stamps 8-10"
            continue
        if phase == "b stamps 8-10":
            if undo:
                # Back to the choice before (the snapshot's read of member
                # 4), and the same choice again.
                undo = False
                panel.send("undo")
                phase, copied = "snapshot reads 1-4", 3
                continue
            pick(kb)
            phase = "snapshot ends"
            continue
        if phase == "snapshot ends":
            if ui and ui_text.startswith("sets the text"):
                pick(ui)
                continue
            phase = "to the end"
        if phase == "to the end":
            if ui:
                pick(ui)
            else:
                panel.send("free")


def order_plan(panel, reversed_rounds):
    """The writers wake a moment apart; in the rounds given (their clock's
    whole milliseconds), the one due later goes first: the learner orders
    them, and the clock moves on to it."""
    for block in panel.blocks():
        waking = [k for k, (who, text) in enumerate(block["choices"], 1)
                  if who != "ui" and text.startswith("wakes from Sleep(")]
        later = [k for k in waking if " ms on)" in block["choices"][k - 1][1]]
        if len(waking) == 2 and later and int(float(block["clock"])) in reversed_rounds:
            panel.send("pick\t%d" % later[0])
        else:
            panel.send("default")


def run_to_plan(panel):
    """To the next snapshot from the first decision, then to the next choice,
    saying in the log where each stopped."""
    blocks = panel.blocks()
    next(blocks)
    for answer in ("to-snapshot", "to-choice"):
        panel.send(answer)
        block = next(blocks)
        panel.log.write("# %s stopped at step %d with %s\n"
                        % (answer, block["step"], ",".join(who for who, _ in block["choices"])))
    panel.send("free")


def leave_plan(panel):
    """Takes the schedule's step until a decision offers two threads, picks
    the other one there, then the defaults."""
    left = False
    for block in panel.blocks():
        if not left and len(block["choices"]) == 2:
            left = True
            panel.log.write("# left at step %d\n" % block["step"])
            panel.send("pick\t%d" % (3 - block["default"]))
        else:
            panel.send("default")


def close_after(panel, asks, quit=False):
    for n, _ in enumerate(panel.blocks(), 1):
        if n == asks:
            if quit:
                panel.send("quit")
            else:
                panel.io.close()
            return
        panel.send("default")


def be_the_panel():
    assert sys.argv[1:] == ["--socket-fd", "3"], sys.argv
    with open(os.environ["FAKE_PANEL_LOG"], "w", buffering=1) as log:
        panel = Panel(3, log)
        plan = os.environ["FAKE_PANEL_PLAN"]
        if plan in ("mixed", "mixed-undo"):
            mixed_snapshot_plan(panel, undo=plan == "mixed-undo")
        elif plan.startswith("close-after:") or plan.startswith("quit-after:"):
            close_after(panel, int(plan.split(":")[1]), quit=plan.startswith("quit"))
        elif plan == "watch-undo":
            for n, _ in enumerate(panel.blocks(), 1):
                panel.send("undo" if n == 80 else "default")
        elif plan == "leave":
            leave_plan(panel)
        elif plan == "run-to":
            run_to_plan(panel)
        elif plan.startswith("order:"):
            order_plan(panel, {int(ms) for ms in plan[6:].split(",") if ms})
        elif plan == "default":
            for _ in panel.blocks():
                panel.send("default")
        elif plan in ("quit-when-live", "close-when-live"):
            # The dialog goes live, waiting for a press, and the panel goes.
            while (text := panel.line()) is not None:
                log.write(text + "\n")
                if text == "hello\tTorvaneBug\t1":
                    panel.send("ready")
                elif text.startswith("ask\t"):
                    panel.send("default")
                elif text.startswith("window\t"):
                    if plan == "quit-when-live":
                        panel.send("quit")
                    else:
                        panel.io.close()
                        return
        elif plan == "nonsense":
            for _ in panel.blocks():
                panel.send("pick\t99")
        # the rest of what the program says, up to its end line
        while (text := panel.line()) is not None:
            log.write(text + "\n")


# --- the test -----------------------------------------------------------------

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def run(program, scratch, name, env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    environment.update({"QT_QPA_PLATFORM": "offscreen", "THREAD_DEMOS_SCHEDULE_OUT": os.path.join(scratch, name)})
    environment.update(env)
    result = subprocess.run([program], env=environment, cwd=scratch, capture_output=True, text=True, timeout=120)
    session = open(os.path.join(scratch, name)).read() if os.path.exists(os.path.join(scratch, name)) else ""
    return result, session


def stepped(program, scratch, name, plan, as_run_sh_gives=False):
    """With as_run_sh_gives, the calendar, quantum and window are the
    defaults; else the writers never pause and every order is a choice."""
    log = os.path.join(scratch, name + ".panel")
    env = {
        "THREAD_DEMOS_SCHEDULE": "step",
        "THREAD_DEMOS_SCHEDULE_INPUTS": SCENARIO,
        "THREAD_DEMOS_PANEL": os.path.abspath(__file__),
        "FAKE_PANEL_PLAN": plan,
        "FAKE_PANEL_LOG": log,
    }
    if not as_run_sh_gives:
        env.update({"THREAD_DEMOS_SCHEDULE_CALENDAR": str(calendar_without_pauses()),
                    "THREAD_DEMOS_SCHEDULE_QUANTUM_US": "1000"})
    result, session = run(program, scratch, name, env)
    return result, session, open(log).read() if os.path.exists(log) else ""


def snapshots(session):
    return [line for line in session.splitlines() if line.startswith("= command 1011 set ")]


def main(program):
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        # The learner's order gives the mixed snapshot, the texts say what
        # each step does, and the session replays to the same snapshot.
        result, session, said = stepped(program, scratch, "mixed", "mixed")
        check(result.returncode == 0, "the stepped run ends with 0: %s" % result.stderr)
        check(snapshots(session) == ["= command 1011 set 2 2 2 2 3 3 3 3 3 3; not all equal"],
              "the snapshot is members 1-4 of t2 and 5-10 of t3: %s" % snapshots(session))
        check(session.splitlines()[3] == "strategy step", "the session's strategy is step")
        check("hello\tTorvaneBug\t1" in said, "the panel is greeted")
        check("window\t" in said, "the panel is told where the dialog is")
        check("\tt3\tcalls Sleep(0) in WriterThread, then stamps members 1%s4, 8%s10\n" % (EN_DASH, EN_DASH) in said,
              "a writer's choice says what it stamps")
        check("\tui\tExibir Dados is pressed\n" in said, "the ui's choice names the button")
        check("member\t5\t3\tt3\n" in said and "member\t1\t2\tt2\n" in said,
              "the members are shown with the thread whose id they hold")
        check("end\tthe run ended at step" in said and "the session is in" in result.stderr,
              "the end is said, with where the session is")
        replay, again = run(program, scratch, "replayed", {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, "mixed")})
        check(replay.returncode == 0, "the session replays: %s" % replay.stderr)
        check(again == session, "the replay's schedule is the session's")

        # An undo, then the same choice: the same session, through a new start
        # of the program that keeps the panel.
        result, undone, said = stepped(program, scratch, "mixed-undo", "mixed-undo")
        check(result.returncode == 0, "the run with an undo ends with 0: %s" % result.stderr)
        check(said.count("hello\t") == 1 and "note\tstepping back to step " in said and "note\treplayed " in said,
              "the undo keeps the panel and says what it does")
        check(undone == session, "an undo then the same choice gives the same session")

        # A panel closed by the learner, one that goes away mid-run, and one
        # that says what is not a choice.
        for plan, status, says in [("quit-after:2", 0, "the panel was closed at step "),
                                   ("close-after:3", 1, "the panel closed its socket at step "),
                                   ("nonsense", 1, "the panel sent \"pick\t99\", which is not a choice")]:
            result, session, said = stepped(program, scratch, plan, plan)
            check(result.returncode == status, "%s: status %d, not %d: %s" % (plan, result.returncode, status, result.stderr))
            check(says in result.stderr and "the session so far is in" in result.stderr, "%s: said why: %s" % (plan, result.stderr))
            check(session.startswith("thread-demos schedule 3\n") and "\nsteps\n1 @" in session,
                  "%s: the session so far is written" % plan)
            replay, again = run(program, scratch, plan + "-replayed",
                                {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, plan)})
            check(replay.returncode == 0 and "ends where its session did: " + says in replay.stderr and again == session,
                  "%s: the session so far replays, and ends where it ended: %s" % (plan, replay.stderr))

        # The writers wake a moment apart, and each round both are offered:
        # the learner's order of two rounds mixes the record, the default's
        # does not, and a clock moved on to a wake-up replays alike.
        result, session, said = stepped(program, scratch, "fair", "order:", as_run_sh_gives=True)
        check(result.returncode == 0, "the run with the defaults ends with 0: %s" % result.stderr)
        check(snapshots(session) == ["= command 1011 set 3 3 3 3 3 3 3 3 3 3; all equal"],
              "the defaults give one id in every box: %s" % snapshots(session))
        offered = said.count(" ms on)")
        check(offered >= 7, "the writer due later is offered every round up to the snapshot, not %d times" % offered)
        check("note\ta thread due to wake within 1.000 ms of the clock is a choice too" in said,
              "the panel is told the window")
        result, session, said = stepped(program, scratch, "ordered", "order:932", as_run_sh_gives=True)
        check(result.returncode == 0, "the ordered run ends with 0: %s" % result.stderr)
        check(len(snapshots(session)) == 1 and snapshots(session)[0].endswith("; not all equal"),
              "the learner's order gives a mixed snapshot: %s" % snapshots(session))
        check(session.splitlines()[0] == "thread-demos schedule 3" and "window-us 1000" in session.splitlines()
              and any(line.endswith("; ahead 0.050") for line in session.splitlines()),
              "the session says the window and the clock's move")
        replay, again = run(program, scratch, "ordered-replayed",
                            {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, "ordered")})
        check(replay.returncode == 0 and again == session, "the ordered run replays: %s" % replay.stderr)
        moved = session.replace("; ahead 0.050", "; ahead 0.100", 1)
        with open(os.path.join(scratch, "moved"), "w") as f:
            f.write(moved)
        replay, _ = run(program, scratch, "moved-replayed", {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, "moved")})
        check(replay.returncode != 0 and "moves the clock on 0.100 ms" in replay.stderr,
              "a schedule whose clock moves otherwise diverges: %s" % replay.stderr)
        # The ordered run watched: a step a Space with the schedule's choice
        # as the default gives the same run and trace as its replay; another
        # choice leaves it for a session of the learner's own; a pace asks
        # nothing.
        ordered = os.path.join(scratch, "ordered")
        traced = {"THREAD_DEMOS_SCHEDULE": "replay:" + ordered, "THREAD_DEMOS_TRACE": os.path.join(scratch, "plain.json")}
        replay, _ = run(program, scratch, "plain", traced)
        for name, plan, extra in [("watched", "default", {}), ("paced", "default", {"THREAD_DEMOS_SCHEDULE_PACE": "500"}),
                                  ("watched-undo", "watch-undo", {})]:
            log = os.path.join(scratch, name + ".panel")
            result, again = run(program, scratch, name, {
                "THREAD_DEMOS_SCHEDULE": "replay:" + ordered, "THREAD_DEMOS_SCHEDULE_WATCH": "1",
                "THREAD_DEMOS_TRACE": os.path.join(scratch, name + ".json"), "THREAD_DEMOS_PANEL": os.path.abspath(__file__),
                "FAKE_PANEL_PLAN": plan, "FAKE_PANEL_LOG": log, **extra})
            said = open(log).read()
            check(result.returncode == 0 and again == session, "%s: the same run as the replay: %s" % (name, result.stderr))
            check(open(os.path.join(scratch, name + ".json"), "rb").read() == open(os.path.join(scratch, "plain.json"), "rb").read(),
                  "%s: the trace is the replay's, byte for byte" % name)
            asks = said.count("\nask\t")
            steps = len([line for line in session.splitlines() if line[:1].isdigit()])
            if name != "watched-undo":
                check(asks == (steps if name == "watched" else 0), "%s: %d asks in %d steps" % (name, asks, steps))
            else:
                check(said.count("hello\t") == 1 and "note\tstepping back to step " in said and asks > steps,
                      "a step back while watching keeps the panel and watches on: %d asks in %d steps" % (asks, steps))
        log = os.path.join(scratch, "leave.panel")
        result, left = run(program, scratch, "left", {
            "THREAD_DEMOS_SCHEDULE": "replay:" + ordered, "THREAD_DEMOS_SCHEDULE_WATCH": "1",
            "THREAD_DEMOS_PANEL": os.path.abspath(__file__), "FAKE_PANEL_PLAN": "leave", "FAKE_PANEL_LOG": log})
        said = open(log).read()
        check(result.returncode == 0 and "note\tleft the replay at step " in said, "another choice leaves the replay: %s" % result.stderr)
        check("\nstrategy step\n" in left and left != session, "the session of one's own is written, and is another run")
        replay, again = run(program, scratch, "left-replayed", {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, "left")})
        check(replay.returncode == 0 and again == left, "the session of one's own replays: %s" % replay.stderr)
        result, _ = run(program, scratch, "badpace", {"THREAD_DEMOS_SCHEDULE": "replay:" + ordered,
                                                      "THREAD_DEMOS_SCHEDULE_WATCH": "1", "THREAD_DEMOS_SCHEDULE_PACE": "fast"})
        check(result.returncode == 2 and result.stderr.count("\n") == 1 and "THREAD_DEMOS_SCHEDULE_PACE=fast" in result.stderr,
              "a pace that is none: one line, status 2: %s" % result.stderr)

        # To the next snapshot, then to the next choice between writers.
        result, session, said = stepped(program, scratch, "run-to", "run-to", as_run_sh_gives=True)
        check(result.returncode == 0, "the run to a snapshot and a choice ends with 0: %s" % result.stderr)
        stops = dict(line.split(" stopped at step ")[::1] for line in said.splitlines() if " stopped at step " in line)
        snapshot_step, _ = stops.get("# to-snapshot", "0 with ").split(" with ")
        lines = session.splitlines()
        first_note = next((i for i, line in enumerate(lines) if line.startswith("= command 1011 set ")), None)
        stop_line = next((i for i, line in enumerate(lines) if line.startswith(snapshot_step + " @")), None)
        check(first_note is not None and stop_line is not None and stop_line == first_note + 1,
              "to-snapshot stops at the decision after the snapshot: %s" % stops)
        choice_with = stops.get("# to-choice", " with ").split(" with ")[1].split(",")
        check(len([who for who in choice_with if who != "ui"]) >= 2,
              "to-choice stops where two writers are offered: %s" % stops)
        check("note\tstopped after the snapshot" in said and "note\tstopped at the next choice" in said,
              "the panel is told where each run stopped")

        # A format-2 file (no window) still replays.
        fair = open(os.path.join(scratch, "fair")).read()
        old = "\n".join(line for line in fair.splitlines() if not line.startswith("window-us ")) + "\n"
        with open(os.path.join(scratch, "format2"), "w") as f:
            f.write(old.replace("thread-demos schedule 3", "thread-demos schedule 2", 1))
        replay, _ = run(program, scratch, "format2-replayed",
                        {"THREAD_DEMOS_SCHEDULE": "replay:" + os.path.join(scratch, "format2")})
        check(replay.returncode == 0, "a session of format 2 replays: %s" % replay.stderr)

        # A panel that cannot start: one line, status 2, no session.
        result, session = run(program, scratch, "nopanel", {"THREAD_DEMOS_SCHEDULE": "step",
                                                             "THREAD_DEMOS_PANEL": os.path.join(scratch, "no-such-panel")})
        check(result.returncode == 2 and result.stderr.count("\n") == 1 and "cannot start the panel" in result.stderr,
              "a panel that cannot start: %d %s" % (result.returncode, result.stderr))
    return 1 if failures else 0


def live(program):
    """Keys pressed in the real window are the inputs, each at the decision
    it came at, and the session replays offscreen to the same file."""
    import time
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        out, log = os.path.join(scratch, "live"), os.path.join(scratch, "live.panel")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
        environment.update({"THREAD_DEMOS_SCHEDULE": "step", "THREAD_DEMOS_SCHEDULE_OUT": out,
                            "THREAD_DEMOS_PANEL": os.path.abspath(__file__), "FAKE_PANEL_PLAN": "default",
                            "FAKE_PANEL_LOG": log})
        running = subprocess.Popen([program], env=environment, cwd=scratch, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 60
        while time.time() < deadline and not (os.path.exists(log) and "window\t" in open(log).read()):
            time.sleep(0.05)
        check("window\t" in open(log).read(), "the dialog goes live and says where it is")
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "TorvaneBug"],
                                capture_output=True, text=True, timeout=30).stdout.split()[0]
        for key, pause in [("alt+c", 0.3), ("alt+c", 0.6), ("alt+e", 0.3), ("Escape", 0)]:
            # (Esc ends the dialog with its window before the key comes up.)
            subprocess.run(["xdotool", "key", "--window", window, key], check=key != "Escape", timeout=30,
                           stderr=subprocess.DEVNULL)
            time.sleep(pause)
        try:
            output = running.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            running.kill()
            output = running.communicate()[0]
        check(running.returncode == 0, "the live run ends with 0 at Esc: %s %s" % (running.returncode, output))
        session = open(out).read() if os.path.exists(out) else ""
        inputs = [line.split()[1].split("@")[0] for line in session.splitlines() if line.startswith("input ")]
        check(inputs == ["create", "create", "show", "esc"], "the presses are the session's inputs: %s" % inputs)
        check(len(snapshots(session)) == 1, "the press of Exibir Dados took a snapshot: %s" % snapshots(session))
        replay, again = run(program, scratch, "replayed", {"THREAD_DEMOS_SCHEDULE": "replay:" + out})
        check(replay.returncode == 0 and again == session, "the live session replays offscreen: %s" % replay.stderr)

        # The panel goes while the window waits for a press: the run ends
        # then, not at a press that may never come.
        for plan, status, says in [("quit-when-live", 0, "the panel was closed while the window waited"),
                                   ("close-when-live", 1, "the panel closed its socket while the window waited")]:
            out = os.path.join(scratch, plan)
            environment.update({"THREAD_DEMOS_SCHEDULE_OUT": out, "FAKE_PANEL_PLAN": plan})
            try:
                ended = subprocess.run([program], env=environment, cwd=scratch, capture_output=True, text=True,
                                       timeout=60)
            except subprocess.TimeoutExpired:
                check(False, "%s: the run went on after the panel had gone" % plan)
                continue
            check(ended.returncode == status and says in ended.stderr,
                  "%s: status %d, not %d: %s" % (plan, ended.returncode, status, ended.stderr))
            check(os.path.exists(out) and "\nsteps\n" in open(out).read(), "%s: the session so far is written" % plan)
    return 1 if failures else 0


if __name__ == "__main__":
    if "FAKE_PANEL_PLAN" in os.environ:
        be_the_panel()
    elif sys.argv[1] == "--live":
        sys.exit(live(sys.argv[2]))
    else:
        sys.exit(main(sys.argv[1]))
