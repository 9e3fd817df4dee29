#!/usr/bin/env bash
# End to end: a package with the reference flow, the simulator with 8 devices,
# every device burned in parallel through the engine; the bytes each device
# stored equal the package's partitions; then a second image load and burn on
# the same ports. Also the wait-for-U-Boot path: the bootloader partition
# sends every device to its second stage and back.
set -euo pipefail
BUILD=$1
. "$(dirname "$0")/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_e2e.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT

make_partitions "$T/parts"
make_package "$T/demo.img" "$T/parts" >/dev/null
"$BUILD/bin/tsr-imgpack" check "$T/demo.img"
start_sim "$T/sim" --devices 8

ports="1-1 1-2 1-3 1-4 2-1 2-2 2-3 2-4"
# Round 2 needs the devices back on the bus (the flow resets them at the end).
replug_for_round2 "$T/burn.log" "$T/sim" $ports

status=0
timeout 240 "$BUILD/bin/tsr-burn" --image "$T/demo.img" --image "$T/demo.img" --sim "$T/sim" \
  --devices 8 --timeout 200 --debug-log "$T/debug.log" >"$T/burn.log" 2>&1 || status=$?
wait $REPLUG_PID || true
grep -v "^Hub" "$T/burn.log" || true
grep -E "^Hub.* (\\[|flow returned)" "$T/burn.log" | grep -v "^Hub[0-9-]* *[0-9]*%" || true
[ $status -eq 0 ] || { echo "FAIL: tsr-burn exited with $status"; exit 1; }
grep -q "summary: 8 succeeded, 0 failed" "$T/burn.log" || { echo "FAIL: not every device succeeded"; exit 1; }

for p in $ports; do
  check_stored "$T/sim" "$p" "$T/parts" bootloader boot system
  # Two rounds, each with a second stage: four runs, two returns to the bus.
  "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" stat "$p" | grep -q "boots=3" \
    || { echo "FAIL: $p did not go through two second stages"; "$BUILD/bin/tsr-devsim" ctl --dir "$T/sim" stat "$p"; exit 1; }
  runs=$(awk -v id="Hub${p}" '/^device +outcome/ { s = 1 } s && $1 == id { print $6 }' "$T/burn.log")
  [ "$runs" = 4 ] || { echo "FAIL: Hub$p ran the flow $runs times, expected 4"; exit 1; }
done
echo "PASS: 8 devices burned in two rounds"
