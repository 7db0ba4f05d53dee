#!/usr/bin/env bash
# The project's home is one setting: configured with another domain, no file
# the install rules generate, nor the package's configuration, still names
# the placeholder's; the new one gives the AppStream id.
# Usage: package_home.sh <source dir> <the domain in force>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$1 old=$2
new=home-elsewhere.example
cmake -S "$source_dir" -B "$work/build" -G Ninja -DDEMOS_BUILD_TESTS=OFF -DDEMOS_PROJECT_DOMAIN=$new \
    >"$work/configure.log" 2>&1 || fail "configure with DEMOS_PROJECT_DOMAIN=$new"
generated=("$work/build/packaging" "$work/build/CPackConfig.cmake")
left=$(grep -rlF "$old" "${generated[@]}" || true)
[[ -z $left ]] || fail "with DEMOS_PROJECT_DOMAIN=$new these still name $old: $left"
old_id=$(tr '.-' '\n_' <<<"$old" | tac | paste -sd.)
[[ -z $(find "$work/build/packaging" -name "*$old_id*") ]] || fail "a file is still named after $old_id"
[[ -f $work/build/packaging/example.home_elsewhere.ThreadDemos.metainfo.xml ]] ||
    fail "no metadata named example.home_elsewhere.ThreadDemos: $(ls "$work/build/packaging")"
for file in copyright changelog example.home_elsewhere.ThreadDemos.metainfo.xml; do
    grep -qF "$new" "$work/build/packaging/$file" || fail "$file does not name $new"
done
echo "passed: one setting names the home"
