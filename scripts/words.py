"""The scripts' words for people, in the reader's language: Python's gettext
with the domain thread-demos-scripts. Installed, the catalogue is the .mo
under share/locale; run from the source tree, it is po/scripts/<lang>.po
itself. English is the source language and the fallback; pt takes pt_BR's.

The language is chosen as GNU gettext chooses it: LC_ALL, else LC_MESSAGES,
else LANG names the locale, and C (or none) means English; LANGUAGE, a list
such as pt_BR:en, then overrides the locale's language.

Words for programs (file formats, categories, the schedule's step lines)
never pass through here.
"""

import ast
import gettext
import os

DOMAIN = "thread-demos-scripts"
_here = os.path.dirname(os.path.realpath(__file__))
# The installed module lives in share/thread-demos, beside share/locale.
_installed = os.path.join(_here, "..", "locale")
_tree = os.path.join(_here, "..", "po", "scripts")
_aliases = {"pt": "pt_BR"}


def languages(environ=os.environ):
    """The languages to look for, best first: ["pt_BR", "pt"], or [] for English."""
    locale = next((environ[n] for n in ("LC_ALL", "LC_MESSAGES", "LANG") if environ.get(n)), "")
    if locale.split(".")[0] in ("", "C", "POSIX"):
        return []
    wanted = [w for w in environ.get("LANGUAGE", "").split(":") if w] or [locale]
    found = []
    for name in wanted:
        name = name.split("@")[0].split(".")[0]
        for each in (name, name.split("_")[0]):
            if each not in found and each not in ("C", "POSIX", ""):
                found.append(each)
    return found


class _PoTranslations(gettext.NullTranslations):
    """A catalogue read from its .po source: translated, non-fuzzy entries."""

    def __init__(self, path):
        super().__init__()
        self._catalogue = {}
        entry, field, fuzzy = {}, None, False

        def finish():
            if entry.get("msgid") and entry.get("msgstr") and not fuzzy:
                self._catalogue[entry["msgid"]] = entry["msgstr"]

        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if "msgstr" in entry and (line.startswith(("#", "msgid ")) or not line):
                    finish()  # an entry ends where the next one's comments or msgid begin
                    entry, field, fuzzy = {}, None, False
                if line.startswith("#,") and "fuzzy" in line:
                    fuzzy = True
                elif line.startswith(("msgid ", "msgstr ")):
                    field, _, text = line.partition(" ")
                    entry[field] = ast.literal_eval(text)
                elif line.startswith('"') and field:
                    entry[field] += ast.literal_eval(line)
            finish()

    def gettext(self, message):
        return self._catalogue.get(message) or message


def translation(environ=os.environ):
    for language in languages(environ):
        for name in (language, _aliases.get(language)):
            if not name:
                continue
            mo = os.path.join(_installed, name, "LC_MESSAGES", DOMAIN + ".mo")
            if os.path.isfile(mo):
                with open(mo, "rb") as f:
                    return gettext.GNUTranslations(f)
            po = os.path.join(_tree, name + ".po")
            if os.path.isfile(po):
                return _PoTranslations(po)
    return gettext.NullTranslations()


_ = translation().gettext
