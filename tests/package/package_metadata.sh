#!/usr/bin/env bash
# The menu entries and the AppStream metadata the package installs pass their
# validators, and what they name is in the package: the programs, the icons,
# the entries the metadata launches; both say their words in Portuguese too.
# Quillet runs in a terminal, the dialogs do not.
# Usage: package_metadata.sh <deb>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
unpack "$1"

entries=("$root"/usr/share/applications/*.desktop)
((${#entries[@]} == 3)) || fail "${#entries[@]} menu entries, not 3"
for entry in "${entries[@]}"; do
    desktop-file-validate "$entry" >"$work/validate.log" 2>&1 || fail "desktop-file-validate $entry"
    [[ ! -s $work/validate.log ]] || fail "desktop-file-validate $entry has remarks"
    key() { sed -n "s/^$1=//p" "$entry"; }
    program=$(key Exec)
    [[ -x $root/usr/bin/$program ]] || fail "$entry runs $program, which is not in /usr/bin"
    want_terminal=false
    [[ $program == Quillet ]] && want_terminal=true
    [[ $(key Terminal) == "$want_terminal" ]] || fail "$entry: Terminal=$(key Terminal)"
    for lang in pt_BR pt; do
        for field in Name GenericName Comment; do
            [[ -n $(key "$field\\[$lang\\]") ]] || fail "$entry has no $field[$lang]"
        done
    done
    icon=$(key Icon)
    if [[ $program != Quillet ]]; then
        [[ -f $root/usr/share/icons/hicolor/48x48/apps/$icon.png ]] || fail "$entry's icon $icon is not in the package"
    fi
done

metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
((${#metainfo[@]} == 1)) || fail "${#metainfo[@]} metainfo files, not 1"
appstreamcli validate --no-net "${metainfo[0]}" >"$work/appstream.log" 2>&1 || fail "appstreamcli validate"
for launchable in $(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "${metainfo[0]}"); do
    [[ -f $root/usr/share/applications/$launchable ]] || fail "the metadata launches $launchable, not in the package"
done
grep -q '<screenshot' "${metainfo[0]}" || fail "the metadata has no screenshot"
for element in name summary p li caption; do
    grep -q "<$element xml:lang=\"pt_BR\">" "${metainfo[0]}" || fail "the metadata has no $element in pt_BR"
done
echo "passed: ${#entries[@]} menu entries and $(basename "${metainfo[0]}")"
