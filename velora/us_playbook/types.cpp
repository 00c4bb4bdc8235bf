// The US playbook's enumerations, routing table, records and signal event.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook {

namespace {

// One row per category, with the enumerator's name and its string value.
struct CategoryRow {
  std::string_view name;
  std::string_view value;
};
// Rows are indexed by the enumerator's ordinal, so this order must follow the declaration of
// USAssetCategory.
constexpr std::array<CategoryRow, 4> kCategories = {{{"MOMENTUM_TREND", "us_trend"},
                                                     {"CN_REVERSION", "us_reversion"},
                                                     {"CYCLE_CHANNEL", "us_channel"},
                                                     {"LOW_VOL_GUARD", "us_guard"}}};

// Equal lengths are required by the four-iterator std::equal; a NaN counts as equal to a NaN,
// unlike with plain ==.
bool same_values(std::span<const double> a, std::span<const double> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

}  // namespace

std::string_view value(USAssetCategory c) { return kCategories[static_cast<std::size_t>(c)].value; }
std::string_view name(USAssetCategory c) { return kCategories[static_cast<std::size_t>(c)].name; }

// Matches the value strings such as "us_trend", not the enumerator names; any other text raises
// ValueError.
USAssetCategory parse_us_asset_category(std::string_view text) {
  for (std::size_t i = 0; i < kCategories.size(); ++i)
    if (kCategories[i].value == text) return static_cast<USAssetCategory>(i);
  throw ValueError("'" + std::string(text) + "' is not a valid USAssetCategory");
}

// Entries go through set, so a ticker listed twice keeps its first position but takes the later
// category.
USRoutingMap::USRoutingMap(std::initializer_list<std::pair<std::string_view, USAssetCategory>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [ticker, category] : entries) set(std::string(ticker), category);
}

// Linear search by ticker: an existing key has its text replaced in place, and a new key is
// appended, so insertion order is preserved.
void USRoutingMap::set(std::string ticker, std::string category) {
  for (auto& [key, text] : entries_)
    if (key == ticker) {
      text = std::move(category);
      return;
    }
  entries_.emplace_back(std::move(ticker), std::move(category));
}

void USRoutingMap::set(std::string ticker, USAssetCategory category) {
  set(std::move(ticker), std::string(value(category)));
}

// Returns a pointer into entries_, or nullptr when the ticker is absent; an append by set may
// reallocate and leave earlier pointers dangling.
const std::string* USRoutingMap::find(std::string_view ticker) const {
  for (const auto& [key, text] : entries_)
    if (key == ticker) return &text;
  return nullptr;
}

// Built once on first call as a function-local static, and returned by reference thereafter.
const USRoutingConfig& default_us_routing_config() {
  using C = USAssetCategory;
  static const USRoutingConfig instance{
      .routing_map = {
          {"SPY", C::MOMENTUM_TREND},  {"QQQ", C::MOMENTUM_TREND},  {"DIA", C::MOMENTUM_TREND},
          {"IWM", C::MOMENTUM_TREND},  {"VTI", C::MOMENTUM_TREND},  {"XLK", C::MOMENTUM_TREND},
          {"VGT", C::MOMENTUM_TREND},  {"SMH", C::MOMENTUM_TREND},  {"BOTZ", C::MOMENTUM_TREND},
          {"CIBR", C::MOMENTUM_TREND}, {"XLF", C::MOMENTUM_TREND},  {"XLI", C::MOMENTUM_TREND},
          {"XLY", C::MOMENTUM_TREND},  {"XLC", C::MOMENTUM_TREND},  {"ITA", C::MOMENTUM_TREND},
          {"PAVE", C::MOMENTUM_TREND}, {"AIQ", C::MOMENTUM_TREND},  {"DRAM", C::MOMENTUM_TREND},
          {"IBIT", C::MOMENTUM_TREND}, {"ARKK", C::MOMENTUM_TREND}, {"ICLN", C::MOMENTUM_TREND},
          {"XBI", C::MOMENTUM_TREND},  {"KRE", C::MOMENTUM_TREND},  {"XLV", C::MOMENTUM_TREND},
          {"DRIV", C::MOMENTUM_TREND}, {"VNQ", C::MOMENTUM_TREND},  {"XLP", C::MOMENTUM_TREND},
          {"XLU", C::MOMENTUM_TREND},  {"XLB", C::MOMENTUM_TREND},
          {"TLT", C::CN_REVERSION},    {"IEF", C::CN_REVERSION},    {"VGIT", C::CN_REVERSION},
          {"AGG", C::CN_REVERSION},    {"TIP", C::CN_REVERSION},    {"VTIP", C::CN_REVERSION},
          {"BND", C::CN_REVERSION},
          {"GLD", C::CYCLE_CHANNEL},   {"SLV", C::CYCLE_CHANNEL},   {"USO", C::CYCLE_CHANNEL},
          {"COPX", C::CYCLE_CHANNEL},  {"GDX", C::CYCLE_CHANNEL},   {"URA", C::CYCLE_CHANNEL},
          {"XLE", C::CYCLE_CHANNEL},
          {"SHY", C::LOW_VOL_GUARD},   {"BIL", C::LOW_VOL_GUARD},   {"VGSH", C::LOW_VOL_GUARD},
          {"HYG", C::LOW_VOL_GUARD},   {"USHY", C::LOW_VOL_GUARD},
      }};
  return instance;
}

