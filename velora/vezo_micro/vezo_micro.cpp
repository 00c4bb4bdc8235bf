#include "velora/vezo_micro.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/vezo_micro/internal.hpp"

namespace velora::vezo_micro {

namespace {

using Values = std::vector<double>;

double clip(double x, double lo, double hi) { return x < lo ? lo : x > hi ? hi : x; }  // NaN stays
double clip01(double x) { return clip(x, 0.0, 1.0); }
double fill(double x, double value) { return std::isnan(x) ? value : x; }

// The double columns' names of a wide table (a text or integer column is a TypeError).
std::vector<std::string> codes_of(const Frame& t) {
  std::vector<std::string> names = t.columns();
  for (const auto& n : names) (void)t.values(n);
  return names;
}

// The column `code` of `t` on the rows of `dates`: the stored vector when `t` is on those
// dates (the normal case), else a copy matched by date. KeyError when `t` lacks the code.
std::span<const double> column_on(const Frame& t, const std::string& code, const Index& dates, Values& storage) {
  if (t.index() == dates) return t.values(code);
  storage = t.col(code).reindex(dates).release();
  return storage;
}

// A table on `dates` with one column per code, each made by fn(code).
template <class Fn>
Frame per_code(const Index& dates, const std::vector<std::string>& codes, Fn&& fn) {
  Frame out(dates);
  for (const auto& code : codes) out.set(code, fn(code));
  return out;
}

// The scores are row by row from the ranks on: a caller that reads rows `from` on (the last,
// for the veto) has the steps below work on those rows only, the others left missing.

// a x A + b x B cell by cell over two tables of the same shape, then clipped to [0, 1].
Frame blend2(const Frame& a, double wa, const Frame& b, double wb, std::size_t from) {
  return per_code(a.index(), a.columns(), [&](const std::string& code) {
    const std::span<const double> x = a.values(code);
    const std::span<const double> y = b.values(code);
    Values out(x.size(), kNaN);
    for (std::size_t i = from; i < x.size(); ++i) out[i] = clip01(wa * x[i] + wb * y[i]);
    return out;
  });
}

// Every column's rows `from` on clipped to [0, 1], a missing value first replaced by `missing`
// (NaN: kept missing).
void clip_rows(Frame& t, std::size_t from, double missing) {
  for (const auto& code : t.columns())
    for (double& x : t.values(code).subspan(std::min(from, t.rows()))) x = clip01(fill(x, missing));
}

// Rows are read in date order and the tables of a call are matched by date: each table a
// public operation takes is read through core once at its entry (DatedBars; a null table is
// absent), and the steps behind it take the tables so read.

std::size_t window_of(int window) {
  if (window < 1) throw ValueError("window must be an integer 0 or greater");
  return static_cast<std::size_t>(window);
}

// The first row a ranking of rows `from` on reads, for readings made row by row: a table of
// one code ranks each row against its own last `window` rows; more codes rank every row
// against the others, so every row is read.
std::size_t first_read(std::size_t from, int window, std::size_t codes) {
  if (from == 0 || codes != 1) return 0;
  const std::size_t w = window_of(window);
  return from + 1 >= w ? from + 1 - w : 0;
}

}  // namespace

// ---- normalisation ---------------------------------------------------------------------------

Frame _rank_normalize(const Frame& df) {
  // Ranks within a row read no other row, but the module takes its tables one row a day in
  // date order alike: a table in another order is the caller's mistake here too.
  const DatedBars table(df, "df");
  return table->rank_rows(true);
}

namespace {

// The own-history percentiles of rows `from` on, NaN before them. From row 0 the rolling
// kernel; past it each row's window alone, for a caller that reads the last rows only.
Values own_history_ranks(std::span<const double> x, std::size_t w, std::size_t needed, std::size_t from) {
  if (from == 0) return ops::rolling_rank_pct(x, w, needed);
  Values out(x.size(), kNaN);
  for (std::size_t i = from; i < x.size(); ++i) out[i] = ops::last_rank_pct(x.first(i + 1), w, needed);
  return out;
}

constexpr int kMinHistory = 20;  // _hybrid_rank's default, as every factor ranks

// _hybrid_rank with the own-history percentile of rows `from` on only: rows before them rank
// as if it were missing.
Frame hybrid_rank(const Frame& series_df, int window, double ts_weight, int min_history, std::size_t from) {
  if (series_df.rows() == 0 || series_df.num_columns() == 0) return series_df;
  const std::size_t w = window_of(window);
  const long rows = static_cast<long>(series_df.rows());
  const long needed = std::min<long>(min_history, std::max<long>(5, rows / 4));
  if (needed < 0) throw ValueError("min_periods must be >= 0");
  const std::vector<std::string> codes = codes_of(series_df);

  if (codes.size() == 1) {
    return per_code(series_df.index(), codes, [&](const std::string& code) {
      Values ts = own_history_ranks(series_df.values(code), w, static_cast<std::size_t>(needed), from);
      for (std::size_t i = from; i < ts.size(); ++i) ts[i] = clip01(fill(ts[i], 0.5));
      return ts;
    });
  }
  const Frame cs = series_df.rank_rows(true);
  const double cs_weight = 1.0 - ts_weight;
  return per_code(series_df.index(), codes, [&](const std::string& code) {
    Values out = own_history_ranks(series_df.values(code), w, static_cast<std::size_t>(needed), from);
    const std::span<const double> c = cs.values(code);
    for (std::size_t i = from; i < out.size(); ++i) {
      const double cs_filled = fill(c[i], 0.5);
      const double ts_filled = std::isnan(out[i]) ? cs_filled : out[i];
      out[i] = clip01(ts_weight * ts_filled + cs_weight * cs_filled);
    }
    return out;
  });
}

}  // namespace

Frame _hybrid_rank(const Frame& series_df, int window, double ts_weight, int min_history) {
  // The own-history part ranks each row against the rows before it.
  const DatedBars table(series_df, "series_df");
  return hybrid_rank(table, window, ts_weight, min_history, 0);
}

// ---- bias overbought -----------------------------------------------------------------------------

namespace {

// The bias of rows `first` on (the rows before are not read).
Frame bias_table(const Frame& close, const std::vector<std::string>& codes, int ema_period, std::size_t first) {
  const ops::Ewm ewm{.span = static_cast<double>(ema_period), .adjust = false};
  return per_code(close.index(), codes, [&](const std::string& code) {
    const std::span<const double> c = close.values(code);
    Values out = ops::ewm_mean(c, ewm);
    for (std::size_t i = first; i < c.size(); ++i) out[i] = (c[i] - out[i]) / (out[i] + 1e-6);
    return out;
  });
}

Frame rsi_table(const Frame& close, const std::vector<std::string>& codes, int rsi_period, SeriesBook* book) {
  const bool long_enough = static_cast<long>(close.rows()) >= rsi_period;
  return per_code(close.index(), codes, [&](const std::string& code) {
    return long_enough ? series_values(book, &shared_series::rsi, close.values(code), rsi_period)
                       : Values(close.rows(), kNaN);
  });
}

// Cools a healthy, institution-like up-day: a green bar closing at or above the previous
// close with an upper shadow under 15 % of its range, unless the score is already extreme.
// Rows before `from` are missing, which no day changes: they are skipped.
void protect_healthy_trend(Frame& factor, const Frame& close, const BiasOptions& o, std::size_t from) {
  const Index& dates = close.index();
  for (const auto& code : factor.columns()) {
    Values hs, ls, os;
    const std::span<const double> h = column_on(*o.high, code, dates, hs);
    const std::span<const double> l = column_on(*o.low, code, dates, ls);
    const std::span<const double> op = column_on(*o.open_df, code, dates, os);
    const std::span<const double> c = close.values(code);
    const std::span<double> f = factor.values(code);
    for (std::size_t i = std::max<std::size_t>(from, 1); i < c.size(); ++i) {
      const double range = std::max(h[i] - l[i], 1e-6);
      const double upper_shadow = std::max(h[i] - std::max(op[i], c[i]), 0.0) / range;
      const bool healthy = c[i] > op[i] && upper_shadow < 0.15 && c[i] >= c[i - 1];
      if (healthy && f[i] < 0.88) f[i] *= 0.8;
    }
  }
}

}  // namespace

namespace {

Frame bias_factor(const Frame& close, const BiasOptions& options, std::size_t from, SeriesBook* book = nullptr) {
  const std::vector<std::string> codes = codes_of(close);
  const std::size_t first = first_read(from, options.window, codes.size());
  const Frame rank_bias =
      hybrid_rank(bias_table(close, codes, options.ema_period, first), options.window, 0.75, kMinHistory, from);
  const Frame rank_rsi =
      hybrid_rank(rsi_table(close, codes, options.rsi_period, book), options.window, 0.75, kMinHistory, from);
  Frame factor = per_code(close.index(), codes, [&](const std::string& code) {
    const std::span<const double> b = rank_bias.values(code);
    const std::span<const double> r = rank_rsi.values(code);
    Values out(b.size(), kNaN);
    for (std::size_t i = from; i < b.size(); ++i) out[i] = 0.6 * b[i] + 0.4 * r[i];
    return out;
  });
  // NaN comparisons are false, so a missing price never makes a day healthy.
  if (options.high != nullptr && options.low != nullptr && options.open_df != nullptr && close.rows() > 0)
    protect_healthy_trend(factor, close, options, from);
  clip_rows(factor, from, kNaN);
  return factor;
}

}  // namespace

Frame compute_bias_overbought_factor(const Frame& close, const BiasOptions& options) {
  const DatedBars closes(close, "close");
  BiasOptions dated = options;  // shared handles: no table is copied
  dated.high = checked_bars(options.high, "high");
  dated.low = checked_bars(options.low, "low");
  dated.open_df = checked_bars(options.open_df, "open_df");
  return bias_factor(closes, dated, 0);
}

// ---- volume crowding -------------------------------------------------------------------------------

namespace {

Frame crowding_factor(const Frame& close, const Frame& volume, const CrowdingOptions& options, std::size_t from,
                      SeriesBook* book = nullptr) {
  const std::vector<std::string> codes = codes_of(close);
  const Index& dates = close.index();
  const std::size_t n = close.rows();
  const std::size_t fast = window_of(options.fast_period);
  const std::size_t slow = window_of(options.slow_period);
  const std::size_t slow_needed = std::min<std::size_t>(slow / 2, 10);
  const std::size_t first = first_read(from, options.window, codes.size());

  // Volume ratios and estimated amounts (for the share) per code, from the first row read.
  Frame amount(dates);
  Frame vol_ratio(dates);
  for (const auto& code : codes) {
    Values vs;
    const std::span<const double> v = column_on(volume, code, dates, vs);
    const std::span<const double> c = close.values(code);
    Values own_fast, own_slow;
    const std::span<const double> vol_fast = rolling_mean_of(book, v, fast, 1, own_fast);
    const std::span<const double> vol_slow = rolling_mean_of(book, v, slow, slow_needed, own_slow);
    Values ratio(n, kNaN), amt(n, kNaN);
    for (std::size_t i = first; i < n; ++i) {
      if (i > 0) ratio[i] = vol_fast[i] / (vol_slow[i - 1] + 1e-6);
      amt[i] = c[i] * v[i];
    }
    vol_ratio.set(code, std::move(ratio));
    amount.set(code, std::move(amt));
  }
  Values total = amount.row_sum().release();
  for (double& t : total)
    if (t == 0.0) t = kNaN;
  const Frame share = per_code(dates, codes, [&](const std::string& code) {
    Values out = to_vector(amount.values(code));
    for (std::size_t i = first; i < n; ++i) out[i] /= total[i];
    return out;
  });

  const Frame rank_vol_ratio = hybrid_rank(vol_ratio, options.window, 0.75, kMinHistory, from);
  const Frame rank_amt_share = hybrid_rank(share, options.window, 0.7, kMinHistory, from);
  if (options.scales == nullptr || options.scales->empty()) return blend2(rank_vol_ratio, 0.6, rank_amt_share, 0.4, from);

  const Frame turnover = _turnover_pct(close, volume, *options.scales);
  const Frame rank_turnover = hybrid_rank(turnover, options.window, 0.8, kMinHistory, from);
  return per_code(dates, codes, [&](const std::string& code) {
    const std::span<const double> t = rank_turnover.values(code);
    const std::span<const double> r = rank_vol_ratio.values(code);
    const std::span<const double> s = rank_amt_share.values(code);
    Values out(n, kNaN);
    for (std::size_t i = from; i < n; ++i) out[i] = clip01(0.4 * t[i] + 0.35 * r[i] + 0.25 * s[i]);
    return out;
  });
}

}  // namespace

Frame compute_volume_crowding_factor(const Frame& close, const Frame& volume, const CrowdingOptions& options) {
  const DatedBars closes(close, "close"), volumes(volume, "volume");
  return crowding_factor(closes, volumes, options, 0);
}

Frame _turnover_pct(const Frame& close, const Frame& volume, const ScaleMap& scales) {
  const Index& dates = close.index();
  return per_code(dates, codes_of(close), [&](const std::string& code) {
    const double* given = scales.find(code);
    const double scale = given == nullptr ? 20.0 : *given;
    const double divisor = scale > 0.0 ? scale * 1e8 : 2e9;  // a missing scale too
    Values vs;
    const std::span<const double> v = column_on(volume, code, dates, vs);
    Values out = to_vector(close.values(code));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] * v[i] / divisor * 100.0;
    return out;
  });
}

