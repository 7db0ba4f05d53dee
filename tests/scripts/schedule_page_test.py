"""The picture by steps and the replay page, from real controlled runs.

  schedule_page_test.py steps <scripts> <explore.sh> <TorvaneBug>
  schedule_page_test.py browser <scripts> <explore.sh> <TorvaneBug> <Torvane> <chromium>

steps: a find of explore.sh, its picture by steps checked against its
schedule file, and every writer's colour read from the one table.
browser: the page in a headless Chromium, from a file, with no request
leaving it; and a Torvane page with ten equal members at every snapshot.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trace"))
import devtools  # noqa: E402


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def find(explore, program, work):
    """A mixed snapshot of TorvaneBug, found by explore.sh with every file."""
    out = os.path.join(work, "find")
    env = dict(os.environ, DEMOS_PROGRAM=program)
    result = subprocess.run(["bash", explore, "TorvaneBug", "--budget", "200", "--out", out], env=env,
                            capture_output=True, text=True, timeout=240)
    check(result.returncode == 1, f"explore.sh found nothing ({result.returncode}): {result.stderr}")
    names = [n[:-len(".schedule")] for n in os.listdir(out) if n.endswith(".schedule")]
    check(len(names) == 1, f"explore.sh kept {os.listdir(out)}")
    base = os.path.join(out, names[0])
    for suffix in (".trace.json", ".png", ".steps.png", ".html"):
        check(os.path.isfile(base + suffix), f"explore.sh wrote no {base + suffix}: {result.stderr}")
    return base


def schedule_lines(path):
    lines = {}
    snapshot = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"([0-9]+) @\S+ (\S+) (.*)", line)
            if match:
                lines[int(match.group(1))] = (match.group(2), match.group(3))
            if line.startswith("= command ") and snapshot is None:
                snapshot = (max(lines), line.split(" set ", 1)[1].split(";")[0].split(" "))
    return lines, snapshot


def case_steps(scripts, explore, torvanebug):
    sys.path.insert(0, scripts)
    import writer_colours
    with tempfile.TemporaryDirectory() as work:
        base = find(explore, torvanebug, work)
        layout_path = os.path.join(work, "layout.json")
        result = subprocess.run([os.path.join(scripts, "step_picture.py"), base + ".schedule", base + ".trace.json",
                                 os.path.join(work, "steps.png"), "--layout", layout_path],
                                capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, f"step_picture.py: {result.stderr}")
        with open(layout_path) as f:
            layout = json.load(f)
        lines, snapshot = schedule_lines(base + ".schedule")
        check(snapshot is not None, "the find has no snapshot line")
        check(layout["record"] == "SharedRecord", f"the record found is {layout['record']}")

        # A stamping step is one from which a writer goes on to write: its
        # start, or its return from a pause. The rows change colour there and
        # nowhere else, to that writer's id.
        stamping = re.compile(r"(starts|returns from Sleep\([0-9]+\)) in WriterThread")
        columns = [c for c in layout["columns"] if "step" in c]
        previous = [0] * 10
        changes = 0
        for c in columns:
            thread, what = lines[c["step"]]
            changed = [i for i in range(10) if c["members"][i] != previous[i]]
            if changed:
                changes += 1
                check(stamping.fullmatch(what), f"step {c['step']} ({thread} {what}) changed members {changed}")
                check(all(c["members"][i] == int(thread[1:]) for i in changed),
                      f"step {c['step']}: members {changed} are not {thread}'s id: {c['members']}")
            check(c["changed"] == bool(changed), f"step {c['step']} is marked changed={c['changed']}")
            check(c["colours"] == [writer_colours.colour(v - 1) if v >= 2 else writer_colours.NO_WRITER
                                   for v in c["members"]], f"step {c['step']}: colours {c['colours']}")
            check(c["ran colour"] == writer_colours.colour_of_name(thread), f"step {c['step']}: ran colour")
            previous = c["members"]
        check(changes >= 3, f"only {changes} columns change the record")
        shot = [c for c in columns if "snapshot" in c]
        check(shot and shot[0]["step"] == snapshot[0] and shot[0]["snapshot"] == snapshot[1],
              f"the snapshot column {shot[:1]} is not the schedule's {snapshot}")
        check(any("gap" in c for c in layout["columns"]), "no quiet stretch folded")

        # Input they cannot use is refused in one line, and nothing is written.
        not_schedule = os.path.join(work, "not.schedule")
        with open(not_schedule, "w") as f:
            f.write("steps\n1 @0.050 ui starts\n")
        other = os.path.join(work, "other.json")
        with open(other, "w") as f:
            json.dump({"otherData": {"program": "Quillet"}, "traceEvents": []}, f)
        refused = [  # schedule, trace, what the line says
            (os.path.join(work, "none.schedule"), base + ".trace.json", "cannot read"),
            (not_schedule, base + ".trace.json", "not a schedule file"),
            (base + ".schedule", other, "is not a trace of TorvaneBug"),
            (base + ".schedule", not_schedule, "cannot read"),
        ]
        for script in ("step_picture.py", "schedule_page.py"):
            for schedule, trace, why in refused:
                made = os.path.join(work, "made." + ("png" if script == "step_picture.py" else "html"))
                result = subprocess.run([os.path.join(scripts, script), schedule, trace, made],
                                        capture_output=True, text=True, timeout=120)
                check(result.returncode != 0 and why in result.stderr and "Traceback" not in result.stderr
                      and not os.path.exists(made), f"{script} {schedule} {trace}: {result.returncode} {result.stderr!r}")

        # The clock picture and the page take the same colours from the table.
        clock = os.path.join(work, "clock.json")
        result = subprocess.run([os.path.join(scripts, "trace_picture.py"), base + ".trace.json",
                                 os.path.join(work, "clock.png"), "--layout", clock],
                                capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, f"trace_picture.py: {result.stderr}")
        with open(clock) as f:
            writers = json.load(f)["writers"]
        for name, colour in writers.items():
            number = int(re.search(r"id ([0-9]+)", name).group(1)) - 1
            check(colour == writer_colours.colour(number), f"the clock picture gives {name} {colour}")
        with open(base + ".html", encoding="utf-8") as f:
            page = f.read()
        data = json.loads(re.search(r'<script type="application/json" id="run">(.*?)</script>', page, re.S).group(1))
        check(data["colours"] == {"writers": writer_colours.WRITERS, "none": writer_colours.NO_WRITER},
              f"the page's colours {data['colours']}")
        check(all(s["colour"] == writer_colours.colour_of_name(s["thread"]) for s in data["steps"]),
              "a step of the page in another colour than its thread's")
    print("passed: the picture by steps changes colour only at stampings, to the stamping writer's, and shows "
          "the schedule's snapshot; the clock picture and the page take the table's colours")


class Page:
    """A page opened from disk in a headless Chromium; every request seen."""

    def __init__(self, chromium, path, work):
        import signal
        self.signal = signal
        profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=work)
        self.log = open(os.path.join(profile, "chromium.log"), "w")
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.browser = subprocess.Popen([chromium, *flags, "about:blank"], stdout=self.log, stderr=self.log,
                                        start_new_session=True)
        port_file = os.path.join(profile, "DevToolsActivePort")

        def port():
            if self.browser.poll() is not None:
                raise OSError(f"chromium ended with {self.browser.returncode}")
            try:
                with open(port_file) as f:
                    return f.readline().strip()
            except FileNotFoundError:
                return None

        import urllib.request
        port = devtools.wait_for(60, "chromium's debugging port", port)
        request = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=60) as answer:
            target = json.load(answer)
        self.connection = devtools.Socket(target["webSocketDebuggerUrl"], 60)
        self.requests = []
        original = self.connection.message

        def message():
            reply = original()
            if reply.get("method") == "Network.requestWillBeSent":
                self.requests.append(reply["params"]["request"]["url"])
            return reply

        self.connection.message = message
        self.connection.call("Network.enable")
        self.connection.call("Page.enable")
        # A headless page has no focus of its own: keys reach it once it does.
        self.connection.call("Emulation.setFocusEmulationEnabled", enabled=True)
        self.connection.call("Page.bringToFront")
        self.url = "file://" + os.path.abspath(path)
        self.connection.call("Page.navigate", url=self.url)
        devtools.wait_for(30, "the page to draw", lambda: self.js("document.body && document.body.dataset.ready"))

    def js(self, expression):
        reply = self.connection.call("Runtime.evaluate", expression=expression, returnByValue=True)
        result = reply.get("result", {})
        if "exceptionDetails" in result:
            fail(f"{expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def key(self, key, code):
        for kind in ("rawKeyDown", "keyUp"):  # a key that types nothing
            self.connection.call("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                                 windowsVirtualKeyCode=code, nativeVirtualKeyCode=code)

    def close(self):
        self.connection.close()
        os.killpg(self.browser.pid, self.signal.SIGKILL)
        self.browser.wait()
        self.log.close()


STATE = """(() => ({
  slider: Number(document.getElementById('slider').value),
  now: document.getElementById('now').textContent,
  members: [...document.querySelectorAll('#members .cell')].map(c => c.firstChild.textContent),
  boxes: [...document.querySelectorAll('#boxes .cell')].map(c => c.firstChild.textContent),
}))()"""


def case_browser(scripts, explore, torvanebug, torvane, chromium):
    with tempfile.TemporaryDirectory() as work:
        base = find(explore, torvanebug, work)
        lines, snapshot = schedule_lines(base + ".schedule")
        page = Page(chromium, base + ".html", work)
        try:
            check(all(url == page.url or url.startswith("data:") for url in page.requests),
                  f"requests left the page: {page.requests}")
            count = len(lines)
            check(page.js("Number(document.getElementById('slider').max)") == count - 1, "the slider's range")
            # Every position of the slider shows its own step.
            reached = page.js("""(() => { const s = document.getElementById('slider'); const out = [];
              for (let i = 0; i <= Number(s.max); ++i) { s.value = String(i); s.dispatchEvent(new Event('input'));
                out.push(document.getElementById('now').textContent.match(/^Step ([0-9]+) /)[1]); }
              return out; })()""")
            check([int(n) for n in reached] == sorted(lines), "the slider does not reach every step in order")
            # At the snapshot's step: the schedule's = line, in the members and the boxes.
            at = sorted(lines).index(snapshot[0])
            page.js(f"(() => {{ const s = document.getElementById('slider'); s.value = '{at}';"
                    " s.dispatchEvent(new Event('input')); })()")
            state = page.js(STATE)
            check(state["members"] == snapshot[1] and state["boxes"] == snapshot[1],
                  f"at the snapshot: members {state['members']}, boxes {state['boxes']}, the file {snapshot[1]}")
            # The keys move one step, from the page (not the slider) focused.
            page.js("document.activeElement.blur()")
            page.key("ArrowRight", 39)
            check(page.js(STATE)["slider"] == at + 1, "→ did not move one step on")
            page.key("ArrowLeft", 37)
            page.key("ArrowLeft", 37)
            check(page.js(STATE)["slider"] == at - 1, "← did not move one step back")
            # A step with no record change still says who ran, as the live region reads it.
            quiet = page.js("""(() => { const run = JSON.parse(document.getElementById('run').textContent);
              return run.steps.findIndex(s => !s.changed && s.thread !== 'ui'); })()""")
            page.js(f"(() => {{ const s = document.getElementById('slider'); s.value = '{quiet}';"
                    " s.dispatchEvent(new Event('input')); })()")
            state = page.js(STATE)
            thread, what = lines[sorted(lines)[quiet]]
            check(f"{thread} {what}" in state["now"] and "did not change" in state["now"],
                  f"a quiet step reads {state['now']!r}")
            check(page.js("document.getElementById('now').getAttribute('aria-live')") == "polite",
                  "the current step is not a live region")
            check(all(url == page.url or url.startswith("data:") for url in page.requests),
                  f"requests left the page: {page.requests}")
        finally:
            page.close()

        # Torvane: every snapshot whole, in the members and in the boxes.
        schedule, trace, html_path = (os.path.join(work, n) for n in ("t.schedule", "t.trace.json", "t.html"))
        env = dict(os.environ, THREAD_DEMOS_SCHEDULE="pct:1", THREAD_DEMOS_SCHEDULE_OUT=schedule,
                   THREAD_DEMOS_TRACE=trace, QT_QPA_PLATFORM="offscreen",
                   THREAD_DEMOS_SCHEDULE_INPUTS="create@0 create@0 show@500 show@1000 show@1500")
        result = subprocess.run([torvane], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
        check(result.returncode == 0, f"Torvane: {result.stderr}")
        result = subprocess.run([os.path.join(scripts, "schedule_page.py"), schedule, trace, html_path],
                                capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, f"schedule_page.py: {result.stderr}")
        page = Page(chromium, html_path, work)
        try:
            shots = page.js("""(() => { const run = JSON.parse(document.getElementById('run').textContent);
              const s = document.getElementById('slider'); const out = [];
              run.steps.forEach((step, i) => { if (!step.snapshot) return; s.value = String(i);
                s.dispatchEvent(new Event('input'));
                for (const where of ['#members', '#boxes'])
                  out.push([...document.querySelectorAll(where + ' .cell')].map(c => c.firstChild.textContent)); });
              return out; })()""")
            check(len(shots) == 2 * 3, f"{len(shots) // 2} snapshots in Torvane's page")
            for shown in shots:
                check(len(shown) == 10 and len(set(shown)) == 1, f"a Torvane snapshot shows {shown}")
        finally:
            page.close()
    print("passed: the page loads from a file with no request, the slider reaches every step, the snapshot shows "
          "the schedule's boxes, the keys move one step, a quiet step says who ran; Torvane's snapshots are whole")


def main():
    cases = {"steps": case_steps, "browser": case_browser}
    if len(sys.argv) < 2 or sys.argv[1] not in cases:
        fail("usage: schedule_page_test.py steps|browser <arguments>")
    cases[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
