#!/usr/bin/env bash
# Runs exit_host ROUNDS times with waits spread over the first attempts of a
# download; each must end with status 0 (no sanitizer report, no crash).
set -u
host=$1
rounds=${2:-20}
failed=0
for ((i = 0; i < rounds; i++)); do
    wait_ms=$(((i * 37) % 400))
    # The reader starts to drain the host's stdout only 300 ms after the host
    # has written it, so the host's exit stalls after the library's unload.
    reader_delay=$(printf '%d.%03d' $(((wait_ms + 300) / 1000)) $(((wait_ms + 300) % 1000)))
    "$host" "$wait_ms" 2>"exit_host.$i.err" | { sleep "$reader_delay"; cat >/dev/null; }
    status=${PIPESTATUS[0]}
    if [ "$status" != 0 ]; then
        echo "round $i (wait $wait_ms ms): exit status $status"
        head -30 "exit_host.$i.err"
        failed=$((failed + 1))
    fi
done
echo "exit mid-download: $rounds rounds, $failed failed"
[ $failed = 0 ]
