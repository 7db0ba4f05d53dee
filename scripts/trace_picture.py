#!/usr/bin/python3
"""Draws a trace of one of the demos (THREAD_DEMOS_TRACE, or scripts/run.sh
<demo> --trace <file>) as a PNG timeline: one row per thread, its sleeps,
waits, critical sections and button commands, the hand-over arrows, and at
each snapshot a strip of its boxes, each coloured by the writer whose id it
shows.

By default the time axis runs from the first button command to the end of
the last (the whole run when there is none); the axis says what was cut.

Usage: scripts/trace_picture.py <trace.json> <picture.png> [--from MS] [--to MS]
       [--title TEXT]

Needs matplotlib (Debian: python3-matplotlib; scripts/setup.sh test installs it).
"""

import argparse
import json
import os
import sys

# The colours' one rule and the words: beside this script in the tree, in
# the package's data folder once installed.
_here = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [_here, os.path.join(_here, "..", "share", "thread-demos")]
import our_files  # noqa: E402
import writer_colours  # noqa: E402
from words import _  # noqa: E402

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.lines as lines
    import matplotlib.patches as patches
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("trace_picture: " + _("needs matplotlib (apt-get install python3-matplotlib, or scripts/setup.sh test)"))


def N_(text):
    """Marks a text for the catalogue; it is translated where it is shown."""
    return text


# What each category of slice looks like: colour, half height, legend text,
# in the order they are drawn (later on top).
STYLE = {
    "thread.life": ("#e6e6e6", 0.42, N_("thread running")),
    "command": ("#c9b3e6", 0.40, N_("button command")),
    "lock.wait": ("#e8554e", 0.30, N_("waiting for the critical section")),
    "lock.hold": ("#5cb85c", 0.30, N_("holding the critical section")),
    "lock.handover": ("#222222", 0.30, N_("leave that hands the section over")),
    "wait": ("#f0ad4e", 0.18, "WaitForMultipleObjects / WaitForSingleObject"),
    "sleep": ("#5bc0de", 0.18, "Sleep"),
}

OTHER_ID = writer_colours.NO_WRITER  # a box that shows no writer's id (0 before the first stamping)
MARGIN = 0.02  # of the range shown, either side of the commands


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trace")
    parser.add_argument("picture")
    parser.add_argument("--from", dest="start", type=float, help="first ms to show")
    parser.add_argument("--to", dest="stop", type=float, help="last ms to show")
    parser.add_argument("--title")
    # For tests: where the range, the labels and the strips were drawn.
    parser.add_argument("--layout", help=argparse.SUPPRESS)
    return parser.parse_args()


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        return data["traceEvents"], data.get("otherData", {})
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.exit("trace_picture: " + _("{path} is not a trace: {error}").format(path=path, error=error))


def check_output(path):
    """A picture we could not write is said before anything is drawn."""
    folder = os.path.dirname(os.path.abspath(path))
    if not path.lower().endswith(".png"):
        sys.exit("trace_picture: " + _("{path}: the picture's name must end in .png").format(path=path))
    # A destination refused ends with 2, as the programs' own outputs do.
    if not os.path.isdir(folder):
        print("trace_picture: " + _("cannot write {path}: there is no folder {folder}").format(path=path, folder=folder),
              file=sys.stderr)
        sys.exit(2)
    if not os.access(folder, os.W_OK) or os.path.isdir(path):
        print("trace_picture: " + _("cannot write {path}: not writable").format(path=path), file=sys.stderr)
        sys.exit(2)
    our_files.check_or_exit("trace_picture", path, "picture")


def shown_range(options, slices):
    """The range to draw and, for the axis, what was cut of the run."""
    end = max((e["ts"] + e["dur"] for e in slices), default=0) / 1000
    commands = [e for e in slices if e.get("cat") == "command"]
    if commands:
        first = min(e["ts"] for e in commands) / 1000
        last = max(e["ts"] + e["dur"] for e in commands) / 1000
        margin = max(last - first, 1.0) * MARGIN
        start, stop = max(first - margin, 0.0), min(last + margin, end)
    else:
        start, stop = 0.0, end
    start = options.start if options.start is not None else start
    stop = options.stop if options.stop is not None else stop
    if stop <= start:
        sys.exit("trace_picture: " + _("--to must come after --from"))
    cut = []
    if start > 0:
        cut.append(_("the first {ms} ms").format(ms=f"{start:.0f}"))
    if stop < end:
        cut.append(_("the last {ms} ms").format(ms=f"{end - stop:.0f}"))
    return start, stop, cut


