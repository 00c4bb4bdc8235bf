// A member read from a temporary result (a record, an event, a digest, an item, a snapshot,
// a figure) is handed out by value, moved out of it: a reference would dangle once the
// result dies at the end of the expression, so `const auto& tr = run(...).trades();` and
// `for (auto& t : run(...).trades())` would read freed memory. Reads of a living result
// still give a reference, without a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velora/adaptrend.hpp"
#include "velora/core/value.hpp"
#include "velora/mood_data.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/setup_lifecycle_models.hpp"
#include "velora/setup_radar.hpp"
#include "velora/signal_engines.hpp"
#include "velora/timeframes.hpp"
#include "velora/us_playbook.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/vezo_types.hpp"

namespace signal_engines_rvalue_members_test {

namespace {

using velora::Frame;
using velora::Series;
using velora::Value;
using velora::adaptrend::AdaptrendFigure;
using velora::mood_data::CrossSection;
using velora::mood_thermometer::FactorSeries;
using velora::setup_lifecycle_models::LifecycleStage;
using velora::setup_lifecycle_models::TrackedItemFields;
using velora::setup_lifecycle_models::TrackedOpportunityItem;
using velora::setup_radar::RadarItemPtr;
using velora::setup_radar::SetupRadarDigest;
using velora::setup_radar::SetupRadarItem;
using velora::signal_engines::EngineBacktestResult;
using velora::signal_engines::StrategySignalEvent;
using velora::timeframes::TimeframeConfig;
using velora::us_playbook::USIndicators;
using velora::vezo_micro::VezoScores;
using velora::vezo_types::ItemMap;
using velora::vezo_types::ScoreMap;
using velora::vezo_types::VezoRankItem;
using velora::vezo_types::VezoSnapshot;

// One row per accessor: of a temporary result it gives V; of a living one a reference (const
// V& when the result is const).
#define VELORA_READ_BY_VALUE_OF_TEMPORARY(Result, call, V)                                 \
  static_assert(std::is_same_v<decltype(std::declval<Result&&>().call), V>);               \
  static_assert(std::is_same_v<decltype(std::declval<Result>().call), V>);                 \
  static_assert(std::is_lvalue_reference_v<decltype(std::declval<Result&>().call)>);       \
  static_assert(std::is_same_v<decltype(std::declval<const Result&>().call), const V&>)

// The macro checks each row four ways at compile time: std::declval<Result&&>() and
// std::declval<Result>() are both xvalues, so both must yield V itself, while a non-const lvalue
// must yield some reference and a const lvalue exactly const V&. Here every EngineBacktestResult
// read, the keyed get and operator[] included, follows that rule, so a failing row stops this file
// from compiling.
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, trades(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, unfilled_signals(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, execution_summary(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, equity_curve(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, map(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, get("trades"), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(EngineBacktestResult, operator[]("trades"), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(StrategySignalEvent, details(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(StrategySignalEvent, map(), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(StrategySignalEvent, get("reason"), Value);
VELORA_READ_BY_VALUE_OF_TEMPORARY(StrategySignalEvent, operator[]("reason"), Value);
// The title and the series table of a temporary figure are moved out as a std::string and a Frame.
VELORA_READ_BY_VALUE_OF_TEMPORARY(AdaptrendFigure, title(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(AdaptrendFigure, series(), Frame);
// The whole std::optional is returned, so an absent open table is still an empty optional by value
// rather than a reference into the dead section.
VELORA_READ_BY_VALUE_OF_TEMPORARY(CrossSection, open_df(), std::optional<Frame>);
// A lookup by key follows the same rule as a plain accessor: the Series found under the key is
// moved out.
VELORA_READ_BY_VALUE_OF_TEMPORARY(FactorSeries, at("breadth"), Series);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TimeframeConfig, text("freq"), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, symbol(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, name(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, date(), std::string);
// Scalar fields are checked too: a living item still hands out a reference to its double, and a
// temporary one gives a plain double.
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, current_price(), double);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, stage(), LifecycleStage);
// The optional engine name of a temporary item comes out as a std::optional<std::string> value.
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, engine_name(), std::optional<std::string>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, action_advice(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(TrackedOpportunityItem, fields(), TrackedItemFields);
VELORA_READ_BY_VALUE_OF_TEMPORARY(SetupRadarItem, curr_state_cn(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(SetupRadarItem, prev_state_cn(), std::string);
// Only the vector returned by index is checked to be a value; the row says nothing about what its
// RadarItemPtr elements point to.
VELORA_READ_BY_VALUE_OF_TEMPORARY(SetupRadarDigest, operator[](0), std::vector<RadarItemPtr>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(USIndicators, operator[]("ema10"), Series);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoScores, at("bias"), Frame);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, date(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, zone_name(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, advice(), std::string);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, full_desc(), std::string);
// Both ranked lists of a temporary snapshot are moved out as whole vectors of VezoRankItem.
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, top_chasing_traps(), std::vector<VezoRankItem>);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, bottom_bargains(), std::vector<VezoRankItem>);
// The score and item maps are moved out as whole maps, not as references to the snapshot's own
// maps.
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, category_ranks(), ScoreMap);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, all_scores(), ScoreMap);
VELORA_READ_BY_VALUE_OF_TEMPORARY(VezoSnapshot, all_items(), ItemMap);

#undef VELORA_READ_BY_VALUE_OF_TEMPORARY

// The map is a function-local static, built on the first call and kept for the whole program, so
// returning a reference to it cannot dangle, and every temp() call builds a fresh record from the
// same data.
const Value& record_map() {
  // The checks after the loop rely on these values: two trades, a summary of {"filled": 3}, "none"
  // under "error" and "510300" under "symbol".
  static const Value m = Value::parse(R"({"symbol": "510300", "trades": [{"pnl": 1.5}, {"pnl": -0.5}],
    "unfilled_signals": [{"date": "2024-01-02"}], "execution_summary": {"filled": 3},
    "equity_curve": [100000, 100100.5], "error": "none"})");
  return m;
}

// The value of a temporary record, moved out of it, is what the living record holds; a list or
// map the record does not have reads as the empty one, for both.
TEST(RvalueMembers, ARecordsMembersReadFromATemporaryAreItsOwn) {
  // The lambda returns by value, so each temp(*m) is a prvalue and every read on it goes through
  // the overloads for temporaries.
  const auto temp = [](const Value& m) { return EngineBacktestResult(m); };
  const Value empty = Value::object();
  // Each check runs for the full map and again for an empty object, where the lists and summaries
  // the record lacks must read the same through a temporary as through the named record.
  for (const Value* m : {&record_map(), &empty}) {
    const EngineBacktestResult named(*m);
    EXPECT_EQ(temp(*m).trades(), named.trades());
    EXPECT_EQ(temp(*m).unfilled_signals(), named.unfilled_signals());
    EXPECT_EQ(temp(*m).execution_summary(), named.execution_summary());
    EXPECT_EQ(temp(*m).equity_curve(), named.equity_curve());
    // map() of a temporary must give back the exact map the record was built from.
    EXPECT_EQ(temp(*m).map(), *m);
  }
  EXPECT_EQ(temp(record_map()).trades().size(), 2u);
  EXPECT_EQ(temp(record_map()).execution_summary(), Value::parse(R"({"filled": 3})"));
  EXPECT_EQ(temp(record_map())["error"], "none");
  EXPECT_EQ(temp(record_map()).get("symbol"), "510300");
  // A missing key still throws velora::KeyError when get is called on a temporary record.
  EXPECT_THROW(temp(record_map()).get("absent"), velora::KeyError);

  const Value details = Value::parse(R"({"score": 7})");
  velora::signal_engines::SignalFields f;
  // SignalFields holds the details by pointer; details is declared above and outlives the event
  // that reads it.
  f.details = &details;
  EXPECT_EQ(StrategySignalEvent(f).details(), details);
  StrategySignalEvent without;
  // After "details" is erased, std::move turns the event into an xvalue, so the read for
  // temporaries must give an empty object, not fail.
  without.erase("details");
  EXPECT_EQ(std::move(without).details(), Value::object());
}

}  // namespace

}  // namespace signal_engines_rvalue_members_test
