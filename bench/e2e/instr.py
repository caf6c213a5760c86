#!/usr/bin/env python3
"""User-space instructions per transaction of the end-to-end benchmark's clients, under callgrind.

Every series (one row, one client) runs as a process of its own, twice, with two counts of tag
operations: bench_e2e --row ROW --client CLIENT --count N. The slave (mbsim) runs natively in a
process of its own (--trace-children=no), so only the client's process is counted: its every
thread, from start to exit. The difference of the two totals divided by the difference of the
transactions is the cost of one transaction; start-up, connection and warm-up cancel out.
Instruction counts repeat from run to run on a loaded machine, where times do not.

Prints one table of instructions per transaction (raw client, libmodbus, the driver with the
value library, and optionally the driver of a second build beside it), then the driver's top
functions by their own instructions per transaction (callgrind's self cost, so a function's
inlined callees count with it).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

ROWS = [
    ("TCP read 125", 1),
    ("TCP read 1", 1),
    ("TCP write 123", 3),
    ("RTU pty read 125", 1),
    ("RTU pty read 1", 1),
    ("RTU pty write 123", 1),
]
PEERS = ["raw", "libmodbus"]


def parse_callgrind(path):
    """Self cost (first event, Ir) per (object, function) and the file's total."""
    costs = {}
    total = None
    obj = fn = ""
    skip_next_cost = False  # the cost line after calls= is the call's inclusive cost
    names = {}  # compressed names: "(id) name" defines, "(id)" refers

    def name_of(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        key = (kind, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, text)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next_cost:
                    skip_next_cost = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    key = (obj, fn)
                    costs[key] = costs.get(key, 0) + int(parts[1])
                continue
            if line.startswith("ob="):
                obj = name_of("ob", line[3:])
            elif line.startswith("fn="):
                fn = name_of("fn", line[3:])
            elif line.startswith("cob="):
                name_of("ob", line[4:])
            elif line.startswith("cfn="):
                name_of("fn", line[4:])
            elif line.startswith(("fl=", "fi=", "fe=", "cfi=", "cfl=")):
                pass
            elif line.startswith("calls="):
                skip_next_cost = True
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    if total is None:
        total = sum(costs.values())
    return total, costs


def run_series(build, bench, row, client, count, outdir, env):
    tag = re.sub(r"[^A-Za-z0-9]+", "-", f"{build}-{row}-{client}-{count}")
    prefix = tag + "."
    for f in os.listdir(outdir):
        if f.startswith(prefix):
            os.unlink(os.path.join(outdir, f))
    cmd = ["valgrind", "--tool=callgrind", "--trace-children=no", "--compress-strings=no",
           "--compress-pos=no", f"--callgrind-out-file={os.path.join(outdir, prefix)}%p", bench,
           "--row", row, "--client", client, "--count", str(count)]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                       timeout=1800)
    files = [f for f in os.listdir(outdir) if f.startswith(prefix)]
    if p.returncode != 0 or "done" not in p.stdout:
        raise RuntimeError(f"{row}, {client}, {count}: exit {p.returncode}\n{p.stdout}{p.stderr[-2000:]}")
    # The forked slave writes nothing (it is not traced after its exec); should a file of the fork
    # before the exec appear, the client's is the one with the most instructions.
    best = None
    for f in files:
        total, costs = parse_callgrind(os.path.join(outdir, f))
        if best is None or total > best[0]:
            best = (total, costs)
    if best is None:
        raise RuntimeError(f"{row}, {client}, {count}: no callgrind output")
    return best


def short_function(name):
    name = name.replace("(anonymous namespace)::", "")
    depth = 0
    for i, ch in enumerate(name):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0 and i > 0:
            name = name[:i]
            break
    return name.replace("[abi:cxx11]", "")


def short_object(path):
    """libzelvor.so -> zelvor, libc.so.6 -> c, bench_e2e -> bench_e2e."""
    base = re.sub(r"\.so(\.[0-9.]+)?$", "", os.path.basename(path))
    return base[3:] if base.startswith("lib") and len(base) > 3 else base