class Labels:
    """Texts that never overlap: one that would cover another is left out."""

    def __init__(self, figure, axes):
        self.figure, self.axes = figure, axes
        self.renderer = figure.canvas.get_renderer()
        self.placed = []

    def add(self, x, y, text, **style):
        label = self.axes.text(x, y, text, fontsize=7, va="center", clip_on=True, **style)
        box = label.get_window_extent(self.renderer)
        if any(box.overlaps(other) for other, _ in self.placed):
            label.remove()
            return
        self.placed.append((box, text))


def main():
    options = parse_arguments()
    check_output(options.picture)
    events, meta = read(options.trace)

    names, order, ids, what = {}, {}, {}, {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
        if e.get("ph") == "M" and e.get("name") == "thread_sort_index":
            order[e["tid"]] = e["args"]["sort_index"]
        if e.get("ph") == "X" and e.get("cat") == "thread.life":
            args = e.get("args", {})
            ids[str(args.get("thread id"))] = e["tid"]
            what[e["tid"]] = f"{args.get('role') or args.get('start routine') or 'thread'}, id {args.get('thread id')}"
    if not names:
        sys.exit("trace_picture: " + _("{trace} has no threads (state: {state})").format(trace=options.trace,
                                                                                           state=meta.get("state")))
    rows = sorted(names, key=lambda tid: order.get(tid, tid))
    row_of = {tid: len(rows) - 1 - i for i, tid in enumerate(rows)}  # first thread on top

    slices = [e for e in events if e.get("ph") == "X" and e.get("tid") in row_of]
    snapshots = sorted((e for e in slices if e.get("cat") == "snapshot"), key=lambda e: e["ts"])
    start, stop, cut = shown_range(options, slices)
    width = stop - start

    # Writers: the threads whose ids the boxes show, each with a colour.
    shown_ids = [text for s in snapshots for text in s["args"].get("texts", [])]
    writers = sorted({ids[t] for t in shown_ids if t in ids}, key=lambda tid: order.get(tid, tid))
    numbers = writer_colours.trace_numbers(events)
    colour_of = {tid: writer_colours.colour(numbers.get(tid)) for tid in writers}

    figure, axes = plt.subplots(figsize=(14, 1.6 + 0.75 * len(rows)), dpi=110)
    legend = []
    for category, (colour, half, text) in STYLE.items():
        drawn = False
        for span in slices:
            if span.get("cat") != category:
                continue
            t0, t1 = span["ts"] / 1000, (span["ts"] + span["dur"]) / 1000
            if t1 < start or t0 > stop:
                continue
            y = row_of[span["tid"]]
            going = span.get("args", {}).get("still going when the program ended")
            axes.add_patch(patches.Rectangle((t0, y - half), max(t1 - t0, width / 2000), 2 * half,
                                             facecolor=colour, linewidth=0.3, hatch="//" if going else None,
                                             edgecolor="#555555" if category != "thread.life" else "none"))
            drawn = True
        if drawn:
            legend.append(patches.Patch(facecolor=colour, edgecolor="#555555", linewidth=0.3, label=_(text)))

    # Arrows: who started whom, and to whom a leave handed the section.
    flows = {}
    for e in events:
        if e.get("ph") in ("s", "f") and e.get("tid") in row_of:
            flows.setdefault((e.get("cat"), e["id"]), {})[e["ph"]] = e
    arrow_kinds = set()
    for (category, _flow), pair in flows.items():
        if set(pair) != {"s", "f"}:
            continue
        a, b = pair["s"], pair["f"]
        ta, tb = a["ts"] / 1000, b["ts"] / 1000
        if max(ta, tb) < start or min(ta, tb) > stop:
            continue
        handover = category == "lock.handover"
        arrow_kinds.add(category)
        axes.annotate("", xy=(tb, row_of[b["tid"]]), xytext=(ta, row_of[a["tid"]]),
                      arrowprops=dict(arrowstyle="->", color="#222222" if handover else "#888888",
                                      linewidth=1.0 if handover else 0.7, linestyle="-" if handover else ":"))
    if "lock.handover" in arrow_kinds:
        legend.append(lines.Line2D([], [], color="#222222", label=_("hand-over: to the next holder")))
    if "thread.start" in arrow_kinds:
        legend.append(lines.Line2D([], [], color="#888888", linestyle=":", label=_("thread start")))

    # Each snapshot: a line through every thread (what each was doing then)
    # and a strip of its boxes, one cell per box in the writer's colour.
    strips = []
    visible = [s for s in snapshots if start <= s["ts"] / 1000 <= stop]
    gaps = [(b["ts"] - a["ts"]) / 1000 for a, b in zip(visible, visible[1:])]
    strip_width = min([width / 25] + [0.8 * g for g in gaps if g > 0])
    for snapshot in visible:
        t = snapshot["ts"] / 1000
        mixed = not snapshot["args"].get("all equal", True)
        axes.axvline(t, color="#d9302c" if mixed else "#444444", linewidth=0.8, linestyle="--", zorder=3,
                     alpha=0.8)
        texts = snapshot["args"].get("texts", [])
        y = row_of[snapshot["tid"]] + 0.5
        cell = strip_width / max(len(texts), 1)
        colours = []
        for i, text in enumerate(texts):
            colour = colour_of.get(ids.get(text), OTHER_ID)
            colours.append(colour)
            axes.add_patch(patches.Rectangle((t - strip_width / 2 + i * cell, y), cell, 0.22, facecolor=colour,
                                             edgecolor="white", linewidth=0.4, zorder=4))
        strips.append({"ts": snapshot["ts"], "all equal": not mixed, "texts": texts, "colours": colours})
    if visible:
        legend.append(lines.Line2D([], [], color="#444444", linestyle="--", label=_("snapshot: all boxes one id")))
        if any(not s["all equal"] for s in strips):
            legend.append(lines.Line2D([], [], color="#d9302c", linestyle="--", label=_("snapshot: ids mixed")))
        legend.append(patches.Patch(facecolor=OTHER_ID, label=_("box showing no writer's id")))
    for tid in writers:
        legend.append(patches.Patch(facecolor=colour_of[tid], label=_("box showing {thread}").format(thread=what[tid])))

    for e in events:
        if e.get("ph") == "i" and e.get("cat") == "trace" and "dropped events" in e.get("args", {}):
            if e.get("tid") in row_of and start <= e["ts"] / 1000 <= stop:
                axes.plot(e["ts"] / 1000, row_of[e["tid"]], marker="x", color="black")

    axes.set_yticks(range(len(rows)))
    axes.set_yticklabels([names[tid] for tid in reversed(rows)], fontsize=8)
    for tick, tid in zip(axes.get_yticklabels(), reversed(rows)):
        if tid in colour_of:
            tick.set_color(colour_of[tid])
    axes.set_ylim(-0.7, len(rows) - 0.1)
    axes.set_xlim(start, stop)
    if cut:
        # TRANSLATORS: {cut} is one or two of "the first … ms", "the last … ms".
        axes.set_xlabel(_("ms since the program started ({cut} not shown)").format(cut=_(" and ").join(cut)))
    else:
        axes.set_xlabel(_("ms since the program started"))
    title = options.title or f"{meta.get('program', '?')} (pid {meta.get('pid', '?')})"
    if meta.get("dropped events"):
        title += " — " + _("{count} events dropped").format(count=meta["dropped events"])
    axes.set_title(title, fontsize=10)
    axes.grid(axis="x", color="#dddddd", linewidth=0.5)
    axes.set_axisbelow(True)
    axes.legend(handles=legend, loc="upper center", bbox_to_anchor=(0.5, -0.14 - 0.3 / max(len(rows), 1)),
                ncol=3, fontsize=7, frameon=False)
    figure.tight_layout()

    # Labels last, once the axes have their final size.
    labels = Labels(figure, axes)
    for span in sorted(slices, key=lambda e: e["ts"]):
        t0, t1 = span["ts"] / 1000, (span["ts"] + span["dur"]) / 1000
        if t1 < start or t0 > stop:
            continue
        y = row_of[span["tid"]]
        if span.get("cat") == "command" and t1 - t0 > width / 60:
            labels.add(max(t0, start) + width / 400, y + 0.25, span["name"])
        if span.get("cat") == "sleep" and t1 - t0 > width / 40:
            labels.add(max(t0, start) + width / 400, y, f"{span['args'].get('milliseconds')} ms")
    for snapshot in visible:
        if not snapshot["args"].get("all equal", True):
            labels.add(snapshot["ts"] / 1000, row_of[snapshot["tid"]] + 0.85,
                       " / ".join(sorted(set(snapshot["args"]["texts"]))), ha="center", color="#d9302c")

    try:
        our_files.save("trace_picture", options.picture, "picture",
                       lambda scratch: figure.savefig(scratch, format="png",
                                                      metadata=our_files.png_metadata("trace picture")))
    except (OSError, ValueError) as error:
        sys.exit("trace_picture: " + _("cannot write {picture}: {error}").format(picture=options.picture, error=error))
    if options.layout:
        with open(options.layout, "w") as f:
            json.dump({"range": [start, stop], "strips": strips,
                       "writers": {names[tid]: colour_of[tid] for tid in writers}, "no writer": OTHER_ID, "legend": [h.get_label() for h in legend],
                       "labels": [{"text": t, "box": [b.x0, b.y0, b.x1, b.y1]} for b, t in labels.placed]}, f)


if __name__ == "__main__":
    main()
