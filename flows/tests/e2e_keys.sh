#!/usr/bin/env bash
# The keys provider and the flow engine together: a flow takes keys through
# the engine's tsr_key_dll_* functions for 8 parallel devices, from a MAC
# range and a fixed-length key file; half of the burns fail; in the second
# round every device succeeds; returned keys go to the next devices before new
# ones, and no key that was burned is ever handed out again.
set -euo pipefail
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_keys.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; cat "$T/burn.log"; exit 1; }

# The keys provider reads its configuration beside the running program: give
# the host a program directory of its own, next to a link to the run tree.
mkdir -p "$T/prog/license"
cp "$BUILD/bin/tsr-burn" "$T/prog/"
ln -s "$BUILD/run" "$T/run"
cat >"$T/prog/CofferkitCfg.ini" <<'INI'
[MacManager]
mac=mac.ini
[FixLengthBinManager]
devkey=devkey.bin;16,32
INI
cat >"$T/prog/license/mac.ini" <<'INI'
[range1]
start=00:11:22:33:44:00
end=00:11:22:33:44:1F
used=0
[fragment]
fragment=
INI
# 16 header bytes, then 40 records of 32 bytes: record i is 32 bytes of value i+1.
python3 -c "
import sys
sys.stdout.buffer.write(b'H' * 16 + b''.join(bytes([i + 1]) * 32 for i in range(40)))" >"$T/prog/license/devkey.bin"

printf 'mac\ndevkey\n' >"$T/keys.conf"
"$BUILD/bin/tsr-flowpack" -o "$T/keyflow.tsr" "$HERE/keyflow/usb_flow_image_load.lua" "$HERE/keyflow/usb_flow_dnl.lua"
for img in failhalf ok; do
  "$BUILD/bin/tsr-imgpack" create -o "$T/$img.img" --item tsr:usb_flow="$T/keyflow.tsr" \
    --item conf:keys="$T/keys.conf" --item PARTITION:dummy="$T/keys.conf" >/dev/null
done
start_sim "$T/sim" --devices 8
# The test flow does not reset the devices: round 2 takes them off the bus and back.
replug_for_round2 "$T/burn.log" "$T/sim" 1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4
timeout 120 "$T/prog/tsr-burn" --image "$T/failhalf.img" --image "$T/ok.img" --sim "$T/sim" --devices 8 \
  --timeout 100 --debug-log "$T/debug.log" >"$T/burn.log" 2>&1 || true
wait $REPLUG_PID || true

awk '/^round 1:/ { r = 1 } /^round 2:/ { r = 2 } $2 == "KEY" { print r, $1, $3, $4, $5 }' "$T/burn.log" >"$T/keys.txt"
[ "$(wc -l <"$T/keys.txt")" = 32 ] || fail "expected 2 rounds x 8 devices x 2 keys, got $(wc -l <"$T/keys.txt")"
for name in mac devkey; do
  # Burned keys are all different.
  dup=$(awk -v n=$name '$3 == n && $5 == "ok" { print $4 }' "$T/keys.txt" | sort | uniq -d)
  [ -z "$dup" ] || fail "$name burned twice: $dup"
  # Every key whose burn failed was handed out again and burned (by a later
  # device of round 1 or a device of round 2).
  for k in $(awk -v n=$name '$3 == n && $5 == "fail" { print $4 }' "$T/keys.txt"); do
    grep -q " $name $k ok$" "$T/keys.txt" || fail "returned $name $k was not handed out again"
  done
  [ "$(awk -v n=$name '$1 == 1 && $3 == n && $5 == "fail"' "$T/keys.txt" | wc -l)" = 4 ] || fail "4 $name burns should fail"
  [ "$(awk -v n=$name '$3 == n && $5 == "ok"' "$T/keys.txt" | wc -l)" = 12 ] || fail "12 $name keys should be burned"
done
# The MAC record: 12 addresses used, none waiting to be handed out again.
grep -qi "^used *= *12" "$T/prog/license/mac.ini" || { cat "$T/prog/license/mac.ini"; fail "mac.ini should count 12 used"; }
echo "PASS: keys of 16 burns, 8 failed keys handed out again, none burned twice"
