#!/usr/bin/env python3
"""The recorder under hostile and careless conditions: the terminal and the
ending signals, paths that are not ours, a kill in the middle of the write,
a limit on memory, the window system gone, standard descriptors closed, the
file or its folder removed during the run, and two programs on one terminal.
Each case shows what the recorder keeps: the program ends as it would
without a trace, and nothing the user had is lost or written over.

Usage: trace_hostile_test.py <case> <program> [<helper>...]; see main().
"""

import fcntl
import os
import pty
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from trace_test import SIGNATURE, Dialog, check, fail, load, run_env  # noqa: E402
from script_support import run_case  # noqa: E402

PROMPT = "Acione uma tecla para terminar"
WRITTEN = re.compile(r"trace of \d+ events written to (\S+)")


def bytes_of(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def listing(folder):
    return sorted(os.listdir(folder))


def check_valid(path, state):
    check(os.path.isfile(path), f"{path} is not there")
    trace = load(path)
    check(trace.meta["state"].startswith(state), f"{path}: state {trace.meta['state']!r}, not {state!r}")
    return trace


class Waiting:
    """Quillet at its prompt on pipes, for what a case does meanwhile."""

    def __init__(self, quillet, env, **popen):
        self.process = subprocess.Popen([quillet], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, **popen)
        output = b""
        deadline = time.monotonic() + 30
        while PROMPT.encode() not in output:
            line = self.process.stdout.readline()
            check(line != b"" and time.monotonic() < deadline, f"Quillet never showed its prompt: {output!r}")
            output += line

    def key(self):
        out, err = self.process.communicate(b"q", timeout=30)
        return self.process.returncode, err.decode()


# --- 1. the terminal and the ending signals ---------------------------------------

class Terminal:
    """A pseudo-terminal of its own, its slave the controlling terminal of a
    new session whose foreground is the command (as a shell without job
    control runs one)."""

    def __init__(self, command, env):
        self.master, self.slave = pty.openpty()
        self.user_modes = termios.tcgetattr(self.slave)
        slave = self.slave

        def controlling():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env,
                                        preexec_fn=controlling, close_fds=True)
        self.screen = b""

    def read(self, seconds):
        while select.select([self.master], [], [], seconds)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.screen += chunk
            seconds = 0

    def key_mode(self):
        return (termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO)) == 0

    def wait_for_key_mode(self, prompts=1):
        deadline = time.monotonic() + 30
        while not (self.key_mode() and self.screen.count(PROMPT.encode()) >= prompts):
            check(time.monotonic() < deadline and self.process.poll() is None,
                  f"gave up waiting for the key mode at the prompt: {self.screen!r}")
            self.read(0.01)

    def type(self, keys):
        os.write(self.master, keys)

    def end(self, seconds=30):
        deadline = time.monotonic() + seconds
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                fail(f"the program did not end within {seconds} s: {self.screen!r}")
            self.read(0.01)
        self.read(0)
        return self.process.returncode

    def modes_changed(self):
        now = termios.tcgetattr(self.slave)
        names = ["iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed", "cc"]
        return [f"{n}: {a!r} became {b!r}" for n, a, b in zip(names, self.user_modes, now) if a != b]

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def case_terminal(quillet, *_):
    """Ctrl+C, SIGTERM and SIGHUP at Quillet's prompt on a terminal, with a
    trace and without: it ends by that signal, the terminal is the user's
    again, and with a trace the trace is whole."""
    with tempfile.TemporaryDirectory() as work:
        ends = [("Ctrl+C", b"\x03", signal.SIGINT), ("SIGTERM", None, signal.SIGTERM),
                ("SIGHUP", None, signal.SIGHUP)]
        for traced in (False, True):
            for name, typed, ending in ends:
                what = f"{name}, {'with' if traced else 'without'} a trace"
                path = os.path.join(work, f"{ending}.json") if traced else None
                terminal = Terminal([quillet], run_env(path))
                try:
                    terminal.wait_for_key_mode()
                    if typed:
                        terminal.type(typed)
                    else:
                        terminal.process.send_signal(ending)
                    status = terminal.end()
                    check(status == -ending, f"{what}: ended with {status}")
                    changed = terminal.modes_changed()
                    check(not changed, f"{what}: the terminal was left changed: {changed}")
                finally:
                    terminal.close()
                if traced:
                    check_valid(path, "complete")
    print("passed: an ending signal at the prompt gives the terminal back and ends by that signal, traced or not")


