#!/usr/bin/env python3
"""The scripts' words in Portuguese: the catalogue is current and whole, the
language follows the environment as GNU gettext has it, and the page, the
pictures and the installed layout speak Portuguese under pt_BR and English
under C.

Usage: scripts_words_test.py <source dir> <built .mo> <xgettext command...>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

source, built_mo, xgettext = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.dont_write_bytecode = True  # nothing written into the source tree
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
scripts = os.path.join(source, "scripts")
sys.path.insert(0, scripts)
import words  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def entries(po):
    result = run(["msgcat", "--no-location", "--no-wrap", "--sort-output", po], check=True).stdout
    return result.split("\n\n", 1)[1]  # without the header


work = tempfile.mkdtemp()
try:
    # The template made anew from the sources equals the tree's, and the
    # catalogue merged with it is whole.
    pot = os.path.join(work, "fresh.pot")
    result = run(xgettext + ["-o", pot], cwd=source)
    check(result.returncode == 0, f"xgettext: {result.stderr}")
    if result.returncode == 0:
        check(entries(pot) == entries(os.path.join(source, "po/scripts/thread-demos-scripts.pot")),
              "po/scripts/thread-demos-scripts.pot is not current: build the target scripts-po")
        for name in sorted(os.listdir(os.path.join(source, "po/scripts"))):
            if not name.endswith(".po"):
                continue
            merged = os.path.join(work, name)
            run(["msgmerge", "--quiet", "-o", merged, os.path.join(source, "po/scripts", name), pot], check=True)
            stats = run(["msgfmt", "--check", "--statistics", "-o", os.devnull, merged])
            check(stats.returncode == 0 and "fuzzy" not in stats.stderr and "untranslated" not in stats.stderr,
                  f"po/scripts/{name}: {stats.stderr.strip()} (build the target scripts-po and translate)")

    # The language, as GNU gettext chooses it.
    cases = [
        ({}, []),
        ({"LANG": "C"}, []),
        ({"LANG": "C.UTF-8", "LANGUAGE": "pt_BR"}, []),  # no locale: LANGUAGE is not read
        ({"LANG": "pt_BR.UTF-8"}, ["pt_BR", "pt"]),
        ({"LANG": "en_US.UTF-8", "LANGUAGE": "pt_BR:en"}, ["pt_BR", "pt", "en"]),
        ({"LANG": "pt_BR.UTF-8", "LC_ALL": "C"}, []),
        ({"LANG": "C", "LC_MESSAGES": "pt_BR.UTF-8"}, ["pt_BR", "pt"]),
        ({"LANG": "pt_PT.UTF-8@euro"}, ["pt_PT", "pt"]),
    ]
    for environ, want in cases:
        check(words.languages(environ) == want, f"languages({environ}) is {words.languages(environ)}, not {want}")
    check(words.translation({"LANG": "pt_PT.UTF-8"}).gettext("ran") == "rodou", "pt does not take pt_BR's words")
    check(words.translation({"LANG": "de_DE.UTF-8"}).gettext("ran") == "ran", "German does not fall back to English")

    # The page, from the schedule and trace in docs/.
    schedule = os.path.join(source, "docs/schedule-TorvaneBug.schedule")
    trace = os.path.join(source, "docs/schedule-TorvaneBug.trace.json")
    pages = {}
    for lang in ("C", "pt_BR.UTF-8"):
        env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        env["LANG"] = lang
        page = os.path.join(work, f"page-{lang}.html")
        result = run([os.path.join(scripts, "schedule_page.py"), schedule, trace, page], env=env)
        check(result.returncode == 0, f"schedule_page.py under {lang}: {result.stderr}")
        pages[lang] = open(page, encoding="utf-8").read() if result.returncode == 0 else ""
        layout = os.path.join(work, f"layout-{lang}.json")
        result = run([os.path.join(scripts, "trace_picture.py"), trace, os.path.join(work, f"t-{lang}.png"),
                      "--layout", layout], env=env)
        check(result.returncode == 0, f"trace_picture.py under {lang}: {result.stderr}")
        if result.returncode == 0:
            with open(layout) as f:
                pages[lang + " legend"] = json.load(f)["legend"]
    check('<html lang="en">' in pages["C"] and "The dialog's boxes" in pages["C"], "the page under C is not English")
    pt = pages["pt_BR.UTF-8"]
    check('<html lang="pt-BR">' in pt and "As caixas do diálogo" in pt and "Passo {step} de {last}" in pt,
          "the page under pt_BR is not Portuguese")
    # What machines read stays: the schedule's header and step words.
    check("<td>strategy</td><td>pct:4:3:2000</td>" in pt, "the page under pt_BR changed the schedule's header")
    check("comando de botão" in pages.get("pt_BR.UTF-8 legend", []) and
          "button command" in pages.get("C legend", []),
          f"the trace picture's legend: {pages.get('C legend')} / {pages.get('pt_BR.UTF-8 legend')}")

    # Installed: words.py in share/thread-demos finds the .mo in share/locale.
    share = os.path.join(work, "share")
    os.makedirs(os.path.join(share, "thread-demos"))
    os.makedirs(os.path.join(share, "locale/pt_BR/LC_MESSAGES"))
    shutil.copy(os.path.join(scripts, "words.py"), os.path.join(share, "thread-demos"))
    shutil.copy(built_mo, os.path.join(share, "locale/pt_BR/LC_MESSAGES/thread-demos-scripts.mo"))
    result = run([sys.executable, "-c", "import words, gettext; t = words.translation();"
                  "print(isinstance(t, gettext.GNUTranslations), t.gettext('ran'))"],
                 cwd=os.path.join(share, "thread-demos"), env={"LANG": "pt_BR.UTF-8", "PATH": os.environ["PATH"], "PYTHONDONTWRITEBYTECODE": "1"})
    check(result.stdout.split() == ["True", "rodou"], f"installed, the .mo is not read: {result.stdout}{result.stderr}")
finally:
    shutil.rmtree(work)

if failures:
    print("FAILED:\n  " + "\n  ".join(failures), file=sys.stderr)
    sys.exit(1)
print("passed: the scripts' catalogue is current and whole; pt_BR and C give their words")
