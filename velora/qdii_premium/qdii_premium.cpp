// Records, the underlying map and the radar's filing.
#include "velora/qdii_premium.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/qdii_premium/internal.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/signal_engines.hpp"

namespace velora::qdii_premium {

namespace {

// The text of each signal type. to_string indexes this array by the enum's underlying value, and
// parsing returns OVERSEAS_SIGNAL_TYPES at the matching position, so this order must agree with
// both the enum values and that list.
constexpr std::array<std::string_view, 7> kSignalTypeText = {
    "TREND_BUY", "DISCOUNT_BUY", "PREMIUM_BUBBLE_SELL", "US_TRAILING_STOP", "US_PROFIT_LOCK", "US_HARD_STOP",
    "US_REGIME_RISK_OFF"};

// A linear scan where the first row whose code equals `code` wins. An empty view means no row
// matched, and get_underlying_for_symbol turns that into "SPY".
std::string_view find_underlying(std::string_view code) {
  for (const auto& row : OVERSEAS_UNDERLYING_MAP)
    if (row.code == code) return row.underlying;
  return {};
}

// The plain clean-up of a code that the symbol normaliser cannot read: trimmed, upper case,
// every "SH." and then every "SZ." removed wherever it stands.
std::string cleaned_code(std::string_view symbol) {
  // Stripping comes before upper-casing, so " sh.513100 " becomes "SH.513100" before the marks are
  // searched.
  std::string code = text::ascii_upper(text::strip(symbol));
  // Each erase restarts the search from the front, so a mark that forms where two pieces meet is
  // removed too. For example, "SSH.H.1" loses "SH." at position 1 and becomes "SH.1", which then
  // loses "SH." again and leaves "1".
  for (std::string_view mark : {"SH.", "SZ."})
    for (auto at = code.find(mark); at != std::string::npos; at = code.find(mark)) code.erase(at, mark.size());
  return code;
}

}  // namespace

// There is no range check: the cast assumes `type` is one of the seven listed values.
std::string_view to_string(OverseasSignalType type) { return kSignalTypeText[static_cast<std::size_t>(type)]; }

// The match is exact and case-sensitive, so "trend_buy" reaches the ValueError.
OverseasSignalType parse_overseas_signal_type(std::string_view text) {
  for (std::size_t i = 0; i < kSignalTypeText.size(); ++i)
    if (kSignalTypeText[i] == text) return OVERSEAS_SIGNAL_TYPES[i];
  throw ValueError("'" + std::string(text) + "' is not a valid OverseasSignalType");
}

std::ostream& operator<<(std::ostream& os, OverseasSignalType type) { return os << to_string(type); }

OverseasTrade::OverseasTrade(std::string symbol_, std::string underlying_symbol_, std::string entry_date_,
                             double entry_price_, double entry_zscore_, std::string exit_date_, double exit_price_,
                             double exit_zscore_, OverseasSignalType signal_type_, std::string exit_reason_,
                             double return_pct_, std::int64_t hold_bars_, double highest_profit_pct_)
    : symbol(std::move(symbol_)),
      underlying_symbol(std::move(underlying_symbol_)),
      entry_date(std::move(entry_date_)),
      entry_price(entry_price_),
      entry_zscore(entry_zscore_),
      exit_date(std::move(exit_date_)),
      exit_price(exit_price_),
      exit_zscore(exit_zscore_),
      signal_type(signal_type_),
      exit_reason(std::move(exit_reason_)),
      return_pct(return_pct_),
      hold_bars(hold_bars_),
      highest_profit_pct(highest_profit_pct_) {}

OverseasBacktestResult::OverseasBacktestResult(std::string symbol_, std::string underlying_symbol_)
    : symbol(std::move(symbol_)), underlying_symbol(std::move(underlying_symbol_)) {}

OverseasOpportunityItem::OverseasOpportunityItem(std::string symbol_, std::string underlying_symbol_,
                                                 std::string date_, double close_cn_, double close_us_,
                                                 double zscore_, bool is_premium_safe_, bool is_discount_arbitrage_,
                                                 bool is_bubble_risk_, bool is_us_breakout_, bool is_us_pullback_,
                                                 bool is_weekly_bull_, bool buy_signal_, bool sell_signal_,
                                                 std::optional<OverseasSignalType> signal_type_, double stop_loss_,
                                                 std::string reason_, std::string action_, std::string name_)
    : symbol(std::move(symbol_)),
      underlying_symbol(std::move(underlying_symbol_)),
      date(std::move(date_)),
      close_cn(close_cn_),
      close_us(close_us_),
      zscore(zscore_),
      is_premium_safe(is_premium_safe_),
      is_discount_arbitrage(is_discount_arbitrage_),
      is_bubble_risk(is_bubble_risk_),
      is_us_breakout(is_us_breakout_),
      is_us_pullback(is_us_pullback_),
      is_weekly_bull(is_weekly_bull_),
      buy_signal(buy_signal_),
      sell_signal(sell_signal_),
      signal_type(signal_type_),
      stop_loss(stop_loss_),
      reason(std::move(reason_)),
      action(std::move(action_)),
      name(std::move(name_)) {}

// Keys are set in field order, which the records test reads back as the object's key order.
Value OverseasOpportunityItem::to_dict() const {
  Value m = Value::object();
  m["symbol"] = symbol;
  m["underlying_symbol"] = underlying_symbol;
  m["date"] = date;
  m["close_cn"] = close_cn;
  m["close_us"] = close_us;
  m["zscore"] = zscore;
  m["is_premium_safe"] = is_premium_safe;
  m["is_discount_arbitrage"] = is_discount_arbitrage;
  m["is_bubble_risk"] = is_bubble_risk;
  m["is_us_breakout"] = is_us_breakout;
  m["is_us_pullback"] = is_us_pullback;
  m["is_weekly_bull"] = is_weekly_bull;
  m["buy_signal"] = buy_signal;
  m["sell_signal"] = sell_signal;
  // An absent signal type becomes a null value, not a missing key.
  m["signal_type"] = signal_type ? Value(std::string(to_string(*signal_type))) : Value(nullptr);
  m["stop_loss"] = stop_loss;
  m["reason"] = reason;
  m["action"] = action;
  m["name"] = name;
  return m;
}

bool OverseasOpportunityItem::operator==(const OverseasOpportunityItem& o) const {
  // Two missing doubles count as equal here. Plain == would make an item with a NaN z-score or
  // stop unequal to itself.
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  return symbol == o.symbol && underlying_symbol == o.underlying_symbol && date == o.date &&
         same(close_cn, o.close_cn) && same(close_us, o.close_us) && same(zscore, o.zscore) &&
         is_premium_safe == o.is_premium_safe && is_discount_arbitrage == o.is_discount_arbitrage &&
         is_bubble_risk == o.is_bubble_risk && is_us_breakout == o.is_us_breakout &&
         is_us_pullback == o.is_us_pullback && is_weekly_bull == o.is_weekly_bull && buy_signal == o.buy_signal &&
         sell_signal == o.sell_signal && signal_type == o.signal_type && same(stop_loss, o.stop_loss) &&
         reason == o.reason && action == o.action && name == o.name;
}

OverseasRadarSummary::OverseasRadarSummary(std::string date_, std::int64_t total_scanned_,
                                           std::vector<OverseasOpportunityItem> opportunities_,
                                           std::vector<OverseasOpportunityItem> bubble_risks_,
                                           std::vector<OverseasOpportunityItem> watches_,
                                           std::vector<OverseasOpportunityItem> blocked_items_,
                                           std::vector<OverseasOpportunityItem> all_items_)
    : date(std::move(date_)),
      total_scanned(total_scanned_),
      opportunities(std::move(opportunities_)),
      bubble_risks(std::move(bubble_risks_)),
      watches(std::move(watches_)),
      blocked_items(std::move(blocked_items_)),
      all_items(std::move(all_items_)) {}

std::string get_underlying_for_symbol(std::string_view symbol) {
  // "513100.SH" and "SH513100" name the same fund as "sh.513100": the normaliser reads every
  // spelling; the plain clean-up serves texts it cannot read.
  const std::optional<std::string> bare = signal_engines::symbol_bare_code(symbol);
  // The normaliser's bare code is used when it can read the symbol. Otherwise the plain clean-up
  // is used, so "SH513100" and "513100.SH" reach the map only through the normaliser.
  const std::string_view hit = find_underlying(bare ? *bare : cleaned_code(symbol));
  // A code that is not in the map, an empty symbol or an unreadable one all fall back to "SPY".
  // For example, "510300" gives "SPY".
  return std::string(hit.empty() ? std::string_view("SPY") : hit);
}

namespace detail {

// Items arrive in scan order and each one is copied into exactly one list.
OverseasRadarSummary file_radar_items(std::vector<OverseasOpportunityItem> items) {
  std::vector<OverseasOpportunityItem> opportunities, bubble_risks, blocked, watches;
  for (const auto& item : items) {
    // The tests run in priority order: buy signal, then bubble risk, then action "BLOCKED", then
    // watch. An item with both a buy signal and bubble risk is therefore filed only as an
    // opportunity.
    if (item.buy_signal) opportunities.push_back(item);
    else if (item.is_bubble_risk) bubble_risks.push_back(item);
    else if (item.action == "BLOCKED") blocked.push_back(item);
    else watches.push_back(item);
  }
  // stable_sort keeps scan order among items whose comparison ties. The ordering itself, missing
  // z-scores included, is whatever radar_selectors::nan_last_before gives for the direction flag.
  auto by_z = [](std::vector<OverseasOpportunityItem>& list, bool descending) {
    std::stable_sort(list.begin(), list.end(), [descending](const auto& a, const auto& b) {
      return radar_selectors::nan_last_before(a.zscore, b.zscore, descending);
    });
  };
  // The descending flag is false for opportunities and watches and true for bubble risks and
  // blocked items.
  by_z(opportunities, false);
  by_z(bubble_risks, true);
  by_z(blocked, true);
  by_z(watches, false);
  // The summary date is the last scanned item's date, not the latest date among the items. An
  // empty scan gives an empty date and a total of 0.
  std::string date = items.empty() ? std::string() : items.back().date;
  const auto total = static_cast<std::int64_t>(items.size());
  // `items` is moved in after its size is taken, so all_items keeps the unsorted scan order.
  // Watches come before blocked items here, following the constructor's parameter order rather
  // than the order of the filing tests.
  return OverseasRadarSummary(std::move(date), total, std::move(opportunities), std::move(bubble_risks),
                              std::move(watches), std::move(blocked), std::move(items));
}

}  // namespace detail

}  // namespace velora::qdii_premium
