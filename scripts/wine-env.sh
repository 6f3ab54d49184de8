# Source this file to get a private Wine prefix for tests:
#   . scripts/wine-env.sh; wine_prefix_up; ...; wine_prefix_down
# The prefix lives in a temporary folder unless COMFLASH_WINEPREFIX names one.
# Wine maps COM1 and up to the machine's real serial devices, so tests never
# use those: they map a port to their own pseudo-terminal with wine_map_port.

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

wine_prefix_up() {
    if [ -z "${WINEPREFIX:-}" ]; then
        WINEPREFIX=${COMFLASH_WINEPREFIX:-$(mktemp -d /tmp/comflash-wine.XXXXXX)}
        export WINEPREFIX
    fi
    mkdir -p "$WINEPREFIX"
    # The server prints a dump of its objects to the stderr of whoever started
    # it when it goes; keep that, and every inherited descriptor, off our output.
    WINE_SERVER_LOG="$WINEPREFIX/wineserver.log"
    export WINE_SERVER_LOG
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i </dev/null >>"$WINE_SERVER_LOG" 2>&1
    fi
    # A persistent server, so that it does not start over (with its services)
    # whenever no program runs for a moment; it puts itself in the background.
    wineserver -p </dev/null >>"$WINE_SERVER_LOG" 2>&1 || true
}

wine_prefix_down() {
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k </dev/null >>"${WINE_SERVER_LOG:-/dev/null}" 2>&1 || true
    fi
}

# wine_map_port N PATH: COMN reaches PATH (a pseudo-terminal of the test's own).
wine_map_port() {
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /t REG_SZ /d "$2" /f </dev/null >>"$WINE_SERVER_LOG" 2>&1
    # The mapping takes effect when the server restarts.
    wineserver -k </dev/null >>"$WINE_SERVER_LOG" 2>&1 || true
    wineserver -w </dev/null >>"$WINE_SERVER_LOG" 2>&1 || true
    local link="$WINEPREFIX/dosdevices/com$1"
    wine cmd /c exit 0 </dev/null >>"$WINE_SERVER_LOG" 2>&1
    if [ "$(readlink "$link")" != "$2" ]; then
        echo "wine: COM$1 is not mapped to $2 (link: $(readlink "$link"))" >&2
        return 1
    fi
}
