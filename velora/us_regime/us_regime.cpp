#include "velora/us_regime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/time.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_mood/internal.hpp"

namespace velora::us_regime {

namespace {

constexpr std::array<std::string_view, 4> kRegimeNames{"RISK_ON", "RISK_OFF", "VOL_PANIC", "INSUFFICIENT_DATA"};

// Guards a ratio's base against zero and negative prices; a missing base stays missing.
constexpr double kMinBase = 0.000001;

double safe_base(double base) { return std::isnan(base) ? base : std::max(base, kMinBase); }

// The two scales of the regime gate.
struct Scale {
  std::size_t min_rows;
  std::size_t sma_window;
  std::size_t lookback;      // momentum look-back in bars
  double year_fraction;      // of the risk-free rate compounded over the look-back
  const char* short_message;
  const char* benchmark_name;  // the tables as the messages name them
  const char* cash_name;
};

constexpr Scale kDaily{50, 200, 210, 10.0 / 12.0, "SPY 行情数据不足，无法计算宏观状态序列", "spy_df", "cash_df"};
constexpr Scale kWeekly{10, 40, 43, 43.0 / 52.0, "SPY 周线行情数据不足，无法计算周线宏观状态序列", "spy_df_w",
                        "cash_df_w"};

// The benchmark on its dates (as core reads them) in ascending order: the caller's table
// itself when it already is, else one copy. A row without a date or a date given twice is
// refused, not sorted in; a table without dates has none to sort by.
const Frame& sorted_benchmark(const Frame& df, std::string_view what, std::optional<Frame>& storage) {
  const Frame& sorted = sorted_dated_bars(df, storage, what);
  if (!sorted.index().is_time()) throw_no_dates(what);
  return sorted;
}

// The other table's closes on the benchmark's dates: exact date match, then the last earlier
// aligned value carried forward without limit; one merge pass over both ascending date lists.
// The table comes as its entry read it (checked, dated by its index). All missing when the
// table is absent.
void aligned_close(const Frame* df, const Index& dates, std::string_view what, std::span<double> out) {
  std::fill(out.begin(), out.end(), kNaN);
  if (df == nullptr || df->empty()) return;
  if (!df->index().is_time()) throw_no_dates(what);
  const std::span<const double> close = df->values("close");
  const std::vector<Timestamp>& own = df->index().timestamps();
  const std::vector<Timestamp>& want = dates.timestamps();
  double last = kNaN;
  for (std::size_t i = 0, k = 0; i < want.size(); ++i) {
    while (k < own.size() && own[k] < want[i]) ++k;
    if (k < own.size() && own[k] == want[i] && !std::isnan(close[k])) last = close[k];
    out[i] = last;
  }
}

void check_rate(double rate) {
  if (!std::isfinite(rate) || rate < -1.0)
    throw ValueError("annual_risk_free_rate must be a finite number of at least -1, got " + shortest(rate));
}

void momentum(std::span<const double> x, std::size_t lag, std::span<double> out) {
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = i < lag ? kNaN : (x[i] - x[i - lag]) / safe_base(x[i - lag]);
}

// The rate's return over the look-back, replaced by the cash ETF's own return wherever both
// of its aligned closes exist. Computed in the closes' own array, from the last row back, so
// each row still reads the close one look-back earlier.
void cash_momentum(std::span<double> cash, std::size_t lag, double rate, double years) {
  const double constant = std::pow(1.0 + rate, years) - 1.0;
  for (std::size_t i = cash.size(); i-- > 0;) {
    const bool both = i >= lag && !std::isnan(cash[i]) && !std::isnan(cash[i - lag]);
    cash[i] = both ? (cash[i] - cash[i - lag]) / safe_base(cash[i - lag]) : constant;
  }
}

struct Decision {
  USMarketRegime regime;
  double score;
  double ratio;
};

const std::shared_ptr<const std::vector<std::string>>& regime_texts() {
  static const auto texts = code_texts(kRegimeNames.size(), [](std::size_t code) { return kRegimeNames[code]; });
  return texts;
}

// The gate's three columns, written row by row as the decisions are made.
struct GateColumns {
  std::span<CodedText::Code> regime;
  std::span<double> score, ratio;

