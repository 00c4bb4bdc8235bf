#include "velora/weekly_tide.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <span>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/thread_pool.hpp"
#include "velora/core/value.hpp"
#include "velora/timeframes.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::weekly_tide {
namespace {

using Values = std::vector<double>;

// The library takes an int period; a period it cannot even be handed counts as refused.
int lib_period(std::int64_t period) {
  if (period < INT_MIN || period > INT_MAX) throw ValueError("period out of range");
  return static_cast<int>(period);
}

// Library result first; positions it leaves missing come from `own`, which is also the whole
// answer when the library fails (any ordinary error). Errors of `own` reach the caller.
//
// own(m) computes the fallback over the first m positions. Every fallback reads only the
// positions up to the one it computes, so it runs only as far as the last missing value (the
// library's warm-up, as a rule): a few positions, not the whole series.
template <class Own>
void fill_gaps(std::span<double> r, Own&& own) {
  std::size_t m = r.size();
  while (m > 0 && !std::isnan(r[m - 1])) --m;  // one past the last missing value
  if (m > 0) {
    const auto a = own(m);
    for (std::size_t i = 0; i < m; ++i)
      if (std::isnan(r[i])) r[i] = a[i];
  }
}

// lib() returns the library's result.
template <class Lib, class Own>
Values gap_safe(std::size_t n, Lib&& lib, Own&& own) {
  try {
    Values r = lib();
    if (r.size() != n) throw ValueError("indicator result has the wrong length");
    fill_gaps(r, own);
    return r;
  } catch (const std::exception&) {
  }
  return own(n);
}

// The same into the caller's full-length `out`; lib(out) writes the library's result there.
template <class Lib, class Own>
void gap_safe_into(std::span<double> out, Lib&& lib, Own&& own) {
  try {
    lib(out);
    fill_gaps(out, own);
    return;
  } catch (const std::exception&) {
  }
  const auto a = own(out.size());
  std::copy(a.begin(), a.end(), out.begin());
}

// E(x, n): recursive exponential average, alpha = 2 / (n + 1), no bias adjustment, the
// weight of the previous value decayed over missing inputs.
Values own_ema(std::span<const double> x, std::int64_t period) {
  if (period < 1) throw ValueError("span must satisfy: span >= 1");
  ops::Ewm options;
  options.span = static_cast<double>(period);
  options.adjust = false;
  options.ignore_na = false;
  return ops::ewm_mean(x, options);
}

// R(x, n): mean of the present values among the last n positions.
Values own_sma(std::span<const double> x, std::int64_t period) {
  if (period < 1) throw ValueError("min_periods 1 must be <= window " + std::to_string(period));
  return ops::rolling_mean(x, static_cast<std::size_t>(period), 1);
}

// The last value of what gap_safe gives, without filling the rest: the library's own last
// value when it delivered one (filling never changes delivered values), else the fallback's.
// lib_last() gives the library's last value.
template <class LibLast, class Own>
double gap_safe_last(std::size_t n, LibLast&& lib_last, Own&& own) {
  if (n == 0) return kNaN;
  try {
    const double v = lib_last();
    if (!std::isnan(v)) return v;
  } catch (const std::exception&) {
  }
  return own(n).back();
}

// The last value of a library result that must be n long.
double last_of(const Values& r, std::size_t n) {
  if (r.size() != n) throw ValueError("indicator result has the wrong length");
  return r.back();
}

// Working memory for one full-length indicator output at a time, reused by every indicator of
// a step that reads only the output's last values: one allocation where each indicator would
// otherwise make its own.
class Room {
 public:
  explicit Room(std::size_t size = 0) { grow(size); }
  std::span<double> take(std::size_t n) {
    if (n > size_) grow(n);
    return {values_.get(), n};
  }

 private:
  void grow(std::size_t n) {
    values_ = std::make_unique_for_overwrite<double[]>(n);
    size_ = n;
  }
  std::unique_ptr<double[]> values_;
  std::size_t size_ = 0;
};

// gap_safe_last with the library writing its full-length result into `room` (lib(out), as for
// gap_safe_into).
template <class Lib, class Own>
double gap_safe_last_in(Room& room, std::size_t n, Lib&& lib, Own&& own) {
  return gap_safe_last(
      n,
      [&] {
        const std::span<double> o = room.take(n);
        lib(o);
        return o.back();
      },
      own);
}

// The gap-safe averages on plain values (the series forms wrap these).
void safe_ema_into(std::span<const double> x, std::int64_t period, std::span<double> out) {
  gap_safe_into(
      out, [&](std::span<double> o) { ta::EMA(x, lib_period(period), o); },
      [&](std::size_t m) { return own_ema(x.first(m), period); });
}
void safe_sma_into(std::span<const double> x, std::int64_t period, std::span<double> out) {
  gap_safe_into(
      out, [&](std::span<double> o) { ta::SMA(x, lib_period(period), o); },
      [&](std::size_t m) { return own_sma(x.first(m), period); });
}
Values safe_ema_values(std::span<const double> x, std::int64_t period) {
  Values r(x.size());
  safe_ema_into(x, period, r);
  return r;
}
Values safe_sma_values(std::span<const double> x, std::int64_t period) {
  Values r(x.size());
  safe_sma_into(x, period, r);
  return r;
}

double safe_ema_last(std::span<const double> x, std::int64_t period, Room& room) {
  return gap_safe_last_in(
      room, x.size(), [&](std::span<double> o) { ta::EMA(x, lib_period(period), o); },
      [&](std::size_t m) { return own_ema(x.first(m), period); });
}
double safe_sma_last(std::span<const double> x, std::int64_t period, Room& room) {
  return gap_safe_last_in(
      room, x.size(), [&](std::span<double> o) { ta::SMA(x, lib_period(period), o); },
      [&](std::size_t m) { return own_sma(x.first(m), period); });
}

using Span = std::span<const double>;

Values true_range(Span high, Span low, Span close) {
  const std::size_t n = close.size();
  Values tr(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    double best = high[i] - low[i];
    if (i > 0) {
      for (double c : {std::abs(high[i] - close[i - 1]), std::abs(low[i] - close[i - 1])})
        if (!std::isnan(c) && (std::isnan(best) || c > best)) best = c;
    }
    tr[i] = best;
  }
  return tr;
}

Values own_atr(Span high, Span low, Span close, std::int64_t period, std::size_t m) {
  return own_sma(true_range(high.first(m), low.first(m), close.first(m)), period);
}
void atr_into(Span high, Span low, Span close, std::int64_t period, std::span<double> out) {
  gap_safe_into(
      out, [&](std::span<double> o) { ta::ATR(high, low, close, lib_period(period), o); },
      [&](std::size_t m) { return own_atr(high, low, close, period, m); });
}
Values atr_values(Span high, Span low, Span close, std::int64_t period) {
  Values r(close.size());
  atr_into(high, low, close, period, r);
  return r;
}
Values atr_values(const Frame& bars, std::int64_t period) {
  return atr_values(bars.values("high"), bars.values("low"), bars.values("close"), period);
}

double atr_last(const Frame& bars, std::int64_t period, Room& room) {
  const Span high = bars.values("high");
  const Span low = bars.values("low");
  const Span close = bars.values("close");
  return gap_safe_last_in(
      room, close.size(), [&](std::span<double> o) { ta::ATR(high, low, close, lib_period(period), o); },
      [&](std::size_t m) { return own_atr(high, low, close, period, m); });
}

Values own_rsi(Span close, std::int64_t period) {
  const Values delta = ops::diff(close, 1);
  Values gain(delta.size()), loss(delta.size());
  for (std::size_t i = 0; i < delta.size(); ++i) {
    gain[i] = std::isnan(delta[i]) ? kNaN : std::max(delta[i], 0.0);
    loss[i] = std::isnan(delta[i]) ? kNaN : std::max(-delta[i], 0.0);
  }
  const Values avg_gain = own_sma(gain, period);
  const Values avg_loss = own_sma(loss, period);
  Values rsi(close.size());
  for (std::size_t i = 0; i < rsi.size(); ++i) {
    const double l = avg_loss[i] == 0.0 ? kNaN : avg_loss[i];
    const double value = 100.0 - 100.0 / (1.0 + avg_gain[i] / l);
    rsi[i] = std::isnan(value) ? 50.0 : value;
  }
  return rsi;
}

// The library's part read from `book` when there is one: it is the shared RSI of the values.
Values rsi_values(Span c, std::int64_t period, SeriesBook* book = nullptr) {
  return gap_safe(
      c.size(),
      [&] { return series_values(book, &shared_series::rsi, c, lib_period(period)); },
      [&](std::size_t m) { return own_rsi(c.first(m), period); });
}
double rsi_last(Span c, std::int64_t period) {
  return gap_safe_last(
      c.size(), [&] { return last_of(ta::RSI(c, lib_period(period)), c.size()); },
      [&](std::size_t m) { return own_rsi(c.first(m), period); });
}

// Nan-skipping reductions over positions [a, b] of v, clamped to the vector.
double window_reduce(Span v, std::ptrdiff_t a, std::ptrdiff_t b, int kind) {
  a = std::max<std::ptrdiff_t>(a, 0);
  b = std::min<std::ptrdiff_t>(b, static_cast<std::ptrdiff_t>(v.size()) - 1);
  if (a > b) return kNaN;
  return kind == 0   ? Series(Values(v.begin() + a, v.begin() + b + 1)).max()
         : kind == 1 ? Series(Values(v.begin() + a, v.begin() + b + 1)).min()
                     : Series(Values(v.begin() + a, v.begin() + b + 1)).mean();
}
double wmax(Span v, std::ptrdiff_t a, std::ptrdiff_t b) { return window_reduce(v, a, b, 0); }
double wmin(Span v, std::ptrdiff_t a, std::ptrdiff_t b) { return window_reduce(v, a, b, 1); }
double wmean(Span v, std::ptrdiff_t a, std::ptrdiff_t b) { return window_reduce(v, a, b, 2); }

// The last value of the k-step percentage change of x, missing values carried forward first
// (as pct_change with its default fill reads them).
double last_pct_change(Span x, std::size_t k) {
  if (x.size() <= k) return kNaN;
  auto filled = [&](std::size_t i) {
    for (std::size_t j = i + 1; j-- > 0;)
      if (!std::isnan(x[j])) return x[j];
    return kNaN;
  };
  return filled(x.size() - 1) / filled(x.size() - 1 - k) - 1.0;
}

// On-balance volume (running sum of the sign of the close's change times the volume, missing
// terms 0) at the last position and `back` positions before it (position 0 at the latest).
std::pair<double, double> obv_now_and_before(Span close, Span volume, std::size_t back) {
  const std::size_t n = close.size();
  const std::size_t before = n - 1 >= back ? n - 1 - back : 0;
  double sum = 0.0, at_before = kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = i == 0 ? kNaN : close[i] - close[i - 1];
    const double direction = std::isnan(d) ? 0.0 : static_cast<double>((d > 0) - (d < 0));
    const double term = direction * volume[i];
    sum += std::isnan(term) ? 0.0 : term;
    if (i == before) at_before = sum;
  }
  return {sum, at_before};
}

