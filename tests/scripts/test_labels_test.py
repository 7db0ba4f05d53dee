#!/usr/bin/env python3
"""Every test of this build has a kind among its labels (unit, program,
window or package) and no label outside the known ones, so that
`ctest -L` and the quick preset select what they say.
Usage: test_labels_test.py <build dir>"""
import json
import subprocess
import sys

KINDS = {"unit", "program", "window", "package"}
KNOWN = KINDS | {"slow"}

listed = subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                        capture_output=True, text=True, check=True)
tests = json.loads(listed.stdout)["tests"]
problems = []
for test in tests:
    labels = set()
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels.update(prop["value"])
    if not labels & KINDS:
        problems.append("%s has no kind among its labels %s" % (test["name"], sorted(labels)))
    if labels - KNOWN:
        problems.append("%s has labels no one selects: %s" % (test["name"], sorted(labels - KNOWN)))
if len(tests) < 10:
    problems.append("only %d tests listed" % len(tests))
if problems:
    print("FAILED:\n  " + "\n  ".join(problems[:40]), file=sys.stderr)
    sys.exit(1)
print("passed: %d tests, each labelled with its kind" % len(tests))