# --- 2. paths that are not ours ---------------------------------------------------

def case_overwrite(quillet, *_):
    """Each kind of existing path: what the file holds before and after, and
    whether the run is traced."""
    ours = (SIGNATURE + ',"state":"an older run"},"traceEvents":[]}\n').encode()
    foreign = b"my notes\n"
    only_signature = (SIGNATURE + ' and then my own words\n').encode()
    with tempfile.TemporaryDirectory() as work:
        def at(name):
            return os.path.join(work, name)

        def setup_link(target, content):
            def make(path):
                if content is not None:
                    with open(at(target), "wb") as f:
                        f.write(content)
                os.symlink(target, path)
            return make

        def setup_file(content):
            def make(path):
                with open(path, "wb") as f:
                    f.write(content)
            return make

        # name, setup, where the bytes are looked at, replaced?
        rows = [
            ("empty file", setup_file(b""), None, False),
            ("foreign file", setup_file(foreign), None, False),
            ("file that only starts with our signature", setup_file(only_signature), None, False),
            ("our older trace", setup_file(ours), None, True),
            ("link to our older trace", setup_link("old.json", ours), "old.json", True),
            ("link to a foreign file", setup_link("notes.txt", foreign), "notes.txt", False),
            ("link to an empty file", setup_link("empty.txt", b""), "empty.txt", False),
            ("dangling link", setup_link("missing.json", None), "missing.json", False),
            ("FIFO", lambda path: os.mkfifo(path), None, False),
        ]
        for number, (name, setup, looked, replaced) in enumerate(rows):
            path = at(f"case{number}.json")
            setup(path)
            where = at(looked) if looked else path
            before = None if name == "FIFO" else bytes_of(where)
            present = listing(work)
            result = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    env=run_env(path), timeout=60)
            check(result.returncode == 0 and PROMPT in result.stdout, f"{name}: Quillet failed: {result.stderr}")
            if replaced:
                check(WRITTEN.search(result.stderr), f"{name}: no word of the trace: {result.stderr!r}")
                check_valid(where, "complete")
                if looked:
                    check(os.path.islink(path), f"{name}: the link was replaced by a file")
            else:
                lines = result.stderr.splitlines()
                check(len(lines) == 1 and "running without a trace" in lines[0],
                      f"{name}: stderr is {result.stderr!r}")
                if name != "FIFO":
                    check(bytes_of(where) == before, f"{name}: {before!r} became {bytes_of(where)!r}")
            check(listing(work) == present, f"{name}: the folder held {present}, now {listing(work)}")
            for name in os.listdir(work):
                os.remove(at(name))

        # Standard output named as the trace while it goes to a file.
        out = at("out.txt")
        with open(out, "wb") as stdout:
            result = subprocess.run([quillet], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                    text=True, env=run_env("/dev/stdout"), timeout=60)
        with open(out) as f:
            text = f.read()
        check(PROMPT in text and SIGNATURE not in text, f"/dev/stdout: the program's output became {text[:200]!r}")
        check("running without a trace" in result.stderr, f"/dev/stdout: {result.stderr!r}")

        # Written by someone else during the run: kept; the trace goes beside.
        path = at("t.json")
        waiting = Waiting(quillet, run_env(path))
        with open(path, "w") as f:
            f.write("notes\n")
        status, err = waiting.key()
        check(status == 0, f"Quillet ended with {status}")
        check(bytes_of(path) == b"notes\n", f"the notes became {bytes_of(path)!r}")
        beside = at(f"t-{waiting.process.pid}.json")
        check(f"changed during the run" in err and f"written to {beside}" in err, f"stderr: {err!r}")
        check_valid(beside, "complete")
        check(listing(work) == sorted(["out.txt", "t.json", os.path.basename(beside)]),
              f"left in the folder: {listing(work)}")

        # A second writer of the same path is locked out; the first one's trace is whole.
        path = at("shared.json")
        first = Waiting(quillet, run_env(path))
        second = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=run_env(path), timeout=60)
        check(second.returncode == 0 and "another program is writing its trace to it" in second.stderr,
              f"the second writer: {second.stderr!r}")
        status, err = first.key()
        check(status == 0 and f"written to {path}" in err, f"the first writer: {status} {err!r}")
        check(load(path).meta["pid"] == first.process.pid, "the trace is not the first writer's")
    print("passed: only whole traces of ours are replaced; everything else keeps its bytes")


