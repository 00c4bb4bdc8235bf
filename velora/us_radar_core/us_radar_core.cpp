// Scoring of one US ETF at its last bar and the pool percentiles, shared by the daily and
// the weekly radar.
#include "velora/us_radar_core.hpp"
#include "velora/us_radar_core/internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/us_weekly_playbook/rotation_internal.hpp"

namespace velora::us_radar_core {

// Maps a state to its name by declaration position, so this array must stay in the enum's order.
std::string_view to_string(USRadarState state) {
  static constexpr std::array<std::string_view, 5> names = {"SUPER_TREND", "MOMENTUM_LEADER", "PULLBACK_BUY",
                                                            "DEFENSIVE_HOLD", "LAGGING"};
  return names[static_cast<std::size_t>(state)];
}

namespace {

// A lower bound on the divisors of the 1-bar and 5-bar percent changes, so a zero or negative
// earlier close never divides by zero.
constexpr double kFloor = 0.000001;

// Replaces a NaN indicator value (for example one still in its warm-up at the last bar) with the
// given fallback.
double or_else(double v, double fallback) { return std::isnan(v) ? fallback : v; }

// The price columns of a table whose rows are in date order: its own columns when they are
// doubles already (no copy), else their numbers kept in storage.
struct Bars {
  // Each span views either the frame's own column, so the frame must outlive the Bars, or the
  // matching storage vector.
  std::span<const double> close, high, low, open, volume;
  std::array<std::vector<double>, 5> storage;
};

// A column already stored as doubles is viewed in place; any other type is converted into `store`
// and the view points there.
std::span<const double> double_column(const Frame& df, std::string_view name, std::vector<double>& store) {
  if (df.column_type(name) == ColumnType::Double) return df.values(name);  // KeyError when absent
  store = numeric_values(df, name);
  return store;
}

// Storage slots follow the column order close, high, low, open, volume.
Bars price_columns(const Frame& df) {
  Bars b;
  b.close = double_column(df, "close", b.storage[0]);
  b.high = double_column(df, "high", b.storage[1]);
  b.low = double_column(df, "low", b.storage[2]);
  b.open = double_column(df, "open", b.storage[3]);
  b.volume = double_column(df, "volume", b.storage[4]);
  return b;
}

// Callers pass non-empty columns; score_item reaches this only with at least P.min_rows rows.
double last_of(std::span<const double> x) { return x[x.size() - 1]; }

// Last-bar values of the averages, ATR, ADX and efficiency ratio, before their fallbacks.
struct Indicators {
  double ema_fast, sma_mid, sma_long, atr, adx, er;
};

// One scratch buffer is reused for each indicator because only its last value is kept. ATR and ADX
// use 14 bars, and the efficiency ratio is the last value of the second series from calculate_kama
// with 10.
Indicators last_indicators(const RadarParams& P, const Bars& b) {
  std::vector<double> scratch(b.close.size());
  Indicators out{};
  ta::EMA(b.close, P.fast_ema, scratch);
  out.ema_fast = scratch.back();
  ta::SMA(b.close, P.mid_sma, scratch);
  out.sma_mid = scratch.back();
  ta::SMA(b.close, P.long_sma, scratch);
  out.sma_long = scratch.back();
  ta::ATR(b.high, b.low, b.close, 14, scratch);
  out.atr = scratch.back();
  out.adx = ta::ADX(b.high, b.low, b.close, 14).back();
  out.er = us_weekly_playbook::calculate_kama(b.close, 10).second.back();
  return out;
}

// Mean of the `window` volumes before the last bar; a mean that is not above 0 (NaN
// included) falls back to the last volume; the base is at least 1.
double volume_base(std::span<const double> v, std::size_t window) {
  // Example: window 20 with n rows sums v[n-21] to v[n-2]. This needs n > window, which min_rows
  // ensures (200 > 20 daily, 25 > 4 weekly). If all those volumes are 0, the base becomes max(last
  // volume, 1).
  const std::size_t n = v.size();
  double sum = 0.0;
  for (std::size_t i = n - 1 - window; i < n - 1; ++i) sum += v[i];
  double base = sum / static_cast<double>(window);
  if (!(base > 0.0)) base = std::max(v[n - 1], 1.0);
  return std::max(base, 1.0);
}

// Where the last close-to-benchmark ratio stands in its range (60 bars), and the slope of
// its 5-bar EMA over 10 bars (0.0 when undefined): the rotation's own step.
struct RelativeStrength {
  double pct;
  double slope;
};

// rs_position with 5, 10 and 60 bars fills the ratio series into `rs` and returns the range
// position and the slope at the last bar.
RelativeStrength relative_strength(std::span<const double> close, const std::vector<double>& bench) {
  std::vector<double> rs;
  const auto at = us_weekly_playbook::detail::rs_position(close, bench, 5, 10, 60, rs);
  return {at.pct, at.slope};
}

// The quadrant is classified with the rotation module's own rule, so the radar and the rotation
// agree.
Quadrant quadrant_of(const RelativeStrength& rs) {
  return us_weekly_playbook::detail::quadrant_of<Quadrant>(rs.pct, rs.slope);
}

// The last bar and the fallback-filled indicator values every rule reads.
struct LastBar {
  double c, h, l, o, v, prev_c, c_5d;
  double ema, sma_mid, sma_long, atr, adx, er;
  bool long_defined;  // the long average had a value at the last bar
};

// A null snapshot never counts as defensive.
bool is_defensive_regime(const us_regime::USRegimeSnapshot* s) {
  return s && (s->regime == us_regime::USMarketRegime::RISK_OFF || s->regime == us_regime::USMarketRegime::VOL_PANIC);
}

// A null snapshot scores 0.5, RISK_ON 1.0 and VOL_PANIC 0.0; every other regime, RISK_OFF
// included, scores 0.2.
double macro_score(const us_regime::USRegimeSnapshot* s) {
  if (!s) return 0.5;
  switch (s->regime) {
    case us_regime::USMarketRegime::RISK_ON: return 1.0;
    case us_regime::USMarketRegime::VOL_PANIC: return 0.0;
    default: return 0.2;
  }
}

struct StateChoice {
  USRadarState state;
  std::string_view action;
};

// Rules are tried in order and the first that holds wins, so a defensive ticker never reaches the
// score-based states.
StateChoice choose_state(const RadarParams& P, std::string_view symbol, const LastBar& x, double composite,
                         bool bull, bool near_support, double pullback, Quadrant quadrant, double rank_percentile,
                         const us_regime::USRegimeSnapshot* snapshot) {
  // Upper-cased so that "tlt" matches the upper-case defensive set.
  const std::string upper = text::upper(symbol);
  if (DEFENSIVE_ETF_SYMBOLS.contains(upper)) {
    if (is_defensive_regime(snapshot)) return {USRadarState::DEFENSIVE_HOLD, "宏观避险/固收配置标的，处于防守保护区间"};
    // SHY and BIL are never LAGGING; the other defensive tickers lag when the close is below the
    // mid average or at or below the long one.
    const bool cash_like = upper == "SHY" || upper == "BIL";
    if (!cash_like && (x.c < x.sma_mid || x.c <= x.sma_long)) return {USRadarState::LAGGING, P.defensive_break};
    return {USRadarState::DEFENSIVE_HOLD, "宏观避险/固收配置标的，处于防守保护区间"};
  }
  // The composite compared here is already rounded to two decimals.
  if (composite >= 8.0 && bull) return {USRadarState::SUPER_TREND, P.super_trend};
  if (quadrant == Quadrant::LEADING && rank_percentile >= 75)
    return {USRadarState::MOMENTUM_LEADER, "截面动量领跑行业，相对强度极高，积极进攻配置"};
  if (x.c > x.sma_long && near_support && pullback >= 1.5)
    return {USRadarState::PULLBACK_BUY, "强势均线支撑位缩量回踩企稳，盈亏比极佳的低吸买点"};
  // Both fall-through cases are LAGGING; only the action text tells a break-down apart from
  // consolidation.
  if (composite < 4.8 || x.c <= x.sma_long) return {USRadarState::LAGGING, "动量走弱或破位下行，建议减仓规避"};
  return {USRadarState::LAGGING, "震荡蓄势中，观察能否重回均线上方"};
}

}  // namespace

// DatedBars checks and dates the benchmark. read_pool_tables either leaves pool_ on the caller's
// pool or points it at the dated copy stored in dated_pool_.
PoolTables::PoolTables(const RadarParams& P, const RotationPool& pool, const Frame& benchmark_df, const Frame* cash_df)
    : benchmark_(benchmark_df, "benchmark_df") {
  pool_ = &read_pool_tables(pool, dated_pool_, [&](const std::string& ticker, const SharedTable& table) {
    // Only the members long enough to be scored are checked; the rest are dated for the
    // steps that read them.
    if (!table || table->rows() < P.min_rows) return dated_table(table);
    // Errors from the checks name the ticker, for example "bars of SPY".
    SharedTable dated = checked_bars(table, "bars of " + ticker);
    require_dates(*dated, "bars of " + ticker);
    return dated;
  });
  // cash_ stays null without a cash table; otherwise it points at the cash table, or at a dated
  // copy kept in cash_storage_.
  if (cash_df) cash_ = &dated_table(*cash_df, cash_storage_);
}

std::optional<Score> evaluate_item(const RadarParams& P, std::string_view symbol, const Frame& df,
                                   const Frame& benchmark_df, const us_regime::USRegimeSnapshot* macro_snapshot,
                                   double rank_percentile) {
  // Short tables and an empty benchmark return before any dating or sorting, so they raise no
  // reading errors.
  if (df.rows() < P.min_rows || benchmark_df.empty()) return std::nullopt;
  const DatedBars benchmark(benchmark_df, "benchmark_df");
  std::optional<Frame> storage;
  // `bars` refers to df itself when it is already dated and ordered, else to a sorted copy held in
  // `storage`.
  const Frame& bars = sorted_dated_bars(df, storage, "df");
  require_dates(bars, "df");
  return score_item(P, symbol, bars, *benchmark, macro_snapshot, rank_percentile);
}

std::optional<Score> score_item(const RadarParams& P, std::string_view symbol, const Frame& df,
                                const Frame& benchmark_df, const us_regime::USRegimeSnapshot* macro_snapshot,
                                double rank_percentile) {
  // Repeated here for callers that come straight from a pool scan and skip evaluate_item.
  if (df.rows() < P.min_rows || benchmark_df.empty()) return std::nullopt;
  const Index& dates = df.index();
  const Bars b = price_columns(df);
  const std::size_t n = b.close.size();
  const Indicators ind = last_indicators(P, b);

  LastBar x{};
  x.c = last_of(b.close);
  x.h = last_of(b.high);
  x.l = last_of(b.low);
  x.o = last_of(b.open);
  x.v = last_of(b.volume);
  // Reading n-2 and n-6 needs at least 6 rows, which min_rows guarantees.
  x.prev_c = b.close[n - 2];
  x.c_5d = b.close[n - 6];
  // Fallbacks for undefined indicators: for example, a close of 200 gives an ATR of 3.0 (1.5%),
  // with ADX 15 and efficiency 0.3.
  x.ema = or_else(ind.ema_fast, x.c);
  x.sma_mid = or_else(ind.sma_mid, x.c);
  x.sma_long = or_else(ind.sma_long, x.c);
  x.atr = or_else(ind.atr, x.c * 0.015);
  x.adx = or_else(ind.adx, 15.0);
  x.er = or_else(ind.er, 0.3);
  // Needed because the long fallback equals the close, and a bull check against it could never
  // hold.
  x.long_defined = !std::isnan(ind.sma_long);

  const double vol_base = volume_base(b.volume, P.volume_base);
  const double prev_base = std::max(x.prev_c, kFloor);
  const double base_5d = std::max(x.c_5d, kFloor);
  // With the long average undefined, sma_mid > sma_long would mean sma_mid > close, which
  // contradicts close > ema > sma_mid; the long_defined escape keeps short histories able to be
  // bull.
  const bool bull = x.c > x.ema && x.ema > x.sma_mid && (x.sma_mid > x.sma_long || !x.long_defined);

  // The benchmark is read as given: its index must hold the table's dates.
  if (!benchmark_df.index().is_time()) return std::nullopt;
  // Per the header, benchmark closes are matched by exact date and carried forward; a date they do
  // not cover stays NaN and yields nullopt below.
  const std::vector<double> bench = us_weekly_playbook::detail::aligned_close(benchmark_df, benchmark_df.index(), dates);
  if (std::any_of(bench.begin(), bench.end(), [](double v) { return std::isnan(v); })) return std::nullopt;

  const RelativeStrength rs = relative_strength(b.close, bench);
  const Quadrant quadrant = quadrant_of(rs);

  // Example: bull (2) plus efficiency 0.5 (1) plus ADX 20 (0.5) gives 3.5.
  double trend = bull ? 2.0 : x.c > x.sma_long ? 1.0 : 0.0;
  trend += x.er > 0.4 ? 1.0 : x.er > 0.25 ? 0.5 : 0.0;
  trend += x.adx > 25 ? 1.0 : x.adx > 18 ? 0.5 : 0.0;
  trend = std::min(trend, 4.0);

  // Example: LEADING (1.5) at percentile 85 (1.5) gives 3.0; RECOVERING (1.0) at percentile 65
  // (1.0) gives 2.0.
  double momentum = quadrant == Quadrant::LEADING      ? 1.5
                    : quadrant == Quadrant::RECOVERING ? 1.0
                    : quadrant == Quadrant::WEAKENING  ? 0.5
                                                       : 0.0;
  momentum += rank_percentile >= 80 ? 1.5 : rank_percentile >= 60 ? 1.0 : rank_percentile >= 40 ? 0.5 : 0.0;
  momentum = std::min(momentum, 3.0);

  // A level is touched when the bar's range, widened by 0.8 ATR, reaches it. Example: level 100
  // and ATR 5 need low <= 104 and high >= 96.
  auto touches = [&](double level) { return x.l <= level + 0.8 * x.atr && x.h >= level - 0.8 * x.atr; };
  const bool near_support = touches(x.ema) || touches(x.sma_mid);
  const double support_term = near_support && x.c > x.sma_long ? 1.0 : 0.0;
  // An up close above the open scores 1.0 near support and 0.5 elsewhere.
  const double reversal_term = x.c >= x.prev_c && x.c > x.o ? (near_support ? 1.0 : 0.5) : 0.0;
  const double pullback = std::min(support_term + reversal_term, 2.0);

  const double macro = macro_score(macro_snapshot);
  const double composite = round_half_even(trend + momentum + pullback + macro, 2);
  const StateChoice choice =
      choose_state(P, symbol, x, composite, bull, near_support, pullback, quadrant, rank_percentile, macro_snapshot);

  // The key support is the fast EMA in a bull order, else the mid average.
  return Score{time::format_date(dates.timestamp(n - 1)),
               round_half_even(x.c, 2),
               round_half_even((x.c - x.prev_c) / prev_base * 100.0, 2),
               round_half_even((x.c - x.c_5d) / base_5d * 100.0, 2),
               round_half_even(x.v / vol_base, 2),
               choice.state,
               composite,
               round_half_even(trend, 2),
               round_half_even(momentum, 2),
               round_half_even(pullback, 2),
               round_half_even(macro, 2),
               quadrant,
               x.c > x.sma_long,
               bull,
               round_half_even(x.er, 2),
               round_half_even(x.adx, 1),
               round_half_even(rs.pct, 1),
               round_half_even(bull ? x.ema : x.sma_mid, 2),
               choice.action};
}

// Example: values 1, 2, 2 and NaN give sorted [1, 2, 2] with n = 4, so 1 maps to 25, each 2 maps
// to 75 and the NaN maps to 0.0.
std::unordered_map<std::string, double> momentum_percentiles(const std::vector<std::pair<std::string, double>>& momenta) {
  std::unordered_map<std::string, double> out;
  if (momenta.empty()) return out;
  std::vector<double> sorted;
  sorted.reserve(momenta.size());
  for (const auto& m : momenta)
    if (!std::isnan(m.second)) sorted.push_back(m.second);
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(momenta.size());
  for (const auto& [ticker, value] : momenta) {
    // upper_bound counts the non-NaN values less than or equal to this one; a later repeat of a
    // ticker overwrites its earlier entry.
    const auto at_or_below = std::upper_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
    out[ticker] = std::isnan(value) ? 0.0 : 100.0 * static_cast<double>(at_or_below) / n;
  }
  return out;
}

}  // namespace velora::us_radar_core