// ---- premium ---------------------------------------------------------------------------------------

namespace {

double logistic_premium(double rate_pct) { return clip01(1.0 / (1.0 + std::exp(-1.2 * rate_pct))); }

}  // namespace

namespace {

Frame premium_factor(const PremiumInput& premiums, const Index& target_index,
                     const std::vector<std::string>& target_columns) {
  const std::size_t n = target_index.size();
  if (const auto* rates = std::get_if<PremiumRates>(&premiums)) {
    // One rate per code for every date; no rate (absent or missing) is parity.
    return per_code(target_index, target_columns, [&](const std::string& code) {
      const double* given = rates->find(code);
      const double rate = given == nullptr ? 0.0 : fill(*given, 0.0);
      return Values(n, logistic_premium(rate));
    });
  }
  if (const auto* table = std::get_if<Frame>(&premiums)) {
    return per_code(target_index, target_columns, [&](const std::string& code) {
      if (!table->has_column(code)) return Values(n, logistic_premium(0.0));
      Values storage;
      Values out = to_vector(column_on(*table, code, target_index, storage));
      for (double& x : out) x = logistic_premium(fill(x, 0.0));
      return out;
    });
  }
  return per_code(target_index, target_columns, [&](const std::string&) { return Values(n, 0.5); });
}

}  // namespace

