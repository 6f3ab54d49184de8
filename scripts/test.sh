#!/usr/bin/env bash
# Runs every test of comflash on Debian 12: installs what is missing, then
# builds and tests
#   native    g++ Release, warnings as errors: every suite
#   clang     clang Release, warnings as errors: every suite but the slow end-to-end ones
#   asan      ASan + UBSan: every suite
#   tsan      TSan: the suites with threads (library, serial, emulator, end to end)
#   windows   mingw-w64 cross build, run under Wine in a private prefix:
#             unit and library suites, DLL export/import checks, the host
#             program, and downloads into the emulator through a mapped COM port
#   vm        Debian 12's kernel booted in QEMU (TCG) with the native build's tool:
#             downloads through each of the guest's driver families (8250 ISA and
#             PCI, ftdi_sio, cdc_acm on a gadget in the guest, and ch341, cp210x
#             and pl2303 on the user-space chip models of tests/vm/usb_chip_model)
#             into `comflash emulate --tty`, fault rules, a far end that
#             stops reading, the adapter pulled mid-download; the FTDI adapter
#             plugged back and a station over plug cycles; installs qemu-system-x86,
#             busybox-static and cpio, keeps the kernel in $COMFLASH_BUILD_ROOT/vm;
#             skipped (not failed) when QEMU or the kernel package cannot be had
#   fuzz      each libFuzzer target for COMFLASH_FUZZ_SECONDS (default 60), in parallel
#   package   scripts/package.sh; the install tree, the Debian packages and the
#             Windows zip; examples/host.c built against them (find_package,
#             pkg-config, mingw, MSVC mode) and run against the emulator,
#             natively and under Wine; the Python package installed with pip
#             into a venv and its pytest suite; lintian, the licence and copyright
#             files, the man pages against --help, the bash completion, the
#             zip's line ends
# Usage: scripts/test.sh [stage ...]   (default: all stages)
# The last line reads "N passed, N failed", counted over every test of every stage.
# The native, clang, asan, tsan and windows stages configure and test with the
# presets of the same names (CMakePresets.json), in $COMFLASH_BUILD_ROOT/NAME.
# The builds run one after another in the background, at low priority, while
# the stages already built run their tests; ctest runs at least 8 tests at once
# (they mostly wait), the slowest first.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${COMFLASH_BUILD_ROOT:-$root/build}
jobs=$(nproc)
# Most tests wait on serial lines and timers rather than compute, so ctest runs
# more of them at once than there are cores.
test_jobs=$((jobs < 8 ? 8 : jobs))
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native clang asan tsan windows vm fuzz package)

sh "$root/scripts/install-deps.sh" || { echo "could not install the build dependencies"; exit 1; }

passed=0
failed=0
failed_stages=()

# configure_and_build NAME: the configure preset NAME, built in $build_root/NAME.
# A failed configure or build counts as one failed test.
configure_and_build() {
    local name=$1
    local dir=$build_root/$name
    echo "== $name: configure and build"
    if ! (cd "$root" && cmake --preset "$name" -B "$dir") >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log"
        return 1
    fi
    if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
        grep -E -B2 -A8 'error|Error' "$dir.build.log" | head -80
        return 1
    fi
}

# The builds that the chosen stages need, in the order the stages use them.
builds_needed() {
    local name
    for name in "${stages[@]}"; do
        case $name in
        native | clang | asan | tsan) echo "$name" ;;
        windows) echo native; echo windows ;;
        vm) echo native ;;
        package) echo native; echo package ;;
        esac
    done | awk '!seen[$0]++'
}

# build_one NAME: one build of that list; "STATUS SECONDS" in $build_root/NAME.built.
build_one() {
    local name=$1 status=0 started=$SECONDS
    if [ "$name" = package ]; then
        COMFLASH_BUILD_ROOT=$build_root bash "$root/scripts/package.sh" "$build_root/packages" \
            >"$build_root/package.log" 2>&1 || status=1
    else
        configure_and_build "$name" >"$build_root/$name.build.summary" 2>&1 || status=1
    fi
    echo "$status $((SECONDS - started))" >"$build_root/$name.built"
}

