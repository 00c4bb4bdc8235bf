// Entry, input preparation, liquidity gate and drawdown threshold of the oversold check.
#include "velora/oversold_basing.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/oversold_basing/internal.hpp"
#include "velora/weekly_tide/internal.hpp"
#include "velora/timeframes.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::oversold_basing {

namespace detail {

double round4(double x) { return round_half_even(x, 4); }

double nan_min(std::span<const double> v, std::size_t begin, std::size_t end) {
  double m = kNaN;
  for (std::size_t i = begin; i < end; ++i)
    if (!std::isnan(v[i]) && !(v[i] >= m)) m = v[i];
  return m;
}

double nan_max(std::span<const double> v, std::size_t begin, std::size_t end) {
  double m = kNaN;
  for (std::size_t i = begin; i < end; ++i)
    if (!std::isnan(v[i]) && !(v[i] <= m)) m = v[i];
  return m;
}

std::string pct1(double x) { return fixed(x * 100.0, 1) + "%"; }

std::string signed_pct1(double x) {
  std::string s = fixed(x * 100.0, 1);
  if (s.front() != '-' && s != "nan") s.insert(s.begin(), '+');
  return s + "%";
}

std::string grouped0(double x) {
  const std::string s = fixed(x, 0);
  const std::size_t digits_begin = (s.front() == '-') ? 1 : 0;
  if (s.find_first_not_of("0123456789", digits_begin) != std::string::npos) return s;  // nan, inf
  std::string out(s, 0, digits_begin);
  const std::size_t digits = s.size() - digits_begin;
  for (std::size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out.push_back(',');
    out.push_back(s[digits_begin + i]);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view code) {
  for (const auto& s : list)
    if (s == code) return true;
  return false;
}

Value text_list(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Value early_result(const std::string& reason, Value metadata) {
  return detail::detector_result(
      {.status = "NONE", .reasons = Value::array({reason}), .metadata = std::move(metadata)});
}

// ---- liquidity gate -------------------------------------------------------------------------

std::optional<Value> liquidity_gate(const Work& w) {
  const OversoldOptions& o = *w.opt;
  double floor = o.min_avg_amount ? *o.min_avg_amount : (w.is_etf ? 5'000'000.0 : 30'000'000.0);
  if (w.is_pure_weekly) floor *= 5.0;

  // The mean traded amount of the last 20 bars; a bar whose amount is missing counts
  // close x volume, so a gap in "amount" cannot wave a thin symbol through.
  const std::size_t n = w.daily().rows();
  const std::size_t lb = std::min<std::size_t>(n, 20);
  const std::span<const double> close = w.daily().values("close");
  const std::span<const double> volume = w.daily().values("volume");
  const std::optional<std::span<const double>> amount =
      w.daily().has_column("amount") ? std::optional(w.daily().values("amount")) : std::nullopt;
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = n - lb; i < n; ++i) {
    double a = amount ? (*amount)[i] : kNaN;
    if (std::isnan(a)) a = close[i] * volume[i];
    if (std::isnan(a)) continue;
    sum += a;
    ++count;
  }
  const double avg = count ? sum / static_cast<double>(count) : kNaN;
  if (avg < floor) {
    const char* period = w.is_pure_weekly ? "周" : "日";
    Value meta = Value::object();
    meta["avg_amount"] = avg;
    meta["min_avg_amount"] = floor;
    return early_result("近" + std::to_string(lb) + period + "均成交额(" + grouped0(avg) +
                            "元)未达流动性门槛(" + grouped0(floor) + "元)",
                        std::move(meta));
  }

  const std::size_t min_weekly = w.is_pure_weekly ? 12 : 15;
  if (w.weekly.rows() < min_weekly) {
    Value meta = Value::object();
    meta["weekly_bars_count"] = static_cast<std::int64_t>(w.weekly.rows());
    return early_result("有效周线数据少于 " + std::to_string(min_weekly) + " 根 (当前 " +
                            std::to_string(w.weekly.rows()) + " 根)",
                        std::move(meta));
  }
  return std::nullopt;
}

// ---- annualised volatility and threshold --------------------------------------------------

namespace {

// Sample standard deviation (n - 1) of the simple returns of closes[begin, end), returns
// that are not numbers skipped; nullopt when there is no return at all.
std::optional<double> return_std(std::span<const double> closes, std::size_t begin, std::size_t end,
                                 std::size_t last_returns) {
  // Returns are consecutive closes' changes; keep the last `last_returns` present ones.
  std::vector<double> r;
  r.reserve(end > begin ? end - begin : 0);
  for (std::size_t i = begin + 1; i < end; ++i) {
    double x = closes[i] / closes[i - 1] - 1.0;
    if (!std::isnan(x)) r.push_back(x);
  }
  if (r.empty()) return std::nullopt;
  std::size_t first = r.size() > last_returns ? r.size() - last_returns : 0;
  std::size_t m = r.size() - first;
  if (m < 2) return kNaN;
  double mean = 0.0;
  for (std::size_t i = first; i < r.size(); ++i) mean += r[i];
  mean /= static_cast<double>(m);
  double ss = 0.0;
  for (std::size_t i = first; i < r.size(); ++i) ss += (r[i] - mean) * (r[i] - mean);
  return std::sqrt(ss / static_cast<double>(m - 1));
}

}  // namespace

void drawdown_threshold(Work& w) {
  const OversoldOptions& o = *w.opt;
  if (w.is_pure_weekly) {
    const auto& c = w.weekly.values("close");
    auto sd = return_std(c, 0, c.size(), 52);
    w.annual_vol = sd ? *sd * std::sqrt(52.0) : 0.25;
  } else {
    const auto& c = w.daily().values("close");
    std::size_t begin = c.size() > 253 ? c.size() - 253 : 0;
    auto sd = return_std(c, begin, c.size(), c.size());
    w.annual_vol = sd ? *sd * std::sqrt(252.0) : 0.25;
  }

  if (o.drawdown_threshold) {
    w.threshold = *o.drawdown_threshold;
    return;
  }
  const double coef = o.vol_penalty_multiplier ? *o.vol_penalty_multiplier : (w.is_etf ? 0.8 : 1.0);
  const double upper = w.is_etf ? -0.12 : -0.18;
  const double lower = w.is_etf ? -0.35 : -0.50;
  if (w.annual_vol > 0.0) {
    double t = -coef * w.annual_vol;
    // min then max as the host language's builtins do: a NaN product gives the upper end.
    t = (upper < t) ? upper : t;
    if (std::isnan(t)) t = upper;
    w.threshold = (lower > t) ? lower : t;
  } else {
    w.threshold = w.is_etf ? -0.15 : -0.22;
  }
}

}  // namespace detail

// ---- input preparation ----------------------------------------------------------------------

namespace {

using detail::early_result;
using detail::Work;

// The one date reader, the rows' own, so both cuts agree.
Timestamp asof_timestamp(const std::string& asof) {
  if (auto t = time::parse_general_date(asof)) return *t;
  throw ValueError("asof is not a date: '" + asof + "'");
}

// The frequency of the bars in the order of their dates: a newest-first or shuffled table is
// measured as the same bars in order (rows without a date left out, a repeated date once).
// A table dated by a column is measured by those dates, without a copy of the table.
timeframes::TimeframeConfig frequency_of(const Frame& df) {
  std::optional<Frame> by_column;
  if (date_column(df)) by_column.emplace(Index(*row_dates(df)));
  const Frame& dates = by_column ? *by_column : df;
  const Index& index = dates.index();
  std::optional<std::vector<std::size_t>> rows;
  if (index.is_time()) rows = clean_row_order(index);
  if (!rows) return timeframes::get_timeframe_config(dates);
  // The settings read the last five dates only.
  const std::size_t from = rows->size() > 5 ? rows->size() - 5 : 0;
  std::vector<Timestamp> last;
  for (std::size_t k = from; k < rows->size(); ++k) last.push_back(index.timestamp((*rows)[k]));
  return timeframes::get_timeframe_config(Frame(Index(std::move(last))));
}

// Weekly or monthly bars given as the main table: read on their dates, sorted, cut at asof,
// numeric, complete. Weekly input keeps every row it sorts: a row without a date has no place
// among them, and a date given twice is a second bar where a period has one (refused).
Frame prepare_weekly_input(const Frame& df, const std::optional<std::string>& asof) {
  std::optional<Frame> sorted;
  sorted_dated_bars(df, sorted, "bars");
  Frame t = sorted ? std::move(*sorted) : Frame(df);
  if (asof) t = t.asof(asof_timestamp(*asof));
  static const std::vector<std::string> kCols = {"open", "high", "low", "close", "volume"};
  for (const auto& c : kCols) t.set(c, numeric_values(t, c));
  return t.dropna(Frame::How::Any, kCols);
}

}  // namespace

Value check_oversold_stabilized(const Frame& df_daily, const OversoldOptions& options) {
  if (options.oversold_lookback_weeks < 0)
    throw ValueError("oversold_lookback_weeks must not be negative, got " +
                     std::to_string(options.oversold_lookback_weeks));
  if (df_daily.rows() == 0) return early_result("输入数据为空", Value::object());
  // The main table is read on its dates (as core reads them) where it is put in order below.

  Work w;
  w.opt = &options;
  w.is_etf = options.asset_type == "etf";
  const std::string freq = frequency_of(df_daily).freq;
  w.is_pure_weekly = freq == "weekly" || freq == "monthly";

  if (w.is_pure_weekly) {
    w.own_daily(prepare_weekly_input(df_daily, options.asof));
    w.weekly = w.daily();
  } else {
    try {
      w.daily_bars = &weekly_tide::prepare_daily_view(df_daily, options.asof, w.daily_storage);
    } catch (const std::exception& e) {
      return early_result(std::string("日线数据预处理失败: ") + e.what(), Value::object());
    }
    if (w.daily().rows() < 20) return early_result("日线数据少于 20 天", Value::object());
    if (options.df_weekly == nullptr || options.df_weekly->rows() == 0) {
      w.weekly = weekly_tide::detail::completed_weekly(w.daily(), true);
    } else {
      // Taken as given, so its dates must be in order already.
      std::optional<Frame> dated;
      const Frame& weekly = checked_bars(*options.df_weekly, dated, "df_weekly");
      if (options.asof) w.weekly = weekly.asof(asof_timestamp(*options.asof));
      else if (dated) w.weekly = std::move(*dated);
      else w.weekly = weekly;
    }
  }

  if (auto r = detail::liquidity_gate(w)) return std::move(*r);
  detail::drawdown_threshold(w);
  if (auto r = detail::oversold_test(w)) return std::move(*r);
  if (auto r = detail::weekly_score(w)) return std::move(*r);
  return w.is_pure_weekly ? detail::weekly_confirmation(w) : detail::daily_confirmation(w);
}

Value detail::detector_result(DetectorResult r) {
  MapBuilder m(10);
  m.add("status") = r.status;
  m.add("is_oversold") = r.oversold;
  m.add("is_weekly_stabilized") = r.stabilized;
  m.add("weekly_bottom_score") = r.bottom_score;
  m.add("drawdown_pct") = r.drawdown;
  if (r.rebound) m.add("rebound_from_low") = *r.rebound;
  m.add("weekly_signals") = std::move(r.weekly_signals);
  m.add("daily_signals") = std::move(r.daily_signals);
  m.add("reasons") = std::move(r.reasons);
  m.add("metadata") = std::move(r.metadata);
  return m.take();
}

OversoldOptions detail::options_from(const NamedArgs& args) {
  OversoldOptions o;
  if (auto t = args.get_table("df_weekly")) o.df_weekly = *t;
  o.asset_type = args.get_text("asset_type", o.asset_type);
  o.drawdown_threshold = args.get_optional_real("drawdown_threshold");
  o.min_avg_amount = args.get_optional_real("min_avg_amount");
  o.asof = args.get_optional_text("asof");
  o.vol_penalty_multiplier = args.get_optional_real("vol_penalty_multiplier");
  o.vol_exhaustion_ratio = args.get_real("vol_exhaustion_ratio", o.vol_exhaustion_ratio);
  o.lower_shadow_ratio = args.get_real("lower_shadow_ratio", o.lower_shadow_ratio);
  o.fast_daily_trigger = args.get_truthy("fast_daily_trigger", o.fast_daily_trigger);
  o.oversold_lookback_weeks = args.get_int("oversold_lookback_weeks", o.oversold_lookback_weeks);
  o.max_rebound_from_low = args.get_optional_real("max_rebound_from_low");
  o.min_candle_body_pct = args.get_real("min_candle_body_pct", o.min_candle_body_pct);
  if (const Value* sw = args.find("score_weights"); sw != nullptr && !sw->is_null()) {
    if (!sw->is_object())
      throw TypeError("score_weights must be a string-keyed map, not " + std::string(type_name(*sw)));
    for (std::string_view key : {"structure", "volume", "pattern", "macd", "rsi"})
      if (auto it = sw->find(std::string(key)); it != sw->end())
        o.score_weights[std::string(key)] = as_real(*it, "score_weights");
  }
  return o;
}

Value check_oversold_stabilized(const Frame& df_daily, const NamedArgs& args) {
  return check_oversold_stabilized(df_daily, detail::options_from(args));
}

}  // namespace velora::oversold_basing
