// Tiers, thresholds, stages and the records of the reversion and dual-core engines.
#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_reversion_pair/internal.hpp"

namespace velora::us_reversion_pair {

namespace {

// Names are looked up by the enumerator's underlying value, so their order must follow
// USAssetTier's; a value outside 0 to 2 makes std::array::at throw std::out_of_range.
constexpr std::array<std::string_view, 3> kTierNames = {"BROAD_INDEX", "TECH_GROWTH", "DEFENSIVE_BOND"};
// Indexed through to_int, which gives NONE 0 up to STAGE_3_SUPER_TREND 3, so the four names must
// stay in stage order.
constexpr std::array<std::string_view, 4> kStageNames = {"NONE", "STAGE_1_REVERSION", "STAGE_2_EMA10_TRAIL",
                                                         "STAGE_3_SUPER_TREND"};

// Python's repr of a float: shortest round-trip text.
std::ostream& field(std::ostream& os, std::string_view name, double v) { return os << name << '=' << shortest(v); }
// Strings go through text::repr, so the symbol QQQ prints as 'QQQ' with its quotes.
std::ostream& field(std::ostream& os, std::string_view name, const std::string& v) {
  return os << name << '=' << text::repr(v);
}
// Booleans print as True or False, the Python-style text the printed records expect.
std::ostream& field(std::ostream& os, std::string_view name, bool v) {
  return os << name << '=' << (v ? "True" : "False");
}
// Integers print as plain decimals, e.g. holding_days=6.
std::ostream& field(std::ostream& os, std::string_view name, std::int64_t v) { return os << name << '=' << v; }

}  // namespace

std::string_view to_string(USAssetTier tier) { return kTierNames.at(static_cast<std::size_t>(tier)); }

// Matches the exact upper-case name of each tier in US_ASSET_TIERS order; there is no case
// folding, so 'defensive_bond' or 'BOND' ends in ValueError with the text quoted.
USAssetTier parse_us_asset_tier(std::string_view text) {
  for (USAssetTier tier : US_ASSET_TIERS)
    if (to_string(tier) == text) return tier;
  throw ValueError("'" + std::string(text) + "' is not a valid USAssetTier");
}

// Prints in enum-qualified form, e.g. USAssetTier.TECH_GROWTH, which the signal printer uses for
// its asset_tier field.
std::ostream& operator<<(std::ostream& os, USAssetTier tier) { return os << "USAssetTier." << to_string(tier); }

std::string_view to_string(USReversionPairStage stage) {
  return kStageNames.at(static_cast<std::size_t>(to_int(stage)));
}

std::ostream& operator<<(std::ostream& os, USReversionPairStage stage) {
  return os << "USReversionPairStage." << to_string(stage);
}

// Falls back in three steps: the tier's own entry, then the BROAD_INDEX entry of the same map,
// then a default-constructed config, so a map holding only BROAD_INDEX with bb_period 10 yields 10
// for TECH_GROWTH. The result is a reference, so when it comes from configs the caller must keep
// that map alive while using it.
const OversoldThresholdConfig& threshold_config_for(USAssetTier tier,
                                                    const std::map<USAssetTier, OversoldThresholdConfig>& configs) {
  // Function-local static so the reference returned for an empty or partial map stays valid after
  // the call.
  static const OversoldThresholdConfig kDefaults{};
  if (auto it = configs.find(tier); it != configs.end()) return it->second;
  if (auto it = configs.find(USAssetTier::BROAD_INDEX); it != configs.end()) return it->second;
  return kDefaults;
}

// Linear scan of the default table comparing symbols exactly, so 'xlk' finds nothing while 'XLK'
// does; the first matching row wins.
std::optional<USAssetTier> find_symbol_tier(std::string_view symbol) {
  auto it = std::find_if(DEFAULT_SYMBOL_TIER_MAP.begin(), DEFAULT_SYMBOL_TIER_MAP.end(),
                         [&](const SymbolTier& row) { return row.symbol == symbol; });
  if (it == DEFAULT_SYMBOL_TIER_MAP.end()) return std::nullopt;
  return it->tier;
}

// Only upper-cases before the exact look-up; leading spaces, prefixes such as US.TLT, the empty
// string and unknown symbols all fall back to BROAD_INDEX.
USAssetTier lookup_asset_tier(std::string_view symbol) {
  return find_symbol_tier(text::upper(symbol)).value_or(USAssetTier::BROAD_INDEX);
}

// Stores each argument as given, moving the strings; no field is checked or derived from another.
USReversionPairTrade::USReversionPairTrade(std::string symbol_, std::string entry_date_, double entry_price_,
                                           std::string exit_date_, double exit_price_, double return_pct_,
                                           std::int64_t holding_days_, std::string exit_reason_,
                                           double max_floating_profit_pct_, double max_drawdown_pct_,
                                           int stage_reached_, bool is_partial_, double exit_fraction_,
                                           std::string exit_type_)
    : symbol(std::move(symbol_)),
      entry_date(std::move(entry_date_)),
      entry_price(entry_price_),
      exit_date(std::move(exit_date_)),
      exit_price(exit_price_),
      return_pct(return_pct_),
      holding_days(holding_days_),
      exit_reason(std::move(exit_reason_)),
      max_floating_profit_pct(max_floating_profit_pct_),
      max_drawdown_pct(max_drawdown_pct_),
      stage_reached(stage_reached_),
      is_partial(is_partial_),
      exit_fraction(exit_fraction_),
      exit_type(std::move(exit_type_)) {}

// Same layout as the reversion trade plus the engine name, without the floating-profit and
// drawdown fields; values are stored unchecked.
USDualCoreTrade::USDualCoreTrade(std::string symbol_, std::string engine_, std::string entry_date_,
                                 double entry_price_, std::string exit_date_, double exit_price_, double return_pct_,
                                 std::int64_t holding_days_, std::string exit_reason_, int stage_reached_,
                                 bool is_partial_, double exit_fraction_, std::string exit_type_)
    : symbol(std::move(symbol_)),
      engine(std::move(engine_)),
      entry_date(std::move(entry_date_)),
      entry_price(entry_price_),
      exit_date(std::move(exit_date_)),
      exit_price(exit_price_),
      return_pct(return_pct_),
      holding_days(holding_days_),
      exit_reason(std::move(exit_reason_)),
      stage_reached(stage_reached_),
      is_partial(is_partial_),
      exit_fraction(exit_fraction_),
      exit_type(std::move(exit_type_)) {}

// Fields print in fixed order; stage and asset_tier go through their own operator<< rather than
// field, so they appear enum-qualified instead of quoted.
std::ostream& operator<<(std::ostream& os, const USReversionPairSignal& s) {
  os << "USReversionPairSignal(";
  field(os, "date", s.date) << ", ";
  field(os, "symbol", s.symbol) << ", ";
  field(os, "buy_signal", s.buy_signal) << ", ";
  field(os, "sell_signal", s.sell_signal) << ", ";
  field(os, "sell_fraction", s.sell_fraction) << ", stage=" << s.stage << ", ";
  field(os, "stop_loss", s.stop_loss) << ", ";
  field(os, "target_price", s.target_price) << ", ";
  field(os, "score", s.score) << ", ";
  field(os, "reason", s.reason) << ", asset_tier=" << s.asset_tier << ", ";
  field(os, "weekly_bb_lower", s.weekly_bb_lower) << ", ";
  field(os, "weekly_bb_mid", s.weekly_bb_mid) << ", ";
  field(os, "weekly_rsi", s.weekly_rsi);
  return os << ')';
}

// Field order and spelling are fixed because tests compare the whole printed text character for
// character.
std::ostream& operator<<(std::ostream& os, const USReversionPairTrade& t) {
  os << "USReversionPairTrade(";
  field(os, "symbol", t.symbol) << ", ";
  field(os, "entry_date", t.entry_date) << ", ";
  field(os, "entry_price", t.entry_price) << ", ";
  field(os, "exit_date", t.exit_date) << ", ";
  field(os, "exit_price", t.exit_price) << ", ";
  field(os, "return_pct", t.return_pct) << ", ";
  field(os, "holding_days", t.holding_days) << ", ";
  field(os, "exit_reason", t.exit_reason) << ", ";
  field(os, "max_floating_profit_pct", t.max_floating_profit_pct) << ", ";
  field(os, "max_drawdown_pct", t.max_drawdown_pct) << ", ";
  // Widened to int64 so the call picks the integer overload; a plain int converts equally well to
  // double, bool and int64 and would be ambiguous.
  field(os, "stage_reached", std::int64_t{t.stage_reached}) << ", ";
  field(os, "is_partial", t.is_partial) << ", ";
  field(os, "exit_fraction", t.exit_fraction) << ", ";
  field(os, "exit_type", t.exit_type);
  return os << ')';
}

std::ostream& operator<<(std::ostream& os, const USDualCoreTrade& t) {
  os << "USDualCoreTrade(";
  field(os, "symbol", t.symbol) << ", ";
  field(os, "engine", t.engine) << ", ";
  field(os, "entry_date", t.entry_date) << ", ";
  field(os, "entry_price", t.entry_price) << ", ";
  field(os, "exit_date", t.exit_date) << ", ";
  field(os, "exit_price", t.exit_price) << ", ";
  field(os, "return_pct", t.return_pct) << ", ";
  field(os, "holding_days", t.holding_days) << ", ";
  field(os, "exit_reason", t.exit_reason) << ", ";
  field(os, "stage_reached", std::int64_t{t.stage_reached}) << ", ";
  field(os, "is_partial", t.is_partial) << ", ";
  field(os, "exit_fraction", t.exit_fraction) << ", ";
  field(os, "exit_type", t.exit_type);
  return os << ')';
}

namespace detail {

// Written as a negated conjunction so NaN fails too, since every comparison with NaN is false;
// infinities, zero and negatives are refused as well, with the value printed in the message.
void check_initial_capital(double initial_capital) {
  if (!(std::isfinite(initial_capital) && initial_capital > 0.0))
    throw ValueError("initial_capital must be a finite number above 0, got " + shortest(initial_capital));
}

}  // namespace detail

}  // namespace velora::us_reversion_pair
