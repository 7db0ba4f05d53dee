#!/usr/bin/env bash
# Every setting the sanitizer build gives its tests is in this test's
# environment, whether ctest was started with a preset or not.
# Usage: settings_reach_tests.sh NAME=value...
set -uo pipefail
failed=0
for setting in "$@"; do
    name=${setting%%=*} value=${setting#*=}
    if [[ ":${!name:-}:" != *":$value:"* ]]; then
        echo "FAILED: $name is \"${!name:-}\", without $value" >&2
        failed=1
    fi
done
((failed == 0)) && echo "passed: $*"
exit $failed
