#!/bin/sh
# Installs what building and testing comflash needs on Debian 12, when missing.
# Safe to run again: it installs nothing that is already there.
#   scripts/install-deps.sh [PACKAGE...]   also installs the PACKAGEs a stage of its own needs
set -eu
# llvm and lld: the MSVC import library and the MSVC-mode host; dpkg-dev and file: cpack's Debian
# dependencies; python3-venv, -setuptools, -wheel, -pytest: the Python package installed offline and tested;
# libboost-dev: Boost.Beast for the station's dashboard (the browser test installs Chromium itself).
packages="cmake make g++ gcc clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
libssl-dev openssl libcli11-dev nlohmann-json3-dev libboost-dev g++-mingw-w64-x86-64-posix wine wine64 python3 valgrind binutils
llvm lld pkg-config dpkg-dev file python3-venv python3-setuptools python3-wheel python3-pytest"
packages="$packages $*"
missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
