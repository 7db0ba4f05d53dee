#!/usr/bin/env python3
"""Quillet stepped in its terminal: a pseudo-terminal of this script's, and a
learner played by a policy that reads each question and presses a key.

step_terminal_test.py <Quillet>
"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

CHOICE = re.compile(r"^  (\d+)  (\S+): (.*)$")
WAIT_S = 20  # for any one answer of the program

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)
    return condition


class Session:
    """Quillet in a terminal of its own, stepped."""

    def __init__(self, program, out, extra_env=None):
        self.out = out
        env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
        env.update({"THREAD_DEMOS_SCHEDULE": "step", "THREAD_DEMOS_SCHEDULE_OUT": out, "TERM": "dumb"})
        env.update(extra_env or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(program, [program], env)
        self.text = b""
        self.asked = 0
        self.status = None

    def _read(self, until):
        """Reads until `until(text)` holds; False when the program ended or
        WAIT_S passed first (self.ended says which)."""
        deadline = time.time() + WAIT_S
        self.ended = False
        while not until(self.text):
            left = deadline - time.time()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: the program and its terminal are gone
                chunk = b""
            if not chunk:
                self.ended = True
                return until(self.text)
            self.text += chunk
        return True

    def question(self):
        """The next question's (step, choices, default), or None when the
        program asks no more (it ended, or waits for its own key)."""
        asked = self.asked

        def answered(text):
            return text.count(b"steps back: ") > asked or text.endswith(b"terminar\r\n")
        if not self._read(answered):
            check(self.ended, "Quillet asked nothing within %d s:\n%s" % (WAIT_S, self.output()[-2000:]))
            return None
        if self.text.count(b"steps back: ") <= asked:
            return None
        self.asked += 1
        lines = self.output().split("\n")
        last = max(i for i, line in enumerate(lines) if line.startswith("step "))
        step = int(lines[last].split()[1])
        choices = [CHOICE.match(line).groups()[1:] for line in lines[last:] if CHOICE.match(line)]
        default = int(lines[-1].split("Space for ")[1].split(",")[0])
        return step, choices, default

    def press(self, key):
        os.write(self.fd, key.encode())

    def finish(self, key=True):
        """Presses Quillet's own key at its end (unless told not to), and
        waits for it to exit."""
        if key and self.text.endswith(b"terminar\r\n"):
            self.press("x")
        self._read(lambda text: False)
        deadline = time.time() + WAIT_S
        while time.time() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            time.sleep(0.01)
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            check(False, "Quillet did not end")
        self.mode = termios.tcgetattr(self.fd)
        os.close(self.fd)
        return self.status

    def output(self):
        return self.text.decode(errors="replace").replace("\r\n", "\n")


def end_order(text):
    return "".join(re.findall(r"Thread (\d) terminou", text))


def play(session, policy, keys_first=()):
    """Answers each question: the keys given first, then the policy's."""
    keys = list(keys_first)
    while (question := session.question()) is not None:
        session.press(keys.pop(0) if keys else policy(*question))
    return session.finish()


def ending_in(order):
    """A policy that ends the threads in `order` (their indexes). Each pauses
    for the draw of its rand() call, in the order of the calls, from Quillet's
    srand(45): the one to end first calls rand() when the smallest draw is
    next. So every thread is brought to its rand() call first, and then they
    call it in that order. Their first pauses begin one step apart (all
    started first), so each wakes while the one before still waits."""
    draws, state = [], 45
    for _ in order:
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        draws.append(((state >> 16) & 0x7FFF) % 100)
    ranked = sorted(draws)
    callers = ["t%d" % (order[ranked.index(draw)] + 2) for draw in draws]

    def policy(step, choices, default):
        for want in ("starts", "calls WaitForMultipleObjects", "wakes from Sleep(50)", "calls rand()"):
            for k, (name, text) in enumerate(choices, 1):
                if text.startswith(want) and (want != "calls rand()" or name == callers[0]):
                    if want == "calls rand()":
                        callers.pop(0)
                    return str(k)
        for k, (name, text) in enumerate(choices, 1):
            if not text.startswith("calls rand()"):
                return str(k)
        check(False, "a thread calls rand() out of turn at step %d" % step)
        return "1"
    return policy


