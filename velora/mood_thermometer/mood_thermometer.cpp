#include "velora/mood_thermometer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/mood_data/internal.hpp"
#include "velora/mood_thermometer/internal.hpp"

namespace velora::mood_thermometer {

using Values = std::vector<double>;

// ---- zones ------------------------------------------------------------------------------------

const std::array<SentimentZone, 5> SENTIMENT_ZONES = {{
    {20.0, "🥶 极寒冰点区 (恐慌极值)",
     "【左侧分批布局】市场处于极限非理性杀跌，风险出清彻底。严禁恐慌割肉，可按网格/定投逢低分批吸筹优质核心资产。"},
    {40.0, "\u2744\uFE0F 筑底蓄势区 (左侧探底)",
     "【轻仓防守观察】底部结构酝酿中，主跌浪趋缓但尚未放量。维持2~3成底仓，多看少动，耐心等待右侧突破信号。"},
    {60.0, "\u2601\uFE0F 中性平衡区 (结构轮动)",
     "【聚焦结构个股】宏观多空相对平衡，指数大概率宽幅震荡。重个股与细分板块轮动，遵循“缩量低吸、放量冲高不追”。"},
    {80.0, "🔥 趋势主升区 (右侧强势)",
     "【顺势持筹待涨】市场处于明确右侧主升浪，增量资金进场。坚定跟随均线趋势，回踩生命线（MA20）视为良性买点。"},
    {100.0, "🌋 极度过热区 (盛极而衰)",
     "【逢高分批兑现】短期情绪严重透支，乖离率过大，均值回归压力剧增。严禁盘中追高，主动分批止盈，破位坚决离场。"},
}};

ZoneDescription get_sentiment_zone_desc(double temperature) {
  // The upper edge of the fourth zone is exclusive: 80 itself reads as the hottest zone.
  std::size_t row = 4;
  if (temperature <= 20.0)
    row = 0;
  else if (temperature <= 40.0)
    row = 1;
  else if (temperature <= 60.0)
    row = 2;
  else if (temperature < 80.0)
    row = 3;
  const SentimentZone& z = SENTIMENT_ZONES[row];
  ZoneDescription d{std::string(z.zone_title), std::string(z.action_advice), {}};
  d.full_description = d.zone_title + " (" + fixed(temperature, 1) + "度) - " + d.action_advice;
  return d;
}

std::string_view classify_temperature(double temp, const mood_data::Thresholds& thresholds) {
  for (std::size_t i = 0; i < thresholds.size(); ++i)
    if (temp <= thresholds[i]) return STATE_CODES[i];
  return STATE_CODES[4];
}

// ---- weights ----------------------------------------------------------------------------------

namespace {

// ('a', 'b') or ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& names, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + close;
}

}  // namespace

void _validate_weights(const SentimentConfig& config) {
  const auto& weights = config.weights();
  std::vector<std::string> given;
  for (const auto& [name, w] : weights) given.push_back(name);
  std::vector<std::string> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected(FACTOR_KEYS.begin(), FACTOR_KEYS.end());
  std::vector<std::string> expected_sorted = expected;
  std::sort(expected_sorted.begin(), expected_sorted.end());
  // A repeated name is no map of the five factors either.
  if (sorted != expected_sorted)
    throw ValueError("weights 键必须为 " + quoted_list(expected, '(', ')') + ",实际 " +
                     quoted_list(sorted, '[', ']'));
  double sum = 0.0;
  for (const auto& [name, w] : weights) sum += w;
  if (std::abs(sum - 1.0) > 1e-9) throw ValueError("weights 之和必须为 1.0,实际 " + shortest(sum));
}

// ---- factors ----------------------------------------------------------------------------------

const Series& FactorSeries::at(std::string_view name) const& {
  for (const auto& [k, s] : items)
    if (k == name) return s;
  throw KeyError(std::string(name));
}
Series FactorSeries::at(std::string_view name) && {
  return std::move(const_cast<Series&>(std::as_const(*this).at(name)));
}