  explicit GateColumns(FrameBuilder& table)
      : regime(table.add_coded_text("regime", regime_texts())),
        score(table.add("risk_score")),
        ratio(table.add("suggested_equity_ratio")) {}
  void put(std::size_t i, const Decision& d) {
    regime[i] = static_cast<CodedText::Code>(d.regime);
    score[i] = d.score;
    ratio[i] = d.ratio;
  }
};

// One row of the gate; `panic` is the daily override, `vix` missing on the weekly scale.
Decision decide(double close, double sma, double mom, double cash_mom, bool panic, double vix) {
  if (std::isnan(sma) || std::isnan(mom)) return {USMarketRegime::INSUFFICIENT_DATA, 0.0, 0.0};
  if (panic) return {USMarketRegime::VOL_PANIC, 2.0, 0.0};
  if (close > sma && mom > cash_mom) {
    const double dist = (close - sma) / sma;
    double score = 7.5 + std::min(20.0 * dist, 2.5);
    if (vix > 25.0) score -= 1.0;
    return {USMarketRegime::RISK_ON, round_half_even(std::clamp(score, 7.0, 10.0), 2), 1.0};
  }
  // Negative when the close is above the average but momentum does not beat cash.
  const double dist_below = (sma - close) / sma;
  const double score = 5.5 - std::min(15.0 * dist_below, 2.5);
  return {USMarketRegime::RISK_OFF, round_half_even(std::clamp(score, 3.0, 6.0), 2), 0.2};
}

// The parts both scales share: the sorted benchmark, then its first four columns (closes,
// average, momentum, cash momentum) in the output table, which is taken in one block before
// any working array, so that the allocator keeps it from call to call.
struct Core {
  std::optional<Frame> storage;  // the benchmark's sorted copy, when it needs one
  const Frame* bench = nullptr;
  std::span<const double> close;  // the benchmark's own column
  std::optional<FrameBuilder> table;
  std::span<double> sma, mom, cash_mom;
};

struct ColumnNames {
  const char* sma;
  const char* mom;
  const char* cash_mom;
};

void core(Core& c, const Frame& spy_df, const Frame* cash_df, double rate, const Scale& scale,
          std::size_t doubles, std::size_t coded_texts, const ColumnNames& names) {
  if (spy_df.empty() || spy_df.rows() < scale.min_rows) throw ValueError(scale.short_message);
  check_rate(rate);
  c.bench = &sorted_benchmark(spy_df, scale.benchmark_name, c.storage);
  const DatedBars cash(cash_df, scale.cash_name);
  c.close = c.bench->values("close");
  FrameBuilder& table = c.table.emplace(c.bench->index(), doubles, 0, coded_texts);
  std::ranges::copy(c.close, table.add("close").begin());
  c.sma = table.add(names.sma);
  c.mom = table.add(names.mom);
  c.cash_mom = table.add(names.cash_mom);
  // A missing close leaves only the averages whose window holds it missing.
  std::ranges::copy(ops::rolling_mean(c.close, scale.sma_window, scale.sma_window), c.sma.begin());
  momentum(c.close, scale.lookback, c.mom);
  aligned_close(cash.get(), c.bench->index(), scale.cash_name, c.cash_mom);
  cash_momentum(c.cash_mom, scale.lookback, rate, scale.year_fraction);
}

// An empty temperature is neutral; an infinite one the largest finite value of its sign.
double finite_temperature(double t) {
  if (std::isnan(t)) return 50.0;
  if (std::isinf(t)) return t > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return t;
}

}  // namespace

std::string_view to_string(USMarketRegime regime) { return kRegimeNames.at(static_cast<std::size_t>(regime)); }

USMarketRegime parse_us_market_regime(std::string_view text) {
  for (USMarketRegime r : US_MARKET_REGIMES)
    if (to_string(r) == text) return r;
  throw ValueError("'" + std::string(text) + "' is not a valid USMarketRegime");
}

USRegimeSnapshot::USRegimeSnapshot(std::string date_, USMarketRegime regime_, double spy_close_, double sma200_,
                                   bool is_above_sma200_, double momentum_10m_, double cash_momentum_10m_,
                                   bool is_absolute_momentum_pos_, double rolling_vol_20d_, double drawdown_5d_,
                                   double risk_score_, double suggested_equity_ratio_,
                                   std::vector<std::string> defensive_symbols_, double macro_temperature_,
                                   std::string heat_zone_)
    : date(std::move(date_)),
      regime(regime_),
      spy_close(spy_close_),
      sma200(sma200_),
      is_above_sma200(is_above_sma200_),
      momentum_10m(momentum_10m_),
      cash_momentum_10m(cash_momentum_10m_),
      is_absolute_momentum_pos(is_absolute_momentum_pos_),
      rolling_vol_20d(rolling_vol_20d_),
      drawdown_5d(drawdown_5d_),
      risk_score(risk_score_),
      suggested_equity_ratio(suggested_equity_ratio_),
      defensive_symbols(std::move(defensive_symbols_)),
      macro_temperature(macro_temperature_),
      heat_zone(std::move(heat_zone_)) {}

Frame compute_us_regime_series(const Frame& spy_df, const Frame* cash_df, const Frame* vix_df,
                               double annual_risk_free_rate) {
  Core c;
  core(c, spy_df, cash_df, annual_risk_free_rate, kDaily, 10, 2, {"sma200", "mom_10m", "cash_mom_10m"});
  const DatedBars vix_bars(vix_df, "vix_df");
  FrameBuilder& table = *c.table;
  const std::size_t n = c.close.size();
  const Index& dates = c.bench->index();

  // The drawdown from the 5-bar high.
  const std::span<double> dd5 = table.add("drawdown_5d");
  {
    const std::vector<double> high = ops::rolling_max(c.close, 5, 5);
    for (std::size_t i = 0; i < n; ++i) dd5[i] = (c.close[i] - high[i]) / safe_base(high[i]);
  }

  const std::span<double> vol = table.add("vol_20d");
  {
    // Daily changes: missing ones (and the first) count as no change; an infinite one is
    // capped so that one bad print cannot make the whole window undefined by itself.
    std::vector<double> change = ops::pct_change(c.close, 1, false);
    for (double& r : change) {
      if (std::isnan(r)) r = 0.0;
      else if (std::isinf(r)) r = r > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }
    const double annualise = std::sqrt(252.0);
    const std::vector<double> sd = ops::rolling_std(change, 20, 20, 1);
    for (std::size_t i = 0; i < n; ++i) vol[i] = sd[i] * annualise;
  }

  const std::span<double> vix = table.add("vix");
  aligned_close(vix_bars.get(), dates, "vix_df", vix);

  const std::span<double> temp = table.add("macro_temp");
  {
    const Series temperature = us_mood::regime_heat_temperature(*c.bench);
    if (temperature.size() != n) throw RuntimeError("macro heat temperature does not cover every benchmark row");
    const std::span<const double> t = temperature.values();
    for (std::size_t i = 0; i < n; ++i) temp[i] = finite_temperature(t[i]);
  }
  static const auto zone_texts = code_texts(us_mood::US_HEAT_ZONES.size(), [](std::size_t code) {
    return us_mood::to_string(static_cast<us_mood::USHeatZone>(code));
  });
  const std::span<CodedText::Code> zone = table.add_coded_text("heat_zone", zone_texts);
  for (std::size_t i = 0; i < n; ++i) zone[i] = static_cast<CodedText::Code>(us_mood::from_temperature(temp[i]));

  GateColumns gate(table);
  for (std::size_t i = 0; i < n; ++i) {
    const bool vix_panic = vix[i] > 35.0;
    const bool panic = dd5[i] < -0.07 || vol[i] > 0.38 || vix_panic;
    gate.put(i, decide(c.close[i], c.sma[i], c.mom[i], c.cash_mom[i], panic, vix[i]));
  }
  return std::move(table).finish();
}

Frame compute_us_weekly_macro_series(const Frame& spy_df_w, const Frame* cash_df_w, double annual_risk_free_rate) {
  Core c;
  core(c, spy_df_w, cash_df_w, annual_risk_free_rate, kWeekly, 6, 1, {"sma40", "mom_43w", "cash_mom_43w"});
  GateColumns gate(*c.table);
  for (std::size_t i = 0; i < c.close.size(); ++i)
    gate.put(i, decide(c.close[i], c.sma[i], c.mom[i], c.cash_mom[i], false, kNaN));
  return std::move(*c.table).finish();
}

USRegimeSnapshot get_latest_us_regime_snapshot(const Frame& spy_df, const Frame* cash_df, const Frame* vix_df) {
  const Frame table = compute_us_regime_series(spy_df, cash_df, vix_df);
  const std::size_t last = table.rows() - 1;
  auto read = [&](std::string_view col) { return table.at(last, col); };
  auto or_zero = [](double v) { return std::isnan(v) ? 0.0 : v; };

  const double close = read("close");
  const double sma200 = or_zero(read("sma200"));
  const double mom = or_zero(read("mom_10m"));
  const double cash_mom = or_zero(read("cash_mom_10m"));
  const USMarketRegime regime = parse_us_market_regime(table.cell_text(last, "regime"));
  const double temperature = table.has_column("macro_temp") ? read("macro_temp") : 50.0;
  std::string zone = table.has_column("heat_zone") ? table.cell_text(last, "heat_zone") : std::string("NEUTRAL");

  return USRegimeSnapshot(time::format_date(table.index().timestamp(last)), regime, close, sma200,
                          sma200 > 0.0 && close > sma200, mom, cash_mom,
                          regime != USMarketRegime::INSUFFICIENT_DATA && mom > cash_mom, read("vol_20d"),
                          read("drawdown_5d"), read("risk_score"), read("suggested_equity_ratio"),
                          {"SHY", "TLT", "GLD"}, temperature, std::move(zone));
}

}  // namespace velora::us_regime
