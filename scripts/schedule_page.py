#!/usr/bin/python3
"""Writes one self-contained HTML page that replays a controlled run step by
step in any current browser, from disk, with nothing to install and no
request leaving the page: the schedule's header, the picture by steps, and a
slider (or the keys Left and Right) that moves through the steps, showing at
each who ran and what it did, the shared record's members in their writers'
colours, and the boxes as the dialog showed them at the last snapshot.

Usage: scripts/schedule_page.py <schedule> <replay's trace.json> <page.html>
       [--picture FILE] [--title TEXT]

--picture names the clock picture to link beside the trace (a path
relative to the page, as written).
"""

import argparse
import html
import json
import os
import sys

_here = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [_here, os.path.join(_here, "..", "share", "thread-demos")]
import our_files  # noqa: E402
import schedule_steps  # noqa: E402
import writer_colours  # noqa: E402
from words import _  # noqa: E402

STYLE = """
body { font: 15px/1.4 system-ui, sans-serif; margin: 1.2em; color: #222; max-width: 1200px; }
h1 { font-size: 1.3em; margin: 0 0 .4em; }
table.header td { padding: 0 .8em 0 0; font-family: monospace; }
#picture { max-width: 100%; height: auto; border: 1px solid #ccc; display: block; margin: .6em 0; }
#controls { display: flex; gap: .8em; align-items: center; margin: .6em 0; }
#slider { flex: 1; }
#now { font-size: 1.1em; min-height: 3em; padding: .4em; background: #f6f6f6; border-left: 4px solid #888; }
.cells { display: flex; gap: 4px; flex-wrap: wrap; margin: .3em 0 .8em; }
.cell { min-width: 5.2em; text-align: center; padding: .25em .2em; border-radius: 3px; font-family: monospace; }
.cell small { display: block; font-family: system-ui, sans-serif; font-size: .75em; }
.box { border: 1px solid #777; background: #fff; }
.mixed { color: #d9302c; font-weight: bold; }
button:focus, input:focus { outline: 3px solid #1f77b4; }
"""

