#!/usr/bin/env bash
# The panel's translations: each .ts is what lupdate makes of the sources
# (no text missing, none left over) and translates every text.
# Usage: translations_check.sh lupdate panel-source-folder
set -euo pipefail
lupdate="$1"
cd "$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for ts in translations/*.ts; do
  cp "$ts" "$scratch/current.ts"
  "$lupdate" -silent -locations none -no-obsolete main.cpp panel_window.cpp protocol.cpp -ts "$scratch/current.ts"
  if ! diff -u "$ts" "$scratch/current.ts"; then
    echo "$ts is not the sources' (build the thread-demos-panel_lupdate target)"
    status=1
  fi
  if grep -q 'type="unfinished"\|type="vanished"\|type="obsolete"' "$scratch/current.ts"; then
    echo "$ts leaves texts untranslated:"
    grep -B1 'type="unfinished"' "$scratch/current.ts" | grep '<source>' || true
    status=1
  fi
done
exit "$status"
