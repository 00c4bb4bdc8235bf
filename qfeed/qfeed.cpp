/*
 * Turns the public request functions into calls on the provider installed at that moment, since
 * each one asks current_provider() anew. For bars, the date texts are checked and parsed into a
 * DateRange, the symbol is normalized, and the provider's Bars become a Frame. The ETF list is
 * filtered by scale, and the three batch requests pass the codes to the provider unchanged.
 */
#include "qfeed/qfeed.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace {

std::optional<velora::Timestamp> parse_bound(std::optional<std::string_view> text, const char* which) {
  // An absent or empty text leaves that side of the range open.
  if (!text || text->empty()) return std::nullopt;
  // Text is validated first, so parse_date only ever sees an ISO date.
  if (!velora::time::is_iso_date(*text)) {
    throw QFeedParamError(std::string("qfeed: bad ") + which + " date '" + std::string(*text) +
                          "', expected YYYY-MM-DD");
  }
  return velora::time::parse_date(*text);
}

}  // namespace

velora::Frame bars_to_frame(const Bars& bars) {
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  columns.reserve(6);
  columns.emplace_back("open", bars.open);
  columns.emplace_back("high", bars.high);
  columns.emplace_back("low", bars.low);
  columns.emplace_back("close", bars.close);
  columns.emplace_back("volume", bars.volume);
  // The frame has five columns, or six when the source has turnover.
  if (bars.has_amount()) columns.emplace_back("amount", bars.amount);
  return velora::Frame(velora::Index(bars.dates), std::move(columns));
}

std::optional<velora::Frame> get_any_ohlc(std::string_view symbol, std::optional<std::string_view> start,
                                          std::optional<std::string_view> end) {
  // The start is parsed, then the end, then the symbol, so a bad date is reported even when the
  // symbol is bad too.
  const DateRange range{parse_bound(start, "start"), parse_bound(end, "end")};
  const Symbol sym = normalize_symbol(symbol);
  Bars bars = current_provider()->daily_bars(sym, range);
  // No bars, including a start after the end, gives nullopt rather than an empty frame.
  if (bars.size() == 0) return std::nullopt;
  return bars_to_frame(bars);
}

std::vector<EtfInfo> get_filtered_etfs(double min_scale) {
  // NaN compares false with every scale, so without this check the result would just be empty.
  if (std::isnan(min_scale)) throw QFeedParamError("qfeed: min_scale is NaN");
  std::vector<EtfInfo> out;
  for (auto& row : current_provider()->etf_list()) {
    // Rows are moved out of the list etf_list returned, in its order; a row whose scale is NaN
    // never passes.
    if (row.scale_yi >= min_scale) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qfeed

namespace qfeed {

velora::Value get_etf_scale(const std::vector<std::string>& codes) { return current_provider()->etf_scales(codes); }

std::optional<velora::Frame> etf_premium(const std::vector<std::string>& codes) {
  return current_provider()->etf_premiums(codes);
}

std::optional<velora::Frame> get_quote(const std::vector<std::string>& codes) {
  return current_provider()->quotes(codes);
}

}  // namespace qfeed