# The builds run one after another in a background process at low priority,
# while the stages already built run their tests: the tests mostly wait, the
# builds compute, so a small machine spends its cores on both.
builder=""
start_builds() {
    rm -f "$build_root"/*.built
    (
        renice -n 10 -p "$BASHPID" >/dev/null
        for name in $(builds_needed); do build_one "$name"; done
    ) &
    builder=$!
}

kill_tree() {
    local child
    for child in $(pgrep -P "$1"); do kill_tree "$child"; done
    kill "$1" 2>/dev/null
}

# await_build NAME: waits for that build and says how it went.
await_build() {
    local name=$1 status seconds
    until [ -f "$build_root/$name.built" ]; do
        if ! kill -0 "$builder" 2>/dev/null && [ ! -f "$build_root/$name.built" ]; then
            echo "== $name: the build did not run"
            return 1
        fi
        sleep 1
    done
    read -r status seconds <"$build_root/$name.built"
    if [ "$status" = 0 ]; then
        echo "== $name: built in $seconds s"
        return 0
    fi
    echo "== $name: the build failed"
    if [ "$name" = package ]; then tail -40 "$build_root/package.log"; else cat "$build_root/$name.build.summary"; fi
    return 1
}

# count_ctest LOG: adds the figures of ctest's closing line to the totals.
count_ctest() {
    local line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return 1
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$bad" = 0 ]
}

# run_ctest NAME CTEST-ARGS...: the test preset NAME (its label filter, its output
# on failure) over $build_root/NAME.
run_ctest() {
    local name=$1
    shift
    local log=$build_root/$name.ctest.log
    echo "== $name: test"
    (cd "$root" && ctest --preset "$name" --test-dir "$build_root/$name" "$@") >"$log" 2>&1
    grep -E '^ *[0-9]+/[0-9]+ Test|tests passed|tests failed' "$log"
    count_ctest "$log" && return 0
    # Show what the failed tests printed.
    grep -v -E '^ *[0-9]+/[0-9]+ Test.*Passed' "$log" | tail -150
    return 1
}

stage() {
    local name=$1
    local ok=0
    stage_counted=0
    case $name in
    native | clang | asan | tsan)
        await_build "$name" && run_ctest "$name" -j "$test_jobs" || ok=1 ;;
    windows)
        # The end-to-end part needs the native emulator.
        await_build native && await_build windows && run_windows || ok=1 ;;
    vm)
        # The guest runs the native build's tool.
        await_build native && run_vm || ok=1 ;;
    fuzz)
        run_fuzz || ok=1 ;;
    package)
        # The install tests install the native build.
        await_build native && await_build package && run_package || ok=1 ;;
    *)
        echo "unknown stage $name"; ok=1 ;;
    esac
    if [ $ok != 0 ]; then
        failed_stages+=("$name")
        # A stage that did not get to its tests still counts as a failure.
        [ "$stage_counted" = 1 ] || grep -q 'tests failed out of' "$build_root/$name.ctest.log" 2>/dev/null ||
            failed=$((failed + 1))
    fi
}

run_windows() {
    # shellcheck source=wine-env.sh
    . "$root/scripts/wine-env.sh"
    WINEPREFIX=$(mktemp -d /tmp/comflash-wine.XXXXXX)
    export WINEPREFIX
    wine_prefix_up
    local ok=0
    run_ctest windows || ok=1
    run_wine_script "downloads under Wine" wine_e2e.py "wine e2e" || ok=1
    run_wine_script "the fault matrix under Wine" wine_fault_matrix.py "wine fault matrix" || ok=1
    run_wine_script "stale and late replies on a paced line under Wine" wine_paced_line.py "wine paced line" || ok=1
    run_wine_script "the serial port list under Wine" wine_ports.py "wine ports" || ok=1
    run_wine_script "lines in trouble (left configured, pulled, stalled) under Wine" wine_port_trouble.py \
        "wine port trouble" || ok=1
    run_wine_script "a station's records and display in trouble under Wine" wine_station_faults.py \
        "wine station faults" || ok=1
    wine_prefix_down
    rm -rf "$WINEPREFIX"
    return $ok
}

# run_wine_script TITLE SCRIPT SUMMARY: runs tests/windows/SCRIPT against both
# builds and adds the figures of its closing "SUMMARY: N passed, N failed" line.
run_wine_script() {
    local title=$1 script=$2 summary=$3
    local log=$build_root/windows.${script%.py}.log
    echo "== windows: $title"
    python3 "$root/tests/windows/$script" --windows-build "$build_root/windows" \
        --native-build "$build_root/native" >"$log" 2>&1
    grep -v -E '^  ok ' "$log"
    local line bad
    line=$(grep -E "^$summary: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return 1
    fi
    passed=$((passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
    bad=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    failed=$((failed + bad))
    [ "$bad" = 0 ]
}

# add_summary LOG PATTERN: adds the figures of the last line of LOG that
# matches PATTERN ("..., N passed, N failed" or pytest's "N passed, N failed in").
add_summary() {
    local line good bad n
    line=$(grep -E "$2" "$1" | tail -1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return 1
    fi
    good=0
    bad=0
    for n in $(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '^[0-9]+'); do good=$((good + n)); done
    for n in $(grep -oE '[0-9]+ (failed|errors?)' <<<"$line" | grep -oE '^[0-9]+'); do bad=$((bad + n)); done
    passed=$((passed + good))
    failed=$((failed + bad))
    [ "$bad" = 0 ]
}

# run_package: the packages that scripts/package.sh made (a build of the list above) and their tests.
run_package() {
    local ok=0 log=$build_root/package.log
    # What the package checks need beyond the build: lintian, python3-debian
    # (the copyright file's parser, for the system's /usr/bin/python3),
    # bash-completion, and clang-cl (clang-tools-14) for the MSVC consumer.
    if ! sh "$root/scripts/install-deps.sh" lintian python3-debian bash-completion clang-tools-14 \
        >"$build_root/package.deps.log" 2>&1; then
        cat "$build_root/package.deps.log"
        failed=$((failed + 1))
        return 1
    fi
    grep -v '^==' "$log"
    # shellcheck source=wine-env.sh
    . "$root/scripts/wine-env.sh"
    WINEPREFIX=$(mktemp -d /tmp/comflash-wine.XXXXXX)
    export WINEPREFIX
    wine_prefix_up
    echo "== package: install tree, packages and examples"
    log=$build_root/package.tests.log
    python3 "$root/tests/package/package_tests.py" --install-from "$build_root/native" \
        --packages "$build_root/packages" --wine >"$log" 2>&1
    grep -E '^[a-zA-Z]|FAIL' "$log"
    add_summary "$log" '^package: [0-9]+ passed, [0-9]+ failed' || ok=1
    wine_prefix_down
    rm -rf "$WINEPREFIX"
    echo "== package: lintian, licence, man pages, completion, the zip's text files"
    log=$build_root/package.distribution.log
    /usr/bin/python3 "$root/tests/package/distribution_tests.py" --packages "$build_root/packages" \
        --native-build "$build_root/native" >"$log" 2>&1
    grep -E '^[a-zA-Z]|FAIL' "$log"
    add_summary "$log" '^distribution: [0-9]+ passed, [0-9]+ failed' || { ok=1; tail -20 "$log"; }
    echo "== package: the Python package"
    log=$build_root/package.python.log
    sh "$root/tests/package/test_python.sh" "$build_root/native" >"$log" 2>&1
    grep -E 'PASSED|FAILED|ERROR|^comflash|passed|failed' "$log"
    if ! add_summary "$log" '^=+ .*[0-9]+ (passed|failed).* in [0-9.]+s'; then
        ok=1
        tail -60 "$log"
    fi
    return $ok
}

# run_vm: tests/vm/run_vm_tests.py, counted from its closing "vm: N passed, N failed"
# line. A skip (exit code 77: QEMU or the kernel package cannot be had) is shown and
# counts neither way.
run_vm() {
    local log=$build_root/vm.log rc
    echo "== vm: the tool on the guest kernel's serial drivers in QEMU"
    python3 "$root/tests/vm/run_vm_tests.py" --build-dir "$build_root/native" --cache-dir "$build_root/vm" \
        >"$log" 2>&1
    rc=$?
    cat "$log"
    [ $rc != 77 ] || return 0
    # add_summary counts a missing summary line as one failure: nothing more to count for the stage.
    add_summary "$log" '^vm: [0-9]+ passed, [0-9]+ failed' || rc=1
    stage_counted=1
    [ $rc = 0 ]
}

run_fuzz() {
    echo "== fuzz: build and run"
    local log=$build_root/fuzz.log
    rm -rf "$build_root/fuzz-work"
    FUZZ_WORK_DIR="$build_root/fuzz-work" FUZZ_BUILD_DIR="$build_root/fuzz" bash "$root/tests/fuzz/run_fuzzers.sh" "${COMFLASH_FUZZ_SECONDS:-60}" >"$log" 2>&1
    local rc=$?
    grep -E 'executions|FINDING|did not finish' "$log"
    local good bad
    good=$(grep -c 'no finding' "$log")
    bad=$(grep -c -E 'FINDING|did not finish' "$log")
    passed=$((passed + good))
    failed=$((failed + bad))
    if [ $rc != 0 ]; then
        [ "$bad" != 0 ] || { failed=$((failed + 1)); tail -40 "$log"; }
        return 1
    fi
}

mkdir -p "$build_root"
started=$(date +%s)
start_builds
trap '[ -z "$builder" ] || kill_tree "$builder"' EXIT
for name in "${stages[@]}"; do
    stage_started=$(date +%s)
    stage "$name"
    echo "== $name: $(($(date +%s) - stage_started)) s"
done
echo
echo "stages run: ${stages[*]} in $(($(date +%s) - started)) s"
[ ${#failed_stages[@]} -eq 0 ] || echo "stages with failures: ${failed_stages[*]}"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ ${#failed_stages[@]} -eq 0 ]