// The equity series is compared on index, name and NaN-aware values; every other member uses its
// own ==.
bool USPortfolioBacktestResult::operator==(const USPortfolioBacktestResult& o) const {
  return rebalance_freq == o.rebalance_freq && top_k == o.top_k && initial_capital == o.initial_capital &&
         equity_series.index() == o.equity_series.index() &&
         same_values(equity_series.values(), o.equity_series.values()) &&
         equity_series.name() == o.equity_series.name() && total_return_pct == o.total_return_pct &&
         cagr == o.cagr && sharpe_ratio == o.sharpe_ratio && max_drawdown_pct == o.max_drawdown_pct &&
         total_rebalances == o.total_rebalances && rebalance_history == o.rebalance_history &&
         turnover_rate_annual == o.turnover_rate_annual;
}

namespace {

// Copies the shared fields into the base event's record, leaving the trend-specific fields out.
SignalFields base_fields(const USTrendMomentumFields& f) {
  return SignalFields{.strategy_id = f.strategy_id,
                      .strategy_name = f.strategy_name,
                      .buy_signal = f.buy_signal,
                      .sell_signal = f.sell_signal,
                      .signal_tier = f.signal_tier,
                      .stop_loss = f.stop_loss,
                      .take_profit = f.take_profit,
                      .reason = f.reason,
                      .state = f.state,
                      .symbol = f.symbol,
                      .date = f.date,
                      .details = f.details};
}

}  // namespace

// The type name passed here is what type_name() reports, as the tests expect.
USTrendMomentumSignal::USTrendMomentumSignal(const USTrendMomentumFields& fields, const Value* extras)
    : StrategySignalEvent("USTrendMomentumSignal", base_fields(fields), extras) {}

const Series& USIndicators::operator[](std::string_view key) const& {
  // Parallel to KEYS: position i of this array must hold the series that KEYS[i] names.
  const std::array<const Series*, 15> series = {&ema10,  &ema21,    &ema50, &ema120, &ema200,
                                                &atr14,  &donchian_high_20, &donchian_low_20,
                                                &er10,   &vol_ma20, &rsi14, &adx14,  &bb_upper,
                                                &bb_mid, &bb_lower};
  for (std::size_t i = 0; i < KEYS.size(); ++i)
    if (KEYS[i] == key) return *series[i];
  // An unknown key raises KeyError carrying the key.
  throw KeyError(std::string(key));
}
// On a temporary set of indicators, moves the selected series out instead of copying it.
Series USIndicators::operator[](std::string_view key) && {
  return std::move(const_cast<Series&>(std::as_const(*this)[key]));
}

}  // namespace velora::us_playbook
