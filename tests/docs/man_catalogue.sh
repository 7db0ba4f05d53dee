#!/usr/bin/env bash
# The man pages' Portuguese catalogue is current and whole: the template made
# anew from the pages as the build sees them equals po/man's, pt_BR.po merged
# with it has no untranslated or fuzzy entry, and every English page the
# build made has its Portuguese page, which man shows without warnings and
# finds with -L pt_BR.
# Usage: man_catalogue.sh <source dir> <build's man folder> <po4a> <po4a options...>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1 man_dir=$2 po4a=$3
shift 3

# A copy of the staging folder, with a copy of po/man/ for po4a to update.
stage=$work/stage
mkdir -p "$stage/packaging" "$stage/po"
cp -rL "$man_dir/po4a/packaging/man" "$stage/packaging/"
cp -r "$source_dir/po/man" "$stage/po/"
(cd "$stage" && "$po4a" "$@" --no-translations po/man/po4a.cfg) >"$work/po4a.log" 2>&1 || fail "po4a could not update the catalogue"
entries() { msgcat --no-location --no-wrap --sort-output "$1" | sed '1,/^$/d'; }
diff <(entries "$source_dir/po/man/thread-demos-man.pot") <(entries "$stage/po/man/thread-demos-man.pot") \
    >"$work/template.diff.log" || fail "po/man/thread-demos-man.pot is not current: build the target man-po"
for po in "$stage"/po/man/*.po; do
    lang=$(basename "$po" .po)
    msgfmt --check --statistics -o /dev/null "$po" >"$work/$lang.statistics" 2>&1 ||
        fail "msgfmt --check finds faults in po/man/$lang.po"
    grep -q 'fuzzy\|untranslated' "$work/$lang.statistics" &&
        fail "po/man/$lang.po: $(cat "$work/$lang.statistics") (build the target man-po and translate)"
done

# The pages the build made.
pages=$(cd "$man_dir" && ls -- *.[17].gz)
[[ -n $pages ]] || fail "the build made no man page in $man_dir"
mkdir -p "$work/man/pt_BR/man1" "$work/man/pt_BR/man7"
for page in $pages; do
    translated=$man_dir/pt_BR/$page
    [[ -f $translated ]] || fail "$page has no Portuguese page: name it in po/man/po4a.cfg, build the target man-po and translate"
    section=${page%.gz}
    section=${section##*.}
    cp "$translated" "$work/man/pt_BR/man$section/"
    MANWIDTH=80 man --warnings -l "$translated" >"$work/$page.txt" 2>"$work/warnings.log" || fail "man cannot show pt_BR/$page"
    [[ ! -s $work/warnings.log ]] || fail "pt_BR/$page has formatting warnings"
done
LANG=pt_BR.UTF-8 MANPATH=$work/man MANWIDTH=80 man -L pt_BR Quillet >"$work/quillet.txt" 2>"$work/man.log" ||
    fail "man -L pt_BR Quillet"
grep -qx 'DESCRIÇÃO' "$work/quillet.txt" && tr -s ' \n' '  ' <"$work/quillet.txt" | grep -q 'Acione uma tecla para terminar' ||
    fail "man -L pt_BR Quillet does not show the Portuguese page: $(head -5 "$work/quillet.txt")"
echo "passed: po/man is current and whole; $(wc -w <<<"$pages") pages in Portuguese"
