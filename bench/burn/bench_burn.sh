#!/usr/bin/env bash
# Burn benchmark: 8 simulated devices burning a 512 MiB package in parallel
# through the whole stack (station host, flow engine, reference flow,
# extension module, packer, USB library), against two loops of bench_usb_sim
# that stream to the same simulator endpoints:
#   fair floor: per device thread, read each chunk from the same package file
#               (page cache), sum it and send it: the work a burn cannot skip;
#   plain loop: one buffer sent again and again, nothing read or summed.
# The simulator keeps nothing (--no-store), so all of them measure the path,
# not the disk. Burn and loops take turns RUNS times, so that load from
# elsewhere on the machine falls on both; CPU time (user + sys of the
# processes) is the figure to trust on a shared machine, wall time is noisy.
# The simulator stands in for devices, which take no host CPU. In the loops
# it runs at the priority of the sending threads; in the burn it runs at the
# station's device threads' priority (their nice value, below the window's)
# for the same reason: at nice 0 against device threads at nice 10, each of
# its wakes preempts a device thread, which costs both sides CPU that a line
# with real devices never pays. SIM_NICE=0 shows that case.
# PLACEMENT decides where host and simulator run, the same way for the burn
# and the loops:
#   free  (default) wherever the scheduler puts them;
#   one   everything on CPU 0;
#   split the host on CPU 0, the simulator on CPU 1.
# A device thread and the simulator thread serving it cost about twice the
# CPU when they run on two CPUs (each chunk moves between caches) than on
# one; with free placement that share differs from run to run and between
# the burn and the loops, and it moves both figures more than the stack
# does. "one" and "split" hold it equal.
# Prints every run, then median [min - max] and the ratios of the medians;
# "burn time" is the burn without the host's start and end (tsr-burn's own
# figure, from Start to the end of the last device).
#   bench/burn/bench_burn.sh [BUILD [RUNS]]   (default: build 3)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../flows/tests/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_bench_burn.XXXXXX)
trap 'stop_sim; rm -rf "$T"' EXIT
DEVICES=8
SIZE_MIB=512
# The flow's chunk length in MiB, to pick the floor that sends the same chunks.
FLOW_CHUNK_MIB=$(sed -n 's/^M\.CHUNK = \([0-9]*\) \* 1024 \* 1024.*/\1/p' "$HERE/../../flows/reference/tsr_ref_proto.lua")
FLOW_NICE=$(sed -n 's/.*kFlowThreadNice = \([0-9]*\);.*/\1/p' "$HERE/../../station/core/usbdevicedatacenter.h")
BURN_SIM_NICE=${SIM_NICE:-${FLOW_NICE:-0}}
case ${PLACEMENT:=free} in
  free) HOST_CPUS= SIM_CPUS= ;;
  one) HOST_CPUS=0 SIM_CPUS=0 ;;
  split) HOST_CPUS=0 SIM_CPUS=1 ;;
  *) echo "bench_burn.sh: PLACEMENT is free, one or split, not $PLACEMENT" >&2; exit 2 ;;
esac

head -c $((SIZE_MIB << 20)) /dev/urandom >"$T/system.bin"
"$BUILD/bin/tsr-imgpack" create -o "$T/bench.img" --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
  --item PARTITION:system="$T/system.bin" >/dev/null
rm -f "$T/system.bin"
cat "$T/bench.img" >/dev/null # warm the page cache
gib=$(awk -v d=$DEVICES -v m=$SIZE_MIB 'BEGIN { printf "%.3f", d * m / 1024 }')

cpu_of() { # pid -> user+sys seconds
  awk '{ split($0, a, ") "); split(a[2], f, " "); printf "%.3f", (f[12] + f[13]) / 100 }' "/proc/$1/stat"
}

# One line per run and figure set: name wall_s host_cpu_s_per_GiB sim_cpu_s_per_GiB
# (burn lines add the burn time in s)
: >"$T/runs.txt"

