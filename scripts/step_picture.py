#!/usr/bin/python3
"""Draws a controlled run as a PNG whose axis is its steps, not the clock:
one column for each step that changes the shared record or takes a snapshot
(Quillet: that ends a thread, or wakes it the last time before, which
decides the order of ends), a stretch of more than five steps where
nothing changes folded into one marked gap between them, a row showing which thread ran, and for the
dialogs a row for each member of the shared record in the colour of the
writer whose id it holds; a snapshot's column carries the ten texts it
copied. For Quillet, a row for each thread, its end marked with its place
in the order of ends.

Usage: scripts/step_picture.py <schedule> <replay's trace.json> <picture.png> [--title TEXT]

The trace is that of the schedule's replay (THREAD_DEMOS_SCHEDULE=replay:FILE
with THREAD_DEMOS_TRACE): it holds what each step left in the record.
Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import json
import os
import sys

_here = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [_here, os.path.join(_here, "..", "share", "thread-demos")]
import our_files  # noqa: E402
import schedule_steps  # noqa: E402
import writer_colours  # noqa: E402
from words import _  # noqa: E402

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.patches as patches
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("step_picture: " + _("needs matplotlib (apt-get install python3-matplotlib, or scripts/setup.sh test)"))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("schedule")
    parser.add_argument("trace")
    parser.add_argument("picture")
    parser.add_argument("--title")
    parser.add_argument("--layout", help=argparse.SUPPRESS)  # for tests: what each column shows
    return parser.parse_args()


def ordinal(n):
    # TRANSLATORS: a thread's place in the order of ends, drawn on its last column.
    return {1: _("1st"), 2: _("2nd"), 3: _("3rd")}.get(n) or _("{n}th").format(n=n)


def main():
    options = parse_arguments()
    our_files.check_or_exit("step_picture", options.picture, "picture")
    try:
        run = schedule_steps.model(options.schedule, options.trace)
    except schedule_steps.Bad as error:
        sys.exit(f"step_picture: {error}")
    steps = run["steps"]
    if not steps:
        sys.exit("step_picture: " + _("{schedule} has no steps").format(schedule=options.schedule))
    cols = schedule_steps.columns(steps)
    has_record = run["record"] is not None and steps[0]["members"]
    threads = sorted({s["thread"] for s in steps},
                     key=lambda t: (writer_colours.number_of_name(t) is not None, writer_colours.number_of_name(t) or 0, t))
    if has_record:
        row_names = [_("ran")] + [_("member {number}").format(number=i + 1)
                                  for i in range(len(steps[0]["members"]))]
    else:
        row_names = [_("ran")] + threads
    n_rows = len(row_names)
    width = max(8.0, min(40.0, 0.3 * len(cols) + 2.5))
    figure, axes = plt.subplots(figsize=(width, 1.4 + 0.32 * n_rows + (1.2 if has_record else 0)), dpi=110)
    layout = []
    ends = 0
    for x, (kind, what) in enumerate(cols):
        top = n_rows - 1
        if kind == "gap":
            axes.add_patch(patches.Rectangle((x, -0.5), 1, n_rows, facecolor="#f4f4f4", hatch="///",
                                             edgecolor="#bbbbbb", linewidth=0))
            axes.text(x + 0.5, n_rows / 2 - 0.5, _("{count} steps,\nno change").format(count=len(what)), rotation=90, ha="center",
                      va="center", fontsize=6, color="#555555")
            layout.append({"gap": [what[0]["step"], what[-1]["step"]]})
            continue
        s = what
        axes.add_patch(patches.Rectangle((x, top - 0.5), 1, 1, facecolor=s["colour"], edgecolor="white",
                                         linewidth=0.5))
        column = {"step": s["step"], "ran": s["thread"], "ran colour": s["colour"], "changed": s["changed"]}
        if has_record:
            colours = [schedule_steps.member_colour(v) for v in s["members"]]
            for i, colour in enumerate(colours):
                axes.add_patch(patches.Rectangle((x, top - 1 - i - 0.5), 1, 1, facecolor=colour,
                                                 edgecolor="white", linewidth=0.5))
            column["members"] = s["members"]
            column["colours"] = colours
        else:
            row = top - 1 - threads.index(s["thread"])
            axes.add_patch(patches.Rectangle((x, row - 0.5), 1, 1, facecolor=s["colour"], edgecolor="white"))
            if s["what"].startswith("ends with exit code"):
                ends += 1
                axes.text(x + 0.5, row, ordinal(ends), ha="center", va="center", fontsize=6, color="black",
                          fontweight="bold")
                column["end"] = ends
            elif s.get("decides"):
                axes.text(x + 0.5, row, _("wakes"), ha="center", va="center", fontsize=6, color="black")
                column["decides"] = True
        if "snapshot" in s:
            shot = s["snapshot"]
            axes.add_patch(patches.Rectangle((x, -0.5), 1, n_rows, fill=False, linewidth=1.6,
                                             edgecolor="#444444" if shot["all equal"] else "#d9302c"))
            axes.text(x + 0.5, n_rows - 0.3, _("snapshot") + "\n" + "\n".join(shot["texts"]), ha="center", va="bottom",
                      fontsize=6, color="#444444" if shot["all equal"] else "#d9302c")
            column["snapshot"] = shot["texts"]
        layout.append(column)
    axes.set_xlim(0, len(cols))
    axes.set_ylim(-0.5, n_rows + (3.2 if has_record else 0.5))
    axes.set_yticks(range(n_rows))
    axes.set_yticklabels(list(reversed(row_names)), fontsize=7)
    ticks = [(x, what["step"]) for x, (kind, what) in enumerate(cols) if kind == "step"]
    axes.set_xticks([x + 0.5 for x, _ in ticks])
    axes.set_xticklabels([str(step) for _, step in ticks], fontsize=5, rotation=90)
    axes.set_xlabel(_("step of the schedule (a hatched column: steps folded where nothing changed)"), fontsize=7)
    for side in ("top", "right"):
        axes.spines[side].set_visible(False)
    legend = [patches.Patch(facecolor=writer_colours.colour_of_name(t), label=t) for t in threads
              if writer_colours.number_of_name(t)]
    if has_record:
        legend.append(patches.Patch(facecolor=writer_colours.NO_WRITER, label=_("no writer's id")))
    axes.legend(handles=legend, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=7, frameon=False)
    axes.set_title(options.title or _("{program}, by steps").format(program=run["program"]), fontsize=9)
    figure.tight_layout()
    try:
        our_files.save("step_picture", options.picture, "picture",
                       lambda scratch: figure.savefig(scratch, format="png",
                                                      metadata=our_files.png_metadata("picture by steps")))
    except (OSError, ValueError) as error:
        sys.exit("step_picture: " + _("cannot write {picture}: {error}").format(picture=options.picture, error=error))
    if options.layout:
        with open(options.layout, "w") as f:
            json.dump({"columns": layout, "record": run["record"]}, f)


if __name__ == "__main__":
    main()