namespace {

// `other` on the dates of `close`: the table itself when the dates agree, else its columns
// looked up by exact date.
const Frame& on_dates_of(const Frame& other, const Frame& close, std::optional<Frame>& storage) {
  if (other.index() == close.index()) return other;
  Frame f(close.index());
  for (const auto& name : other.columns())
    if (other.column_type(name) == ColumnType::Double) f.set(name, other[name]);
  storage = std::move(f);
  return *storage;
}

// The ATR of one ETF; all missing when no bar has high, low and close together.
Values etf_atr(std::span<const double> h, std::span<const double> l, std::span<const double> c) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!std::isnan(h[i]) && !std::isnan(l[i]) && !std::isnan(c[i])) return ta::ATR(h, l, c, 14);
  return Values(c.size(), kNaN);
}

std::size_t window_arg(int w, const char* name) {
  if (w < 1) throw ValueError(std::string(name) + " must be 1 or greater, got " + std::to_string(w));
  return static_cast<std::size_t>(w);
}

// The pool's tables as core reads them: every table and the index volume are read row by row
// in date order and matched by date, so each is checked once here, and a table dated by a
// column is read on that column's dates.
struct PoolTables {
  PoolTables(const Frame& close, const Frame& high, const Frame& low, const Frame& volume, const Series& index_volume)
      : close(close, "close"), high(high, "high"), low(low, "low"), volume(volume, "volume") {
    require_ascending_dates(index_volume.index(), "index_volume");
  }
  const DatedBars close, high, low, volume;
};

// compute_factor_raws on tables whose dates the caller has checked.
FactorSeries factor_raws(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                         const Series& index_volume, const SentimentConfig& config) {
  const std::size_t fast = window_arg(config.mom_fast_window(), "mom_fast_window");
  const std::size_t slow = window_arg(config.mom_slow_window(), "mom_slow_window");
  const std::size_t vol_w = window_arg(config.vol_window(), "vol_window");
  const std::size_t pos_w = window_arg(config.pos_window(), "pos_window");

  std::optional<Frame> hs, ls, vs;
  const Frame& H = on_dates_of(high, close, hs);
  const Frame& L = on_dates_of(low, close, ls);
  const Frame& V = on_dates_of(volume, close, vs);
  const Index& dates = close.index();
  const std::size_t rows = close.rows();
  const double etfs = static_cast<double>(close.num_columns());

  // Per-date counts and running cross-ETF statistics, filled one ETF column at a time.
  Values adv(rows, 0.0), up_fast(rows, 0.0), up_slow(rows, 0.0), surges(rows, 0.0), up_surges(rows, 0.0),
      above_ma(rows, 0.0);
  Values ret_n(rows, 0.0), ret_mean(rows, 0.0), ret_m2(rows, 0.0);  // Welford over ETFs
  Values atr_sum(rows, 0.0), atr_n(rows, 0.0), dd_sum(rows, 0.0), dd_n(rows, 0.0);

  for (const std::string& code : close.columns()) {
    const std::span<const double> c = close.values(code);
    const std::span<const double> h = H.values(code);
    const std::span<const double> l = L.values(code);
    const std::span<const double> v = V.values(code);
    // Changes between two present closes only: a missing bar invents no flat day.
    const Values r1 = ops::pct_change(c, 1, false);
    const Values rf = ops::pct_change(c, static_cast<long>(fast), false);
    const Values rs = ops::pct_change(c, static_cast<long>(slow), false);
    const Values vol_base = ops::rolling_mean(v, vol_w, vol_w);
    const Values atr = etf_atr(h, l, c);
    const Values high_max = ops::rolling_max(h, pos_w, pos_w);
    const Values ma = ops::rolling_mean(c, pos_w, pos_w);
    for (std::size_t i = 0; i < rows; ++i) {
      const bool up = r1[i] > 0.0;
      adv[i] += up;
      if (!std::isnan(r1[i])) {
        ret_n[i] += 1.0;
        const double delta = r1[i] - ret_mean[i];
        ret_mean[i] += delta / ret_n[i];
        ret_m2[i] += delta * (r1[i] - ret_mean[i]);
      }
      up_fast[i] += rf[i] > 0.0;
      up_slow[i] += rs[i] > 0.0;
      const bool surge = v[i] > 1.5 * vol_base[i];
      surges[i] += surge;
      up_surges[i] += surge && up;
      const double atr_pct = atr[i] / c[i];
      if (!std::isnan(atr_pct)) atr_sum[i] += atr_pct, atr_n[i] += 1.0;
      const double dd = c[i] / high_max[i] - 1.0;
      if (!std::isnan(dd)) dd_sum[i] += dd, dd_n[i] += 1.0;
      above_ma[i] += c[i] > ma[i];
    }
  }

  Values breadth(rows), momentum(rows), surge_share(rows), up_surge_share(rows), volatility(rows), positioning(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double sd = ret_n[i] >= 2.0 ? std::sqrt(ret_m2[i] / (ret_n[i] - 1.0)) : kNaN;
    const double ratio = sd > 0.0 ? std::clamp(ret_mean[i] / sd, -2.0, 2.0) : 0.0;
    breadth[i] = 0.7 * (adv[i] / etfs) + 0.3 * ratio;
    momentum[i] = 0.4 * (up_fast[i] / etfs) + 0.6 * (up_slow[i] / etfs);
    surge_share[i] = 0.3 * (surges[i] / etfs);
    up_surge_share[i] = 0.3 * (up_surges[i] / etfs);
    volatility[i] = atr_n[i] > 0.0 ? atr_sum[i] / atr_n[i] : kNaN;
    const double dd_mean = dd_n[i] > 0.0 ? dd_sum[i] / dd_n[i] : kNaN;
    const double dd_score = std::isnan(dd_mean) ? kNaN : std::clamp(1.0 + dd_mean / 0.2, 0.0, 1.0);
    positioning[i] = 0.5 * dd_score + 0.5 * (above_ma[i] / etfs);
  }

  // Market volume against the mean of the vol_window rows before it, on the index's own
  // dates; the sum with the pool's shares spans both tables' dates.
  const Values prior_mean = ops::shift(ops::rolling_mean(index_volume.span(), vol_w, vol_w), 1);
  Values excess(index_volume.size());
  for (std::size_t i = 0; i < excess.size(); ++i) {
    const double amt_ratio = index_volume[i] / prior_mean[i];
    excess[i] = std::isnan(amt_ratio) ? kNaN : 0.4 * std::clamp(amt_ratio - 1.0, 0.0, 1.0);
  }
  // Summed left to right in the order of the formula: the rank compares the sums exactly.
  const Series turnover = Series(index_volume.index(), std::move(excess)) + Series(dates, std::move(surge_share)) +
                          Series(dates, std::move(up_surge_share));

  FactorSeries out;
  out.items.emplace_back("breadth", Series(dates, std::move(breadth)));
  out.items.emplace_back("momentum", Series(dates, std::move(momentum)));
  out.items.emplace_back("turnover", turnover);
  out.items.emplace_back("volatility", Series(dates, std::move(volatility)));
  out.items.emplace_back("positioning", Series(dates, std::move(positioning)));
  for (auto& [name, s] : out.items) s.set_name(name);
  return out;
}

}  // namespace

