// The dispatcher's US dual-core route on real US ETFs.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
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

// The route's reversion decision of day T is the scan's decision on bar T: on a history cut
// at T the event buys through the reversion core exactly where a scan over the longer
// history decides a reversion buy on T (tier L2, the scan's reason and stop), and elsewhere
// it is E1's decision alone, a trend buy reading E1_TREND. The sell flag is always E1's.
TEST(DispatcherUsDualCore, ReversionDecisionOfTheDayIsTheScansDecisionOnThatBar) {
  const Frame spy = sample("SPY");
  const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(spy));
  NamedArgs args;
  args.set_table("macro_series", macro);
  std::size_t reversion_buys = 0, trend_buys = 0;
  for (const char* symbol : {"SPY", "TLT"}) {
    const Frame df = sample(symbol).asof(time::parse_date("2024-12-31"));
    const auto full = urp::generate_us_reversion_pair_signals(df, symbol, {.macro_series = macro});
    std::map<std::string, const urp::USReversionPairSignal*> buy_on;
    for (const urp::USReversionPairSignal& rec : full.signals)
      if (rec.buy_signal) buy_on[rec.date] = &rec;
    ASSERT_FALSE(buy_on.empty()) << symbol;
    // Every reversion buy of 2019 on, and every tenth day besides.
    std::set<std::size_t> days;
    const std::size_t first = df.index().searchsorted(time::parse_date("2019-01-02"));
    for (std::size_t i = first; i < df.rows(); i += 10) days.insert(i);
    for (const auto& [date, rec] : buy_on)
      if (date >= "2019-01-02") days.insert(df.index().get_loc(time::parse_date(date)));
    for (const std::size_t i : days) {
      const Frame day_t = df.head(i + 1);
      const std::string date = day_t.index().label_text(i).substr(0, 10);
      SCOPED_TRACE(std::string(symbol) + " " + date);
      const StrategySignalEvent ev = get_strategy_signal(StrategyEngine::US_DUAL_CORE, day_t, symbol, args);
      const StrategySignalEvent e1 = us_playbook::get_us_trend_momentum_signal(day_t, symbol, nullptr, std::nullopt,
                                                                               std::nullopt, std::nullopt, args);
      EXPECT_EQ(ev.strategy_id(), "US_DUAL_CORE");
      EXPECT_EQ(ev.strategy_name(), "美股全雷达双核体系");
      EXPECT_EQ(ev.symbol(), symbol);
      EXPECT_EQ(ev.date(), date);
      EXPECT_EQ(ev.sell_signal(), e1.sell_signal());
      EXPECT_EQ(ev.take_profit(), 0.0);
      EXPECT_EQ(ev.details().at("e1_trend"), e1.to_map());
      const auto it = buy_on.find(date);
      if (it != buy_on.end()) {
        ++reversion_buys;
        const urp::USReversionPairSignal& rec = *it->second;
        EXPECT_TRUE(ev.buy_signal());
        EXPECT_EQ(ev.details().at("e2_reversion_buy"), true);
        EXPECT_EQ(ev.details().at("active_engine"), "E2_REVERSION");
        EXPECT_EQ(ev.signal_tier(), "L2");
        EXPECT_EQ(ev.reason(), "[E2_REVERSION] " + rec.reason);
        EXPECT_EQ(ev.stop_loss(), rec.stop_loss > 0.0 ? rec.stop_loss : e1.stop_loss());
        EXPECT_EQ(ev.state(), "DUAL_CORE_ACTIVE");
      } else {
        trend_buys += e1.buy_signal();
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
  EXPECT_GE(reversion_buys, 4u);
  EXPECT_GT(trend_buys, 0u);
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
  const StrategySignalEvent expected = get_strategy_signal("us_dual_core", df, "QQQ", given);
  for (const char* name : {"market_df", "benchmark_df"}) {
    NamedArgs args;
    args.set_table(name, market);
    const StrategySignalEvent ev = get_strategy_signal("US_COMBINED", df, "QQQ", args);
    EXPECT_EQ(ev.details().at("e2_reversion_buy"), expected.details().at("e2_reversion_buy")) << name;
    EXPECT_EQ(ev.buy_signal(), expected.buy_signal());
    EXPECT_EQ(args.names(), std::vector<std::string>{name});
  }
  // No symbol: "TARGET", broad-index tier. An empty table cannot be dated.
  EXPECT_EQ(get_strategy_signal("us_dual_core", df, std::nullopt, given).symbol(), "TARGET");
  EXPECT_THROW(get_strategy_signal("us_dual_core", df, "QQQ",
                                   [] {
                                     NamedArgs a;
                                     a.set("market_df", 3);
                                     return a;
                                   }()),
               TypeError);
}

}  // namespace
}  // namespace velora::signal_engines
