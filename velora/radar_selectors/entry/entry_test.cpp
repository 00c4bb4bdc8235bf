/*
 * Tests the entry family with GoogleTest. A table of cn()/us() maps goes through
 * actionable_priority and checks both admission and exact scores. Further cases cover the allow
 * flags, market inference, strict number conversion, selection order, top_n, record building and
 * inputs left unchanged. The selector tests cover the pullback refinement, the breakout and engine
 * filters with merged extra criteria and their ranking, and the watchlist's join and symbol
 * deduplication. They check by address that hits refer to the caller's own items.
 */
#include "velora/radar_selectors/entry.hpp"

#include <gtest/gtest.h>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace entry_test {

namespace en = velora::radar_selectors::entry;
namespace rs = velora::radar_selectors;
namespace sr = velora::setup_radar;
using velora::Value;

namespace {

// A CN map that passes every gate unless a case changes it.
Value cn(Value extra) {
  // With nothing added, this map scores 6.0: tech 5 plus 1.0 for distance 0, with no day move,
  // quadrant or signal. update lets a case override any base key.
  Value m = {{"symbol", "510300"}, {"market", "CN"}, {"tech_score", 5.0}};
  m.update(extra);
  return m;
}
Value us(Value extra) {
  // With nothing added, this map scores 7.0 under US rules: tech 5, the flat 1.0 and 1.0 for
  // distance 0.
  Value m = {{"symbol", "SPY"}, {"market", "US"}, {"tech_score", 5.0}};
  m.update(extra);
  return m;
}

struct ScoreCase {
  const char* what;
  Value item;
  std::optional<double> want;  // nullopt: dropped
};

TEST(ActionableSelection, WorkedScores) {
  // The quadrant boosts these traces rely on are CN LEADING 2.0, RECOVERING 1.5 and WEAKENING
  // -1.0, and US LEADING 2.5 and LAGGING -2.5. The risky oversold case is kept because it has no
  // failure marker. The "cn" case is scored under US rules.
  const ScoreCase cases[] = {
      // 5 + day 1.0 + LEADING 2.0 + pullback 3.0 + distance 1.0
      {"cn pullback", cn({{"change_pct", 1.0}, {"quadrant", "LEADING"}, {"is_pullback", true}, {"dist_to_ema20", 0.005}}), 12.0},
      // the algorithm holds at 2.6: +1.0 day move, +3.0 pullback, +1.0 distance
      {"cn pullback 2.6", cn({{"change_pct", 2.6}, {"is_pullback", true}}), 10.0},
      {"cn plain 2.6 dropped", cn({{"change_pct", 2.6}}), std::nullopt},
      {"cn plain distance 0.026 dropped", cn({{"dist_to_ema20", 0.026}}), std::nullopt},
      // 4.5 - 1.5 (falling opportunity) + 1.5 RECOVERING + 4.5 oversold + 1.5 bottom, distance -0.02 nothing
      {"cn oversold risky kept",
       cn({{"tech_score", 4.5}, {"sig_oversold", true}, {"is_risk", true}, {"quadrant", "RECOVERING"},
           {"change_pct", -3.0}, {"is_opportunity", true}, {"oversold_bottom_score", 7.0}, {"dist_to_ema20", -0.02}}),
       10.5},
      {"cn oversold failed state", cn({{"oversold_status", "TRIGGERED"}, {"is_risk", true}, {"curr_state", "结构失效"}}),
       std::nullopt},
      {"cn oversold failed code", cn({{"sig_oversold_stabilized", true}, {"curr_state", "FAILED"}}), std::nullopt},
      {"cn oversold failed reason", cn({{"sig_oversold", true}, {"risk_reason", "触发卖出信号 / 结构失效/破位"}}),
       std::nullopt},
      {"cn risk dropped", cn({{"is_risk", true}}), std::nullopt},
      // 5 + 1.0 (day 0 is nothing) ... day 0: nothing; distance 0: +1.0; L1 +0.5
      {"cn tier L1", cn({{"signal_tier", "L1"}}), 6.5},
      // vol-abnormal exemption: 5 - 6.0 (day > 5) - 1.0 WEAKENING + 1.5 buy - 2.0 distance
      {"cn big move", cn({{"is_vol_abnormal", true}, {"change_pct", 5.5}, {"quadrant", "WEAKENING"},
                          {"has_buy_signal", true}, {"dist_to_ema20", 0.03}}), -2.5},
      {"cn below score", cn({{"tech_score", 4.49}}), std::nullopt},
      {"cn stale", cn({{"is_stale", true}}), std::nullopt},
      {"cn chasing", cn({{"is_chasing", true}}), std::nullopt},
      // 5 + 1 + L3 buy 3.0 + LEADING 2.5 + rs 1.5 - 2.0 (0.055 is above 0.045) + day 1.0
      {"us 0.055 admitted",
       us({{"dist_to_ema20", 0.055}, {"change_pct", 1.0}, {"has_buy_signal", true}, {"signal_tier", "L3"},
           {"quadrant", "LEADING"}, {"rs_percentile", 85.0}}),
       12.0},
      {"us 0.056 dropped", us({{"dist_to_ema20", 0.056}}), std::nullopt},
      {"us change 6.6 dropped", us({{"change_pct", 6.6}}), std::nullopt},
      {"us below sma200", us({{"is_above_sma200", false}}), std::nullopt},
      // 5 + 2 align + 1 + pullback 2.5 - 2.5 LAGGING + distance 1 - 3 (day > 6)
      {"us aligned pullback", us({{"is_bull_align", true}, {"is_pullback", true}, {"quadrant", "LAGGING"}, {"change_pct", 6.2}}),
       6.0},
      // lower-case market: US rules; lower-case tier: no bonus. 5 + 1 + distance 0.03 nothing + day 3 +1
      {"cn lower case", Value{{"symbol", "510300"}, {"market", "cn"}, {"tech_score", 5.0}, {"signal_tier", "l3"},
                              {"has_buy_signal", false}, {"dist_to_ema20", 0.03}, {"change_pct", 3.0}},
       7.0},
      // 5 + 1 + 0 + distance 1 - 1.5 (falling opportunity below -3)
      {"us falling", us({{"is_opportunity", true}, {"change_pct", -3.5}}), 5.5},
  };
  for (const auto& c : cases) {
    Value item = c.item;
    // Default options are used: market auto, no allow flags and the default tech floor, under
    // which 4.49 is dropped.
    const auto got = en::actionable_priority(item, {});
    // ASSERT stops at the first admission mismatch, so the score check never reads an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(ActionableSelection, AllowFlagsMarketAndConversions) {
  Value stale = cn({{"is_stale", true}});
  Value chasing = cn({{"is_chasing", true}});
  // Each allow flag lifts only its own gate; the rest of the cn() map still passes.
  EXPECT_TRUE(en::actionable_priority(stale, {.allow_stale = true}));
  EXPECT_TRUE(en::actionable_priority(chasing, {.allow_chasing = true}));
  // No market on the item: the explicit market, else the symbol decides.
  Value bare = {{"symbol", "510300"}, {"tech_score", 5.0}, {"change_pct", 3.0}};
  // Under auto the symbol is treated as CN, so change 3.0 fails the 2.5 limit. With "us" given,
  // the item leaves the CN rules, and US rules allow 3.0.
  EXPECT_FALSE(en::actionable_priority(bare, {}));
  EXPECT_TRUE(en::actionable_priority(bare, {.market = "us"}));
  Value marked = cn({{"change_pct", 3.0}});
  // The item's own CN market wins over options.market, so the item is still dropped.
  EXPECT_FALSE(en::actionable_priority(marked, {.market = "US"}));
  Value bad = cn({{"tech_score", "high"}});
  // A text tech_score throws ValueError. A present null distance throws TypeError instead of
  // taking the fallback.
  EXPECT_THROW(en::actionable_priority(bad, {}), velora::ValueError);
  Value null_score = cn({{"dist_to_ema20", nullptr}});
  EXPECT_THROW(en::actionable_priority(null_score, {}), velora::TypeError);
}

TEST(ActionableSelection, RecordsOrderAndInputsUnchanged) {
  // Traced scores: A is 6.0; B is dropped at change 2.6; C is 6.0 because its stored 99 is
  // overwritten; D is 5 + 3 + 1 = 9.0.
  std::vector<Value> maps = {cn({{"symbol", "A"}}), cn({{"symbol", "B"}, {"change_pct", 2.6}}),
                             cn({{"symbol", "C"}, {"priority_score", 99.0}}), cn({{"symbol", "D"}, {"is_pullback", true}})};
  const auto before = maps;
  const auto out = en::select_top_actionable_opportunities(maps, {.top_n = std::nullopt});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].symbol, "D");  // 5 + 3 + 1
  EXPECT_EQ(out[1].symbol, "A");  // 6.0, ties with C in input order
  EXPECT_EQ(out[2].symbol, "C");
  EXPECT_EQ(out[0].priority_score, 9.0);
  EXPECT_EQ(out[2].priority_score, 6.0);
  // The maps are unchanged even though C's output record carries a new priority_score.
  EXPECT_EQ(maps, before);
  EXPECT_EQ(en::filter_top_actionable_candidates(maps, {.top_n = 2}).size(), 2u);
  std::vector<Value> none;
  EXPECT_TRUE(en::select_top_actionable_opportunities(none).empty());

