#!/usr/bin/python3
"""Draws a trace of one of the demos (THREAD_DEMOS_TRACE, or scripts/run.sh
<demo> --trace <file>) as a PNG timeline: one row per thread, its sleeps,
waits, critical sections and button commands, the hand-over arrows and the
snapshots whose boxes do not all show one id.

Usage: scripts/trace_picture.py <trace.json> <picture.png> [--from MS] [--to MS]
       [--title TEXT]

Needs matplotlib (Debian: python3-matplotlib; scripts/setup.sh test installs it).
"""

import argparse
import json
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.patches as patches
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("trace_picture: needs matplotlib (apt-get install python3-matplotlib, "
             "or scripts/setup.sh test)")

# What each kind of span looks like: colour, half height, legend text.
STYLE = {
    "life": ("#e6e6e6", 0.42, "thread running"),
    "command": ("#c9b3e6", 0.40, "button command"),
    "waiting": ("#e8554e", 0.30, "waiting for the critical section"),
    "holding": ("#5cb85c", 0.30, "holding the critical section"),
    "handover": ("#222222", 0.30, None),
    "wait": ("#f0ad4e", 0.18, "WaitForMultipleObjects / WaitForSingleObject"),
    "sleep": ("#5bc0de", 0.18, "Sleep (a writer's pause)"),
    "texts": ("#333333", 0.10, "texts set into the boxes"),
}