// The host language's two-argument min / max: the first argument wins unless the second
// compares strictly smaller / larger (so a missing first value stays missing).
double first_min(double a, double b) { return b < a ? b : a; }

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The two tables' closes on the last `count` dates where both are present, in date order
// (fewer when there are not that many): one merge pass backwards over two ascending indexes
// without repeats (as prepared tables have them), stopping once enough are found.
void aligned_closes(const Frame& asset, const Frame& bench, std::size_t count, Values& a, Values& b) {
  const std::vector<Timestamp>& ta = asset.index().timestamps();
  const std::vector<Timestamp>& tb = bench.index().timestamps();
  const Span ca = asset.values("close");
  const Span cb = bench.values("close");
  for (std::size_t i = ta.size(), j = tb.size(); i > 0 && j > 0 && a.size() < count;) {
    if (ta[i - 1] > tb[j - 1]) {
      --i;
    } else if (tb[j - 1] > ta[i - 1]) {
      --j;
    } else {
      --i;
      --j;
      if (!std::isnan(ca[i]) && !std::isnan(cb[j])) {
        a.push_back(ca[i]);
        b.push_back(cb[j]);
      }
    }
  }
  std::reverse(a.begin(), a.end());
  std::reverse(b.begin(), b.end());
}

Timestamp read_asof(const std::string& asof) {
  auto t = time::parse_general_date(asof);
  if (!t) throw ValueError("asof is not a date: '" + asof + "'");
  return *t;
}

std::string higher_timeframe(const Frame& daily) {
  return timeframes::get_timeframe_config(daily).higher_tf;
}

// How the daily bars of a period make its bar ("amount" sums like "volume").
constexpr std::array<std::pair<std::string_view, Agg>, 5> kBarAggs = {
    {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}, {"volume", Agg::Sum}}};

Agg bar_agg(std::string_view column) {
  for (const auto& [name, agg] : kBarAggs)
    if (name == column) return agg;
  return Agg::Sum;
}

// Volume of a period scaled to a five-day week by its trading days.
double five_day_factor(std::int64_t trading_days) {
  return 5.0 / static_cast<double>(std::clamp<std::int64_t>(trading_days, 1, 5));
}

// An unfinished final week counts only once its Friday has come (by the daily table's last
// date `last`, or by the as-of date).
bool final_period_counts(Timestamp last, const std::function<std::optional<Timestamp>()>& asof_of) {
  const int wd = time::weekday(last);
  if (wd == 4) return true;
  if (const std::optional<Timestamp> asof = asof_of(); asof && 4 - wd >= 0) {
    const Timestamp friday = time::add_days(time::floor_day(last), 4 - wd);
    return time::floor_day(*asof) >= friday;
  }
  return false;
}

