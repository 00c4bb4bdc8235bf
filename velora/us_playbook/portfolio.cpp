// The Top-K dual-momentum portfolio backtest over a US sector pool, with the causal reader of
// the daily rotation rule that ranks it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_playbook/portfolio_internal.hpp"
#include "velora/us_weekly_playbook/internal.hpp"
#include "velora/us_weekly_playbook/rotation_internal.hpp"

namespace velora::us_playbook {
namespace portfolio {

namespace {
constexpr auto& P = DAILY_ROTATION_PARAMS;
constexpr std::int64_t kMinBarsCap = 120;
}  // namespace

CausalRotation::CausalRotation(const RotationPool& pool, const Index& calendar, const Frame* cash_df,
                               double annual_risk_free_rate)
    : calendar_(calendar), annual_risk_free_rate_(annual_risk_free_rate) {
  members_.reserve(pool.size());
  for (const auto& [symbol, table] : pool) {
    static const std::vector<Timestamp> kNone;
    Member& m = members_.emplace_back();
    m.dates = &kNone;
    if (!table) continue;
    // Read as given (searched by date day after day): one row a date, ascending strictly, on
    // the dates core reads (a table dated by a column is held dated by its index).
    const std::string what = "bars of " + symbol;
    m.table = checked_bars(table, what);
    const Index& dates = us_weekly_playbook::fills::dated_index(*m.table, what);
    m.dates = &dates.timestamps();
    m.close = us_weekly_playbook::detail::aligned_close(*m.table, dates, calendar);
  }
  if (cash_df && !cash_df->empty()) {
    const DatedBars cash(*cash_df, "cash_df");
    cash_ = us_weekly_playbook::detail::aligned_close(*cash, us_weekly_playbook::fills::dated_index(*cash, "cash_df"),
                                                      calendar);
  }
}

std::size_t CausalRotation::rows_upto(std::size_t pos, std::size_t day) const {
  const std::vector<Timestamp>& d = *members_[pos].dates;
  return static_cast<std::size_t>(std::upper_bound(d.begin(), d.end(), calendar_.timestamp(day)) - d.begin());
}

std::vector<RankInput> CausalRotation::at(std::size_t day) const {
  const std::size_t n = day + 1;
  const std::int64_t min_bars = std::min<std::int64_t>(kMinBarsCap, static_cast<std::int64_t>(n));
  const auto back12 = static_cast<std::size_t>(P.lookbacks[3]);

  double cash_return = (1.0 + annual_risk_free_rate_) - 1.0;
  if (!cash_.empty() && n >= static_cast<std::size_t>(P.cash_history_bars) && n > back12) {
    const double then = cash_[day - back12];
    if (then > 0) cash_return = (cash_[day] - then) / then;
  }

  std::vector<RankInput> out;
  const Timestamp today = calendar_.timestamp(day);
  for (std::size_t pos = 0; pos < members_.size(); ++pos) {
    const Member& m = members_[pos];
    if (!m.table) continue;
    const std::size_t rows = rows_upto(pos, day);
    if (rows == 0 || static_cast<std::int64_t>(rows) < min_bars) continue;
    if (std::labs(time::days_between((*m.dates)[rows - 1], today)) > P.staleness_days) continue;
    const std::vector<double>& c = m.close;
    if (std::isnan(c[day])) continue;
    // Under 252 calendar bars the 12-month look-back has no bar: the ETF is left out.
    if (n <= back12 || !(c[day - back12] > 0)) continue;
    std::array<double, 4> r{};
    for (std::size_t k = 0; k < 4; ++k) {
      const double then = c[day - static_cast<std::size_t>(P.lookbacks[k])];
      r[k] = (c[day] - then) / std::max(then, 1e-6);
    }
    const double composite = 0.4 * r[0] + 0.3 * r[1] + 0.2 * r[2] + 0.1 * r[3];
    out.push_back({pos, round_half_even(composite * 100.0, 2), r[3] > cash_return});
  }
  return out;
}

}  // namespace portfolio

namespace {

using portfolio::CausalRotation;
using portfolio::RankInput;
using us_weekly_playbook::fills::usable_price;

using Weights = std::vector<std::pair<std::size_t, double>>;  // pool position, weight or shares

void check_options(const USPortfolioBacktestOptions& o) {
  if (o.top_k < 1) throw ValueError("top_k must be at least 1");
  if (!(std::isfinite(o.initial_capital) && o.initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0");
  const std::pair<double, const char*> rates[] = {
      {o.fee_rate, "fee_rate"}, {o.slippage_rate, "slippage_rate"}, {o.annual_risk_free_rate, "annual_risk_free_rate"}};
  for (const auto& [v, name] : rates)
    if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number");
}

USPortfolioBacktestResult zero_result(const USPortfolioBacktestOptions& o, Series equity = {}) {
  return {o.rebalance_freq, o.top_k, o.initial_capital, std::move(equity), 0.0, 0.0, 0.0, 0.0, 0};
}

std::optional<Timestamp> read_date(const std::optional<std::string>& text, const char* name) {
  if (!text || text->empty()) return std::nullopt;
  if (auto t = time::parse_general_date(*text)) return t;
  throw ValueError(std::string(name) + ": unreadable date '" + *text + "'");
}

// The benchmark's dates (as core reads them) in ascending order: the calendar of the
// backtest. A day given twice or without a date is refused, not sorted in.
Index benchmark_calendar(const Frame& benchmark) {
  (void)benchmark.values("close");  // the ranking measures against it: a KeyError without one
  Index dates = us_weekly_playbook::fills::row_index(benchmark, "benchmark_df");
  const std::optional<std::vector<std::size_t>> order = sorted_unique_rows(dates, dated_what(benchmark, "benchmark_df"));
  return order ? dates.take(*order) : dates;
}

// Signal days among the evaluation days [0, count): each month's last one, or every tenth.
std::vector<char> signal_days(const std::vector<Timestamp>& cal, std::size_t begin, std::size_t count,
                              bool month_end) {
  std::vector<char> out(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    if (!month_end) {
      out[k] = k % 10 == 0;
      continue;
    }
    if (k + 1 == count) {
      out[k] = 1;
      continue;
    }
    const auto a = time::ymd(cal[begin + k]), b = time::ymd(cal[begin + k + 1]);
    out[k] = a.year() != b.year() || a.month() != b.month();
  }
  return out;
}

// Prices of the pool on a day: the row of each table dated exactly that day, found by a
// search (only held and targeted ETFs are priced, so nothing is laid out per day).
class PoolPrices {
 public:
  PoolPrices(const RotationPool& pool, const CausalRotation& rotation)
      : rotation_(rotation), open_(pool.size()), close_(pool.size()) {
    for (std::size_t p = 0; p < pool.size(); ++p) {
      const Frame* table = rotation.table(p);
      if (!table) continue;
      open_[p] = table->values("open");
      close_[p] = table->values("close");
    }
  }
  bool listed(std::size_t p) const { return open_[p].has_value(); }
  // The open of `day`, when the table has a row that day with a usable one.
  std::optional<double> open(std::size_t p, Timestamp day) const { return at(*open_[p], p, day); }
  // What a held ETF is worth per share at the day's open or close: that price when usable,
  // else its last usable close before the day (0.0 without one).
  double held_open(std::size_t p, Timestamp day) const { return open(p, day).value_or(last_close_before(p, day)); }
  double held_close(std::size_t p, Timestamp day) const {
    return at(*close_[p], p, day).value_or(last_close_before(p, day));
  }

 private:
  std::optional<double> at(std::span<const double> col, std::size_t p, Timestamp day) const {
    const std::vector<Timestamp>& d = rotation_.dates(p);
    const auto it = std::lower_bound(d.begin(), d.end(), day);
    if (it == d.end() || *it != day) return std::nullopt;
    const double v = col[static_cast<std::size_t>(it - d.begin())];
    if (!usable_price(v)) return std::nullopt;
    return v;
  }
  double last_close_before(std::size_t p, Timestamp day) const {
    const std::vector<Timestamp>& d = rotation_.dates(p);
    const std::span<const double> c = *close_[p];
    for (auto j = std::lower_bound(d.begin(), d.end(), day) - d.begin(); j > 0; --j)
      if (usable_price(c[static_cast<std::size_t>(j - 1)])) return c[static_cast<std::size_t>(j - 1)];
    return 0.0;
  }

  const CausalRotation& rotation_;
  std::vector<std::optional<std::span<const double>>> open_, close_;
};

// Half the summed absolute change between the held and the target weights.
double one_way_turnover(const Weights& target, const Weights& held) {
  double sum = 0.0;
  for (const auto& [p, w] : target) {
    auto it = std::find_if(held.begin(), held.end(), [&p = p](const auto& h) { return h.first == p; });
    sum += std::fabs(w - (it == held.end() ? 0.0 : it->second));
  }
  for (const auto& [p, w] : held)
    if (std::none_of(target.begin(), target.end(), [&p = p](const auto& t) { return t.first == p; })) sum += std::fabs(w);
  return sum / 2.0;
}

// The ranking of one signal day: ETFs beating cash by composite momentum, ties in pool order.
Weights target_weights(std::vector<RankInput> ranked, std::int64_t top_k) {
  std::erase_if(ranked, [](const RankInput& r) { return !r.is_absolute_momentum_pos; });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankInput& a, const RankInput& b) { return a.composite_momentum > b.composite_momentum; });
  if (ranked.size() > static_cast<std::size_t>(top_k)) ranked.resize(static_cast<std::size_t>(top_k));
  Weights out;
  for (const RankInput& r : ranked) out.emplace_back(r.pool_pos, 1.0 / static_cast<double>(top_k));
  return out;
}

struct Book {
  double cash;
  Weights positions;  // pool position, shares
  double turnover_sum = 0.0;
  std::vector<USPortfolioRebalanceEvent> history;
};

// Sells the whole book at day k's open and buys the target weights there.
void execute(Book& book, const Weights& target, const std::string& signal_date, Timestamp day,
             const RotationPool& pool, const PoolPrices& prices, const USPortfolioBacktestOptions& o) {
  const double sell = 1.0 - o.slippage_rate, buy = 1.0 + o.slippage_rate;
  double value = book.cash;
  Weights priced;  // pool position, value at the plain open
  for (const auto& [p, shares] : book.positions) {
    const double px = prices.held_open(p, day);
    value += shares * px * sell;
    priced.emplace_back(p, shares * px);
  }
  Weights held;
  if (value > 0)
    for (const auto& [p, v] : priced) held.emplace_back(p, v / value);
  const double turnover = one_way_turnover(target, held);
  book.turnover_sum += turnover;
  book.positions.clear();
  book.cash = value * (1.0 - turnover * o.fee_rate);

  USPortfolioRebalanceEvent ev{signal_date, time::format_date(day), {}, {}, 0.0, round_half_even(turnover, 4)};
  double weight_sum = 0.0;
  for (const auto& [p, w] : target) {
    ev.selected_symbols.push_back(pool[p].first);
    ev.weights.emplace_back(pool[p].first, w);
    weight_sum += w;
    if (!(w > 0) || !prices.listed(p)) continue;
    const std::optional<double> open = prices.open(p, day);
    if (!open) continue;  // no usable open: the slot stays in cash
    const double price = *open * buy;
    if (!(price > 0)) continue;
    const double allocation = value * w;
    book.positions.emplace_back(p, allocation / price);
    book.cash -= allocation;
  }
  ev.cash_weight = round_half_even(std::max(0.0, 1.0 - weight_sum), 4);
  book.history.push_back(std::move(ev));
}

}  // namespace

USPortfolioBacktestResult run_us_dual_momentum_portfolio_backtest(const RotationPool& target_dfs,
                                                                  const Frame& benchmark_df,
                                                                  const USPortfolioBacktestOptions& o) {
  check_options(o);
  const std::optional<Timestamp> start = read_date(o.start_date, "start_date");
  const std::optional<Timestamp> end = read_date(o.end_date, "end_date");
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& [symbol, table] : target_dfs)
      if (!seen.insert(symbol).second) throw ValueError("target_dfs holds '" + symbol + "' twice");
  }
  if (target_dfs.empty() || benchmark_df.rows() == 0) return zero_result(o);

  const Index calendar = benchmark_calendar(benchmark_df);
  const std::vector<Timestamp>& cal = calendar.timestamps();
  // Without a start date the first 252 bars are the 12-month momentum's warm-up year.
  std::size_t begin = cal.size() > 252 ? 252 : 0;
  if (start) begin = static_cast<std::size_t>(std::lower_bound(cal.begin(), cal.end(), *start) - cal.begin());
  std::size_t stop = cal.size();
  if (end) stop = static_cast<std::size_t>(std::upper_bound(cal.begin(), cal.end(), *end) - cal.begin());
  const std::size_t count = stop > begin ? stop - begin : 0;
  if (count < 5) return zero_result(o);

  const CausalRotation rotation(target_dfs, calendar, o.cash_df.get(), o.annual_risk_free_rate);
  const PoolPrices prices(target_dfs, rotation);
  const std::vector<char> signal = signal_days(cal, begin, count, text::upper(o.rebalance_freq) == "M");

  Book book{o.initial_capital, {}};
  std::optional<Weights> pending;
  std::string pending_date;
  std::vector<double> equity(count);
  for (std::size_t k = 0; k < count; ++k) {
    const Timestamp day = cal[begin + k];
    if (pending) {
      execute(book, *pending, pending_date, day, target_dfs, prices, o);
      pending.reset();
      pending_date.clear();
    }
    double value = book.cash;
    for (const auto& [p, shares] : book.positions) value += shares * prices.held_close(p, day);
    equity[k] = value;
    if (signal[k] && k + 1 < count) {
      pending = target_weights(rotation.at(begin + k), o.top_k);
      pending_date = time::format_date(day);
    }
  }

  const double last = equity.back();
  const double days = count > 1 ? static_cast<double>(time::days_between(cal[begin], cal[stop - 1])) : 1.0;
  const double years = std::max(days / 365.25, 0.1);
  USPortfolioBacktestResult r = zero_result(
      o, Series(Index(std::vector<Timestamp>(cal.begin() + static_cast<std::ptrdiff_t>(begin),
                                             cal.begin() + static_cast<std::ptrdiff_t>(stop))),
                equity));
  r.total_return_pct = round_half_even((last - o.initial_capital) / o.initial_capital * 100.0, 2);
  r.cagr = round_half_even(perf::cagr(last / o.initial_capital, days, 0.1) * 100.0, 2);
  r.sharpe_ratio = round_half_even(perf::sharpe_ratio(equity, std::sqrt(252.0), 6, 1e-6), 2);
  r.max_drawdown_pct = round_half_even(perf::max_drawdown(equity) * 100.0, 2);
  r.total_rebalances = static_cast<std::int64_t>(book.history.size());
  r.rebalance_history = std::move(book.history);
  r.turnover_rate_annual = round_half_even(book.turnover_sum / years, 2);
  return r;
}

}  // namespace velora::us_playbook