FactorSeries compute_factor_raws(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                                 const Series& index_volume, const SentimentConfig& config) {
  _validate_weights(config);
  const PoolTables pool(close, high, low, volume, index_volume);
  return factor_raws(pool.close, pool.high, pool.low, pool.volume, index_volume, config);
}

Series _rolling_quantile(const Series& s, int window) {
  // Each row is ranked against the rows before it: a dated series is read in its date order.
  require_ascending_dates(s.index(), "s");
  return detail::rolling_quantile(s, window);
}

Series detail::rolling_quantile(const Series& s, int window) {
  const std::size_t w = window_arg(window, "window");
  const std::size_t min_thresh = window > 10 ? std::min<std::size_t>(w / 2, 26) : 5;
  // Missing rows are neither below nor equal but count in the divisor.
  Values pct = ops::rolling_apply(s.span(), w, 1, [](std::span<const double> win) {
    const double last = win.back();
    std::size_t below = 0, equal = 0;
    for (double x : win) {
      below += x < last;
      equal += x == last;
    }
    return (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) / static_cast<double>(win.size());
  });
  const Values valid = ops::rolling_count(s.span(), w);
  for (std::size_t i = 0; i < pct.size(); ++i)
    if (valid[i] < static_cast<double>(min_thresh)) pct[i] = 0.5;
  return Series(s.index(), std::move(pct), s.name());
}

// ---- series -----------------------------------------------------------------------------------

