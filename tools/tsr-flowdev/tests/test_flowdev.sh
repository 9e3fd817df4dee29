#!/usr/bin/env bash
# The quick loop as a flow author uses it: one command from a directory of
# Lua files to a burn on simulated devices.
#   - the reference flow with two partitions and a MAC key on 4 devices: every
#     device stores the partitions and a MAC of its own;
#   - an injected fault reaches its device;
#   - a Lua error in the device entry fails the burn and is shown;
#   - a syntax error stops before anything is burned.
set -euo pipefail
BUILD=$1
SRC=$2
T=$(mktemp -d /tmp/tsr_flowdev.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
DEV="$BUILD/bin/tsr-flowdev"
fail() { echo "FAIL: $*"; cat "$T/out.txt"; exit 1; }
row() { awk -v id="$1" '/^device +outcome/ { s = 1 } s && $1 == id' "$T/out.txt"; }

echo "== reference flow, two partitions, a MAC key, 4 devices"
mkdir -p "$T/keys/license"
printf '[MacManager]\nmac=mac.ini\n' >"$T/keys/CofferkitCfg.ini"
printf '[range1]\nstart=02:00:00:00:10:00\nend=02:00:00:00:10:ff\nused=0\n[fragment]\nfragment=\n' \
  >"$T/keys/license/mac.ini"
head -c 70000 /dev/urandom >"$T/boot.bin"
status=0
"$DEV" "$SRC/flows/reference" --part boot="$T/boot.bin" --random-part system=300k \
  --keys mac --keys-dir "$T/keys" --devices 4 --work "$T/w1" >"$T/out.txt" 2>&1 || status=$?
[ $status -eq 0 ] || fail "exit status $status"
grep -q "summary: 4 succeeded, 0 failed" "$T/out.txt" || fail "4 devices should succeed"
for p in 1-1 1-2 1-3 1-4; do
  cmp -s "$T/w1/sim/store/$p/part/boot" "$T/boot.bin" || fail "$p stored boot wrongly"
  cmp -s "$T/w1/sim/store/$p/part/system" "$T/w1/system.part" || fail "$p stored system wrongly"
  cat "$T/w1/sim/store/$p/key/mac"; echo
done >"$T/macs.txt"
[ "$(sort -u "$T/macs.txt" | grep -c '^02:00:00:00:10:')" = 4 ] || { cat "$T/macs.txt"; fail "4 different MACs expected"; }
grep -q "^used *= *4" "$T/keys/license/mac.ini" || fail "the range should count 4 used"

echo "== a fault injected into one device"
status=0
"$DEV" "$SRC/flows/reference" --random-part boot=200k --devices 2 --fault 1-2:drop:1000 \
  >"$T/out.txt" 2>&1 || status=$?
[ $status -ne 0 ] || fail "a failed device must fail the command"
row Hub1-1 | grep -q success || fail "Hub1-1 should succeed"
# stage 1 / write / USB / the device left the bus
row Hub1-2 | grep -q "failed .*0x01040104" || fail "Hub1-2 should fail where it dropped off"

echo "== a Lua error in the device entry"
mkdir -p "$T/broken"
cat >"$T/broken/usb_flow_image_load.lua" <<'EOF'
local params = ...
return true, 0, params.pkgPath
EOF
cat >"$T/broken/usb_flow_dnl.lua" <<'EOF'
local params = ...
local n = nil
return true, n + 1 -- flowdev-marker
EOF
status=0
"$DEV" "$T/broken" --random-part boot=1k --devices 1 --timeout 30 >"$T/out.txt" 2>&1 || status=$?
[ $status -ne 0 ] || fail "a flow raising an error must fail the command"
grep -q "\[LUA\].*usb_flow_dnl\"\]:3: attempt to perform arithmetic on a nil value" "$T/out.txt" \
  || fail "the Lua error should be shown"

echo "== a syntax error"
echo "return true, 0 +" >"$T/broken/usb_flow_dnl.lua"
status=0
"$DEV" "$T/broken" --random-part boot=1k --work "$T/w2" >"$T/out.txt" 2>&1 || status=$?
[ $status -ne 0 ] || fail "a chunk that does not load must fail the command"
grep -q "usb_flow_dnl.lua" "$T/out.txt" || fail "the failing chunk should be named"
[ ! -e "$T/w2/sim.log" ] || fail "nothing should be burned"
echo "PASS: quick loop packs, burns, injects faults and shows flow errors"
