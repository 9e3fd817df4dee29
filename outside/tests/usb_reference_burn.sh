#!/usr/bin/env bash
# The reference flow burns emulated USB devices through real libusb: a demo
# package, tsr-usbemu with two devices on a hub and one on a root port,
# tsr-burn inside it. Every device stores the package's partitions and goes
# through its second stage (it leaves the bus and returns on the same port).
set -euo pipefail
BUILD=$1
SRC=$2
. "$SRC/flows/tests/demo_lib.sh"
T=$(mktemp -d "${TMPDIR:-/tmp}/tsr_usbburn.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT

make_partitions "$T/parts"
make_package "$T/demo.img" "$T/parts" >/dev/null

status=0
TMPDIR="$T" timeout 200 "$BUILD/bin/tsr-usbemu" --store "$T/store" --devices 2 --device 2-3 -- \
  "$BUILD/bin/tsr-burn" --image "$T/demo.img" --devices 3 --timeout 150 --debug-log "$T/debug.log" \
  >"$T/burn.log" 2>&1 || status=$?
grep -v "^Hub.*%$" "$T/burn.log" | grep -E "^(Hub[0-9-]+ +(success|fail|stopped)|summary)" || true
[ $status -eq 0 ] || { echo "FAIL: tsr-burn under tsr-usbemu exited with $status"; tail -20 "$T/burn.log"; exit 1; }
grep -q "summary: 3 succeeded, 0 failed" "$T/burn.log" || { echo "FAIL: not every device succeeded"; exit 1; }
for p in 1-1.1 1-1.2 2-3; do
  check_stored "$T" "$p" "$T/parts" bootloader boot system
done
# Hubs numbered by place: hub 1-1 is Hub1, the root hub of bus 2 is Hub2.
for id in Hub1-1 Hub1-2 Hub2-3; do
  runs=$(awk -v id="$id" '/^device +outcome/ { s = 1 } s && $1 == id { print $6 }' "$T/burn.log")
  [ "$runs" = 2 ] || { echo "FAIL: $id ran the flow ${runs:-0} times, expected 2 (second stage)"; exit 1; }
done
echo "PASS: the reference flow burned 3 emulated USB devices"
