#!/usr/bin/env bash
# Makes the packages: the Debian packages (libcomflash<N>, libcomflash-dev,
# comflash) from a native build for /usr, and the Windows zip from the
# mingw-w64 build. Installs what is missing first.
#   scripts/package.sh [OUTDIR]    (default: $COMFLASH_BUILD_ROOT/packages, build/packages)
# Prints the files made, one a line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${COMFLASH_BUILD_ROOT:-$root/build}
out=${1:-$build_root/packages}
jobs=$(nproc)
sh "$root/scripts/install-deps.sh"
mkdir -p "$build_root" "$out"
out=$(cd "$out" && pwd)

# package NAME GENERATOR CMAKE-ARGS...: configure, build and run cpack in $build_root/package-NAME.
package() {
    local name=$1 generator=$2
    shift 2
    local dir=$build_root/package-$name log=$build_root/package-$name.log
    echo "== package: $name ($generator)" >&2
    { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCOMFLASH_BUILD_TESTS=OFF "$@" &&
        cmake --build "$dir" -j "$jobs" &&
        (cd "$dir" && cpack -G "$generator" -B "$out/.cpack-$name"); } >"$log" 2>&1 ||
        { tail -40 "$log" >&2; return 1; }
    find "$out/.cpack-$name" -maxdepth 1 -type f -name "*.${generator,,}" -exec mv -f {} "$out/" \; -printf "$out/%f\n"
    rm -rf "$out/.cpack-$name"
}

# The Debian packages are built with Debian's own compiler and linker flags
# (dpkg-buildflags), every hardening feature included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
package native DEB -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
package windows ZIP -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
