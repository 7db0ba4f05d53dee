#!/usr/bin/env bash
# The documents the package installs tell the truth about the installed
# programs: the README and its LEIA-ME link only files the package holds,
# name no script of the source tree and show the same commands; every
# command on the PATH has a man page, and the programs' pages say which
# environment variables they read and which keys they take, and every page
# is there in Portuguese; the licence is MIT in the copyright file and the
# metadata.
# Usage: package_documents.sh <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
unpack "$1"
doc=$root/usr/share/doc/thread-demos

readme=$doc/README.md
for page in "$readme" "$doc/LEIA-ME.md"; do
    [[ -f $page ]] || fail "no $page"
    grep -n 'scripts/' "$page" && fail "the installed $(basename "$page") names scripts of the source tree"
    links=$(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://' || true)
    [[ -n $links ]] || fail "the installed $(basename "$page") links no picture"
    for link in $links; do
        [[ -f $doc/$link ]] || fail "the installed $(basename "$page") links $link, which the package does not hold"
    done
done
# The LEIA-ME shows the README's commands.
[[ $(grep '^    ' "$readme" | sort) == $(grep '^    ' "$doc/LEIA-ME.md" | sort) ]] ||
    fail "the installed LEIA-ME.md and README.md show other commands"
# The commands of its examples: each indented line's first word after any
# VARIABLE=value (a value in double quotes may hold spaces).
commands=$(grep '^    ' "$readme" | awk '{
    quoted = 0
    for (i = 1; i <= NF; i++) {
        if (quoted) { if ($i ~ /"$/) quoted = 0; continue }
        if ($i ~ /=/) { if ($i ~ /="[^"]*$/) quoted = 1; continue }
        print $i; break
    } }' | sort -u)
[[ -n $commands ]] || fail "the installed README shows no command"
for command in $commands; do
    [[ -x $root/usr/bin/$command ]] || fail "the installed README runs $command, not in /usr/bin"
done

for program in "$root"/usr/bin/*; do
    name=$(basename "$program")
    page=$root/usr/share/man/man1/$name.1.gz
    [[ -f $page ]] || fail "$name has no man page"
    zcat "$page" >"$work/$name.1"
    MANWIDTH=80 man --warnings -l "$work/$name.1" >"$work/$name.txt" 2>"$work/man-warnings.log" ||
        fail "man cannot show $name.1"
    [[ ! -s $work/man-warnings.log ]] || fail "$name.1 has formatting warnings"
done
# thread-demos(7): every setting, the program pages point to it.
settings=$root/usr/share/man/man7/thread-demos.7.gz
[[ -f $settings ]] || fail "no thread-demos(7)"
zcat "$settings" >"$work/thread-demos.7"
MANWIDTH=80 man --warnings -l "$work/thread-demos.7" >"$work/thread-demos.txt" 2>"$work/man-warnings.log" ||
    fail "man cannot show thread-demos.7"
[[ ! -s $work/man-warnings.log ]] || fail "thread-demos.7 has formatting warnings"
grep -qx ENVIRONMENT "$work/thread-demos.txt" || fail "thread-demos.7 has no ENVIRONMENT"
for want in THREAD_DEMOS_TRACE_LIMIT THREAD_DEMOS_SCHEDULE_SERIES THREAD_DEMOS_SCHEDULE_QUANTUM_US \
    THREAD_DEMOS_SCHEDULE_LATENESS_US THREAD_DEMOS_SCHEDULE_CALENDAR THREAD_DEMOS_SCHEDULE_INPUTS; do
    grep -q "^       $want\$" "$work/thread-demos.txt" || fail "thread-demos.7 does not list $want"
done
for name in Quillet TorvaneBug Torvane; do
    text=$work/$name.txt
    grep -q 'thread-demos(7)' "$text" || fail "$name.1 does not point to thread-demos(7)"
    for want in ENVIRONMENT THREAD_DEMOS_TRACE KEYBOARD; do
        grep -q "$want" "$text" || fail "$name.1 does not mention $want"
    done
    grep -qi 'reads no files\|no environment' "$text" && fail "$name.1 says it reads nothing"
done
for name in TorvaneBug Torvane; do
    for want in Enter Esc Tab Alt+C Alt+E 'FOLLOWS THE CLOCK'; do
        grep -q "$want" "$work/$name.txt" || fail "$name.1 does not mention $want"
    done
done

# Every page in Portuguese too, shown by man for a Brazilian class.
for page in "$root"/usr/share/man/man[17]/*.gz; do
    section=$(basename "$(dirname "$page")")
    name=$(basename "$page" .gz)
    translated=$root/usr/share/man/pt_BR/$section/$name.gz
    [[ -f $translated ]] || fail "$name has no page in pt_BR (po/man/po4a.cfg names it not)"
    zcat "$translated" >"$work/pt_BR-$name"
    MANWIDTH=80 man --warnings -l "$work/pt_BR-$name" >"$work/pt_BR-$name.txt" 2>"$work/man-warnings.log" ||
        fail "man cannot show pt_BR/$section/$name"
    [[ ! -s $work/man-warnings.log ]] || fail "pt_BR/$section/$name has formatting warnings"
    grep -qx 'VEJA TAMBÉM' "$work/pt_BR-$name.txt" || fail "pt_BR/$section/$name is not in Portuguese"
done
# pt_BR's pages serve pt too, as man looks for any other pt locale.
for lang in pt_BR pt; do
    LANG=pt_BR.UTF-8 MANPATH=$root/usr/share/man MANWIDTH=80 man -L "$lang" Quillet >"$work/man-L.txt" 2>&1 ||
        fail "man -L $lang Quillet: $(head -3 "$work/man-L.txt")"
    tr -s ' \n' '  ' <"$work/man-L.txt" | grep -q 'Acione uma tecla para terminar' && grep -qx 'DESCRIÇÃO' "$work/man-L.txt" ||
        fail "man -L $lang Quillet does not show the Portuguese page"
done
# The installed trace picture finds its catalogue under share/locale.
said=$(LANG=pt_BR.UTF-8 "$root/usr/bin/thread-demos-trace-picture" "$work/none.json" "$work/picture.svg" 2>&1 || true)
[[ $said == *"deve terminar em .png"* ]] || fail "the installed trace picture does not speak Portuguese: $said"

grep -qx 'License: MIT' "$doc/copyright" || fail "copyright does not say License: MIT"
grep -q '^License: MIT$' <(sed -n '/^Files:/,$p' "$doc/copyright") || fail "copyright's Files stanza is not MIT"
grep -q '<project_license>MIT</project_license>' "$root"/usr/share/metainfo/*.metainfo.xml ||
    fail "the AppStream metadata has no project_license MIT"
echo "passed: README, man pages, licence"