// `asof` is read only when the final week is judged, so an unreadable text fails only there.
Frame completed_weekly_impl(const Frame& daily, bool allow_partial, const std::function<std::optional<Timestamp>()>& asof_of) {
  if (daily.rows() == 0 || daily.num_columns() == 0) {
    Frame empty(Index::times({}));
    for (const char* c : {"open", "high", "low", "close", "volume"}) empty.set(c, Values{});
    return empty;
  }
  const std::string freq = higher_timeframe(daily);
  const bool with_amount = daily.has_column("amount");

  // The daily table is grouped as it is when its columns are numbers (a prepared table's
  // prices always are); only columns held as text get a converted working copy.
  std::vector<AggSpec> aggs;
  for (const auto& [name, agg] : kBarAggs) aggs.push_back({std::string(name), agg});
  if (with_amount) aggs.push_back({"amount", bar_agg("amount")});
  const bool numeric = std::all_of(aggs.begin(), aggs.end(), [&](const AggSpec& a) {
    return daily.column_type(a.column) == ColumnType::Double;
  });
  std::optional<Frame> converted;
  if (!numeric) {
    Frame& src = converted.emplace(daily.index());
    for (const AggSpec& a : aggs) src.set(a.column, numeric_values(daily, a.column));
  }
  // "trading_days" counts the closes present, over the same periods: on dates in order, the
  // periods are found once and both the bars and the counts read them in place.
  const Frame& src = converted ? *converted : daily;
  const Index& dates = daily.index();
  Frame grouped;
  Values counted;
  if (groups_rows_in_place(dates)) {
    const std::vector<std::size_t> ends = period_ends(dates.timestamps(), freq);
    grouped = group_periods_of(src, ends, aggs);
    counted.resize(ends.size());
    aggregate_periods(daily.values("close"), ends, Agg::Count, counted);
  } else {
    grouped = group_period(src, freq, aggs);
    const Frame counts = group_period(daily, freq, {{"close", Agg::Count}});
    counted = to_vector(counts.values("close"));
  }

  Frame out = std::move(grouped);  // exactly the aggregated columns, in their order
  std::vector<std::int64_t> days(counted.size());
  Values factor(counted.size());
  for (std::size_t i = 0; i < counted.size(); ++i) {
    days[i] = static_cast<std::int64_t>(counted[i]);
    factor[i] = five_day_factor(days[i]);
  }
  out.set_int("trading_days", days);
  auto scaled = [&](Span v) {
    Values r(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) r[i] = v[i] * factor[i];
    return r;
  };
  out.set("norm_volume", scaled(out.values("volume")));
  if (with_amount) out.set("norm_amount", scaled(out.values("amount")));

  if (!allow_partial && out.rows() > 0 && !final_period_counts(daily.index().timestamp(daily.rows() - 1), asof_of))
    out = out.slice(0, out.rows() - 1);
  return out;
}

}  // namespace

// ---- gap-safe indicators ------------------------------------------------------------------

// Each reads its values by position, oldest first: a dated input is checked here, once;
// the detail:: forms serve callers that checked their tables at their own entry.
Series _safe_ema(const Series& series, std::int64_t period) {
  require_ascending_dates(series.index(), "series");
  return detail::safe_ema(series, period);
}

Series detail::safe_ema(const Series& series, std::int64_t period) {
  return Series(series.index(), safe_ema_values(series.span(), period), series.name());
}

Series _safe_sma(const Series& series, std::int64_t period) {
  require_ascending_dates(series.index(), "series");
  return detail::safe_sma(series, period);
}

Series detail::safe_sma(const Series& series, std::int64_t period) {
  return Series(series.index(), safe_sma_values(series.span(), period), series.name());
}

namespace {

// The library's MACD lines (its own 12, 26, 9), read from `book` when given, else computed into
// `own`; nothing when it fails or answers at the wrong length.
std::optional<MacdLines> library_macd(Span close, SeriesBook* book, std::array<Values, 3>& own) {
  try {
    const ta::MacdParams p;
    const MacdLines m = macd_of(book, close, p.fastperiod, p.slowperiod, p.signalperiod, own);
    if (m.macd.size() == close.size() && m.signal.size() == close.size() && m.hist.size() == close.size())
      return m;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The fallback: line = E(close, 12) - E(close, 26), signal = E(line, 9), hist = line - signal.
std::array<Values, 3> own_macd(Span close) {
  const Values fast = own_ema(close, 12);
  const Values slow = own_ema(close, 26);
  Values line(close.size());
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = fast[i] - slow[i];
  Values signal = own_ema(line, 9);
  Values hist(line.size());
  for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = line[i] - signal[i];
  return {std::move(line), std::move(signal), std::move(hist)};
}

// The last MACD line and signal values of _safe_macd, the library writing into `out`'s three
// full-length columns.
std::pair<double, double> safe_macd_last(Span close, const std::array<std::span<double>, 3>& out) {
  if (close.empty()) return {kNaN, kNaN};
  try {
    ta::MACD(close, ta::MacdParams{}, out[0], out[1], out[2]);
    return {out[0].back(), out[1].back()};
  } catch (const std::exception&) {
  }
  const auto own = own_macd(close);
  return {own[0].back(), own[1].back()};
}

// The ADX fallback over the first m bars: rolling means of the directional moves over the ATR,
// missing values 0.0.
Values own_adx(Span high, Span low, Span close, std::int64_t period, std::size_t m) {
  Values plus_dm(m, 0.0), minus_dm(m, 0.0);
  for (std::size_t i = 1; i < m; ++i) {
    const double up = high[i] - high[i - 1];
    const double down = low[i - 1] - low[i];
    if (up > down && up > 0) plus_dm[i] = up;
    if (down > up && down > 0) minus_dm[i] = down;
  }
  const Values atr = atr_values(high.first(m), low.first(m), close.first(m), period);
  const Values plus_avg = own_sma(plus_dm, period);
  const Values minus_avg = own_sma(minus_dm, period);
  Values dx(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double a = atr[i] == 0.0 ? kNaN : atr[i];
    const double plus_di = 100.0 * plus_avg[i] / a;
    const double minus_di = 100.0 * minus_avg[i] / a;
    const double sum = plus_di + minus_di;
    dx[i] = 100.0 * std::abs(plus_di - minus_di) / (sum == 0.0 ? kNaN : sum);
  }
  return ops::fillna(own_sma(dx, period), 0.0);
}

double adx_last(Span high, Span low, Span close, std::int64_t period) {
  return gap_safe_last(
      close.size(), [&] { return last_of(ta::ADX(high, low, close, lib_period(period)), close.size()); },
      [&](std::size_t m) { return own_adx(high, low, close, period, m); });
}

}  // namespace

std::tuple<Series, Series, Series> _safe_macd(const Frame& weekly) {
  return detail::safe_macd(DatedBars(weekly, "weekly"));
}

std::tuple<Series, Series, Series> detail::safe_macd(const Frame& weekly) {
  const Span close = weekly.values("close");
  const Index& index = weekly.index();
  std::array<Values, 3> lines;
  if (library_macd(close, nullptr, lines))  // without a book the lines are computed into `lines`
    return {Series(index, std::move(lines[0])), Series(index, std::move(lines[1])), Series(index, std::move(lines[2]))};
  auto own = own_macd(close);
  return {Series(index, std::move(own[0])), Series(index, std::move(own[1])), Series(index, std::move(own[2]))};
}

Series _atr(const Frame& weekly_df, std::int64_t period) {
  const DatedBars weekly(weekly_df, "weekly");
  return Series(weekly->index(), atr_values(weekly, period));
}

Series _rsi(const Series& close, std::int64_t period) {
  require_ascending_dates(close.index(), "close");
  return detail::rsi(close, period);
}

Series detail::rsi(const Series& close, std::int64_t period) {
  return Series(close.index(), rsi_values(close.values(), period), close.name());
}

Series _adx(const Frame& weekly_df, std::int64_t period) {
  const DatedBars bars(weekly_df, "weekly");
  const Frame& weekly = bars;
  const Span high = weekly.values("high");
  const Span low = weekly.values("low");
  const Span close = weekly.values("close");
  Values r = gap_safe(
      close.size(), [&] { return ta::ADX(high, low, close, lib_period(period)); },
      [&](std::size_t m) { return own_adx(high, low, close, period, m); });
  return Series(weekly.index(), std::move(r));
}

// ---- bars -----------------------------------------------------------------------------------

Frame _prepare_daily(const Frame& df, const std::optional<std::string>& asof) {
  std::optional<Frame> storage;
  const Frame& daily = prepare_daily_view(df, asof, storage);
  if (storage) return std::move(*storage);
  return daily;  // the caller gets its own table, never the input object
}

const Frame& prepare_daily_view(const Frame& df, const std::optional<std::string>& asof, std::optional<Frame>& storage) {
  std::vector<std::string> missing;
  for (std::string_view c : _REQUIRED_COLUMNS)
    if (!df.has_column(c)) missing.emplace_back(c);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "'" : ", '") + m + "'";
    throw ValueError("missing required OHLCV columns: [" + list + "]");
  }

