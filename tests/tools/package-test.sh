#!/usr/bin/env bash
# The Debian packages as a user gets them, made by cpack from this build:
#   1. lintian on every package, -dbgsym ones too: no error and no warning (its output is printed);
#   2. installed: with dpkg when MODBUSDRV_PACKAGE_INSTALL=1 and root (CI), which also runs the
#      ldconfig trigger and leaves the system as it was afterwards; otherwise unpacked into a scratch
#      root with dpkg-deb -x, the compilers and the loader pointed there;
#   3. used: no path of the build in any installed file, mbhost and mbsim of the package against each
#      other, and a small host built against the -dev package with pkg-config and with CMake, run
#      against mbsim.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/modbusdrv-package.XXXXXX")
sim_pid=""
installed=()
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ ${#installed[@]} -gt 0 ]; then
    dpkg --purge "${installed[@]}" >/dev/null || echo "could not remove ${installed[*]}" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
packages=(libmodbusdrv2 libmodbusdrv-dev modbus-tools)
for p in "${packages[@]}" libmodbusdrv2-dbgsym modbus-tools-dbgsym; do
  ls "$work"/out/"${p}"_*.*deb >/dev/null 2>&1 || fail "no package $p"
done
for p in "${packages[@]}"; do
  echo "$p: $(dpkg-deb -f "$work"/out/"${p}"_*.deb Depends)"
done

# lintian takes .deb files only: the -dbgsym packages (.ddeb) are looked at under that name.
mkdir "$work/lint"
for f in "$work"/out/*.deb "$work"/out/*.ddeb; do
  cp "$f" "$work/lint/$(basename "${f%.*}").deb"
done
command -v lintian >/dev/null || fail "lintian is missing (scripts/deps.sh installs it)"
lintian --pedantic --display-info "$work"/lint/*.deb >"$work/lintian.txt" 2>&1 || true
# Also kept in the build directory, where scripts/test.sh prints it whether the test passed or not.
grep -v '^running with root privileges' "$work/lintian.txt" >"$build/lintian.txt" || true
echo "--- lintian"
cat "$build/lintian.txt"
echo "---"
if grep -E '^[EW]: ' "$work/lintian.txt" >/dev/null; then
  fail "lintian reports errors or warnings"
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
if [ "${MODBUSDRV_PACKAGE_INSTALL:-0}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      fail "$p is installed already: the test would replace it"
    fi
  done
  installed=("${packages[@]}")
  dpkg -i "$work"/out/libmodbusdrv2_*.deb "$work"/out/libmodbusdrv-dev_*.deb "$work"/out/modbus-tools_*.deb
  ldconfig -p | grep -q "libmodbusdrv.so.2 " || fail "the ldconfig trigger did not run"
  root=""
  run=()
  unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
  prefix_path=()
  echo "installed with dpkg"
else
  root=$work/root
  for p in "${packages[@]}"; do
    dpkg-deb -x "$work"/out/"${p}"_*.deb "$root"
  done
  export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
  run=(env "LD_LIBRARY_PATH=$root/usr/lib/$multiarch")
  prefix_path=("-DCMAKE_PREFIX_PATH=$root/usr")
  echo "unpacked into $root"
fi
usr=$root/usr
for f in bin/mbhost bin/mbsim "lib/$multiarch/libmodbusdrv.so.2" "lib/$multiarch/libzelvor.so.2" \
  include/modbusdrv/drvapi.h include/modbusdrv/zelvor.h "lib/$multiarch/pkgconfig/modbusdrv.pc" \
  "lib/$multiarch/cmake/modbusdrv/modbusdrvConfig.cmake" share/man/man1/mbhost.1.gz share/man/man1/mbsim.1.gz \
  share/doc/libmodbusdrv2/README.md share/doc/libmodbusdrv2/docs/dialog-modbus.png; do
  [ -e "$usr/$f" ] || fail "missing in the packages: $f"
done
# Every picture the README shows is shipped beside it.
for picture in $(grep -o '(docs/[^)]*\.png)' "$usr/share/doc/libmodbusdrv2/README.md" | tr -d '()'); do
  [ -e "$usr/share/doc/libmodbusdrv2/$picture" ] || fail "the README shows $picture, which is not shipped"
done
# No file of the packages names the build tree or the sources (compressed ones included).
for p in "${packages[@]}"; do
  for f in $(dpkg-deb -c "$work"/out/"${p}"_*.deb | awk '$1 !~ /^[dl]/ {print $6}'); do
    if zcat -f "$usr/../$f" | grep -aqF -e "$build" -e "$source"; then
      fail "$f names the build tree or the sources"
    fi
  done
done

"${run[@]}" "$usr/bin/mbsim" --port 0 --id 1 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^mbsim: serving ModbusTCP on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; fail "mbsim did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "mbsim did not start"

# The package's mbhost finds the package's driver by itself: no --driver, no MBHOST_DRIVER.
unset MBHOST_DRIVER MBHOST_ZELVOR MBHOST_SETTINGS
mbhost=("${run[@]}" "$usr/bin/mbhost" --tcp "127.0.0.1:$port")
"${mbhost[@]}" info | tee "$work/info.txt"
grep -q "^name:         Modbus driver v2.00 (Linux " "$work/info.txt" || fail "info does not name the build"
"${mbhost[@]}" read -t 4 -0 1 -c 2 | tee "$work/read.txt"
grep -qx '\[2\]: 2222' "$work/read.txt" || fail "read"
"${mbhost[@]}" write -t 4 -0 300 4242
"${mbhost[@]}" read -t 4 -0 300 | grep -qx '\[300\]: 4242' || fail "write"
"${mbhost[@]}" poll -t 0 -0 0 -c 4 -n 2 -i 10 | tee "$work/poll.txt"
grep -q '1@0 1 0 1 1$' "$work/poll.txt" || fail "poll"
grep -q '0 of 2 reads failed' "$work/poll.txt" || fail "poll statistics"

# A host of the user's own against the -dev package: with pkg-config, and with find_package.
read -r -a flags <<<"$(pkg-config --cflags --libs modbusdrv)"
echo "pkg-config --cflags --libs modbusdrv: ${flags[*]}"
cc -Wall -Werror -o "$work/host-pkgconfig" "$source/tests/tools/package-host/host.c" "${flags[@]}"
"${run[@]}" "$work/host-pkgconfig" "$port"
cmake -S "$source/tests/tools/package-host" -B "$work/host-cmake" "${prefix_path[@]}" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "find_package(modbusdrv) failed"; }
cmake --build "$work/host-cmake" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log" >&2; fail "CMake build"; }
"${run[@]}" "$work/host-cmake/host" "$port"
echo "package test passed"
