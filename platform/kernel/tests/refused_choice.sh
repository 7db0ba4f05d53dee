#!/usr/bin/env bash
# A value of THREAD_DEMOS_SECTIONS or THREAD_DEMOS_RAND that is no choice:
# the program ends before its own code runs, with status 2 and one line that
# names the setting, the value and the choices, in the reader's language.
# Usage: refused_choice.sh [emulator...] program
set -u
program=("$@")
failed=0
language=(LANG=C LC_ALL=C LANGUAGE=)
check() { # setting value expected-text
  local output status lines
  output="$(env "${language[@]}" THREAD_DEMOS_SECTIONS= THREAD_DEMOS_RAND= "$1=$2" "${program[@]}" --gtest_list_tests \
    2>&1 >/dev/null)"
  status=$?
  lines="$(printf '%s\n' "$output" | grep -c .)"
  if [[ $status -ne 2 || "$output" != *"$3"* || $lines -ne 1 ]]; then
    echo "FAIL: $1=$2 gave status $status and: $output"
    failed=1
  else
    echo "ok: $output"
  fi
}
check THREAD_DEMOS_SECTIONS fair "THREAD_DEMOS_SECTIONS=fair is not a choice: give platform, or hand-over (the default)"
check THREAD_DEMOS_SECTIONS Platform "THREAD_DEMOS_SECTIONS=Platform is not a choice"
check THREAD_DEMOS_RAND per_thread "THREAD_DEMOS_RAND=per_thread is not a choice: give per-thread, or shared (the default)"
language=(LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 LANGUAGE=)
check THREAD_DEMOS_RAND per_thread "THREAD_DEMOS_RAND=per_thread não é uma opção válida: use per-thread ou shared (o padrão)"
exit $failed
