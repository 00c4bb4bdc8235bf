// The performance figures of a local engine simulation and its record. Figures are kept
// unrounded and rounded once, when the record is built.
#include <algorithm>
#include <cmath>
#include <string>

#include "velora/core/numbers.hpp"
#include "velora/core/perf_metrics.hpp"
#include "velora/core/time.hpp"
#include "velora/execution.hpp"
#include "velora/signal_engines/simulation_steps.hpp"

namespace velora::signal_engines::detail {

namespace {

// Returns 0 for an empty list, so a run with no wins or no losses reports an average of 0 for that
// side rather than dividing by zero.
double mean_of(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

}  // namespace

SimulationMetrics simulation_metrics(std::span<const double> equity, const Value& trades, double initial_capital,
                                     std::span<const double> closes, const Index& dates, std::size_t start_bar_idx,
                                     bool is_weekly) {
  SimulationMetrics m;
  // With an empty equity curve the final equity falls back to the initial capital, which makes the
  // total return 0.
  m.final_equity = equity.empty() ? initial_capital : equity.back();
  m.total_return_pct = (m.final_equity - initial_capital) / initial_capital * 100.0;
  const std::size_t rows = closes.size();
  // The buy-and-hold reference bar is the start bar clamped to the last row. For example, with 10
  // rows and a start of 15 it becomes bar 9, giving a 0 return.
  const std::size_t bh_ref = rows == 0 ? 0 : std::min(rows - 1, start_bar_idx);
  // A non-positive reference close leaves bh_return_pct at its default rather than dividing by it.
  if (rows > bh_ref && closes[bh_ref] > 0) m.bh_return_pct = (closes.back() - closes[bh_ref]) / closes[bh_ref] * 100.0;
  m.max_drawdown_pct = perf::max_drawdown(equity) * 100.0;

  // A trade closed at exactly its entry price counts as a loss.
  std::vector<double> wins, losses;
  double holding = 0.0;
  for (const Value& t : trades) {
    const double r = t["return_pct"].get<double>();
    (r > 0 ? wins : losses).push_back(r);
    holding += t["holding_bars"].get<double>();
  }
  const std::size_t n = trades.size();
  m.win_rate_pct = n ? static_cast<double>(wins.size()) / static_cast<double>(n) * 100.0 : 0.0;
  m.avg_win_pct = mean_of(wins);
  m.avg_loss_pct = std::fabs(mean_of(losses));
  // With no losing trades the ratio falls back to the average win itself. For example, an average
  // win of 3.2 and no losses gives 3.2.
  m.profit_loss_ratio = m.avg_loss_pct > 0 ? m.avg_win_pct / m.avg_loss_pct : (m.avg_win_pct > 0 ? m.avg_win_pct : 0.0);
  m.avg_holding = n ? holding / static_cast<double>(n) : 0.0;
  // Days are counted from the same reference bar as buy-and-hold, so CAGR and the benchmark cover
  // one span.
  if (dates.size() > bh_ref) m.days = time::days_between(dates.timestamp(bh_ref), dates.timestamp(dates.size() - 1));
  m.cagr_pct = perf::cagr(m.final_equity / initial_capital, static_cast<double>(m.days), 0.1) * 100.0;
  // The annualisation factor is the square root of 52 for weekly bars or 250 for daily bars.
  m.sharpe = perf::sharpe_ratio(equity, std::sqrt(is_weekly ? 52.0 : 250.0), 2, 0.0);
  return m;
}

// Metrics and the execution summary are computed from st.trades and st.unfilled before those lists
// are moved into the record. Reordering these steps would read moved-from values.
EngineBacktestResult assemble_result(const SimulationInputs& in, const SimulationSetup& s, LoopState&& st) {
  const SimulationMetrics m = simulation_metrics(st.equity, st.trades, in.initial_capital, s.closes, s.df->index(),
                                                 s.start_bar_idx, in.is_weekly);
  Value summary = execution::compute_execution_summary(st.trades, st.unfilled);
  // The fill rate is copied out before summary is moved into the record.
  const Value fill_rate = summary["fill_rate_pct"];
  auto r2 = [](double x) { return round_half_even(x, 2); };
  Value r = Value::object();
  r["symbol"] = in.symbol;
  // Falls back to the symbol when the name is absent or empty.
  r["name"] = in.name && !in.name->empty() ? *in.name : in.symbol;
  r["engine"] = in.engine_str;
  r["engine_name_zh"] = in.engine_name_zh;
  r["timeframe"] = in.is_weekly ? "weekly" : "daily";
  r["total_trades"] = static_cast<std::int64_t>(st.trades.size());
  // Win rate and average holding are rounded half-even to one decimal place. The other figures are
  // rounded to two.
  r["win_rate_pct"] = round_half_even(m.win_rate_pct, 1);
  r["total_return_pct"] = r2(m.total_return_pct);
  r["bh_return_pct"] = r2(m.bh_return_pct);
  r["excess_return_pct"] = r2(m.total_return_pct - m.bh_return_pct);
  r["max_drawdown_pct"] = r2(m.max_drawdown_pct);
  r["profit_loss_ratio"] = r2(m.profit_loss_ratio);
  r["avg_holding_bars"] = round_half_even(m.avg_holding, 1);
  r["cagr_pct"] = r2(m.cagr_pct);
  r["sharpe_ratio"] = r2(m.sharpe);
  r["trades"] = std::move(st.trades);
  r["unfilled_signals"] = std::move(st.unfilled);
  r["execution_summary"] = std::move(summary);
  r["fill_rate_pct"] = fill_rate;
  r["equity_curve"] = Value(st.equity);
  r["vezo_rejected_count"] = st.vezo_rejected_count;
  return EngineBacktestResult(r);
}

}  // namespace velora::signal_engines::detail