SCRIPT = r"""
(function () {
  const run = JSON.parse(document.getElementById('run').textContent);
  const steps = run.steps, records = run.records, colours = run.colours, words = run.words;
  // A sentence of the page's words with its {names} filled in.
  function say(key, values) { return words[key].replace(/\{(\w+)\}/g, (_, name) => String(values[name])); }
  const slider = document.getElementById('slider');
  const now = document.getElementById('now');
  const members = document.getElementById('members');
  const boxes = document.getElementById('boxes');
  const boxesNote = document.getElementById('boxes-note');
  const canvas = document.getElementById('picture');
  slider.max = String(steps.length - 1);

  function ink(colour) {
    const n = parseInt(colour.slice(1), 16);
    const light = (0.299 * (n >> 16) + 0.587 * ((n >> 8) & 255) + 0.114 * (n & 255)) / 255;
    return light > 0.55 ? '#000' : '#fff';
  }
  function memberColour(value) { return value >= 2 ? colours.writers[(value - 2) % colours.writers.length] : colours.none; }
  function cell(text, small, colour, cls) {
    const d = document.createElement('div');
    d.className = 'cell ' + (cls || '');
    d.style.background = colour; d.style.color = ink(colour);
    d.textContent = text;
    if (small) { const s = document.createElement('small'); s.textContent = small; d.appendChild(s); }
    return d;
  }
  // The last snapshot at or before each step.
  const shotAt = []; let last = -1;
  steps.forEach((s, i) => { if (s.snapshot) last = i; shotAt.push(last); });

  // The picture by steps: one column per column of run.columns.
  const rows = 1 + (records.length ? records[0].length : 0);
  // Columns narrow with their number, so that a long run stays one canvas.
  const cw = Math.max(1, Math.min(12, Math.floor(16000 / Math.max(1, run.columns.length)))), ch = 14, top = 18, left = 80;
  canvas.width = left + run.columns.length * cw + 10; canvas.height = top + rows * ch + 18;
  const g = canvas.getContext('2d');
  function draw(current) {
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.font = '10px sans-serif'; g.fillStyle = '#222';
    g.fillText(words.ran, 4, top + ch - 3);
    for (let r = 1; r < rows; ++r) g.fillText(say('member', {number: r}), 4, top + (r + 1) * ch - 3);
    run.columns.forEach((c, x) => {
      const px = left + x * cw;
      if (c.gap) {
        g.fillStyle = '#eeeeee'; g.fillRect(px, top, cw - 1, rows * ch);
        g.fillStyle = '#777'; g.fillText('\u22ef', px + 2, top + rows * ch / 2);
        if (current >= c.gap[0] && current <= c.gap[1]) { g.strokeStyle = '#000'; g.lineWidth = 2; g.strokeRect(px, top - 2, cw - 1, rows * ch + 4); }
        return;
      }
      const s = steps[c.i];
      g.fillStyle = s.colour; g.fillRect(px, top, cw - 1, ch - 1);
      const record = records[s.record] || [];
      record.forEach((v, r) => { g.fillStyle = memberColour(v); g.fillRect(px, top + (r + 1) * ch, cw - 1, ch - 1); });
      if (s.snapshot) { g.strokeStyle = s.snapshot.equal ? '#444' : '#d9302c'; g.lineWidth = 2; g.strokeRect(px, top, cw - 1, rows * ch); }
      if (c.i === current) { g.fillStyle = '#000'; g.fillRect(px, top - 8, cw - 1, 5); }
    });
  }
  const columnOf = [];
  run.columns.forEach((c, x) => {
    if (c.gap) for (let i = c.gap[0]; i <= c.gap[1]; ++i) columnOf[i] = x; else columnOf[c.i] = x;
  });
  canvas.addEventListener('click', (event) => {
    const rect = canvas.getBoundingClientRect();
    const x = Math.floor(((event.clientX - rect.left) * canvas.width / rect.width - left) / cw);
    const c = run.columns[x];
    if (c) show(c.gap ? c.gap[0] : c.i);
  });

  function show(i) {
    i = Math.max(0, Math.min(steps.length - 1, i));
    slider.value = String(i);
    const s = steps[i];
    slider.setAttribute('aria-valuetext', say('stepShort', {step: s.step, thread: s.thread, what: s.what}));
    now.textContent = say(s.changed ? 'stepChanged' : 'stepUnchanged',
        {step: s.step, last: steps[steps.length - 1].step, at: s.at, thread: s.thread, what: s.what});
    now.style.borderLeftColor = s.colour;
    members.replaceChildren();
    (records[s.record] || []).forEach((v, m) =>
      members.appendChild(cell(String(v), say(v >= 2 ? 'memberOf' : 'member', {number: m + 1, thread: 't' + v}),
                               memberColour(v))));
    boxes.replaceChildren();
    const at = shotAt[i];
    if (at < 0) { boxesNote.textContent = words.noSnapshot; }
    else {
      const shot = steps[at].snapshot;
      boxesNote.textContent = say(shot.equal ? 'boxesEqual' : 'boxesMixed', {step: steps[at].step});
      boxesNote.className = shot.equal ? '' : 'mixed';
      shot.texts.forEach((t, b) => boxes.appendChild(cell(t, say('box', {number: b + 1}), '#ffffff', 'box')));
    }
    draw(i);
  }
  slider.addEventListener('input', () => show(Number(slider.value)));
  document.getElementById('back').addEventListener('click', () => show(Number(slider.value) - 1));
  document.getElementById('forward').addEventListener('click', () => show(Number(slider.value) + 1));
  document.addEventListener('keydown', (event) => {
    if (event.target === slider || event.altKey || event.ctrlKey || event.metaKey) return; // the slider moves itself
    if (event.key === 'ArrowLeft') { show(Number(slider.value) - 1); event.preventDefault(); }
    if (event.key === 'ArrowRight') { show(Number(slider.value) + 1); event.preventDefault(); }
  });
  const first = steps.findIndex(s => s.snapshot);
  show(first >= 0 ? first : 0);
  document.body.dataset.drawnMs = String(performance.now()); // for the benchmark: loaded, drawn, shown
  document.body.dataset.ready = 'yes';
})();
"""


def page_data(run):
    records, index = [], {}
    steps = []
    for s in run["steps"]:
        key = tuple(s["members"])
        if key not in index:
            index[key] = len(records)
            records.append(s["members"])
        step = {"step": s["step"], "at": s["at"], "thread": s["thread"], "what": s["what"], "colour": s["colour"],
                "record": index[key], "changed": s["changed"]}
        if "snapshot" in s:
            step["snapshot"] = {"texts": s["snapshot"]["texts"], "equal": s["snapshot"]["all equal"]}
        steps.append(step)
    position = {id(s): i for i, s in enumerate(run["steps"])}
    columns = []
    for kind, what in schedule_steps.columns(run["steps"]):
        if kind == "gap":
            columns.append({"gap": [position[id(what[0])], position[id(what[-1])]]})
        else:
            columns.append({"i": position[id(what)]})
    return {"steps": steps, "records": records, "columns": columns,
            "colours": {"writers": writer_colours.WRITERS, "none": writer_colours.NO_WRITER}, "words": page_words()}


def page_words():
    """The words the page's script writes, {names} filled in there."""
    return {
        "ran": _("ran"),
        "member": _("member {number}"),
        "memberOf": _("member {number}, {thread}"),
        "box": _("box {number}"),
        # TRANSLATORS: {what} is the schedule file's own words for the step, which stay in English.
        "stepShort": _("step {step}: {thread} {what}"),
        "stepChanged": _("Step {step} of {last}, at {at} ms: {thread} {what}. It changed the record."),
        "stepUnchanged": _("Step {step} of {last}, at {at} ms: {thread} {what}. The record did not change."),
        "noSnapshot": _("No snapshot yet at this step."),
        "boxesEqual": _("The boxes as the snapshot of step {step} showed them: all equal."),
        "boxesMixed": _("The boxes as the snapshot of step {step} showed them: not all equal."),
    }


