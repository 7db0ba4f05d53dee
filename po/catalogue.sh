#!/usr/bin/env bash
# The message catalogue of the layer's lines for people.
#   po/catalogue.sh update   makes po/thread-demos.pot anew from the sources
#                            and merges it into every po/<language>.po
#   po/catalogue.sh check    fails when the template in the tree is not the
#                            one the sources give, or a catalogue lacks a
#                            translation or keeps a fuzzy one
# Texts are marked with words::Tr, words::TrPlural and WORDS_LATER, and in
# the scripts with gettext and eval_gettext.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
case "$mode" in
  update|check) ;;
  *) echo "usage: po/catalogue.sh update|check" >&2; exit 2 ;;
esac
for tool in xgettext msgmerge msgfmt msgcmp; do
  command -v "$tool" >/dev/null || { echo "catalogue: $tool (gettext) is missing" >&2; exit 1; }
done

# The template from the sources, without its date, which changes each time:
# the layer's C++ and the scripts' lines, which go through gettext.
template() {
  find platform tools -path '*/tests' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort |
    LC_ALL=C xgettext --files-from=- --output=- --language=C++ --from-code=UTF-8 \
      --keyword= --keyword=Tr --keyword=TrPlural:1,2 --keyword=WORDS_LATER \
      --add-comments=TRANSLATORS: --add-location=file --sort-by-file --no-wrap \
      --package-name=thread-demos --msgid-bugs-address=' ' |
    sed -e '/^"POT-Creation-Date: /d' \
        -e 's/^"Content-Type: text\/plain; charset=CHARSET\\n"$/"Content-Type: text\/plain; charset=UTF-8\\n"/'
  echo
  LC_ALL=C xgettext --output=- --language=Shell --from-code=UTF-8 --omit-header \
    --keyword= --keyword=gettext --keyword=eval_gettext \
    --add-comments=TRANSLATORS: --add-location=file --sort-by-file --no-wrap \
    scripts/thread-demos scripts/run.sh scripts/explore.sh scripts/quiet_build.sh
}
if [[ "$mode" == update ]]; then
  template >po/thread-demos.pot
  for po in po/*.po; do
    msgmerge --quiet --update --backup=none --no-wrap --no-fuzzy-matching "$po" po/thread-demos.pot
  done
  exit 0
fi

status=0
if ! diff -u po/thread-demos.pot <(template) >&2; then
  echo "catalogue: po/thread-demos.pot is not the sources' (run po/catalogue.sh update)" >&2
  status=1
fi
for po in po/*.po; do
  # Every text of the template, and no text it no longer has.
  if ! msgcmp "$po" po/thread-demos.pot >&2; then status=1; fi
  if [[ -n "$(LC_ALL=C msgattrib --only-obsolete --no-wrap "$po")" ]]; then
    echo "catalogue: $po keeps texts the sources no longer have" >&2
    status=1
  fi
  statistics="$(LC_ALL=C msgfmt --check --statistics --output-file=/dev/null "$po" 2>&1)" || status=1
  echo "$po: $statistics"
  if [[ "$statistics" == *untranslated* || "$statistics" == *fuzzy* ]]; then
    echo "catalogue: $po is not translated throughout" >&2
    status=1
  fi
done
exit "$status"
