#!/bin/sh
# Builds Release and runs the benchmarks: the micro-benchmarks (Google Benchmark) and the
# end-to-end one (driver through its exports against mbsim, beside libmodbus and a raw client).
#   scripts/bench.sh            both
#   scripts/bench.sh micro      micro-benchmarks only
#   scripts/bench.sh e2e [ARGS] end-to-end only, ARGS passed on (--rounds N --count N ...)
# BUILD_DIR overrides the build directory (default build-bench beside this script's repository).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
what=${1:-all}
[ $# -gt 0 ] && shift

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMODBUSDRV_UI=OFF \
    -DMODBUSDRV_TESTS=OFF -DMODBUSDRV_TOOLS=ON -DMODBUSDRV_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_framing bench_values io_bench bench_layer bench_e2e

if [ "$what" = all ] || [ "$what" = micro ]; then
    for b in bench_framing bench_values bench_layer io_bench; do
        echo "== $b"
        "$build/bin/$b" --benchmark_min_time=0.2
    done
fi
if [ "$what" = all ] || [ "$what" = e2e ]; then
    echo "== bench_e2e"
    "$build/bin/bench_e2e" "$@"
fi
