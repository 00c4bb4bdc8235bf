#pragma once
// velora::execution — what the exchange lets a signal do at the next open.
//
// A strategy decides on the close of day T; the matcher checks the bar of day T+1 for a
// suspension (no usable open, no volume) and a one-price lock at the daily price limit,
// fills at the open with slippage, sizes the trade with a proportional fee, and for every
// refusal returns an UnfilledSignal that says why. compute_execution_summary condenses a
// run's fills and refusals into counts and a fill rate.
//
// The unfilled record carries a free map (`extra`), so this header includes the full value
// type; its users build and store such maps anyway.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velora/core/value.hpp"

namespace velora::execution {

// ---------------------------------------------------------------------------------------
// Statuses and the unfilled-signal record
// ---------------------------------------------------------------------------------------
// Text-valued: every member's text is its own name.
enum class ExecutionStatus : std::uint8_t {
  FILLED,
  LIMIT_UP_LOCKED,              // buy refused: T+1 opened one-price at the upper limit
  LIMIT_DOWN_LOCKED,            // sell refused: T+1 opened one-price at the lower limit
  SUSPENDED,                    // T+1 has no usable open or no volume
  SKIPPED_ALREADY_IN_POSITION,  // recorded by the simulations, not by the matcher
  INSUFFICIENT_LIQUIDITY,
  EXPIRED,
};
inline constexpr std::array<ExecutionStatus, 7> EXECUTION_STATUSES = {
    ExecutionStatus::FILLED,          ExecutionStatus::LIMIT_UP_LOCKED,
    ExecutionStatus::LIMIT_DOWN_LOCKED, ExecutionStatus::SUSPENDED,
    ExecutionStatus::SKIPPED_ALREADY_IN_POSITION, ExecutionStatus::INSUFFICIENT_LIQUIDITY,
    ExecutionStatus::EXPIRED};
std::string_view to_string(ExecutionStatus s);
// The member whose text is exactly `text`; anything else is a ValueError.
ExecutionStatus parse_execution_status(std::string_view text);
inline bool operator==(ExecutionStatus s, std::string_view text) { return to_string(s) == text; }

// The status of an unfilled record. It has no default, so a record whose construction does
// not name its status does not compile: a refusal can never read FILLED by omission. It
// converts to and from ExecutionStatus, so the field reads, compares and switches as one.
class RequiredStatus {
 public:
  // Both conversions are implicit on purpose: `.status = ExecutionStatus::SUSPENDED`.
  constexpr RequiredStatus(ExecutionStatus status) : status_(status) {}
  constexpr operator ExecutionStatus() const { return status_; }

 private:
  ExecutionStatus status_;
};

// One signal that was not filled. A plain mutable record, built by field name; the status
// must be given:
//   UnfilledSignal{.symbol = "510300", .signal_date = "2024-01-05", .action = "BUY",
//                  .engine = "engine1", .status = ExecutionStatus::SUSPENDED, ...}
struct UnfilledSignal {
  std::string symbol;       // as the caller passed it to the matcher
  std::string signal_date;  // day T, in the caller's text form
  std::string action;       // "BUY" or "SELL"
  std::string engine;       // identifier of the engine that fired the signal
  RequiredStatus status;    // why it was not filled; no default
  std::string reason;             // one line for the user
  std::string details;            // with prices where the status has them
  double price_at_signal = 0.0;   // the close of day T
  double target_price = 0.0;      // the matcher puts the open of day T+1 here
  Value extra = Value::object();  // additional data; the matcher leaves it empty

  // The ten field names, in field order.
  static constexpr std::array<std::string_view, 10> keys = {
      "symbol", "signal_date", "action", "engine", "status", "reason", "details",
      "price_at_signal", "target_price", "extra"};

  // A new map with one entry per field, in field order; "status" holds the status's text.
  // The map shares nothing with the record.
  Value to_dict() const;
  Value to_map() const { return to_dict(); }
  // One field as a value, as in the map form; KeyError for any other key.
  Value get(std::string_view key) const;
  Value operator[](std::string_view key) const { return get(key); }

