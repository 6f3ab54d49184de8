#!/usr/bin/env bash
# The Debian packages on a fresh Debian 12, by hand (not in CI: it downloads
# packages and takes a few minutes). In a copy of a minimal root made by
# debootstrap, as root:
#   - apt-get install ./<the three .deb files>, pulling in what they need;
#   - comflash --version; man comflash; comflash fl<TAB> in bash; comflash pack an image; examples/host.c from
#     /usr/share/doc/comflash/examples built with cmake (find_package) and
#     with pkg-config, each flashing `comflash emulate`, memory compared;
#   - python/ installed with pip into a venv, offline, and used with the
#     system's libcomflash.so.1 to flash the emulator.
#
#   tests/package/fresh_root.sh PRISTINE-ROOT PACKAGES-DIR [WORK-DIR]
# PRISTINE-ROOT is copied, never changed. The last line reads "fresh root: N passed, N failed".
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PRISTINE-ROOT PACKAGES-DIR [WORK-DIR]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: needs root (chroot, mount)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/../.." && pwd)
pristine=$1
packages=$(cd "$2" && pwd)
work=${3:-$(mktemp -d /tmp/comflash-fresh-root.XXXXXX)}
mkdir -p "$work"
root=$work/root

mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null; done
    rm -rf "$root"
}
trap cleanup EXIT

rm -rf "$root"
cp -a "$pristine" "$root"
for m in proc sys dev dev/pts; do
    mount --bind "/$m" "$root/$m" && mounted+=("$root/$m")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/debs" "$root/root/src"
cp "$packages"/*.deb "$root/root/debs/"
cp "$repo/CMakeLists.txt" "$root/root/src/"
cp -R "$repo/python" "$root/root/src/python"

passed=0
failed=0
# step TITLE SCRIPT: runs SCRIPT with bash in the fresh root, as root, in /root.
step() {
    local title=$1 log
    log=$work/step$((passed + failed + 1)).log
    if chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        TERM=dumb DEBIAN_FRONTEND=noninteractive bash -ec "cd /root; $2" >"$log" 2>&1 </dev/null; then
        passed=$((passed + 1))
        echo "PASS  $title"
    else
        failed=$((failed + 1))
        echo "FAIL  $title"
    fi
    sed 's/^/    | /' "$log"
}

step "apt-get install ./the three packages" '
apt-get update -qq
apt-get install -y -q ./debs/*.deb | grep -E "^(The following NEW|  |Setting up)"
dpkg -l libcomflash1 libcomflash-dev comflash | tail -3'
step "the installed library, tool and emulator" '
comflash --version
ldconfig -p | grep libcomflash
ldd /usr/bin/comflash | grep -E "comflash|ssl|crypto"
dpkg -L libcomflash1 libcomflash-dev comflash | grep -v "/$" | sort -u'
step "man comflash, and comflash fl<TAB> in bash, after the install" '
apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
man -P cat comflash | grep -E "^ +comflash flash|^EXIT STATUS"
man -P cat comflash-emulator | head -3
. /usr/share/bash-completion/bash_completion
COMP_WORDS=(comflash fl); COMP_CWORD=1; COMP_LINE="comflash fl"; COMP_POINT=${#COMP_LINE}
_completion_loader comflash || [ $? = 124 ]  # 124: loaded
_comflash
echo "comflash fl<TAB>: ${COMPREPLY[*]}"
[ "${COMPREPLY[*]}" = flash ]'
# flash_with PROGRAM: flashes image.img into a new `comflash emulate` through
# COM7 and compares the emulator's memory with the segments.
flash='
flash_with() {
    rm -rf memory emulator.out
    comflash emulate --dump memory >emulator.out 2>&1 &
    pid=$!
    for _ in $(seq 50); do grep -q "^PTY " emulator.out && break; sleep 0.1; done
    rc=0
    COMFLASH_COM7=$(sed -n "s/^PTY //p" emulator.out) "$@" || rc=$?
    kill -INT $pid; wait $pid || true
    [ $rc = 0 ]
    cmp seg0.bin memory/03000000.bin && cmp seg1.bin memory/06000000.bin && cmp seg2.bin memory/08000000.bin
    echo "the emulator memory equals the three segments"
}
head -c 5000 /dev/urandom >seg0.bin; head -c 1489 /dev/urandom >seg1.bin; head -c 3000 /dev/urandom >seg2.bin
comflash pack -o image.img --seg0 seg0.bin --seg1 seg1.bin --seg2 seg2.bin --info 0102030405060708 >/dev/null
'
step "examples/host.c with cmake and find_package(comflash), flashing the emulator" '
apt-get install -y -q --no-install-recommends cmake make gcc libc6-dev pkg-config >/dev/null
'"$flash"'
cmake -S /usr/share/doc/comflash/examples -B build-example >/dev/null
cmake --build build-example
flash_with build-example/host 7 image.img'
step "examples/host.c with pkg-config, flashing the emulator" '
'"$flash"'
pkg-config --modversion --print-errors comflash
echo "pkg-config --cflags --libs: $(pkg-config --cflags --libs comflash)"
cc -std=c99 -Wall -Wextra -Werror /usr/share/doc/comflash/examples/host.c $(pkg-config --cflags --libs comflash) -pthread -o host
flash_with ./host 7 image.img'
step "pip install ./python into a venv, offline; flash the emulator with the system library" '
apt-get install -y -q --no-install-recommends python3-venv python3-setuptools python3-wheel >/dev/null
'"$flash"'
/usr/bin/python3 -m venv --system-site-packages venv
venv/bin/pip install --no-build-isolation --no-index ./src/python | tail -1
cat >flash.py <<EOF
import comflash, sys
image = open("image.img", "rb").read()
print("comflash", comflash.__version__, "library", comflash.library_path(), "record", comflash.get_fwinfo(image).hex())
download = comflash.start_download(7, image)
ok = download.wait(60)
status = download.status()
print("result", comflash.RESULT_NAMES[download.result], status.segments_programmed, "segments", status.bytes_done, "bytes")
sys.exit(0 if ok and download.ok else 1)
EOF
flash_with venv/bin/python flash.py'

echo "fresh root: $passed passed, $failed failed"
[ "$failed" = 0 ]
