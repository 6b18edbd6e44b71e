#!/bin/sh
# Runs a Windows program under wine in the project's own prefix, quietly and
# without a display.
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/ostrel-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY
exec wine "$@"
