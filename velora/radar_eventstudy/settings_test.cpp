// Settings and options are plain values: every options or settings struct of the public
// headers copies and assigns as a whole (one const member deletes both assignments, and with
// them std::optional's), so `options.config = ...` compiles. A caller that wants a frozen one
// holds it const. The table covers every module's public header; the event study's
// configuration, which once had only const members, is also assigned at run time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "velora/_basis.hpp"
#include "velora/adaptrend.hpp"
#include "velora/batch_signals.hpp"
#include "velora/core/csv.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/yaml.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/mood_data.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/portfolio_grid_counsel.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/radar_profile.hpp"
#include "velora/radar_selectors/anomaly.hpp"
#include "velora/radar_selectors/entry.hpp"
#include "velora/radar_selectors/oversold.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/radar_selectors/watchlist_risk.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_lifecycle_replay.hpp"
#include "velora/setup_radar.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/tactical_setups.hpp"
#include "velora/timeframes.hpp"
#include "velora/universe_loader.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime_router.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_gauge.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/weekly_tide.hpp"

namespace radar_eventstudy_settings_test {

namespace {

using namespace velora;

// Each settings type on its own line of the table, so a failure names the type.
template <class T>
constexpr bool plain_value() {
  // A const or reference member deletes the implicit copy assignment. Either one fails this assert
  // for that type.
  static_assert(std::is_copy_assignable_v<T>, "a settings struct with a const or reference member");
  static_assert(std::is_move_assignable_v<T>, "a settings struct with a const or reference member");
  // std::optional<T> accepts a T by assignment only when T itself is assignable from it. A const
  // member therefore also blocks `opt = value`.
  static_assert(std::is_assignable_v<std::optional<T>&, T>, "an optional of it cannot take a new value");
  // Returns true so the fold in all_plain holds whenever every type passes. A failing type stops
  // compilation inside its own instantiation.
  return true;
}
// The pointer only carries the tuple's types for deduction and is never read. A null of that type
// is enough.
template <class... T>
constexpr bool all_plain(const std::tuple<T...>*) {
  return (plain_value<T>() && ...);
}

using Settings = std::tuple<
    // _basis
    _basis::RightSideOptions, _basis::SideStateOptions, _basis::BullishPatternOptions, _basis::PreScreenOptions,
    // adaptrend
    adaptrend::PlotSettings, adaptrend::KamaOptions, adaptrend::DivergenceOptions, adaptrend::AdaptiveRsiOptions,
    adaptrend::StrategyOptions, adaptrend::MultiTimeframeOptions, adaptrend::SizingOptions,
    adaptrend::CorrelationOptions, adaptrend::PlotOptions,
    // batch signals, engines, tactical set-ups, timeframes
    batch_signals::Engine1BatchOptions, signal_engines::EngineSimulationOptions, tactical_setups::ScanOptions,
    timeframes::TimeframeConfig,
    // grid family
    grid::GridProfile, grid::GridPlanOptions, grid::GridBacktestOptions, grid_counsel::StrictScreenOptions,
    portfolio_grid_counsel::AdviceRequest,
    // mood and vezo
    mood_data::SentimentConfig, mood_data::IndexLoadOptions, mood_data::EtfLoadOptions,
    mood_data::CrossSectionOptions, mood_thermometer::SnapshotOptions, vezo_feed::VezoGaugeConfig,
    vezo_gauge::VezoSeriesOptions, vezo_micro::BiasOptions, vezo_micro::CrowdingOptions,
    vezo_micro::VolatilityOptions, vezo_micro::VezoScoreOptions, vezo_micro::SingleSymbolOptions,
    // markets
    oversold_basing::OversoldOptions, qdii_premium::QdiiStrategyOptions, qdii_premium::OverseasEvaluationOptions,
    qdii_premium::OverseasRadarOptions, sector_rotor::StrengthParams, sector_rotor::EngineConfig,
    sector_rotor::BacktestOptions, universe_loader::LoadOptions, weekly_tide::EvaluateOptions,
    weekly_tide::BatchOptions,
    // radar
    radar_eventstudy::RadarEventstudyConfig, radar_eventstudy::ReplayOptions, radar_profile::OversoldFamilyConfig,
    radar_profile::ActionableFamilyConfig, radar_profile::WatchFamilyConfig, radar_profile::WyckoffAnomalyConfig,
    setup_radar::SetupRadarProfile, setup_radar::TopActionableOptions, setup_radar::AnomalyOptions,
    setup_radar::EvaluateOptions, setup_radar::ScanOptions, radar_selectors::RadarCriteria,
    radar_selectors::anomaly::BreakoutAnomalyOptions, radar_selectors::anomaly::ActionableAnomalyOptions,
    radar_selectors::entry::ActionableOptions, radar_selectors::entry::PullbackOptions,
    radar_selectors::entry::BreakoutOptions, radar_selectors::entry::EngineOptions,
    radar_selectors::oversold::OversoldFilter, radar_selectors::oversold::StabilizedOptions,
    radar_selectors::oversold::EarlyBirdOptions, radar_selectors::oversold::WatchlistOptions,
    radar_selectors::oversold::AlertOptions, radar_selectors::watchlist_risk::HighQualityOptions,
    radar_selectors::watchlist_risk::LeaderOptions, radar_selectors::watchlist_risk::SurgeOptions,
    radar_selectors::watchlist_risk::BreakdownOptions, radar_selectors::watchlist_risk::OverextendedOptions,
    // lifecycle
    setup_lifecycle::LifecycleOptions, setup_lifecycle::LifecycleServices, setup_lifecycle_replay::ScanRequest,
    setup_lifecycle_replay::ReplayServices, setup_lifecycle_replay::ReplayOptions,
    // US modules
    us_playbook::USRoutingConfig, us_playbook::USTrendParams, us_playbook::USReversionPairParams,
    us_playbook::USCycleChannelParams, us_playbook::USLowVolGuardParams, us_playbook::USSuperTrendOptions,
    us_playbook::USReversionPairOptions, us_playbook::USCycleChannelOptions, us_playbook::USLowVolGuardOptions,
    us_playbook::USPortfolioBacktestOptions, us_playbook::USRoutedBacktestOptions, us_playbook::USPlaybookOptions,
    us_regime_router::RouterOptions, us_reversion_pair::OversoldThresholdConfig,
    us_reversion_pair::ReversionScanOptions, us_reversion_pair::USDualCoreOptions,
    us_sector_rotor::BacktestOptions, us_weekly_playbook::SuperTrendOptions, us_weekly_playbook::RotationParams,
    // core
    csv::WriteOptions, AggSpec, ta::BbandsParams, ta::MacdParams, ta::StochParams, yaml::Limits>;
// Runs at compile time, so any settings type gaining a const or reference member breaks the build
// rather than a test.
static_assert(all_plain(static_cast<const Settings*>(nullptr)));

// config is an optional configuration. Assigning a designated-initialized value sets start_date
// and leaves every other field at its default.
TEST(PlainSettings, AConfigurationAssignsIntoReplayOptions) {
  radar_eventstudy::ReplayOptions ro;
  ro.config = radar_eventstudy::RadarEventstudyConfig{.start_date = "2020-01-01"};
  ASSERT_TRUE(ro.config.has_value());
  EXPECT_EQ(ro.config->start_date, "2020-01-01");
  // The defaults that unnamed fields take: end date 2026-08-31 and a 300-bar warm-up.
  EXPECT_EQ(ro.config->end_date, "2026-08-31");
  EXPECT_EQ(ro.config->warmup_bars, 300);

  // Over a held configuration every field is replaced, not only the ones named.
  const radar_eventstudy::RadarEventstudyConfig other{.end_date = "2024-06-30",
                                                      .horizons = {3},
                                                      .cooldown_bars = 4,
                                                      .cost_bps = 7.5,
                                                      .warmup_bars = 20,
                                                      .is_end_date = "2022-12-31",
                                                      .market = "us",
                                                      .include_persisting_states = true};
  // Whole-value assignment over a held configuration. start_date, which `other` does not name,
  // returns to its default 2019-01-01 instead of keeping 2020-01-01.
  ro.config = other;
  // This needs an equality operator on the configuration. It compares every field, including
  // horizons, cost_bps and market.
  EXPECT_EQ(*ro.config, other);
  EXPECT_EQ(ro.config->start_date, "2019-01-01");
  EXPECT_EQ(ro.config->horizons, std::vector<int>{3});
}

}  // namespace

}  // namespace radar_eventstudy_settings_test
