#!/usr/bin/env bash
# Builds the project and runs every test suite:
#   1. the normal build (unit, integration, tool and dialog tests, plus a short soak run),
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the link and frame tests under ThreadSanitizer,
#   4. the libFuzzer targets (seed corpus replayed, then MODBUSDRV_FUZZ_SECONDS per target).
# Ends with one line "N passed, N failed" over all suites; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh || exit 1

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${MODBUSDRV_FUZZ_SECONDS:-60}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
status=0
suite() { # name builddir ctest-args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  local log="$dir/ctest-$name.log"
  (cd "$dir" && ctest --output-on-failure --timeout 900 -j"$jobs" "$@") 2>&1 | tee "$log"
  count "$log" "${PIPESTATUS[0]}"
}
count() { # log exit-status: adds the log's last ctest summary to the totals
  local log=$1 rc=$2
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
    passed=$((passed + t - f))
    failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -ne 0 ] && status=1
}
build() { # dir cmake-args...
  local dir=$1
  shift
  # Warnings are errors in every build of this script (and so in CI).
  cmake -S "$root" -B "$dir" -G Ninja -DMODBUSDRV_WERROR=ON "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}

if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  rm -f build/lintian.txt
  suite normal build -LE 'fuzz|soak|tsan-only'
  # What lintian said of the Debian packages (the package test fails on an error or a warning).
  echo "=== lintian (package test)"
  cat build/lintian.txt 2>/dev/null || echo "(no lintian report: the package test did not get that far)"
  # The soaks on a line at 9600 baud take their time per transaction: a small count each.
  SOAK_TRANSACTIONS=${SOAK_TRANSACTIONS:-3000} SOAK_LINE_TRANSACTIONS=${SOAK_LINE_TRANSACTIONS:-200} \
    suite soak build -L soak
else
  echo "normal build failed"; failed=$((failed + 1)); status=1
fi

if build build-asan -DCMAKE_BUILD_TYPE=Debug -DMODBUSDRV_SANITIZE=address,undefined -DMODBUSDRV_BENCH=OFF; then
  suite asan-ubsan build-asan -LE 'fuzz|soak|tsan-only|no-sanitizer'
else
  echo "sanitizer build failed"; failed=$((failed + 1)); status=1
fi

if build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODBUSDRV_SANITIZE=thread -DMODBUSDRV_UI=OFF \
  -DMODBUSDRV_TOOLS=OFF -DMODBUSDRV_BENCH=OFF; then
  suite tsan build-tsan -L 'threads'
else
  echo "thread sanitizer build failed"; failed=$((failed + 1)); status=1
fi

if CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODBUSDRV_FUZZ=ON \
  -DMODBUSDRV_FUZZ_SECONDS="$fuzz_seconds" -DMODBUSDRV_UI=OFF -DMODBUSDRV_TESTS=OFF -DMODBUSDRV_TOOLS=OFF \
  -DMODBUSDRV_BENCH=OFF; then
  suite fuzz build-fuzz -L fuzz
else
  echo "fuzz build failed"; failed=$((failed + 1)); status=1
fi

# The 32-bit Windows DLLs, their unit suites and a LoadLibrary host, under Wine.
if [ "${MODBUSDRV_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "=== windows"
  mkdir -p build-win32
  scripts/test-windows.sh 2>&1 | tee build-win32-test.log
  count build-win32-test.log "${PIPESTATUS[0]}"
fi

echo
echo "$passed passed, $failed failed"
exit $status
