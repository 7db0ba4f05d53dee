"""A controlled run's steps, read from its schedule file and the trace of
its replay: who ran each step and what it did, what the program's shared
record held after it, and the snapshots the dialog showed. The picture by
steps (step_picture.py) and the replay page (schedule_page.py) draw this.
"""

import json
import re

import writer_colours
from words import _

STEP = re.compile(r"([0-9]+) @([0-9]+\.[0-9]{3}) (\S+) (.*)")
SNAPSHOT = re.compile(r"= command ([0-9]+) set (.*); (all equal|not all equal)")
FOLD = 5  # a stretch of more steps than this where nothing changes folds


class Bad(Exception):
    pass


def read_schedule(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as error:
        raise Bad(_("cannot read {path}: {error}").format(path=path, error=error))
    if not lines or not lines[0].startswith("thread-demos schedule "):
        raise Bad(_("{path}: not a schedule file").format(path=path))
    header, inputs, steps, notes = [], [], [], []
    i = 1
    while i < len(lines) and lines[i] != "steps":
        line = lines[i]
        if line.startswith("input "):
            inputs.append(line[6:])
        elif line:
            key, _sep, value = line.partition(" ")
            header.append((key, value))
        i += 1
    if i >= len(lines):
        raise Bad(_("{path}: no steps").format(path=path))
    for number, line in enumerate(lines[i + 1:], start=i + 2):
        if not line:
            continue
        if line.startswith("= "):
            notes.append((len(steps), line[2:]))
            match = SNAPSHOT.fullmatch(line)
            if match and steps:
                steps[-1]["snapshot"] = {"command": int(match.group(1)), "texts": match.group(2).split(" "),
                                         "all equal": match.group(3) == "all equal"}
            elif steps:
                steps[-1].setdefault("notes", []).append(line[2:])
            continue
        match = STEP.fullmatch(line)
        if not match:
            if line.startswith("# ") or line.startswith("session "):
                notes.append((len(steps), line))
                continue
            raise Bad(_("{path}:{number}: not a step: {line}").format(path=path, number=number, line=repr(line)))
        what = match.group(4)
        late = None
        if "; late " in what:
            what, _sep, late = what.rpartition("; late ")
        steps.append({"step": int(match.group(1)), "at": match.group(2), "thread": match.group(3), "what": what,
                      "late": late})
    return {"header": header, "inputs": inputs, "steps": steps, "notes": notes}


def read_trace(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        raise Bad(_("cannot read {path}: {error}").format(path=path, error=error))


def record_after_steps(trace):
    """The shared record: of the objects the trace's data category shows,
    the one with the most words that more than one thread wrote. Returns its
    name and {step: members} for each step that changed it (step 0: at the
    start), or (None, {})."""
    changes = {}
    for e in trace.get("traceEvents", []) if trace else []:
        if e.get("cat") == "data" and e.get("ph") == "i":
            args = e.get("args", {})
            changes.setdefault(args.get("object"), []).append((args.get("step"), e.get("tid"), args.get("words")))
    best, best_shared = None, 0
    for name, seen in changes.items():
        seen.sort(key=lambda c: c[0])
        writers = {}
        for (_, _, before), (_, tid, after) in zip(seen, seen[1:]):
            for w, (a, b) in enumerate(zip(before, after)):
                if a != b:
                    writers.setdefault(w, set()).add(tid)
        shared = sum(1 for tids in writers.values() if len(tids) > 1)
        if shared > best_shared:
            best, best_shared = name, shared
    if best is None:
        return None, {}
    return best, {step: list(words) for step, _, words in changes[best]}


def model(schedule_path, trace_path=None):
    schedule = read_schedule(schedule_path)
    trace = read_trace(trace_path) if trace_path else None
    program = dict(schedule["header"]).get("program")
    traced = (trace or {}).get("otherData", {}).get("program") if isinstance(trace, dict) else None
    if trace is not None and (not isinstance(trace, dict) or traced != program):
        raise Bad(_("{trace} is not a trace of {program} (it is of {traced})").format(trace=trace_path, program=program,
                                                                                   traced=traced))
    record_name, after = record_after_steps(trace)
    members = after.get(0, [])
    steps = schedule["steps"]
    for s in steps:
        changed = s["step"] in after
        if changed:
            members = after[s["step"]]
        s["members"] = list(members)
        s["changed"] = changed and s["step"] != 0
        s["colour"] = writer_colours.colour_of_name(s["thread"])
    # Quillet's order of ends is decided where a thread wakes for the last
    # time: the step of each thread just before its end.
    last = {}
    for s in steps:
        if s["what"].startswith("ends with exit code") and s["thread"] in last:
            last[s["thread"]]["decides"] = True
        last[s["thread"]] = s
    header = dict(schedule["header"])
    return {"program": header.get("program", "?"), "header": schedule["header"], "inputs": schedule["inputs"],
            "steps": steps, "record": record_name, "controlled": True}


def member_colour(value):
    """A member's colour: in a controlled run a writer's id is its virtual
    id, so id N is the colour of tN."""
    return writer_colours.colour(value - 1) if value >= 2 else writer_colours.NO_WRITER


def marked(s):
    """A step worth a column of its own: it changed the record, took a
    snapshot, or (Quillet) ended a thread or decided the order of ends."""
    return s["changed"] or "snapshot" in s or s["what"].startswith("ends with exit code") or s.get("decides")


def columns(steps):
    """The picture's columns: one for each marked step, and one marked gap
    for a stretch of more than FOLD steps between them where nothing is
    marked (a shorter one shows only in the step numbers)."""
    out, quiet = [], []
    for s in steps:
        if marked(s):
            if len(quiet) > FOLD:
                out.append(("gap", quiet))
            quiet = []
            out.append(("step", s))
        else:
            quiet.append(s)
    if len(quiet) > FOLD:
        out.append(("gap", quiet))
    return out
