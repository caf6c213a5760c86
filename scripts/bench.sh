#!/bin/sh
# Builds Release and runs the benchmarks: the micro-benchmarks (Google Benchmark) and the
# end-to-end one (driver through its exports against mbsim, beside libmodbus and a raw client).
#   scripts/bench.sh            both
#   scripts/bench.sh micro      micro-benchmarks only
#   scripts/bench.sh e2e [ARGS] end-to-end only, ARGS passed on (--rounds N --count N ...)
#   scripts/bench.sh line [ARGS]
#                               the end-to-end table on a line at 9600, 19200 and 115200 baud
#                               (bench_e2e --line; ARGS: --line-rounds N --line-seconds S)
#   scripts/bench.sh instr [ARGS]
#                               instructions per transaction under callgrind (bench/e2e/instr.py;
#                               ARGS passed on: --counts 2000,4000 --rows ... --jobs N)
#   scripts/bench.sh instr --baseline-rev REV [ARGS]
#                               the same, with the driver and value library of revision REV beside
#                               (REV is exported and built in BUILD_DIR-REV, kept for the next run)
# BUILD_DIR overrides the build directory (default build-bench beside this script's repository);
# JOBS the parallel jobs of the build (default: every processor).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-$(nproc)}
what=${1:-all}
[ $# -gt 0 ] && shift

configure_and_build() { # source-dir build-dir targets...
    src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMODBUSDRV_UI=OFF \
        -DMODBUSDRV_TESTS=OFF -DMODBUSDRV_TOOLS=ON -DMODBUSDRV_BENCH=ON >/dev/null
    cmake --build "$dir" -j"$jobs" --target "$@"
}

if [ "$what" = instr ]; then
    command -v valgrind >/dev/null || { echo "bench.sh: instr needs valgrind" >&2; exit 1; }
    baseline_args=""
    if [ "${1:-}" = --baseline-rev ]; then
        [ $# -ge 2 ] || { echo "bench.sh: --baseline-rev takes a revision" >&2; exit 1; }
        rev=$(git -C "$root" rev-parse --short "$2")
        shift 2
        base=$build-$rev
        if [ ! -d "$base/src" ]; then
            mkdir -p "$base/src"
            git -C "$root" archive "$rev" | tar -x -C "$base/src"
        fi
        if ! grep -q '"--row"' "$base/src/bench/e2e/E2EBench.cpp"; then
            echo "bench.sh: $rev predates the instruction measure (bench_e2e --row)" >&2
            exit 1
        fi
        configure_and_build "$base/src" "$base" bench_e2e >&2
        baseline_args="--baseline $base/bin/bench_e2e --baseline-label driver@$rev"
    fi
    # The builds report on standard error: standard output is the tables alone.
    configure_and_build "$root" "$build" bench_e2e >&2
    # shellcheck disable=SC2086 # baseline_args is word-split on purpose
    exec python3 "$root/bench/e2e/instr.py" --bench "$build/bin/bench_e2e" $baseline_args "$@"
fi

configure_and_build "$root" "$build" bench_framing bench_values io_bench bench_layer bench_e2e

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
if [ "$what" = all ] || [ "$what" = line ]; then
    echo "== bench_e2e --line"
    "$build/bin/bench_e2e" --line "$@"
fi
