#!/bin/sh
# The Python package as a user installs it: `pip install ./python` into a new
# virtual environment, offline (setuptools and pytest are Debian's, seen
# through --system-site-packages), then its tests with pytest against BUILD
# installed into a prefix of their own. The library is found by its installed
# name, libcomflash.so.1 (through LD_LIBRARY_PATH), the tool through COMFLASH_TOOL.
#   tests/package/test_python.sh BUILD
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
work=$(mktemp -d /tmp/comflash-python.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# pip builds in the source folder: a copy keeps the checkout free of egg-info.
mkdir "$work/src"
cp "$root/CMakeLists.txt" "$work/src/"
cp -R "$root/python" "$work/src/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/src/python"
cd "$work"
"$work/venv/bin/python" -c 'import comflash; print("comflash %s from %s" % (comflash.__version__, comflash.__file__))'
LD_LIBRARY_PATH=$work/prefix/lib COMFLASH_TOOL=$work/prefix/bin/comflash PYTHONDONTWRITEBYTECODE=1 \
    "$work/venv/bin/python" -m pytest -p no:cacheprovider -v "$root/python/tests"
