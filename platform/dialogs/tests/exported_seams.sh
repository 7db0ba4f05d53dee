#!/usr/bin/env bash
# What a binary exports of the class library's test seams: the functions of
# testing/dialogs_testing.h (namespace dialogs::test) and the library's own
# seam points (dialogs::seams, dialogs::testing).
#
#   exported_seams.sh none <binary>...  fails when any binary exports one
#   exported_seams.sh some <binary>...  fails when one exports none (the
#                                       testing library: shows the check sees them)
#
# ELF files are listed with nm -D, PE files (a DLL, an .exe) from their export
# table with objdump -p of the cross binutils.
set -euo pipefail

expect="$1"
shift
pattern='dialogs::(test|seams|testing)::'

exports() {
  local file="$1"
  case "$(head -c 4 "$file" | od -An -c | tr -d ' ')" in
    177ELF) nm -D --defined-only "$file" | awk '{print $NF}' ;;
    MZ*)
      # The export table: "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
      i686-w64-mingw32-objdump -p "$file" |
        awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF} on && /^$/ {on = 0}' ;;
    *) echo "$file: neither an ELF nor a PE file" >&2; return 2 ;;
  esac
}

status=0
for file in "$@"; do
  names="$(exports "$file")" || exit 2
  total="$(printf '%s\n' "$names" | grep -c . || true)"
  seams="$(printf '%s\n' "$names" | c++filt | grep -E "$pattern" || true)"
  count="$(printf '%s' "$seams" | grep -c . || true)"
  echo "$file: $total exported names, $count of them test seams"
  if [[ "$expect" == none && "$count" -gt 0 ]]; then
    printf '%s\n' "$seams" | sed 's/^/  exported: /'
    status=1
  elif [[ "$expect" == some && "$count" -eq 0 ]]; then
    echo "  expected the test seams among them"
    status=1
  fi
done
exit "$status"
