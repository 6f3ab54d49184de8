#!/bin/sh
# The soak under valgrind's memcheck: a shorter run of the same seeded
# downloads, through the same build of the library. Fails on any memory
# error and on any definite or indirect leak.
#
#   tests/robustness/run_valgrind.sh SOAK_PROGRAM [DOWNLOADS [SEED]]
#
# SOAK_PROGRAM is comflash_soak of a build without sanitizers. The
# default seed's first 30 downloads hold every plan of the soak: no fault,
# recovered faults, a fault ten times, a closed line and a late reply.
set -eu
soak=${1:?usage: run_valgrind.sh SOAK_PROGRAM [DOWNLOADS [SEED]]}
downloads=${2:-30}
seed=${3:-9}
if ! command -v valgrind >/dev/null 2>&1; then
    echo "run_valgrind: valgrind is not installed" >&2
    exit 2
fi
if [ ! -x "$soak" ]; then
    echo "run_valgrind: no soak program at $soak" >&2
    exit 2
fi
log=$(mktemp /tmp/comflash-valgrind.XXXXXX)
trap 'rm -f "$log"' EXIT
# The soak starts itself again to switch off the allocator's thread caches;
# set here, the setting is found and the process under valgrind is the one
# that runs the downloads (an exec would leave valgrind behind).
GLIBC_TUNABLES=glibc.malloc.tcache_count=0
export GLIBC_TUNABLES
status=0
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-fds=no --log-file="$log" \
    "$soak" --downloads "$downloads" --seed "$seed" || status=$?
# The summary lines of memcheck's report, then its verdict.
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|in use at exit|total heap usage' "$log" | sed 's/^==[0-9]*== /valgrind: /'
if [ "$status" != 0 ]; then
    echo "run_valgrind: exit status $status; memcheck's report:"
    cat "$log"
    exit 1
fi
echo "run_valgrind: $downloads downloads under memcheck, no errors, no definite or indirect leaks"