burn_once() {
  rm -rf "$T/sim"
  SIM_NICE=$BURN_SIM_NICE SIM_CPUS=$SIM_CPUS start_sim "$T/sim" --devices $DEVICES --no-store
  local sim0 sim1 wall user sys
  sim0=$(cpu_of "$SIM_PID")
  TIMEFORMAT="%R %U %S"
  { time ${HOST_CPUS:+taskset -c "$HOST_CPUS"} "$BUILD/bin/tsr-burn" --image "$T/bench.img" --sim "$T/sim" --devices $DEVICES --timeout 600 --quiet \
      --debug-log "$T/debug.log" >"$T/burn.log" 2>&1; } 2>"$T/time.txt"
  sim1=$(cpu_of "$SIM_PID")
  stop_sim
  grep -q "summary: $DEVICES succeeded, 0 failed" "$T/burn.log" || { cat "$T/burn.log"; exit 1; }
  read -r wall user sys <"$T/time.txt"
  dev=$(sed -n 's/^burn time: \([0-9.]*\) s.*/\1/p' "$T/burn.log")
  awk -v w="$wall" -v u="$user" -v s="$sys" -v s0="$sim0" -v s1="$sim1" -v g="$gib" -v d="$dev" \
    'BEGIN { printf "burn %.3f %.4f %.4f %.3f\n", w, (u + s) / g, (s1 - s0) / g, d }' >>"$T/runs.txt"
}

loops_once() {
  [ -x "$BUILD/bench/bench_usb_sim" ] || return 0
  TSR_BENCH_PACKAGE="$T/bench.img" TSR_BENCH_SIM_CPUS=$SIM_CPUS ${HOST_CPUS:+taskset -c "$HOST_CPUS"} \
    "$BUILD/bench/bench_usb_sim" --benchmark_filter='PlainLoop|FairFloor' \
    --benchmark_out="$T/loops.json" --benchmark_out_format=json >/dev/null 2>&1
  python3 - "$T/loops.json" >>"$T/runs.txt" <<'PY'
import json, re, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit("bench_usb_sim: %s: %s" % (b["name"], b.get("error_message")))
    m = re.match(r"BM_(PlainLoop|FairFloor)8x512MiB(?:/(\d+))?", b["name"])
    if not m:
        continue
    name = "plain" if m.group(1) == "PlainLoop" else "floor/%s" % m.group(2)
    wall = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    print("%s %.3f %.4f %.4f" % (name, wall, b["host_cpu_s_per_GiB"], b["sim_cpu_s_per_GiB"]))
PY
}

for i in $(seq 1 "$RUNS"); do
  burn_once
  loops_once
done
cat "$T/runs.txt"

python3 - "$T/runs.txt" "$gib" "${FLOW_CHUNK_MIB:-0}" "$BURN_SIM_NICE" "$PLACEMENT" <<'PY'
import statistics, sys
runs, gib, chunk = sys.argv[1], float(sys.argv[2]), sys.argv[3]
by = {}
for line in open(runs):
    name, *vals = line.split()
    by.setdefault(name, []).append([float(v) for v in vals])
med = {n: [statistics.median(c) for c in zip(*v)] for n, v in by.items()}
print("%.2f GiB per run (%d devices, simulator at nice %s in the burn, placement %s); median [min - max] of %d runs"
      % (gib, 8, sys.argv[4], sys.argv[5], len(by["burn"])))
print("%-10s %-26s %-26s %-26s %s" % ("", "wall s", "host CPU s/GiB", "simulator CPU s/GiB", "burn time s"))
for n in sorted(by, key=lambda n: (n != "burn", n)):
    cols = list(zip(*by[n]))
    print("%-10s " % n + " ".join("%-26s" % ("%.3f [%.3f - %.3f]" % (statistics.median(c), min(c), max(c)))
                                  for c in cols))
floors = [n for n in med if n.startswith("floor/")]
if not floors:
    sys.exit(0)
def ratio(label, f):
    b = med["burn"]
    print("burn / %-24s wall %.2f (burn time %.2f)  host CPU %.2f  host+simulator CPU %.2f"
          % (label, b[0] / med[f][0], b[3] / med[f][0], b[1] / med[f][1],
             (b[1] + b[2]) / (med[f][1] + med[f][2])))
same = "floor/" + chunk
if same in med:
    ratio("%s (same chunks)" % same, same)
    # Each burn against the floor run right after it: drifts of the machine
    # between runs fall on both sides of a pair.
    pairs = list(zip(by["burn"], by[same]))
    if len(pairs) > 1:
        q = lambda i, j=None: statistics.median(b[i] / f[j if j is not None else i] for b, f in pairs)
        print("  median of %d burn/floor pairs: wall %.2f (burn time %.2f)  host CPU %.2f"
              % (len(pairs), q(0), q(3, 0), q(1)))
cheapest = min(floors, key=lambda n: med[n][1])
ratio("%s (cheapest)" % cheapest, cheapest)
if "plain" in med:
    ratio("plain loop", "plain")
PY
