#!/usr/bin/env bash
# The window icons of a dialog program under Wine, as the X window manager
# gets them: Wine hands the big and the small icon set with WM_SETICON to X as
# _NET_WM_ICON, one image per size. (Wine does not pass WM_GETICON from
# another process, so the driver cannot ask the window itself.)
# Usage: dialog_icons.sh <program.exe> <caption>
set -euo pipefail
program="$1" caption="$2"

[[ -n "${DISPLAY:-}" ]] || { echo "dialog_icons: DISPLAY is not set" >&2; exit 1; }

wine "$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

# The dialog sets its icons in its initialisation, before it is shown, so
# once the window is mapped they are on their way to the X property. Wine
# may create the X window, with its name, well before that: a slow start
# must not be read as a window without icons.
window=""
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null | head -n 1 || true)"
  [[ -n "$window" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "dialog_icons: $caption ended before showing its window" >&2; exit 1; }
  sleep 0.2
done
[[ -n "$window" ]] || { echo "dialog_icons: no mapped window \"$caption\" within 60 s" >&2; exit 1; }

for _ in $(seq 150); do
  icons="$(xprop -id "$window" _NET_WM_ICON 2>/dev/null || true)"
  [[ "$icons" == *"Icon (32 x 32)"* && "$icons" == *"Icon (16 x 16)"* ]] && exit 0
  sleep 0.2
done
echo "dialog_icons: $caption's window has not both a 32 x 32 and a 16 x 16 icon:" >&2
printf '%s\n' "$icons" | grep -E '^\s*Icon|_NET_WM_ICON' >&2 || true
exit 1