Frame compute_premium_factor(const PremiumInput& premiums, const Index& target_index,
                             const std::vector<std::string>& target_columns) {
  std::optional<PremiumInput> storage;
  const PremiumInput& rates = detail::checked_premiums(premiums, storage);
  require_ascending_dates(target_index, "target_index");
  return premium_factor(rates, target_index, target_columns);
}

// ---- bull trap -------------------------------------------------------------------------------------

BullTrapRaws _bull_trap_raws(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                             const Frame& volume, SeriesBook* book, std::size_t first) {
  const std::vector<std::string> codes = codes_of(close);
  const Index& dates = close.index();
  const std::size_t n = close.rows();
  BullTrapRaws raws{Frame(dates), Frame(dates)};
  for (const auto& code : codes) {
    Values hs, ls, os, vs;
    const std::span<const double> h = column_on(high, code, dates, hs);
    const std::span<const double> l = column_on(low, code, dates, ls);
    const std::span<const double> c = close.values(code);
    const std::span<const double> op = open_df != nullptr ? column_on(*open_df, code, dates, os) : c;
    const std::span<const double> v = column_on(volume, code, dates, vs);
    Values own_base;
    const std::span<const double> vol_base = rolling_mean_of(book, v, 20, 5, own_base);
    Values trap(n, kNaN), stag(n, kNaN);
    for (std::size_t i = std::min(first, n); i < n; ++i) {
      // max and clip keep a missing value missing, as the cell-wise table operations do.
      const double body_max = std::isnan(op[i]) || std::isnan(c[i]) ? kNaN : std::max(op[i], c[i]);
      const double hl = h[i] - l[i];
      const double range = std::isnan(hl) ? kNaN : std::max(hl, 1e-6);
      const double shadow = clip(h[i] - body_max, 0.0, INFINITY);
      trap[i] = clip(shadow / range - 0.2, 0.0, INFINITY) / 0.8;
      const double vol_ratio = v[i] / (vol_base[i] + 1e-6);
      const double ret1 = i == 0 ? kNaN : std::fabs(c[i] / c[i - 1] - 1.0);
      stag[i] = clip(vol_ratio / (ret1 + 0.005), 0.0, 50.0);
    }
    raws.upper_shadow_trap.set(code, std::move(trap));
    raws.stagnation.set(code, std::move(stag));
  }
  return raws;
}

