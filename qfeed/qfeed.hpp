#pragma once
// The market-data library: daily bars of A-share ETFs, indices and US symbols, and the
// A-share ETF list, served by the installed Provider (provider.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfeed/errors.hpp"
#include "qfeed/provider.hpp"
#include "qfeed/symbols.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"

namespace qfeed {

// Daily bars of `symbol` (any form of symbols.hpp) with dates in [start, end], both
// "YYYY-MM-DD" and inclusive; an absent or empty date leaves that side open.
// The result is a Frame indexed by date (ascending, unique) with double columns
// "open", "high", "low", "close", "volume" and "amount" when the source has turnover.
// nullopt when the symbol is known but has no bar in the range (start after end included).
// A malformed date or a refused symbol is a QFeedParamError; a symbol without data is a
// QFeedFetchError naming it. Safe to call from several threads at once.
std::optional<velora::Frame> get_any_ohlc(std::string_view symbol,
                                          std::optional<std::string_view> start = std::nullopt,
                                          std::optional<std::string_view> end = std::nullopt);

// The bars as a Frame, columns in the order above.
velora::Frame bars_to_frame(const Bars& bars);

// The A-share ETFs whose scale is at least `min_scale` (100 million yuan), in the
// provider's order; empty when none is. A NaN threshold is a QFeedParamError.
std::vector<EtfInfo> get_filtered_etfs(double min_scale);

// Batch requests for a list of fund codes (one provider call each, the codes as given):
// the fund scale of every code the source knows, as a map code -> number (in 100 million
// yuan; a cell the source holds as text stays text); and the tables of ETF premiums
// ("code", "premium_rate" in percent, "iopv", "nav", "price") and of quotes ("code",
// "turnover" in percent, "amount", "price"), one row per ETF, or nullopt when the source
// has none. Tables come as the source holds them: "code" is text, any column may be
// missing and value cells may be text (an empty text cell is a missing value).
velora::Value get_etf_scale(const std::vector<std::string>& codes);
std::optional<velora::Frame> etf_premium(const std::vector<std::string>& codes);
std::optional<velora::Frame> get_quote(const std::vector<std::string>& codes);

}  // namespace qfeed
