// The candle scan over the three tables.
#include <string>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/core/error.hpp"

namespace velora::cn_reversion::detail {

namespace {

using ta::In;
using ta::Signals;
using Recogniser = Signals (*)(In, In, In, In);

struct RecogniserSpec {
  std::string_view name;
  Recogniser fn;
};

// Default options throughout: the penetration of the star patterns is the library's own.
constexpr std::array<RecogniserSpec, kRecognisers> kSpecs = {{
    {"CDLHAMMER", [](In o, In h, In l, In c) { return ta::CDLHAMMER(o, h, l, c); }},
    {"CDLINVERTEDHAMMER", [](In o, In h, In l, In c) { return ta::CDLINVERTEDHAMMER(o, h, l, c); }},
    {"CDLENGULFING", [](In o, In h, In l, In c) { return ta::CDLENGULFING(o, h, l, c); }},
    {"CDLMORNINGSTAR", [](In o, In h, In l, In c) { return ta::CDLMORNINGSTAR(o, h, l, c); }},
    {"CDLMORNINGDOJISTAR", [](In o, In h, In l, In c) { return ta::CDLMORNINGDOJISTAR(o, h, l, c); }},
    {"CDLPIERCING", [](In o, In h, In l, In c) { return ta::CDLPIERCING(o, h, l, c); }},
    {"CDLHARAMI", [](In o, In h, In l, In c) { return ta::CDLHARAMI(o, h, l, c); }},
    {"CDL3WHITESOLDIERS", [](In o, In h, In l, In c) { return ta::CDL3WHITESOLDIERS(o, h, l, c); }},
    {"CDLABANDONEDBABY", [](In o, In h, In l, In c) { return ta::CDLABANDONEDBABY(o, h, l, c); }},
    {"CDLDRAGONFLYDOJI", [](In o, In h, In l, In c) { return ta::CDLDRAGONFLYDOJI(o, h, l, c); }},
    {"CDLKICKING", [](In o, In h, In l, In c) { return ta::CDLKICKING(o, h, l, c); }},
    {"CDLEVENINGSTAR", [](In o, In h, In l, In c) { return ta::CDLEVENINGSTAR(o, h, l, c); }},
    {"CDLEVENINGDOJISTAR", [](In o, In h, In l, In c) { return ta::CDLEVENINGDOJISTAR(o, h, l, c); }},
    {"CDL3BLACKCROWS", [](In o, In h, In l, In c) { return ta::CDL3BLACKCROWS(o, h, l, c); }},
    {"CDLSHOOTINGSTAR", [](In o, In h, In l, In c) { return ta::CDLSHOOTINGSTAR(o, h, l, c); }},
    {"CDLDARKCLOUDCOVER", [](In o, In h, In l, In c) { return ta::CDLDARKCLOUDCOVER(o, h, l, c); }},
    {"CDLHANGINGMAN", [](In o, In h, In l, In c) { return ta::CDLHANGINGMAN(o, h, l, c); }},
    {"CDLGRAVESTONEDOJI", [](In o, In h, In l, In c) { return ta::CDLGRAVESTONEDOJI(o, h, l, c); }},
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
                             std::span<const double> low, std::span<const double> close) {
  if (open.size() != close.size() || high.size() != close.size() || low.size() != close.size()) {
    throw ValueError("candle scan: open, high, low and close must have the same length");
  }
  CandleValues out;
  out.bars = close.size();
  if (out.bars < 5) return out;  // too short for any pattern: the recognisers are not run
  for (std::size_t i = 0; i < kSpecs.size(); ++i) out.values[i] = kSpecs[i].fn(open, high, low, close);
  return out;
}

PatternScan scan_at(const CandleValues& candles, std::size_t bar) {
  PatternScan scan;
  if (bar >= candles.bars) throw IndexError("candle scan: bar out of range");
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
  const detail::CandleValues candles = detail::compute_candles(open_p, high_p, low_p, close_p);
  if (candles.bars == 0) return {};
  return detail::scan_at(candles, candles.bars - 1);
}

PatternScan scan_talib_patterns(const Frame& bars) {
  return scan_talib_patterns(bars.values("open"), bars.values("high"), bars.values("low"), bars.values("close"));
}

}  // namespace velora::cn_reversion
