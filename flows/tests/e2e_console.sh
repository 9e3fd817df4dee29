#!/usr/bin/env bash
# The console host as a line engineer runs it, from the run tree with a key
# set-up of its own:
#   - "dnl" and "pinewick" devices burned in one round with a second stage,
#     unattended (--exit-when-done), a relative --sim, --verbose flow lines,
#     --report records equal to the day's records, the burn time over both
#     stages;
#   - fewer MACs than devices: the shortage is warned at load and the device
#     left without a key reads "no key left for mac";
#   - Ctrl-C twice while keys are written: acknowledged, every flow stops or
#     ends, stopped devices count as stopped and no taken key stays
#     unreported;
#   - kill -9 while a key is out: the restart warns of the unreported key;
#   - an unwritable --report and a missing CofferkitCfg.ini: the load fails and says why on the console.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_console.XXXXXX)
trap 'stop_sim; [ -n "${BURN_PID:-}" ] && kill -9 "$BURN_PID" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
ctl() { "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" "$@" >/dev/null; }
fail() { echo "FAIL: $*"; echo "-- stdout"; cat "$T/out.txt"; echo "-- stderr"; cat "$T/err.txt"; exit 1; }
row() { awk -v id="$1" '/^device +outcome/ { s = 1 } s && $1 == id' "$T/out.txt"; }

# The host lives in the run tree; build/bin holds a link to it.
[ "$(readlink -f "$BUILD/bin/tsr-burn")" = "$(readlink -f "$BUILD/run/tsr-burn")" ] \
  || { echo "FAIL: build/bin/tsr-burn is not the run tree's host"; exit 1; }
"$BUILD/bin/tsr-burn" --version | grep -Eq "^tsr-burn [0-9]+\.[0-9]+\.[0-9]+$" || { echo "FAIL: --version"; exit 1; }
"$BUILD/bin/tsr-burn" --help >"$T/help.txt"
for o in --exit-when-done --report --sim --version --verbose --help; do
  grep -q -- "$o" "$T/help.txt" || { echo "FAIL: --help does not document $o"; exit 1; }
done

# A report that cannot be written is refused before anything is burned.
status=0
"$BUILD/bin/tsr-burn" --image none.img --report /proc/none/report.jsonl >/dev/null 2>"$T/err.txt" || status=$?
[ $status = 1 ] && grep -q "cannot write the report /proc/none/report.jsonl" "$T/err.txt" \
  || { echo "FAIL: an unwritable report ($status)"; cat "$T/err.txt"; exit 1; }

# A program directory of its own (its CofferkitCfg.ini and license/) beside a
# link to the run tree, as tsr-flowdev sets it up.
mkdir -p "$T/prog/license"
cp "$BUILD/bin/tsr-burn" "$T/prog/"
ln -s "$BUILD/run" "$T/run"
printf '[MacManager]\nmac=mac.ini\n' >"$T/prog/CofferkitCfg.ini"
mac_range() { # END: a fresh range 02:a0:b1:00:40:00 .. END
  printf '[range1]\nstart=02:a0:b1:00:40:00\nend=%s\nused=0\n[fragment]\nfragment=\n' "$1" >"$T/prog/license/mac.ini"
}
head -c 70000 /dev/urandom >"$T/bootloader.bin"
head -c 300000 /dev/urandom >"$T/boot.bin"
head -c $((2 * 1024 * 1024 + 300000)) /dev/urandom >"$T/big.bin" # three chunks
printf 'mac\n' >"$T/keys.conf"
"$BUILD/bin/tsr-imgpack" create -o "$T/two.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item conf:keys="$T/keys.conf" --item PARTITION:bootloader="$T/bootloader.bin" \
  --item PARTITION:boot="$T/boot.bin" >/dev/null
"$BUILD/bin/tsr-imgpack" create -o "$T/one.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item conf:keys="$T/keys.conf" --item PARTITION:boot="$T/big.bin" >/dev/null
cd "$T"

