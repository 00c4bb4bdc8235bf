#!/usr/bin/python3
"""Side by side: the roads of bench/road_bench.cpp at 1x, 4x and 16x of ten years of daily
bars, for one or more road_bench programs, in interleaved rounds.

    /usr/bin/python3 bench/road_rounds.py --road_bench now=build/bench/road_bench \
        [--road_bench before=/path/to/older/road_bench] [--rounds 5] [--only weekly_tide,adaptrend]

Every (program, road, size) runs in a process of its own (a fresh heap: glibc raises its trim
threshold to the largest mmapped block freed so far, so one road would change the next one's
figures), in a shuffled order per round, so that a busy machine weighs on all alike. Prints
the medians of the CPU time per call, the ratios 4x/1x and 16x/4x (linear is 4) and the minor
page faults per call (the fresh pages that make a road grow faster than its rows).
"""
import argparse
import csv
import io
import random
import statistics
import subprocess

ROADS = ["weekly_tide", "basis_right_side", "basis_right_side_series", "adaptrend", "us_regime_series"]
SIZES = [1, 4, 16]


def run(program, road, size):
    out = subprocess.run(
        [program, f"--benchmark_filter=^BM_{road}/{size}$", "--benchmark_min_time=0.3",
         "--benchmark_format=csv"],
        capture_output=True, text=True, check=True).stdout
    rows = [r for r in csv.reader(io.StringIO(out)) if r and r[0].startswith("BM_")]
    header = next(r for r in csv.reader(io.StringIO(out)) if r and r[0] == "name")
    row = rows[0]
    return float(row[header.index("cpu_time")]), float(row[header.index("faults")])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--road_bench", action="append", required=True, metavar="LABEL=PROGRAM")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", help="roads to time, comma-separated")
    args = parser.parse_args()
    programs = [p.split("=", 1) for p in args.road_bench]
    roads = args.only.split(",") if args.only else ROADS
    jobs = [(label, path, road, size) for label, path in programs for road in roads for size in SIZES]
    times = {j: [] for j in jobs}
    faults = {j: [] for j in jobs}
    rng = random.Random(1)
    for r in range(args.rounds):
        order = jobs[:]
        rng.shuffle(order)
        for j in order:
            t, f = run(j[1], j[2], j[3])
            times[j].append(t)
            faults[j].append(f)
        print(f"round {r + 1} of {args.rounds} done", flush=True)
    print(f"medians of {args.rounds} interleaved rounds; us per call (CPU), ratios of sizes, page faults per call")
    print(f"{'road':26}{'program':>9}{'1x':>10}{'4x':>10}{'16x':>10}{'4x/1x':>8}{'16x/4x':>8}   faults 1x/4x/16x")
    for road in roads:
        for label, path in programs:
            t = [statistics.median(times[(label, path, road, s)]) for s in SIZES]
            f = [statistics.median(faults[(label, path, road, s)]) for s in SIZES]
            print(f"{road:26}{label:>9}{t[0]:10.0f}{t[1]:10.0f}{t[2]:10.0f}{t[1] / t[0]:8.1f}{t[2] / t[1]:8.1f}"
                  f"   {f[0]:.0f}/{f[1]:.0f}/{f[2]:.0f}")


if __name__ == "__main__":
    main()
