#!/usr/bin/env python3
"""The tools' lines in the reader's language, the files in their own: each
case runs under pt_BR.UTF-8 and under C, and what a person reads follows the
locale while every schedule file stays byte for byte the same.

locale_test.py <Quillet> <opposite_order> <objects_program>
"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import time

QUILLET, OPPOSITE_ORDER, OBJECTS = sys.argv[1], sys.argv[2], sys.argv[3]
WAIT_S = 30  # for any one program
LOCALES = {
    "pt_BR": {"LANG": "pt_BR.UTF-8", "LC_ALL": "pt_BR.UTF-8", "LANGUAGE": ""},
    "C": {"LANG": "C", "LC_ALL": "C", "LANGUAGE": ""},
}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)
    return condition


def environment(locale, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("THREAD_DEMOS_")}
    env.update(LOCALES[locale])
    env.update(settings)
    return env


def run(program, locale, *arguments, **settings):
    done = subprocess.run([program, *arguments], env=environment(locale, **settings), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=WAIT_S)
    return done.returncode, done.stderr.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def bad_strategy(folder):
    forms = "random:SEED, pct:SEED[:DEPTH[:STEPS]], pos:SEED, step, record:FILE %s replay:FILE)"
    for locale, expected in (("pt_BR", "THREAD_DEMOS_SCHEDULE=fair: não é uma estratégia (use " + forms % "ou"),
                             ("C", "THREAD_DEMOS_SCHEDULE=fair: not a strategy (give " + forms % "or")):
        status, err = run(QUILLET, locale, THREAD_DEMOS_SCHEDULE="fair")
        check(status == 2 and expected in err, f"{locale}: a bad strategy gave status {status} and {err!r}")
    for locale, expected in (("pt_BR", "THREAD_DEMOS_SCHEDULE_SERIES_WAY=both: use in-process ou fork\n"),
                             ("C", "THREAD_DEMOS_SCHEDULE_SERIES_WAY=both: give in-process or fork\n")):
        status, err = run(QUILLET, locale, THREAD_DEMOS_SCHEDULE="random:1", THREAD_DEMOS_SCHEDULE_SERIES="2",
                          THREAD_DEMOS_SCHEDULE_OUT=os.path.join(folder, "series." + locale),
                          THREAD_DEMOS_SCHEDULE_SERIES_WAY="both")
        check(status == 2 and err.endswith(expected), f"{locale}: a bad series way gave status {status} and {err!r}")


def objects(folder):
    """The objects' states in a deadlock's report, the system's texts and a
    replay file's faults, said in the reader's words; the files' own stay."""
    said = {
        "pt_BR": {"deadlock": ["  t2 (FirstThenSecond) espera por mutex g_second em WaitForSingleObject: "
                               "mutex g_second detido por t3\n"],
                  "drained": ["espera por semaphore g_filled em WaitForSingleObject: semaphore g_filled em 0 de 2\n"]},
        "C": {"deadlock": ["  t2 (FirstThenSecond) waits for mutex g_second in WaitForSingleObject: "
                           "mutex g_second held by t3\n"],
              "drained": ["waits for semaphore g_filled in WaitForSingleObject: semaphore g_filled at 0 of 2\n"]},
    }
    files = {}
    for locale, modes in said.items():
        for mode, lines in modes.items():
            files[locale, mode] = os.path.join(folder, f"{mode}.{locale}")
            status, err = run(OBJECTS, locale, mode, THREAD_DEMOS_SCHEDULE="random:1",
                              THREAD_DEMOS_SCHEDULE_OUT=files[locale, mode])
            check(status == 3, f"{locale}: the {mode} deadlock gave status {status}: {err!r}")
            for line in lines:
                check(line in err, f"{locale}: no {line!r} in the report {err!r}")
    for mode in ("deadlock", "drained"):
        check(read(files["pt_BR", mode]) == read(files["C", mode]), f"the {mode} schedule differs between the locales")
    check(b"mutex g_second held by t3" in read(files["pt_BR", "deadlock"]),
          "the schedule's wait-for graph is not in its own words")

    english = "The handle is not valid: it is null, closed or names no object.\r\n"
    for locale, first in (("pt_BR", "O handle não é válido: é nulo, já foi fechado ou não indica nenhum objeto.\r\n"),
                          ("C", english)):
        done = subprocess.run([OBJECTS, "message"], env=environment(locale), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WAIT_S)
        check(done.returncode == 0 and done.stdout.decode() == first + english,
              f"{locale}: the system's texts for language 0 and US English were {done.stdout!r}")

    long_line = os.path.join(folder, "long.schedule")
    with open(long_line, "w") as f:
        f.write("thread-demos schedule 3\n" + "x" * (65 * 1024) + "\n")
    stranger = os.path.join(folder, "stranger.schedule")
    with open(stranger, "w") as f:
        f.write("a shopping list\n")
    for locale, path, expected in (
            ("pt_BR", long_line, "a linha 2 é mais longa do que uma linha de escalonamento pode ser (64 KiB)"),
            ("C", long_line, "line 2 is longer than a schedule's line can be (64 KiB)"),
            ("pt_BR", stranger, stranger + ":1: não é um arquivo de escalonamento"),
            ("C", stranger, stranger + ":1: not a schedule file")):
        status, err = run(QUILLET, locale, THREAD_DEMOS_SCHEDULE="replay:" + path)
        check(status == 2 and expected in err, f"{locale}: replaying {path} gave status {status} and {err!r}")


