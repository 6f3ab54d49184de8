#!/bin/sh
# Runs a Windows test program under Wine in the prefix of scripts/wine-env.sh,
# with the program's own exit code. Used by CTest for the mingw build.
set -e
if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine-run: WINEPREFIX is not set; run the Windows tests through scripts/test-windows.sh" >&2
    exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
