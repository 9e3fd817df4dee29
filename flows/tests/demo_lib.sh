# Shell helpers shared by scripts/demo and the end-to-end tests: make a demo
# package around the reference flow, run the device simulator.
# Needs: BUILD (the build directory).

# make_partitions DIR: bootloader, boot and system images of random bytes;
# sizes are deliberately not multiples of the flow's chunk size.
make_partitions() {
  local dir=$1
  mkdir -p "$dir"
  head -c $((256 * 1024 + 17)) /dev/urandom >"$dir/bootloader.bin"
  head -c $((3 * 1024 * 1024 + 123)) /dev/urandom >"$dir/boot.bin"
  head -c $((9 * 1024 * 1024 + 5)) /dev/urandom >"$dir/system.bin"
}

# make_package OUT.img PARTDIR [extra tsr-imgpack arguments...]
make_package() {
  local out=$1 parts=$2
  shift 2
  "$BUILD/bin/tsr-imgpack" create -o "$out" \
    --item tsr:usb_flow="$BUILD/flows/reference/usb_flow.tsr" \
    --item PARTITION:bootloader="$parts/bootloader.bin" \
    --item PARTITION:boot="$parts/boot.bin" \
    --item PARTITION:system="$parts/system.bin" "$@"
}

# start_sim DIR ARGS...: starts tsr-devsim in the background and waits until
# it is ready (at most 10 s). Sets SIM_PID.
start_sim() {
  local dir=$1
  shift
  mkdir -p "$dir"
  # SIM_NICE: the simulator's nice value, SIM_CPUS the CPUs it may use
  # (default: the caller's).
  ${SIM_CPUS:+taskset -c "$SIM_CPUS"} ${SIM_NICE:+nice -n "$SIM_NICE"} "$BUILD/bin/tsr-devsim" --dir "$dir" "$@" \
    >"$dir.log" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 1 100); do
    grep -q "ready on" "$dir.log" 2>/dev/null && return 0
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "tsr-devsim did not start:" >&2
  cat "$dir.log" >&2
  return 1
}

stop_sim() {
  if [ -n "${SIM_PID:-}" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
  fi
}

# check_stored SIMDIR PORT PARTDIR NAMES...: the bytes a device stored equal the package's partitions.
check_stored() {
  local sim=$1 port=$2 parts=$3
  shift 3
  local name
  for name in "$@"; do
    if ! cmp -s "$sim/store/$port/part/$name" "$parts/$name.bin"; then
      echo "FAIL: $port stored $name differs from the package" >&2
      return 1
    fi
  done
}

# replug_for_round2 LOG SIMDIR PORTS...: in the background, once the host's
# LOG says "round 2:", takes the devices of PORTS off the bus (if still there)
# and plugs them again, so that the second round finds them; at most 120 s.
# Sets REPLUG_PID.
replug_for_round2() {
  local log=$1 sim=$2
  shift 2
  (
    for _ in $(seq 1 1200); do
      grep -q "^round 2:" "$log" 2>/dev/null && break
      sleep 0.1
    done
    local p
    for p in "$@"; do "$BUILD/bin/tsr-devsim" ctl --dir "$sim" unplug "$p" >/dev/null 2>&1 || true; done
    sleep 0.5
    for p in "$@"; do "$BUILD/bin/tsr-devsim" ctl --dir "$sim" plug "$p" >/dev/null; done
  ) &
  REPLUG_PID=$!
}