namespace {

Frame bull_trap_factor(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                       const Frame& volume, int window, std::size_t from, SeriesBook* book = nullptr) {
  const BullTrapRaws raws =
      _bull_trap_raws(high, low, open_df, close, volume, book, first_read(from, window, close.num_columns()));
  return blend2(hybrid_rank(raws.upper_shadow_trap, window, 0.7, kMinHistory, from), 0.55,
                hybrid_rank(raws.stagnation, window, 0.7, kMinHistory, from), 0.45, from);
}

}  // namespace

Frame compute_bull_trap_factor(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                               const Frame& volume, int window) {
  const detail::PoolBars pool(high, low, open_df, close, volume);
  return bull_trap_factor(pool.high, pool.low, pool.open.get(), pool.close, pool.volume, window, 0);
}

// ---- volatility spike ----------------------------------------------------------------------------

std::pair<int, int> _effective_atr_periods(long rows, int fast_atr_period, int slow_atr_period) {
  const long slow = std::min<long>(slow_atr_period, std::max<long>(10, rows / 2));
  const long fast = std::min<long>(fast_atr_period, std::max<long>(2, slow / 3));
  return {static_cast<int>(fast), static_cast<int>(slow)};
}

namespace {

Frame volatility_factor(const Frame& high, const Frame& low, const Frame& close, const VolatilityOptions& options,
                        std::size_t from) {
  const std::vector<std::string> codes = codes_of(close);
  const Index& dates = close.index();
  const long n = static_cast<long>(close.rows());
  const auto [fast, slow] = _effective_atr_periods(n, options.fast_atr_period, options.slow_atr_period);
  const bool computed = n >= slow + 1;
  const std::size_t first = first_read(from, options.window, codes.size());
  const Frame ratio = per_code(dates, codes, [&, fast = fast, slow = slow](const std::string& code) {
    Values hs, ls;
    const std::span<const double> h = column_on(high, code, dates, hs);
    const std::span<const double> l = column_on(low, code, dates, ls);
    if (!computed) return Values(static_cast<std::size_t>(n), kNaN);
    const std::span<const double> c = close.values(code);
    ta::RealsPair atrs = ta::ATR_PAIR(h, l, c, fast, slow);
    Values out = std::move(atrs.first);
    const Values& atr_slow = atrs.second;
    for (std::size_t i = first; i < out.size(); ++i) out[i] /= atr_slow[i] + 1e-6;
    return out;
  });
  Frame factor = hybrid_rank(ratio, options.window, 0.75, kMinHistory, from);
  clip_rows(factor, from, 0.5);
  return factor;
}

}  // namespace

