// The US playbook, its weekly form, the US heat, regime and regime router.
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "velora/core/named_args.hpp"
#include "velora/us_playbook.hpp"

namespace velora::date_cases {
namespace {

namespace up = us_playbook;

std::string heat_text(const up::HeatRejection& h) {
  return text(h.rejected) + ":" + h.reason + ":" + (h.info ? h.info->dump() : "");
}

// XLE's heat vetoes a reversal and a trend entry in order, with SPY as the market.
Frame xle() { return sample_bars("us.XLE", 600, "2025-09-26"); }
Frame spy() { return sample_bars("us.SPY", 600, "2025-09-26"); }

}  // namespace

std::vector<DateCase> us_playbook_cases() {
  return {
      {"us_playbook", "_check_us_heat_rejection", "df", xle,
       [](const Frame& t) { return heat_text(up::_check_us_heat_rejection(t, "reversal")); }},
      {"us_playbook", "_check_us_heat_rejection", "market_df", spy,
       [](const Frame& t) {
         return heat_text(up::_check_us_heat_rejection(xle(), "trend", std::nullopt, &t));
       }},
  };
}

}  // namespace velora::date_cases