  // Dates: the time index, else the table's date column as core reads it (which then leaves
  // the table); read without a copy, so the kept rows are copied once.
  const std::optional<std::string_view> date_name = date_column(df);
  std::optional<Index> from_column;
  if (!df.index().is_time()) {
    if (!date_name) throw ValueError("df must have a DatetimeIndex or a date column");
    std::vector<Timestamp> ts = *row_dates(df);
    if (!ts.empty() && std::all_of(ts.begin(), ts.end(), [](Timestamp t) { return is_nat(t); }))
      throw ValueError("column '" + std::string(*date_name) + "' holds no readable date");
    from_column.emplace(std::move(ts));
  }
  const Index& dates = from_column ? *from_column : df.index();

  // Row selection: clean date order, the as-of cut, then rows with every price present.
  std::optional<std::vector<std::size_t>> rows = clean_row_order(dates);
  const std::vector<Timestamp>& ts = dates.timestamps();
  const auto date_of = [&](std::size_t k) { return ts[rows ? (*rows)[k] : k]; };
  std::size_t count = rows ? rows->size() : ts.size();
  if (asof) {
    const Timestamp cut = read_asof(*asof);
    std::size_t lo = 0, hi = count;  // first position after the cut (dates ascending)
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (date_of(mid) <= cut) lo = mid + 1;
      else hi = mid;
    }
    count = lo;
  }
  std::vector<std::pair<std::string_view, Values>> converted;
  converted.reserve(_REQUIRED_COLUMNS.size());  // `prices` points into it
  std::vector<Span> prices;
  for (std::string_view c : _REQUIRED_COLUMNS) {
    if (df.column_type(c) == ColumnType::Double) {
      prices.push_back(df.values(c));
    } else {
      converted.emplace_back(c, numeric_values(df, c));
      prices.push_back(converted.back().second);
    }
  }
  const auto complete = [&](std::size_t r) {
    return std::none_of(prices.begin(), prices.end(), [r](Span v) { return std::isnan(v[r]); });
  };
  bool every_row = !rows && count == ts.size();
  for (std::size_t r = 0; r < count && every_row; ++r) every_row = complete(r);

  // Clean already: the caller's table serves as it is.
  if (every_row && !from_column && converted.empty()) return df;

  std::vector<std::size_t> keep;
  if (!every_row) {
    keep.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t r = rows ? (*rows)[k] : k;
      if (complete(r)) keep.push_back(r);
    }
  } else {
    keep.resize(count);
    for (std::size_t k = 0; k < count; ++k) keep[k] = k;
  }

  // Otherwise one copy of the kept rows.
  Frame& out = storage.emplace(every_row ? df : df.take(keep));
  if (from_column) {
    out.drop(std::string(*date_name));
    out.set_index(every_row ? dates : dates.take(keep));
  }
  for (auto& [name, values] : converted) {
    Values picked(keep.size());
    for (std::size_t k = 0; k < keep.size(); ++k) picked[k] = values[keep[k]];
    out.set(std::string(name), std::move(picked));
  }
  return out;
}

Frame _completed_weekly(const Frame& daily, bool allow_partial, const std::optional<std::string>& asof) {
  return detail::completed_weekly(DatedBars(daily, "daily"), allow_partial, asof);
}

Frame detail::completed_weekly(const Frame& daily, bool allow_partial, const std::optional<std::string>& asof) {
  return completed_weekly_impl(daily, allow_partial, [&]() -> std::optional<Timestamp> {
    if (!asof) return std::nullopt;
    return read_asof(*asof);
  });
}

Frame _completed_weekly(const Frame& daily, bool allow_partial, Timestamp asof) {
  return completed_weekly_impl(DatedBars(daily, "daily"), allow_partial, [asof]() -> std::optional<Timestamp> {
    if (is_nat(asof)) return std::nullopt;
    return asof;
  });
}

std::optional<std::string> _as_date(Timestamp value) {
  if (is_nat(value)) return std::nullopt;
  return time::format_date(value);
}

std::optional<std::string> _as_date(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return time::format_date(read_asof(*value));
}

double _clamp(double value, double low, double high) {
  double v = value;
  if (v < low) v = low;  // max(value, low), keeping a NaN value
  if (v > high) v = high;
  return v;
}

// ---- components -----------------------------------------------------------------------------

namespace {

// The components with their full-length working memory in `room`.
std::tuple<double, Value, std::vector<std::string>> relative_strength(const Frame& daily, const Frame* benchmark,
                                                                      const std::optional<std::string>& asof, Room& room) {
  auto details = [](Value bench, Value rs20, Value rs60, const char* trend) {
    Value d = Value::object();
    d["benchmark"] = std::move(bench);
    d["rs_20d"] = std::move(rs20);
    d["rs_60d"] = std::move(rs60);
    d["rs_trend"] = trend;
    return d;
  };
  if (benchmark == nullptr)
    return {4.0, details(nullptr, nullptr, nullptr, "neutral"), {"缺少市场基准，相对强度使用中性分"}};
  try {
    std::optional<Frame> storage;
    const Frame& prepared = prepare_daily_view(*benchmark, asof, storage);
    // Only the last 61 common dates are read.
    Values a, b;
    aligned_closes(daily, prepared, 61, a, b);
    const std::size_t n = a.size();
    if (n <= 60) throw ValueError("insufficient aligned benchmark history");
    const double rs20 = (a[n - 1] / a[n - 21] - 1) - (b[n - 1] / b[n - 21] - 1);
    const double rs60 = (a[n - 1] / a[n - 61] - 1) - (b[n - 1] / b[n - 61] - 1);
    auto ratio = [&](std::size_t i) { return b[i] == 0.0 ? kNaN : a[i] / b[i]; };
    const bool improving = ratio(n - 1) > ratio(n - 11);
    const Span market_close = prepared.values("close");
    const double market_ema = safe_ema_last(market_close, 20, room);
    const bool market_up = !market_close.empty() && market_close.back() >= market_ema;
    const double score = 2.0 * (rs20 > 0) + 2.0 * (rs60 > 0) + 2.0 * improving + 2.0 * market_up;
    return {score,
            details("market_context_df", round_half_even(rs20 * 100, 2), round_half_even(rs60 * 100, 2),
                    improving ? "improving" : "weakening"),
            {}};
  } catch (const ValueError&) {
  } catch (const KeyError&) {
  } catch (const IndexError&) {
  }
  return {4.0, details("market_context_df", nullptr, nullptr, "neutral"), {"市场基准数据不足，相对强度使用中性分"}};
}

std::tuple<double, Value, std::vector<std::string>> daily_trigger(const Frame& daily, bool weekly_only, Room& room) {
  if (weekly_only) return {6.0, Value(nullptr), {}};
  const Span close = daily.values("close");
  const Span volume = daily.values("volume");
  const std::size_t n = close.size();
  if (n < 21) throw IndexError("the daily trigger reads the close 20 rows before the last, got " + std::to_string(n) + " rows");
  // Only the last values count: no series is filled.
  const double e5 = safe_ema_last(close, 5, room);
  const double e10 = safe_ema_last(close, 10, room);
  const double e20 = safe_ema_last(close, 20, room);
  const double atr = atr_last(daily, 14, room);
  const double vma = safe_sma_last(volume, 20, room);
  const double c = close[n - 1];
  const double v = volume[n - 1];
  const double c20 = close[n - 21];
  const double h10 = wmax(close, static_cast<std::ptrdiff_t>(n) - 10, static_cast<std::ptrdiff_t>(n) - 1);

  const double atr_floor = atr < 1e-9 ? 1e-9 : atr;  // a missing ATR stays missing
  double points = 0.0;
  points += c > e20 ? 2.0 : 0.0;
  points += e5 > e10 ? 1.5 : 0.0;
  points += c > c20 ? 1.5 : 0.0;
  points += std::abs(c - e20) / atr_floor <= 2.5 ? 2.0 : 0.5;
  points += v >= vma ? 2.0 : 0.5;
  points += c >= 0.98 * h10 ? 3.0 : 1.0;

  std::string state = c > e20 && e5 > e10 ? "RIGHT_ACTIVE" : "CANDIDATE";
  if (c < e20 && e5 < e10) state = "FAILED";
  Value detail = Value::object();
  detail["state"] = state;
  detail["entered_right_side"] = false;
  detail["in_right_side"] = state == "RIGHT_ACTIVE";
  detail["confidence_score"] = static_cast<std::int64_t>(round_whole(points / 12.0 * 100.0));
  return {points, std::move(detail), {}};
}

}  // namespace