def replayed(program, path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    env["THREAD_DEMOS_SCHEDULE"] = "replay:" + path
    return subprocess.run([program], env=env, input="x", capture_output=True, text=True, timeout=60)


def two_on_one_terminal(program, scratch):
    """Two Quillets of one shell job on one terminal: the first waits for its
    last key (the terminal in its key mode) when the second, stepped, starts
    and asks; then the first is ended. The stepped one's key read waits for
    the terminal's turn, so it never takes the first one's key mode for the
    user's: once both have ended the terminal is as it was."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    env["TERM"] = "dumb"
    go_read, go_write = os.pipe()
    pid_read, pid_write = os.pipe()
    pid, fd = pty.fork()
    if pid == 0:
        os.close(go_write)
        os.close(pid_read)
        first = os.fork()
        if first == 0:
            os.execve(program, [program], env)
        os.write(pid_write, b"%d\n" % first)
        os.read(go_read, 1)
        second = os.fork()
        if second == 0:
            os.execve(program, [program], dict(env, THREAD_DEMOS_SCHEDULE="step",
                                               THREAD_DEMOS_SCHEDULE_OUT=os.path.join(scratch, "second")))
        os.waitpid(first, 0)
        os._exit(os.waitstatus_to_exitcode(os.waitpid(second, 0)[1]))
    os.close(go_read)
    os.close(pid_write)
    first = int(os.read(pid_read, 32))
    os.close(pid_read)
    mode = termios.tcgetattr(fd)
    text = b""

    def read_for(seconds):
        nonlocal text
        ready, _, _ = select.select([fd], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        text += chunk
        return bool(chunk)

    deadline = time.time() + WAIT_S
    while termios.tcgetattr(fd)[3] & termios.ICANON and time.time() < deadline:
        read_for(0.01)
    check(b"terminar" in text and not termios.tcgetattr(fd)[3] & termios.ICANON,
          "the first Quillet waits for its key: %r" % text[-300:])
    os.write(go_write, b"!")
    os.close(go_write)
    while b"steps back: " not in text and time.time() < deadline:
        read_for(0.05)
    check(b"steps back: " in text, "the second Quillet asks: %r" % text[-500:])
    # A moment for its key read to begin while the first has the terminal.
    time.sleep(0.3)
    os.kill(first, signal.SIGTERM)
    pressed = 0
    deadline = time.time() + 3 * WAIT_S
    while time.time() < deadline:
        if text.count(b"steps back: ") + text.count(b"terminar") - 1 > pressed:
            os.write(fd, b" ")
            pressed += 1
        if not read_for(0.05):
            break
    ended = None
    for _ in range(WAIT_S * 10):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            ended = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.1)
    if ended is None:
        os.kill(pid, signal.SIGKILL)  # its session's programs get SIGHUP
        os.waitpid(pid, 0)
    check(ended == 0, "the stepped Quillet ends with 0, not %s: %r" % (ended, text[-1000:]))
    now = termios.tcgetattr(fd)
    os.close(fd)
    check(now == mode, "two Quillets on one terminal leave it as it was: lflag %o, not %o" % (now[3], mode[3]))


def main(program):
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        # The learner's end order, shown by Quillet's lines; the session
        # replays to the same lines.
        for order in ([3, 2, 1, 0], [1, 3, 0, 2]):
            out = os.path.join(scratch, "order%s" % "".join(map(str, order)))
            session = Session(program, out)
            status = play(session, ending_in(order))
            text = session.output()
            check(status == 0, "a stepped run ends with 0, not %s" % status)
            check(end_order(text) == "".join(map(str, order)),
                  "the threads end in the order chosen, %s: %s" % (order, end_order(text)))
            check("Quillet: schedule: the run ended at step" in text and out in text, "the end says where the session is")
            check(session.mode[3] & termios.ICANON and session.mode[3] & termios.ECHO, "the terminal is as it was")
            again = replayed(program, out)
            check(again.returncode == 0, "the session replays: %s" % again.stderr)
            check(end_order(again.stdout) == end_order(text) and again.stdout.count("\n") >= 6,
                  "the replay's lines are the session's: %s" % again.stdout)

        # Undo, then the same choice: the same session as without the undo.
        straight = os.path.join(scratch, "straight")
        play(Session(program, straight), lambda step, choices, default: str(len(choices)), ["2", "3", "1", "2", "2"])
        undone = os.path.join(scratch, "undone")
        session = Session(program, undone)
        status = play(session, lambda step, choices, default: str(len(choices)), ["2", "3", "1", "2", "u", "2", "2"])
        check(status == 0, "a run with an undo ends with 0, not %s" % status)
        check("stepping back to step " in session.output(), "the undo is said")
        check(open(undone).read() == open(straight).read(), "an undo then the same choice gives the same session")
        check(sorted(os.listdir(scratch)) == sorted(["order3210", "order1302", "straight", "undone"]),
              "a step back leaves no file beside the session: %s" % os.listdir(scratch))

        # The last session watched in the terminal, a step a Space and at a
        # pace: Quillet prints the recorded run's lines, each after the step
        # that made it.
        recorded = replayed(program, out).stdout
        for name, extra, keys in [("watched", {}, " "), ("paced", {"THREAD_DEMOS_SCHEDULE_PACE": "200"}, None)]:
            session = Session(program, os.path.join(scratch, name),
                              {"THREAD_DEMOS_SCHEDULE": "replay:" + out, "THREAD_DEMOS_SCHEDULE_WATCH": "1", **extra})
            status = play(session, lambda step, choices, default: keys or check(False, "a paced replay asks"))
            text = session.output()
            check(status == 0 and "watching the replay of " + out in text, "%s: the replay is watched: %s" % (name, text[-300:]))
            shown = [line for line in text.split("\n") if "terminou" in line]
            check([line[line.index("Thread"):] for line in shown] ==
                  [line[line.index("Thread"):] for line in recorded.split("\n") if "terminou" in line],
                  "%s: the recorded run's end lines: %s" % (name, shown))
            first_end = text.find("Thread %s terminou" % order[0])
            check(text.rfind("ends with exit code", 0, first_end) >= 0,
                  "%s: the first end line comes after its thread's end step" % name)

        # Two sessions started at once, no file named: each in the state
        # folder (made when missing) under a name of its own, its whole path said.
        state = os.path.join(scratch, "state")
        both = [Session(program, "", {"THREAD_DEMOS_SCHEDULE_OUT": "", "XDG_STATE_HOME": state}) for _ in range(2)]
        for session in both:
            play(session, lambda step, choices, default: str(default))
        folder = os.path.join(state, "thread-demos")
        kept = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        check(len(kept) == 2 and all(name.startswith("Quillet-") and name.endswith(".schedule") for name in kept),
              "two sessions at once are two files in the state folder: %s" % kept)
        for session in both:
            said = re.search(r"the session is in (\S+)", session.output())
            check(said and os.path.dirname(said.group(1)) == folder and os.path.basename(said.group(1)) in kept,
                  "a session says its whole path: %s" % session.output()[-300:])

        two_on_one_terminal(program, scratch)
        check(os.path.exists(os.path.join(scratch, "second")), "the stepped one of two writes its session")
        os.remove(os.path.join(scratch, "second"))

        # A file that appears under the session's name during the run is
        # kept; the session goes beside it, and the lines say where.
        taken = os.path.join(scratch, "taken.schedule")
        session = Session(program, taken)
        check(session.question() is not None, "a stepped run asks")
        with open(taken, "w") as mine:
            mine.write("a user's file, made while the session ran\n")
        session.press("\x03")
        session.finish(key=False)
        text = session.output()
        beside = re.search(r"the schedule is in (\S+)", text)
        check(open(taken).read() == "a user's file, made while the session ran\n", "the file that appeared is kept")
        check(beside and os.path.dirname(beside.group(1)) == scratch and
              open(beside.group(1)).read().startswith("thread-demos schedule "),
              "the session goes beside it, said in a line: %s" % text[-500:])
        check(beside and ("the session so far is in " + beside.group(1)) in text,
              "the end names the file the session is in: %s" % text[-500:])
        for name in os.listdir(scratch):
            if name.startswith("taken"):
                os.remove(os.path.join(scratch, name))

        # c runs to the next choice and asks it; s runs to the next thread's
        # end and says so there, after the step in which a thread ended.
        session = Session(program, os.path.join(scratch, "run-to"))
        check(session.question() is not None, "Quillet asks at its first choice")
        session.press("c")
        check(session.question() is not None and "stopped at the next choice" in session.output(),
              "c runs to the next choice and asks it")
        before = len(session.output())
        session.press("s")
        check(play(session, lambda step, choices, default: " ") == 0, "a run with c and s ends with 0")
        after = session.output()[before:]
        shown = re.search(r"stopped after a thread's end\n +(\d+) @", after)
        steps = {line.split(" @")[0]: line for line in open(os.path.join(scratch, "run-to")).read().splitlines()}
        check(shown is not None and "ends with exit code" in steps.get(str(int(shown.group(1)) - 1), ""),
              "s runs to the step after the next thread's end: %s" % after[:1500])

        # Keys that are not a choice get a line; Ctrl+C ends the run with the
        # session so far and the terminal as it was.
        cut = os.path.join(scratch, "interrupted")
        session = Session(program, cut)
        play(session, None, ["u", "x", "9", "\x1b[A", "1", "\x03"])
        text = session.output()
        check("nothing to undo: no choice taken yet" in text, "an undo at the first choice is refused: %s" % text)
        check('"x" is not a choice' in text and '"9" is not a choice' in text and "Esc is not a choice" in text,
              "keys that are not a choice are named: %s" % text)
        check(session.status == 130, "Ctrl+C ends with 130, not %s" % session.status)
        check(re.search(r"Quillet: schedule: interrupted at step \d+; the session so far is in " + re.escape(cut), text),
              "Ctrl+C says where the session is: %s" % text[-500:])
        check(session.mode[3] & termios.ICANON and session.mode[3] & termios.ECHO, "the terminal is as it was after Ctrl+C")
        check("\nsteps\n1 @" in open(cut).read(), "the session so far is written")

        # A person's run recorded (the key at its end pressed in the terminal)
        # replays without a terminal to the same lines.
        recorded = os.path.join(scratch, "recorded")
        session = Session(program, recorded, {"THREAD_DEMOS_SCHEDULE": "record:" + recorded})
        status = play(session, lambda step, choices, default: check(False, "a recording asks nothing"))
        check(status == 0, "a recorded run ends with 0, not %s" % status)
        # (The key may be echoed before Quillet's key read turns echo off: the
        # line of the end then starts with it.)
        lines = [line for line in session.output().split("\n") if "Quillet: schedule: " not in line]
        check("Quillet: schedule: the run is recorded in " + recorded in session.output(), "the recording says where it is")
        check(len(end_order(session.output())) == 4, "the recorded run ends its four threads")
        schedule = open(recorded).read()
        check("\nstrategy record\n" in schedule and "\nclock recorded\n" in schedule, "the file is a recording")
        again = replayed(program, recorded)
        check(again.returncode == 0, "the recording replays: %s" % again.stderr)
        check(again.stdout == "\n".join(lines), "the replay's lines are the recorded run's:\n%s\n%s" % (again.stdout, lines))

        # An ending signal while Quillet asks, and while it waits for its own
        # last key: the session written, the terminal as it was.
        for name, at_end, signal_number, says in [("term", False, 15, "ended by TERM at step "),
                                                  ("int-at-end", True, 2, "interrupted after step ")]:
            path = os.path.join(scratch, name)
            session = Session(program, path)
            question = session.question()
            while at_end and question is not None:
                session.press(" ")
                question = session.question()
            os.kill(session.pid, signal_number)
            status = session.finish(key=False)
            check(status == 128 + signal_number, "%s: status %s" % (name, status))
            check(says in session.output() and "the session so far is in " + path in session.output(),
                  "%s: says why and where: %s" % (name, session.output()[-300:]))
            check(session.mode[3] & termios.ICANON and session.mode[3] & termios.ECHO, "%s: the terminal is as it was" % name)
            check("\nsteps\n1 @" in open(path).read(), "%s: the session so far is written" % name)

        # Without a terminal: one line, status 2.
        env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
        env["THREAD_DEMOS_SCHEDULE"] = "step"
        alone = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               start_new_session=True, timeout=60, cwd=scratch)
        check(alone.returncode == 2 and alone.stdout == "" and alone.stderr.count("\n") == 1 and
              "has none" in alone.stderr, "no terminal: %d %r" % (alone.returncode, alone.stderr))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
