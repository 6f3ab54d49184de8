#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install what is missing, build the
# library and the tool, pack a plain and an encrypted sample image, flash each
# into the device emulator (pacing bytes at 115200 baud, as a real line does)
# with the tool's progress bar, and show that the emulator's memory equals the
# segments that went into the images.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${COMFLASH_BUILD_ROOT:-$root/build}
build=$build_root/native
sh "$root/scripts/install-deps.sh"

# The native build as scripts/test.sh makes it (the same preset and folder),
# so that its stages reuse what is built here.
echo "== building"
mkdir -p "$build"
(cd "$root" && cmake --preset native -B "$build") >"$build.demo-configure.log" 2>&1 ||
    { cat "$build.demo-configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target comflash_cli comflash-emulator comflash_docs \
    >"$build.demo-build.log" 2>&1 || { tail -40 "$build.demo-build.log"; exit 1; }
comflash=$build/bin/comflash

# The samples stay after the demo, for trying the tool on them; the next run
# starts the folder afresh.
work=$build_root/demo
rm -rf "$work"
mkdir -p "$work"
emulator_pid=""
cleanup() {
    [ -z "$emulator_pid" ] || kill "$emulator_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "== sample segments and images in $work"
# Segment 0 goes to 0x03000000, 1 to 0x06000000, 2 to 0x08000000 (sent first).
head -c 24576 /dev/urandom >"$work/seg0.bin"
head -c 5000 /dev/urandom >"$work/seg1.bin"
head -c 1489 /dev/urandom >"$work/seg2.bin"
openssl rand -hex 16 >"$work/key.hex"
"$comflash" pack -o "$work/plain.img" --seg0 "$work/seg0.bin" --seg1 "$work/seg1.bin" --seg2 "$work/seg2.bin" \
    --info 0123456789ABCDEF
"$comflash" pack -o "$work/encrypted.img" --seg0 "$work/seg0.bin" --seg1 "$work/seg1.bin" \
    --seg2 "$work/seg2.bin" --info FEDCBA9876543210 --key-file "$work/key.hex"

flash_into_emulator() {
    local image=$1 dump=$work/$2
    echo
    echo "== $(basename "$image")"
    "$comflash" info "$image"
    echo
    # The emulator prints its pseudo-terminal first; its memory goes to $dump when it stops.
    "$comflash" emulate --pace --dump "$dump" >"$work/emulator.out" 2>&1 &
    emulator_pid=$!
    local pty=""
    for _ in $(seq 100); do
        pty=$(sed -n 's/^PTY //p' "$work/emulator.out")
        [ -n "$pty" ] && break
        sleep 0.1
    done
    [ -n "$pty" ] || { cat "$work/emulator.out"; exit 1; }
    echo "\$ comflash flash --port $pty $(basename "$image")"
    "$comflash" flash --port "$pty" "$image"
    kill -INT "$emulator_pid"
    wait "$emulator_pid" || true
    emulator_pid=""
    local ok=0
    for entry in 0:03000000 1:06000000 2:08000000; do
        if cmp -s "$work/seg${entry%%:*}.bin" "$dump/${entry#*:}.bin"; then
            echo "emulator memory at 0x${entry#*:} equals seg${entry%%:*}.bin ($(stat -c %s "$dump/${entry#*:}.bin") bytes)"
        else
            echo "MISMATCH: emulator memory at 0x${entry#*:} differs from seg${entry%%:*}.bin"
            ok=1
        fi
    done
    return $ok
}

flash_into_emulator "$work/plain.img" plain-memory
flash_into_emulator "$work/encrypted.img" encrypted-memory
echo
echo "== both images flashed; the emulator's memory equals the segments"
echo
echo "The segments, images and memory dumps stay in $work."
echo "The tool is $comflash (the emulator beside it). To have comflash on PATH, either"
echo "  cmake --install $build                # into /usr/local; --prefix DIR for another place"
echo "or make the Debian packages and install them:"
echo "  scripts/package.sh && apt install $build_root/packages/*.deb"
