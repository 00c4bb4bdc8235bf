#!/usr/bin/python3
"""Side-by-side yardstick: the frame_bench operations in pandas and in velora, one run.

Times each operation of bench/frame_bench.cpp on the same 1,000,000 prices in pandas and in
one or more frame_bench programs, in interleaved rounds (so that a busy machine weighs on
both sides alike), and prints the medians in ns per point and the ratios pandas / velora.

    /usr/bin/python3 bench/pandas_reference.py --velora now=build/bench/frame_bench \
        [--velora before=/path/to/older/frame_bench] [--rounds 5]

Needs Debian's python3-pandas (pandas 1.5) for the system python. The prices are made here
exactly as frame_bench makes them (std::mt19937_64 seeded 42, libstdc++'s normal
distribution, p *= exp(z)), checked against the known last price. The W-FRI OHLCV resample
runs on 100,000 bars on both sides: pandas' nanosecond dates end in 2262, too soon for a
million weekdays (pandas' dates start in 1800, velora's in 1990; the year does not matter
to the speed). Both sides are timed on CPU time, as Google Benchmark's rate counters are.
"""
import argparse
import json
import math
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

M64 = (1 << 64) - 1


def mt19937_64(seed, count):
    """The first `count` outputs of std::mt19937_64(seed)."""
    n, m = 312, 156
    state = [seed]
    for i in range(1, n):
        prev = state[-1]
        state.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64)
    mt = np.array(state, dtype=np.uint64)
    upper, lower = np.uint64(0xFFFFFFFF80000000), np.uint64(0x7FFFFFFF)
    matrix, one, zero = np.uint64(0xB5026F5AA96619E9), np.uint64(1), np.uint64(0)
    out = np.empty(-(-count // n) * n, dtype=np.uint64)
    for block in range(len(out) // n):
        new = mt.copy()

        def twist(lo, hi, nxt, far):
            y = (new[lo:hi] & upper) | (nxt & lower)
            new[lo:hi] = far ^ (y >> one) ^ np.where((y & one) != 0, matrix, zero)

        twist(0, m, mt[1:m + 1], mt[m:n])  # the state's second half is still the old one
        twist(m, n - 1, mt[m + 1:n], new[0:n - 1 - m])
        twist(n - 1, n, new[0:1], new[m - 1:m])
        mt = new
        y = mt.copy()
        y ^= (y >> np.uint64(29)) & np.uint64(0x5555555555555555)
        y ^= (y << np.uint64(17)) & np.uint64(0x71D67FFFEDA60000)
        y ^= (y << np.uint64(37)) & np.uint64(0xFFF7EEE000000000)
        y ^= y >> np.uint64(43)
        out[block * n:(block + 1) * n] = y
    return out[:count]


def prices(n):
    """frame_bench's prices(n): p = 100, p *= exp(z) with z ~ N(0, 0.01) by the polar method."""
    draws = 2 * n + 1024
    while True:
        u = mt19937_64(42, draws).astype(np.float64) / 18446744073709551616.0
        x, y = 2.0 * u[0::2] - 1.0, 2.0 * u[1::2] - 1.0
        r2 = x * x + y * y
        keep = (r2 <= 1.0) & (r2 != 0.0)
        if 2 * np.count_nonzero(keep) >= n:
            break
        draws *= 2
    pairs = (n + 1) // 2
    x, y, r2 = x[keep][:pairs], y[keep][:pairs], r2[keep][:pairs]
    # The C library's log and exp, one value at a time (numpy's own may differ in the last bit).
    mult = np.sqrt(-2.0 * np.array([math.log(v) for v in r2]) / r2)
    z = np.empty(2 * pairs)
    z[0::2], z[1::2] = y * mult, x * mult  # the pair's second value is the saved one
    z = z[:n] * 0.01 + 0.0
    growth = np.array([math.exp(v) for v in z])
    return np.multiply.accumulate(np.concatenate(([100.0], growth)))[1:]


def weekly_bars(n):
    calendar = np.datetime64("1800-01-01") + np.arange(n * 7 // 5 + 7)
    weekdays = calendar[((calendar.astype("int64") + 3) % 7) < 5][:n]  # 1970-01-01 was a Thursday
    days = pd.DatetimeIndex(weekdays.astype("datetime64[ns]"))
    close = prices(n)
    return pd.DataFrame({"open": close * 0.999, "high": close * 1.01, "low": close * 0.99,
                         "close": close, "volume": np.full(n, 1000.0)}, index=days)


OHLCV = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}

# (name in frame_bench, points, pandas operation on the input)
OPERATIONS = [
    ("RollingMean20", 1_000_000, lambda s: s.rolling(20).mean()),
    ("RollingStd20", 1_000_000, lambda s: s.rolling(20).std()),
    ("RollingMax250", 1_000_000, lambda s: s.rolling(250).max()),
    ("RollingRank250", 1_000_000, lambda s: s.rolling(250).rank(pct=True)),
    ("RollingQuantile20", 1_000_000, lambda s: s.rolling(20).quantile(0.8)),
    ("EwmSpan20", 1_000_000, lambda s: s.ewm(span=20, adjust=False).mean()),
    ("PctChange", 1_000_000, lambda s: s.pct_change()),
    ("Rank", 1_000_000, lambda s: s.rank(pct=True)),
    ("WeeklyOhlcv", 100_000, lambda df: df.resample("W-FRI").agg(OHLCV)),
]


def pandas_ns(op, data, points):
    start = time.thread_time()
    op(data)
    return (time.thread_time() - start) * 1e9 / points


def velora_ns(command, name, points):
    out = subprocess.run(
        command + [f"--benchmark_filter=^BM_{name}/{points}$", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if len(runs) != 1:
        sys.exit(f"{command[0]}: no single run of BM_{name}/{points}")
    return runs[0]["per_point"] * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velora", action="append", required=True, metavar="LABEL=PROGRAM",
                        help="a frame_bench program (a command with arguments, space-separated)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", help="operations to time, comma-separated")
    args = parser.parse_args()
    programs = [(label, command.split()) for label, command in (v.split("=", 1) for v in args.velora)]
    ops = [o for o in OPERATIONS if not args.only or o[0] in args.only.split(",")]

    series = pd.Series(prices(1_000_000))
    if series.iloc[-1].hex() != "0x1.9d144b55c2eaap+29":
        sys.exit("the prices differ from frame_bench's; not comparable")
    inputs = {1_000_000: series, 100_000: weekly_bars(100_000)}

    times = {(name, side): [] for name, _, _ in ops for side in ["pandas"] + [p[0] for p in programs]}
    for r in range(args.rounds):
        for name, points, op in ops:
            for label, command in programs:
                times[(name, label)].append(velora_ns(command, name, points))
            times[(name, "pandas")].append(pandas_ns(op, inputs[points], points))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

    labels = [p[0] for p in programs]
    head = f"{'operation':<20}{'points':>10}{'pandas':>10}" + "".join(f"{l:>10}{'ratio':>8}" for l in labels)
    print(f"medians of {args.rounds} interleaved rounds, ns per point; ratio = pandas / velora")
    print(head)
    for name, points, _ in ops:
        pd_ns = statistics.median(times[(name, "pandas")])
        row = f"{name:<20}{points:>10}{pd_ns:>10.1f}"
        for label in labels:
            v = statistics.median(times[(name, label)])
            row += f"{v:>10.2f}{pd_ns / v:>7.1f}x"
        print(row)


if __name__ == "__main__":
    main()
