#!/usr/bin/env python3
"""scripts/bench.sh refuses a tree with uncommitted changes, and
scripts/bench_results.py keeps the last run of each CPU model: a goal met on
one and missed on another shows as missed.

Usage: bench_script_test.py <scripts directory>
"""
import os
import shutil
import subprocess
import sys
import tempfile

scripts = os.path.abspath(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)


DOCUMENT = "# Benchmarks\n\nintro\n\n<!-- results:begin -->\nold figures\n<!-- results:end -->\n\nafterword\n"


def run_block(commit, rows):
    table = "\n".join(f"| {what} | base | ours | {ratio} | {goal} | {met} |" for what, ratio, goal, met in rows)
    return (f"Run on today, commit {commit}.\n\n| what | baseline, same run | ours | ratio | goal | met |\n"
            f"|---|---|---|---|---|---|\n{table}\n\n### Details of {commit}\n\ntext\n")


def results(document, commit, rows, model, work):
    path = os.path.join(work, "BENCHMARKS.md")
    with open(path, "w") as f:
        f.write(document)
    run_path = os.path.join(work, "run.md")
    with open(run_path, "w") as f:
        f.write(run_block(commit, rows))
    result = run([sys.executable, os.path.join(scripts, "bench_results.py"), path, run_path, model], work)
    check(result.returncode == 0, f"bench_results.py failed: {result.stderr}")
    with open(path) as f:
        return f.read()


def goal_line(document, what):
    """The row of the goals table, which comes before every run's own rows."""
    return next((line for line in document.splitlines() if line.startswith(f"| {what} | ")), "")


def case_cpu_models():
    with tempfile.TemporaryDirectory() as work:
        doc = results(DOCUMENT, "aaa", [("pair", "1.2x", "≤ 2x", "yes"), ("report", "0.9x", "report", "—")],
                      "CPU A", work)
        check("old figures" not in doc and "intro" in doc and "afterword" in doc,
              "the section was not replaced in place")
        doc = results(doc, "bbb", [("pair", "2.5x", "≤ 2x", "no"), ("wake", "1.1x", "≤ 1.5x", "yes")],
                      "CPU B", work)
        check("Details of aaa" in doc and "Details of bbb" in doc, "a CPU model's run was lost")
        check(goal_line(doc, "pair").endswith("| no |"), f"met on A, missed on B: {goal_line(doc, 'pair')}")
        check("not measured" in goal_line(doc, "wake"), f"wake was not run on A: {goal_line(doc, 'wake')}")
        check(goal_line(doc, "report").endswith("| — |"), f"a report row: {goal_line(doc, 'report')}")
        # A second run on A replaces A's figures and keeps B's.
        doc = results(doc, "ccc", [("pair", "1.1x", "≤ 2x", "yes")], "CPU A", work)
        check("Details of aaa" not in doc and "Details of ccc" in doc and "Details of bbb" in doc,
              "the rerun on CPU A did not replace its own block alone")
        check(goal_line(doc, "pair").endswith("| no |"), "B's miss was forgotten on A's rerun")


def case_refuses_uncommitted():
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(scripts, "bench.sh"), os.path.join(tree, "scripts", "bench.sh"))
        # A stand-in set-up that marks getting past the check.
        with open(os.path.join(tree, "scripts", "setup.sh"), "w") as f:
            f.write("#!/usr/bin/env bash\necho past the check >&2\nexit 7\n")
        os.chmod(os.path.join(tree, "scripts", "setup.sh"), 0o755)
        with open(os.path.join(tree, "BENCHMARKS.md"), "w") as f:
            f.write(DOCUMENT)
        with open(os.path.join(tree, "layer.cpp"), "w") as f:
            f.write("int x;\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "start"]):
            run(git + args, tree)
        bench = ["bash", "scripts/bench.sh"]

        with open(os.path.join(tree, "BENCHMARKS.md"), "a") as f:
            f.write("edited\n")
        result = run(bench, tree)
        check(result.returncode == 7, f"a change to BENCHMARKS.md alone was refused: {result.stderr}")

        with open(os.path.join(tree, "layer.cpp"), "a") as f:
            f.write("int y;\n")
        result = run(bench, tree)
        check(result.returncode == 1 and "uncommitted changes" in result.stderr and "layer.cpp" in result.stderr
              and "past the check" not in result.stderr, f"a changed source was not refused: {result.stderr}")

        run(git + ["checkout", "-q", "layer.cpp"], tree)
        with open(os.path.join(tree, "new.cpp"), "w") as f:
            f.write("int z;\n")
        result = run(bench, tree)
        check(result.returncode == 1 and "new.cpp" in result.stderr, f"a new file was not refused: {result.stderr}")


case_cpu_models()
case_refuses_uncommitted()
if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("passed: bench.sh refuses uncommitted changes; each CPU model keeps its last run")
