// The candle scan over the three tables.
#include <string>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/core/error.hpp"

namespace velora::cn_reversion::detail {

namespace {

using ta::In;
using ta::Signals;
using Recogniser = Signals (*)(In, In, In, In, ta::LastBars);

struct RecogniserSpec {
  std::string_view name;
  Recogniser fn;
};

// Default options throughout: the penetration of the star patterns is the library's own (a
// lambda keeps it, since a pointer to the function drops the default).
constexpr std::array<RecogniserSpec, kRecognisers> kSpecs = {{
    {"CDLHAMMER", &ta::CDLHAMMER},
    {"CDLINVERTEDHAMMER", &ta::CDLINVERTEDHAMMER},
    {"CDLENGULFING", &ta::CDLENGULFING},
    {"CDLMORNINGSTAR", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLMORNINGSTAR(o, h, l, c, t); }},
    {"CDLMORNINGDOJISTAR", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLMORNINGDOJISTAR(o, h, l, c, t); }},
    {"CDLPIERCING", &ta::CDLPIERCING},
    {"CDLHARAMI", &ta::CDLHARAMI},
    {"CDL3WHITESOLDIERS", &ta::CDL3WHITESOLDIERS},
    {"CDLABANDONEDBABY", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLABANDONEDBABY(o, h, l, c, t); }},
    {"CDLDRAGONFLYDOJI", &ta::CDLDRAGONFLYDOJI},
    {"CDLKICKING", &ta::CDLKICKING},
    {"CDLEVENINGSTAR", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLEVENINGSTAR(o, h, l, c, t); }},
    {"CDLEVENINGDOJISTAR", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLEVENINGDOJISTAR(o, h, l, c, t); }},
    {"CDL3BLACKCROWS", &ta::CDL3BLACKCROWS},
    {"CDLSHOOTINGSTAR", &ta::CDLSHOOTINGSTAR},
    {"CDLDARKCLOUDCOVER", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLDARKCLOUDCOVER(o, h, l, c, t); }},
    {"CDLHANGINGMAN", &ta::CDLHANGINGMAN},
    {"CDLGRAVESTONEDOJI", &ta::CDLGRAVESTONEDOJI},
}};

// A table entry: its recogniser (the name without a "_BULL" / "_BEAR" suffix).
std::size_t recogniser_of(std::string_view entry) {
  for (std::string_view suffix : {"_BULL", "_BEAR"}) {
    if (entry.ends_with(suffix)) entry.remove_suffix(suffix.size());
  }
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    if (kSpecs[i].name == entry) return i;
  }
  throw KeyError("unknown candle pattern: " + std::string(entry));
}

int value_at(const CandleValues& candles, std::string_view entry, std::size_t bar) {
  return candles.values[recogniser_of(entry)][bar];
}

}  // namespace

CandleValues compute_candles(std::span<const double> open, std::span<const double> high,
                             std::span<const double> low, std::span<const double> close, std::size_t last_bars) {
  if (open.size() != close.size() || high.size() != close.size() || low.size() != close.size()) {
    throw ValueError("candle scan: open, high, low and close must have the same length");
  }
  CandleValues out;
  out.bars = close.size();
  out.from = out.bars > last_bars ? out.bars - last_bars : 0;
  if (out.bars < 5) return out;  // too short for any pattern: the recognisers are not run
  for (std::size_t i = 0; i < kSpecs.size(); ++i)
    out.values[i] = kSpecs[i].fn(open, high, low, close, ta::LastBars{last_bars});
  return out;
}

PatternScan scan_at(const CandleValues& candles, std::size_t bar) {
  PatternScan scan;
  if (bar >= candles.bars || bar < candles.from) throw IndexError("candle scan: bar out of range");
  if (bar + 1 < 5 || candles.values[0].empty()) return scan;
  for (const BottomPattern& p : BOTTOM_PATTERNS) {
    if (value_at(candles, p.name, bar) > 0) {
      scan.bottom_hits.emplace_back(p.name);
      scan.bottom_weight += p.weight;
    }
  }
  for (std::string_view name : TOP_PATTERNS_SEVERE) {
    if (value_at(candles, name, bar) < 0) scan.top_severe_hits.emplace_back(name);
  }
  for (std::string_view name : TOP_PATTERNS_WARNING) {
    if (value_at(candles, name, bar) < 0) scan.top_warning_hits.emplace_back(name);
  }
  return scan;
}

}  // namespace velora::cn_reversion::detail

namespace velora::cn_reversion {

PatternScan scan_talib_patterns(std::span<const double> open_p, std::span<const double> high_p,
                                std::span<const double> low_p, std::span<const double> close_p) {
  const detail::CandleValues candles = detail::compute_candles(open_p, high_p, low_p, close_p, 1);
  if (candles.bars == 0) return {};
  return detail::scan_at(candles, candles.bars - 1);
}

PatternScan scan_talib_patterns(const Frame& bars) {
  return scan_talib_patterns(bars.values("open"), bars.values("high"), bars.values("low"), bars.values("close"));
}

}  // namespace velora::cn_reversion