# --- 3. a kill during the write, a file-size limit -----------------------------------

def case_crash(quillet, _counter, preload):
    """A signal that ends the program at a chosen byte of the trace's write
    leaves the older trace, or the placeholder, whole; nothing else is left
    in the folder. A file-size limit fails the write with one line."""
    ours = (SIGNATURE + ',"state":"an older run"},"traceEvents":[]}\n').encode()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "t.json")
        for ending in (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1):
            for after in (1, 4000):
                with open(path, "wb") as f:
                    f.write(ours)
                env = run_env(path, LD_PRELOAD=preload, SIGNAL_AFTER_BYTES=str(after),
                              SIGNAL_NUMBER=str(int(ending)))
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
                result = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                        timeout=60)
                what = f"{signal.Signals(ending).name} after {after} bytes"
                check(result.returncode == -ending, f"{what}: ended with {result.returncode}")
                check_valid(path, "recording")
                check(listing(work) == ["t.json"], f"{what}: left {listing(work)}")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        os.remove(path)
        result = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=run_env(path), timeout=60, preexec_fn=small_files)
        check(result.returncode == 0, f"under a file-size limit Quillet ended with {result.returncode}")
        check(f"writing {path} failed: File too large" in result.stderr, f"stderr: {result.stderr!r}")
        check(not WRITTEN.search(result.stderr), f"a trace was said written: {result.stderr!r}")
        check_valid(path, "recording")
        check(listing(work) == ["t.json"], f"left {listing(work)}")
    print("passed: a kill during the write leaves a whole file; a file-size limit one line and the placeholder")


# --- 4. memory -----------------------------------------------------------------------

def case_memory(_quillet, counter, *_):
    """Under an address-space limit a program starts as many threads with a
    trace as without (give or take the reserve of the trace's writer, less
    than one thread's stack), and its trace is written at the end, even
    when the program has taken all memory left."""
    limit = 1 << 30

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "t.json")
        counts = {}
        for traced in (False, True):
            result = subprocess.run([counter, "2000"], capture_output=True, text=True, timeout=120,
                                    env=run_env(path if traced else None), preexec_fn=limited)
            check(result.returncode == 0, f"traced={traced}: ended with {result.returncode}: {result.stderr}")
            counts[traced] = int(re.search(r"threads started: (\d+)", result.stdout).group(1))
            if traced:
                check(WRITTEN.search(result.stderr), f"no trace written: {result.stderr!r}")
                trace = check_valid(path, "complete")
                check(len(trace.tracks("Sleeper")) == counts[True],
                      f"{len(trace.tracks('Sleeper'))} tracks for {counts[True]} threads")
        check(counts[False] >= 20, f"only {counts[False]} threads start untraced under {limit} bytes")
        check(counts[True] >= counts[False] - 1, f"{counts[True]} threads start with a trace, {counts[False]} without")

        # All memory taken before the end: the writer still writes the trace.
        result = subprocess.run([counter, "2000", "fill"], capture_output=True, text=True, timeout=120,
                                env=run_env(path), preexec_fn=limited)
        check(result.returncode == 0, f"with all memory taken: ended with {result.returncode}: {result.stderr}")
        check(WRITTEN.search(result.stderr), f"with all memory taken, no trace written: {result.stderr!r}")
        check_valid(path, "complete")
    print(f"passed: {counts[True]} threads with a trace, {counts[False]} without")


# --- 5. the window system gone -------------------------------------------------------

def case_display(program, *_):
    """The window destroyed by another client, or the connection to the X
    server broken (xdotool windowkill, as when the server goes): the program
    ends with status 1 and its line, and the trace is written. Run under
    tests/support/with_xserver.sh."""
    check(os.environ.get("DISPLAY"), "no DISPLAY: run this case under tests/support/with_xserver.sh")
    rows = [("windowclose", "the window was destroyed by another program"),
            ("windowkill", "lost the connection to the X server")]
    for command, line in rows:
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "trace.json")
            dialog = Dialog(program, work, path)
            try:
                dialog.create_writer()
                dialog.xdotool(command, dialog.window, check=False)
                status = dialog.wait_end(command)
                check(status == 1 and line in dialog.stderr, f"{command}: ended with {status}: {dialog.stderr!r}")
                check(WRITTEN.search(dialog.stderr), f"{command}: no trace written: {dialog.stderr!r}")
                check_valid(path, "complete")
            finally:
                dialog.kill()
    print("passed: the trace is written when the window is destroyed or the X connection is lost")


