#!/usr/bin/env bash
# The reference flow's key rule on 8 simulated devices with a MAC range:
#   round 1: three devices fail after their key went out (the read-back stalls,
#            the read-back times out, the device drops off the bus in the
#            middle of the key); every key that reached a device is counted as
#            used and none is returned to the pool;
#   round 2 (a new host process, as after a restart): the four devices that
#            hold a MAC are burned again with the overwrite flag off and keep
#            it, four new devices take fresh MACs; no two devices ever hold
#            one MAC.
set -euo pipefail
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_keypol.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
ctl() { "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" "$@" >/dev/null; }
fail() { echo "FAIL: $*"; cat "$T/burn.log"; echo "-- mac.ini"; cat "$T/prog/license/mac.ini"; exit 1; }
row() { awk -v id="$1" '/^device +outcome/ { s = 1 } s && $1 == id' "$T/burn.log"; }
held() { cat "$T/sim/store/$1/key/mac" 2>/dev/null || true; }

# The keys provider reads its configuration beside the running program.
mkdir -p "$T/prog/license"
cp "$BUILD/bin/tsr-burn" "$T/prog/"
ln -s "$BUILD/run" "$T/run"
printf '[MacManager]\nmac=mac.ini\n' >"$T/prog/CofferkitCfg.ini"
printf '[range1]\nstart=02:a0:b1:00:30:00\nend=02:a0:b1:00:30:ff\nused=0\n[fragment]\nfragment=\n' \
  >"$T/prog/license/mac.ini"

# One small partition: one stage, and a known count of bulk bytes before the key.
PART=4099
head -c $PART /dev/urandom >"$T/boot.bin"
printf 'mac\n' >"$T/keys.conf"
"$BUILD/bin/tsr-imgpack" create -o "$T/mac.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item conf:keys="$T/keys.conf" --item PARTITION:boot="$T/boot.bin" >/dev/null

burn() {
  timeout 120 "$T/prog/tsr-burn" --image "$T/mac.img" --sim "$T/sim" --devices "$1" --timeout 100 \
    --debug-log "$T/debug$2.log" >"$T/burn.log" 2>&1 || true
}

# Index of a MAC in the range, and the accounting of mac.ini: every MAC a
# device holds lies below "used" and is not waiting in the fragment list.
index_of() { echo $((16#${1##*:} + 256 * 16#$(echo "$1" | cut -d: -f5) - 0x3000)); }
check_accounting() {
  local used frag p m
  used=$(sed -n 's/^used *= *//p' "$T/prog/license/mac.ini")
  frag=$(sed -n 's/^fragment *= *//p' "$T/prog/license/mac.ini")
  for p in "$@"; do
    m=$(held "$p")
    [ -n "$m" ] || continue
    [ "$(index_of "$m")" -lt "$used" ] || fail "$p holds $m, beyond used=$used"
    case ",$frag," in *",$m,"*) fail "$p holds $m, which was returned to the pool ($frag)" ;; esac
  done
  dup=$(for p in "$@"; do held "$p"; echo; done | sed "/^$/d" | sort | uniq -d)
  [ -z "$dup" ] || fail "two devices hold $dup"
}

echo "== round 1: faults after the key write"
start_sim "$T/sim" --devices 8
ctl fault 1-1 stall bulk-in          # the key's read-back
ctl fault 1-2 timeout bulk-in        # the key's read-back
ctl fault 1-3 drop $((PART + 10))    # 10 of the key's 17 bytes, then gone
burn 8 1
check_accounting 1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4
# All 8 keys left the host: all are used, none is back in the pool.
grep -q "^used *= *8$" "$T/prog/license/mac.ini" || fail "8 MACs should be used"
grep -q "^fragment *= *$" "$T/prog/license/mac.ini" || fail "no MAC may be returned"
grep -q "summary: 5 succeeded, 3 failed" "$T/burn.log" || fail "expected 5 successes and 3 failures"
# stage 1 / verify / USB / stall, timeout; stage 1 / key / USB / left the bus
row Hub1-1 | grep -q "failed .*0x01060109" || fail "Hub1-1 should fail its read-back with a stall"
row Hub1-2 | grep -q "failed .*0x01060107" || fail "Hub1-2 should fail its read-back with a timeout"
row Hub1-3 | grep -q "failed .*0x01050104" || fail "Hub1-3 should fail in its key write"
for p in 1-1 1-2 1-4 2-1 2-2 2-3 2-4; do
  m=$(held $p)
  [[ "$m" =~ ^02:a0:b1:00:30:[0-9a-f]{2}$ ]] || fail "$p should hold a MAC, holds '$m'"
done
[ -z "$(held 1-3)" ] || fail "1-3 stored a key it never received whole"

echo "== round 2: re-burn with the overwrite flag off, plus new devices"
for p in 2-1 2-2 2-3 2-4; do echo "$p $(held $p)"; done >"$T/before.txt"
# The failed devices are put aside; the others come back; four new ones arrive.
for p in 1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4; do
  "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" unplug $p >/dev/null 2>&1 || true
done
for p in 2-1 2-2 2-3 2-4 3-1 3-2 3-3 3-4; do ctl plug $p; done
burn 8 2
grep -q "summary: 8 succeeded, 0 failed" "$T/burn.log" || fail "round 2: every device should succeed"
while read -r p m; do
  [ "$(held $p)" = "$m" ] || fail "$p held $m and now holds $(held $p): its key was overwritten"
  grep -q "^$(echo Hub$p) .*key mac kept" "$T/burn.log" || fail "$p should report its key as kept"
done <"$T/before.txt"
for p in 3-1 3-2 3-3 3-4; do
  [[ "$(held $p)" =~ ^02:a0:b1:00:30:[0-9a-f]{2}$ ]] || fail "$p should hold a new MAC"
done
# Only the four new devices took MACs.
grep -q "^used *= *12$" "$T/prog/license/mac.ini" || fail "12 MACs should be used after round 2"
check_accounting 1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4 3-1 3-2 3-3 3-4
echo "PASS: keys that reached a device stay used; held keys are kept; no MAC in two devices"
