#!/bin/sh
# Checks the product's export (and, for the DLL, import) tables.
#   check_exports.sh so  path/to/libcomflash.so
#   check_exports.sh dll path/to/comflash.dll path/to/libcomflash.dll.a
set -eu
kind=$1
library=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

case $kind in
so)
    exports=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    [ "$exports" = "cancel_download get_download_status get_fwinfo start_download " ] ||
        fail "exported functions: $exports"
    # Nothing else of ours leaks out: no C++ symbols at all.
    if nm -D --defined-only "$library" | awk '{print $3}' | grep -q '^_Z'; then fail "C++ symbols exported"; fi
    ;;
dll)
    import_library=$3
    dump=$(x86_64-w64-mingw32-objdump -p "$library")
    base=$(printf '%s\n' "$dump" | awk '/^Ordinal Base/ {print $3; exit}')
    [ "$base" = 1 ] || fail "ordinal base is $base"
    # The name table lists each name with its ordinal less the base.
    names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -nE 's/^[[:space:]]*\[ *([0-9]+)\] (.*)$/\1 \2/p' | sort -n | tr '\n' ' ')
    [ "$names" = "0 start_download 1 get_fwinfo 2 get_download_status 3 cancel_download " ] ||
        fail "exports (ordinal - 1, name): $names"
    imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
    [ "$imports" = "kernel32.dll msvcrt.dll " ] || fail "imports: $imports"
    [ -s "$import_library" ] || fail "no import library $import_library"
    ;;
*) fail "unknown kind $kind" ;;
esac
echo "exports of $library: ok"
