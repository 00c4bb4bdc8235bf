// The dispatcher's US dual-core route on real US ETFs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_reversion_pair.hpp"

namespace velora::signal_engines {
namespace {

namespace urp = us_reversion_pair;

Frame sample(const std::string& symbol) {
  return Frame::read_csv(testing::source_path("data/sample/bars/us." + symbol + ".csv"));
}

// The event follows the scan's last record only when it is dated day T. The scan decides on
// every bar but the last, so on a history ending at T its last record is of an earlier day
// and the event is E1's decision alone; a table whose last date repeats (the scan keeps
// repeated dates) lets the scan's record of T through, and a buy there makes the event an E2
// buy with tier L2 and the scan's stop and reason. The sell flag is always E1's.
TEST(DispatcherUsDualCore, FollowsTheScansRecordOfTheDay) {
  const Frame spy = sample("SPY");
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(spy));
  NamedArgs args;
  args.set_table("macro_series", macro);
  std::size_t buys = 0, silent = 0;
  for (const char* symbol : {"QQQ", "TLT", "GLD"}) {
    const Frame df = sample(symbol);
    const auto full = urp::generate_us_reversion_pair_signals(df, symbol, {.macro_series = macro.get()});
    ASSERT_FALSE(full.signals.empty()) << symbol;
    for (const urp::USReversionPairSignal& rec : full.signals) {
      if (!rec.buy_signal) continue;
      SCOPED_TRACE(std::string(symbol) + " " + rec.date);
      const Frame day_t = df.asof(time::parse_date(rec.date));
      // A shorter history than 200 bars has no SMA200, so its scan is another scan.
      if (day_t.rows() < 200) continue;
      const std::size_t last = day_t.rows() - 1;
      const std::vector<std::size_t> rows_dup = [&] {
        std::vector<std::size_t> r(day_t.rows());
        for (std::size_t k = 0; k < r.size(); ++k) r[k] = k;
        r.push_back(last);
        return r;
      }();
      const Frame repeated = day_t.take(rows_dup);
      for (const Frame* table : {&day_t, &repeated}) {
        const StrategySignalEvent ev = get_strategy_signal(StrategyEngine::US_DUAL_CORE, table, symbol, args);
        const StrategySignalEvent e1 = us_playbook::get_us_trend_momentum_signal(table, symbol, nullptr, std::nullopt,
                                                                                 std::nullopt, std::nullopt, args);
        EXPECT_EQ(ev.strategy_id(), "US_DUAL_CORE");
        EXPECT_EQ(ev.strategy_name(), "美股全雷达双核体系");
        EXPECT_EQ(ev.symbol(), symbol);
        EXPECT_EQ(ev.date(), rec.date);
        EXPECT_EQ(ev.sell_signal(), e1.sell_signal());
        EXPECT_EQ(ev.take_profit(), 0.0);
        EXPECT_EQ(ev.details().at("e1_trend"), e1.to_map());
        if (table == &repeated) {
          ++buys;
          EXPECT_TRUE(ev.buy_signal());
          EXPECT_EQ(ev.details().at("e2_reversion_buy"), true);
          EXPECT_EQ(ev.details().at("active_engine"), "E2_REVERSION");
          EXPECT_EQ(ev.signal_tier(), "L2");
          EXPECT_EQ(ev.reason(), "[E2_REVERSION] " + rec.reason);
          EXPECT_EQ(ev.stop_loss(), rec.stop_loss > 0.0 ? rec.stop_loss : e1.stop_loss());
          EXPECT_EQ(ev.state(), "DUAL_CORE_ACTIVE");
        } else {
          ++silent;
          const std::string active = e1.buy_signal() ? "E1_TREND" : "NONE";
          EXPECT_EQ(ev.details().at("e2_reversion_buy"), false);
          EXPECT_EQ(ev.buy_signal(), e1.buy_signal());
          EXPECT_EQ(ev.details().at("active_engine"), active);
          EXPECT_EQ(ev.signal_tier(), e1.signal_tier());
          EXPECT_EQ(ev.stop_loss(), e1.stop_loss());
          const std::string reason = e1.reason().value_or("");
          EXPECT_EQ(ev.reason(), reason.empty() ? "" : "[" + active + "] " + reason);
          EXPECT_EQ(ev.state(), e1.buy_signal() ? std::optional<std::string>("DUAL_CORE_ACTIVE") : e1.state());
        }
      }
    }
  }
  EXPECT_GT(buys, 5u);
  EXPECT_EQ(silent, buys);
}

// Without a macro series one is computed from market_df (else benchmark_df); the caller's
// options are left as they were.
TEST(DispatcherUsDualCore, MacroSeriesFromTheMarketTable) {
  const Frame spy = sample("SPY");
  const Frame df = sample("QQQ").head(900);
  const auto market = std::make_shared<const Frame>(spy);
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(spy));
  NamedArgs given;
  given.set_table("macro_series", macro);
  const StrategySignalEvent expected = get_strategy_signal("us_dual_core", &df, "QQQ", given);
  for (const char* name : {"market_df", "benchmark_df"}) {
    NamedArgs args;
    args.set_table(name, market);
    const StrategySignalEvent ev = get_strategy_signal("US_COMBINED", &df, "QQQ", args);
    EXPECT_EQ(ev.details().at("e2_reversion_buy"), expected.details().at("e2_reversion_buy")) << name;
    EXPECT_EQ(ev.buy_signal(), expected.buy_signal());
    EXPECT_EQ(args.names(), std::vector<std::string>{name});
  }
  // No symbol: "TARGET", broad-index tier. An empty table cannot be dated.
  EXPECT_EQ(get_strategy_signal("us_dual_core", &df, std::nullopt, given).symbol(), "TARGET");
  EXPECT_THROW(get_strategy_signal("us_dual_core", &df, "QQQ",
                                   [] {
                                     NamedArgs a;
                                     a.set("market_df", 3);
                                     return a;
                                   }()),
               TypeError);
}

}  // namespace
}  // namespace velora::signal_engines