  // The second record fails the tech floor. The first comes back as a copy with only
  // priority_score replaced, and the input keeps 1.0.
  std::vector<sr::SetupRadarItem> records = {sr::SetupRadarItem("510300", ""), sr::SetupRadarItem("510500", "")};
  records[0].tech_score = 6.0;
  records[1].tech_score = 4.0;
  records[0].priority_score = 1.0;
  const auto recs = en::select_top_actionable_opportunities(records);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].priority_score, 7.0);  // 6 + distance 1
  EXPECT_EQ(records[0].priority_score, 1.0);
  sr::SetupRadarItem expect = records[0];
  expect.priority_score = 7.0;
  EXPECT_EQ(recs[0], expect);
}

// ---- entry selectors ------------------------------------------------------------------------

std::vector<std::string> symbols(const rs::ItemList& items) {
  std::vector<std::string> out;
  // The watchlist test expects "" here for the item that has no symbol.
  for (auto ref : items) out.push_back(rs::read_text(ref, "symbol"));
  return out;
}

TEST(EntrySelectors, GoldenPullback) {
  struct Case {
    const char* what;
    Value item;
    en::PullbackOptions options;
    bool kept;
  };
  auto pb = [](Value extra) {
    // The base map passes every test: vol_ratio within the default limit, distance 0 and no
    // exclusion flags.
    Value m = {{"symbol", "P"}, {"is_pullback", true}, {"vol_ratio", 1.0}, {"dist_to_ema20", 0.0}};
    m.update(extra);
    return m;
  };
  // Under the default limits, a distance of -0.014 is kept and 0.016 dropped, and a vol_ratio of
  // 1.25 is kept and 1.26 dropped. With no ATR value, ATR mode leaves even a distance of 0.5
  // untested.
  const Case cases[] = {
      {"negative distance", pb({{"dist_to_ema20", -0.014}}), {}, true},
      {"0.016 dropped", pb({{"dist_to_ema20", 0.016}}), {}, false},
      {"fraction form", pb({{"dist_to_ema20", 0.016}}), {.max_dist_pct = 0.015}, false},
      {"0.2 is a fraction", pb({{"dist_to_ema20", 0.19}}), {.max_dist_pct = 0.2}, true},
      {"no distance test", pb({{"dist_to_ema20", 0.5}}), {.max_dist_pct = std::nullopt}, true},
      {"vol 1.26 dropped", pb({{"vol_ratio", 1.26}}), {}, false},
      {"vol at limit", pb({{"vol_ratio", 1.25}}), {}, true},
      {"vol unlimited", pb({{"vol_ratio", 9.0}}), {.max_vol_ratio = std::nullopt}, true},
      {"atr percent", pb({{"atr_pct", 2.0}, {"dist_to_ema20", 0.021}}), {.use_atr_adaptive = true}, false},
      {"atr percent in", pb({{"atr_pct", 2.0}, {"dist_to_ema20", 0.02}}), {.use_atr_adaptive = true}, true},
      {"atr fraction", pb({{"atr_pct", 0.03}, {"dist_to_ema20", 0.029}}), {.use_atr_adaptive = true}, true},
      {"range ratio fallback", pb({{"range_atr_ratio", 1.2}, {"dist_to_ema20", 0.013}}), {.use_atr_adaptive = true}, false},
      {"no atr no test", pb({{"dist_to_ema20", 0.5}}), {.use_atr_adaptive = true}, true},
      {"not pullback", pb({{"is_pullback", false}}), {}, false},
      {"chasing", pb({{"is_chasing", true}}), {}, false},
      {"lagging kept", pb({{"quadrant", "LAGGING"}}), {}, true},
      {"lagging excluded", pb({{"quadrant", "LAGGING"}}), {.exclude_lagging = true}, false},
  };
  for (const auto& c : cases) {
    std::vector<Value> items = {c.item};
    // Each case runs alone, so the count is 1 when kept and 0 when dropped.
    EXPECT_EQ(en::get_golden_pullback_second_buys(items, c.options).size(), c.kept ? 1u : 0u) << c.what;
  }
  // A record's range_atr_ratio serves as its ATR: 1.2 gives a limit of 0.012.
  std::vector<sr::SetupRadarItem> records(2, sr::SetupRadarItem("R", ""));
  for (auto& r : records) r.is_pullback = true, r.range_atr_ratio = 1.2;
  // A distance of 0.012 equals the limit and is kept, since only a greater distance fails; 0.0121
  // is dropped.
  records[0].dist_to_ema20 = 0.012;
  records[1].dist_to_ema20 = 0.0121;
  const auto hits = en::get_golden_pullback_second_buys(records, {.use_atr_adaptive = true});
  ASSERT_EQ(hits.size(), 1u);
  // The hit points at the caller's record itself.
  EXPECT_EQ(hits[0].record(), &records[0]);
}

