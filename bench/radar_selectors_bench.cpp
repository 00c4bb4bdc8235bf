// Each selector family over 10,000 radar records, beside the plain loop a user would write
// against the record's typed fields (test, collect pointers, stable sort, cut). The ratio of
// the two is the price of reading fields by name, which lets one selector serve records and
// result maps alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "velora/core/value.hpp"
#include "velora/radar_selectors/anomaly.hpp"
#include "velora/radar_selectors/entry.hpp"
#include "velora/radar_selectors/oversold.hpp"
#include "velora/radar_selectors/watchlist_risk.hpp"
#include "velora/setup_radar.hpp"

namespace rs = velora::radar_selectors;
using velora::setup_radar::SetupRadarItem;

namespace {

// Record count, also used as the items processed per iteration.
constexpr std::size_t kItems = 10000;

// The fixed seed makes the records, and so the hit counts, the same on every run; the category
// fields cycle by index, and the rest come from u.
std::vector<SetupRadarItem> make_records() {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const char* tiers[] = {"L1", "L2", "L3"};
  const char* quadrants[] = {"LEADING", "WEAKENING", "LAGGING", "RECOVERING", "UNKNOWN"};
  const char* stages[] = {"NONE", "OVERSOLD_ALERT", "WAITING_DAILY", "TRIGGERED"};
  const char* codes[] = {"NONE", "BREAKOUT_EXPANSION", "STOPPING_VOLUME", "CHURNING_STAGNATION", "VOLUME_DRY_UP"};
  std::vector<SetupRadarItem> out;
  out.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    // Symbols 510000 + i are all distinct.
    SetupRadarItem r(std::to_string(510000 + i), "");
    // Every third record is US.
    r.market = i % 3 == 0 ? "US" : "CN";
    r.tech_score = u(rng) * 10.0 - 2.0;
    r.priority_score = u(rng) * 12.0;
    // This draw comes from the same stream as the values after it, so adding or reordering draws
    // shifts every later field and changes the hit counts; about 20% of tiers stay empty, and the
    // rest cycle L1, L2, L3 by index.
    r.signal_tier = u(rng) < 0.2 ? std::optional<std::string>() : std::optional<std::string>(tiers[i % 3]);
    r.quadrant = quadrants[i % 5];
    r.rs_percentile = u(rng) * 100.0;
    r.vol_ratio = 0.5 + u(rng) * 2.0;
    r.change_pct = u(rng) * 10.0 - 5.0;
    // Range is -0.05 up to 0.07.
    r.dist_to_ema20 = u(rng) * 0.12 - 0.05;
    r.is_risk = u(rng) < 0.2;
    r.has_sell_signal = u(rng) < 0.15;
    r.is_stale = u(rng) < 0.1;
    r.is_chasing = u(rng) < 0.1;
    r.is_pullback = u(rng) < 0.15;
    r.has_buy_signal = u(rng) < 0.3;
    r.oversold_status = stages[i % 4];
    r.oversold_bottom_score = u(rng) * 10.0;
    // Drawdowns run from 0 down to -0.5, so the oversold sort's absolute value ranks deeper falls
    // first.
    r.oversold_drawdown = -u(rng) * 0.5;
    r.oversold_rebound_from_low = u(rng) * 0.3;
    r.vol_anomaly_type = codes[i % 5];
    r.vol_zscore = u(rng) * 6.0 - 3.0;
    r.range_atr_ratio = 0.5 + u(rng) * 1.5;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SetupRadarItem>& records() {
  // Built on the first call to run_selector, before the timed loop, and shared by every benchmark.
  static std::vector<SetupRadarItem> r = make_records();
  return r;
}

template <class Select>
void run_selector(benchmark::State& state, Select select) {
  // The selector is timed on the same 10,000 records each iteration; the last result's size is
  // kept as the hits counter, so the selector and its plain twin can be checked for matching
  // counts.
  auto& items = records();
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = select(items);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
  state.counters["hits"] = static_cast<double>(n);
}

// The plain form: typed tests, pointers collected, a stable sort on keys read in the comparator.
template <class Keep, class Before>
std::vector<const SetupRadarItem*> plain(const std::vector<SetupRadarItem>& items, Keep keep, Before before) {
  // Pointers into items stay valid only while the records vector is not changed.
  std::vector<const SetupRadarItem*> hits;
  for (const auto& r : items)
    if (keep(r)) hits.push_back(&r);
  // A stable sort keeps record order among items that tie on every key.
  std::stable_sort(hits.begin(), hits.end(), [&](const auto* a, const auto* b) { return before(*a, *b); });
  return hits;
}

// ---- anomaly ------------------------------------------------------------------------------

void BM_Breakouts(benchmark::State& s) {
  run_selector(s, [](auto& items) { return rs::anomaly::select_breakout_anomalies(items); });
}
void BM_BreakoutsPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items,
        [](const SetupRadarItem& r) {
          // Written as !(z < 1.5) rather than z >= 1.5, so a NaN z-score passes here.
          return !r.is_risk && r.vol_anomaly_type == "BREAKOUT_EXPANSION" && !(r.vol_zscore < 1.5);
        },
        [](const SetupRadarItem& a, const SetupRadarItem& b) {
          // Descending by z-score, then by range over ATR, then by tech score.
          if (a.vol_zscore != b.vol_zscore) return a.vol_zscore > b.vol_zscore;
          if (a.range_atr_ratio != b.range_atr_ratio) return a.range_atr_ratio > b.range_atr_ratio;
          return a.tech_score > b.tech_score;
        });
  });
}