Frame compute_volatility_spike_factor(const Frame& high, const Frame& low, const Frame& close,
                                      const VolatilityOptions& options) {
  const DatedBars highs(high, "high"), lows(low, "low"), closes(close, "close");
  return volatility_factor(highs, lows, closes, options, 0);
}

// ---- the tables as read -------------------------------------------------------------------------

detail::PoolBars::PoolBars(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                           const Frame& volume)
    : high(high, "high"), low(low, "low"), open(open_df, "open_df"), close(close, "close"), volume(volume, "volume") {}

const PremiumInput& detail::checked_premiums(const PremiumInput& premiums, std::optional<PremiumInput>& storage) {
  const auto* table = std::get_if<Frame>(&premiums);
  if (table == nullptr) return premiums;
  std::optional<Frame> dated;
  if (&checked_bars(*table, dated, "premiums") == table) return premiums;
  return storage.emplace(std::move(*dated));
}

VezoScoreOptions detail::with_premiums(const VezoScoreOptions& o, PremiumInput premiums) {
  // Field by field: a copy of `o` would copy its own premium table only to drop it.
  return {.universe_items = o.universe_items,
          .factor_weights = o.factor_weights,
          .scales = o.scales,
          .premiums = std::move(premiums),
          .window = o.window};
}

// ---- vezo scores -----------------------------------------------------------------------------------

