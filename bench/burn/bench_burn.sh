#!/usr/bin/env bash
# Burn benchmark: 8 simulated devices burning a 512 MiB package in parallel
# through the whole stack (station host, flow engine, reference flow,
# extension module, packer, USB library), against the plain copy loop of
# bench_usb_sim that streams the same bytes to the same simulator endpoints.
# The simulator keeps nothing (--no-store), so both measure the path, not
# the disk. Prints wall time, CPU seconds per GiB (host and simulator) and
# the ratio.
#   bench/burn/bench_burn.sh [BUILD]   (default: build)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../../flows/tests/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_bench_burn.XXXXXX)
trap 'stop_sim; rm -rf "$T"' EXIT
DEVICES=8
SIZE_MIB=512

head -c $((SIZE_MIB << 20)) /dev/urandom >"$T/system.bin"
"$BUILD/bin/tsr-imgpack" create -o "$T/bench.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item PARTITION:system="$T/system.bin" >/dev/null
rm -f "$T/system.bin"
cat "$T/bench.img" >/dev/null # warm the page cache

cpu_of() { # pid -> user+sys seconds
  awk '{ split($0, a, ") "); split(a[2], f, " "); printf "%.3f", (f[12] + f[13]) / 100 }' "/proc/$1/stat"
}

start_sim "$T/sim" --devices $DEVICES --no-store
sim0=$(cpu_of "$SIM_PID")
TIMEFORMAT="%R %U %S"
{ time "$BUILD/bin/tsr-burn" --image "$T/bench.img" --sim "$T/sim" --devices $DEVICES --timeout 600 --quiet \
    --debug-log "$T/debug.log" >"$T/burn.log" 2>&1; } 2>"$T/time.txt"
sim1=$(cpu_of "$SIM_PID")
grep -q "summary: $DEVICES succeeded, 0 failed" "$T/burn.log" || { cat "$T/burn.log"; exit 1; }
read -r wall user sys <"$T/time.txt"
stop_sim

gib=$(awk -v d=$DEVICES -v m=$SIZE_MIB 'BEGIN { printf "%.3f", d * m / 1024 }')
awk -v w="$wall" -v u="$user" -v s="$sys" -v s0="$sim0" -v s1="$sim1" -v g="$gib" 'BEGIN {
  printf "burn through the engine: %.2f GiB in %.2f s wall = %.2f GiB/s; host CPU %.2f s/GiB, simulator CPU %.2f s/GiB\n",
         g, w, g / w, (u + s) / g, (s1 - s0) / g
}'
echo "$wall" >"$T/burn_wall"

if [ -x "$BUILD/bench/bench_usb_sim" ]; then
  "$BUILD/bench/bench_usb_sim" --benchmark_filter=PlainLoop --benchmark_min_time=0.01 \
    --benchmark_format=json >"$T/plain.json" 2>/dev/null
  python3 - "$T/plain.json" "$wall" "$gib" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
wall, gib = float(sys.argv[2]), float(sys.argv[3])
for b in data["benchmarks"]:
    if "PlainLoop" not in b["name"] or b.get("run_type") == "aggregate":
        continue
    t = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    extra = {k: v for k, v in b.items() if k.endswith("per_GiB") or k.endswith("GiB_s")}
    print("plain copy loop (%s): %.2f s wall per %.2f GiB; counters %s" % (b["name"], t, gib, extra))
    print("ratio burn / plain loop (wall): %.2f" % (wall / t))
    break
PY
fi
