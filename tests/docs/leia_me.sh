#!/usr/bin/env bash
# The Portuguese pages say what the English ones say, with the same
# commands: LEIA-ME.md beside README.md and docs/pt_BR/<page> beside each
# docs/<page>, every command line of one in the other and the other way
# round (command lines as readme_commands.sh finds them), each Portuguese
# page linking its English one (and the README its LEIA-ME), and every link
# of a Portuguese page there.
# Usage: leia_me.sh <source dir>
set -euo pipefail
source "$(dirname "$0")/../support/test_script.sh"
cd "$1"

commands() {
    sed -n 's/^ \{4,\}//p' "$1" | sed 's/ *#.*$//; s/ *$//' |
        grep -E '^([A-Z_]+=[^ ]* )*(scripts/|build/|cmake |ctest |sudo |echo |wine |lintian |git )' | sort -u || true
}
pairs=("README.md LEIA-ME.md")
for page in docs/*.md; do
    pairs+=("$page docs/pt_BR/$(basename "$page")")
done
for page in docs/pt_BR/*.md; do
    [[ -f docs/$(basename "$page") ]] || fail "$page has no English page docs/$(basename "$page")"
done
problems=()
for pair in "${pairs[@]}"; do
    read -r english portuguese <<<"$pair"
    [[ -f $portuguese ]] || { problems+=("$english has no Portuguese page $portuguese"); continue; }
    only_english=$(comm -23 <(commands "$english") <(commands "$portuguese"))
    only_portuguese=$(comm -13 <(commands "$english") <(commands "$portuguese"))
    [[ -z $only_english ]] || problems+=("$portuguese lacks $english's: $only_english")
    [[ -z $only_portuguese ]] || problems+=("$english lacks $portuguese's: $only_portuguese")
    # Each Portuguese page links its English one; the README its LEIA-ME.
    if [[ $english == README.md ]]; then
        grep -q "](LEIA-ME.md)" README.md || problems+=("README.md does not link LEIA-ME.md")
    fi
    grep -q "]($(realpath --relative-to="$(dirname "$portuguese")" "$english"))" "$portuguese" ||
        problems+=("$portuguese does not link $english")
    while read -r link; do
        link=${link%%#*}
        [[ -z $link || $link == *://* ]] && continue
        [[ -e $(dirname "$portuguese")/$link ]] || problems+=("$portuguese links $link, which is not there")
    done < <(grep -o '](\([^)]*\))' "$portuguese" | sed 's/^](//; s/)$//')
done
((${#problems[@]} == 0)) || fail "$(printf '\n  %s' "${problems[@]}")"
echo "passed: ${#pairs[@]} pages in Portuguese with their English pages' commands"