namespace {

// compute_sentiment_series on tables whose dates the caller has checked.
Frame sentiment_series(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                       const Series& index_volume, const SentimentConfig& config) {
  const FactorSeries raws = factor_raws(close, high, low, volume, index_volume, config);
  const Index& dates = close.index();
  const std::size_t rows = close.rows();

  std::vector<Series> scores;
  for (std::string_view k : FACTOR_KEYS)
    scores.push_back(detail::rolling_quantile(raws.at(k), config.quantile_window()) * 100.0);

  auto weight = [&](std::string_view k) {
    for (const auto& [name, w] : config.weights())
      if (name == k) return w;
    throw KeyError(std::string(k));
  };
  Series temp;
  if (rows < static_cast<std::size_t>(std::max(config.min_history(), 0))) {
    temp = Series::constant(dates, 50.0);
  } else {
    temp = weight(FACTOR_KEYS[0]) * scores[0];
    for (std::size_t k = 1; k < FACTOR_KEYS.size(); ++k) temp = temp + weight(FACTOR_KEYS[k]) * scores[k];
  }
  auto ewm = [](const Series& s, int span) {
    return s.ewm_mean({.span = static_cast<double>(span), .adjust = false});
  };
  if (config.smooth_span() > 1) temp = ewm(temp, config.smooth_span());
  const Series diff = ewm(temp, config.ema_fast()) - ewm(temp, config.ema_slow());

  // The temperature may span more dates than the pool (turnover carries the index's dates);
  // the table keeps the pool's.
  const Values t = temp.reindex(dates).release();
  const Values d = diff.reindex(dates).release();
  const double thr = config.direction_flat_threshold();
  const Series n_etf = close.row_count();
  const double history = std::clamp(static_cast<double>(rows) / config.quantile_window(), 0.0, 1.0);

  Values temp_col(rows), confidence(rows);
  std::vector<std::string> state(rows), direction(rows);
  std::vector<std::int64_t> count(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    temp_col[i] = round_scaled(t[i], 1);
    state[i] = std::string(classify_temperature(t[i], config.thresholds()));
    direction[i] = "flat";
    if (d[i] > thr) direction[i] = "warming";
    if (d[i] < -thr) direction[i] = "cooling";
    count[i] = static_cast<std::int64_t>(n_etf[i]);
    confidence[i] = round_scaled(n_etf[i] / static_cast<double>(close.num_columns()) * history, 2);
  }

  Frame out(dates);
  out.set("temp", std::move(temp_col));
  out.set_text("state", std::move(state));
  out.set_text("direction", std::move(direction));
  out.set("confidence", std::move(confidence));
  out.set_int("n_etf", std::move(count));
  for (std::size_t k = 0; k < FACTOR_KEYS.size(); ++k) {
    Values score = scores[k].reindex(dates).release();
    for (double& x : score) x = round_scaled(x, 1);
    out.set(std::string(FACTOR_KEYS[k]), std::move(score));
  }
  return out;
}

}  // namespace

Frame compute_sentiment_series(const Frame& close, const Frame& high, const Frame& low, const Frame& volume,
                               const Series& index_volume, const SentimentConfig& config) {
  _validate_weights(config);
  const PoolTables pool(close, high, low, volume, index_volume);
  return sentiment_series(pool.close, pool.high, pool.low, pool.volume, index_volume, config);
}

// ---- snapshot ---------------------------------------------------------------------------------

namespace {

// A cell read as a number, whatever the column holds (a cached table comes back from text).
double number_at(const Frame& f, std::size_t row, std::string_view column) {
  switch (f.column_type(column)) {
    case ColumnType::Double:
      return f.at(row, column);
    case ColumnType::Int:
      return static_cast<double>(f.ints(column)[row]);
    case ColumnType::Text:
      break;
  }
  const std::string& text = f.text(column)[row];
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw ValueError("could not convert string to float: '" + text + "'");
  return value;
}

// A whole double as a 64-bit integer; a value beyond that range is refused rather than
// converted (the conversion would be undefined).
std::int64_t to_int64(double whole, std::string_view column) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(whole >= -kLimit && whole < kLimit))
    throw ValueError("\"" + std::string(column) + "\" 的值 " + shortest(whole) + " 超出整数范围");
  return static_cast<std::int64_t>(whole);
}

std::int64_t whole_at(const Frame& f, std::size_t row, std::string_view column) {
  if (f.column_type(column) == ColumnType::Int) return f.ints(column)[row];
  const double x = number_at(f, row, column);
  if (!std::isfinite(x)) throw ValueError("cannot convert float " + fixed(x, 1) + " to integer");
  return to_int64(std::trunc(x), column);
}

