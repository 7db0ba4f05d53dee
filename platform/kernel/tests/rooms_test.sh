#!/bin/sh
# The recorder and the scheduler meet only through trace.h: no file of the
# recorder names the scheduler's header, namespace or run state, and the
# scheduler includes no header of the recorder's but trace.h.
# Usage: rooms_test.sh <platform/kernel folder>
kernel=${1:?usage: rooms_test.sh <platform/kernel folder>}
[ -d "$kernel/trace" ] && [ -d "$kernel/schedule" ] || { echo "rooms_test: no trace/ and schedule/ in $kernel" >&2; exit 2; }
status=0
if grep -nE 'schedule::|schedule(_run)?\.h|\bR\(\)|t_self' "$kernel"/trace/*; then
  echo "rooms_test: the recorder's files above reach into the scheduler" >&2
  status=1
fi
if grep -nE '#include "trace_[a-z_]+\.h"' "$kernel"/schedule/*; then
  echo "rooms_test: the scheduler's files above include the recorder's own headers, not trace.h" >&2
  status=1
fi
exit $status
