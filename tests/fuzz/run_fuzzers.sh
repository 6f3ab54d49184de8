#!/bin/sh
# Builds the fuzz targets (tests/fuzz as a project of its own, with clang++)
# and runs each for SECONDS (default 60), all at once, each starting from a
# copy of its seed corpus so that the repository is not written. Prints one
# line per target with the executions done, and fails when any target
# reports a finding; its reproducer is kept and named in the output.
#
#     tests/fuzz/run_fuzzers.sh [SECONDS]
#
# Environment: FUZZ_BUILD_DIR (default $TMPDIR/comflash-fuzz-build) is kept
# between runs; FUZZ_WORK_DIR (default a new temporary folder) receives the
# corpora grown, the logs and any reproducer; FUZZ_TARGETS (default all)
# names the targets to run, FUZZ_JOBS (default all processors) the build's
# parallel jobs.
set -eu

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

command -v clang++ >/dev/null || { echo "$0: clang++ is needed (Debian: apt-get install clang)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD_DIR:-${TMPDIR:-/tmp}/comflash-fuzz-build}
work=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/comflash-fuzz.XXXXXX")}
mkdir -p "$work"
targets=${FUZZ_TARGETS:-"fuzz_get_fwinfo fuzz_read_reply fuzz_engine_run fuzz_image_file fuzz_tool_text fuzz_emulator_requests fuzz_system_text fuzz_child_lines fuzz_report_lines fuzz_report_summary fuzz_dashboard_text fuzz_dashboard_http"}

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }

max_len() {
  case $1 in
    fuzz_read_reply | fuzz_tool_text) echo 1024 ;;
    fuzz_system_text) echo 4096 ;;  # a sysfs attribute is at most a page
    fuzz_dashboard_text) echo 256 ;;  # addresses and event numbers are short
    fuzz_dashboard_http) echo 16384 ;;  # a header over the server's 8 KB limit
    *) echo 8192 ;;
  esac
}

# One plain background process per target. -jobs=1 -workers=1 makes libFuzzer
# run the target in a child that writes fuzz-0.log in its folder and ends the
# job at the first finding; the per-input timeout turns a hang into a finding.
pids=""
for target in $targets; do
  dir=$work/$target
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$here/corpus/$target/"* "$dir/corpus/"
  (
    cd "$dir"
    "$build/$target" -max_total_time="$seconds" -timeout=20 -max_len="$(max_len "$target")" \
      -print_final_stats=1 -jobs=1 -workers=1 -artifact_prefix="$dir/artifacts/" corpus >run.log 2>&1
  ) &
  pids="$pids $!"
done

failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done

for target in $targets; do
  dir=$work/$target
  log=$dir/fuzz-0.log
  [ -f "$log" ] || log=$dir/run.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  finding=$(find "$dir/artifacts" -type f | head -n 1)
  if [ -n "$finding" ]; then
    failed=1
    echo "$target: FINDING after ${execs:-?} executions: $finding (log: $log)"
  elif [ -z "$execs" ]; then
    failed=1
    echo "$target: did not finish (log: $log)"
  else
    echo "$target: $execs executions in $seconds s, no finding"
  fi
done
echo "work folder: $work"
exit $failed