# --- 6. standard descriptors closed ---------------------------------------------------

def case_closed_descriptors(quillet, *_):
    """With standard input or standard error closed, the trace file takes
    neither descriptor at any moment of the run, and the trace stays valid
    JSON (no line of the program's inside it)."""
    with tempfile.TemporaryDirectory() as work:
        for closed in (0, 2):
            path = os.path.join(work, f"closed{closed}.json")
            process = subprocess.Popen(["/bin/sh", "-c", f'exec "$0" {closed}<&-', quillet],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=run_env(path))
            seen = set()
            while process.poll() is None:  # the whole run, from before main to the end
                try:
                    seen.add(os.readlink(f"/proc/{process.pid}/fd/{closed}"))
                except OSError:
                    pass
            out, _ = process.communicate(timeout=60)
            check(process.returncode == 0 and PROMPT.encode() in out,
                  f"descriptor {closed} closed: ended with {process.returncode}")
            check(not any(os.path.basename(path) in target for target in seen),
                  f"descriptor {closed} was the trace file: {seen}")
            check_valid(path, "complete")
    print("passed: the trace keeps off closed standard descriptors")


# --- 7. the file or its folder removed --------------------------------------------------

def case_removed(quillet, *_):
    """The placeholder removed during the run: the trace is written under the
    name asked for. The folder removed: one line says the trace could not be
    written, and none says it was."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "t.json")
        waiting = Waiting(quillet, run_env(path))
        os.remove(path)
        status, err = waiting.key()
        check(status == 0 and f"written to {path}" in err, f"file removed: {status} {err!r}")
        check_valid(path, "complete")

        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        path = os.path.join(folder, "t.json")
        waiting = Waiting(quillet, run_env(path))
        os.remove(path)
        os.rmdir(folder)
        status, err = waiting.key()
        check(status == 0, f"folder removed: Quillet ended with {status}")
        check(not WRITTEN.search(err) and f"cannot write {path}" in err and "folder was removed" in err,
              f"folder removed: stderr {err!r}")
        check(listing(work) == ["t.json"], f"left {listing(work)}")
    print("passed: a removed file is written again; a removed folder is said, not claimed written")


# --- 8. two programs on one terminal ------------------------------------------------------

def case_shared_terminal(quillet, *_):
    """Two Quillets of one shell job on one terminal, one reading it through
    /dev/tty: each takes one key and the terminal is the user's at the end,
    traced or not."""
    with tempfile.TemporaryDirectory() as work:
        for traced in (False, True):
            env = run_env(None)
            if traced:
                env = run_env(None, TRACE_FOLDER=work)
            script = ('if [ -n "$TRACE_FOLDER" ]; then a=$TRACE_FOLDER/a.json; b=$TRACE_FOLDER/b.json; fi; '
                      '(THREAD_DEMOS_TRACE=$a "$0" </dev/tty; echo FIRST-ENDED) & sleep 0.3; '
                      'THREAD_DEMOS_TRACE=$b "$0"; wait')
            terminal = Terminal(["/bin/sh", "-c", script, quillet], env)
            try:
                terminal.wait_for_key_mode(prompts=2)
                terminal.type(b"q")
                deadline = time.monotonic() + 30
                while b"FIRST-ENDED" not in terminal.screen:
                    check(time.monotonic() < deadline, f"the first Quillet did not end: {terminal.screen!r}")
                    terminal.read(0.05)
                terminal.wait_for_key_mode(prompts=2)
                terminal.type(b"q")
                status = terminal.end()
                check(status == 0, f"the shell ended with {status}: {terminal.screen!r}")
                changed = terminal.modes_changed()
                check(not changed, f"traced={traced}: the terminal was left changed: {changed}")
            finally:
                terminal.close()
            if traced:
                check_valid(os.path.join(work, "a.json"), "complete")
                check_valid(os.path.join(work, "b.json"), "complete")
    print("passed: two key reads on one terminal take turns and leave it the user's")


def main():
    cases = {
        "terminal": case_terminal,
        "overwrite": case_overwrite,
        "crash": case_crash,
        "memory": case_memory,
        "display": case_display,
        "closed-descriptors": case_closed_descriptors,
        "removed": case_removed,
        "shared-terminal": case_shared_terminal,
    }
    run_case(cases, "trace_hostile_test.py %s <program> [<helper>...]", least=1)


if __name__ == "__main__":
    main()
