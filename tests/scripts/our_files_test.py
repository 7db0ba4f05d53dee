"""The pictures and the replay page replace only a file of ours.

  our_files_test.py <scripts> <Quillet>

For each destination (nothing there, a picture or page of ours, a user's
file, a folder, a missing folder, a link to nothing) trace_picture.py and
thread-demos run --report either write the file or keep what is there, say
so in one line and end with 2 before any work; a file that appears at the
name meanwhile is kept and ours goes beside it, said in the line.
"""

import os
import subprocess
import sys
import tempfile


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, LANGUAGE="en", LC_ALL="C.UTF-8"), **kwargs)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    scripts, quillet = sys.argv[1], sys.argv[2]
    sys.path.insert(0, scripts)
    import our_files

    work = tempfile.mkdtemp(prefix="our-files-")
    trace = os.path.join(work, "t.json")
    result = subprocess.run([quillet], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                            env=dict(os.environ, THREAD_DEMOS_TRACE=trace))
    check(result.returncode == 0 and os.path.isfile(trace), f"Quillet made no trace: {result.stderr}")

    picture = [os.path.join(scripts, "trace_picture.py"), trace]
    page = [os.path.join(scripts, "thread-demos"), "run", "--schedule", "random:1", "--report"]
    user = b"the teacher's own notes\n"
    # name, how the destination is made, the command's end, whether the
    # file is ours afterwards (else the user's bytes stay).
    cases = [
        ("nothing there", lambda p: None, 0, True),
        ("a user's file", lambda p: open(p, "wb").write(user), 2, False),
        ("a folder", lambda p: os.mkdir(p), 2, False),
        ("a missing folder", lambda p: None, 2, False),
        ("a link to nothing", lambda p: os.symlink(os.path.join(work, "nowhere"), p), 2, False),
    ]
    for tool, command, ext, what in (("trace_picture", picture, ".png", "picture"),
                                     ("thread-demos", page, ".html", "page")):
        for name, make, status, ours in cases:
            folder = os.path.join(work, f"{what}-{name.replace(' ', '-')}")
            os.mkdir(folder)
            target = os.path.join(folder, "missing" if name == "a missing folder" else "", "mine" + ext)
            make(target)
            before = sorted(os.listdir(folder))
            arguments = command + [target] + ([quillet] if what == "page" else [])
            result = run(arguments, cwd=folder)
            said = f"{tool} on {name}: status {result.returncode}, {result.stderr!r}"
            check(result.returncode == status, said)
            if ours:
                check(our_files._is_ours(target, what), f"{said}: the {what} is not marked as ours")
                # Ours again: replaced, nothing beside.
                again = run(arguments, cwd=folder)
                check(again.returncode == 0 and our_files._is_ours(target, what),
                      f"{tool} replacing its own {what}: {again.stderr!r}")
                check(not [n for n in os.listdir(folder) if "-" in n or n.startswith(".")],
                      f"{tool} left files beside its {what}: {os.listdir(folder)}")
            else:
                lines = [line for line in result.stderr.splitlines() if line.strip()]
                check(len(lines) == 1 and target in lines[0], f"{said}: not one line naming the file")
                check(sorted(os.listdir(folder)) == before, f"{said}: the folder changed: {os.listdir(folder)}")
                if name == "a user's file":
                    check(contents(target) == user, f"{said}: the user's file changed")
                    check("left as it is" in lines[0], f"{said}: the line does not say the file is kept")

    # A file that appears at the name while ours is made is kept.
    for what in ("picture", "page"):
        target = os.path.join(work, f"meanwhile-{what}")
        os.mkdir(target)
        target = os.path.join(target, "late.out")

        def fill(scratch):
            with open(target, "wb") as f:
                f.write(user)
            with open(scratch, "w") as f:
                f.write("ours")

        placed, beside = our_files.write(target, what, fill)
        check(beside and placed != target and contents(target) == user and contents(placed) == b"ours",
              f"a {what} that appeared meanwhile: {placed}, beside {beside}")
        check(sorted(os.listdir(os.path.dirname(target))) == sorted(["late.out", os.path.basename(placed)]),
              f"a {what} that appeared meanwhile left {os.listdir(os.path.dirname(target))}")
    print("passed: the pictures and the page replace only a file of ours")


if __name__ == "__main__":
    main()
