#pragma once
// IWYU pragma: private, include "velora/us_playbook.hpp"
// Internal header of the library, not installed: not to be included from outside it.
// A user includes "velora/us_playbook.hpp" instead.
// What the US sleeves share (internal): the date of the last bar, the held entry price and
// the sleeves on bars whose dates are checked.
#include <optional>
#include <string>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/named_args.hpp"
#include "velora/us_playbook.hpp"

namespace velora::us_playbook::detail {

// The last index label of `df`: "%Y-%m-%d" for a date, the number's text for a row number.
// A table without rows is an IndexError (there is no last bar to date).
std::string last_bar_date(const Frame& df);

// The entry price of a held position, from the option entry_price: nullopt when it is
// absent, null, falsy or not above 0 (NaN included). A truthy value that cannot be compared
// with 0 (text, a list, a map) is a TypeError.
std::optional<double> held_entry_price(const NamedArgs& options);

// The reasons joined with "; ", or `idle` when there are none.
std::string join_reasons(const std::vector<std::string>& reasons, const char* idle);

// The routing tables' key of a symbol: upper-cased, trimmed, then every "US." and every
// "US_" removed ("us.us_spy " -> "SPY"; "USO" stays).
std::string routed_us_symbol(std::string_view symbol);
// The member whose text a routing table's value is, compared in the members' order;
// nullopt for any other text.
std::optional<USAssetCategory> routed_category(std::string_view category);

// The four sleeves (generate_us_*_signals) on bars whose dates the caller has checked: the
// routed signal checks once and hands the bars on. The trend sleeve checks the market table
// it finds among the options.
StrategySignal reversion_signals(const Frame& df, std::string_view symbol, std::optional<double> trailing_stop,
                                 std::optional<double> current_highest, std::optional<double> pnl_max_pct,
                                 const NamedArgs& options);
StrategySignal trend_signals(const Frame& df, std::string_view symbol, const Frame* macro_series,
                             const NamedArgs& options);
StrategySignal cycle_channel_signals(const Frame& df, std::string_view symbol, std::optional<double> trailing_stop,
                                     std::optional<double> current_highest, std::optional<double> pnl_max_pct,
                                     const NamedArgs& options);
StrategySignal low_vol_guard_signals(const Frame& df, std::string_view symbol, std::optional<double> trailing_stop,
                                     const NamedArgs& options);

}  // namespace velora::us_playbook::detail
