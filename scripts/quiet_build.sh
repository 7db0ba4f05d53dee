# Sourced by run.sh and explore.sh, after their words are set up:
#   quiet_build <who> <target>...
# builds the targets in build/run (the run preset) without the build's own
# lines: one line "building..." when there is work, the whole output when it
# fails (then status 2), nothing when all is up to date.

# announce_work <who> <log>: copies the build's lines to <log>, saying once
# that it builds when the first step with work starts.
announce_work() {
  local who=$1 log=$2 line announced=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    # ninja's steps: "[3/7] Building …"; its glob check comes every time.
    if ((!announced)) && [[ $line =~ ^\[[0-9]+/[0-9]+\]\  && $line != *"Re-checking globbed directories"* ]]; then
      echo "$who: $(gettext 'building...')" >&2
      announced=1
    fi
  done
}

quiet_build() {
  local who=$1 log status=0
  shift
  log="$(mktemp "${TMPDIR:-/tmp}/thread-demos-build.XXXXXX")"
  (cd "$root" && cmake --preset run && cmake --build --preset run --target "$@") 2>&1 </dev/null |
    announce_work "$who" "$log" || status=$?
  if ((status != 0)); then
    cat "$log" >&2
    rm -f "$log"
    local targets="$*"
    echo "$who: $(eval_gettext 'the build of $targets failed (its output is above)')" >&2
    exit 2
  fi
  rm -f "$log"
}
