#!/usr/bin/env bash
# Failure paths of a burn through the engine and the reference flow:
#   - a device that drops off the bus in the middle of a partition fails alone,
#     with its error code; the others succeed and store the right bytes;
#   - a chunk spoiled on the way (bad checksum reply) is sent again and the
#     burn succeeds;
#   - a stop request ends every running flow as stopped.
set -euo pipefail
BUILD=$1
. "$(dirname "$0")/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_faults.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
ctl() { "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" "$@" >/dev/null; }
fail() { echo "FAIL: $*"; cat "$T/burn.log"; exit 1; }
row() { awk -v id="$1" '/^device +outcome/ { s = 1 } s && $1 == id' "$T/burn.log"; }

make_partitions "$T/parts"
make_package "$T/demo.img" "$T/parts" >/dev/null

echo "== drop and bad checksum"
start_sim "$T/sim" --devices 4
# 1-2 leaves the bus after 1 MB of bulk data: inside "boot", in its second stage.
ctl fault 1-2 drop 1000000
ctl fault 1-3 badsum
timeout 120 "$BUILD/bin/tsr-burn" --image "$T/demo.img" --sim "$T/sim" --devices 4 --timeout 100 --quiet \
  --debug-log "$T/debug.log" >"$T/burn.log" 2>&1 || true
grep -q "summary: 3 succeeded, 1 failed" "$T/burn.log" || fail "expected 3 successes and 1 failure"
# stage 2, step "write", module "usb", code 4 (the device left the bus)
row Hub1-2 | grep -q "failed .*0x02040104" || fail "Hub1-2 should fail with 0x02040104"
for p in 1-1 1-3 1-4; do check_stored "$T/sim" "$p" "$T/parts" bootloader boot system || fail "$p bytes"; done
stop_sim

echo "== stop request"
# One stage only (no bootloader), on slow devices, so that the stop falls
# between the chunks of "system".
"$BUILD/bin/tsr-imgpack" create -o "$T/single.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item PARTITION:boot="$T/parts/boot.bin" --item PARTITION:system="$T/parts/system.bin" >/dev/null
rm -rf "$T/sim"
start_sim "$T/sim" --devices 4
for p in 1-1 1-2 1-3 1-4; do ctl fault "$p" slow 150; done
timeout 120 "$BUILD/bin/tsr-burn" --image "$T/single.img" --sim "$T/sim" --devices 4 --timeout 100 --quiet \
  --stop-after 1200 --debug-log "$T/debug2.log" >"$T/burn.log" 2>&1 || true
# Stopped devices are neither successes nor failures.
grep -q "summary: 0 succeeded, 0 failed, 4 stopped" "$T/burn.log" || fail "expected every device stopped"
for id in Hub1-1 Hub1-2 Hub1-3 Hub1-4; do
  row $id | grep -q "stopped .*0xFFFFFFFF" || fail "$id should have stopped with -1"
done
echo "== a partition name the device cannot take"
long=p23456789012345678901234567890123456789
"$BUILD/bin/tsr-imgpack" create -o "$T/longname.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item PARTITION:$long="$T/parts/boot.bin" >/dev/null
timeout 60 "$BUILD/bin/tsr-burn" --image "$T/longname.img" --sim "$T/sim" --devices 1 --timeout 30 --quiet \
  --debug-log "$T/debug3.log" >"$T/burn.log" 2>&1 || true
# image load / image step / image package / code 4
grep -q "Tsr_Image_load failed: 0x00080204 image load/image/image package/" "$T/burn.log" || fail "a 39-character partition name should fail the image load"
echo "PASS: drop, bad checksum, stop, bad partition name"
