#!/bin/bash
# Passes when a window program started with "$@" is still running when the runner's time-out
# (KESTROVA_WINE_TIMEOUT) stops it: it came up and waits in its event loop, where a missing
# plugin or a fault at start would have ended it earlier.
"$@"
rc=$?
if [ "$rc" -eq 124 ]; then
  exit 0
fi
echo "the window program ended by itself with exit status $rc" >&2
exit 1
