// What the bond, channel and guard backtests share: the account arguments, the start date,
// the ignored extra names, and runs on real daily bars of each sleeve's ETFs checked against
// the bars themselves (fills one bar after their signals, equity as cash or shares x close).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "test_support.hpp"
#include "velora/us_playbook/sleeve_test_bars.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"

namespace us_playbook_sleeve_backtest_test {

namespace up = velora::us_playbook;
using velora::Frame;
using velora::round_half_even;

namespace {

using velora::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The arguments every sleeve takes; rates none: the sleeve's defaults.
struct Args {
  std::optional<std::string> start_date;
  double capital = 100000.0;
  std::optional<double> slippage, fee;
  velora::NamedArgs extra;
};

struct Sleeve {
  const char* name;
  double slippage, fee;  // defaults
  bool intraday_stops;
  std::vector<const char*> symbols;
  std::function<up::USTrendBacktestResult(const Frame&, const std::string&, const Args&)> run;
};

template <class Options>
Options options(const std::string& symbol, const Args& a, double slip, double fee) {
  Options o;
  o.symbol = symbol;
  o.start_date = a.start_date;
  o.initial_capital = a.capital;
  o.slippage_rate = a.slippage.value_or(slip);
  o.fee_rate = a.fee.value_or(fee);
  o.extra = a.extra;
  return o;
}

const std::vector<Sleeve>& sleeves() {
  static const std::vector<Sleeve> all = {
      {"bond", 0.0002, 0.0001, true, {"TLT", "IEF"},
       [](const Frame& df, const std::string& s, const Args& a) {
         return up::run_us_reversion_pair_strategy(df, options<up::USReversionPairOptions>(s, a, 0.0002, 0.0001));
       }},
      {"channel", 0.0003, 0.0001, true, {"GLD", "XLE"},
       [](const Frame& df, const std::string& s, const Args& a) {
         return up::run_us_cycle_channel_strategy(df, options<up::USCycleChannelOptions>(s, a, 0.0003, 0.0001));
       }},
      {"guard", 0.0001, 0.00005, false, {"SHY", "BIL"},
       [](const Frame& df, const std::string& s, const Args& a) {
         return up::run_us_low_vol_guard_strategy(df, options<up::USLowVolGuardOptions>(s, a, 0.0001, 0.00005));
       }},
  };
  return all;
}

Frame load(const std::string& symbol) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

TEST(UsSleeveBacktests, RefuseUnusableAccountArgumentsBeforeAnyWork) {
  struct Case {
    Args args;
    const char* name;
  };
  const Case cases[] = {{{.capital = 0.0}, "initial_capital"},  {{.capital = -1.0}, "initial_capital"},
                        {{.capital = kNaN}, "initial_capital"}, {{.capital = kInf}, "initial_capital"},
                        {{.slippage = kNaN}, "slippage_rate"},  {{.slippage = -kInf}, "slippage_rate"},
                        {{.fee = kNaN}, "fee_rate"},            {{.fee = kInf}, "fee_rate"}};
  const Frame bars = sleeve_test::bars_frame(sleeve_test::flat(60));
  const Frame no_rows;
  for (const Sleeve& s : sleeves()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " " + c.name);
      for (const Frame* df : {&no_rows, &bars}) {
        try {
          s.run(*df, "X", c.args);
          ADD_FAILURE() << "no error";
        } catch (const velora::ValueError& e) {
          EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
      }
    }
  }
}

TEST(UsSleeveBacktests, StartDateIsReadOnceAsADate) {
  const Frame spy = load("SPY");
  for (const Sleeve& s : sleeves()) {
    SCOPED_TRACE(s.name);
    const Frame bars = load(s.symbols[0]);
    // Unreadable text is a ValueError naming the argument.
    try {
      s.run(bars, "X", {.start_date = "soon"});
      ADD_FAILURE() << "no error";
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("start_date"), std::string::npos) << e.what();
    }
    // Written without leading zeros it is the same day: the same window and the same trades
    // (compared as text, "2019-03-..." would sort before "2019-3-1" and be dropped).
    const auto padded = s.run(bars, "X", {.start_date = "2019-03-01"});
    const auto bare = s.run(bars, "X", {.start_date = "2019-3-1"});
    ASSERT_GT(padded.total_trades, 0);
    EXPECT_EQ(bare, padded);
    // An empty start date counts as absent.
    EXPECT_EQ(s.run(bars, "X", {.start_date = ""}), s.run(bars, "X", {}));
  }
}

TEST(UsSleeveBacktests, ExtraNamedArgumentsAreIgnored) {
  const Frame spy = load("SPY");
  auto macro = std::make_shared<const Frame>(velora::us_regime::compute_us_regime_series(spy));
  for (const Sleeve& s : sleeves()) {
    SCOPED_TRACE(s.name);
    const Frame bars = load(s.symbols[0]);
    Args extra;
    extra.extra.set_table("macro_series", macro);
    extra.extra.set("allow_unfiltered_macro", velora::Value(true));
    extra.extra.set("no_such_option", velora::Value("x"));
    EXPECT_EQ(s.run(bars, s.symbols[0], extra), s.run(bars, s.symbols[0], {}));
  }
}