  bool operator==(const UnfilledSignal&) const = default;
};

// ---------------------------------------------------------------------------------------
// Price limits
// ---------------------------------------------------------------------------------------
// The daily price limit as a fraction of the previous close: 1.0 (a letters-only, i.e. US,
// symbol: no limit), 0.05 (a name containing "ST" in any letter case: a stock under risk warning),
// 0.3 (Beijing: codes from 8, 4, 920), 0.2 (STAR 688/689/588, ChiNext 300/301 and the
// ChiNext ETFs 159915, 159949, 159952, 159977, 159995), else 0.1. The code is the digits of
// the trimmed symbol, so "SH600000", "600000.SH" and "sz159915" are all read; an empty or
// missing name is ignored.
double get_a_share_price_limit_ratio(std::string_view symbol,
                                     std::optional<std::string_view> name = std::nullopt);

// ---------------------------------------------------------------------------------------
// The matcher
// ---------------------------------------------------------------------------------------
// One signal against the bar of day T+1; NaN is a missing price or volume. The texts are
// views: they must outlive the check (the record copies them).
struct FillRequest {
  std::string_view symbol;
  std::string_view signal_date;
  std::string_view engine;
  double signal_close_price = 0.0;  // the close of day T
  double next_open = 0.0;
  double next_high = 0.0;
  double next_low = 0.0;
  double next_close = 0.0;  // carried for the caller's symmetry; never read
  double next_volume = 0.0;
  std::optional<std::string_view> name;  // display name, for the risk-warning ("ST") limit
};

// (can_fill, executed_price, unfilled_record): a fill is (true, price, none), a refusal
// (false, 0.0, record). Structured bindings unpack it.
struct FillDecision {
  bool can_fill = false;
  double executed_price = 0.0;
  std::optional<UnfilledSignal> unfilled_record;
};

struct BuyExecution {
  double position_shares = 0.0;  // fractional: no lots, no rounding
  double fee = 0.0;
  double investable_capital = 0.0;
};

struct SellExecution {
  double gross_amount = 0.0;
  double fee = 0.0;
  double net_proceeds = 0.0;
};

// Settings are public and read at every call; nothing else is kept, so the same signal
// checked twice gets the same answer. Build with ExecutionMatcher{} or by field name.
struct ExecutionMatcher {
  double slippage_rate = 0.0005;   // one-sided, fraction of the price
  double fee_rate = 0.0002;        // fraction of the traded amount; no minimum fee
  bool strict_limit_check = true;  // volume and price-limit lock tests

  // A bar without a usable open (missing, infinite, zero or negative) is refused as SUSPENDED
  // in both modes: there is no price to trade at. In strict mode a volume of zero or less is
  // a suspension too (a missing volume passes), so is an infinite close of day T, high or low
  // (the lock test cannot be judged on them), and a one-price bar at or beyond the limit
  // less half a point (close x (1 + ratio - 0.005)) is LIMIT_UP_LOCKED; the lock test needs
  // a ratio below 0.9 and a close of day T above 0. A fill is at open x (1 + slippage).
  FillDecision check_buy_feasibility(const FillRequest& request) const;
  // The mirror image: lock at or below close x (1 - ratio + 0.005) is LIMIT_DOWN_LOCKED; a
  // fill is at open x (1 - slippage).
  FillDecision check_sell_feasibility(const FillRequest& request) const;

  // Positional forms of the two checks.
  FillDecision check_buy_feasibility(std::string_view symbol, std::string_view signal_date,
                                     std::string_view engine, double signal_close_price,
                                     double next_open, double next_high, double next_low,
                                     double next_close, double next_volume,
                                     std::optional<std::string_view> name = std::nullopt) const;
  FillDecision check_sell_feasibility(std::string_view symbol, std::string_view signal_date,
                                      std::string_view engine, double signal_close_price,
                                      double next_open, double next_high, double next_low,
                                      double next_close, double next_volume,
                                      std::optional<std::string_view> name = std::nullopt) const;

  // The fee is charged on the whole capital, so investable + fee = capital; shares =
  // investable / fill_price. When no share can be bought (capital not above the fee, a
  // fill price not above 0, a missing value) nothing is charged: (0.0, 0.0, 0.0).
  BuyExecution calculate_buy_execution(double capital, double fill_price) const;
  // gross = shares x price, fee = gross x fee_rate, net = gross - fee when above 0 else 0.0.
  SellExecution calculate_sell_execution(double shares, double fill_price) const;
};

// ---------------------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------------------
// Counts of one run, keys in this order: "total_signals" (filled trades + unfilled buys),
// "filled_trades", "unfilled_signals_count", "unfilled_buy_count", "unfilled_sell_count",
// "fill_rate_pct" (filled / total x 100 to one decimal, ties to even; 100.0 when there were
// no buy signals) and "reason_stats" (status text -> count, "OTHER" without a status, in
// order of first occurrence).
// An unfilled entry counts when it is a map with a truthy "symbol", "status" or "action";
// null entries and other maps are skipped. "action" must be exactly "BUY" / "SELL" to count
// on a side. `trades` is only counted. Both must be lists and every unfilled entry a map or
// null: anything else is a TypeError.
Value compute_execution_summary(const Value& trades, const Value& unfilled_signals);
// The same from a count of trades and the unfilled maps.
Value compute_execution_summary(std::size_t filled_trades, std::span<const Value> unfilled_signals);

}  // namespace velora::execution
