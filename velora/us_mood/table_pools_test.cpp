// Every pool, map and options struct of the library that keeps a table keeps a SharedTable, so
// the raw address of a table builds none of them (a handle from an address would free a table
// it never owned when the pool dies): `pool.emplace_back("XLK", &frame)` does not compile,
// while a shared table, borrowed_table and a table moved in do.
#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "velora/_basis.hpp"
#include "velora/adaptrend.hpp"
#include "velora/core/frame.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/portfolio_grid_counsel.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/setup_lifecycle_replay.hpp"
#include "velora/setup_radar.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/tactical_setups.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime_router.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/vezo_gauge.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/weekly_tide.hpp"

namespace table_pools_test {

namespace {

using velora::Frame;
using velora::SharedTable;
using Shared = std::shared_ptr<const Frame>;

// The containers' emplace and push_back are unconstrained templates, so a requires-expression
// on the call itself holds whatever the arguments; the call compiles exactly when the entry
// it builds can be built from them, which is what these ask.
template <class Pool, class Table>
concept EmplacesBack = std::constructible_from<typename Pool::value_type, const char (&)[4], Table>;
template <class Pool>
using EntryOf = typename Pool::value_type;
template <class Pool, class Table>
concept PushesBraced = requires(Table table) { EntryOf<Pool>{"XLK", std::forward<Table>(table)}; };
template <class Map, class Table>
concept Emplaces = std::constructible_from<typename Map::value_type, const char (&)[2], Table> &&
                   std::constructible_from<typename Map::mapped_type, Table>;  // try_emplace
template <class Map, class Table>
concept AssignsByKey = requires(Map map, Table table) { map["X"] = std::forward<Table>(table); };

template <class Pool>
constexpr bool kListRefusesAddresses = !EmplacesBack<Pool, const Frame*> && !EmplacesBack<Pool, Frame*> &&
                                       !PushesBraced<Pool, const Frame*> && EmplacesBack<Pool, Shared> &&
                                       EmplacesBack<Pool, Frame&&> && PushesBraced<Pool, Shared>;
template <class Map>
constexpr bool kMapRefusesAddresses = !Emplaces<Map, const Frame*> && !Emplaces<Map, Frame*> &&
                                      !AssignsByKey<Map, const Frame*> && Emplaces<Map, Shared> &&
                                      Emplaces<Map, Frame&&> && AssignsByKey<Map, Shared>;

static_assert(kListRefusesAddresses<velora::radar_eventstudy::SymbolTables>);
static_assert(kListRefusesAddresses<velora::us_weekly_playbook::RotationPool>);
static_assert(kListRefusesAddresses<velora::us_playbook::RotationPool>);
static_assert(kMapRefusesAddresses<decltype(velora::portfolio_grid_counsel::AdviceRequest::ohlcv_by_symbol)>);
static_assert(kMapRefusesAddresses<velora::us_mood::PoolQuotes>);
static_assert(kMapRefusesAddresses<velora::us_regime_router::DefensiveTables>);
static_assert(kMapRefusesAddresses<velora::sector_rotor::UniverseDfs>);

// The radar pool's entries and the ordered ticker map take a table as a value.
using velora::setup_radar::PoolEntry;
template <class Table>
concept BuildsPoolEntry = requires(Table table) { PoolEntry{"name", std::forward<Table>(table)}; };
static_assert(!BuildsPoolEntry<const Frame*> && BuildsPoolEntry<Shared> && BuildsPoolEntry<Frame&&>);
template <class Table>
concept SetsTicker = requires(velora::us_sector_rotor::UniverseDfs m, Table table) { m.set("XLK", std::forward<Table>(table)); };
static_assert(!SetsTicker<const Frame*> && SetsTicker<Shared> && SetsTicker<Frame&&>);

// The overseas radar's two maps.
template <class Table>
concept CallsOverseasRadar = requires(const Table& table) {
  velora::qdii_premium::analyze_overseas_radar({{"513100", table}}, {{"QQQ", table}});
};
static_assert(!CallsOverseasRadar<const Frame*> && CallsOverseasRadar<Shared>);

// Options structs: a member that keeps a table takes a shared one, never an address.
template <class M>
struct MemberOf;
template <class Owner, class T>
struct MemberOf<T Owner::*> {
  using Type = Owner;
};
template <auto Member, class Table>
concept AssignsMember = requires(typename MemberOf<decltype(Member)>::Type owner, Table table) {
  owner.*Member = std::forward<Table>(table);
};
template <auto Member>
constexpr bool kMemberRefusesAddresses = !AssignsMember<Member, const Frame*> && !AssignsMember<Member, Frame*> &&
                                         AssignsMember<Member, Shared> && AssignsMember<Member, Frame&&>;

static_assert(kMemberRefusesAddresses<&velora::_basis::PreScreenOptions::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::adaptrend::MultiTimeframeOptions::weekly_df>);
static_assert(kMemberRefusesAddresses<&velora::mood_thermometer::SnapshotOptions::series>);
static_assert(kMemberRefusesAddresses<&velora::oversold_basing::OversoldOptions::df_weekly>);
static_assert(kMemberRefusesAddresses<&velora::qdii_premium::QdiiStrategyOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::qdii_premium::OverseasEvaluationOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::qdii_premium::OverseasRadarOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::radar_eventstudy::ReplayOptions::benchmark_df>);
static_assert(kMemberRefusesAddresses<&velora::setup_lifecycle_replay::ScanRequest::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::setup_lifecycle_replay::ReplayOptions::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::setup_radar::EvaluateOptions::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::setup_radar::ScanOptions::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::setup_radar::PoolEntry::df>);
static_assert(kMemberRefusesAddresses<&velora::signal_engines::EngineSimulationOptions::market_df>);
static_assert(kMemberRefusesAddresses<&velora::tactical_setups::ScanOptions::df_weekly>);
static_assert(kMemberRefusesAddresses<&velora::us_playbook::USSuperTrendOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::us_playbook::USPortfolioBacktestOptions::cash_df>);
static_assert(kMemberRefusesAddresses<&velora::us_playbook::USRoutedBacktestOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::us_playbook::USPlaybookOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::us_reversion_pair::ReversionScanOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::us_reversion_pair::USDualCoreOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::us_reversion_pair::USDualCoreOptions::benchmark_df>);
static_assert(kMemberRefusesAddresses<&velora::us_weekly_playbook::SuperTrendOptions::macro_series>);
static_assert(kMemberRefusesAddresses<&velora::vezo_gauge::VezoSnapshotInputs::macro_df>);
static_assert(kMemberRefusesAddresses<&velora::vezo_gauge::VezoSnapshotInputs::scores_df>);
static_assert(kMemberRefusesAddresses<&velora::vezo_micro::BiasOptions::high>);
static_assert(kMemberRefusesAddresses<&velora::vezo_micro::BiasOptions::low>);
static_assert(kMemberRefusesAddresses<&velora::vezo_micro::BiasOptions::open_df>);
static_assert(kMemberRefusesAddresses<&velora::weekly_tide::EvaluateOptions::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::weekly_tide::WeeklyTideJob::df>);
static_assert(kMemberRefusesAddresses<&velora::weekly_tide::WeeklyTideJob::market_context_df>);
static_assert(kMemberRefusesAddresses<&velora::weekly_tide::BatchOptions::market_context_df>);

// Closes on `n` weekdays from 2024-01-01 rising (step > 0) or falling by `step` a day.
Frame closes(std::size_t n, double first, double step) {
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = first + step * static_cast<double>(i);
  return Frame(velora::Index(velora::testing::weekdays_from("2024-01-01", n)), {{"close", std::move(c)}});
}

TEST(TablePools, APoolOfABorrowedAndAMovedInTableRunsAndLeavesTheBorrowedOneAlone) {
  // 60 days: the rising table stands above its EMA50 from the day that average exists (row
  // 49) on, the falling one never does, so half the pool is above on those days.
  const Frame rising = closes(60, 10.0, 1.0);
  Frame falling = closes(60, 100.0, -1.0);
  Frame breadth;
  {
    velora::us_mood::PoolQuotes pool;
    pool.emplace("UP", velora::borrowed_table(&rising));
    pool.emplace("DOWN", std::move(falling));
    falling = closes(60, 10.0, 1.0);  // the pool owns what was moved in: the name is free again
    breadth = velora::us_mood::compute_us_market_breadth(pool);
  }  // the pool dies here: it frees the table moved in and leaves the borrowed one
  ASSERT_EQ(breadth.rows(), 60u);
  EXPECT_EQ(breadth.at(48, "pct_above_ema50"), 0.0);
  EXPECT_EQ(breadth.at(49, "pct_above_ema50"), 50.0);
  EXPECT_EQ(breadth.at(59, "breadth_score"), 50.0);
  EXPECT_EQ(rising.values("close")[59], 69.0);
}

}  // namespace

}  // namespace table_pools_test
