#!/usr/bin/env bash
# Runs a test's command, and once more when it fails, saying so: for the
# stepping tests on a private X server, which on a busy two-CPU machine
# have lost their X server's connection (a panel's "The X11 connection
# broke") while their program did nothing wrong. A fault of the program
# fails both times. Usage: once_more.sh <command> [<argument>...]
"$@" && exit 0
status=$?
echo "once_more: the first run failed with status $status; once more, on a fresh X server" >&2
"$@"
