// The candle scan over the three tables.
#include <stdexcept>
#include <string>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"

namespace velora::cn_reversion::detail {

namespace {

using ta::In;
using ta::Signals;
using Recogniser = Signals (*)(In, In, In, In, ta::LastBars);

// Each name is a table entry without its "_BULL" / "_BEAR" suffix; a null recogniser is filled by
// one of the kPairs walks in compute_candles.
struct RecogniserSpec {
  std::string_view name;
  Recogniser fn;
};

// Default options throughout: the penetration of the star patterns is the library's own (a
// lambda keeps it, since a pointer to the function drops the default). A null recogniser:
// the pattern is made with its mirror image, below.
constexpr std::array<RecogniserSpec, kRecognisers> kSpecs = {{
    {"CDLHAMMER", nullptr},
    {"CDLINVERTEDHAMMER", nullptr},
    {"CDLENGULFING", &ta::CDLENGULFING},
    {"CDLMORNINGSTAR", nullptr},
    {"CDLMORNINGDOJISTAR", nullptr},
    {"CDLPIERCING", &ta::CDLPIERCING},
    {"CDLHARAMI", &ta::CDLHARAMI},
    {"CDL3WHITESOLDIERS", &ta::CDL3WHITESOLDIERS},
    {"CDLABANDONEDBABY", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLABANDONEDBABY(o, h, l, c, t); }},
    {"CDLDRAGONFLYDOJI", nullptr},
    {"CDLKICKING", &ta::CDLKICKING},
    {"CDLEVENINGSTAR", nullptr},
    {"CDLEVENINGDOJISTAR", nullptr},
    {"CDL3BLACKCROWS", &ta::CDL3BLACKCROWS},
    {"CDLSHOOTINGSTAR", nullptr},
    {"CDLDARKCLOUDCOVER", [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLDARKCLOUDCOVER(o, h, l, c, t); }},
    {"CDLHANGINGMAN", nullptr},
    {"CDLGRAVESTONEDOJI", nullptr},
}};

// Linear search by name, used only in the constant initialiser of kPairs. A misspelt name there
// reaches the throw during constant evaluation, so it cannot build.
constexpr std::size_t spec_of(std::string_view name) {
  for (std::size_t i = 0; i < kSpecs.size(); ++i)
    if (kSpecs[i].name == name) return i;
  throw std::logic_error("no such recogniser");  // in a constant expression: a compile error
}

// Patterns of one shape that read the same running means: each pair from one walk.
struct PairSpec {
  // The two places this walk writes: `first` takes the pair's first result and `second` its
  // second.
  std::size_t first, second;  // places in kSpecs
  ta::SignalPair (*fn)(In, In, In, In, ta::LastBars);
};
// The five walks fill all ten null entries of kSpecs. Together with the eight direct recognisers,
// all eighteen arrays are set whenever compute_candles runs the recognisers.
constexpr std::array<PairSpec, 5> kPairs = {{
    {spec_of("CDLHAMMER"), spec_of("CDLHANGINGMAN"), &ta::CDLHAMMER_HANGINGMAN},
    {spec_of("CDLINVERTEDHAMMER"), spec_of("CDLSHOOTINGSTAR"), &ta::CDLINVERTEDHAMMER_SHOOTINGSTAR},
    {spec_of("CDLDRAGONFLYDOJI"), spec_of("CDLGRAVESTONEDOJI"), &ta::CDLDRAGONFLYDOJI_GRAVESTONEDOJI},
    {spec_of("CDLMORNINGSTAR"), spec_of("CDLEVENINGSTAR"),
     [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLMORNINGSTAR_EVENINGSTAR(o, h, l, c, t); }},
    {spec_of("CDLMORNINGDOJISTAR"), spec_of("CDLEVENINGDOJISTAR"),
     [](In o, In h, In l, In c, ta::LastBars t) { return ta::CDLMORNINGDOJISTAR_EVENINGDOJISTAR(o, h, l, c, t); }},
}};

// A table entry: its recogniser (the name without a "_BULL" / "_BEAR" suffix).
std::size_t recogniser_of(std::string_view entry) {
  // Strips a trailing "_BULL" or "_BEAR", so "CDLENGULFING_BULL" and "CDLENGULFING_BEAR" both read
  // kSpecs place 2. The sign of the shared value tells the sides apart in scan_at.
  for (std::string_view suffix : {"_BULL", "_BEAR"}) {
    if (entry.ends_with(suffix)) entry.remove_suffix(suffix.size());
  }
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    if (kSpecs[i].name == entry) return i;
  }
  // A table entry naming no recogniser fails here at scan time, not when the tables are defined.
  throw KeyError("unknown candle pattern: " + std::string(entry));
}

// Reads the array of the whole run at `bar`; scan_at has already checked that `bar` lies in [from,
// bars).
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
  // The first bar the recognisers are asked for: 100 bars with last_bars = 1 give from = 99, and
  // last_bars ≥ bars gives 0.
  out.from = out.bars > last_bars ? out.bars - last_bars : 0;
  // The arrays stay empty here, which scan_at detects through values[0].empty().
  if (out.bars < 5) return out;  // too short for any pattern: the recognisers are not run
  // The pairs run first; the loop below skips null entries, so it never overwrites what the pairs
  // wrote.
  for (const PairSpec& p : kPairs) {
    ta::SignalPair two = p.fn(open, high, low, close, ta::LastBars{last_bars});
    out.values[p.first] = std::move(two.first);
    out.values[p.second] = std::move(two.second);
  }
  for (std::size_t i = 0; i < kSpecs.size(); ++i)
    if (kSpecs[i].fn != nullptr) out.values[i] = kSpecs[i].fn(open, high, low, close, ta::LastBars{last_bars});
  return out;
}

PatternScan scan_at(const CandleValues& candles, std::size_t bar) {
  PatternScan scan;
  // Bars before `from` are refused, not read as 0, as are bars past the end.
  if (bar >= candles.bars || bar < candles.from) throw IndexError("candle scan: bar out of range");
  // Fewer than five bars up to `bar`, or a run too short for the recognisers, gives the empty
  // scan.
  if (bar + 1 < 5 || candles.values[0].empty()) return scan;
  for (const BottomPattern& p : BOTTOM_PATTERNS) {
    // A bullish hit is a positive value, and weights add up. A hammer and a bullish engulfing on
    // the same bar give bottom_weight 1.0 + 1.5 = 2.5.
    if (value_at(candles, p.name, bar) > 0) {
      scan.bottom_hits.emplace_back(p.name);
      scan.bottom_weight += p.weight;
    }
  }
  for (std::string_view name : TOP_PATTERNS_SEVERE) {
    // Top patterns count only on negative values, the bearish side of each recogniser.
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
  // Only the last bar is computed (last_bars = 1), and that is the bar scanned; an empty input
  // returns the empty scan before scan_at could refuse bar 0.
  const detail::CandleValues candles = detail::compute_candles(open_p, high_p, low_p, close_p, 1);
  if (candles.bars == 0) return {};
  return detail::scan_at(candles, candles.bars - 1);
}

PatternScan scan_talib_patterns(const Frame& df) {
  // The four price columns are taken from the DatedBars view of the frame, then scanned as arrays.
  const DatedBars bars(df, "bars");
  return scan_talib_patterns(bars->values("open"), bars->values("high"), bars->values("low"), bars->values("close"));
}

}  // namespace velora::cn_reversion
