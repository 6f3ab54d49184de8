#!/usr/bin/env bash
# End-to-end runs of the built comflash program: pack and info on files,
# flash against `comflash emulate` on pseudo-terminals the test makes itself.
# Usage: COMFLASH=/path/to/comflash cli_e2e.sh SCENARIO
set -u -o pipefail

COMFLASH=${COMFLASH:?set COMFLASH to the comflash program}
SCENARIO=${1:?scenario name}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/comflash-e2e-$SCENARIO.XXXXXX")
EMULATOR_PIDS=()

cleanup() {
    local pid
    for pid in "${EMULATOR_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL [$SCENARIO]: $*" >&2
    exit 1
}

# run EXPECTED_EXIT NAME COMMAND...: stdout to $WORK/NAME.out, stderr to $WORK/NAME.err.
run() {
    local expected=$1 name=$2
    shift 2
    "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
    local rc=$?
    if [ "$rc" != "$expected" ]; then
        echo "--- stdout" >&2; cat "$WORK/$name.out" >&2
        echo "--- stderr" >&2; cat "$WORK/$name.err" >&2
        fail "$name: exit code $rc, expected $expected"
    fi
}

expect_in() {  # expect_in FILE TEXT
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' not in $(basename "$1")"; }
}

expect_not_in() {  # expect_not_in FILE TEXT (case-insensitive)
    if grep -qiF -- "$2" "$1"; then cat "$1" >&2; fail "'$2' must not be in $(basename "$1")"; fi
}

# json_check FILE PYTHON: FILE holds JSON lines (each must parse); PYTHON
# asserts over `events` (the list of objects) and `first`/`last`.
json_check() {
    python3 - "$1" "$2" <<'PY' || fail "JSON check on $(basename "$1") failed"
import json, sys
path, check = sys.argv[1], sys.argv[2]
with open(path) as f:
    events = [json.loads(line) for line in f if line.strip()]
first, last = (events[0], events[-1]) if events else (None, None)
def by_port(port, kind="result"):
    return [e for e in events if e.get("port") == port and e["event"] == kind]
try:
    exec(check)
except AssertionError as e:
    print("assertion failed:", e, "\n", json.dumps(events, indent=1), file=sys.stderr)
    sys.exit(1)
PY
}

# stop_by_signal SIGNAL WHEN NAME [PREFIX... --] COMFLASH-ARGS...: runs comflash
# (behind PREFIX, e.g. setpriv, which execs it) and sends SIGNAL to it alone
# once WHEN holds for its JSON lines so far: "sending=N" (N ports have a
# segment on the line) or "programmed=N" (a progress event with N segments
# programmed and the next one on the line). Started from Python so that SIGINT is not ignored as in a
# background job. stdout goes to NAME.out, stderr to NAME.err; it must exit
# 130 with every child process it had already reaped.
stop_by_signal() {
    local signal=$1 when=$2 name=$3 prefix=()
    shift 3
    if [[ " $* " == *" -- "* ]]; then
        while [ "$1" != -- ]; do prefix+=("$1"); shift; done
        shift
    fi
    python3 - "$signal" "$when" "$WORK/$name.out" "$WORK/$name.err" "${prefix[@]}" "$COMFLASH" "$@" <<'PY' ||
import json, os, signal, subprocess, sys
sig, when, out_path, err_path, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
kind, count = when.split("=")
with open(err_path, "w") as err:
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, text=True)
    lines, sending = [], set()
    for line in p.stdout:
        lines.append(line)
        e = json.loads(line)
        if e["event"] == "progress" and e["segment"] is not None:
            sending.add(e["port"])
        if kind == "sending" and len(sending) == int(count):
            break
        if (kind == "programmed" and e["event"] == "progress" and e["segments_programmed"] == int(count)
                and e["entry"] is not None and e["segments_programmed"] == 2 - e["entry"]):
            break
    else:
        sys.exit("the run ended before it could be stopped: " + "".join(lines[-3:]))
    children = [int(c) for c in open(f"/proc/{p.pid}/task/{p.pid}/children").read().split()]
    p.send_signal(getattr(signal, sig))
    lines += p.stdout.readlines()
    rc = p.wait(timeout=30)
open(out_path, "w").writelines(lines)
assert rc == 130, f"exit code {rc}"
for c in children:  # reaped before it ended
    assert not os.path.exists(f"/proc/{c}"), f"child {c} still there"
PY
        fail "stop by $signal failed: $(tail -3 "$WORK/$name.err")"
}

# user_prefix UID: the words that run a command as that user (no groups)
# when this test runs as root; none otherwise.
user_prefix() {
    if [ "$(id -u)" = 0 ]; then echo "setpriv --reuid $1 --regid $1 --clear-groups"; fi
}

