#!/usr/bin/python3
"""The replay page of a long controlled run: its size, and its time to first
draw in a headless Chromium (from the start of the navigation to the end of
the page's script: data parsed, picture drawn, first step shown), as a
median of several loads from disk.

Usage: bench/schedule_page_bench.py <TorvaneBug> <chromium> [--steps N] [--loads N]

Makes a TorvaneBug run of three writers with a snapshot every 5 s, cut at
the first input past N steps (10,000 by default), and its page.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "tests", "scripts"), os.path.join(here, "..", "tests", "trace")]
import schedule_page_test  # noqa: E402


def run(program, work, end_ms):
    inputs = "create@0 create@0 create@0 " + " ".join(f"show@{t}" for t in range(1000, end_ms, 5000))
    schedule, trace = os.path.join(work, "long.schedule"), os.path.join(work, "long.trace.json")
    env = dict(os.environ, THREAD_DEMOS_SCHEDULE="random:1", THREAD_DEMOS_SCHEDULE_OUT=schedule,
               THREAD_DEMOS_TRACE=trace, QT_QPA_PLATFORM="offscreen",
               THREAD_DEMOS_SCHEDULE_INPUTS=f"{inputs} esc@{end_ms}")
    subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    with open(schedule) as f:
        steps = sum(1 for line in f if line[:1].isdigit())
    return schedule, trace, steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("chromium")
    parser.add_argument("--steps", type=int, default=10000)
    parser.add_argument("--loads", type=int, default=7)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        end_ms = 1000
        while True:  # about 70 steps a second of virtual time: find the end that gives N
            schedule, trace, steps = run(options.program, work, end_ms)
            if steps >= options.steps:
                break
            end_ms = max(end_ms + 1000, int(end_ms * options.steps / max(steps, 1)))
        page = os.path.join(work, "long.html")
        subprocess.run([os.path.join(here, "..", "scripts", "schedule_page.py"), schedule, trace, page], check=True)
        size = os.path.getsize(page)
        times = []
        for _ in range(options.loads):
            browser = schedule_page_test.Page(options.chromium, page, work)
            try:
                times.append(float(browser.js("document.body.dataset.drawnMs")))
            finally:
                browser.close()
    print(f"steps {steps}\npage size {size} bytes ({size / 1e6:.2f} MB; goal under 2 MB)\n"
          f"time to first draw, median of {len(times)} loads: {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f}; goal under 1000 ms)")


if __name__ == "__main__":
    main()
