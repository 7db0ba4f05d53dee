"""What Perfetto's and Chrome DevTools' importers need of a trace of ours
before they draw it as we mean it. problems(data) lists each rule a trace
(the parsed JSON) breaks, as (rule, what) pairs; an empty list is a pass.

- flow binds: DevTools binds a flow event ("s"/"f") only to a slice with the
  same ts, pid, tid and cat; without one the arrow is not drawn.
- flow ends agree: Perfetto pairs version-1 flow events on id, cat and name,
  so each id has one "s" and one "f" that share them.
- nesting: slices of one thread nest; one that spills out of its parent is
  cut or misdrawn.
- thread named: every thread with events has a thread_name, the process a
  process_name.
- ended is ended: a thread whose end is in the trace is not drawn as still
  running, and one drawn as running has no end.
- meets, not overlaps: a viewer adds ts and dur in double arithmetic
  (speedscope nests a slice that begins inside another): a slice that ends
  where another of its thread begins ends at or before it in doubles, and
  one that ends with its parent ends at or before the parent.
- metadata: Perfetto reads "metadata" only, so it says what otherData says.
- state shown: a trace that is not complete shows why in every viewer, as a
  global instant at 0 named after its state.
"""

RULES = ("flow binds", "flow ends agree", "nesting", "meets, not overlaps", "thread named", "ended is ended",
         "metadata", "state shown")


def ns(value):
    """A timestamp as written (microseconds, three decimals) in whole ns."""
    return round(value * 1000)


def problems(data):
    found = []
    events = data.get("traceEvents", [])
    slices = [e for e in events if e.get("ph") == "X"]

    at = {(ns(e["ts"]), e["pid"], e["tid"], e.get("cat")) for e in slices}
    flows = {}
    for e in events:
        if e.get("ph") in ("s", "f"):
            if (ns(e["ts"]), e["pid"], e["tid"], e.get("cat")) not in at:
                found.append(("flow binds", f"no {e.get('cat')} slice at ts {e['ts']} on tid {e['tid']} for {e}"))
            flows.setdefault(e["id"], []).append(e)
    for flow_id, ends in flows.items():
        phases = sorted(e["ph"] for e in ends)
        keys = {(e.get("cat"), e.get("name")) for e in ends}
        if phases != ["f", "s"] or len(keys) != 1:
            found.append(("flow ends agree", f"flow {flow_id}: {ends}"))

    by_thread = {}
    for e in slices:
        by_thread.setdefault((e["pid"], e["tid"]), []).append(e)
    for track, track_slices in by_thread.items():
        stack = []
        for e in sorted(track_slices, key=lambda e: (ns(e["ts"]), -ns(e["dur"]))):
            begin, end = ns(e["ts"]), ns(e["ts"]) + ns(e["dur"])
            while stack and stack[-1][1] <= begin:
                stack.pop()
            if stack and end > stack[-1][1]:
                found.append(("nesting", f"{e['name']!r} on tid {track[1]} spills out of {stack[-1][2]!r}"))
                continue
            stack.append((begin, end, e["name"]))

    # The values as JSON.parse and float() read them: both give the double
    # nearest to the text, and + rounds the same in both.
    for track, track_slices in by_thread.items():
        starts, ends = {}, {}
        for e in track_slices:
            starts.setdefault(ns(e["ts"]), []).append(e)
            ends.setdefault(ns(e["ts"]) + ns(e["dur"]), []).append(e)
        for at, ending in ends.items():
            for e in ending:
                end = e["ts"] + e["dur"]
                later = [b for b in starts.get(at, []) if b is not e and b["ts"] < end]
                if later:
                    found.append(("meets, not overlaps", f"{e['name']!r} on tid {track[1]} ends at {end!r} in "
                                                         f"doubles, after {later[0]['name']!r} begins at "
                                                         f"{later[0]['ts']!r}"))
                inner = [b for b in ending if ns(b["ts"]) > ns(e["ts"]) and b["ts"] + b["dur"] > end]
                if inner:
                    found.append(("meets, not overlaps", f"{inner[0]['name']!r} on tid {track[1]} ends after "
                                                         f"{e['name']!r}, its parent, in doubles"))

    named = {e["tid"] for e in events if e.get("ph") == "M" and e.get("name") == "thread_name"}
    on_threads = {e["tid"] for e in events if e.get("ph") not in ("M",) and e.get("s") != "g"}
    for tid in sorted(on_threads - named):
        found.append(("thread named", f"tid {tid} has events and no thread_name"))
    if not any(e.get("ph") == "M" and e.get("name") == "process_name" for e in events):
        found.append(("thread named", "no process_name"))

    for tid in named:
        lives = [e for e in slices if e["tid"] == tid and e.get("cat") == "thread.life"]
        ends = [e for e in events if e["tid"] == tid and e.get("ph") == "i" and e.get("cat") == "thread.life"]
        if len(lives) != 1:
            found.append(("ended is ended", f"tid {tid} has {len(lives)} life slices"))
            continue
        running = lives[0].get("args", {}).get("still running when the program ended", False)
        if running == bool(ends):
            found.append(("ended is ended", f"tid {tid}: drawn as {'running' if running else 'ended'}, "
                                            f"{len(ends)} end marks"))
        elif ends and ns(lives[0]["ts"]) + ns(lives[0]["dur"]) != ns(ends[0]["ts"]):
            found.append(("ended is ended", f"tid {tid}: its life does not stop at its end"))

    ours, metadata = data.get("otherData", {}), data.get("metadata")
    if not isinstance(metadata, dict) or any(metadata.get(k) != v for k, v in ours.items()):
        found.append(("metadata", f"metadata {metadata} does not say what otherData {ours} says"))

    state = ours.get("state")
    if state != "complete":
        shown = [e for e in events if e.get("ph") == "i" and e.get("s") == "g" and e.get("ts") == 0
                 and e.get("name") == state]
        if not shown:
            found.append(("state shown", f"state {state!r} is shown by no global instant at 0"))
    return found
