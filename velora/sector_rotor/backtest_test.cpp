/*
 * Tests the rotation backtest on synthetic pools, where a weekday calendar, a slowly rising
 * benchmark and symbols built with a chosen relative-strength slope meet reversion signals
 * scripted per symbol and date, and then on real ETF bar files. The synthetic cases cover the
 * result's shape, refused arguments, how orders fill and fall back, the allotment, trade
 * statistics, rotation exits, the risk regime and agreement of the two walks on gaps. Pool gathers
 * tables, options and the Script, and run() installs the script as the source. The real-data tests
 * compare the fast walk with the per-date walk and with a lone engine, and replay the account from
 * daily snapshots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/sector_rotor/internal.hpp"

namespace velora::sector_rotor {
namespace {

using Q = RotationQuadrant;
using Columns = std::vector<std::pair<std::string, std::vector<double>>>;

constexpr std::size_t kDays = 160;  // 32 weeks: the risk check has its 25
// Built once and shared, so every table in a test has the same timestamps.
const std::vector<Timestamp>& calendar() {
  static const auto ts = testing::weekdays_from("2024-01-01", kDays);
  return ts;
}
// The date text of calendar row i, the form the script's keys take.
std::string day(std::size_t i) { return time::format_date(calendar()[i]); }

// A slowly rising benchmark (weekly RSI 100: never a risk trigger); `crash_at` drops it 30 %.
std::vector<double> bench_closes(std::size_t crash_at = SIZE_MAX) {
  // Close i is 10 * (1 + 0.001 i), times 0.7 from crash_at on: row 100 gives 11.0, or 7.7 with a
  // crash at 100.
  std::vector<double> c(kDays);
  for (std::size_t i = 0; i < kDays; ++i) c[i] = 10.0 * (1.0 + 0.001 * static_cast<double>(i)) * (i >= crash_at ? 0.7 : 1.0);
  return c;
}
// Open 1 % below the close, high 1 % above, low 2 % below, volume fixed; the timestamps default to
// the shared calendar.
std::shared_ptr<const Frame> bars(const std::vector<double>& close, std::vector<Timestamp> ts = calendar()) {
  std::vector<double> open(close.size()), high(close.size()), low(close.size()), vol(close.size(), 1e6);
  for (std::size_t i = 0; i < close.size(); ++i) {
    open[i] = close[i] * 0.99;
    high[i] = close[i] * 1.01;
    low[i] = close[i] * 0.98;
  }
  return std::make_shared<const Frame>(Index(std::move(ts)),
                                       Columns{{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", vol}});
}
// Closes whose 20-bar return ratio to the benchmark is 1 + slope * (i - 20) from bar 20 on:
// a positive slope stays LEADING, a negative one LAGGING.
std::vector<double> with_slope(std::span<const double> b, double slope) {
  std::vector<double> t(b.begin(), b.end());
  // Rows below 20 copy the benchmark. With slope 0.004, row 30's 20-bar return is 1.04 times the
  // benchmark's.
  for (std::size_t i = 20; i < b.size(); ++i) t[i] = t[i - 20] * (1.0 + slope * static_cast<double>(i - 20)) * b[i] / b[i - 20];
  return t;
}
// A copy of a table with cells changed.
std::shared_ptr<const Frame> patched(const std::shared_ptr<const Frame>& f, const char* col,
                                     std::map<std::size_t, double> cells) {
  // Works on a copy, so the table passed in stays as it was.
  Frame g = *f;
  for (auto [row, v] : cells) g.values(col)[row] = v;
  return std::make_shared<const Frame>(std::move(g));
}
// The dropped day then has no bar for the symbol: row_on finds none that day and its later rows
// pair with the benchmark at a shift.
std::shared_ptr<const Frame> without_row(const std::shared_ptr<const Frame>& f, std::size_t row) {
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < f->rows(); ++r)
    if (r != row) keep.push_back(r);
  return std::make_shared<const Frame>(f->take(keep));
}

// A scripted signal with an L2 tier only on buys, the given stage and stop; a stop of 0 leaves a
// held position's stop as it is.
CnReversionSignal make_signal(bool buy, bool sell, std::int64_t stage, double stop, const Value& details,
                              const char* reason) {
  signal_engines::SignalFields f;
  f.buy_signal = buy;
  f.sell_signal = sell;
  if (buy) f.signal_tier = "L2";
  f.stop_loss = stop;
  f.reason = reason;
  f.details = &details;
  return CnReversionSignal(f, Value(stage));
}

// Signals by symbol and date: buys when flat, sells / stages / stops when held; the held facts
// each call was given are kept.
struct Script {
  // Keyed by symbol and the date text of the query's last row, the same text day(i) gives.
  std::map<std::pair<std::string, std::string>, Value> buys;  // details of the buy
  std::set<std::pair<std::string, std::string>> sells;
  std::map<std::pair<std::string, std::string>, double> stops;
  std::int64_t stage = 1;
  // Each held query's date and facts, in call order.
  std::vector<std::pair<std::string, HeldFacts>> held_asked;
  // Captures this, so the Script must outlive each run using the source. Held queries answer with
  // the scripted sell, the current stage and any scripted stop; flat ones buy only on a scripted
  // date, with that date's details.
  ReversionSource source() {
    return [this](const ReversionQuery& q) {
      const auto key = std::make_pair(q.symbol, q.bars.index().label_text(q.rows - 1));
      if (q.held) {
        held_asked.emplace_back(key.second, *q.held);
        const auto stop = stops.find(key);
        return make_signal(false, sells.count(key) > 0, stage, stop == stops.end() ? 0.0 : stop->second,
                           Value::object(), "scripted exit");
      }
      const auto b = buys.find(key);
      if (b == buys.end()) return make_signal(false, false, 1, 0.0, Value::object(), "");
      return make_signal(true, false, 1, 0.0, b->second, "scripted buy");
    };
  }
};
// Buy details for the cases below; kLaggingOk also carries a pattern_weight, which queue_buys adds
// to the bonus.
const Value kLeadingOk = {{"weekly_rsi", 10.0}};
const Value kLaggingOk = {{"weekly_rsi", 10.0}, {"weekly_cci", -200.0}, {"pattern_weight", 1.5}};

// One synthetic run's inputs: benchmark, tables, requested symbols, script and options.
struct Pool {
  std::shared_ptr<const Frame> bench = bars(bench_closes());
  UniverseDfs dfs;
  std::vector<std::string> symbols;
  Script script;
  BacktestOptions opt{.start_date = "2024-03-25", .initial_capital = 100000.0};  // calendar row 60
  void add(const std::string& s, std::shared_ptr<const Frame> f) {
    dfs[s] = std::move(f);
    symbols.push_back(s);
  }
  void add_slope(const std::string& s, double slope) { add(s, bars(with_slope(bench->values("close"), slope))); }
  // Installs the script as the source on each call, so changes made to the script or options
  // between runs take effect.
  Value run() {
    opt.source = script.source();
    return run_sector_rotor_backtest(dfs, bench.get(), symbols, opt);
  }
};

// A benchmark of exactly 60 rows is long enough to walk but leaves no fill day: the full
// eleven-key result with no trades, no curve and buy-and-hold clamped to 0. One row fewer, a null
// benchmark or an empty pool gives the nine-key empty result.
TEST(SectorRotorBacktest, ResultShapes) {
  Pool p;
  p.add_slope("A", 0.004);
  const Frame short_bench = p.bench->head(60);
  const Value r = run_sector_rotor_backtest(p.dfs, &short_bench, p.symbols, {});
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r["total_trades"], 0);
  EXPECT_TRUE(r["trades"].empty() && r["equity_curve"].empty());
  EXPECT_EQ(r["market_regime"], "NORMAL");
  EXPECT_EQ(r["bh_return_pct"], 0.0);
  const Frame shorter = p.bench->head(59);
  const Value empty = run_sector_rotor_backtest(p.dfs, &shorter, p.symbols, {});
  EXPECT_EQ(empty.size(), 9u);
  EXPECT_FALSE(empty.contains("profit_loss_ratio") || empty.contains("market_regime"));
  EXPECT_EQ(run_sector_rotor_backtest(p.dfs, nullptr, p.symbols, {}).size(), 9u);
  EXPECT_EQ(run_sector_rotor_backtest({}, p.bench.get(), p.symbols, {}).size(), 9u);
  // A start before or after the calendar trades from min_window: the curve starts there.
  for (const char* start : {"2000-01-01", "2030-01-01"}) {
    p.opt.start_date = start;
    const Value v = p.run();
    // 160 days less the 60 before min_window leave 100 curve points, the first being the untouched
    // capital.
    ASSERT_EQ(v["equity_curve"].size(), kDays - 60) << start;
    EXPECT_EQ(v["equity_curve"][0], 100000.0);
  }
}

// Zero, negative, NaN and infinite capital each throw naming initial_capital; an unparsable start
// throws; a table with a plain range index and only closes throws naming that table.
TEST(SectorRotorBacktest, RefusedArgumentsAndTables) {
  Pool p;
  p.add_slope("A", 0.004);
  for (double capital : std::vector<double>{0.0, -5.0, std::nan(""), INFINITY}) {
    p.opt.initial_capital = capital;
    try {
      p.run();
      ADD_FAILURE() << capital;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos);
    }
  }
  p.opt.initial_capital = 1e5;
  p.opt.start_date = "not a date";
  EXPECT_THROW(p.run(), ValueError);
  p.opt.start_date = "2024-03-25";
  p.dfs["A"] = std::make_shared<const Frame>(Index::range(kDays), Columns{{"close", bench_closes()}});
  try {
    p.run();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("universe_dfs['A']"), std::string::npos);
  }
}

// The trades of a run, as (symbol, entry date, exit date) texts.
std::vector<std::string> trade_list(const Value& r) {
  std::vector<std::string> out;
  for (const Value& t : r["trades"])
    out.push_back(t["symbol"].get<std::string>() + " " + t["entry_date"].get<std::string>() + " " +
                  t["exit_date"].get<std::string>());
  return out;
}

// Each case gets a fresh Pool, so scripts and options never carry over. A buy scripted at close 70
// fills at open 71; a sell scripted at close 72 fills at open 73.
TEST(SectorRotorBacktest, Scenarios) {
  struct Case {
    const char* what;
    std::function<void(Pool&)> setup;
    std::function<void(const Value&, const Pool&)> check;
  };
  const std::vector<Case> cases = {
      {"quadrant limit: two of three LEADING bought, the fourth order never tried",
       [](Pool& p) {
         // Slopes rank A, B, C, D. With three slots only three orders are looked at: A and B fill,
         // C hits the two-per-quadrant cap and D lies past the three tried.
         p.opt.max_positions = 3;
         for (auto [s, slope] : {std::pair{"A", 0.005}, {"B", 0.004}, {"C", 0.003}, {"D", 0.002}}) {
           p.add_slope(s, slope);
           p.script.buys[{s, day(70)}] = kLeadingOk;
           p.script.sells.insert({s, day(72)});
         }
       },
       [](const Value& r, const Pool&) {
         EXPECT_EQ(trade_list(r), (std::vector<std::string>{"A " + day(71) + " " + day(73), "B " + day(71) + " " + day(73)}));
       }},
      {"a sell without a bar fills at the last close",
       [](Pool& p) {
         // With no row 73 the sell fills at the last close, day 72's, though it is dated day 73.
         p.add("A", without_row(bars(with_slope(p.bench->values("close"), 0.004)), 73));
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool& p) {
         ASSERT_EQ(r["trades"].size(), 1u);
         EXPECT_EQ(r["trades"][0]["exit_date"], day(73));
         EXPECT_EQ(r["trades"][0]["exit_price"], round_half_even(p.dfs.at("A")->values("close")[72], 4));
         EXPECT_EQ(r["trades"][0]["exit_reason"], "scripted exit");
       }},
      {"a missing open sells at the last close",
       [](Pool& p) {
         // A NaN open on the exit day falls back to day 72's close and keeps the equity finite.
         p.add("A", patched(bars(with_slope(p.bench->values("close"), 0.004)), "open", {{73, std::nan("")}}));
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool& p) {
         ASSERT_EQ(r["trades"].size(), 1u);
         EXPECT_EQ(r["trades"][0]["exit_price"], round_half_even(p.dfs.at("A")->values("close")[72], 4));
         EXPECT_TRUE(std::isfinite(r["equity_curve"].back().get<double>()));
       }},
      {"an open of 0 sells at the last close",
       [](Pool& p) {
         // An open of 0 is refused like a missing one, so the exit lands near the entry rather
         // than at nothing.
         p.add("A", patched(bars(with_slope(p.bench->values("close"), 0.004)), "open", {{73, 0.0}}));
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool& p) {
         ASSERT_EQ(r["trades"].size(), 1u);
         EXPECT_EQ(r["trades"][0]["exit_price"], round_half_even(p.dfs.at("A")->values("close")[72], 4));
         EXPECT_GT(r["equity_curve"].back().get<double>(), 90000.0);
       }},
      {"a missing close keeps the last one in the equity",
       [](Pool& p) {
         // Row 75's NaN close keeps day 74's close as the mark, and with no fills in between the
         // two equity points are equal.
         p.add("A", patched(bars(with_slope(p.bench->values("close"), 0.004)), "close", {{75, std::nan("")}}));
         p.script.buys[{"A", day(70)}] = kLeadingOk;
       },
       [](const Value& r, const Pool&) {
         const Value& eq = r["equity_curve"];
         EXPECT_EQ(eq[75 - 60], eq[74 - 60]);
         for (const Value& e : eq) EXPECT_TRUE(std::isfinite(e.get<double>()));
         EXPECT_NE(r["sharpe_ratio"], 0.0);
       }},
      {"two slots: the allotment is capped at 30 % of the portfolio",
       [](Pool& p) {
         // alloc = min(100000 / 2, 0.3 * 100000) = 30000, leaving 70000 in cash; day 71's equity
         // marks the shares bought at that open at that close.
         p.opt.max_positions = 2;
         p.add_slope("A", 0.004);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
       },
       [](const Value& r, const Pool& p) {
         const double c = p.dfs.at("A")->values("close")[71], o = p.dfs.at("A")->values("open")[71];
         EXPECT_NEAR(r["equity_curve"][71 - 60].get<double>(), 70000.0 + 30000.0 * c / o, 1e-6);
       }},
      {"four slots: a quarter of the cash",
       [](Pool& p) {
         // Four slots give 100000 / 4 = 25000, below the 30 % cap.
         p.add_slope("A", 0.004);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
       },
       [](const Value& r, const Pool& p) {
         const double c = p.dfs.at("A")->values("close")[71], o = p.dfs.at("A")->values("open")[71];
         EXPECT_NEAR(r["equity_curve"][71 - 60].get<double>(), 75000.0 + 25000.0 * c / o, 1e-6);
       }},
      {"cash of exactly 1000 buys nothing",
       [](Pool& p) {
         // Cash must exceed 1000 strictly, so exactly 1000 buys nothing.
         p.opt.initial_capital = 1000.0;
         p.add_slope("A", 0.004);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool&) { EXPECT_EQ(r["total_trades"], 0); }},
      {"cash just above 1000 buys",
       [](Pool& p) {
         p.opt.initial_capital = 1000.01;
         p.add_slope("A", 0.004);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool&) { EXPECT_EQ(r["total_trades"], 1); }},
      {"a return of 0.004 % is recorded as 0.0 and loses",
       [](Pool& p) {
         // The exit open is 1.00004 times the entry open: 0.004 % rounds to 0.0, counted as a
         // loss, and with no win the ratio is 0.
         auto a = bars(with_slope(p.bench->values("close"), 0.004));
         a = patched(a, "open", {{73, a->values("open")[71] * 1.00004}});
         p.add("A", a);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool&) {
         EXPECT_EQ(r["trades"][0]["return_pct"], 0.0);
         EXPECT_EQ(r["win_rate_pct"], 0.0);
         EXPECT_EQ(r["profit_loss_ratio"], 0.0);
       }},
      {"only winners: the ratio is the average win",
       [](Pool& p) {
         // Two trades of 5 % and 5.4 % and no losses: the ratio is their average, 5.2.
         auto a = bars(with_slope(p.bench->values("close"), 0.004));
         const auto& o = a->values("open");
         a = patched(a, "open", {{65, o[63] * 1.05}, {73, o[71] * 1.054}});
         p.add("A", a);
         p.script.buys[{"A", day(62)}] = kLeadingOk;
         p.script.sells.insert({"A", day(64)});
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool&) {
         ASSERT_EQ(r["total_trades"], 2);
         EXPECT_EQ(r["profit_loss_ratio"], 5.2);
         EXPECT_EQ(r["win_rate_pct"], 100.0);
       }},
      {"an order without a bar keeps its place: with one slot the next is not tried",
       [](Pool& p) {
         p.opt.max_positions = 1;
         // A ranks first but has no bar on day 71; with one slot it uses the only try, so B is
         // never tried.
         p.add("A", without_row(bars(with_slope(p.bench->values("close"), 0.005)), 71));
         p.add_slope("B", 0.004);
         for (const char* s : {"A", "B"}) {
           p.script.buys[{s, day(70)}] = kLeadingOk;
           p.script.sells.insert({s, day(72)});
         }
       },
       [](const Value& r, const Pool&) {
         // A's rows up to day 71 end on day 70, so its buy is decided again and fills on day 72.
         EXPECT_EQ(trade_list(r), (std::vector<std::string>{"A " + day(72) + " " + day(73)}));
       }},
      {"LAGGING ranks before LEADING",
       [](Pool& p) {
         // L's LAGGING priority beats A's steeper LEADING slope for the single slot.
         p.opt.max_positions = 1;
         p.add_slope("A", 0.005);
         p.add_slope("L", -0.003);
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.buys[{"L", day(70)}] = kLaggingOk;
         p.script.sells.insert({"A", day(72)});
         p.script.sells.insert({"L", day(72)});
       },
       [](const Value& r, const Pool&) {
         EXPECT_EQ(trade_list(r), (std::vector<std::string>{"L " + day(71) + " " + day(73)}));
       }},
      {"stage 1 in LAGGING with a falling slope rotates out",
       [](Pool& p) {
         // The falling slope keeps A LAGGING; at close 71 its stage is 1 and its slope below
         // -0.005, so it rotates out at open 72.
         p.add_slope("A", -0.008);
         p.script.buys[{"A", day(70)}] = kLaggingOk;
       },
       [](const Value& r, const Pool&) {
         ASSERT_EQ(r["trades"].size(), 1u);
         EXPECT_EQ(r["trades"][0]["exit_date"], day(72));
         EXPECT_EQ(r["trades"][0]["exit_reason"], "轮动淘汰: 进入弱势滞后区 (Lagging) 且斜率负向加速");
       }},
      {"stage 2 in LAGGING is kept",
       [](Pool& p) {
         // The scripted stage 2 blocks the rotation and no sell is scripted, so no trade closes.
         p.add_slope("A", -0.008);
         p.script.buys[{"A", day(70)}] = kLaggingOk;
         p.script.stage = 2;
       },
       [](const Value& r, const Pool&) { EXPECT_EQ(r["total_trades"], 0); }},
      {"a risk trigger at T queues nothing, the buy of T-1 fills at T",
       [](Pool& p) {
         // The crash at row 141 triggers risk off at close 141. A's buy from close 140 still fills
         // at open 141, before that evaluation; B's buy from close 141 is never queued.
         p.bench = bars(bench_closes(141));
         p.add_slope("A", 0.004);
         p.add_slope("B", 0.003);
         p.script.buys[{"A", day(140)}] = kLeadingOk;
         p.script.buys[{"B", day(141)}] = kLeadingOk;
         p.script.sells.insert({"A", day(142)});
       },
       [](const Value& r, const Pool&) {
         EXPECT_EQ(trade_list(r), (std::vector<std::string>{"A " + day(141) + " " + day(143)}));
         EXPECT_EQ(r["market_regime"], "RISK_OFF");
       }},
      {"a code given twice: one table, one position",
       [](Pool& p) {
         // A listed twice is aligned once, so one position with the four-slot allotment.
         p.add_slope("A", 0.004);
         p.symbols.push_back("A");
         p.script.buys[{"A", day(70)}] = kLeadingOk;
         p.script.sells.insert({"A", day(72)});
       },
       [](const Value& r, const Pool& p) {
         EXPECT_EQ(r["total_trades"], 1);
         const double c = p.dfs.at("A")->values("close")[71], o = p.dfs.at("A")->values("open")[71];
         EXPECT_NEAR(r["equity_curve"][71 - 60].get<double>(), 75000.0 + 25000.0 * c / o, 1e-6);
       }},
      {"no usable table: the benchmark's return and nothing else",
       [](Pool& p) {
         // The only requested symbol has no table and "other" is not requested: nothing trades,
         // and the excess is minus the benchmark's return from row 60.
         p.dfs["other"] = bars(bench_closes());
         p.symbols = {"A"};
       },
       [](const Value& r, const Pool& p) {
         const auto& c = p.bench->values("close");
         const double bh = (c.back() - c[60]) / c[60] * 100.0;
         EXPECT_EQ(r["bh_return_pct"], round_half_even(bh, 2));
         EXPECT_EQ(r["excess_return_pct"], round_half_even(-bh, 2));
         EXPECT_EQ(r["total_return_pct"], 0.0);
         EXPECT_EQ(r["total_trades"], 0);
       }},
  };
  // SCOPED_TRACE labels each failure with the case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool p;
    c.setup(p);
    c.check(p.run(), p);
  }
}

// A buy at close 70 fills at open 71; the first held query comes at close 71 with stage 1 and that
// open as entry. Day 71's 9.8 stop survives day 72's lower 9.5, and the scripted stage 2 returns
// in the next query's facts.
TEST(SectorRotorBacktest, StopsOnlyRiseAndExitFactsReachTheSignal) {
  Pool p;
  p.add_slope("A", 0.004);
  p.script.buys[{"A", day(70)}] = kLeadingOk;
  p.script.stops[{"A", day(71)}] = 9.8;
  p.script.stops[{"A", day(72)}] = 9.5;
  p.script.stage = 2;
  p.run();
  // At least three held queries: days 71, 72 and 73.
  ASSERT_GE(p.script.held_asked.size(), 3u);
  EXPECT_EQ(p.script.held_asked[0].first, day(71));
  EXPECT_EQ(p.script.held_asked[0].second.holding_stage, 1);
  EXPECT_EQ(p.script.held_asked[0].second.entry_price, p.dfs.at("A")->values("open")[71]);
  EXPECT_EQ(p.script.held_asked[1].second.current_stop_loss, 9.8);
  EXPECT_EQ(p.script.held_asked[1].second.holding_stage, 2);
  EXPECT_EQ(p.script.held_asked[2].second.current_stop_loss, 9.8);
  // Entered Tuesday 2024-04-09: six days later still week 0, seven days later week 1.
  ASSERT_GE(p.script.held_asked.size(), 6u);
  EXPECT_EQ(p.script.held_asked[4].first, "2024-04-15");
  EXPECT_EQ(p.script.held_asked[4].second.holding_weeks, 0);
  EXPECT_EQ(p.script.held_asked[5].second.holding_weeks, 1);
}

// Both walks agree where the fast one takes short cuts: a symbol with missing days (its
// pairing with the benchmark shifts) and a benchmark week whose highs are missing (the week
// drops out of the risk check, and with it a crash of its closes).
TEST(SectorRotorBacktest, FastWalkEqualsPerDateWalkOnGapsAndMissingValues) {
  Pool p;
  std::vector<double> b = bench_closes();
  // Rows 130 to 134, a whole Monday-to-Friday week, fall to 60 % of the trend.
  for (std::size_t i = 130; i < 135; ++i) b[i] *= 0.6;
  // NaN highs over that week make it drop out of both walks' weekly closes, and the crash with it.
  p.bench = patched(bars(b), "high", {{130, NAN}, {131, NAN}, {132, NAN}, {133, NAN}, {134, NAN}});
  Frame g = *bars(with_slope(b, 0.004));
  // Dropping row 90 twice removes original rows 90 and 91, shifting G's pairing with the benchmark
  // by two days.
  p.add("G", without_row(without_row(std::make_shared<const Frame>(g), 90), 90));
  p.add_slope("A", 0.005);
  p.script.buys[{"A", day(134)}] = kLeadingOk;
  p.script.sells.insert({"A", day(136)});
  p.script.buys[{"G", day(124)}] = kLeadingOk;  // the gap's dent in the slope is over by then
  p.script.sells.insert({"G", day(126)});
  p.opt.source = p.script.source();
  std::map<std::size_t, std::vector<SectorMetric>> fast_recs, slow_recs;
  // Same inputs and script through both walks, keeping each day's records.
  const Value fast = detail::run_backtest(p.dfs, p.bench.get(), p.symbols, p.opt,
                                          {.walk = detail::Walk::Fast, .on_records = [&](std::size_t i, const auto& r) {
                                             fast_recs[i] = r;
                                           }});
  const Value slow = detail::run_backtest(p.dfs, p.bench.get(), p.symbols, p.opt,
                                          {.walk = detail::Walk::PerDate, .on_records = [&](std::size_t i, const auto& r) {
                                             slow_recs[i] = r;
                                           }});
  // The results must match as text, trades, curve and figures included.
  EXPECT_EQ(fast.dump(), slow.dump());
  EXPECT_EQ(trade_list(fast), (std::vector<std::string>{"G " + day(125) + " " + day(127), "A " + day(135) + " " + day(137)}));
  // The same days must have records, and each day's records must match in order and in their
  // relative-strength values.
  ASSERT_EQ(fast_recs.size(), slow_recs.size());
  for (const auto& [i, recs] : slow_recs) {
    ASSERT_EQ(recs.size(), fast_recs[i].size());
    for (std::size_t k = 0; k < recs.size(); ++k) {
      EXPECT_EQ(recs[k].symbol, fast_recs[i][k].symbol) << i;
      EXPECT_EQ(recs[k].rs_smooth, fast_recs[i][k].rs_smooth) << i;
      EXPECT_EQ(recs[k].rs_slope, fast_recs[i][k].rs_slope) << i;
      EXPECT_EQ(recs[k].rs_percentile, fast_recs[i][k].rs_percentile) << i;
    }
  }
}

// ---- real A-share ETFs ----------------------------------------------------------------------------

const char* const kPool[] = {"sh.510050", "sh.510500", "sh.512010", "sh.512100", "sh.512480", "sh.512800", "sh.512880",
                             "sh.513100", "sh.515030", "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};

// The real pool and benchmark, loaded once for both tests.
struct Market {
  std::shared_ptr<const Frame> bench;
  UniverseDfs dfs;
  std::vector<std::string> symbols;
};
const Market& market() {
  // Each file is cut to its rows from 2019-01-01 to its last; pool keys drop the first three
  // characters of each code, the exchange part.
  static const Market m = [] {
    Market out;
    const auto load = [](const std::string& code) {
      const Frame f = Frame::read_csv(testing::source_path("data/sample/bars/" + code + ".csv"));
      return std::make_shared<const Frame>(f.loc_range(time::make_date(2019, 1, 1), f.index().timestamps().back()));
    };
    out.bench = load("sh.510300");
    for (const char* c : kPool) {
      const std::string code = std::string(c).substr(3);
      out.dfs[code] = load(c);
      out.symbols.push_back(code);
    }
    return out;
  }();
  return m;
}

// 700 benchmark rows and three slots: both walks must give the same result, with at least one
// trade.
TEST(SectorRotorBacktestReal, FastWalkEqualsTheDateByDateWalk) {
  const Market& m = market();
  const Frame bench = m.bench->head(700);
  const BacktestOptions opt{.start_date = "2019-10-08", .max_positions = 3};
  std::map<std::size_t, std::vector<SectorMetric>> fast_records;
  const Value fast = detail::run_backtest(m.dfs, &bench, m.symbols, opt,
                                          {.walk = detail::Walk::Fast,
                                           .on_records = [&](std::size_t i, const std::vector<SectorMetric>& r) {
                                             fast_records[i] = r;
                                           }});
  const Value slow = detail::run_backtest(m.dfs, &bench, m.symbols, opt, {.walk = detail::Walk::PerDate});
  EXPECT_EQ(fast.dump(), slow.dump());
  EXPECT_GT(fast["total_trades"].get<int>(), 0);
  // A lone engine evaluated date by date with the confirmed quadrants handed back.
  SectorRotorEngine engine(m.symbols);
  QuadrantMap prev;
  // From row 60 every date's records must equal the fast walk's, prev being updated the way the
  // walk does.
  for (std::size_t i = 60; i < bench.rows(); ++i) {
    const auto recs = engine.evaluate_universe(m.dfs, &bench, static_cast<std::int64_t>(i), &prev);
    const auto& f = fast_records.at(i);
    ASSERT_EQ(recs.size(), f.size()) << i;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      ASSERT_EQ(recs[k].symbol, f[k].symbol) << i;
      EXPECT_EQ(recs[k].date, f[k].date);
      EXPECT_EQ(recs[k].rs_smooth, f[k].rs_smooth);
      EXPECT_EQ(recs[k].rs_slope, f[k].rs_slope);
      EXPECT_EQ(recs[k].rs_percentile, f[k].rs_percentile);
      EXPECT_EQ(recs[k].quadrant, f[k].quadrant);
      EXPECT_EQ(recs[k].composite_score, f[k].composite_score);
      EXPECT_EQ(recs[k].mr_eligible, f[k].mr_eligible);
      EXPECT_EQ(recs[k].reversion_signal->to_map(), f[k].reversion_signal->to_map());
    }
    for (const auto& r : recs) prev[r.symbol] = r.quadrant;
  }
}

// Over a long real run each day's snapshot must keep the account rules, and the cash must replay
// from the snapshots and the trade list.
TEST(SectorRotorBacktestReal, AccountInvariantsOverTheRun) {
  const Market& m = market();
  const BacktestOptions opt{.start_date = "2020-01-01", .initial_capital = 1e6, .max_positions = 4};
  // The benchmark's full calendar; d.i indexes it because the run uses the whole benchmark.
  const auto& cal = m.bench->index().timestamps();
  std::vector<std::vector<PortfolioPosition>> held;
  std::vector<double> cash;
  std::vector<std::size_t> days_i;
  const Value r = detail::run_backtest(
      m.dfs, m.bench.get(), m.symbols, opt,
      {.on_day = [&](const detail::WalkHooks::Day& d) {
        // Equity is cash plus every holding at its last usable close.
        double eq = d.cash;
        for (const auto& p : d.positions) {
          const Frame& f = *m.dfs.at(p.symbol);
          const Frame upto = f.asof(cal[d.i]);
          EXPECT_EQ(p.last_close, upto.values("close").back());
          eq += p.shares * p.last_close;
        }
        // A relative tolerance, since equity here is around a million.
        EXPECT_NEAR(d.equity, eq, 1e-6 * eq);
        EXPECT_LE(d.positions.size(), 4u);
        std::map<Q, int> per_quadrant;
        // At most two positions share a quadrant.
        for (const auto& p : d.positions) EXPECT_LE(++per_quadrant[*p.quadrant], 2);
        // No position opens on a day whose fills ran under RISK_OFF.
        if (!held.empty() && d.risk_off) {
          for (const auto& p : d.positions) EXPECT_NE(p.entry_date, time::format_date(cal[d.i]));
        }
        held.push_back(d.positions);
        days_i.push_back(d.i);
        cash.push_back(d.cash);
      }});
  ASSERT_GT(r["total_trades"].get<int>(), 3);
  // The cash replays from the entries and the trades' exits.
  double replay = 1e6;
  std::size_t t = 0;
  const Value& trades = r["trades"];
  // Between consecutive snapshots a vanished symbol is the next trade in order, filled at that
  // day's open or else its last close; a new symbol costs its shares at the entry price.
  for (std::size_t k = 0; k < held.size(); ++k) {
    const std::vector<PortfolioPosition> before = k ? held[k - 1] : std::vector<PortfolioPosition>{};
    for (const auto& p : before) {
      const bool kept = std::any_of(held[k].begin(), held[k].end(), [&](const auto& q) { return q.symbol == p.symbol; });
      if (kept) continue;
      ASSERT_LT(t, trades.size());
      EXPECT_EQ(trades[t]["symbol"], p.symbol);
      // The fill: that day's open, or the last close without a usable one.
      const Frame& f = *m.dfs.at(p.symbol);
      const Frame upto = f.asof(cal[days_i[k]]);
      double price = p.last_close;
      if (upto.rows() && upto.index().timestamps().back() == cal[days_i[k]] && upto.values("open").back() > 0)
        price = upto.values("open").back();
      EXPECT_EQ(trades[t]["exit_price"], round_half_even(price, 4));
      replay += p.shares * price;
      ++t;
    }
    for (const auto& p : held[k]) {
      const bool old = std::any_of(before.begin(), before.end(), [&](const auto& q) { return q.symbol == p.symbol; });
      if (!old) replay -= p.shares * p.entry_price;
    }
    // An absolute tolerance of 1e-3 against a capital of a million.
    EXPECT_NEAR(cash[k], replay, 1e-3) << k;
  }
  // Every trade must be matched by a vanished position, none left over.
  EXPECT_EQ(t, trades.size());
}

}  // namespace
}  // namespace velora::sector_rotor
