#!/usr/bin/env bash
# Every program and library in the packages is built with Debian's hardening:
# hardening-check finds the stack protector, fortified functions, read-only
# relocations, immediate binding and, for the programs, PIE.
# Usage: package_hardened.sh <deb>...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
for deb in "$@"; do unpack "$deb"; done
checked=0
while IFS= read -r binary; do
    [[ $(file -b "$binary") == ELF* ]] || continue
    # Debian 12's flags add no control-flow protection (-fcf-protection).
    hardening-check --nocfprotection "$binary" >"$work/hardening.log" 2>&1 || fail "hardening-check $binary"
    checked=$((checked + 1))
done < <(find "$root" -type f \( -path '*/bin/*' -o -path '*/libexec/*' -o -name '*.so*' \))
((checked == 6)) || fail "$checked binaries checked, the package has 6"
echo "passed: $checked binaries hardened"
