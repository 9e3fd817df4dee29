#!/usr/bin/env bash
# The station unattended, as a test jig runs it (offscreen, simulated devices):
#   - the command line: wrong options end with 2 before any window, --version;
#   - a package that does not load: exit 1 at once;
#   - 8 devices burned with --exit-when-done: exit 0, a line per device, the
#     records in the run tree's day file and in the --report file;
#   - a device failing its burn: exit 1, its code in the summary and record;
#   - the station SIGKILLed in the middle of 8 burns: only whole lines;
#   - --timeout: the slow device's burn stopped and recorded, exit 1;
#   - the station crashing (SIGSEGV): its dump beside the program.
set -euo pipefail
BUILD=$1
. "$(dirname "$0")/../../../flows/tests/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_automation.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
export QT_QPA_PLATFORM=offscreen
ctl() { "$BUILD/bin/tsr-devsim" ctl --dir "$SIM" "$@" >/dev/null; }
fail() { echo "FAIL: $*"; cat "$T/out" 2>/dev/null | grep -v '^\[' || true; exit 1; }
# Every line of a records file is one whole JSON record.
whole_lines() {
  python3 - "$1" <<'EOF'
import json, sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\n"), "the file ends inside a line"
for n, line in enumerate(data.split(b"\n")[:-1], 1):
    r = json.loads(line)
    assert r["outcome"] in ("success", "failed", "stopped"), n
    assert r["device"].startswith("Hub"), n
print(data.count(b"\n"))
EOF
}

# A run tree of its own: the records and logs go beside the program.
cp -a "$BUILD/run" "$T/run"
rm -rf "$T/run/Log"
S=$T/run/Tsr_Pyreline
make_partitions "$T/parts"
make_package "$T/demo.img" "$T/parts" >/dev/null

echo "== command line"
for args in "--bogus" "--exit-when-done=0" "--exit-when-done=x" "--report=" "--sim=" "--version=1" \
  "--timeout=5" "--exit-when-done --timeout=0" "--exit-when-done --timeout x"; do
  set +e
  # shellcheck disable=SC2086
  timeout 20 "$S" $args "$T/demo.img" >"$T/out" 2>"$T/err"
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "'$args' should end with 2, got $rc"
  grep -q "^Tsr_Pyreline: " "$T/err" || fail "'$args' should say why"
done
"$S" --version | grep -Eq "^Tsr_Pyreline [0-9]+\.[0-9]+\.[0-9]+ " || fail "--version"
"$S" --help | grep -q -- "--exit-when-done\[=N\]" || fail "--help lists the automation options"

echo "== 8 devices, all succeed"
# A simulator directory per section: start_sim waits for "ready on" in the
# directory's log, which an earlier simulator of the same name left behind.
SIM=$T/sim1
start_sim "$SIM" --devices 8
# A package that cannot be loaded: no burn, no waiting, exit 1 with the box's text.
set +e
timeout 60 "$S" --sim "$SIM" --exit-when-done -s "$T/missing.img" >"$T/out" 2>"$T/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a package that does not load should end with 1, got $rc"
grep -q "burning did not start" "$T/err" || fail "the reason of an unattended run that burned nothing"
[ ! -s "$T/run/Log/"*/burns.jsonl ] 2>/dev/null || fail "no records without a burn"
timeout 120 "$S" --sim "$SIM" --exit-when-done --report "$T/r1.jsonl" -s "$T/demo.img" >"$T/out" 2>"$T/err" \
  || fail "exit code $? for a run without failures"