// The run checked against the bars: every trade inside the window, fills one bar after their
// signal at the open (intraday stops on their own bar, settlement at the last close), and
// every equity point the cash while flat or the shares times the close while held.
void check_against_bars(const Frame& bars, const up::USTrendBacktestResult& r, const Sleeve& s,
                        const std::string& start) {
  const auto& dates = bars.index().timestamps();
  const auto& open = bars.values("open");
  const auto& close = bars.values("close");
  std::map<std::string, std::size_t> pos;
  for (std::size_t i = 0; i < dates.size(); ++i) pos[velora::time::format_date(dates[i])] = i;
  const std::size_t first = pos.lower_bound(start)->second, last = dates.size() - 1;
  const auto& eq = r.equity_series.values();
  ASSERT_EQ(eq.size(), dates.size() - first);
  EXPECT_EQ(r.equity_series.index().timestamp(0), dates[first]);
  EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(r.trades.size()));

  double cash = 100000.0;
  std::size_t bar = first;  // next equity point to check
  std::int64_t wins = 0;
  for (const auto& t : r.trades) {
    SCOPED_TRACE(t.entry_date);
    const std::size_t entry = pos.at(t.entry_date), exit = pos.at(t.exit_date);
    const std::size_t exit_signal = pos.at(t.exit_signal_date);
    ASSERT_GE(entry, bar);
    EXPECT_EQ(pos.at(t.signal_date) + 1, entry);
    EXPECT_GE(t.signal_date, start);
    EXPECT_EQ(t.hold_bars, static_cast<std::int64_t>(exit - entry));
    const double entry_fill = open[entry] * (1.0 + s.slippage);
    EXPECT_DOUBLE_EQ(t.entry_price, round_half_even(entry_fill, 2));
    for (; bar < entry; ++bar) ASSERT_DOUBLE_EQ(eq[bar - first], cash) << bar;
    const double shares = cash * (1.0 - s.fee) / entry_fill;
    for (; bar < exit; ++bar) ASSERT_NEAR(eq[bar - first], shares * close[bar], 1e-9 * cash) << bar;
    double exit_fill;
    if (t.exit_reason == "回测期末未平仓结算") {
      EXPECT_EQ(exit, last);
      EXPECT_EQ(exit_signal, last);
      exit_fill = close[last] * (1.0 - s.slippage);
    } else if (exit_signal == exit) {
      // An intraday stop: at the lower of the open and the stop level, so never above the open.
      EXPECT_TRUE(s.intraday_stops);
      EXPECT_EQ(t.signal_type, up::USTrendSignalType::HARD_STOP);
      EXPECT_LE(t.exit_price, round_half_even(open[exit] * (1.0 - s.slippage), 2));
      exit_fill = eq[exit - first] / (shares * (1.0 - s.fee));
      EXPECT_NEAR(exit_fill, t.exit_price, 0.005 + 1e-9);
    } else {
      EXPECT_EQ(exit_signal + 1, exit);
      exit_fill = open[exit] * (1.0 - s.slippage);
    }
    EXPECT_DOUBLE_EQ(t.exit_price, round_half_even(exit_fill, 2));
    EXPECT_DOUBLE_EQ(t.return_pct, round_half_even((exit_fill - entry_fill) / entry_fill * 100.0, 2));
    EXPECT_NEAR(eq[exit - first], shares * exit_fill * (1.0 - s.fee), 1e-9 * cash);
    cash = eq[exit - first];
    bar = exit + 1;
    if (t.return_pct > 0) ++wins;
  }
  for (; bar <= last; ++bar) ASSERT_DOUBLE_EQ(eq[bar - first], cash) << bar;
  EXPECT_EQ(r.win_trades, wins);
  EXPECT_DOUBLE_EQ(r.total_return_pct, round_half_even((eq.back() - 100000.0) / 100000.0 * 100.0, 2));
  EXPECT_DOUBLE_EQ(r.bh_return_pct, round_half_even((close[last] - close[first]) / close[first] * 100.0, 2));
}

TEST(UsSleeveBacktests, RealDailyBarsAgreeWithTheirFills) {
  const std::string start = "2019-01-02";
  for (const Sleeve& s : sleeves()) {
    for (const char* symbol : s.symbols) {
      SCOPED_TRACE(std::string(s.name) + " " + symbol);
      const Frame bars = load(symbol);
      const auto r = s.run(bars, symbol, {.start_date = start});
      EXPECT_EQ(r.symbol, symbol);
      EXPECT_GE(r.total_trades, 3);
      check_against_bars(bars, r, s, start);
      for (const auto& t : r.trades) EXPECT_EQ(t.symbol, symbol);
    }
  }
}

}  // namespace

}  // namespace us_playbook_sleeve_backtest_test