def embedded(data):
    # Inside <script>, "</" would end it: JSON allows "<" escaped.
    return json.dumps(data, ensure_ascii=False, separators=(",", ":")).replace("<", "\\u003c")


def write_page(run, path, title, links):
    e = html.escape
    header = "".join(f"<tr><td>{e(k)}</td><td>{e(v)}</td></tr>" for k, v in run["header"])
    header += "".join(f"<tr><td>input</td><td>{e(i)}</td></tr>" for i in run["inputs"])  # the file's own words
    linked = " · ".join(f'<a href="{e(href)}">{e(text)}</a>' for text, href in links)
    record = run["record"] or _("none found")
    # TRANSLATORS: the page's language as HTML names it.
    language = _("en")
    # Into attributes in double quotes: an apostrophe stays as it is.
    words = {key: e(value, quote=False).replace('"', "&quot;") for key, value in {
        "header": _("the schedule's header"),
        "record": _("Shared record: {record}.").format(record=record),
        "picture": _("The run by steps: which thread ran, and each member of the record in the colour of its writer. "
                     "Click a column to go to its step."),
        "previous": _("previous step"), "step": _("step"), "next": _("next step"),
        "members": _("the record's members"), "boxes": _("the ten boxes"),
        "recordAfter": _("The record after this step"), "dialogBoxes": _("The dialog's boxes"),
    }.items()}
    keys = e(_("Keys: {left} and {right} move one step (with the slider focused, Home and End go to the ends)."))
    keys = keys.format(left="&larr;", right="&rarr;")
    text = f"""<!DOCTYPE html>
<html lang="{e(language)}">
<head>
<meta charset="utf-8">
{our_files.PAGE_LINE}
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{e(title)}</title>
<style>{STYLE}</style>
</head>
<body>
<main>
<h1>{e(title)}</h1>
<table class="header" aria-label="{words["header"]}">{header}</table>
<p>{words["record"]} {linked}</p>
<canvas id="picture" role="img" aria-label="{words["picture"]}"></canvas>
<div id="controls">
<button id="back" type="button" aria-label="{words["previous"]}">&larr;</button>
<input id="slider" type="range" min="0" max="0" step="1" value="0" aria-label="{words["step"]}" aria-controls="now">
<button id="forward" type="button" aria-label="{words["next"]}">&rarr;</button>
</div>
<p><small>{keys}</small></p>
<div id="now" role="status" aria-live="polite" aria-atomic="true"></div>
<h2>{words["recordAfter"]}</h2>
<div id="members" class="cells" role="list" aria-label="{words["members"]}"></div>
<h2>{words["dialogBoxes"]}</h2>
<p id="boxes-note" aria-live="polite"></p>
<div id="boxes" class="cells" aria-label="{words["boxes"]}"></div>
</main>
<script type="application/json" id="run">{embedded(page_data(run))}</script>
<script>{SCRIPT}</script>
</body>
</html>
"""

    def fill(scratch):
        with open(scratch, "w", encoding="utf-8") as f:
            f.write(text)

    return our_files.save("schedule_page", path, "page", fill)


def main():
    if sys.argv[1:2] == ["--check"] and len(sys.argv) == 3:
        # Before a run that ends in a page: can the page go there?
        our_files.check_or_exit("schedule_page", sys.argv[2], "page")
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("schedule")
    parser.add_argument("trace")
    parser.add_argument("page")
    parser.add_argument("--picture", help="the clock picture, linked from the page")
    parser.add_argument("--title")
    parser.add_argument("--print-where", action="store_true", help="print the path the page is at")
    options = parser.parse_args()
    our_files.check_or_exit("schedule_page", options.page, "page")
    try:
        run = schedule_steps.model(options.schedule, options.trace)
    except schedule_steps.Bad as error:
        sys.exit(f"schedule_page: {error}")
    if not run["steps"]:
        sys.exit("schedule_page: " + _("{schedule} has no steps").format(schedule=options.schedule))
    page_folder = os.path.dirname(os.path.abspath(options.page))
    links = [(_("the schedule file"), os.path.relpath(os.path.abspath(options.schedule), page_folder)),
             (_("the trace (Perfetto, DevTools, speedscope)"),
              os.path.relpath(os.path.abspath(options.trace), page_folder))]
    if options.picture:
        links.insert(0, (_("the picture on the clock"), options.picture))
    title = options.title or _("{program}, a schedule step by step").format(program=run["program"])
    try:
        placed = write_page(run, options.page, title, links)
    except OSError as error:
        sys.exit("schedule_page: " + _("cannot write {page}: {error}").format(page=options.page, error=error))
    if options.print_where:
        print(placed)


if __name__ == "__main__":
    main()