def deadlock(folder):
    said = {
        "pt_BR": ["opposite_order: escalonador: impasse (deadlock) no passo ",
                  "  t2 (FirstThenSecond) detém g_first; espera por g_second em EnterCriticalSection, detida por t3\n",
                  "  main (main) espera por todos de t2, t3 em WaitForMultipleObjects\n"],
        "C": ["opposite_order: schedule: deadlock at step ",
              "  t2 (FirstThenSecond) holds g_first; waits for g_second in EnterCriticalSection, held by t3\n",
              "  main (main) waits for all of t2, t3 in WaitForMultipleObjects\n"],
    }
    files = {}
    for locale, lines in said.items():
        files[locale] = os.path.join(folder, "deadlock." + locale)
        status, err = run(OPPOSITE_ORDER, locale, THREAD_DEMOS_SCHEDULE="random:1",
                          THREAD_DEMOS_SCHEDULE_OUT=files[locale])
        check(status == 3, f"{locale}: the deadlock gave status {status}: {err!r}")
        for line in lines:
            check(line in err, f"{locale}: no {line!r} in the report {err!r}")
    check(read(files["pt_BR"]) == read(files["C"]), "the deadlock's schedule differs between the locales")
    check(b"= t2 (FirstThenSecond) holds g_first" in read(files["pt_BR"]).replace(b"=   ", b"= "),
          "the schedule's wait-for graph is not in its own words")


def record_and_replay(folder):
    made = {}
    for locale in LOCALES:
        made[locale] = os.path.join(folder, "quillet." + locale)
        status, err = run(QUILLET, locale, THREAD_DEMOS_SCHEDULE="random:7", THREAD_DEMOS_SCHEDULE_OUT=made[locale])
        check(status == 0, f"{locale}: the recording gave status {status}: {err!r}")
    check(read(made["pt_BR"]) == read(made["C"]), "a schedule differs between the locales")
    for recorded, replayed in (("pt_BR", "C"), ("C", "pt_BR")):
        status, err = run(QUILLET, replayed, THREAD_DEMOS_SCHEDULE="replay:" + made[recorded])
        check(status == 0 and "diverg" not in err,
              f"a schedule recorded under {recorded} gave status {status} replayed under {replayed}: {err!r}")