// ---- watch and risk -----------------------------------------------------------------------

void BM_HighQualitySetups(benchmark::State& s) {
  run_selector(s, [](auto& items) { return rs::watchlist_risk::get_high_quality_setups(items); });
}
void BM_HighQualitySetupsPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items,
        [](const SetupRadarItem& r) {
          // signal_tier is a std::optional, and an empty one compares unequal to "L1" and "L2", so
          // records with no tier fail.
          return (r.signal_tier == "L1" || r.signal_tier == "L2") &&
                 (r.quadrant == "LEADING" || r.quadrant == "RECOVERING") && r.tech_score >= 4.5 && !r.is_risk &&
                 !r.is_stale && !r.is_chasing;
        },
        [](const SetupRadarItem& a, const SetupRadarItem& b) {
          // Highest priority first, with tech score breaking ties.
          if (a.priority_score != b.priority_score) return a.priority_score > b.priority_score;
          return a.tech_score > b.tech_score;
        });
  });
}

void BM_VolumeSurges(benchmark::State& s) {
  run_selector(s, [](auto& items) { return rs::watchlist_risk::get_volume_surges(items); });
}
void BM_VolumeSurgesPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items, [](const SetupRadarItem& r) { return r.vol_ratio >= 1.5; },
        [](const SetupRadarItem& a, const SetupRadarItem& b) {
          if (a.vol_ratio != b.vol_ratio) return a.vol_ratio > b.vol_ratio;
          // Among equal ratios, the larger absolute move comes first.
          return std::fabs(a.change_pct) > std::fabs(b.change_pct);
        });
  });
}

void BM_BreakdownRisks(benchmark::State& s) {
  run_selector(s, [](auto& items) { return rs::watchlist_risk::get_breakdown_risks(items); });
}
void BM_BreakdownRisksPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items,
        [](const SetupRadarItem& r) {
          // Records flagged neither risk nor sell leave at once.
          if (!r.is_risk && !r.has_sell_signal) return false;
          const bool failed = r.curr_state == "结构失效" || r.curr_state == "FAILED" || r.curr_state == "BOTTOM_FAILED" ||
                              r.risk_reason.find("结构失效") != std::string::npos;
          // A record is kept when its structure failed, or when it lacks a solid oversold base
          // (TRIGGERED or WAITING_DAILY with bottom score at least 5).
          return failed || !((r.oversold_status == "TRIGGERED" || r.oversold_status == "WAITING_DAILY") &&
                             r.oversold_bottom_score >= 5.0);
        },
        [](const SetupRadarItem& a, const SetupRadarItem& b) { return a.tech_score < b.tech_score; });
  });
}

// ---- oversold -----------------------------------------------------------------------------

void BM_OversoldStabilized(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    // Bottom scores are drawn from 0 to 10, so with a minimum of 0.0 every TRIGGERED record (i % 4
    // == 3, 2,500 of them) passes the score test and only the stale and chasing flags filter.
    return rs::oversold::get_high_quality_oversold_stabilized(items, {.min_bottom_score = 0.0});
  });
}
void BM_OversoldStabilizedPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items,
        [](const SetupRadarItem& r) {
          return r.oversold_status == "TRIGGERED" && r.oversold_bottom_score >= 0.0 && !r.is_stale && !r.is_chasing;
        },
        [](const SetupRadarItem& a, const SetupRadarItem& b) {
          // Ordered by bottom score, then tech score, then depth of drawdown, all descending.
          if (a.oversold_bottom_score != b.oversold_bottom_score) return a.oversold_bottom_score > b.oversold_bottom_score;
          if (a.tech_score != b.tech_score) return a.tech_score > b.tech_score;
          return std::fabs(a.oversold_drawdown) > std::fabs(b.oversold_drawdown);
        });
  });
}

// ---- entry --------------------------------------------------------------------------------

void BM_LaunchBreakouts(benchmark::State& s) {
  run_selector(s, [](auto& items) { return rs::entry::get_launch_breakouts(items); });
}
void BM_LaunchBreakoutsPlain(benchmark::State& s) {
  run_selector(s, [](auto& items) {
    return plain(
        items,
        [](const SetupRadarItem& r) {
          // Only every third record has L3 by index, and some of those have an empty tier, so the
          // buy, risk, stale and chasing flags cut a small set.
          return r.signal_tier == "L3" && r.has_buy_signal && !r.is_risk && !r.is_stale && !r.is_chasing;
        },
        [](const SetupRadarItem& a, const SetupRadarItem& b) {
          if (a.priority_score != b.priority_score) return a.priority_score > b.priority_score;
          return a.tech_score > b.tech_score;
        });
  });
}

// The actionable selection reads some twenty fields per item and copies the chosen records.
void BM_TopActionable(benchmark::State& s) {
  // Only the top 50 are kept, so hits is at most 50.
  run_selector(s, [](auto& items) { return rs::entry::select_top_actionable_opportunities(items, {.top_n = 50}); });
}

}  // namespace

// Each selector is registered beside its plain form, so the ratio reads off adjacent rows.
BENCHMARK(BM_Breakouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BreakoutsPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HighQualitySetups)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HighQualitySetupsPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeSurges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VolumeSurgesPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BreakdownRisks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BreakdownRisksPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OversoldStabilized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OversoldStabilizedPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaunchBreakouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaunchBreakoutsPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopActionable)->Unit(benchmark::kMicrosecond);
