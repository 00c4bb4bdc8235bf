#pragma once
// (placeholder until the module's records land: only the sleeve section below is ours)
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/signal_engines.hpp"

// ---- sleeves, routing and rotation ---------------------------------------------------------
//
// Each sleeve decides on the close of day T for the open of day T+1 and returns a plain
// StrategySignal whose identity keys keep the event's defaults ("STRATEGY_SIGNAL", "策略信号",
// symbol "TARGET") whatever symbol was asked for: the sleeve's name travels in `state`.
// Position facts come with every call; the typed ones are parameters, the rest (entry_price
// above all) are named options, of which a sleeve reads only the names it documents.
// A position is held when the option entry_price is truthy and above 0 (absent, null, 0,
// negatives and NaN are no position); a value that cannot be compared with 0 (a non-empty
// text, list or map) is a TypeError. Dates are the last index label, "%Y-%m-%d" for a date and
// the number's text for a row-number index. A table without rows (or none) is an IndexError
// where a sleeve must read its last bar; a missing column is a KeyError; indicator-library
// errors propagate.
namespace velora::us_playbook {

// Bond mean reversion (default symbol "TLT"; state "CN_REVERSION"). Without a position: buy
// "L2" when the close is at most 1.01 x the lower 20-bar, 2-deviation Bollinger band and
// RSI14 <= 38. Holding: sell when the close reaches the middle band or 1.08 x the entry
// price (one text for both), else when it falls below a non-zero trailing_stop.
// stop_loss = close - 2 x ATR14 (ATR missing: 2 % of the close), take_profit = the middle
// band, both to 2 decimals, on every result. `symbol`, `current_highest` and `pnl_max_pct`
// are accepted and change nothing.
signal_engines::StrategySignal generate_us_reversion_signals(const Frame* df, std::string_view symbol = "TLT",
                                                             std::optional<double> trailing_stop = std::nullopt,
                                                             std::optional<double> current_highest = std::nullopt,
                                                             std::optional<double> pnl_max_pct = std::nullopt,
                                                             const NamedArgs& options = {});

// Commodity and cyclical channel (default "GLD"; state "CYCLE_CHANNEL"). Without a position:
// buy "L3" when the close is strictly above the highest high of the 20 bars before day T;
// stop_loss = close - 2.5 x ATR14. Holding: the line is current_highest (when above 0, else
// the close) - 3.0 x ATR14, raised to a larger non-zero trailing_stop; a close strictly
// below it sells; stop_loss reports the line. ATR14 missing: 2 % of the close. Stops to
// 2 decimals, take_profit 0.0. `symbol` and `pnl_max_pct` change nothing.
signal_engines::StrategySignal generate_us_cycle_channel_signals(
    const Frame* df, std::string_view symbol = "GLD", std::optional<double> trailing_stop = std::nullopt,
    std::optional<double> current_highest = std::nullopt, std::optional<double> pnl_max_pct = std::nullopt,
    const NamedArgs& options = {});

// Low-volatility guard (default "SHY"; state "LOW_VOL_GUARD"), on the SMA of the last
// min(bars, 50) closes (the close itself when that average is missing). Without a position:
// buy "L1" when the close is at or above it. Holding: sell when the close is strictly below
// 0.998 x the average. stop_loss = 0.995 x close to 2 decimals, take_profit 0.0. One bar is
// the indicator library's error (an SMA of period 1). `symbol` and `trailing_stop` change
// nothing.
signal_engines::StrategySignal generate_us_low_vol_guard_signals(const Frame* df, std::string_view symbol = "SHY",
                                                                 std::optional<double> trailing_stop = std::nullopt,
                                                                 const NamedArgs& options = {});

}  // namespace velora::us_playbook