class Terminal:
    """A stepped Quillet in a terminal of its own."""

    def __init__(self, locale, session):
        env = environment(locale, THREAD_DEMOS_SCHEDULE="step", TERM="dumb", THREAD_DEMOS_SCHEDULE_OUT=session)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(QUILLET, [QUILLET], env)
        self.text = b""
        self.status = None

    def until(self, wanted):
        deadline = time.time() + WAIT_S
        while wanted not in self.text and time.time() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.text += chunk
        return wanted in self.text

    def finish(self, what):
        self.until(b"\0")  # to its end
        deadline = time.time() + WAIT_S
        while time.time() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done != 0:
                self.status = os.waitstatus_to_exitcode(status)
                break
            time.sleep(0.01)
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            check(False, f"{what} did not end")
        os.close(self.fd)


def stepped(folder):
    """Quillet stepped in a terminal of its own: its question, then r runs
    it free to its end and its own key ends it; Ctrl+C at the question ends
    the session, said in the reader's words and kept in the file's."""
    asks = {"pt_BR": (b"\npasso 2 @", b"escolha de 1 a", "interrompida no passo 2; a sessão até aqui está em "),
            "C": (b"\nstep 2 @", b"pick 1-", "interrupted at step 2; the session so far is in ")}
    for locale, (heading, question, ended) in asks.items():
        terminal = Terminal(locale, os.path.join(folder, "session." + locale))
        if check(terminal.until(question), f"{locale}: the stepped Quillet asked nothing: {terminal.text[-2000:]!r}"):
            check(heading in terminal.text, f"{locale}: no {heading!r} before the question: {terminal.text[-2000:]!r}")
            os.write(terminal.fd, b"r")
            if terminal.until(b"terminar"):
                os.write(terminal.fd, b"x")
        terminal.finish(f"{locale}: the stepped Quillet")

        cut = os.path.join(folder, "interrupted." + locale)
        terminal = Terminal(locale, cut)
        if check(terminal.until(question), f"{locale}: the stepped Quillet asked nothing: {terminal.text[-2000:]!r}"):
            os.write(terminal.fd, b"\x03")
        terminal.finish(f"{locale}: the interrupted Quillet")
        said = terminal.text.decode(errors="replace").replace("\r\n", "\n")
        check(terminal.status == 130, f"{locale}: Ctrl+C ended with {terminal.status}: {said[-1000:]!r}")
        check("Quillet: " + ("escalonador: " if locale == "pt_BR" else "schedule: ") + ended + cut in said,
              f"{locale}: no {ended!r} at the end: {said[-1000:]!r}")
        check(os.path.exists(cut) and "\n= the session ended: interrupted at step 2\n" in open(cut).read(),
              f"{locale}: the session's file does not end in its own words")


def command(folder):
    """thread-demos's own lines: a refusal, the progress line and a survey's finds."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "thread-demos")
    said = {
        "pt_BR": ["thread-demos: --strategy fair: use pct, random ou pos\n",
                  "thread-demos: 2/2 escalonamentos, ", "thread-demos: um escalonamento de cada resultado em "],
        "C": ["thread-demos: --strategy fair: give pct, random or pos\n",
              "thread-demos: 2/2 schedules, ", "thread-demos: one schedule of each outcome in "],
    }
    for locale, (refusal, progress, find) in said.items():
        done = subprocess.run([script, "explore", "--strategy", "fair", QUILLET], env=environment(locale),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
        err = done.stderr.decode()
        check(done.returncode == 2 and err == refusal, f"{locale}: a bad strategy gave {done.returncode}, {err!r}")
        done = subprocess.run([script, "explore", "--budget", "2", "--out", os.path.join(folder, "explore." + locale),
                               "--keep-each", r"order:Thread \([0-3]\) terminou", QUILLET],
                              env=environment(locale), stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
        err = done.stderr.decode()
        check(done.returncode == 0, f"{locale}: the search gave status {done.returncode}: {err!r}")
        for line in (progress, find):
            check(line in err, f"{locale}: no {line!r} in {err!r}")


with tempfile.TemporaryDirectory() as scratch:
    bad_strategy(scratch)
    objects(scratch)
    command(scratch)
    deadlock(scratch)
    record_and_replay(scratch)
    stepped(scratch)
print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
