#!/usr/bin/env python3
"""Puts one run of scripts/bench.sh into BENCHMARKS.md, beside the last run
of every other CPU model measured, and writes the table of goals over all of
them: a goal met on one CPU and missed on another shows as missed.

Usage: bench_results.py BENCHMARKS.md RUN.md "CPU MODEL"

Between the results markers the document holds the table of goals, then one
block per CPU model, each between markers of its own; a run replaces the
block of its model and keeps the others.
"""
import re
import sys

BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
BLOCK = re.compile(r"<!-- cpu: (.*?) -->\n(.*?)<!-- cpu end -->\n", re.S)
HEADER = "| what | baseline, same run | ours | ratio | goal | met |"


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def goal_rows(block):
    """(what, ours, ratio, goal, met) of each row of a run's table of results."""
    lines = block.splitlines()
    if HEADER not in lines:
        return []
    rows = []
    for line in lines[lines.index(HEADER) + 2:]:
        if not line.startswith("|"):
            break
        row = cells(line)
        if len(row) == 6:
            rows.append((row[0], row[2], row[3], row[4], row[5]))
    return rows


def verdict(mets):
    """One verdict over the CPUs: missed anywhere is missed."""
    if any(m.startswith("no") or m.startswith("failed") for m in mets):
        return "no"
    if mets and all(m.startswith("yes") for m in mets):
        return "yes"
    return "—"


def goals_table(blocks):
    models = [model for model, _ in blocks]
    order, goal, seen = [], {}, {}
    for model, block in blocks:
        for what, ours, ratio, target, met in goal_rows(block):
            if what not in goal:
                order.append(what)
                goal[what] = target
            figure = "; ".join(f for f in (ours, ratio) if f and f != "—")
            seen[(what, model)] = (figure, met)
    out = ["| what | goal | " + " | ".join(models) + " | met on every CPU |",
           "|---|---|" + "---|" * len(models) + "---|"]
    for what in order:
        row, mets = [], []
        for model in models:
            if (what, model) in seen:
                figure, met = seen[(what, model)]
                row.append(f"{figure}: {met}" if figure else met)
                mets.append(met)
            else:
                row.append("not measured")
        out.append(f"| {what} | {goal[what]} | " + " | ".join(row) + f" | {verdict(mets)} |")
    return "\n".join(out) + "\n"


def main():
    document_path, run_path, model = sys.argv[1:4]
    with open(document_path, encoding="utf-8") as f:
        document = f.read()
    with open(run_path, encoding="utf-8") as f:
        run = f.read()
    if BEGIN not in document or END not in document:
        sys.exit(f"bench_results: {document_path} has no results markers")
    head, rest = document.split(BEGIN, 1)
    old, tail = rest.split(END, 1)
    # The block of this model is replaced; a section written before blocks
    # existed describes a tree long gone and is dropped.
    blocks = [(m, b) for m, b in BLOCK.findall(old) if m != model]
    blocks.insert(0, (model, run if run.endswith("\n") else run + "\n"))
    parts = [BEGIN, "\n", "Goals over the last run on each CPU model measured (ours, the ratio, "
             "and whether the goal was met there); each run's figures follow.\n\n",
             goals_table(blocks), "\n"]
    for m, b in blocks:
        parts += [f"<!-- cpu: {m} -->\n", b, "<!-- cpu end -->\n"]
    with open(document_path, "w", encoding="utf-8") as f:
        f.write(head + "".join(parts) + END + tail)


if __name__ == "__main__":
    main()
