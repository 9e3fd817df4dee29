#!/usr/bin/env bash
# The Debian package as a line PC gets it: cpack builds it, dpkg-deb unpacks
# it into a temporary root, and the station started from there burns 4
# simulated devices offscreen. Its run paths must work from the installed
# place, and its log and burn records go beside the program.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
SRC=$2
. "$SRC/flows/tests/demo_lib.sh"
T=$(mktemp -d /tmp/tsr_package.XXXXXX)
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -n 's/^project(Tsr_Pyreline VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
echo "== cpack -G DEB"
(cd "$T" && cpack -G DEB -B "$T/pkg" --config "$BUILD/CPackConfig.cmake" >"$T/cpack.log" 2>&1) \
  || { cat "$T/cpack.log"; fail "cpack"; }
deb=$T/pkg/tsr-pyreline_${version}_amd64.deb
[ -f "$deb" ] || { ls "$T/pkg"; fail "no $deb"; }

echo "== the package"
dpkg-deb -f "$deb" Package Version Architecture Depends >"$T/control"
grep -q "^Package: tsr-pyreline$" "$T/control" || fail "package name"
grep -q "^Version: $version$" "$T/control" || fail "version"
for dep in libqt5core5a libqt5widgets5 liblua5.3-0 libusb-1.0-0 libssl3 libisal2; do
  grep -q "$dep" "$T/control" || fail "Depends lacks $dep"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$T/files"
for f in ./opt/tsr-pyreline/Tsr_Pyreline ./opt/tsr-pyreline/libtsr_usb_flow.so ./opt/tsr-pyreline/tsr-burn \
  ./opt/tsr-pyreline/tsr-report ./opt/tsr-pyreline/tsr-keys ./usr/bin/tsr-pyreline ./usr/share/applications/tsr-pyreline.desktop \
  ./usr/share/icons/hicolor/scalable/apps/tsr-pyreline.svg ./lib/udev/rules.d/70-tsr-pyreline.rules \
  ./usr/share/doc/tsr-pyreline/README.md; do
  grep -qx "$f" "$T/files" || fail "the package lacks $f"
done
dpkg-deb -e "$deb" "$T/control.d"
[ -x "$T/control.d/postinst" ] || fail "postinst"
# An upgrade must not put the shipped settings back over the operator's.
for f in BurnCfgUI.ini PassWordPath.ini trans_settings.ini; do
  grep -qx "/opt/tsr-pyreline/$f" "$T/control.d/conffiles" || fail "$f is no conffile"
  grep -qx "./opt/tsr-pyreline/$f" "$T/files" || fail "conffile $f is not in the package"
done

echo "== unpacked into a temporary root"
R=$T/root
dpkg-deb -x "$deb" "$R"
vid=$(awk '/TSR_USB_VENDOR_ID:STRING=/ { sub(/.*=0x/, ""); print tolower($0) }' "$BUILD/CMakeCache.txt")
[ "$(grep -c "ATTR{idVendor}==\"$(printf '%04s' "$vid" | tr ' ' 0)\".*TAG+=\"uaccess\"" "$R/lib/udev/rules.d/70-tsr-pyreline.rules")" = 2 ] \
  || fail "the udev rule gives dnl and pinewick devices of vendor $vid to the logged-in user"
grep -q 'exec "/opt/tsr-pyreline/Tsr_Pyreline" "$@"' "$R/usr/bin/tsr-pyreline" || fail "launcher"
grep -q "^Exec=tsr-pyreline" "$R/usr/share/applications/tsr-pyreline.desktop" || fail "desktop entry"
O=$R/opt/tsr-pyreline
[ ! -e "$O/Log" ] || fail "the package ships no logs"
# No program or library looks for its libraries in the build tree.
find "$O" -type f \( -name '*.so*' -o -perm -u+x \) | while read -r f; do
  if readelf -d "$f" 2>/dev/null | grep -E "R(UN)?PATH" | grep -qF "$BUILD"; then echo "$f"; fi
done >"$T/leaks"
[ ! -s "$T/leaks" ] || { cat "$T/leaks"; fail "run paths into the build tree"; }
# Every library a shipped program or library needs is shipped too, or comes
# from a package the package depends on (on this machine: which package
# holds it).
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | sort -u >"$T/depends"
ldconfig -p >"$T/ldcache"
find "$O" -type f \( -name '*.so*' -o -perm -u+x \) | while read -r f; do
  { readelf -d "$f" 2>/dev/null || true; } | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'
done | sort -u | while read -r lib; do
  [ -z "$(find "$O" -name "$lib" -print -quit)" ] || continue
  path=$(awk -v l="$lib" '$1 == l && !p { p = $NF } END { print p }' "$T/ldcache")
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  grep -qx "${owner:-?}" "$T/depends" || echo "$lib (${owner:-no package found})"
done >"$T/undeclared"
[ ! -s "$T/undeclared" ] || { cat "$T/undeclared"; fail "libraries needed but not in Depends"; }

echo "== burning 4 simulated devices with the installed station"
make_partitions "$T/parts"
make_package "$T/demo.img" "$T/parts" >/dev/null
start_sim "$T/sim" --devices 4
(cd "$T" && QT_QPA_PLATFORM=offscreen timeout 120 "$O/Tsr_Pyreline" --sim sim --exit-when-done -s demo.img \
  >"$T/out" 2>"$T/err") || { grep -v '^\[' "$T/out"; tail -20 "$T/err"; fail "the installed station did not burn 4 devices"; }
grep -q "^burns: 4  success: 4  failed: 0  stopped: 0" "$T/out" || fail "summary"
for p in 1-1 1-2 1-3 1-4; do check_stored "$T/sim" "$p" "$T/parts" bootloader boot system || fail "$p stored bytes"; done
day=$(ls "$O"/Log/*/burns.jsonl 2>/dev/null | head -1)
[ -n "$day" ] || fail "no burn records beside the installed program"
[ "$(wc -l <"$day")" = 4 ] || fail "4 burn records"
ls "$O"/Log/*/Global.txt >/dev/null 2>&1 || fail "no log beside the installed program"
grep -q "\"path\":\"$T/demo.img\"" "$day" || fail "the records name the package"
"$O/tsr-report" "$O/Log" | grep -q "^burns: 4  success: 4" || fail "tsr-report from the installed place"

printf 'PASS: package %s (%s KiB), installed size %s KiB\n' "$(basename "$deb")" \
  "$(( $(stat -c %s "$deb") / 1024 ))" "$(du -sk "$R" | cut -f1)"