const Frame& VezoScores::at(std::string_view key) const& {
  if (key == "bias") return bias;
  if (key == "turnover") return turnover;
  if (key == "trap") return trap;
  if (key == "volatility") return volatility;
  if (key == "premium") return premium;
  if (key == "vezo_score") return vezo_score;
  throw KeyError(std::string(key));
}
Frame VezoScores::at(std::string_view key) && { return std::move(const_cast<Frame&>(std::as_const(*this).at(key))); }

namespace {

const double* weight_of(const vezo_feed::Weights& weights, std::string_view key) {
  for (const auto& [k, w] : weights)
    if (k == key) return &w;
  return nullptr;
}

// The weight of `key`, else its default in the table of the branch.
template <std::size_t N>
double weight_or_default(const vezo_feed::Weights& weights, std::string_view key,
                         const std::array<std::pair<std::string_view, double>, N>& defaults) {
  if (const double* w = weight_of(weights, key)) return *w;
  for (const auto& [k, w] : defaults)
    if (k == key) return w;
  throw KeyError(std::string(key));
}

// 100 x the weighted mean of the factors, shifted by the pool members' priors.
Frame fuse(const VezoScores& f, const vezo_feed::Weights& weights, bool with_premium,
           const std::vector<vezo_feed::VezoUniverseItem>* universe_items, std::size_t from) {
  double w[5];
  const char* keys[5] = {"bias", "turnover", "trap", "volatility", "premium"};
  for (int k = 0; k < 5; ++k)
    w[k] = with_premium ? weight_or_default(weights, keys[k], vezo_feed::DEFAULT_VEZO_FACTOR_WEIGHTS_WITH_PREMIUM)
           : k < 4      ? weight_or_default(weights, keys[k], vezo_feed::DEFAULT_VEZO_FACTOR_WEIGHTS)
                        : 0.0;
  const double w_sum = with_premium ? w[4] + w[0] + w[1] + w[2] + w[3] : w[0] + w[1] + w[2] + w[3];
  const Frame* tables[5] = {&f.bias, &f.turnover, &f.trap, &f.volatility, &f.premium};

  std::map<std::string, double, std::less<>> beta;  // a later member of a code wins
  if (universe_items != nullptr)
    for (const auto& item : *universe_items) beta[item.code()] = item.retail_beta();

  return per_code(f.bias.index(), f.bias.columns(), [&](const std::string& code) {
    const double* col[5];
    for (int k = 0; k < 5; ++k) col[k] = tables[k]->values(code).data();
    const auto b = beta.find(code);
    const double bonus = ((b == beta.end() ? 1.0 : b->second) - 1.0) * 8.0;
    Values out(f.bias.rows(), kNaN);
    for (std::size_t i = from; i < out.size(); ++i) {
      double s = w[0] * col[0][i] + w[1] * col[1][i] + w[2] * col[2][i] + w[3] * col[3][i];
      if (with_premium) s += w[4] * col[4][i];
      out[i] = clip(s / (w_sum + 1e-6) * 100.0 + bonus, 0.0, 100.0);
    }
    return out;
  });
}

}  // namespace