# tool_for_other_users UID...: as root, a copy of the tool and the library it
# loads in a folder of $WORK that every user can read, and COMFLASH pointing at
# it (LD_LIBRARY_PATH finds the library): a checkout under /root is mode 0700,
# where the users these scenarios become cannot reach the build. Skips (exit
# 77) when one of those users still cannot run the copy, and says why.
tool_for_other_users() {
    [ "$(id -u)" = 0 ] || return 0
    command -v setpriv >/dev/null || { echo "SKIP [$SCENARIO]: no setpriv to change users"; exit 77; }
    local stage=$WORK/tool library uid
    library=$(ldd "$COMFLASH" | awk '$1 ~ /^libcomflash\.so/ { print $3; exit }')
    [ -f "$library" ] || fail "ldd finds no libcomflash for $COMFLASH"
    chmod 755 "$WORK"
    mkdir -m 755 "$stage"
    cp "$COMFLASH" "$library" "$stage/"
    chmod 755 "$stage"/*
    COMFLASH=$stage/$(basename "$COMFLASH")
    export LD_LIBRARY_PATH=$stage${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    for uid in "$@"; do
        if ! setpriv --reuid "$uid" --regid "$uid" --clear-groups "$COMFLASH" --version >"$WORK/as-$uid.out" 2>&1; then
            echo "SKIP [$SCENARIO]: user $uid cannot run the tool copied to $stage: $(head -3 "$WORK/as-$uid.out")"
            exit 77
        fi
    done
}

# start_emulator NAME [OPTIONS...]: `comflash emulate --dump $WORK/NAME.dump/`
# (with the trailing slash a user may type); sets PTY to its pseudo-terminal
# and records its process.
start_emulator() {
    local name=$1
    shift
    "$COMFLASH" emulate --dump "$WORK/$name.dump/" "$@" >"$WORK/$name.emu" 2>"$WORK/$name.emu.err" &
    local pid=$!
    EMULATOR_PIDS+=("$pid")
    echo "$pid" >"$WORK/$name.pid"
    PTY=
    while [ -z "$PTY" ]; do
        kill -0 "$pid" 2>/dev/null || fail "emulator $name ended: $(cat "$WORK/$name.emu.err")"
        PTY=$(awk '$1 == "PTY" { print $2; exit }' "$WORK/$name.emu")
        [ -n "$PTY" ] || sleep 0.05
    done
    [ -c "$PTY" ] || fail "emulator $name: $PTY is not a terminal device"
    echo "$PTY" >"$WORK/$name.pty"
    expect_in "$WORK/$name.emu" "comflash flash --port $PTY IMAGE"
}

# stop_emulator NAME: SIGTERM, then it must exit 0 after writing its dump.
stop_emulator() {
    local pid
    pid=$(cat "$WORK/$1.pid")
    kill -TERM "$pid"
    wait "$pid" || fail "emulator $1 exited with $?: $(cat "$WORK/$1.emu.err")"
    expect_in "$WORK/$1.emu" "Stopped:"
}

# expect_memory NAME SEG0 SEG1 SEG2: the emulator's memory holds these files,
# and its closing listing names each dump file by a clean path.
expect_memory() {
    local name=$1 dump=$WORK/$1.dump address
    shift
    for address in 03000000 06000000 08000000; do
        cmp "$dump/$address.bin" "$1" || fail "$name: memory at 0x$address differs from $(basename "$1")"
        expect_in "$WORK/$name.emu" "  $dump/$address.bin: $(wc -c <"$1") bytes"
        shift
    done
}

make_segments() {  # small segments: entry 1 spans three data blocks, entry 0 ends mid cipher block
    head -c 100 /dev/urandom >"$WORK/seg0"
    head -c 3001 /dev/urandom >"$WORK/seg1"
    head -c 17 /dev/urandom >"$WORK/seg2"
}

pack_plain() {
    run 0 pack "$COMFLASH" pack -o "$WORK/plain.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1" --seg2 "$WORK/seg2" \
        --info 0102030405060708
}

# A download long enough to be interrupted: 600 KB at line speed (about a minute).
pack_big() {
    head -c 600000 /dev/urandom >"$WORK/big"
    : >"$WORK/empty"
    run 0 pack_big "$COMFLASH" pack -o "$WORK/big.bin" --seg0 "$WORK/empty" --seg1 "$WORK/empty" --seg2 "$WORK/big"
}

pack_encrypted() {
    echo "000102030405060708090a0b0c0d0e0f" >"$WORK/key.hex"
    run 0 pack_enc "$COMFLASH" pack -o "$WORK/enc.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1" \
        --seg2 "$WORK/seg2" --key-file "$WORK/key.hex"
}

# The image checked byte by byte against the segment files and the checksum
# rule, independently of the tool.
verify_image_layout() {  # verify_image_layout IMAGE INFO_JSON
    python3 - "$1" "$2" "$WORK/seg0" "$WORK/seg1" "$WORK/seg2" <<'PY' || fail "image layout check failed"
import json, struct, sys
image = open(sys.argv[1], "rb").read()
info = json.load(open(sys.argv[2]))
segs = [open(p, "rb").read() for p in sys.argv[3:6]]
words = [struct.unpack_from("<I", image, 4 * i)[0] for i in range(len(image) // 4)]
assert words[1] == len(image) == info["size"], "image_length"
assert words[2] == (sum(words) - words[2]) % 2**32, "checksum rule"
assert len(image) % 4 == 0, "every byte covered by the checksum"
for s in info["segments"]:
    off, length = struct.unpack_from("<II", image, 28 + 8 * s["entry"])
    assert (off, length) == (s["offset"], s["length"]), s
    assert s["target"] == [0x03000000, 0x06000000, 0x08000000][s["entry"]]
    assert s["send_position"] == 3 - s["entry"]
    assert s["inside"] is True
    assert length == len(segs[s["entry"]])
PY
}

# start_plugged NAME PATH [OPTIONS...]: `comflash emulate --plug PATH`, its
# dumps under $WORK/NAME.dump; waits until the first device is plugged in.
start_plugged() {
    local name=$1 path=$2
    shift 2
    "$COMFLASH" emulate --plug "$path" --dump "$WORK/$name.dump" "$@" >"$WORK/$name.emu" 2>"$WORK/$name.emu.err" &
    local pid=$!
    EMULATOR_PIDS+=("$pid")
    echo "$pid" >"$WORK/$name.pid"
    until grep -q '^PLUGGED 1 ' "$WORK/$name.emu" 2>/dev/null; do
        kill -0 "$pid" 2>/dev/null || fail "emulator $name ended: $(cat "$WORK/$name.emu.err")"
        sleep 0.05
    done
    [ -L "$path" ] && [ -c "$path" ] || fail "emulator $name: $path is not a link to a terminal"
}

# station PYTHON ARGS...: runs `comflash ARGS...` from Python (SIGINT not
# ignored) with `p` the process, `out`/`err` its output files and helpers:
# wait_for(file, text), records(), interrupt() which sends SIGINT and waits.
station() {
    local check=$1
    shift
    python3 - "$COMFLASH" "$WORK" "$check" "$@" <<'PY' || fail "station run failed"
import json, os, signal, subprocess, sys, time
program, work, check, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
out, err = os.path.join(work, "station.out"), os.path.join(work, "station.err")
p = subprocess.Popen([program] + args, stdin=subprocess.PIPE, stdout=open(out, "w"), stderr=open(err, "w"))
def wait_for(path, text, count=1, timeout=40):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and open(path).read().count(text) >= count:
            return
        assert p.poll() is None, f"comflash ended with {p.returncode}: {open(err).read()}"
        time.sleep(0.05)
    raise AssertionError(f"{count} x {text!r} not in {path} after {timeout} s: {open(path).read() if os.path.exists(path) else ''}")
def records(name="report.jsonl"):  # the records of ended downloads; each start has its own, "started"
    path = os.path.join(work, name)
    every = [json.loads(line) for line in open(path)] if os.path.exists(path) else []
    return [r for r in every if r["result"] != "started"]
def interrupt():
    p.send_signal(signal.SIGINT)
    return p.wait(timeout=10)
try:
    exec(check)
except AssertionError as e:
    print("assertion failed:", e, file=sys.stderr)
    print(open(out).read(), open(err).read(), file=sys.stderr)
    sys.exit(1)
finally:
    if p.poll() is None:
        p.kill()
PY
}

# check_records FILE PYTHON: FILE is a report (JSON lines); PYTHON asserts
# over `records` (those of ended downloads; `started` holds the records of
# their starts) with `image_facts(path)` (size and `openssl dgst -sha256`).
check_records() {
    python3 - "$1" "$2" "$COMFLASH" <<'PY' || fail "report check on $(basename "$1") failed"
import csv, datetime, json, os, re, socket, subprocess, sys
path, check, program = sys.argv[1], sys.argv[2], sys.argv[3]
FIELDS = ["time", "station", "tool_version", "port", "device", "usb_serial", "image", "image_bytes", "image_sha256",
          "info", "cipher", "result", "exit_code", "failure", "segments_programmed", "failed_attempts", "seconds",
          "device_number", "download_id"]
UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
VERSION = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.split()[-1]
def image_facts(image):
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-r", image], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    return os.path.getsize(image), digest
def common(r, port, image, device_number=None):
    assert list(r) == FIELDS, f"fields {list(r)}"
    assert r["usb_serial"] in (None, ""), "a pseudo-terminal has no USB serial number"
    assert r["device_number"] in (device_number, str(device_number or "")), (r["device_number"], device_number)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r["time"]), r["time"]
    when = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    age = (datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()
    assert 0 <= age < 300, f"time {r['time']} is {age} s ago"
    assert r["station"] == socket.gethostname() and r["tool_version"] == VERSION, r
    assert r["port"] == port and r["device"] == os.path.realpath(port), (r["port"], r["device"])
    assert r["image"] == image and (r["image_bytes"], r["image_sha256"]) == image_facts(image), r
    assert isinstance(r["seconds"], (int, float)) and 0 < r["seconds"] < 120, r["seconds"]
    # Its start has the same download_id, and no other record has it.
    assert re.fullmatch(UUID4, r["download_id"]), r["download_id"]
    starts = [s for s in started if (s["download_id"] if isinstance(s, dict) else s[FIELDS.index("download_id")])
              == r["download_id"]]
    assert len(starts) == 1, (r["download_id"], started)
if path.endswith(".csv"):
    rows = list(csv.reader(open(path, newline="")))
    started = [row for row in rows if row[11] == "started"]
    rows = [row for row in rows if row[11] != "started"]
else:
    records = [json.loads(line) for line in open(path)]
    started = [r for r in records if r["result"] == "started"]
    records = [r for r in records if r["result"] != "started"]
try:
    exec(check)
except AssertionError as e:
    print("assertion failed:", e, "\n", open(path).read(), file=sys.stderr)
    sys.exit(1)
PY
}

case $SCENARIO in

unknown_options)
    # Any unknown option of any command is named as such, also before the
    # command, with its value, or with --json.
    make_segments
    pack_plain
    unknown() {  # unknown NAME OPTION ARGUMENTS...
        local name=$1 option=$2
        shift 2
        run 2 "$name" "$COMFLASH" "$@"
        expect_in "$WORK/$name.err" ": unknown option $option"
        expect_not_in "$WORK/$name.err" "not expected"
    }
    unknown flash_value --baud flash --baud 9600 --port "$WORK/tty" "$WORK/plain.bin"
    unknown flash_equals --baud flash --baud=9600 --port "$WORK/tty" "$WORK/plain.bin"
    unknown flash_short -z flash -qz --port "$WORK/tty" "$WORK/plain.bin"
    unknown info_missing_image --verbose-ish info --verbose-ish
    unknown pack_option --speed pack --speed 3 -o "$WORK/out.bin"
    unknown emulate_option --json emulate --json
    unknown before_command --baud --baud flash "$WORK/plain.bin"
    run 2 extra_argument "$COMFLASH" flash --port "$WORK/tty" "$WORK/plain.bin" "$WORK/second.bin"
    expect_in "$WORK/extra_argument.err" "comflash flash: unexpected argument '$WORK/second.bin'"
    ;;

json_every_outcome)
    # With --json every outcome is one JSON object on stdout, "event" first,
    # whose exit_code is the program's.
    make_segments
    pack_plain
    head -c 55 /dev/zero >"$WORK/short.bin"
    outcome() {  # outcome NAME EXIT EVENT TEXT ARGUMENTS...
        local name=$1 code=$2 event=$3 text=$4
        shift 4
        run "$code" "$name" env -u COMFLASH_PORT "$COMFLASH" "$@"
        python3 - "$WORK/$name.out" "$code" "$event" "$text" <<'PY' || fail "$name: not one JSON $event object"
import collections, json, sys
path, code, event, text = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lines = [l for l in open(path) if l.strip()]
assert len(lines) == 1, lines
o = json.loads(lines[0], object_pairs_hook=collections.OrderedDict)
assert list(o)[0] == "event" and o["event"] == event, o
assert o["exit_code"] == code and text in o["message"], o
PY
    }
    outcome flash_usage 2 error "IMAGE is required" flash --json --port "$WORK/tty"
    outcome flash_unknown 2 error "unknown option --baud" flash --json --baud 9600 --port "$WORK/tty" "$WORK/plain.bin"
    outcome flash_stdin 2 error "standard input" flash --json --port "$WORK/tty" -
    outcome flash_no_port 2 error "no port given" flash --json "$WORK/plain.bin"
    outcome flash_missing 3 error "No such file" flash --json --port "$WORK/tty" "$WORK/missing.bin"
    outcome flash_invalid 10 error "cannot be downloaded" flash --json --port "$WORK/tty" "$WORK/short.bin"
    outcome flash_port 12 result "no such port" flash --json --port "$WORK/tty" "$WORK/plain.bin"
    outcome info_usage 2 error "IMAGE is required" info --json
    outcome info_unknown 2 error "unknown option --baud" info --json --baud "$WORK/plain.bin"
    outcome info_missing 3 error "No such file" info --json "$WORK/missing.bin"
    json_check "$WORK/flash_port.out" 'assert "port" in first and first["accepted"] is False'
    json_check "$WORK/flash_missing.out" 'assert first["port"] == ""'
    json_check "$WORK/info_missing.out" 'assert "port" not in first'
    # An invalid image is still info's report, with its exit code.
    run 10 info_invalid "$COMFLASH" info --json "$WORK/short.bin"
    json_check "$WORK/info_invalid.out" 'assert len(events) == 1 and first["valid"] is False'
    # Text mode prints no JSON.
    run 3 text_missing "$COMFLASH" info "$WORK/missing.bin"
    [ ! -s "$WORK/text_missing.out" ] || fail "info without --json printed on stdout"
    ;;

emulate_rules_and_log)
    # The rule syntax in --help; a rule without a match is refused; --log
    # writes the request log the standalone emulator writes.
    run 0 help "$COMFLASH" emulate --help
    for text in "KIND[=VALUE]@MATCH[,MATCH...]" "no-reply@request=5" "no-reply@any,always" "request=N" "times=N" \
        "wrong-code[=CODE]" "close"; do
        expect_in "$WORK/help.out" "$text"
    done
    run 2 bare_rule "$COMFLASH" emulate --fault no-reply
    expect_in "$WORK/bare_rule.err" "--fault no-reply: no '@MATCH'"
    run 2 bare_rule_standalone "${COMFLASH_EMULATOR:?}" --fault close
    expect_in "$WORK/bare_rule_standalone.err" "no '@MATCH'"
    make_segments
    pack_plain
    start_emulator dev --log "$WORK/tool.log" --fault no-reply@request=1
    run 0 flash "$COMFLASH" flash --port "$PTY" --quiet "$WORK/plain.bin"
    stop_emulator dev
    expect_in "$WORK/dev.emu" "$WORK/tool.log: 10 request(s)"
    "$COMFLASH_EMULATOR" --ignore-stdin --log "$WORK/standalone.log" --fault no-reply@request=1 >"$WORK/standalone.out" &
    standalone=$!
    EMULATOR_PIDS+=("$standalone")
    until grep -q '^PTY ' "$WORK/standalone.out"; do sleep 0.05; done
    run 0 flash_standalone "$COMFLASH" flash --port "$(awk '{ print $2; exit }' "$WORK/standalone.out")" --quiet \
        "$WORK/plain.bin"
    kill -TERM "$standalone"
    wait "$standalone" || fail "the standalone emulator failed"
    python3 - "$WORK/tool.log" "$WORK/standalone.log" <<'PY' || fail "the two request logs differ"
import json, sys
def requests(path):
    records = [json.loads(line) for line in open(path)]
    for r in records:
        for key in ("first_byte_us", "received_us", "reply_start_us", "reply_us"):
            assert isinstance(r.pop(key), int), key
    return records
tool, standalone = requests(sys.argv[1]), requests(sys.argv[2])
assert tool == standalone, (tool, standalone)
assert [r["index"] for r in tool] == list(range(10)) and tool[1]["faults"] == "no-reply" and not tool[1]["replied"]
assert tool[-1]["command"] == 2 and tool[-1]["target_address"] == 0x03000000
PY
    ;;

emulate_tty)
    # --tty serves a line that exists: two pseudo-terminals joined as a
    # null-modem cable, the emulator at one end and the tool at the other.
    run 3 missing_line "$COMFLASH" emulate --tty "$WORK/no-such-line"
    expect_in "$WORK/missing_line.err" "--tty: cannot open $WORK/no-such-line: No such file or directory"
    run 2 with_plug "$COMFLASH" emulate --tty /dev/null --plug "$WORK/port"
    expect_in "$WORK/with_plug.err" "--tty and --plug exclude each other"
    make_segments
    pack_encrypted
    python3 - "$WORK/cable" <<'PY' &
import os, pty, select, sys
# Each end's slave stays open here too, so that no close at one end hangs up the cable.
ends = [pty.openpty() for _ in range(2)]
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(" ".join(os.ttyname(slave) for _, slave in ends) + "\n")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
a, b = ends[0][0], ends[1][0]
while True:
    for fd in select.select([a, b], [], [])[0]:
        os.write(b if fd == a else a, os.read(fd, 4096))
PY
    EMULATOR_PIDS+=($!)
    until [ -s "$WORK/cable" ]; do sleep 0.05; done
    read -r device_end host_end <"$WORK/cable"
    "$COMFLASH" emulate --tty "$device_end" --dump "$WORK/dev.dump/" >"$WORK/dev.emu" 2>"$WORK/dev.emu.err" &
    EMULATOR_PIDS+=($!)
    echo $! >"$WORK/dev.pid"
    until grep -q "^TTY $device_end\$" "$WORK/dev.emu"; do
        kill -0 "$(cat "$WORK/dev.pid")" 2>/dev/null || fail "emulate --tty ended: $(cat "$WORK/dev.emu.err")"
        sleep 0.05
    done
    expect_in "$WORK/dev.emu" "flash it from the other end of that line"
    run 0 flash "$COMFLASH" flash --port "$host_end" --quiet "$WORK/enc.bin"
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

killed_flash_gives_line_back)
    # A flash killed outright leaves the emulator's line as a real port's last
    # close does: the next user who is not root flashes it.
    pack_big
    make_segments
    pack_plain
    # Two users who are not root: as root, two such uids; otherwise this user.
    tool_for_other_users 65534 65533
    read -ra first_user <<<"$(user_prefix 65534)"
    read -ra next_user <<<"$(user_prefix 65533)"
    chmod 755 "$WORK"
    chmod 644 "$WORK/big.bin" "$WORK/plain.bin"
    start_emulator dev --pace
    chmod 666 "$PTY"
    "${first_user[@]}" "$COMFLASH" flash --json --port "$PTY" "$WORK/big.bin" >"$WORK/killed.out" 2>"$WORK/killed.err" &
    flasher=$!
    until grep -q '"progress"' "$WORK/killed.out"; do
        kill -0 "$flasher" 2>/dev/null || fail "the first flash ended: $(cat "$WORK/killed.err")"
        sleep 0.05
    done
    kill -KILL "$flasher"
    wait "$flasher" 2>/dev/null
    run 0 next "${next_user[@]}" "$COMFLASH" flash --port "$PTY" --quiet "$WORK/plain.bin"
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

pack_info_plain)
    make_segments
    echo "an older image" >"$WORK/plain.bin"
    pack_plain
    expect_in "$WORK/pack.out" "wrote '$WORK/plain.bin'"
    [ "$(ls "$WORK" | grep -c tmp)" = 0 ] || fail "temporary file left behind"
    run 0 info "$COMFLASH" info "$WORK/plain.bin"
    expect_in "$WORK/info.out" "ready to download"
    expect_in "$WORK/info.out" "Information record: 08 07 06 05 04 03 02 01 (value 0x0102030405060708)"
    run 0 info_json "$COMFLASH" info --json "$WORK/plain.bin"
    json_check "$WORK/info_json.out" '
assert len(events) == 1
i = first
assert i["valid"] and i["downloadable"] and i["fwinfo_result"] == "RESULT_OK"
assert i["info_record"] == "0807060504030201" and i["info_value"] == "0x0102030405060708"
assert i["header"]["cipher"] == "none" and i["header"]["checksum_matches"]
assert [s["offset"] for s in i["segments"]] == [56, 156, 3157]
assert i["duration"]["expected_ms"] >= i["duration"]["model_ms"] > 3000
assert i["problems"] == []'
    verify_image_layout "$WORK/plain.bin" "$WORK/info_json.out"
    # The segment data itself, byte for byte.
    cmp <(tail -c +57 "$WORK/plain.bin" | head -c 3118) <(cat "$WORK/seg0" "$WORK/seg1" "$WORK/seg2") \
        || fail "segment bytes differ"
    ;;

pack_info_encrypted)
    make_segments
    pack_encrypted
    run 0 info_json "$COMFLASH" info --json "$WORK/enc.bin"
    json_check "$WORK/info_json.out" '
i = first
assert i["downloadable"] and i["header"]["cipher_mode"] == 4 and i["header"]["key_length"] == 16
assert i["header"]["key_present"] is True
assert [(s["length"], s["stored"]) for s in i["segments"]] == [(100, 112), (3001, 3008), (17, 32)]
assert [s["offset"] for s in i["segments"]] == [72, 184, 3192]'
    verify_image_layout "$WORK/enc.bin" "$WORK/info_json.out"
    run 0 info "$COMFLASH" info "$WORK/enc.bin"
    expect_in "$WORK/info.out" "16 bytes, not shown"
    for out in info info_json; do
        expect_not_in "$WORK/$out.out" "000102030405060708090a0b0c0d0e0f"
        expect_not_in "$WORK/$out.out" "00 01 02 03 04 05 06 07"
        expect_not_in "$WORK/$out.out" "0x03020100"  # the key's first word
    done
    # Each segment is the OpenSSL AES-128-ECB ciphertext of its zero-padded bytes.
    for entry in 0 1 2; do
        read -r offset stored < <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["segments"][int(sys.argv[2])]; print(s["offset"], s["stored"])' \
            "$WORK/info_json.out" "$entry")
        python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.stdout.buffer.write(d + bytes(-len(d) % 16))' \
            "$WORK/seg$entry" >"$WORK/padded$entry"
        openssl enc -aes-128-ecb -nopad -K 000102030405060708090a0b0c0d0e0f -in "$WORK/padded$entry" \
            -out "$WORK/cipher$entry" || fail "openssl enc failed"
        cmp <(tail -c +$((offset + 1)) "$WORK/enc.bin" | head -c "$stored") "$WORK/cipher$entry" \
            || fail "entry $entry is not the AES-128-ECB ciphertext"
    done
    # The same key given as --key or as 16 raw bytes gives the same image.
    run 0 pack_key "$COMFLASH" pack -o "$WORK/enc2.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1" \
        --seg2 "$WORK/seg2" --key 000102030405060708090A0B0C0D0E0F
    cmp "$WORK/enc.bin" "$WORK/enc2.bin" || fail "--key and --key-file differ"
    printf '\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f' >"$WORK/key.raw"
    run 0 pack_raw "$COMFLASH" pack -o "$WORK/enc3.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1" \
        --seg2 "$WORK/seg2" --key-file "$WORK/key.raw"
    cmp "$WORK/enc.bin" "$WORK/enc3.bin" || fail "raw and hex key files differ"
    ;;

pack_refusals)
    make_segments
    echo "previous" >"$WORK/out.bin"
    seg=(--seg0 "$WORK/seg0" --seg1 "$WORK/seg1" --seg2 "$WORK/seg2")
    run 2 both_keys "$COMFLASH" pack -o "$WORK/out.bin" "${seg[@]}" --key 000102030405060708090a0b0c0d0e0f \
        --key-file "$WORK/seg0"
    run 2 bad_key "$COMFLASH" pack -o "$WORK/out.bin" "${seg[@]}" --key 0001020304
    expect_in "$WORK/bad_key.err" "32 hex digits"
    run 2 bad_key_file "$COMFLASH" pack -o "$WORK/out.bin" "${seg[@]}" --key-file "$WORK/seg0"
    run 3 no_key_file "$COMFLASH" pack -o "$WORK/out.bin" "${seg[@]}" --key-file "$WORK/missing"
    run 2 bad_info "$COMFLASH" pack -o "$WORK/out.bin" "${seg[@]}" --info 12345678901234567
    run 2 no_seg2 "$COMFLASH" pack -o "$WORK/out.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1"
    run 3 missing_seg "$COMFLASH" pack -o "$WORK/out.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/missing" \
        --seg2 "$WORK/seg2"
    expect_in "$WORK/missing_seg.err" "$WORK/missing"
    run 3 no_dir "$COMFLASH" pack -o "$WORK/no/such/out.bin" "${seg[@]}"
    # 5 GiB of segments (sparse files): refused from their sizes, before reading.
    truncate -s 3G "$WORK/huge1" && truncate -s 2G "$WORK/huge2" || fail "cannot make sparse files"
    run 2 too_large "$COMFLASH" pack -o "$WORK/out.bin" --seg0 "$WORK/huge1" --seg1 "$WORK/huge2" --seg2 "$WORK/seg2"
    expect_in "$WORK/too_large.err" "at most 4294967295 bytes"
    [ "$(cat "$WORK/out.bin")" = previous ] || fail "a refused pack changed the output"
    [ "$(ls "$WORK" | grep -c tmp)" = 0 ] || fail "temporary file left behind"
    # info on what is not a good image
    run 3 info_missing "$COMFLASH" info "$WORK/missing"
    head -c 55 /dev/zero >"$WORK/short.bin"
    run 10 info_short "$COMFLASH" info "$WORK/short.bin"
    pack_plain
    python3 -c 'import sys; d=bytearray(open(sys.argv[1],"rb").read()); d[100]^=1; open(sys.argv[2],"wb").write(d)' \
        "$WORK/plain.bin" "$WORK/damaged.bin"
    run 10 info_damaged "$COMFLASH" info --json "$WORK/damaged.bin"
    json_check "$WORK/info_damaged.out" '
assert not first["valid"] and first["fwinfo_result"] == "RESULT_INVALID_IMAGE"
assert any("image_checksum" in p for p in first["problems"])'
    ;;

pack_output_files)
    # A destination that is not a regular file is refused and left as it is.
    make_segments
    seg=(--seg0 "$WORK/seg0" --seg1 "$WORK/seg1" --seg2 "$WORK/seg2")
    mkfifo "$WORK/fifo"
    ln -s /proc/self/fd/1 "$WORK/stdout-link"
    run 3 to_fifo "$COMFLASH" pack -o "$WORK/fifo" "${seg[@]}"
    expect_in "$WORK/to_fifo.err" "'$WORK/fifo' is a FIFO, not a regular file"
    [ -p "$WORK/fifo" ] || fail "the FIFO was replaced"
    # Through a link to our standard output, here a pipe.
    "$COMFLASH" pack -o "$WORK/stdout-link" "${seg[@]}" 2>"$WORK/to_stdout.err" | cat >"$WORK/to_stdout.out"
    [ "${PIPESTATUS[0]}" = 3 ] || fail "pack through a link to a pipe: exit code ${PIPESTATUS[0]}, expected 3"
    expect_in "$WORK/to_stdout.err" "'$WORK/stdout-link' is a symbolic link to a FIFO, not a regular file"
    [ -L "$WORK/stdout-link" ] || fail "the link was replaced"
    [ "$(ls "$WORK" | grep -c tmp)" = 0 ] || fail "temporary file left behind"
    # An image that holds a key is its owner's only; a plain one follows the umask.
    umask 022
    pack_plain
    pack_encrypted
    [ "$(stat -c %a "$WORK/plain.bin")" = 644 ] || fail "plain image mode $(stat -c %a "$WORK/plain.bin"), expected 644"
    [ "$(stat -c %a "$WORK/enc.bin")" = 600 ] || fail "encrypted image mode $(stat -c %a "$WORK/enc.bin"), expected 600"
    ;;

file_inputs)
    # Inputs that are not regular files are refused at once: a FIFO without a
    # writer must not hang the open, a device is not read to its end.
    make_segments
    pack_plain
    mkfifo "$WORK/fifo"
    mkdir "$WORK/dir"
    seg=(--seg1 "$WORK/seg1" --seg2 "$WORK/seg2")
    for input in "$WORK/fifo" /dev/null "$WORK/dir"; do
        n=$(basename "$input")
        run 3 "info_$n" timeout 10 "$COMFLASH" info "$input"
        expect_in "$WORK/info_$n.err" "'$input' is a"
        run 3 "flash_$n" timeout 10 "$COMFLASH" flash --port "$WORK/no-such-tty" "$input"
        run 3 "seg_$n" timeout 10 "$COMFLASH" pack -o "$WORK/out.bin" --seg0 "$input" "${seg[@]}"
        run 3 "key_$n" timeout 10 "$COMFLASH" pack -o "$WORK/out.bin" --seg0 "$WORK/seg0" "${seg[@]}" \
            --key-file "$input"
    done
    [ ! -e "$WORK/out.bin" ] || fail "a refused pack wrote its output"
    # '-' is standard input (here a pipe), for one input of a command.
    run 0 info_file "$COMFLASH" info "$WORK/plain.bin"
    run 0 info_stdin "$COMFLASH" info - < <(cat "$WORK/plain.bin")
    diff <(tail -n +2 "$WORK/info_file.out") <(tail -n +2 "$WORK/info_stdin.out") || fail "info - and info FILE differ"
    run 0 seg_stdin "$COMFLASH" pack -o "$WORK/stdin.bin" --seg0 "$WORK/seg0" --seg1 - --seg2 "$WORK/seg2" \
        --info 0102030405060708 < <(cat "$WORK/seg1")
    cmp "$WORK/plain.bin" "$WORK/stdin.bin" || fail "a segment from standard input packs differently"
    pack_encrypted
    run 0 key_stdin "$COMFLASH" pack -o "$WORK/enc_stdin.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/seg1" \
        --seg2 "$WORK/seg2" --key-file - < <(cat "$WORK/key.hex")
    cmp "$WORK/enc.bin" "$WORK/enc_stdin.bin" || fail "a key from standard input packs differently"
    run 2 two_stdin "$COMFLASH" pack -o "$WORK/out.bin" --seg0 - --seg1 "$WORK/seg1" --seg2 "$WORK/seg2" \
        --key-file - <"$WORK/seg0"
    expect_in "$WORK/two_stdin.err" "standard input"
    run 2 flash_stdin "$COMFLASH" flash --port "$WORK/no-such-tty" - <"$WORK/plain.bin"
    expect_in "$WORK/flash_stdin.err" "standard input"
    ;;

pack_key_not_dumped)
    # A pack that holds a key writes no core dump. Both runs are killed by
    # SIGABRT while they wait on standard input: a plain pack shows that this
    # system writes core dumps at all, the one that has read a key must not.
    make_segments
    python3 - "$COMFLASH" "$WORK" <<'PY'
import array, fcntl, os, resource, signal, subprocess, sys, termios, time
program, work = sys.argv[1], sys.argv[2]

def dumps_core(options, data):
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    p = subprocess.Popen([program, "pack", "-o", f"{work}/out.bin", "--seg1", f"{work}/seg1", "--seg2",
                          f"{work}/seg2"] + options,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (hard, hard)))
    p.stdin.write(data)
    p.stdin.flush()
    deadline = time.monotonic() + 10
    unread = array.array("i", [1])
    while unread[0] > 0:  # read by pack, which now waits for the end of its input
        assert p.poll() is None, f"pack ended with exit code {p.returncode} before it was killed"
        assert time.monotonic() < deadline, "pack did not read its standard input"
        fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, unread)
        time.sleep(0.01)
    os.kill(p.pid, signal.SIGABRT)
    _, status = os.waitpid(p.pid, 0)
    p.returncode = 0  # reaped here
    assert os.WIFSIGNALED(status), f"pack ended with status {status}"
    return os.WCOREDUMP(status)

if not dumps_core(["--seg0", "-"], b"segment bytes"):
    sys.exit(77)
assert not dumps_core(["--seg0", f"{work}/seg0", "--key-file", "-"], b"000102030405060708090a0b0c0d0e0f\n"), \
    "pack wrote a core dump while it held a key"
PY
    case $? in
    0) ;;
    77) echo "SKIP [$SCENARIO]: no core dumps here (core size limit, sanitizer or core_pattern)"; exit 77 ;;
    *) fail "core dump check failed" ;;
    esac
    ;;

flash_path_json)
    make_segments
    pack_plain
    start_emulator dev
    run 0 flash "$COMFLASH" flash --port "$PTY" --json "$WORK/plain.bin"
    json_check "$WORK/flash.out" "
assert first['event'] == 'start' and first['port'] == '$PTY' and first['device'] == '$PTY'
assert first['expected_ms'] == max(first['library_estimate_s'] * 1000, first['model_ms'])
assert last['event'] == 'result' and last['result'] == 'RESULT_OK' and last['exit_code'] == 0 and last['accepted']
assert last['failure'] is None and last['segments_programmed'] == 3 and last['failed_attempts'] == 0
progress = [e for e in events if e['event'] == 'progress']
assert progress and all(0 <= e['percent'] <= 99 for e in progress)
assert all(e['bytes_total'] == 3118 and e['failed_attempts'] == 0 and e['attempt'] <= 1 for e in progress)
done = [e['bytes_done'] for e in progress]
assert done == sorted(done) and done[-1] <= 3118, done
assert [e['entry'] for e in progress if e['entry'] is not None] == sorted(
    (e['entry'] for e in progress if e['entry'] is not None), reverse=True), 'entries 2, 1, 0'
assert all(e['segment'] == 3 - e['entry'] for e in progress if e['entry'] is not None), 'segments 1, 2, 3'
assert [e['event'] for e in events].count('result') == 1"
    [ ! -s "$WORK/flash.err" ] || fail "--json printed to stderr: $(cat "$WORK/flash.err")"
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

flash_number_encrypted)
    make_segments
    pack_encrypted
    start_emulator dev
    # The port from COMFLASH_PORT, its device from COMFLASH_COM7.
    COMFLASH_PORT=COM7 COMFLASH_COM7=$PTY run 0 flash "$COMFLASH" flash "$WORK/enc.bin"
    expect_in "$WORK/flash.out" "RESULT_OK on COM7 after"
    expect_in "$WORK/flash.out" "(exit code 0)"
    expect_in "$WORK/flash.err" "to COM7 ($PTY)"
    # Off a terminal, a line at each new tenth of the bytes: here read in the
    # pause after entry 1, the last tenth left to the result.
    expect_in "$WORK/flash.err" "comflash: COM7 90% of 3.0 KiB acknowledged, segment 2/3, 0 failed attempts"
    expect_not_in "$WORK/flash.err" "100%"
    stop_emulator dev
    # The device received the plaintext: the library decrypted what pack encrypted.
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

flash_refusals)
    make_segments
    pack_plain
    run 12 no_such_port "$COMFLASH" flash --port "$WORK/no-such-tty" "$WORK/plain.bin"
    expect_in "$WORK/no_such_port.err" "cannot open $WORK/no-such-tty: no such port ($WORK/no-such-tty does not exist)"
    expect_in "$WORK/no_such_port.out" "RESULT_PORT_OPEN_FAILED on $WORK/no-such-tty"
    run 12 no_such_port_json "$COMFLASH" flash --port "$WORK/no-such-tty" --json "$WORK/plain.bin"
    json_check "$WORK/no_such_port_json.out" '
assert len(events) == 1 and last["result"] == "RESULT_PORT_OPEN_FAILED"
assert last["exit_code"] == 12 and last["accepted"] is False and "no such port" in last["message"]'
    run 2 port_zero "$COMFLASH" flash --port COM0 "$WORK/plain.bin"
    run 2 port_twice "$COMFLASH" flash --port 3 --port COM3 "$WORK/plain.bin"
    env -u COMFLASH_PORT "$COMFLASH" flash "$WORK/plain.bin" >"$WORK/no_port.out" 2>"$WORK/no_port.err"
    [ $? = 2 ] || fail "no port: expected exit code 2"
    expect_in "$WORK/no_port.err" "COMFLASH_PORT"
    run 3 no_image "$COMFLASH" flash --port "$WORK/no-such-tty" "$WORK/missing.bin"
    # Refused before any port is opened: the port does not even exist.
    python3 -c 'import sys; d=bytearray(open(sys.argv[1],"rb").read()); d[100]^=1; open(sys.argv[2],"wb").write(d)' \
        "$WORK/plain.bin" "$WORK/damaged.bin"
    run 10 damaged "$COMFLASH" flash --port "$WORK/no-such-tty" "$WORK/damaged.bin"
    expect_in "$WORK/damaged.err" "image_checksum"
    python3 - "$WORK/plain.bin" "$WORK/cipher1.bin" <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], "rb").read())
struct.pack_into("<H", d, 52, 1)  # cipher_mode 1, checksum made valid again
w = [struct.unpack_from("<I", d, 4 * i)[0] for i in range(len(d) // 4)]
struct.pack_into("<I", d, 8, (sum(w) - w[2]) % 2**32)
open(sys.argv[2], "wb").write(d)
PY
    run 10 cipher "$COMFLASH" flash --port "$WORK/no-such-tty" "$WORK/cipher1.bin"
    expect_in "$WORK/cipher.err" "cipher_mode 1 is not supported"
    ;;

flash_port_held)
    make_segments
    pack_plain
    start_emulator dev
    # Another program holds the port: it has it open with an exclusive lock.
    python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(600)' "$PTY" >"$WORK/holder.out" &
    holder=$!
    EMULATOR_PIDS+=("$holder")
    until grep -q locked "$WORK/holder.out"; do
        kill -0 "$holder" 2>/dev/null || fail "the port holder ended"
        sleep 0.05
    done
    # Named by its process, as the user typed the port and through a link to it.
    ln -s "$PTY" "$WORK/link"
    for port in "$PTY" "$WORK/link"; do
        run 12 held "$COMFLASH" flash --port "$port" "$WORK/plain.bin" --report "$WORK/held.jsonl"
        expect_in "$WORK/held.err" "cannot open $port: another program holds it open: python3 (pid $holder); close it"
    done
    python3 -c '
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
records = [r for r in records if r["result"] != "started"]
assert [(r["failure"], r["result"]) for r in records] == [("held-by-another-program", "RESULT_PORT_OPEN_FAILED")] * 2, \
    records' "$WORK/held.jsonl" || fail "the records of a held port"
    ;;

flash_port_shared)
    make_segments
    pack_plain
    # hold PATH: a program that has PATH open without a lock, as a terminal
    # program does, with a name that would drive the terminal: ESC [2J clears
    # the screen, C1 CSI (UTF-8 C2 9B) too, BEL rings. Sets holder and shown.
    hold() {
        python3 -c '
import ctypes, os, sys, time
ctypes.CDLL(None).prctl(15, b"ev\x1b[2J\xc2\x9bil\x07", 0, 0, 0)  # PR_SET_NAME
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
print("open", flush=True)
time.sleep(600)' "$1" >"$WORK/holder.out" &
        holder=$!
        EMULATOR_PIDS+=("$holder")
        until grep -q open "$WORK/holder.out"; do
            kill -0 "$holder" 2>/dev/null || fail "the port holder ended"
            sleep 0.05
        done
        shown='ev\x1b[2J\x9bil\x07 (pid '"$holder"')'
    }
    start_emulator dev
    emulator_pid=$(cat "$WORK/dev.pid")
    ln -s "$PTY" "$WORK/link"
    hold "$WORK/link"
    # Warned before the download, by name and pid, escaped; the emulator at
    # the pseudo-terminal's other end is the device, not another program.
    run 0 shared "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin"
    expect_in "$WORK/shared.err" "comflash: warning: $PTY is also open in $shown, and a program reading it"
    expect_not_in "$WORK/shared.err" "(pid $emulator_pid)"
    if grep -q -P '[\x07\x1b\x9b]' "$WORK/shared.err"; then fail "a control byte reached the terminal"; fi
    run 0 shared-json "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin" --json --quiet
    json_check "$WORK/shared-json.out" "
start = [e for e in events if e['event'] == 'start'][0]
assert start['warning'].startswith('$PTY is also open in ev\\\\x1b[2J\\\\x9bil\\\\x07 (pid $holder)'), start
"
    expect_in "$WORK/shared-json.err" "comflash: warning: $PTY is also open in $shown"
    # Several ports at once: the warning for the port that is shared only.
    shared=$PTY
    start_emulator other
    run 0 shared-many "$COMFLASH" flash --port "$shared" --port "$PTY" "$WORK/plain.bin" --json --quiet
    json_check "$WORK/shared-many.out" "
assert '(pid $holder)' in by_port('$shared', 'start')[0]['warning'], events
assert by_port('$PTY', 'start')[0]['warning'] is None, events
"
    stop_emulator other
    PTY=$shared
    kill "$holder"
    stop_emulator dev
    # Replies that went missing: the failure names the program, not the cable.
    start_emulator silent --fault no-reply@any,always
    hold "$PTY"
    run 13 missing "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin"
    expect_in "$WORK/missing.err" "never answered"
    expect_in "$WORK/missing.err" "Another program has the port open and may have read the replies away: $shown; close it"
    expect_not_in "$WORK/missing.err" "Check the cable"
    # Once it has gone, neither the warning nor the words.
    kill "$holder"
    wait "$holder" 2>/dev/null
    run 13 alone "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin"
    expect_not_in "$WORK/alone.err" "also open"
    expect_not_in "$WORK/alone.err" "Another program"
    expect_in "$WORK/alone.err" "Check the cable"
    # A station names them too, for the device it flashes.
    start_plugged s "$WORK/port-s" --cycle 1
    hold "$WORK/port-s"
    station "
wait_for(os.path.join(work, 'report.jsonl'), 'RESULT_OK')
assert interrupt() == 0, p.returncode
" flash --watch --json --port "$WORK/port-s" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    expect_in "$WORK/station.err" "comflash: $WORK/port-s: device 1: warning: $WORK/port-s is also open in $shown"
    json_check "$WORK/station.out" "
starts = [e for e in events if e['event'] == 'start']
assert len(starts) == 1 and '(pid $holder)' in starts[0]['warning'], starts
"
    ;;

flash_download_failed)
    make_segments
    pack_plain
    start_emulator dev --fault wrong-code@any,always
    run 13 failed "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin"
    expect_in "$WORK/failed.out" "RESULT_DOWNLOAD_FAILED on $PTY"
    expect_in "$WORK/failed.out" "(exit code 13)"
    expect_in "$WORK/failed.err" "refused segment 1/3 (entry 2, to 0x08000000) in 10 attempts"
    expect_in "$WORK/failed.err" "nothing was programmed"
    expect_not_in "$WORK/failed.err" "stay programmed"
    ;;

flash_interrupt | multi_port_interrupt)
    pack_big
    start_emulator a --pace
    ports=(--port "$PTY")
    EMULATORS=(a)
    if [ "$SCENARIO" = multi_port_interrupt ]; then
        start_emulator b --pace
        ports+=(--port "$PTY")
        EMULATORS+=(b)
    fi
    stop_by_signal SIGINT "sending=${#EMULATORS[@]}" interrupt flash --json "${ports[@]}" "$WORK/big.bin"
    json_check "$WORK/interrupt.out" "
results = [e for e in events if e['event'] == 'result']
assert len(results) == $(( ${#ports[@]} / 2 ))
assert all(r['result'] == 'interrupted' and r['exit_code'] == 130 for r in results)
assert all(r['failure'] == 'cancelled' and r['segments_programmed'] == 0 for r in results)
assert all('stopped during segment 1/3 (entry 2, to 0x08000000); nothing was programmed' in r['message']
           for r in results), results
assert all('stay programmed' not in r['message'] for r in results)
if '$SCENARIO' == 'multi_port_interrupt':
    assert last['event'] == 'summary' and last['interrupted'] is True and last['exit_code'] == 130"
    if [ "$SCENARIO" = flash_interrupt ]; then expect_in "$WORK/interrupt.err" "nothing was programmed"; fi
    # Every port is given back: the next flash on each works at once.
    make_segments
    pack_plain
    for e in "${EMULATORS[@]}"; do
        run 0 "after_$e" "$COMFLASH" flash --port "$(cat "$WORK/$e.pty")" --quiet "$WORK/plain.bin"
    done
    ;;

flash_same_device)
    # Two --port options that reach one device are refused before any port is
    # opened, however each is spelled.
    make_segments
    pack_plain
    start_emulator dev
    ln -s "$PTY" "$WORK/link"
    same_device() {  # same_device NAME MESSAGE [VAR=VALUE]... -- PORT...
        local name=$1 message=$2 assignments=() ports=() port
        shift 2
        while [ "$1" != -- ]; do assignments+=("$1"); shift; done
        shift
        for port in "$@"; do ports+=(--port "$port"); done
        run 2 "$name" env "${assignments[@]}" "$COMFLASH" flash "${ports[@]}" "$WORK/plain.bin"
        expect_in "$WORK/$name.err" "$message"
    }
    same_device path_twice "port $PTY is given more than once" -- "$PTY" "$PTY"
    same_device number_and_path "ports '1' ($PTY) and '$PTY' are the same device" COMFLASH_COM1="$PTY" -- 1 "$PTY"
    same_device two_numbers "ports '1' ($PTY) and '2' ($PTY) are the same device" \
        COMFLASH_COM1="$PTY" COMFLASH_COM2="$PTY" -- 1 2
    same_device link_and_path "ports '$WORK/link' and '$PTY' are the same device" -- "$WORK/link" "$PTY"
    # A second node of the same device (as mknod or a container's /dev makes one): another inode.
    read -r major minor < <(stat -c '0x%t 0x%T' "$PTY")
    if mknod "$WORK/node" c "$major" "$minor" 2>/dev/null; then
        same_device node_and_path "ports '$WORK/node' and '$PTY' are the same device" -- "$WORK/node" "$PTY"
    else
        echo "note [$SCENARIO]: no second device node without the right to make one (mknod); that case left out"
    fi
    stop_emulator dev
    expect_in "$WORK/dev.emu" "0 request(s) served"
    ;;

multi_port_parent_killed)
    # Killed outright, the parent cannot pass anything on: its children must
    # still end with it and let go of their ports.
    pack_big
    start_emulator a --pace; pa=$PTY
    start_emulator b --pace; pb=$PTY
    python3 - "$COMFLASH" "$WORK/big.bin" "$pa" "$pb" <<'PY' || fail "the children outlived their parent"
import fcntl, json, os, signal, subprocess, sys, time
program, image, ports = sys.argv[1], sys.argv[2], sys.argv[3:]
p = subprocess.Popen([program, "flash", "--json", "--port", ports[0], "--port", ports[1], image],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
started = 0
for line in p.stdout:
    started += json.loads(line)["event"] == "start"
    if started == len(ports):
        break
children = [int(c) for c in open(f"/proc/{p.pid}/task/{p.pid}/children").read().split()]
assert len(children) == len(ports), children
# Each child holds its port, and of its parent's files only its standard
# streams: a pipe of another child's would keep that child's output from
# ending with it.
held = []
for c in children:
    for fd in os.listdir(f"/proc/{c}/fd"):
        target = os.readlink(f"/proc/{c}/fd/{fd}")
        assert int(fd) <= 2 or not target.startswith("pipe:"), (c, fd, target)
        held += [target] if target in ports else []
assert sorted(held) == sorted(ports), (children, held)
p.kill()
p.wait()

def released(path):  # free to be taken as the library takes a port
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)

deadline = time.monotonic() + 5
while not all(released(port) for port in ports) and time.monotonic() < deadline:
    time.sleep(0.05)
held = [port for port in ports if not released(port)]
for c in children:  # whatever the outcome, leave no download running
    try:
        os.kill(c, signal.SIGKILL)
    except ProcessLookupError:
        pass
assert not held, f"5 s after the parent was killed, {held} still held by its children {children}"
PY
    ;;

multi_port)
    make_segments
    pack_plain
    start_emulator a; pa=$PTY
    start_emulator b; pb=$PTY
    start_emulator c --fault wrong-code@any,always; pc=$PTY
    start_emulator d; pd=$PTY
    # Three device paths and one port number.
    COMFLASH_COM5=$pd run 20 multi "$COMFLASH" flash --port "$pa" --port "$pb" --port "$pc" --port 5 --json \
        "$WORK/plain.bin"
    json_check "$WORK/multi.out" "
for port in ('$pa', '$pb', 'COM5'):
    r = by_port(port)
    assert len(r) == 1 and r[0]['result'] == 'RESULT_OK' and r[0]['exit_code'] == 0, (port, r)
r = by_port('$pc')
assert len(r) == 1 and r[0]['result'] == 'RESULT_DOWNLOAD_FAILED' and r[0]['exit_code'] == 13, r
assert by_port('COM5', 'start')[0]['device'] == '$pd'
assert last['event'] == 'summary' and last['ports'] == 4 and last['succeeded'] == 3
assert last['failed_ports'] == ['$pc'] and last['exit_code'] == 20 and last['interrupted'] is False"
    for e in a b d; do
        stop_emulator "$e"
        expect_memory "$e" "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    done
    ;;

report_fields)
    # Each record against the image itself (size, `openssl dgst -sha256`)
    # and against what the device did.
    make_segments
    pack_plain
    pack_encrypted
    start_emulator dev
    ln -s "$PTY" "$WORK/link"
    run 0 plain "$COMFLASH" flash --port "$PTY" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    run 0 encrypted "$COMFLASH" flash --port "$WORK/link" --report "$WORK/report.jsonl" "$WORK/enc.bin"
    stop_emulator dev
    good=$PTY
    start_emulator bad --fault wrong-code@any,always
    run 13 failed "$COMFLASH" flash --port "$PTY" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    check_records "$WORK/report.jsonl" "
assert len(records) == 3, records
plain, enc, failed = records
common(plain, '$good', '$WORK/plain.bin')
common(enc, '$WORK/link', '$WORK/enc.bin')
common(failed, '$PTY', '$WORK/plain.bin')
assert (plain['info'], plain['cipher'], enc['info'], enc['cipher']) == \
    ('0x0102030405060708', 'none', '0x0000000000000000', 'AES-128 ECB')
for r in (plain, enc):
    assert (r['result'], r['exit_code'], r['failure'], r['segments_programmed'], r['failed_attempts']) == \
        ('RESULT_OK', 0, None, 3, 0), r
assert (failed['result'], failed['exit_code'], failed['failure'], failed['segments_programmed'],
        failed['failed_attempts']) == ('RESULT_DOWNLOAD_FAILED', 13, 'refused', 0, 10), failed"
    # CSV: the same fields, a header on the new file only.
    run 13 csv_failed "$COMFLASH" flash --port "$PTY" --report "$WORK/report.csv" --report-format csv "$WORK/plain.bin"
    run 13 csv_again "$COMFLASH" flash --port "$PTY" --report "$WORK/report.csv" --report-format csv "$WORK/enc.bin"
    check_records "$WORK/report.csv" "
assert rows[0] == FIELDS and len(rows) == 3, rows
for row, image, info in zip(rows[1:], ('$WORK/plain.bin', '$WORK/enc.bin'), ('0102030405060708', '0' * 16)):
    r = dict(zip(FIELDS, row))
    assert r['usb_serial'] == '' and r['failure'] == 'refused' and r['info'] == '0x' + info, r
    r.update(image_bytes=int(r['image_bytes']), exit_code=int(r['exit_code']), seconds=float(r['seconds']),
             failure=r['failure'], segments_programmed=int(r['segments_programmed']))
    common(r, '$PTY', image)
    assert (r['result'], r['exit_code'], r['segments_programmed']) == ('RESULT_DOWNLOAD_FAILED', 13, 0), r"
    # The image named from another folder is recorded by its absolute path.
    (cd "$WORK" && run 13 relative "$COMFLASH" flash --port "$PTY" --report "$WORK/relative.jsonl" \
        plain.bin)
    check_records "$WORK/relative.jsonl" "
[r] = records
common(r, '$PTY', '$WORK/plain.bin')"
    stop_emulator bad
    # A port that would not open: the record gives the cause the tool found.
    : >"$WORK/not-a-port"
    ln -s "$WORK/gone" "$WORK/dangling"
    for case in "no-such-port $WORK/no-such-port" "no-such-port $WORK/dangling" "not-a-serial-port $WORK/not-a-port"; do
        set -- $case
        run 12 open_failed "$COMFLASH" flash --port "$2" --report "$WORK/open.jsonl" "$WORK/plain.bin"
        check_records "$WORK/open.jsonl" "
r = records[-1]
assert list(r) == FIELDS and r['port'] == '$2', r
assert (r['result'], r['exit_code'], r['failure'], r['segments_programmed']) == \
    ('RESULT_PORT_OPEN_FAILED', 12, '$1', 0), r"
    done
    # A report that cannot be opened stops the run before the port is opened.
    start_emulator untouched
    mkfifo "$WORK/fifo"
    for target in "$WORK" "$WORK/no-such-dir/report.jsonl" "$WORK/fifo"; do
        run 3 refused "$COMFLASH" flash --port "$PTY" --report "$target" "$WORK/plain.bin"
        expect_in "$WORK/refused.err" "--report: "
        run 3 refused_watch "$COMFLASH" flash --watch --port "$PTY" --report "$target" "$WORK/plain.bin"
    done
    chmod 0444 "$WORK/report.jsonl"
    if ! [ -w "$WORK/report.jsonl" ]; then  # root writes anyway
        run 3 read_only "$COMFLASH" flash --port "$PTY" --report "$WORK/report.jsonl" "$WORK/plain.bin"
        expect_in "$WORK/read_only.err" "Permission denied"
    fi
    stop_emulator untouched
    expect_in "$WORK/untouched.emu" "0 request(s) served"
    ;;

report_format_choice)
    # The report's name says its format; a file that holds the other format,
    # or CSV under an earlier version's header, is refused before the port is
    # opened, and keeps every byte it had.
    make_segments
    pack_plain
    start_emulator dev
    run 0 by_name "$COMFLASH" flash --port "$PTY" --report "$WORK/line-3.csv" "$WORK/plain.bin"
    check_records "$WORK/line-3.csv" "
assert rows[0] == FIELDS and len(rows) == 2 and len(started) == 1, rows
r = dict(zip(FIELDS, rows[1]))
assert (r['result'], r['exit_code'], r['download_id']) == ('RESULT_OK', '0', started[0][FIELDS.index('download_id')]), r"
    run 0 json_by_name "$COMFLASH" flash --port "$PTY" --report "$WORK/line-3.jsonl" "$WORK/plain.bin"
    head -c 1 "$WORK/line-3.jsonl" | grep -q '{' || fail "line-3.jsonl does not start with a JSON record"
    stop_emulator dev
    start_emulator untouched
    python3 - "$WORK" <<'PY' || fail "could not write the earlier version's CSV"
import sys
fields = "time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result," \
         "exit_code,failure,segments_programmed,failed_attempts,seconds,device_number"
open(sys.argv[1] + "/older.csv", "w").write(fields + "\n")
open(sys.argv[1] + "/notes.txt", "w").write("shift notes\n")
open(sys.argv[1] + "/blank.csv", "w").write("\n\n")
PY
    cp "$WORK/line-3.jsonl" "$WORK/named.csv"
    for case in "line-3.jsonl --report-format=csv" "line-3.csv --report-format=jsonl" "named.csv -q" \
        "older.csv -q" "notes.txt -q" "blank.csv -q"; do
        set -- $case
        cp "$WORK/$1" "$WORK/before"
        run 3 "refused-$1" "$COMFLASH" flash --port "$PTY" --report "$WORK/$1" "$2" "$WORK/plain.bin"
        expect_in "$WORK/refused-$1.err" "--report: '$WORK/$1' holds "
        cmp -s "$WORK/before" "$WORK/$1" || fail "$1 changed"
        run 3 refused_watch "$COMFLASH" flash --watch --port "$PTY" --report "$WORK/$1" "$2" "$WORK/plain.bin"
        cmp -s "$WORK/before" "$WORK/$1" || fail "$1 changed by the station"
    done
    expect_in "$WORK/refused-line-3.jsonl.err" "holds JSON lines; the records of this run are CSV records"
    expect_in "$WORK/refused-line-3.csv.err" "give --report-format csv, or name another file"
    expect_in "$WORK/refused-named.csv.err" "(--report-format csv): give --report-format jsonl"
    expect_in "$WORK/refused-older.csv.err" "under an earlier version's header line"
    expect_in "$WORK/refused-notes.txt.err" "holds something other than records"
    expect_in "$WORK/refused-blank.csv.err" "holds blank lines only"
    stop_emulator untouched
    expect_in "$WORK/untouched.emu" "0 request(s) served"
    ;;

report_command)
    # comflash report on files a station never wrote so: text that would
    # drive the terminal, a file named twice, a row cut inside a quoted
    # field, and a file far larger than what it may hold.
    python3 - "$COMFLASH" "$WORK" <<'PY' || fail "comflash report check failed"
import json, os, resource, subprocess, sys
program, work = sys.argv[1], sys.argv[2]
def record(station, port, result, exit_code, failure=None, image="/srv/fw.img", seconds=2.0, **extra):
    r = {"time": "2026-12-25T10:01:00.000Z", "station": station, "tool_version": "1.0.0", "port": port,
         "device": port, "usb_serial": None, "image": image, "image_bytes": 3176, "image_sha256": "a" * 64,
         "info": "0x0102030405060708", "cipher": "none", "result": result, "exit_code": exit_code,
         "failure": failure, "segments_programmed": 3, "failed_attempts": 0, "seconds": seconds,
         "device_number": None}
    r.update(extra)
    return json.dumps(r) + "\n"
def report(*args):
    return subprocess.run([program, "report", *args], capture_output=True)
# Window title, clipboard write, clear screen, conceal, a right-to-left override; a C1 CSI.
hostile = os.path.join(work, "hostile.jsonl")
open(hostile, "w").write(
    record("line-3\x1b]0;owned\x07", "\x1b]52;c;cm0gLXJmIH4=\x07/dev/ttyUSB0", "RESULT_DOWNLOAD_FAILED", 13,
           failure="refused\x1b[2J\x1b[8m") +
    record("line-4", "p\u202e1", "RESULT_OK", 0, image="fw\u009b31m.img"))
run = report(hostile)
assert run.returncode == 0, run
for stream in (run.stdout, run.stderr):
    for bad in (b"\x1b", b"\x07", b"\xc2\x9b", "\u202e".encode()):
        assert bad not in stream, (bad, stream.decode(errors="replace"))
assert b"line-3\\x1b]0;owned\\x07" in run.stdout and b"refused\\x1b[2J\\x1b[8m" in run.stdout, run.stdout
# The same file by its name, by another path and through a link: counted once, and said.
os.symlink(hostile, os.path.join(work, "link.jsonl"))
twice = report("--json", hostile, os.path.join(work, ".", "hostile.jsonl"), os.path.join(work, "link.jsonl"))
summary = json.loads(twice.stdout)
assert twice.returncode == 0 and (summary["devices"], summary["files"]) == (2, [hostile]), twice
assert twice.stderr.count(b"is the same file as '" + hostile.encode() + b"'") == 2, twice.stderr
# A CSV row cut inside a quoted field (a power loss), then the station went on.
header = ("time,station,tool_version,port,device,usb_serial,image,image_bytes,image_sha256,info,cipher,result,"
          "exit_code,failure,segments_programmed,failed_attempts,seconds,device_number,download_id\n")
row = "2026-12-25T10:0{0}:00.000Z,line-5,1.0.0,p1,/dev/ttyS0,,fw.img,3176,bb,0x0102030405060708,none," \
      "RESULT_OK,0,,3,0,4.000,,\n"
cut = os.path.join(work, "cut.csv")
open(cut, "w").write(header + row.format(1) + '2026-12-25T10:02:00.000Z,line-5,1.0.0,"p1\nstill in it\n' +
                     "".join(row.format(n) for n in range(3, 8)))
run = report("--json", cut)
summary = json.loads(run.stdout)
assert run.returncode == 3 and summary["devices"] == 6, run
[problem] = summary["problems"]
assert (problem["line"], problem["lines"], problem["cut"]) == (3, 2, False), problem
assert f"{cut}:3-4: not a record: a quoted field has no end before line 5".encode() in run.stderr, run.stderr
assert b"its 2 lines skipped" in run.stderr, run.stderr
# A report of 40 MB is read through, not held: the process stays far below the file's size.
big = os.path.join(work, "big.jsonl")
line = record("line-6", "p1", "RESULT_OK", 0)
count = 40 * 1024 * 1024 // len(line) // 1000 * 1000
with open(big, "w") as f:  # in pieces: a fork of a large Python would count as the child's peak
    for _ in range(count // 1000):
        f.write(line * 1000)
run = report("--json", big)
assert run.returncode == 0 and json.loads(run.stdout)["devices"] == count, run
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
# A sanitizer's runtime keeps freed memory in quarantine (ASan: 256 MB), so the bound holds without one only.
sanitized = any(runtime in subprocess.run(["ldd", program], capture_output=True).stdout
                for runtime in (b"libasan", b"libtsan"))
assert sanitized or peak_kib < 32 * 1024, f"comflash report of a 40 MB file peaked at {peak_kib} KiB"
PY
    ;;

report_concurrent)
    # Four processes append to one new report at once: one header, four whole rows.
    make_segments
    pack_plain
    ports=()
    for e in a b c d; do start_emulator "$e"; ports+=("$PTY"); done
    pids=()
    for port in "${ports[@]}"; do
        "$COMFLASH" flash --quiet --port "$port" --report "$WORK/shared.csv" --report-format csv "$WORK/plain.bin" \
            >"$WORK/$(basename "$port").out" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "a flash into the shared report exited with $?"; done
    check_records "$WORK/shared.csv" "
assert rows[0] == FIELDS and len(rows) == 5, rows
assert all(len(row) == len(FIELDS) for row in rows)
assert sorted(row[3] for row in rows[1:]) == sorted('${ports[*]}'.split()), rows
assert all(row[11] == 'RESULT_OK' for row in rows[1:])"
    ;;

station_watch)
    # Two ports, three devices each one after another; the second on port a
    # refuses everything. Every device gets its record; the good ones hold the image.
    make_segments
    pack_plain
    start_plugged a "$WORK/port-a" --cycle 3 --plug-pause 200 --fault-on 2:wrong-code@any,always
    start_plugged b "$WORK/port-b" --cycle 3 --plug-pause 200
    station "
wait_for(os.path.join(work, 'report.jsonl'), 'RESULT_', count=6)
time.sleep(0.5)  # nothing more comes
assert interrupt() == 20, p.returncode
events = [json.loads(line) for line in open(out)]
totals = events[-1]
assert totals['event'] == 'totals' and totals['exit_code'] == 20 and totals['interrupted'] is True, totals
assert totals['ports'] == [{'port': work + '/port-a', 'ok': 2, 'failed': 1},
                           {'port': work + '/port-b', 'ok': 3, 'failed': 0}], totals
results = [e for e in events if e['event'] == 'result']
assert [e['result'] for e in results if e['port'] == work + '/port-a'] == \
    ['RESULT_OK', 'RESULT_DOWNLOAD_FAILED', 'RESULT_OK'], results
assert len(records()) == 6 and sorted(r['exit_code'] for r in records()) == [0, 0, 0, 0, 0, 13], records()
devices = [e['device_number'] for e in events if e['event'] == 'station' and e['state'] == 'flashing']
assert sorted(devices) == [1, 1, 2, 2, 3, 3], devices
assert not any('device' in e for e in events if e['event'] == 'station'), 'a count named device'
for port in ('port-a', 'port-b'):
    numbers = [r['device_number'] for r in records() if r['port'] == os.path.join(work, port)]
    assert numbers == [1, 2, 3], (port, numbers)
starts = [e for e in events if e['event'] == 'start']
assert sorted(e['device'] for e in starts) == sorted(r['device'] for r in records()), starts
" flash --watch --json --port "$WORK/port-a" --port "$WORK/port-b" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    for e in a b; do wait "$(cat "$WORK/$e.pid")" || fail "emulator $e exited with $?"; done
    expect_in "$WORK/a.emu" "Stopped: 2 of 3 device(s) completed their download."
    expect_in "$WORK/b.emu" "Stopped: 3 of 3 device(s) completed their download."
    [ ! -e "$WORK/port-a" ] && [ ! -e "$WORK/port-b" ] || fail "a link outlived its emulator"
    for device in a.dump/1 a.dump/3 b.dump/1 b.dump/2 b.dump/3; do
        for entry in 0 1 2; do
            address=$(printf '%08X' $(( (entry == 0 ? 0x03000000 : entry == 1 ? 0x06000000 : 0x08000000) )))
            cmp "$WORK/$device/$address.bin" "$WORK/seg$entry" || fail "$device: memory at $address differs"
        done
    done
    [ ! -e "$WORK/a.dump/2/03000000.bin" ] || fail "the refusing device holds segment 0"
    ;;

station_interrupt)
    # Ctrl-C while a station flashes: the download stops, the device is
    # recorded as stopped, counts as failed, and the port is free again.
    pack_big
    start_plugged a "$WORK/port" --pace
    station "
wait_for(err, 'flashing')
time.sleep(1.5)
children = [int(c) for c in open(f'/proc/{p.pid}/task/{p.pid}/children').read().split()]
assert len(children) == 1, children
assert interrupt() == 20, p.returncode
assert not os.path.exists(f'/proc/{children[0]}'), 'the download process outlived the station'
text = open(out).read()
assert work + '/port  0 OK, 1 failed' in text and '1 device(s), 0 OK, 1 failed, interrupted (exit code 20)' in text, text
[r] = records()
assert (r['exit_code'], r['failure'], r['segments_programmed']) == (130, 'cancelled', 0), r
assert 1 < r['seconds'] < 10, r
import fcntl
fd = os.open(work + '/port', os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises when still held
" flash --watch --port "$WORK/port" --report "$WORK/report.jsonl" "$WORK/big.bin"
    expect_in "$WORK/station.err" "$WORK/port  device #1 flashing"
    ;;

station_enter)
    # A port that stays (a jig): every device, the first too, when Enter is
    # pressed; Enter alone for every port that waits, its number for one port.
    make_segments
    pack_plain
    start_plugged a "$WORK/port-a"
    start_plugged b "$WORK/port-b"
    station "
def waiting_enter(count):
    wait_for(out, '\"state\":\"waiting-enter\"', count=count)
def ended():  # the records of ends, not of starts
    return [r for r in records() if r['result'] != 'started']
def ports_of(records):
    return sorted(r['port'].rsplit('/', 1)[1] for r in records)
waiting_enter(2)
time.sleep(0.5)
assert records() == [], 'a device started before Enter'
p.stdin.write(b'2\n'); p.stdin.flush()
waiting_enter(3)
time.sleep(0.5)
assert ports_of(ended()) == ['port-b'], ended()
p.stdin.write(b'\n'); p.stdin.flush()
waiting_enter(5)
assert interrupt() == 0, p.returncode
assert ports_of(ended()) == ['port-a', 'port-b', 'port-b'], ended()
assert [r['device_number'] for r in ended() if r['port'].endswith('port-b')] == [1, 2], ended()
totals = json.loads(open(out).read().splitlines()[-1])
assert totals['ports'] == [{'port': work + '/port-a', 'ok': 1, 'failed': 0},
                           {'port': work + '/port-b', 'ok': 2, 'failed': 0}] and totals['exit_code'] == 0, totals
" flash --watch=enter --json --port "$WORK/port-a" --port "$WORK/port-b" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    stop_emulator a
    stop_emulator b
    expect_in "$WORK/a.emu" "Stopped: 1 download(s) completed"
    expect_in "$WORK/b.emu" "Stopped: 2 download(s) completed"
    # No Enter can ever come: the station says so, and a termination request ends it.
    "$COMFLASH" flash --watch=enter --port "$WORK/port-a" "$WORK/plain.bin" </dev/null >"$WORK/closed.out" \
        2>"$WORK/closed.err" &
    station_pid=$!
    for _ in $(seq 100); do grep -q "standard input is closed" "$WORK/closed.err" && break; sleep 0.05; done
    kill -TERM "$station_pid"
    wait "$station_pid" || fail "the station exited with $? after SIGTERM"
    expect_in "$WORK/closed.err" "standard input is closed: no Enter can start another device"
    expect_in "$WORK/closed.out" "station: 0 device(s), 0 OK, 0 failed, interrupted (exit code 0)"
    run 2 bad_watch "$COMFLASH" flash --watch=often --port "$WORK/port-a" "$WORK/plain.bin"
    expect_in "$WORK/bad_watch.err" "--watch=often: expected --watch or --watch=enter"
    # A record format with no record file to write is a mistake in the command line.
    run 2 format_alone "$COMFLASH" flash --watch --port "$WORK/port-a" --report-format csv "$WORK/plain.bin"
    expect_in "$WORK/format_alone.err" "--report-format csv needs --report FILE"
    ;;

station_table)
    # On a terminal of 80 and of 40 columns, with /dev/serial/by-id names of
    # 62 characters: one line per port redrawn in place, never above the
    # lines the station wrote and never wider than the terminal; every line
    # keeps the port's number and its state; the names keep their ends. With
    # --watch=enter the keys typed show in the table's last line, not echoed,
    # and the terminal's settings come back at the end.
    make_segments
    pack_plain
    by_id=serial/by-id/usb-FTDI_FT232R_USB_UART
    mkdir -p "$WORK/jig1/serial/by-id" "$WORK/jig2/serial/by-id"
    a=jig1/$by_id"_A10K1234-if00-port0"
    b=jig2/$by_id"_A10K5678-if00-port0"
    [ ${#a} = 62 ] || fail "the port name is ${#a} characters long"
    python3 - "$COMFLASH" "$WORK" "$a" "$b" <<'PY' || fail "the table on a terminal"
import fcntl, os, pty, re, signal, struct, subprocess, sys, termios, time
program, work, a, b = sys.argv[1:5]
os.chdir(work)

def screen_of(output):
    """The screen the output leaves, and every line the station drew (text, CR, LF, erase, cursor up)."""
    screen, row, col, drawn = {}, 0, 0, []
    for token in re.findall(rb"\x1b\[(\d*)([AJK])|(\r)|(\n)|([^\x1b\r\n]+)", output):
        count, code, cr, lf, text = token
        if code == b"A":
            row -= int(count or 1)
            assert row >= 0, "the cursor went above the station's first line"
        elif code == b"K":
            screen[row] = screen.get(row, "")[:col]
            drawn.append(screen[row])
        elif code == b"J":  # erase to the end of the screen
            screen = {r: line[:col] if r == row else line for r, line in screen.items() if r <= row}
        elif cr:
            col = 0
        elif lf:
            row, col = row + 1, 0
        else:
            line = screen.get(row, "")
            decoded = text.decode()
            screen[row] = line[:col].ljust(col) + decoded + line[col + len(decoded):]
            col += len(decoded)
    return [screen.get(i, "") for i in range(max(screen) + 1)], drawn

def records():
    path = work + "/report.jsonl"
    return sum('"result":"started"' not in line for line in open(path)) if os.path.exists(path) else 0

def run(columns, watch, keys, stop):
    if os.path.exists(work + "/report.jsonl"):
        os.remove(work + "/report.jsonl")
    # Port a: two devices, the second refusing everything; port b stays empty.
    emulator = subprocess.Popen([program, "emulate", "--plug", a, "--cycle", "2", "--plug-pause", "200",
                                 "--fault-on", "2:wrong-code@any,always"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    assert emulator.stdout.readline().startswith("PLUGGED 1 "), "the emulator did not plug in"
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execv(program, [program, "flash", watch, "--port", a, "--port", b, "--report", "report.jsonl",
                           "plain.bin"])
    before = termios.tcgetattr(fd)
    output = b""
    os.set_blocking(fd, False)

    def pump(done, timeout=40):
        nonlocal output
        deadline = time.monotonic() + timeout
        while not done() and time.monotonic() < deadline:
            try:
                output += os.read(fd, 65536)
            except BlockingIOError:
                time.sleep(0.05)
        assert done(), f"timed out: {output!r}"

    if keys:
        # --watch=enter: Enter for the first device, and after it for the next.
        pump(lambda: b"press Enter" in output)
        os.write(fd, keys)
        pump(lambda: records() >= 1)
        time.sleep(0.5)  # the first device pulled out, the next plugged in
        os.write(fd, keys)
    pump(lambda: records() >= 2)
    time.sleep(0.5)
    after = before
    if keys:
        os.write(fd, b"zz")  # typed, not yet Enter
        time.sleep(0.5)
        pump(lambda: True)
        during = termios.tcgetattr(fd)
        assert not during[3] & termios.ECHO, "the terminal echoes keys while the station runs"
    os.kill(pid, stop)
    os.set_blocking(fd, True)
    try:
        while chunk := os.read(fd, 65536):
            output += chunk
    except OSError:
        pass
    _, status = os.waitpid(pid, 0)
    if keys:
        after = termios.tcgetattr(fd)
    emulator.wait(timeout=10)
    return os.waitstatus_to_exitcode(status), output, before, after

for columns, watch, keys, stop in ((80, "--watch", b"", signal.SIGINT),
                                   (40, "--watch=enter", b"\n", signal.SIGTERM)):
    code, output, before, after = run(columns, watch, keys, stop)
    lines, drawn = screen_of(output)
    table = f"{columns} columns: " + "\n".join(lines)
    assert code == 20, (code, table)
    assert after[3] == before[3], f"local modes {before[3]:#x} before, {after[3]:#x} after: {table}"
    # Every line drawn fits and keeps its number and state.
    state = r"(waiting|cannot open|flashing \d+ % #\d|OK #\d|FAILED #\d|stopped|press Enter)"
    rows = [line for line in drawn if re.match(r"[12]  ", line)]
    assert rows, table
    for line in rows:
        assert len(line) < columns, f"{line!r} is {len(line)} columns wide"
        assert re.fullmatch(r"[12]  \S+ .*" + state + ".*", line), f"no state in {line!r}"
    for text in ("flashing 0 % #1", "OK #1", "flashing 0 % #2", "FAILED #2"):
        assert any(text in line for line in rows if line.startswith("1  ")), (text, table)
    # The names are shortened from their start: each keeps its end.
    assert all("-if00-port0" in line for line in rows), table
    assert any("K1234-if00-port0" in line for line in rows if line.startswith("1  ")), table
    assert any("K5678-if00-port0" in line for line in rows if line.startswith("2  ")), table
    if columns == 80:
        assert any(re.search(r"#2, \d+ retr(y|ies)", line) for line in rows), "no retries while flashing: " + table
        assert any("FAILED #2 (refused)" in line for line in rows), table
    else:
        assert any(line.startswith("> zz") for line in drawn), "the typed keys are not in the table: " + table
        # An echo would write them where the cursor is, on their own.
        assert output.count(b"zz") == output.count(b"> zz"), "keys echoed: " + repr(output[-400:])
    totals = [re.escape(a + "  1 OK, 1 failed"), re.escape(b + "  0 OK, 0 failed"),
              re.escape("station: 2 device(s), 1 OK, 1 failed, interrupted (exit code 20)")]
    assert all(re.fullmatch(e, l) for e, l in zip(totals, lines[-3:])), table
    assert any(l.startswith(a + ": device 2: ") for l in lines), table

# A fatal signal too gives the terminal its settings back (SIGQUIT: its own action, a core dump, follows).
pid, fd = pty.fork()
if pid == 0:
    os.execv(program, [program, "flash", "--watch=enter", "--port", work + "/no-device", "plain.bin"])
before, output, deadline = termios.tcgetattr(fd), b"", time.monotonic() + 20
while b"press Enter" not in output and time.monotonic() < deadline:
    output += os.read(fd, 65536)
time.sleep(0.2)
assert not termios.tcgetattr(fd)[3] & termios.ECHO, "the terminal echoes keys"
os.kill(pid, signal.SIGQUIT)
_, status = os.waitpid(pid, 0)
assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGQUIT, status
assert termios.tcgetattr(fd)[3] == before[3], "the settings stayed changed after SIGQUIT"
PY
    ;;

station_file_error)
    # The station's copy of the image goes away while a device is flashed (a
    # cleaner of the temporary folder): the process made ready for the next
    # device cannot read it, and the station stops (exit code 3) before that
    # device, rather than fail device after device.
    make_segments
    pack_plain
    start_plugged a "$WORK/port" --cycle 3 --plug-pause 300
    station "
wait_for(err, 'device #1 flashing')
[child] = [int(c) for c in open(f'/proc/{p.pid}/task/{p.pid}/children').read().split()]
arguments = open(f'/proc/{child}/cmdline', 'rb').read().split(b'\\0')
copy = arguments[arguments.index(b'--image-copy') + 1].decode()
os.unlink(copy)
assert p.wait(timeout=30) == 3, p.returncode
text = open(err).read()
assert 'stopped: the station' + chr(39) + 's copy of the image, ' + chr(39) + copy + chr(39) + ', is gone' in text, text
assert '#2' not in text, text
assert open(out).read().splitlines()[-1] == 'station: 1 device(s), 1 OK, 0 failed (exit code 3)', open(out).read()
assert [r['exit_code'] for r in records()] == [0], records()
" flash --watch --port "$WORK/port" --report "$WORK/report.jsonl" "$WORK/plain.bin"
    ;;

report_usb_serial)
    # A USB adapter's serial number, from the sysfs and /dev tree of the ports
    # tests (its /dev node a plain file there, which no download can open).
    make_segments
    pack_plain
    python3 - "$COMFLASH" "$WORK" "$(dirname "$0")" <<'PY' || fail "the USB serial number in the record"
import json, os, subprocess, sys
program, work, here = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, here)
from ports_e2e import build_machine
m = build_machine(os.path.join(work, "machine"))
env = dict(os.environ, COMFLASH_SYSFS_ROOT=m.sys, COMFLASH_DEV_ROOT=m.dev)
by_id = os.path.join(m.dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0")
for port in (by_id, m.path("ttyS0")):
    run = subprocess.run([program, "flash", "--quiet", "--port", port, "--report", work + "/report.jsonl",
                          work + "/plain.bin"], env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 12, (run.returncode, run.stdout, run.stderr)
usb, uart = [r for r in map(json.loads, open(work + "/report.jsonl")) if r["result"] != "started"]
assert (usb["port"], usb["device"], usb["usb_serial"], usb["result"]) == \
    (by_id, m.path("ttyUSB0"), "A10K1234", "RESULT_PORT_OPEN_FAILED"), usb
assert list(usb).index("usb_serial") == list(usb).index("device") + 1, list(usb)
assert uart["device"] == m.path("ttyS0") and uart["usb_serial"] is None, uart
# Its /dev node is a plain file: the cause found is the record's failure.
assert usb["failure"] == uart["failure"] == "not-a-serial-port", (usb, uart)
PY
    ;;

flash_retry_no_reply | flash_retry_malformed | flash_retry_refused | flash_retry_stale)
    # One failed attempt of each kind: retried with its reason, then the
    # download completes.
    case $SCENARIO in
    flash_retry_no_reply) fault=no-reply@request=1 reason=no-reply words="no reply within 500 ms" ;;
    flash_retry_malformed) fault=bad-check@request=1 reason=malformed-reply words="a malformed reply" ;;
    flash_retry_refused) fault=wrong-code@request=1 reason=refused words="refused by the device" ;;
    # The previous request's number: a late reply, not a refusal.
    flash_retry_stale) fault=wrong-seq=255@request=1 reason=stale-reply words="a late reply (to an earlier request" ;;
    esac
    make_segments
    pack_plain
    start_emulator dev --pace --fault "$fault"
    run 0 flash "$COMFLASH" flash --port "$PTY" --json -v "$WORK/plain.bin"
    json_check "$WORK/flash.out" "
retries = [e for e in events if e['event'] == 'retry']
assert [(r['segment'], r['entry'], r['attempt'], r['failed_attempts'], r['reason']) for r in retries] == [(1, 2, 1, 1, '$reason')], retries
after = [e for e in events[events.index(retries[0]):] if e['event'] == 'progress']
assert after and all(e['failed_attempts'] == 1 and e['last_failure'] == '$reason' for e in after)
assert last['result'] == 'RESULT_OK' and last['failure'] is None
assert last['failed_attempts'] == 1 and last['segments_programmed'] == 3"
    expect_in "$WORK/flash.err" "segment 1/3 (entry 2, to 0x08000000): attempt 1 failed: $words"
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

flash_silent)
    # A device that never answers: no progress, and a message that says so.
    make_segments
    pack_plain
    start_emulator dev --pace --fault no-reply@any,always
    run 13 flash "$COMFLASH" flash --port "$PTY" --json "$WORK/plain.bin"
    json_check "$WORK/flash.out" "
retries = [e for e in events if e['event'] == 'retry']
assert [(r['segment'], r['entry'], r['attempt'], r['reason']) for r in retries] == [(1, 2, n, 'no-reply') for n in range(1, 10)]
assert all(e['percent'] == 0 and e['bytes_done'] == 0 for e in events if e['event'] == 'progress')
assert last['result'] == 'RESULT_DOWNLOAD_FAILED' and last['failure'] == 'no-reply'
assert last['segments_programmed'] == 0 and last['failed_attempts'] == 10"
    for out in flash.out flash.err; do
        expect_in "$WORK/$out" "never answered: no reply to any of 10 attempts at segment 1/3 (entry 2, to 0x08000000)"
        expect_in "$WORK/$out" "nothing was programmed"
        expect_in "$WORK/$out" "Check the cable, the power, and that the device is waiting for a download"
        expect_not_in "$WORK/$out" "stay programmed"
        expect_not_in "$WORK/$out" "stays programmed"
    done
    ;;

flash_refused_late | flash_write_failed)
    # A segment fails after the first was programmed: the message names the
    # failing one and what stays programmed, which the device holds.
    make_segments
    pack_plain
    if [ "$SCENARIO" = flash_refused_late ]; then
        start_emulator dev --pace --fault wrong-code@request=2,always
        failure=refused words="refused segment 2/3 (entry 1, to 0x06000000) in 10 attempts"
        run 13 flash "$COMFLASH" flash --port "$PTY" --json -v "$WORK/plain.bin"
        json_check "$WORK/flash.out" "
assert last['failure'] == '$failure' and last['segments_programmed'] == 1 and last['failed_attempts'] == 10
assert all((r['segment'], r['entry']) == (2, 1) for r in events if r['event'] == 'retry')"
        expect_in "$WORK/flash.err" "$words"
        expect_in "$WORK/flash.err" "attempt 9 failed"
    else
        # The line goes away (the emulator closes both ends at entry 1's
        # first block): the port is lost and the download ends after that attempt.
        start_emulator dev --pace --fault close@request=2
        run 13 flash "$COMFLASH" flash --port "$PTY" --json -v "$WORK/plain.bin"
        json_check "$WORK/flash.out" "
assert last['failure'] == 'port-lost' and last['segments_programmed'] == 1 and last['failed_attempts'] == 1
assert last['elapsed_ms'] < 3000"
        expect_in "$WORK/flash.err" "went away during segment 2/3 (entry 1"
    fi
    expect_in "$WORK/flash.err" "1 of 3 segments was programmed (entry 2 to 0x08000000) and stays programmed"
    if [ "$SCENARIO" = flash_refused_late ]; then
        stop_emulator dev
    else
        wait "$(cat "$WORK/dev.pid")" || fail "the emulator failed after closing its line"
    fi
    cmp "$WORK/dev.dump/08000000.bin" "$WORK/seg2" || fail "entry 2 is not programmed"
    [ ! -e "$WORK/dev.dump/06000000.bin" ] || fail "entry 1 programmed although it failed"
    ;;

flash_terminal)
    # On a terminal: every frame fits the width, follows a resize, and shows
    # 100 % only once the download has completed.
    make_segments
    pack_plain
    start_emulator dev --pace
    python3 - "$COMFLASH" "$PTY" "$WORK/plain.bin" "$WORK/terminal.frames" <<'PY' || fail "terminal frames"
import fcntl, os, pty, re, struct, subprocess, sys, termios, threading, time
program, port, image, frames_path = sys.argv[1:5]
master, slave = pty.openpty()
def columns(n):
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, n, 0, 0))
columns(72)
p = subprocess.Popen([program, "flash", "--port", port, image], stdout=subprocess.PIPE, stderr=slave)
kept = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY)  # to resize it later
os.close(slave)
slave = kept
output = bytearray()
def read():
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            return
        if not chunk:
            return
        output.extend(chunk)
reader = threading.Thread(target=read)
reader.start()
time.sleep(1.5)
columns(40)
resized_at = len(output)
result = p.stdout.read().decode()
assert p.wait() == 0, result
time.sleep(0.2)
os.close(slave)
reader.join(timeout=5)
text = output.decode(errors="replace")
frames = [f.replace("\x1b[K", "") for f in re.split(r"[\r\n]+", text) if f.replace("\x1b[K", "").strip()]
open(frames_path, "w").write("\n".join(frames))
bars = [f for f in frames if "%" in f]
assert len(bars) > 10, frames
assert all(len(f) <= 71 for f in bars), [f for f in bars if len(f) > 71]
late = [f for f in re.split(r"[\r\n]+", output[resized_at:].decode(errors="replace")) if "%" in f]
assert late and len(late[-1].replace("\x1b[K", "")) <= 39, late[-1:]
assert all("100%" not in f for f in bars[:-1]), "100 % before the end"
assert "100%" in bars[-1], bars[-1]
assert any("segment 1/3" in f for f in bars) and any("segment 3/3" in f for f in bars)
assert any("ETA" in f for f in bars[:-1])
PY
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

flash_stop_sigint | flash_stop_sigterm | flash_stop_sighup)
    # Stopped while entry 1 is on the line, as a user who is not root: the
    # download is cancelled, the port given back, and another such user can
    # flash it at once.
    signal=$(tr '[:lower:]' '[:upper:]' <<<"${SCENARIO#flash_stop_}")
    chmod 755 "$WORK"
    make_segments
    head -c 300000 /dev/urandom >"$WORK/long1"
    run 0 pack_long "$COMFLASH" pack -o "$WORK/long.bin" --seg0 "$WORK/seg0" --seg1 "$WORK/long1" \
        --seg2 "$WORK/seg1"
    pack_plain
    chmod 644 "$WORK"/*.bin
    start_emulator dev --pace
    chmod 666 "$PTY"
    tool_for_other_users 65534 65533
    read -ra stopper <<<"$(user_prefix 65534)"
    read -ra flasher <<<"$(user_prefix 65533)"
    stop_by_signal "$signal" programmed=1 stop "${stopper[@]}" -- flash --port "$PTY" --json "$WORK/long.bin"
    json_check "$WORK/stop.out" "
assert last['event'] == 'result' and last['result'] == 'interrupted' and last['exit_code'] == 130
assert last['failure'] == 'cancelled' and last['segments_programmed'] == 1"
    for out in stop.out stop.err; do
        expect_in "$WORK/$out" "was stopped during segment 2/3 (entry 1, to 0x06000000); 1 of 3 segments was programmed (entry 2 to 0x08000000) and stays programmed, so the device is partly programmed"
    done
    run 0 after "${flasher[@]}" "$COMFLASH" flash --port "$PTY" "$WORK/plain.bin"
    expect_in "$WORK/after.out" "RESULT_OK on $PTY"
    stop_emulator dev
    expect_memory dev "$WORK/seg0" "$WORK/seg1" "$WORK/seg2"
    ;;

*)
    fail "unknown scenario"
    ;;
esac
echo "PASS [$SCENARIO]"
