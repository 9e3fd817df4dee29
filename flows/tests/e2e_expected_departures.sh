#!/usr/bin/env bash
# A device that leaves the bus because the flow sent it away (to its second
# stage, or with the reset at the end) is an expected event: the burn of two
# devices through both stages leaves no error line in the diagnostics.
set -euo pipefail
BUILD=$1
. "$(dirname "$0")/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_depart.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; cat "$T/burn.log"; exit 1; }

mkdir -p "$T/parts"
head -c 1000 /dev/urandom >"$T/parts/bootloader.bin"
head -c 5000 /dev/urandom >"$T/parts/boot.bin"
"$BUILD/bin/tsr-imgpack" create -o "$T/two.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item PARTITION:bootloader="$T/parts/bootloader.bin" --item PARTITION:boot="$T/parts/boot.bin" >/dev/null
start_sim "$T/sim" --devices 2
timeout 60 "$BUILD/bin/tsr-burn" --image "$T/two.img" --sim "$T/sim" --devices 2 --timeout 50 \
  --debug-log "$T/debug.log" >"$T/burn.log" 2>&1 || true
grep -q "summary: 2 succeeded, 0 failed" "$T/burn.log" || fail "both devices should succeed"
for p in 1-1 1-2; do
  # two runs: first stage, then second stage after the device came back
  runs=$(awk -v id="Hub$p" '/^device +outcome/ { s = 1 } s && $1 == id { print $6 }' "$T/burn.log")
  [ "$runs" = 2 ] || fail "Hub$p ran $runs times, expected 2"
  "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" stat "$p" | grep -q "present=0" || fail "$p should be reset off the bus"
done
if grep "ERR\[CVX\]" "$T/debug.log"; then
  fail "a device leaving when sent away must not be logged as an error"
fi
echo "PASS: second stage and reset leave no error line"