std::optional<std::size_t> row_of(const Frame& table, std::string_view date_text) {
  for (std::size_t i = 0; i < table.rows(); ++i)
    if (table.index().label_text(i) == date_text) return i;
  return std::nullopt;
}

// "YYYY-MM-DD", also without leading zeros in month and day, or with slashes.
Timestamp read_date(const std::string& text) {
  if (auto t = time::parse_general_date(text)) return time::floor_day(*t);
  throw ValueError("无法解析日期: '" + text + "'");
}

std::string range_text(const Frame& table) {
  return table.index().label_text(0) + " ~ " + table.index().label_text(table.rows() - 1) + ")";
}

}  // namespace

Value compute_sentiment_snapshot(const SnapshotOptions& options) {
  const SentimentConfig& cfg = options.config ? *options.config : DEFAULT_CONFIG;
  const std::string target = options.date                         ? *options.date
                             : options.end && !options.end->empty() ? *options.end
                                                                    : time::format_date(time::today());
  // The cache file is keyed by the configuration alone: only a run over the configured pool
  // and default span may read or replace it.
  const bool cached = options.use_cache && mood_data::_series_cache_applies(options.start, options.end, options.codes);

  std::optional<Frame> own;
  // The latest row and the week on or before a day are read in row order.
  const SharedTable given = checked_bars(options.series, "series");
  const Frame* series = given.get();
  if (series == nullptr) {
    const std::filesystem::path dir = mood_data::_resolve_cache_dir(options.cache_dir);
    if (cached) {
      own = mood_data::_load_series_cache(cfg, dir);
      if (own && (own->empty() || !row_of(*own, target))) own.reset();
    }
    if (!own) {
      mood_data::CrossSectionOptions load;
      load.start = options.start;
      load.end = options.end && !options.end->empty() ? options.end : options.date;
      load.codes = options.codes;
      const CrossSection cs = load_cross_section(cfg, load);
      own = compute_sentiment_series(cs.close, cs.high, cs.low, cs.volume, cs.index_df["volume"], cfg);
      if (cached) mood_data::_save_series_cache(*own, cfg, dir);
    }
    series = &*own;
  }
  const Frame& table = *series;
  if (table.rows() == 0) throw ValueError("温度序列为空");

  std::string row_date =
      options.date && !options.date->empty() ? *options.date : table.index().label_text(table.rows() - 1);
  std::optional<std::size_t> row = row_of(table, row_date);
  if (!row) {
    if (cfg.freq() != "W") throw ValueError(row_date + " 不是交易日 (数据范围 " + range_text(table));
    // The last week dated on or before the day asked about.
    const Timestamp day = read_date(row_date);
    const auto& ts = table.index().timestamps();
    for (std::size_t i = 0; i < ts.size(); ++i)
      if (time::floor_day(ts[i]) <= day) row = i;
    if (!row) throw ValueError(row_date + " 早于最小周线交易日 (数据范围 " + range_text(table));
    row_date = table.index().label_text(*row);
  }
  const std::size_t r = *row;

  const std::int64_t n_etf = whole_at(table, r, "n_etf");
  if (n_etf < cfg.min_etf_per_day())
    throw RuntimeError(target + " 有效 ETF 仅 " + std::to_string(n_etf) + " 只,低于最低要求 " +
                       std::to_string(cfg.min_etf_per_day()));

  Value factors = Value::object();
  for (std::string_view k : FACTOR_KEYS) {
    const double score = number_at(table, r, k);
    if (!std::isfinite(score))
      throw ValueError("因子 " + std::string(k) + " 在 " + row_date + " 的得分为空,无法取整");
    factors[std::string(k)] = to_int64(std::nearbyint(score), k);
  }
  Value out = Value::object();
  out["date"] = row_date;
  // Judged on the exact double (4.35 is stored below the tie: 4.3), unlike the table's own
  // scale-and-round columns.
  out["temperature"] = round_half_even(number_at(table, r, "temp"), 1);
  out["state"] = table.cell_text(r, "state");
  out["direction"] = table.cell_text(r, "direction");
  out["factors"] = std::move(factors);
  out["confidence"] = number_at(table, r, "confidence");
  out["n_etf"] = n_etf;
  return out;
}

}  // namespace velora::mood_thermometer