std::tuple<double, Value, std::vector<std::string>> _relative_strength(const Frame& daily, const Frame* benchmark,
                                                                       const std::optional<std::string>& asof) {
  // The symbol's closes are read only beside a benchmark, aligned with it by date; out of
  // order they are the caller's mistake, refused ahead of the guard that turns an unusable
  // benchmark into the neutral score. The benchmark is put in order by its preparation.
  Room room;
  if (benchmark == nullptr) return relative_strength(daily, nullptr, asof, room);
  return relative_strength(DatedBars(daily, "daily"), benchmark, asof, room);
}

std::tuple<double, Value, std::vector<std::string>> _daily_trigger(const Frame& daily, bool weekly_only) {
  Room room;
  if (weekly_only) return daily_trigger(daily, weekly_only, room);  // the table is not read
  return daily_trigger(DatedBars(daily, "daily"), weekly_only, room);
}

// ---- states, ratings, results ---------------------------------------------------------------

std::string_view display_state(std::string_view trend_state) {
  for (const auto& [state, label] : _DISPLAY_STATES)
    if (state == trend_state) return label;
  throw KeyError(std::string(trend_state));
}

std::string _rating(std::int64_t score) {
  if (score >= 85) return "S";
  if (score >= 75) return "A";
  if (score >= 65) return "B";
  if (score >= 50) return "C";
  if (score >= 35) return "D";
  return "E";
}

Value _empty_result(const std::optional<std::string>& symbol, const std::optional<std::string>& name,
                    const std::optional<std::string>& analysis_date, const std::string& warning) {
  Value r = Value::object();
  r["symbol"] = text_or_null(symbol);
  r["name"] = text_or_null(name);
  r["analysis_date"] = text_or_null(analysis_date);
  r["weekly_reference_date"] = nullptr;
  r["timeframe"] = "weekly";
  r["trend_state"] = "INSUFFICIENT_DATA";
  r["display_state"] = std::string(display_state("INSUFFICIENT_DATA"));
  r["evaluation_state"] = "STAND_ASIDE";
  r["score_mode"] = "weekly_primary";
  r["weekly_tide_score"] = 0;
  r["weekly_tide_score_10"] = 0.0;
  r["rating"] = "E";
  r["confidence"] = "LOW";
  r["is_weekly_positive"] = false;
  r["is_overextended"] = false;
  r["needs_daily_confirmation"] = false;
  Value breakdown = Value::object();
  breakdown["raw_score"] = 0;
  breakdown["caps"] = Value::array({"INSUFFICIENT_DATA_CAP"});
  breakdown["penalties"] = Value::array();
  r["score_breakdown"] = std::move(breakdown);
  r["reasons"] = Value::array();
  r["warnings"] = Value::array({warning});
  return r;
}

// ---- evaluation -----------------------------------------------------------------------------