grep -q "^burns: 8  success: 8  failed: 0  stopped: 0" "$T/out" || fail "summary of 8 successes"
[ "$(grep -c '^Hub[12]-[1-4] *success *0x00000000' "$T/out")" = 8 ] || fail "a line per device"
[ "$(whole_lines "$T/r1.jsonl")" = 8 ] || fail "8 records in the report"
day=$(ls "$T"/run/Log/*/burns.jsonl)
cmp -s <(sort "$day") <(sort "$T/r1.jsonl") || fail "the day file holds the same records"
stop_sim

echo "== a failing device"
SIM=$T/sim2
start_sim "$SIM" --devices 2
ctl fault 1-2 drop 1000000
set +e
timeout 120 "$S" --sim "$SIM" --exit-when-done --report "$T/r2.jsonl" -s "$T/demo.img" >"$T/out" 2>"$T/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a failed burn should end with 1, got $rc"
grep -q "^burns: 2  success: 1  failed: 1" "$T/out" || fail "summary of one failure"
grep -q "^Hub1-2 *failed *0x02040104" "$T/out" || fail "the failure's code"
grep -q '"device":"Hub1-2"' "$T/r2.jsonl" && grep '"device":"Hub1-2"' "$T/r2.jsonl" | grep -q '"text":"second stage/write/USB transfer/the device left the bus"' \
  || fail "the record keeps the catalogue text"
stop_sim

echo "== SIGKILL in the middle of 8 burns"
SIM=$T/sim3
start_sim "$SIM" --devices 8
# Devices of different speeds, so that the kill falls while most still burn.
k=0
for p in 1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4; do
  k=$((k + 1))
  ctl fault "$p" slow $((k * 40))
done
: >"$T/r3.jsonl"
"$S" --sim "$SIM" --exit-when-done --report "$T/r3.jsonl" -s "$T/demo.img" >"$T/out" 2>"$T/err" &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$T/r3.jsonl" ] && break
  sleep 0.05
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
n=$(whole_lines "$T/r3.jsonl") || fail "a record file with a broken line"
[ "$n" -ge 1 ] && [ "$n" -lt 8 ] || fail "the kill should fall in the middle (records: $n)"
stop_sim

echo "== --timeout ends a burn that takes too long"
SIM=$T/sim5
start_sim "$SIM" --devices 2
# Every answer of 1-2 comes late, within the flow's own timeouts: its burn
# would take minutes.
ctl fault 1-2 slow 1500
: >"$T/r5.jsonl"
set +e
timeout 60 "$S" --sim "$SIM" --exit-when-done --timeout 3 --report "$T/r5.jsonl" -s "$T/demo.img" >"$T/out" 2>"$T/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a timed-out run should end with 1, got $rc"
grep -q "timed out after 3 s" "$T/err" || fail "the timeout should be said"
grep -q "(timed out)" "$T/out" || fail "the totals should say the run timed out"
python3 - "$T/r5.jsonl" <<'EOF' || fail "the records of a timed-out run"
import json, sys
recs = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    recs[r["device"]] = r["outcome"]
assert recs.get("Hub1-1") == "success", recs
assert recs.get("Hub1-2") == "stopped", recs
EOF
stop_sim

echo "== a crash leaves its dump beside the program"
SIM=$T/sim4
start_sim "$SIM" --devices 2
ctl fault 1-1 slow 400
rm -rf "$T"/run/*.dmp "$T/run/Log"
"$S" --sim "$SIM" --exit-when-done -s "$T/demo.img" >"$T/out" 2>"$T/err" &
pid=$!
# Crashes while the slow device burns (its log has begun).
for _ in $(seq 1 600); do
  cat "$T"/run/Log/*/*-*.txt 2>/dev/null | grep -q "Hub1-1" && break
  sleep 0.05
done
kill -SEGV "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" -gt 128 ] || fail "the station should end by its signal after the dump, got $rc"
dumps=("$T"/run/*.dmp)
[ -f "${dumps[0]}" ] || fail "no crash dump in the program directory"
grep -q "^errCode" "${dumps[0]}" || fail "the dump lacks its errCode line"
grep -q "Hub1-1\|Hub1-2" "$T/run/Log/"*/*.txt || fail "the burn before the crash left no log"
echo "PASS: command line, 8 successes, a failure, a kill after $n of 8 records, a timeout, a crash dump"
