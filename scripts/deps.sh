#!/usr/bin/env bash
# Installs the Debian packages that the build, the tools and the tests need, when they are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libmodbus-dev libcli11-dev nlohmann-json3-dev
  # Qt SerialBus's ModbusTCP client, a peer of the end-to-end benchmark (bench/qtclient).
  qt6-serialbus-dev
  # pymodbus only recommends its serial modules, yet its servers import them.
  python3 python3-pymodbus python3-serial python3-serial-asyncio socat strace
  # callgrind counts the instructions per transaction (scripts/bench.sh instr, its smoke test).
  valgrind
  # The Debian packages: manual pages from the tools' --help, and lintian on every package.
  help2man lintian
  clang-14 libclang-rt-14-dev
  # Qt's offscreen platform draws the dialog's pictures with these fonts (it has none of its own).
  fonts-dejavu-core
)
if [ "${MODBUSDRV_WINDOWS:-0}" = 1 ]; then
  # fonts-wine: the dialog's fonts (Tahoma, MS Sans Serif, Marlett), copied into the test prefix.
  packages+=(g++-mingw-w64-i686 wine wine32 fonts-wine)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ "${MODBUSDRV_WINDOWS:-0}" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