namespace detail {

std::vector<double> gap_safe_ema(std::span<const double> values, std::int64_t period) {
  return safe_ema_values(values, period);
}

std::optional<std::span<const double>> library_ema_in(SeriesBook* book, std::span<const double> close,
                                                      std::int64_t period, std::vector<double>& own) {
  if (book == nullptr || period < 2 || close.size() < static_cast<std::size_t>(period)) return std::nullopt;
  if (std::any_of(close.begin(), close.end(), [](double x) { return std::isnan(x); })) return std::nullopt;
  return gap_safe_ema_from(book, close, period, own);
}

std::vector<double> gap_safe_rsi(SeriesBook* book, std::span<const double> close, std::int64_t period) {
  return rsi_values(close, period, book);
}

std::pair<double, double> gap_safe_macd_last(SeriesBook* book, std::span<const double> close) {
  std::array<Values, 3> lines;
  if (const auto m = library_macd(close, book, lines)) return {m->macd.back(), m->signal.back()};
  const auto own = own_macd(close);
  return {own[0].back(), own[1].back()};
}

StateDecision decide_state(const StateInputs& in) {
  StateDecision d;
  auto set = [&d](const char* state, const char* evaluation, int cap) {
    d.trend_state = state;
    d.evaluation_state = evaluation;
    d.cap = cap;
  };
  if (in.downtrend) {
    set("WEEKLY_DOWNTREND", "STAND_ASIDE", 45);
  } else if (in.overextension) {
    set("WEEKLY_OVEREXTENDED", "AVOID_CHASING", 82);
  } else if (in.pullback) {
    set("WEEKLY_PULLBACK", "WATCH_PULLBACK", 100);
  } else if (in.weakening) {
    set("WEEKLY_WEAKENING", "STAND_ASIDE", 55);
  } else if (in.base) {
    set("WEEKLY_BASE", "WATCH_BASE", 100);
  } else if (in.early_uptrend) {
    set("WEEKLY_EARLY_UPTREND", "WAIT_DAILY_CONFIRMATION", 100);
  } else if (in.positive_trend) {
    set("WEEKLY_UPTREND", "TRACK_TREND", 100);
  } else {
    set("WEEKLY_WEAKENING", "STAND_ASIDE", 55);
  }
  if (in.structure_break) {
    d.caps.emplace_back("STRUCTURE_BREAK_CAP_55");
    d.cap = std::min(d.cap, 55);
  }
  if (d.cap < 100) d.caps.push_back(d.trend_state + "_CAP_" + std::to_string(d.cap));
  d.score = static_cast<std::int64_t>(round_whole(_clamp(in.raw_score, 0.0, d.cap)));
  if (d.trend_state == "WEEKLY_UPTREND" && d.score >= 85 && in.relative_strength >= 6 && in.momentum >= 14 &&
      in.volume >= 10) {
    d.trend_state = "WEEKLY_STRONG_UPTREND";
    d.evaluation_state = "TRACK_TREND";
  }
  return d;
}

double score_risk_position(const WeekFacts& f) {
  double risk = 0;
  risk += (f.dist10 >= -0.75 && f.dist10 <= 2.5) ? 5 : f.dist10 <= 3.5 ? 2 : 0;
  risk += (f.dist30 >= 0.5 && f.dist30 <= 4.0) ? 4 : 2;
  risk += f.atr <= 1.25 * f.atr_mean10 ? 3 : 1;
  if (f.drawdown10 >= -8 && f.close >= f.ema30) risk += 3;
  if (f.close >= f.box_low) risk += 3;
  return std::min(risk, 18.0);
}

StateInputs trend_conditions(const WeekFacts& f) {
  const double c = f.close, e10 = f.ema10, e30 = f.ema30;
  StateInputs in;
  in.positive_trend = c > e10 && e10 > e30 && f.slope10 > 0 && f.slope30 >= 0;
  in.downtrend = c < e30 && (f.slope10 < 0 || f.low5 < f.low5_before);
  in.overextension = in.positive_trend && (f.dist10 > 2.5 || f.dist30 > 4.0);
  in.pullback = e10 > e30 && f.slope30 >= 0 && e30 <= c && c <= e10;
  in.weakening = c < e10 && (f.roc10 < 0 || f.macd_line < f.macd_signal);
  in.base = std::abs(e10 / e30 - 1) <= 0.03 && (f.high20 / f.low20 - 1) <= 0.16 && !f.breakout;
  in.early_uptrend = c > e10 && f.slope10 > 0 && (f.breakout || c >= f.high20_q80) && !in.positive_trend;
  in.structure_break = c < f.box_low;
  return in;
}

namespace {

// What the evaluation reads of the completed weekly bars.
struct WeeklyView {
  Span high, low, close;
  Span volume;  // scaled to a five-day week where the bars carry that
  Timestamp last_date = kNaT;
  std::size_t rows() const { return close.size(); }
};

// Three full-length columns for indicator outputs: one indicator at a time, MACD in all three.
using Outputs = std::array<std::span<double>, 3>;

Outputs outputs_in(double* block, std::size_t n) {
  return {std::span<double>(block, n), std::span<double>(block + n, n), std::span<double>(block + 2 * n, n)};
}

// The completed weekly bars of a prepared daily table (those _completed_weekly gives) as the
// evaluation reads them, with room for the indicator outputs, in one working block. These bars
// never leave the evaluation, so they need no table: one allocation instead of one per
// column, index, count and factor, and the block is what the allocator keeps between calls
// (freeing many column-sized blocks whose sum passes its trim threshold would hand the pages
// back, to be faulted in again on the next call).
class WeeklyBars {
 public:
  WeeklyBars(const Frame& daily, const std::optional<std::string>& asof) {
    const std::vector<Timestamp>& ts = daily.index().timestamps();
    const std::vector<std::size_t> ends = period_ends(ts, higher_timeframe(daily));
    rows_ = ends.size();
    const auto asof_of = [&]() -> std::optional<Timestamp> {
      if (!asof) return std::nullopt;
      return read_asof(*asof);
    };
    if (rows_ > 0 && !final_period_counts(ts.back(), asof_of)) --rows_;
    if (rows_ == 0) return;
    last_date_ = ts[ends[rows_ - 1] - 1];
    block_ = std::make_unique_for_overwrite<double[]>(7 * rows_);
    const std::span<const std::size_t> periods(ends.data(), rows_);
    for (std::size_t k = 0; k < 4; ++k) {
      const char* name = kColumns[k];
      aggregate_periods(daily.values(name), periods, bar_agg(name), column(k));
    }
    // The trading days (closes present) wait in an output column until they scale the volume.
    const std::span<double> days = column(4);
    aggregate_periods(daily.values("close"), periods, Agg::Count, days);
    const std::span<double> volume = column(3);
    for (std::size_t k = 0; k < rows_; ++k) volume[k] *= five_day_factor(static_cast<std::int64_t>(days[k]));
  }

  std::size_t rows() const { return rows_; }
  Timestamp last_date() const { return last_date_; }
  WeeklyView view() {
    return {column(0), column(1), column(2), column(3), last_date_};
  }
  Outputs outputs() { return outputs_in(block_.get() + 4 * rows_, rows_); }

 private:
  // The bar columns in block order.
  static constexpr std::array<const char*, 4> kColumns = {"high", "low", "close", "volume"};
  std::span<double> column(std::size_t k) { return {block_.get() + k * rows_, rows_}; }