echo "== dnl and pinewick, second stage, --exit-when-done, --report, --verbose"
mac_range 02:a0:b1:00:40:ff
start_sim "$T/sim" --device 1-1 --device 1-2 --device 1-3 --device 1-4:pinewick
ctl fault 1-1 slow 150 # both of its stages take a while
status=0
timeout 120 ./prog/tsr-burn --image two.img --sim sim --exit-when-done --timeout 100 --verbose \
  --report report.jsonl --debug-log debug1.log >out.txt 2>err.txt || status=$?
stop_sim
[ $status -eq 0 ] || fail "exit status $status"
grep -q "^keys: mac 256 left$" out.txt || fail "the key count at load"
grep -q "summary: 4 succeeded, 0 failed, 0 stopped" out.txt || fail "every device should succeed"
grep -q "^Hub1-4 .*left the bus for its second stage, as expected" out.txt || fail "--verbose shows the flow's lines"
grep -q "Image package version" out.txt && fail "a library's version line reached the console"
grep -q "Image package version" debug1.log || fail "the library's version line belongs in the debug log"
for p in 1-1 1-2 1-3 1-4; do
  check_stored "$T/sim" "$p" "$T" bootloader boot || fail "$p stored the wrong bytes"
  [ "$(row Hub$p | awk '{ print $6 }')" = 2 ] || fail "Hub$p should have run twice"
done
# The burn time covers both stages of the slow device, as its record does.
secs=$(row Hub1-1 | awk '{ print $5 }')
rec=$(python3 - <<'PY'
import json, datetime
for l in open("report.jsonl"):
    r = json.loads(l)
    if r["device"] == "Hub1-1":
        t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
        print(int((t(r["ended"]) - t(r["started"])).total_seconds()))
PY
)
# (Whole seconds, counted on different threads, so not to the second; never
# shorter than the record. The second run alone is about half of it.)
[ "$secs" -ge 2 ] && [ "$secs" -ge $((rec - 1)) ] && [ "$secs" -le $((rec + 2)) ] \
  || fail "Hub1-1 burn time $secs s, its record spans $rec s"
# The report holds this run's records, the same lines as the day's records.
[ "$(wc -l <report.jsonl)" = 4 ] || fail "the report should hold 4 records"
python3 - <<'PY' || fail "report records"
import json
recs = [json.loads(l) for l in open("report.jsonl")]
assert sorted(r["device"] for r in recs) == ["Hub1-1", "Hub1-2", "Hub1-3", "Hub1-4"], recs
for r in recs:
    assert r["outcome"] == "success" and r["runs"] == 2, r
    assert [k["name"] for k in r["keys"]] == ["mac"] and r["keys"][0]["value"].startswith("02:a0:b1:00:40:"), r["keys"]