def kind_of(span):
    name, category = span["name"], span.get("cat")
    if category == "thread" and not name.startswith("starts "):
        return "life"
    if category == "command":
        return "texts" if name.endswith(("texts set", "text set")) else "command"
    if category == "lock":
        if name.startswith("waiting"):
            return "waiting"
        if name.startswith("holding"):
            return "holding"
        return "handover"
    if category == "sleep":
        return "sleep"
    if category == "wait":
        return "wait"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trace")
    parser.add_argument("picture")
    parser.add_argument("--from", dest="start", type=float, help="first ms to show")
    parser.add_argument("--to", dest="stop", type=float, help="last ms to show")
    parser.add_argument("--title")
    options = parser.parse_args()

    try:
        with open(options.trace, encoding="utf-8") as f:
            data = json.load(f)
        events = data["traceEvents"]
        meta = data.get("otherData", {})
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.exit(f"trace_picture: {options.trace} is not a trace: {error}")

    names, order = {}, {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
        if e.get("ph") == "M" and e.get("name") == "thread_sort_index":
            order[e["tid"]] = e["args"]["sort_index"]
    if not names:
        sys.exit(f"trace_picture: {options.trace} has no threads (state: {meta.get('state')})")
    rows = sorted(names, key=lambda tid: order.get(tid, tid))
    row_of = {tid: len(rows) - 1 - i for i, tid in enumerate(rows)}  # first thread on top

    spans = [e for e in events if e.get("ph") == "X" and e.get("tid") in row_of]
    end = max((e["ts"] + e["dur"] for e in spans), default=0) / 1000
    start = options.start if options.start is not None else 0.0
    stop = options.stop if options.stop is not None else end
    if stop <= start:
        sys.exit("trace_picture: --to must come after --from")

    figure, axes = plt.subplots(figsize=(14, 1.2 + 0.75 * len(rows)), dpi=110)
    drawn = set()
    layer = ["life", "command", "waiting", "holding", "handover", "wait", "sleep", "texts"]
    for kind in layer:
        colour, half, legend = STYLE[kind]
        for span in spans:
            if kind_of(span) != kind:
                continue
            t0, t1 = span["ts"] / 1000, (span["ts"] + span["dur"]) / 1000
            if t1 < start or t0 > stop:
                continue
            y = row_of[span["tid"]]
            width = max(t1 - t0, (stop - start) / 2000)  # a short span stays visible
            going = span.get("args", {}).get("still going when the program ended")
            axes.add_patch(patches.Rectangle((t0, y - half), width, 2 * half, facecolor=colour,
                                             edgecolor="#555555" if kind != "life" else "none",
                                             linewidth=0.3, hatch="//" if going else None,
                                             label=legend if legend and kind not in drawn else None))
            drawn.add(kind)
            label = None
            if kind == "sleep" and (t1 - t0) > (stop - start) / 40:
                label = f"{span['args'].get('milliseconds')} ms"
            if kind == "command" and (t1 - t0) > (stop - start) / 60:
                label = span["name"]
            if label:
                axes.text(max(t0, start) + (stop - start) / 400, y + (0.25 if kind == "command" else 0),
                          label, fontsize=7, va="center", clip_on=True)

    # Each snapshot as a line through every thread: what each was doing then.
    first = True
    for span in spans:
        if kind_of(span) == "texts" and start <= span["ts"] / 1000 <= stop:
            mixed = not span.get("args", {}).get("all equal", True)
            axes.axvline(span["ts"] / 1000, color="#d9302c" if mixed else "#444444", linewidth=0.8,
                         linestyle="--", zorder=3, alpha=0.8,
                         label="snapshot (Exibir Dados sets the boxes)" if first else None)
            first = False

    # Arrows: who started whom, and to whom a leave handed the section.
    flows = {}
    for e in events:
        if e.get("ph") in ("s", "f") and e.get("tid") in row_of:
            flows.setdefault((e.get("cat"), e["id"]), {})[e["ph"]] = e
    for (category, _), pair in flows.items():
        if set(pair) != {"s", "f"}:
            continue
        a, b = pair["s"], pair["f"]
        ta, tb = a["ts"] / 1000, b["ts"] / 1000
        if max(ta, tb) < start or min(ta, tb) > stop:
            continue
        handover = category == "hand-over"
        axes.annotate("", xy=(tb, row_of[b["tid"]]), xytext=(ta, row_of[a["tid"]]),
                      arrowprops=dict(arrowstyle="->", color="#222222" if handover else "#888888",
                                      linewidth=1.0 if handover else 0.7,
                                      linestyle="-" if handover else ":"))
    if any(category == "hand-over" for category, _ in flows):
        axes.plot([], [], color="#222222", label="hand-over: a leave gives the section to the next holder")

    # Snapshots whose boxes show different ids.
    marked = False
    for e in events:
        if e.get("ph") == "i" and e.get("name", "").startswith("not all equal") and e.get("tid") in row_of:
            t = e["ts"] / 1000
            if start <= t <= stop:
                axes.plot(t, row_of[e["tid"]] + 0.55, marker="v", color="#d9302c", markersize=8,
                          label=None if marked else "snapshot with different ids in its boxes")
                axes.text(t, row_of[e["tid"]] + 0.75, " / ".join(sorted(set(e["args"]["texts"]))),
                          fontsize=7, ha="center", color="#d9302c", clip_on=True)
                marked = True
        if e.get("ph") == "i" and "events dropped" in e.get("name", "") and e.get("tid") in row_of:
            t = e["ts"] / 1000
            if start <= t <= stop:
                axes.plot(t, row_of[e["tid"]], marker="x", color="black")

    axes.set_yticks(range(len(rows)))
    axes.set_yticklabels([names[tid] for tid in reversed(rows)], fontsize=8)
    axes.set_ylim(-0.7, len(rows) - 0.1)
    axes.set_xlim(start, stop)
    axes.set_xlabel("ms since the program started")
    title = options.title or f"{meta.get('program', '?')} (pid {meta.get('pid', '?')})"
    if meta.get("dropped events"):
        title += f" — {meta['dropped events']} events dropped"
    axes.set_title(title, fontsize=10)
    axes.grid(axis="x", color="#dddddd", linewidth=0.5)
    axes.set_axisbelow(True)
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12 - 0.3 / max(len(rows), 1)),
                ncol=3, fontsize=7, frameon=False)
    figure.tight_layout()
    try:
        figure.savefig(options.picture)
    except OSError as error:
        sys.exit(f"trace_picture: cannot write {options.picture}: {error}")


if __name__ == "__main__":
    main()