  std::size_t rows_ = 0;
  Timestamp last_date_ = kNaT;
  std::unique_ptr<double[]> block_;
};

WeeklyView view_of(const Frame& weekly) {
  WeeklyView w;
  w.close = weekly.values("close");
  w.high = weekly.values("high");
  w.low = weekly.values("low");
  w.volume = weekly.has_column("norm_volume") ? Span(weekly.values("norm_volume")) : Span(weekly.values("volume"));
  if (weekly.rows() > 0) w.last_date = weekly.index().timestamp(weekly.rows() - 1);
  return w;
}

// Everything the evaluation takes from the weekly bars.
struct WeeklyPart {
  std::size_t rows = 0;
  Timestamp last_date = kNaT;
  WeekFacts f;
  double rsi = kNaN, adx = kNaN, roc20 = kNaN;
  double low10 = kNaN;  // lowest low of the last 10 weeks
  double structure = 0, momentum = 0, volume = 0;
  bool volume_stall = false;
  std::vector<std::string> reasons;
};

// The last week's facts and the weekly structure, momentum and volume scores.
WeeklyPart score_weekly(const WeeklyView& w, const Outputs& out) {
  const std::size_t n = w.rows();
  const auto t = static_cast<std::ptrdiff_t>(n) - 1;
  const Span C = w.close, H = w.high, L = w.low, V = w.volume;
  auto at = [&](Span v, std::ptrdiff_t k) { return v[static_cast<std::size_t>(std::max<std::ptrdiff_t>(k, 0))]; };

  // Indicators over the whole weekly series, one at a time in the same output column, each
  // read at the weeks the scores use.
  const std::span<double> work = out[0];
  safe_ema_into(C, 10, work);
  const double e10 = work[n - 1], e10_before = at(work, t - 3);
  safe_ema_into(C, 30, work);
  const double e30 = work[n - 1], e30_before = at(work, t - 3);
  atr_into(H, L, C, 14, work);
  const double atr_now = work[n - 1], atr_mean10 = wmean(work, t - 9, t);
  safe_sma_into(V, 20, work);
  const double vma20_now = work[n - 1];
  const double r = rsi_last(C, 14);
  const double adx_now = adx_last(H, L, C, 14);
  // A missing (warm-up) MACD value counts as 0.0.
  const auto [macd_raw, signal_raw] = safe_macd_last(C, out);
  auto zero_if_missing = [](double v) { return std::isnan(v) ? 0.0 : v; };
  const double macd_last = zero_if_missing(macd_raw);
  const double signal_last = zero_if_missing(signal_raw);
  const double roc10 = last_pct_change(C, 10) * 100;
  const double roc20 = last_pct_change(C, 20) * 100;
  const auto [obv_last, obv_before] = obv_now_and_before(C, V, 5);

  // Derived quantities of the last week.
  const double c = C[n - 1], h = H[n - 1], l = L[n - 1];
  const double atr_floor = atr_now < 1e-9 ? 1e-9 : atr_now;
  const double dist10 = (c - e10) / atr_floor;
  const double dist30 = (c - e30) / atr_floor;
  const double slope10 = e10 - e10_before;
  const double slope30 = e30 - e30_before;
  const bool higher_high = wmax(H, t - 4, t) > wmax(H, t - 9, t - 5);
  const bool higher_low = wmin(L, t - 4, t) > wmin(L, t - 9, t - 5);
  const double box_high = wmax(H, t - 20, t - 1);
  const double box_low = wmin(L, t - 20, t - 1);
  const bool breakout = c > box_high;
  const double drawdown10 = (c / wmax(C, t - 9, t) - 1) * 100;
  // Mean volume of the last 10 up weeks and of the last 10 down weeks: only those are
  // gathered (backwards, then put back in date order for the mean).
  Values up_weeks, down_weeks;
  for (std::size_t i = n; i-- > 1 && (up_weeks.size() < 10 || down_weeks.size() < 10);) {
    if (C[i] >= C[i - 1] && up_weeks.size() < 10) up_weeks.push_back(V[i]);
    if (C[i] < C[i - 1] && down_weeks.size() < 10) down_weeks.push_back(V[i]);
  }
  std::reverse(up_weeks.begin(), up_weeks.end());
  std::reverse(down_weeks.begin(), down_weeks.end());
  const auto last10_mean = [](const Values& v) { return wmean(v, 0, static_cast<std::ptrdiff_t>(v.size()) - 1); };
  const double up_volume = last10_mean(up_weeks);
  const double down_volume = last10_mean(down_weeks);
  const double close_position = (c - l) / std::max(h - l, 1e-9);
  const bool volume_stall = V[n - 1] >= vma20_now * 1.8 && close_position < 0.5 && std::abs(roc10) < 3;
  const double high20 = wmax(H, t - 19, t), low20 = wmin(L, t - 19, t);

  WeeklyPart p;
  p.rows = n;
  p.last_date = w.last_date;
  p.rsi = r;
  p.adx = adx_now;
  p.roc20 = roc20;
  p.low10 = wmin(L, t - 9, t);
  p.volume_stall = volume_stall;
  WeekFacts& f = p.f;
  f.close = c;
  f.ema10 = e10;
  f.ema30 = e30;
  f.slope10 = slope10;
  f.slope30 = slope30;
  f.dist10 = dist10;
  f.dist30 = dist30;
  f.roc10 = roc10;
  f.macd_line = macd_last;
  f.macd_signal = signal_last;
  f.atr = atr_now;
  f.atr_mean10 = atr_mean10;
  f.drawdown10 = drawdown10;
  f.box_low = box_low;
  f.breakout = breakout;
  f.low5 = wmin(L, t - 4, t);
  f.low5_before = wmin(L, t - 9, t - 5);
  f.high20 = high20;
  f.low20 = low20;
  f.high20_q80 = Series(Values(H.begin() + std::max<std::ptrdiff_t>(t - 19, 0), H.end())).quantile(0.8);

  // Weekly structure.
  std::vector<std::string>& reasons = p.reasons;
  double structure = 0;
  if (c > e10) structure += 3;
  if (c > e30) structure += 3;
  if (e10 > e30) structure += 4;
  if (slope10 > 0) structure += 2;
  if (slope30 > 0) structure += 2;
  if (higher_high && higher_low) {
    structure += 7;
    reasons.emplace_back("周线高低点结构抬高");
  }
  if (breakout) {
    structure += 5;
    reasons.emplace_back("周线收盘突破近期箱体");
  } else if (c >= e10 && l >= e30) {
    structure += 3;
  }
  if (adx_now >= 20 && c > e10) structure += 4;
  p.structure = std::min(structure, 30.0);
  if (c > e10 && e10 > e30 && slope10 > 0) reasons.insert(reasons.begin(), "周收盘站上 EMA10/EMA30，均线斜率向上");

  // Weekly momentum.
  double momentum = 0;
  if (roc10 > 0) momentum += 3;
  if (roc20 > 0) momentum += 2;
  if (macd_last > signal_last) momentum += 2;
  if (macd_last > 0) momentum += 3;
  momentum += (r >= 50 && r <= 70) ? 4 : r > 70 ? 2 : (r >= 40 && r < 50) ? 1 : 0;
  if (slope10 > 0) momentum += 4;
  p.momentum = std::min(momentum, 18.0);

  // Weekly volume.
  double vol_score = 0;
  if (wmean(V, t - 4, t) >= vma20_now) vol_score += 2;
  if (up_volume >= down_volume) vol_score += 2;
  if (breakout && V[n - 1] > vma20_now) vol_score += 4;
  if (obv_last >= obv_before) vol_score += 3;
  if (!volume_stall) vol_score += 3;
  p.volume = std::min(vol_score, 14.0);
  return p;
}

// The daily components, the penalties, the state and the result map.
Value finish_evaluation(const WeeklyPart& w, const Frame& daily, const Frame* benchmark, const EvaluateOptions& options,
                        const std::optional<std::string>& analysis_date) {
  const WeekFacts& f = w.f;
  const double c = f.close, e10 = f.ema10, e30 = f.ema30, r = w.rsi;
  const double risk = score_risk_position(f);

  std::vector<std::string> warnings;
  // One full-length column serves every daily indicator of both components.
  Room room(std::max(options.weekly_only ? 0 : daily.rows(), benchmark ? benchmark->rows() : 0));
  auto [daily_score, daily_detail, daily_texts] = daily_trigger(daily, options.weekly_only, room);
  auto [rs_score, rs_detail, rs_texts] = relative_strength(daily, benchmark, options.asof, room);
  warnings.insert(warnings.end(), daily_texts.begin(), daily_texts.end());
  warnings.insert(warnings.end(), rs_texts.begin(), rs_texts.end());
  double raw = w.structure + w.momentum + w.volume + risk + daily_score + rs_score;

  // Penalties.
  std::vector<std::string> penalties;
  if (w.volume_stall && (r > 65 || f.dist10 > 2.5)) {
    raw -= 8;
    penalties.emplace_back("VOLUME_STALL:-8");
    warnings.emplace_back("放量但收盘位于周振幅下半部，存在滞涨风险");
  }
  if (!options.weekly_only && daily_detail.is_object() && !daily_detail.empty() &&
      daily_detail.value("state", std::string()) == "FAILED") {
    raw -= 6;
    penalties.emplace_back("DAILY_CONFLICT:-6");
    warnings.emplace_back("日线短期结构走弱，降低时机质量");
  }

  StateInputs in = trend_conditions(f);
  in.raw_score = raw;
  in.relative_strength = rs_score;
  in.momentum = w.momentum;
  in.volume = w.volume;
  StateDecision d = decide_state(in);
  if (!in.downtrend && in.overextension) warnings.emplace_back("周线价格相对均线过度延伸，避免追高");
  if (in.structure_break) warnings.emplace_back("周线收盘跌破近期箱体下沿");

  const std::string& state = d.trend_state;
  const bool positive = state == "WEEKLY_EARLY_UPTREND" || state == "WEEKLY_UPTREND" ||
                        state == "WEEKLY_STRONG_UPTREND" || state == "WEEKLY_PULLBACK" ||
                        state == "WEEKLY_OVEREXTENDED";

  Value levels = Value::object();
  levels["weekly_support"] = round_half_even(first_min(e10, w.low10), 4);
  levels["weekly_resistance"] = round_half_even(f.high20, 4);
  levels["weekly_invalidation"] = round_half_even(first_min(f.low20, e30), 4);
  levels["nearest_ema"] = round_half_even(e10, 4);

  Value breakdown = Value::object();
  breakdown["weekly_structure"] = round_half_even(w.structure, 1);
  breakdown["weekly_momentum"] = round_half_even(w.momentum, 1);
  breakdown["weekly_volume"] = round_half_even(w.volume, 1);
  breakdown["weekly_risk_position"] = round_half_even(risk, 1);
  breakdown["daily_trigger"] = round_half_even(daily_score, 1);
  breakdown["relative_strength"] = round_half_even(rs_score, 1);
  breakdown["raw_score"] = round_half_even(raw, 1);
  breakdown["caps"] = text_list(d.caps);
  breakdown["penalties"] = text_list(penalties);

  Value metrics = Value::object();
  metrics["ema10"] = round_half_even(e10, 4);
  metrics["ema30"] = round_half_even(e30, 4);
  metrics["atr14"] = round_half_even(f.atr, 4);
  metrics["adx14"] = round_half_even(w.adx, 2);
  metrics["rsi14"] = round_half_even(r, 2);
  metrics["roc10"] = round_half_even(f.roc10, 2);
  metrics["roc20"] = round_half_even(w.roc20, 2);
  metrics["dist_to_ema10_atr"] = round_half_even(f.dist10, 2);
  metrics["dist_to_ema30_atr"] = round_half_even(f.dist30, 2);

  Value out = Value::object();
  out["symbol"] = text_or_null(options.symbol);
  out["name"] = text_or_null(options.name);
  out["analysis_date"] = text_or_null(analysis_date);
  out["weekly_reference_date"] = *_as_date(w.last_date);
  out["timeframe"] = "weekly";
  out["trend_state"] = state;
  out["display_state"] = std::string(display_state(state));
  out["evaluation_state"] = d.evaluation_state;
  out["score_mode"] = options.weekly_only ? "weekly_primary_neutral_daily" : "weekly_primary";
  out["weekly_tide_score"] = d.score;
  out["weekly_tide_score_10"] = round_half_even(static_cast<double>(d.score) / 10.0, 1);
  out["rating"] = _rating(d.score);
  out["confidence"] = w.rows >= 52 ? "HIGH" : "LOW";
  out["is_weekly_positive"] = positive;
  out["is_overextended"] = in.overextension;
  out["needs_daily_confirmation"] = state == "WEEKLY_EARLY_UPTREND";
  out["close"] = round_half_even(daily.values("close").back(), 4);
  out["weekly_close"] = round_half_even(c, 4);
  out["levels"] = std::move(levels);
  out["score_breakdown"] = std::move(breakdown);
  out["weekly_metrics"] = std::move(metrics);
  out["relative_strength"] = std::move(rs_detail);
  out["reasons"] = text_list(w.reasons);
  out["warnings"] = text_list(warnings);
  if (options.include_daily_context) out["daily_context"] = std::move(daily_detail);
  return out;
}

}  // namespace

Value evaluate_weekly_table(const Frame& weekly, const Frame& daily, const Frame* benchmark,
                            const EvaluateOptions& options, const std::optional<std::string>& analysis_date) {
  const WeeklyView w = view_of(weekly);
  WeeklyPart part;
  {
    const auto outputs = std::make_unique_for_overwrite<double[]>(3 * w.rows());
    part = score_weekly(w, outputs_in(outputs.get(), w.rows()));
  }
  return finish_evaluation(part, daily, benchmark, options, analysis_date);
}

}  // namespace detail

