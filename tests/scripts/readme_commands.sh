#!/usr/bin/env bash
# The README and docs/ hold: every command line they show is either taken by
# readme_paths.sh, or named below as one that needs a person or that another
# test runs; every file, folder and link they name is in the tree; and the
# test-binary example runs as shown against this build; .gitignore hides
# none of the tree's files.
# Usage: readme_commands.sh <source dir> <build dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
source_dir=$1
build_dir=$2
cd "$source_dir"
pages=(README.md docs/*.md)

# Lines that need a person at a window or a terminal, with why.
needs_person=(
    "scripts/run.sh Quillet"                         # also taken by readme_paths.sh, which ends its input
    "scripts/run.sh TorvaneBug --trace torvanebug.json"   # the presses in the window
    "scripts/trace_picture.py torvanebug.json torvanebug.png"
    "scripts/run.sh Torvane --trace torvane.json"
    "scripts/trace_picture.py torvane.json torvane.png"
    "scripts/run.sh TorvaneBug --schedule step"      # the learner at the panel
    'scripts/run.sh TorvaneBug --schedule step --inputs "create@0 create@0 show@1000"'
    "scripts/run.sh Quillet --schedule step"
    "scripts/run.sh TorvaneBug --schedule record:lesson.schedule"
    "scripts/run.sh TorvaneBug --schedule replay:lesson.schedule"  # the recording above
    "sudo apt install ./build/package/deb/*_1.0.0.1_amd64.deb"  # root; its path is checked
    "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --watch"  # a Space a step
    "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --watch --pace 4" # a class watching
    "THREAD_DEMOS_SECTIONS=platform build/default/Torvane/Torvane"  # the presses; scheduled in schedule_dialog_test
    "THREAD_DEMOS_RAND=per-thread build/default/Quillet/Quillet"    # the key; its draws scheduled in schedule_test
)
# Lines that other tests run as shown.
runs_elsewhere=(
    "scripts/test.sh"   # the whole suite
    # readme_replays.sh, on what explore.sh and run.sh write
    "scripts/explore.sh Quillet --strategy random --budget 300"
    "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --trace replay.json"
    "scripts/run.sh Quillet --schedule replay:explore-Quillet/order-3012.schedule"
    "scripts/run.sh TorvaneBug --schedule replay:explore-TorvaneBug/pct-4.schedule --watch --pace real"
    "cmake -S . -B build && cmake --build build"  # kit_out_of_tree.sh, in a copy of contador, with its prefix
    "cmake --preset tsan    && cmake --build --preset tsan    && ctest --preset tsan"   # scripts/test.sh
    "cmake --preset windows && cmake --build --preset windows --target windows_package" # windows.zip tests
    "TSAN_OPTIONS=suppressions=\$PWD/tests/sanitizers/tsan.supp:ignore_noninstrumented_modules=1 build/tsan/Torvane/tests/Torvane_dialog_test --gtest_filter=Dialog.TheWindowIsBuiltFromTemplate102" # below
)

strip() { sed 's/ *#.*$//; s/ *$//'; }
known=$work/known
{
    printf '%s\n' "${needs_person[@]}" "${runs_elsewhere[@]}" | strip
    sed -n 's/^readme_has "\(.*\)"$/\1/p; s/^readme_has '"'"'\(.*\)'"'"'$/\1/p' "$(dirname "$0")/readme_paths.sh"
    # readme_paths.sh names four of its lines through a variable.
    sed -n "s/^\\(bug\\|pause\\|steps\\|report\\)='\\(.*\\)'\$/\\2/p" "$(dirname "$0")/readme_paths.sh"
} | sed 's/\\"/"/g' | grep -v '^\$' | sort -u >"$known"

# A command line: indented, its first word (after VAR=value) a program of
# the tree or of the system that the pages run.
shown=$work/shown
for page in "${pages[@]}"; do
    sed -n 's/^ \{4,\}//p' "$page" | strip |
        grep -E '^([A-Z_]+=[^ ]* )*(scripts/|build/|cmake |ctest |sudo |echo |wine |lintian |git )' || true
done | sort -u >"$shown"
[[ -s $shown ]] || fail "found no command line in ${pages[*]}"
unknown=$(comm -23 "$shown" "$known")
[[ -z $unknown ]] || fail "command lines that no test takes and none is said to need a person: $unknown"
stale=$(printf '%s\n' "${needs_person[@]}" "${runs_elsewhere[@]}" | strip | sort -u | comm -23 - "$shown")
[[ -z $stale ]] || fail "lines this test names that the pages no longer show: $stale"

# Files and folders: every link, every `path/with/slashes` under a folder
# of the tree, every `name.ext` of a source file.
tracked=$work/tracked
git ls-files >"$tracked" 2>/dev/null || find . -type f -not -path './build/*' | sed 's|^\./||' >"$tracked"
missing=()
for page in "${pages[@]}"; do
    folder=$(dirname "$page")
    while read -r link; do
        link=${link%%#*}
        [[ -z $link || $link == *://* ]] && continue
        [[ -e $folder/$link ]] || missing+=("$page links $link")
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//')
    while read -r name; do
        [[ $name == *[\<\>*{}\$]* || $name == build/* || $name == */build/* ]] && continue
        top=${name%%/*}
        if [[ $name == */* ]]; then
            [[ -d $top && $top != . ]] || continue
            [[ -e $name ]] || missing+=("$page names $name")
        elif [[ $name =~ \.(cpp|h|py|sh|cmake|supp|md)$ ]]; then
            grep -q "\(^\|/\)$name\$" "$tracked" || missing+=("$page names $name")
        fi
    done < <(grep -o '`[^` ]*`' "$page" | tr -d '`' | sed 's/[.,;:]$//')
done
((${#missing[@]} == 0)) || fail "not in the tree: $(printf '\n  %s' "${missing[@]}")"

# What the commands write is ignored by git (readme_paths.sh checks that);
# no file of the tree is.
if git rev-parse --git-dir >/dev/null 2>&1; then
    hidden=$(git ls-files --cached --ignored --exclude-standard)
    [[ -z $hidden ]] || fail ".gitignore hides files of the tree: $hidden"
fi

# The test-binary example, against this build.
example=$(grep -h 'build/tsan/.*_test --gtest_filter' "${pages[@]}" | sed 's/^ *//') ||
    fail "the pages show no test-binary example"
example=${example//build\/tsan\//$build_dir/}
(eval "$example") >"$work/example.log" 2>&1 || fail "the test-binary example fails: $example"
echo "passed: every command line of the pages is run or said to need a person, every file they name is there"
