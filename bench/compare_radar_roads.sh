#!/usr/bin/env bash
# The radar's roads against the yardstick, this tree beside another (e.g. the previous main):
# builds this tree's radar benchmark sources against the other tree's headers and built
# library, runs both programs in one run, and prints each road as a ratio to the yardstick
# of its own program (CPU time for the single-threaded roads, wall time for the scans; the
# least of the repetitions).
#   bench/compare_radar_roads.sh OTHER_TREE OTHER_BUILD [THIS_BUILD]
# VELORA_CN_BARS names a folder of A-share daily bars (see bench/radar_yardstick.hpp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
other_tree=$(cd "$1" && pwd)
other_build=$(cd "$2" && pwd)
this_build=$(cd "${3:-$here/build}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for prog in radar_bench radar_eventstudy_bench; do
  c++ -O3 -DNDEBUG -std=c++20 -ffp-contract=off -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL \
    -DSPDLOG_SHARED_LIB -DVELORA_SOURCE_DIR=\"$here\" -I"$other_tree" -I"$other_tree/ta/include" \
    "$here/bench/$prog.cpp" -o "$out/$prog.other" \
    -Wl,-rpath,"$other_build/velora:$other_build/qfeed:$other_build/velora/core:$other_build/ta" \
    "$other_build/velora/libvelora.so" "$other_build/qfeed/libqfeed.so" "$other_build/velora/core/libvelora_core.so" \
    "$other_build/ta/libvelora_ta.so" -lbenchmark_main -lbenchmark -lspdlog -lfmt -lpthread
done

filter_radar='Yardstick|BM_CnEvaluate510300|BM_CnScan'
filter_replay='Yardstick|BM_CnReplay510300'
run() {  # program, filter, label, round
  "$1" --benchmark_filter="$2" --benchmark_repetitions="${REPS:-3}" \
    --benchmark_format=json >"$out/$3.$4.json" 2>/dev/null
}
# The two sides take turns, ROUNDS times; each figure is the least of all its repetitions, the
# one least disturbed by whatever else runs on the machine.
for round in $(seq "${ROUNDS:-2}"); do
  run "$out/radar_bench.other" "$filter_radar" radar.other "$round"
  run "$this_build/bench/radar_bench" "$filter_radar" radar.this "$round"
  run "$out/radar_eventstudy_bench.other" "$filter_replay" replay.other "$round"
  run "$this_build/bench/radar_eventstudy_bench" "$filter_replay" replay.this "$round"
done

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
def least(label):
    best = {}
    for f in sorted(os.listdir(out)):
        if not (f.startswith(label + ".") and f.endswith(".json")):
            continue
        for b in json.load(open(os.path.join(out, f)))["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = b["run_name"]
            if name not in best:
                best[name] = dict(b)
            else:
                for key in ("real_time", "cpu_time"):
                    best[name][key] = min(best[name][key], b[key])
    return best
rows = []
for prog in ("radar", "replay"):
    for side in ("other", "this"):
        m = least(prog + "." + side)
        y = next(b for n, b in m.items() if "Yardstick" in n)
        for name, b in m.items():
            if "Yardstick" in name:
                continue
            key = "real_time" if "Scan" in name else "cpu_time"
            rows.append((name, side, b[key], y["cpu_time"], b[key] / y["cpu_time"]))
print(f"{'road':45} {'tree':6} {'ms':>10} {'yardstick ms':>13} {'ratio':>9}")
for name, side, t, y, r in sorted(rows, key=lambda r: (r[0], r[1])):
    print(f"{name:45} {side:6} {t:10.3f} {y:13.3f} {r:9.3f}")
scans = {(n, s): t for n, s, t, _, _ in rows if "CnScan" in n}
for side in ("other", "this"):
    one = [t for (n, s), t in scans.items() if s == side and "/1/" in n + "/"]
    every = [t for (n, s), t in scans.items() if s == side and "/0/" in n + "/"]
    if one and every:
        print(f"scan speed-up, every core over one worker ({side}): {one[0] / every[0]:.2f}x on {os.cpu_count()} cores")
PY