Value evaluate_weekly_tide(const Frame& df, const EvaluateOptions& options) {
  std::optional<Frame> daily_storage;
  const Frame& daily = prepare_daily_view(df, options.asof, daily_storage);
  const std::optional<std::string> analysis_date =
      daily.rows() > 0 ? _as_date(daily.index().timestamp(daily.rows() - 1)) : _as_date(options.asof);
  if (daily.rows() == 0)
    return _empty_result(options.symbol, options.name, analysis_date, "没有可用的日线 OHLCV 数据");

  // The benchmark: the caller's table, else the symbol's market index through the core
  // module; any failure there only means there is no benchmark.
  const Frame* benchmark = options.market_context_df.get();
  std::optional<Frame> fetched;
  if (benchmark == nullptr && options.symbol && !options.symbol->empty()) {
    try {
      const std::string index_name = _basis::market_index_name_for_symbol(*options.symbol);
      if (!index_name.empty()) {
        fetched = _basis::fetch_market_context_df(index_name, *_as_date(daily.index().timestamp(0)),
                                                  *_as_date(daily.index().timestamp(daily.rows() - 1)));
        benchmark = &*fetched;
      }
    } catch (const std::exception&) {
      benchmark = nullptr;
    }
  }

  // The weekly bars (those of _completed_weekly) live only while the weekly scores are made.
  detail::WeeklyPart part;
  {
    detail::WeeklyBars weekly(daily, options.asof);
    if (weekly.rows() == 0) return _empty_result(options.symbol, options.name, analysis_date, "没有可用的已完成周线");
    const std::optional<std::string> reference_date = _as_date(weekly.last_date());
    if (weekly.rows() < 30) {
      Value r = _empty_result(options.symbol, options.name, analysis_date, "有效周线少于 30 根");
      const auto score = std::min<std::int64_t>(
          40, static_cast<std::int64_t>(static_cast<double>(weekly.rows()) / 30.0 * 40.0));
      r["weekly_reference_date"] = text_or_null(reference_date);
      r["weekly_tide_score"] = score;
      r["weekly_tide_score_10"] = round_half_even(static_cast<double>(score) / 10.0, 1);
      r["rating"] = _rating(score);
      return r;
    }
    part = detail::score_weekly(weekly.view(), weekly.outputs());
  }
  return detail::finish_evaluation(part, daily, benchmark, options, analysis_date);
}

std::vector<Value> evaluate_weekly_tides(const std::vector<WeeklyTideJob>& jobs, const BatchOptions& options) {
  auto error_row = [](const WeeklyTideJob& job, const char* message) {
    Value row = Value::object();
    row["symbol"] = text_or_null(job.symbol);
    row["name"] = text_or_null(job.name);
    row["error"] = message;
    return row;
  };
  auto evaluate_job = [&](const WeeklyTideJob& job) -> Value {
    try {
      if (!job.df) throw KeyError("df");
      EvaluateOptions o;
      o.symbol = job.symbol;
      o.name = job.name;
      o.asof = job.asof;
      o.market_context_df = job.market_context_df ? *job.market_context_df : options.market_context_df;
      o.weekly_only = job.weekly_only;
      o.include_daily_context = job.include_daily_context;
      return evaluate_weekly_tide(*job.df, o);
    } catch (const KeyError& e) {
      return error_row(job, e.what());
    } catch (const TypeError& e) {
      return error_row(job, e.what());
    } catch (const ValueError& e) {
      return error_row(job, e.what());
    }
  };

  const std::int64_t asked = options.max_workers.value_or(1);
  const int workers = asked > 1 ? static_cast<int>(std::min<std::int64_t>(asked, INT_MAX)) : 1;
  std::vector<Value> rows = map_ordered(jobs, evaluate_job, workers);

  auto is_error = [](const Value& row) { return row.contains("error"); };
  auto score_of = [](const Value& row) -> std::int64_t {
    auto it = row.find("weekly_tide_score");
    return it != row.end() && it->is_number() ? it->get<std::int64_t>() : -1;
  };
  if (options.min_score) {
    std::erase_if(rows, [&](const Value& row) { return !is_error(row) && score_of(row) < *options.min_score; });
  }
  if (options.states) {
    std::erase_if(rows, [&](const Value& row) {
      if (is_error(row)) return false;
      auto it = row.find("trend_state");
      if (it == row.end() || !it->is_string()) return true;
      const auto& s = it->get_ref<const std::string&>();
      return std::find(options.states->begin(), options.states->end(), s) == options.states->end();
    });
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Value& a, const Value& b) { return score_of(a) > score_of(b); });
  return rows;
}

}  // namespace velora::weekly_tide