PY
sort report.jsonl >r1.txt
sort prog/Log/*/burns.jsonl >r2.txt
cmp -s r1.txt r2.txt || fail "the report differs from the day's records"

echo "== fewer MACs than devices"
mac_range 02:a0:b1:00:40:02
rm -rf "$T/sim"
start_sim "$T/sim" --devices 4
status=0
timeout 120 ./prog/tsr-burn --image one.img --sim sim --exit-when-done --timeout 100 \
  --debug-log debug2.log >out.txt 2>err.txt || status=$?
stop_sim
[ $status -eq 1 ] || fail "a failed device should end with 1, not $status"
grep -q "^keys: mac 3 left$" out.txt || fail "the key count at load"
grep -q "warning: fewer keys left than devices present (4): mac (3 left)" err.txt || fail "no shortage warning"
grep -q "summary: 3 succeeded, 1 failed, 0 stopped" out.txt || fail "3 devices should get a MAC"
[ "$(awk '/^device +outcome/ { s = 1 } s && $2 == "failed"' out.txt | grep -c "no key left for mac")" = 1 ] \
  || fail "the device without a MAC should read 'no key left for mac'"

echo "== Ctrl-C twice while keys are being written"
mac_range 02:a0:b1:00:40:ff
rm -rf "$T/sim"
start_sim "$T/sim" --devices 4
# Slow devices, one slower still: when the first key shows, the others are
# in the middle of their partition or their key.
for p in 1-1 1-2 1-3; do ctl fault $p slow 150; done
ctl fault 1-4 slow 400
taken() { "$BUILD/bin/tsr-keys" summary prog/license/keys-journal.jsonl | awk '$1 == "mac" { print $2 }'; }
before=$(taken)
./prog/tsr-burn --image one.img --sim sim --exit-when-done --timeout 100 \
  --debug-log debug3.log >out.txt 2>err.txt &
BURN_PID=$!
for _ in $(seq 1 200); do grep -q " key mac=" out.txt && break; sleep 0.05; done
kill -INT $BURN_PID
sleep 0.05
kill -INT $BURN_PID
status=0
wait $BURN_PID || status=$?
BURN_PID=
stop_sim
[ $status -eq 1 ] || fail "a stopped burn should end with 1 (3: flows left running), not $status"
grep -q "stopping: every running flow is asked to stop" err.txt || fail "the first Ctrl-C is not acknowledged"
grep -q "still waiting for" err.txt || fail "the second Ctrl-C is not acknowledged"
read -r ok bad stopped < <(sed -n 's/^summary: \([0-9]*\) succeeded, \([0-9]*\) failed, \([0-9]*\) stopped.*/\1 \2 \3/p' out.txt)
[ "$bad" = 0 ] && [ "$stopped" -ge 1 ] && [ $((ok + stopped)) = 4 ] || fail "devices should succeed or count as stopped"
[ "$(taken)" -gt "$before" ] || fail "no key was taken before the stop: the case is not shown"
"$BUILD/bin/tsr-keys" unreported prog >keys.txt 2>&1 || { cat keys.txt; fail "a taken key stayed unreported"; }

echo "== kill -9 while a key is out, then a restart"
rm -rf "$T/sim"
start_sim "$T/sim" --devices 2
for p in 1-1 1-2; do ctl fault $p slow 300; done
./prog/tsr-burn --image one.img --sim sim --exit-when-done --timeout 100 --debug-log debug5.log >out.txt 2>err.txt &
BURN_PID=$!
# A key is out once the journal has a taken key without its report.
for _ in $(seq 1 300); do
  "$BUILD/bin/tsr-keys" unreported prog >/dev/null 2>&1 || break
  sleep 0.02
done
kill -9 $BURN_PID
wait $BURN_PID 2>/dev/null || true
BURN_PID=
stop_sim
n=$({ "$BUILD/bin/tsr-keys" unreported prog || true; } | sed -n 's/^\([0-9]*\) keys taken and never reported$/\1/p')
[ "${n:-0}" -ge 1 ] || fail "the kill came after every key was reported: the case is not shown"
status=0
timeout 60 ./prog/tsr-burn --image one.img --exit-when-done --debug-log debug6.log >out.txt 2>err.txt || status=$?
[ "$(grep -c "warning: .*unreported key(mac)" err.txt)" = "$n" ] || fail "the restart should warn of $n unreported keys"

echo "== no CofferkitCfg.ini"
mv prog/CofferkitCfg.ini prog/CofferkitCfg.ini.off
status=0
timeout 60 ./prog/tsr-burn --image one.img --exit-when-done --debug-log debug4.log >out.txt 2>err.txt || status=$?
[ $status -eq 1 ] || fail "a failed load should end with 1, not $status"
grep -q "CofferkitCfg.ini" err.txt || fail "the reason of the failed load is not on the console"
grep -q "Tsr_Image_load failed: 0x00050306 image load/key/keys provider/" err.txt || fail "the load's code in hexadecimal"
echo "PASS: console host: mixed devices, records, key shortage, Ctrl-C, kill and restart, failed load"
