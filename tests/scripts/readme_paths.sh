#!/usr/bin/env bash
# The README's paths as a newcomer takes them, in its order, in a scratch
# copy of the tree: the first command (scripts/run.sh Quillet, its input at
# end), then "Building by hand", whose configure must give the tests however
# run.sh left the tree, and whose test preset fails when it finds none; then
# the install section's commands, which must make the .deb its apt line
# installs. Each command is first found, as it stands, in the README, so the
# test follows the README when it changes.
# Usage: readme_paths.sh <source dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1
readme=$source_dir/README.md

# readme_has <line>: the README or a page of docs/ shows this command line
# (an indented line, trailing comment and spaces aside).
readme_has() {
    sed -n 's/^    //p' "$readme" "$source_dir"/docs/*.md | sed 's/ *#.*$//; s/ *$//' | grep -qxF "$1" ||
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

readme_has "scripts/run.sh Quillet"
scripts/run.sh Quillet </dev/null >"$work/quillet.out" 2>"$work/run.log" || fail "scripts/run.sh Quillet"
grep -q "terminou" "$work/quillet.out" || fail "scripts/run.sh Quillet printed no end line"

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
deb=$(scripts/package.sh 2>"$work/package.log") || fail "scripts/package.sh"
installs=$(sed -n 's|^    sudo apt install \./\([^ ]*\.deb\).*|\1|p' "$readme")
[[ -n $installs ]] || fail "the README's install section has no \"sudo apt install ./<deb>\""
[[ $deb == "$(realpath -m "$tree/$installs")" ]] || fail "scripts/package.sh made $deb, the README installs ./$installs"
echo "passed: the README's run, build and install paths"
