#!/usr/bin/env bash
# Runs a command with DISPLAY on a private X server (xserver.sh) that ends
# with it: with_xserver.sh <command> [<argument>...]. The command's status
# is the script's. XSERVER_SCREEN sets the screen (1024x768x24 unless set).
source "$(dirname "${BASH_SOURCE[0]}")/test_script.sh"
start_xserver "$work" "${XSERVER_SCREEN:-1024x768x24}" || exit 1
"$@"