vezo_feed::Weights _resolve_factor_weights(const vezo_feed::Weights* factor_weights, bool premiums_given) {
  if (factor_weights == nullptr)
    return premiums_given ? vezo_feed::to_weights(vezo_feed::DEFAULT_VEZO_FACTOR_WEIGHTS_WITH_PREMIUM)
                          : vezo_feed::to_weights(vezo_feed::DEFAULT_VEZO_FACTOR_WEIGHTS);
  vezo_feed::Weights weights = *factor_weights;
  if (premiums_given && weight_of(weights, "premium") == nullptr) {
    for (auto& [k, w] : weights) w *= 0.85;
    weights.emplace_back("premium", 0.15);
  }
  return weights;
}

namespace {

// The scores with every factor ranked from row `from` on (0: all rows).
VezoScores single_etf_scores(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                             const Frame& volume, const VezoScoreOptions& o, std::size_t from,
                             SeriesBook* book = nullptr) {
  const bool with_premium = !std::holds_alternative<std::monostate>(o.premiums);
  const vezo_feed::Weights weights = _resolve_factor_weights(o.factor_weights, with_premium);
  VezoScores f;
  f.bias = bias_factor(close,
                       {.high = borrowed_table(&high),
                        .low = borrowed_table(&low),
                        .open_df = borrowed_table(open_df),
                        .window = o.window},
                       from, book);
  f.turnover = crowding_factor(close, volume, {.scales = o.scales, .window = o.window}, from, book);
  f.trap = bull_trap_factor(high, low, open_df, close, volume, o.window, from, book);
  f.volatility = volatility_factor(high, low, close, {.window = o.window}, from);
  f.premium = premium_factor(o.premiums, close.index(), codes_of(close));
  f.vezo_score = fuse(f, weights, with_premium, o.universe_items, from);
  return f;
}

Series single_symbol_score(const Frame& df, const SingleSymbolOptions& options, std::size_t from,
                           SeriesBook* book = nullptr) {
  if (df.rows() == 0) return Series(Index(std::vector<Timestamp>{}), {});
  const std::string code = options.universe_item != nullptr ? options.universe_item->code() : "TARGET";
  auto one = [&](std::string_view field) { return Frame(df.index(), {{code, to_vector(df.values(field))}}); };
  const Frame close = one("close"), high = one("high"), low = one("low"), open = one("open"), volume = one("volume");
  std::vector<vezo_feed::VezoUniverseItem> members;
  if (options.universe_item != nullptr) members.push_back(*options.universe_item);
  const VezoScores res = single_etf_scores(high, low, &open, close, volume,
                                           {.universe_items = &members, .window = options.window}, from, book);
  return res.vezo_score.col(code);
}

}  // namespace

VezoScores _single_etf_vezo_scores(const Frame& high, const Frame& low, const Frame* open_df, const Frame& close,
                                   const Frame& volume, const VezoScoreOptions& o) {
  return single_etf_scores(high, low, open_df, close, volume, o, 0);
}

VezoScores compute_single_etf_vezo_scores(const Frame& high, const Frame& low, const Frame* open_df,
                                          const Frame& close, const Frame& volume, const VezoScoreOptions& o) {
  const detail::PoolBars pool(high, low, open_df, close, volume);
  std::optional<PremiumInput> storage;
  const PremiumInput& premiums = detail::checked_premiums(o.premiums, storage);
  if (&premiums == &o.premiums)
    return single_etf_scores(pool.high, pool.low, pool.open.get(), pool.close, pool.volume, o, 0);
  return single_etf_scores(pool.high, pool.low, pool.open.get(), pool.close, pool.volume,
                           detail::with_premiums(o, std::move(*storage)), 0);
}

Series compute_single_symbol_vezo_score(const Frame& df, const SingleSymbolOptions& options) {
  const DatedBars bars(df, "bars");
  return single_symbol_score(bars, options, 0);
}

std::optional<double> _last_single_symbol_vezo_score(const Frame& df, const SingleSymbolOptions& options,
                                                    SeriesBook* book) {
  if (df.rows() == 0) return std::nullopt;
  const Series score = single_symbol_score(df, options, df.rows() - 1, book);
  return score.values().back();
}

}  // namespace velora::vezo_micro
