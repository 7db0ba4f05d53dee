#!/usr/bin/env bash
# The README's and docs/' paths as a newcomer takes them, in a scratch copy
# of the tree: the first command (scripts/run.sh Quillet, its input at end),
# the controlled runs, their replays and a search, then "Building by hand",
# whose configure must give the tests however run.sh left the tree, and
# whose test preset fails when it finds none, and none of whose files git
# shows as new; then the install section's
# commands, which must make the .deb its apt line installs. Each command is
# first found, as it stands, in the pages, so the test follows them when
# they change.
# Usage: readme_paths.sh <source dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1
readme=$source_dir/README.md

# readme_has <line>: the README or a page of docs/ shows this command line
# (an indented line, its indent, trailing comment and spaces aside).
# readme_commands.sh checks that every command line they show is taken
# here or named there as one that needs a person or runs elsewhere.
readme_has() {
    # grep reads to the end: quitting at the first match would end sed by
    # SIGPIPE, a failure under pipefail.
    sed -n 's/^ \{4,\}//p' "$readme" "$source_dir"/docs/*.md | sed 's/ *#.*$//; s/ *$//' | grep -xF -- "$1" >/dev/null ||
        fail "the README and docs/ no longer show \"$1\": update this test with it"
}

tree=$work/tree
mkdir "$tree"
# The tree as it stands, its ignored files (build folders) left out.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$tree"
else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$tree"
fi
cd "$tree"
# A clone's git must not show what the commands below write.
if command -v git >/dev/null; then
    git init -q . && git ls-files --others --exclude-standard | sort >"$work/unignored-before"
fi

readme_has "scripts/run.sh Quillet"
scripts/run.sh Quillet </dev/null >"$work/quillet.out" 2>"$work/run.log" || fail "scripts/run.sh Quillet"
grep -q "terminou" "$work/quillet.out" || fail "scripts/run.sh Quillet printed no end line"

# A controlled run and its replay: the same lines again.
readme_has "scripts/run.sh Quillet --schedule random:7 --schedule-out q7.schedule"
scripts/run.sh Quillet --schedule random:7 --schedule-out q7.schedule </dev/null >"$work/q7.out" 2>"$work/q7.log" ||
    fail "scripts/run.sh Quillet --schedule random:7"
[[ $(head -1 q7.schedule) == "thread-demos schedule "* ]] || fail "q7.schedule is not a schedule"
readme_has "scripts/run.sh Quillet --schedule replay:q7.schedule"
scripts/run.sh Quillet --schedule replay:q7.schedule </dev/null >"$work/q7-replay.out" 2>"$work/q7-replay.log" ||
    fail "scripts/run.sh Quillet --schedule replay:q7.schedule"
cmp -s "$work/q7.out" "$work/q7-replay.out" || fail "the replay of q7.schedule printed other lines"

# The dialog's, with its inputs scripted: no person needed, the window
# offscreen.
export QT_QPA_PLATFORM=offscreen
bug='scripts/run.sh TorvaneBug --schedule pct:4 --inputs "create@0 create@0 show@1000" --schedule-out bug.schedule'
readme_has "$bug"
eval "$bug" </dev/null >"$work/bug.out" 2>"$work/bug.log" || fail "$bug"
readme_has "scripts/run.sh TorvaneBug --schedule replay:bug.schedule"
scripts/run.sh TorvaneBug --schedule replay:bug.schedule </dev/null >"$work/bug-replay.out" 2>"$work/bug-replay.log" ||
    fail "scripts/run.sh TorvaneBug --schedule replay:bug.schedule"
readme_has "scripts/explore.sh TorvaneBug --strategy pct --budget 1000"
status=0
scripts/explore.sh TorvaneBug --strategy pct --budget 1000 >"$work/explore.out" 2>"$work/explore.log" || status=$?
((status == 1)) || fail "scripts/explore.sh TorvaneBug --strategy pct --budget 1000 found no race (status $status)"
compgen -G "explore-TorvaneBug/*.schedule" >/dev/null || fail "explore.sh wrote no schedule into explore-TorvaneBug/"
# The find by steps, and a run's page.
steps='scripts/step_picture.py explore-TorvaneBug/pct-4.schedule explore-TorvaneBug/pct-4.trace.json steps.png'
readme_has "$steps"
eval "$steps" >"$work/steps.log" 2>&1 && [[ -s steps.png ]] || fail "$steps"
report='scripts/run.sh TorvaneBug --schedule pct:4 --inputs "create@0 create@0 show@1000" --report pct4.html'
readme_has "$report"
eval "$report" </dev/null >"$work/report.out" 2>"$work/report.log" || fail "$report"
[[ -s pct4.html && -s pct4.schedule && -s pct4.trace.json ]] || fail "$report wrote no page, schedule and trace"
unset QT_QPA_PLATFORM

pause='echo $(( (($(date +%s) * 214013 + 2531011) >> 16 & 32767) / 100 ))'
readme_has "$pause"
ms=$(bash -c "$pause") || fail "$pause"
[[ $ms =~ ^[0-9]+$ ]] && ((ms <= 327)) || fail "the writers' pause now is \"$ms\", not 0 to 327 ms"

if [[ -e $work/unignored-before ]]; then
    shown=$(git ls-files --others --exclude-standard | sort | comm -13 "$work/unignored-before" -)
    [[ -z $shown ]] || fail "git shows what the README's commands wrote, which .gitignore should cover: $shown"
fi

readme_has "cmake --preset default && cmake --build --preset default && ctest --preset default"
cmake --preset default >"$work/configure.log" 2>&1 || fail "cmake --preset default"
ctest --preset default -N >"$work/listed.log" 2>&1 || fail "ctest --preset default -N"
listed=$(sed -n 's/^Total Tests: //p' "$work/listed.log")
((${listed:-0} > 0)) || fail "after scripts/run.sh, the default build has no test: $(tail -1 "$work/listed.log")"
if ctest --preset default -R '^no test is named so$' >"$work/none.log" 2>&1; then
    fail "ctest --preset default succeeds when it finds no test"
fi

readme_has "scripts/setup.sh package"
scripts/setup.sh package 2>"$work/setup.log" || fail "scripts/setup.sh package"
readme_has "scripts/package.sh"
debs=$(scripts/package.sh 2>"$work/package.log") || fail "scripts/package.sh"
installs=$(sed -n 's|^    sudo apt install \./\([^ ]*\.deb\).*|\1|p' "$readme")
[[ -n $installs ]] || fail "the README's install section has no \"sudo apt install ./<debs>\""
# The README's pattern names exactly the packages made.
named=$(cd "$tree" && for deb in $installs; do realpath -m "$deb"; done | sort)
[[ $(sort <<<"$debs") == "$named" ]] || fail "scripts/package.sh made $debs, the README installs ./$installs"
echo "passed: the README's and docs' run, replay, explore, build and install paths"
