"""The one rule for a writer's colour, read from writer_colours.json beside
this file (the panel's build reads the same file).

A writer's number is its order of start after the main thread: t2 is 1,
t3 is 2 in a controlled run; in a free run, the second thread started is 1.
"""

import json
import os
import re

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "writer_colours.json"), encoding="utf-8") as _f:
    _TABLE = json.load(_f)

WRITERS = list(_TABLE["writers"])
NO_WRITER = _TABLE["no writer"]


def colour(number):
    """The colour of writer `number` (1 for the first); NO_WRITER below 1."""
    if number is None or number < 1:
        return NO_WRITER
    return WRITERS[(number - 1) % len(WRITERS)]


def number_of_name(name):
    """A controlled run's virtual name, t<N>, as a writer's number; None for
    any other name."""
    match = re.fullmatch(r"t([0-9]+)", name or "")
    return int(match.group(1)) - 1 if match else None


def colour_of_name(name):
    return colour(number_of_name(name))


def trace_numbers(events):
    """Each traced thread's writer number, by tid: in a controlled run (its
    steps are in the trace) the virtual id, which is the tid, less one;
    else its order of start."""
    controlled = any(e.get("cat") == "schedule" for e in events)
    numbers = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_sort_index":
            numbers[e["tid"]] = e["tid"] - 1 if controlled else e["args"]["sort_index"]
    return numbers