def fmt(n):
    return f"{n:,.0f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="bench_e2e of the build to measure")
    ap.add_argument("--label", default="driver", help="column of that build's driver")
    ap.add_argument("--baseline", help="bench_e2e of a second build, whose driver is measured beside")
    ap.add_argument("--baseline-label", default="driver (baseline)")
    ap.add_argument("--counts", default="2000,4000", help="the two counts of tag operations")
    ap.add_argument("--rows", help="only these rows, comma-separated (e.g. 'TCP read 125,TCP read 1')")
    ap.add_argument("--top", type=int, default=5, help="functions per row in the breakdown")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "4")),
                    help="series under valgrind at once (the counts do not depend on it)")
    ap.add_argument("--keep", help="keep callgrind's files in this directory")
    args = ap.parse_args()

    counts = [int(c) for c in args.counts.split(",")]
    if len(counts) != 2 or counts[0] <= 0 or counts[1] <= counts[0]:
        sys.exit("instr.py: --counts takes two counts, the second the larger")
    rows = ROWS
    if args.rows:
        wanted = [r.strip() for r in args.rows.split(",")]
        rows = [r for r in ROWS if r[0] in wanted]
        unknown = set(wanted) - {r[0] for r in rows}
        if unknown:
            sys.exit(f"instr.py: no row {', '.join(sorted(unknown))}")

    builds = [("current", args.bench, args.label)]
    if args.baseline:
        builds.insert(0, ("baseline", args.baseline, args.baseline_label))
    columns = [("current", c, c) for c in PEERS] + [(b, "driver", label) for b, _, label in builds]
    bench_of = {b: path for b, path, _ in builds}

    outdir = args.keep or tempfile.mkdtemp(prefix="bench_instr.")
    os.makedirs(outdir, exist_ok=True)
    env = dict(os.environ)
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for row, _ in rows:
            for build, client, _ in columns:
                for n in counts:
                    key = (row, build, client, n)
                    jobs.append((key, pool.submit(run_series, build, bench_of[build], row, client, n, outdir, env)))
        results = {}
        failed = False
        for key, fut in jobs:
            try:
                results[key] = fut.result()
            except Exception as e:  # report every failed series, then stop
                print(f"instr.py: {e}", file=sys.stderr)
                failed = True
    if failed:
        sys.exit(2)
    if not args.keep:
        for f in os.listdir(outdir):
            os.unlink(os.path.join(outdir, f))
        os.rmdir(outdir)

    def per_tx(row, requests, build, client):
        (t0, _), (t1, _) = results[(row, build, client, counts[0])], results[(row, build, client, counts[1])]
        return (t1 - t0) / ((counts[1] - counts[0]) * requests)

    # A series whose longer run cost no more than its shorter one measured nothing.
    broken = [f"{row}, {label}" for row, requests in rows for b, c, label in columns
              if per_tx(row, requests, b, c) <= 0]
    if broken:
        sys.exit("instr.py: no instructions per transaction for " + "; ".join(broken))

    print(f"User-space instructions per transaction (one request and its answer) of the client's whole "
          f"process, under callgrind: the difference of runs of {counts[0]} and {counts[1]} tag operations.")
    print()
    head = ["operation", "requests"] + [label for _, _, label in columns] + [f"{args.label} / libmodbus"]
    print("| " + " | ".join(head) + " |")
    print("|---|---:|" + "---:|" * (len(columns) + 1))
    for row, requests in rows:
        vals = [per_tx(row, requests, b, c) for b, c, _ in columns]
        lm = per_tx(row, requests, "current", "libmodbus")
        cur = per_tx(row, requests, "current", "driver")
        print("| " + " | ".join([row, str(requests)] + [fmt(v) for v in vals] + [f"{cur / lm:.2f}"]) + " |")

    def delta_per_tx(row, requests, build):
        (_, c0), (_, c1) = results[(row, build, "driver", counts[0])], results[(row, build, "driver", counts[1])]
        return {key: (c1.get(key, 0) - c0.get(key, 0)) / ((counts[1] - counts[0]) * requests)
                for key in set(c0) | set(c1)}

    # The driver's process by library: what the value library costs, what the driver itself, what
    # the C and C++ libraries beneath them (system call wrappers, locks, clocks, memcpy).
    groups = [("zelvor", "value library"), ("modbusdrv", "driver"), ("c", "C library"),
              ("stdc++", "C++ library")]
    print()
    print("The driver's instructions per transaction by library (own instructions of its functions):")
    print()
    print("| operation | build | " + " | ".join(name for _, name in groups) + " | rest |")
    print("|---|---|" + "---:|" * (len(groups) + 1))
    for row, requests in rows:
        for build, _, label in builds:
            by = {}
            for (ob, _fn), v in delta_per_tx(row, requests, build).items():
                g = short_object(ob)
                g = g if g in {k for k, _ in groups} else "rest"
                by[g] = by.get(g, 0) + v
            print(f"| {row} | {label} | " + " | ".join(fmt(by.get(k, 0)) for k, _ in groups) +
                  f" | {fmt(by.get('rest', 0))} |")

    for build, _, label in builds:
        print()
        print(f"Top costs of {label} per transaction (own instructions of each function, inlined code "
              f"included; object in brackets):")
        print()
        print("| operation | functions |")
        print("|---|---|")
        for row, requests in rows:
            delta = {}
            for key, d in delta_per_tx(row, requests, build).items():
                fkey = (short_object(key[0]), short_function(key[1]))
                delta[fkey] = delta.get(fkey, 0) + d
            top = sorted(delta.items(), key=lambda kv: -kv[1])[: args.top]
            cells = [f"`{fn}` [{ob}] {fmt(v)}" for (ob, fn), v in top]
            print(f"| {row} | " + ", ".join(cells) + " |")


if __name__ == "__main__":
    main()