TEST(EntrySelectors, BreakoutsEnginesAndRanking) {
  // A and B are fresh L3 buys. C is chasing and D is a stale L2, so neither can be a breakout.
  std::vector<Value> items = {
      {{"symbol", "A"}, {"signal_tier", "L3"}, {"has_buy_signal", true}, {"market", "CN"}, {"tech_score", 5.0},
       {"opp_sources", {"ENGINE1"}}},
      {{"symbol", "B"}, {"signal_tier", "L3"}, {"has_buy_signal", true}, {"market", "US"}, {"priority_score", 2.0},
       {"opp_sources", {"ENGINE3"}}, {"vol_ratio", 2.0}},
      {{"symbol", "C"}, {"signal_tier", "L3"}, {"has_buy_signal", true}, {"is_chasing", true},
       {"opp_sources", {"ENGINE2"}}},
      {{"symbol", "D"}, {"signal_tier", "L2"}, {"has_buy_signal", true}, {"opp_sources", {"ENGINE1"}},
       {"is_stale", true}},
  };
  const auto before = items;
  // B ranks first on its priority_score of 2.0; A has none and ranks after it despite its
  // tech_score of 5.
  EXPECT_EQ(symbols(en::get_launch_breakouts(items)), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(symbols(en::get_launch_breakouts(items, {.market = ""})), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(symbols(en::get_launch_breakouts(items, {.market = "CN"})), (std::vector<std::string>{"A"}));
  // A has no vol_ratio, so it fails the 1.5 floor.
  EXPECT_EQ(symbols(en::get_launch_breakouts(items, {.min_vol_ratio = 1.5})), (std::vector<std::string>{"B"}));
  EXPECT_EQ(symbols(en::get_launch_breakouts(items, {.sources = std::vector<std::string>{"ENGINE1"}})),
            (std::vector<std::string>{"A"}));
  // Extra criteria apply with the selector's own.
  EXPECT_EQ(symbols(en::get_launch_breakouts(items, {}, {.symbols = std::vector<std::string>{"A", "C"}})),
            (std::vector<std::string>{"A"}));
  // Engine selection keeps chasing C and drops stale D. C has neither score, so it ranks last.
  EXPECT_EQ(symbols(en::get_engine_opportunities(items)), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(symbols(en::get_engine_opportunities(items, {.sources = {"ENGINE2"}})), (std::vector<std::string>{"C"}));
  EXPECT_EQ(symbols(en::get_engine_opportunities(items, {.top_n = 1})), (std::vector<std::string>{"B"}));
  const auto hits = en::get_engine_opportunities(items);
  EXPECT_EQ(hits[0].map(), &items[1]);
  // Selection leaves the caller's maps unchanged.
  EXPECT_EQ(items, before);
}

TEST(EntrySelectors, ActionableWatchlist) {
  // The setups are S1 (tech 1), the unnamed item (3) and the empty-symbol item (2); S2 is stale
  // and R is risky. The build-ups are B1 (whose "leading" is normalised), B2 at exactly 4.5, and
  // the second S1. B3 falls below 4.5 and B4 sits in LAGGING.
  std::vector<Value> items = {
      {{"symbol", "B1"}, {"signal_tier", "L2"}, {"quadrant", "leading"}, {"tech_score", 9.0}, {"priority_score", 9.0}},
      {{"symbol", "S1"}, {"signal_tier", " l3 "}, {"tech_score", 1.0}},
      {{"symbol", "S2"}, {"signal_tier", "L3"}, {"is_stale", true}},
      {{"symbol", "B2"}, {"signal_tier", "L1"}, {"quadrant", "RECOVERING"}, {"tech_score", 4.5}},
      {{"symbol", "B3"}, {"signal_tier", "L1"}, {"quadrant", "RECOVERING"}, {"tech_score", 4.49}},
      {{"symbol", "B4"}, {"signal_tier", "L2"}, {"quadrant", "LAGGING"}, {"tech_score", 8.0}},
      {{"symbol", "S1"}, {"signal_tier", "L2"}, {"quadrant", "LEADING"}, {"tech_score", 8.0}},
      {{"signal_tier", "L3"}, {"tech_score", 3.0}},
      {{"symbol", ""}, {"signal_tier", "L3"}, {"tech_score", 2.0}},
      {{"symbol", "R"}, {"signal_tier", "L3"}, {"is_risk", true}},
  };
  // The empty-symbol item loses the "" slot to the unnamed item. The L2 S1 is dropped because the
  // setup S1 claimed that symbol first.
  EXPECT_EQ(symbols(en::get_actionable_watchlist(items)), (std::vector<std::string>{"", "S1", "B1", "B2"}));
  // Index 7 outranks index 8 on tech_score, 3.0 against 2.0, so it holds the "" slot.
  EXPECT_EQ(en::get_actionable_watchlist(items)[0].map(), &items[7]);
  // top_n cuts the list after it has been joined and deduplicated.
  EXPECT_EQ(en::get_actionable_watchlist(items, 2).size(), 2u);
}

}  // namespace

}  // namespace entry_test
