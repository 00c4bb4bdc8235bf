// Candle patterns, the bearish reversal confirmation and bullish chart formations.
#include <algorithm>
#include <array>
#include <cmath>

#include "velora/_basis.hpp"
#include "velora/_basis/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/present_rows.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/value.hpp"

namespace velora::_basis {

using detail::present;

// ---------------------------------------------------------------------------------------
// Candles
// ---------------------------------------------------------------------------------------
namespace {

// Slot i holds the text of the member whose numeric value is i. value() reads a slot by the
// member's value and parse() builds a member from a slot's index, so the order here must follow
// the enum's member order.
constexpr std::array<std::string_view, 19> kCandleText = {
    "",
    "MORNING_STAR",      "MORNING_DOJI_STAR", "THREE_WHITE_SOLDIERS", "BULLISH_ENGULFING",
    "PIERCING",          "BULLISH_HARAMI",    "HAMMER",               "INVERTED_HAMMER",
    "DRAGONFLY_DOJI",    "EVENING_STAR",      "EVENING_DOJI_STAR",    "THREE_BLACK_CROWS",
    "BEARISH_ENGULFING", "DARK_CLOUD_COVER",  "BEARISH_HARAMI",       "SHOOTING_STAR",
    "HANGING_MAN",       "GRAVESTONE_DOJI",
};

// The nine bullish members handed out by get_bullish_patterns(); kBearish below is the set that
// is_bearish() searches to choose the sign of candle_signal.
constexpr std::array<CandlePattern, 9> kBullish = {
    CandlePattern::MORNING_STAR,      CandlePattern::MORNING_DOJI_STAR, CandlePattern::THREE_WHITE_SOLDIERS,
    CandlePattern::BULLISH_ENGULFING, CandlePattern::PIERCING,          CandlePattern::BULLISH_HARAMI,
    CandlePattern::HAMMER,            CandlePattern::INVERTED_HAMMER,   CandlePattern::DRAGONFLY_DOJI,
};
constexpr std::array<CandlePattern, 9> kBearish = {
    CandlePattern::EVENING_STAR,      CandlePattern::EVENING_DOJI_STAR, CandlePattern::THREE_BLACK_CROWS,
    CandlePattern::BEARISH_ENGULFING, CandlePattern::DARK_CLOUD_COVER,  CandlePattern::BEARISH_HARAMI,
    CandlePattern::SHOOTING_STAR,     CandlePattern::HANGING_MAN,       CandlePattern::GRAVESTONE_DOJI,
};
// Which pattern names a bar: patterns spanning more bars first, bearish before bullish at
// the same span (a bar that reads both ways is treated with caution).
constexpr std::array<CandlePattern, 18> kPriority = {
    CandlePattern::EVENING_STAR,      CandlePattern::EVENING_DOJI_STAR, CandlePattern::THREE_BLACK_CROWS,
    CandlePattern::MORNING_STAR,      CandlePattern::MORNING_DOJI_STAR, CandlePattern::THREE_WHITE_SOLDIERS,
    CandlePattern::BEARISH_ENGULFING, CandlePattern::DARK_CLOUD_COVER,  CandlePattern::BEARISH_HARAMI,
    CandlePattern::BULLISH_ENGULFING, CandlePattern::PIERCING,          CandlePattern::BULLISH_HARAMI,
    CandlePattern::SHOOTING_STAR,     CandlePattern::HANGING_MAN,       CandlePattern::GRAVESTONE_DOJI,
    CandlePattern::HAMMER,            CandlePattern::INVERTED_HAMMER,   CandlePattern::DRAGONFLY_DOJI,
};

// Linear search over the nine bearish members; any other member, including NONE, counts as not
// bearish.
bool is_bearish(CandlePattern p) { return std::find(kBearish.begin(), kBearish.end(), p) != kBearish.end(); }

}  // namespace

std::string_view CandlePattern::value() const { return kCandleText[static_cast<std::size_t>(m_)]; }

// Compares the text exactly against every slot in order and returns the member of the first match.
CandlePattern CandlePattern::parse(std::string_view text) {
  for (std::size_t i = 0; i < kCandleText.size(); ++i)
    if (kCandleText[i] == text) return CandlePattern(static_cast<Member>(i));
  // Text that matches no slot throws ValueError quoting the text.
  throw ValueError("unknown candle pattern: '" + std::string(text) + "'");
}

// Both spans view namespace-scope constexpr arrays, so they stay valid for the whole run.
std::span<const CandlePattern> CandlePattern::get_bearish_patterns() { return kBearish; }
std::span<const CandlePattern> CandlePattern::get_bullish_patterns() { return kBullish; }

// Wraps the rows as DatedBars, then the detail version does the work on them.
Frame detect_candle_patterns(const Frame& rows) {
  const DatedBars bars(rows);
  return detail::detect_candle_patterns(bars);
}

// Each pattern in kPriority is tested across all bars, and a bar keeps the first pattern that hits
// it. The priority order alone settles overlaps: a bar hit by both BULLISH_ENGULFING and HAMMER is
// named BULLISH_ENGULFING because it comes earlier.
Frame detail::detect_candle_patterns(const Frame& rows) {
  const auto o = detail::need(rows, "open");
  const auto h = detail::need(rows, "high");
  const auto l = detail::need(rows, "low");
  const auto c = detail::need(rows, "close");
  const std::size_t n = c.size();
  std::vector<CandlePattern> found(n, CandlePattern::NONE);
  for (CandlePattern p : kPriority) {
    const std::vector<int> hits = detail::candle_hits(p, o, h, l, c);
    for (std::size_t i = 0; i < n; ++i)
      if (hits[i] && found[i] == CandlePattern::NONE) found[i] = p;
  }
  std::vector<std::string> text(n);
  std::vector<std::int64_t> signal(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = found[i].value();
    // Bearish patterns give -100 and bullish ones +100; bars with no pattern keep 0.
    if (found[i] != CandlePattern::NONE) signal[i] = is_bearish(found[i]) ? -100 : 100;
  }
  // The output copies every input column and adds the two new ones.
  Frame out = rows;
  out.set_text("candle_pattern", std::move(text));
  out.set_int("candle_signal", std::move(signal));
  return out;
}

// ---------------------------------------------------------------------------------------
// Bearish reversal confirmation
// ---------------------------------------------------------------------------------------
Value PatternConfirmation::confirm_bearish_reversal(const Frame& df, std::ptrdiff_t position) {
  const DatedBars bars(df);
  return detail::confirm_bearish_reversal(bars, position);
}

// Only rows 0..pos are read, so rows after the judged bar cannot change the answer. confirmed
// needs at least two signals and a close below the previous close.
Value detail::confirm_bearish_reversal(const Frame& df, std::ptrdiff_t position) {
  const auto o = detail::need(df, "open");
  const auto h = detail::need(df, "high");
  const auto l = detail::need(df, "low");
  const auto c = detail::need(df, "close");
  const std::size_t pos = df.index().position(position);
  const std::size_t n = pos + 1;  // rows 0..pos only
  const Frame upto = df.head(n);
  Value signals = Value::array();
  bool falling = false;
  // With fewer than two rows, or a missing close at pos or pos-1, no signal is tested and the
  // result reports zero signals and confirmed false.
  if (n >= 2 && present(c[pos]) && present(c[pos - 1])) {
    falling = c[pos] < c[pos - 1];
    // A 20-row window ending at pos: pos 49 gives n 50 and rows 30..49; shorter tables use every
    // row.
    const std::size_t from20 = n > 20 ? n - 20 : 0;
    double hi20 = -INFINITY, lo20 = INFINITY, close_hi20 = -INFINITY;
    for (std::size_t i = from20; i < n; ++i) {
      if (present(h[i])) hi20 = std::max(hi20, h[i]);
      if (present(l[i])) lo20 = std::min(lo20, l[i]);
      if (present(c[i])) close_hi20 = std::max(close_hi20, c[i]);
    }
    const double range = h[pos] - l[pos];
    const double body = std::fabs(c[pos] - o[pos]);
    const double upper = h[pos] - std::max(o[pos], c[pos]);
    // High zone means the close sits in the top fifth of the window's low-high range: low 10, high
    // 20 and close 18.5 give 0.85.
    const bool high_zone = hi20 > lo20 && (c[pos] - lo20) / (hi20 - lo20) >= 0.8;
    // A long upper shadow: the wick above the body is at least twice the body and at least half
    // the bar's range.
    if (range > 0 && upper >= 2.0 * body && upper >= 0.5 * range && high_zone) signals.push_back("高位长上影");

    const auto v = detail::maybe(df, "volume");
    if (!v.empty()) {
      // Only the first n volumes are passed, so the mean at pos ignores later rows.
      const std::vector<double> vmean = detail::prior_volume_mean(v.first(n));
      const double change = c[pos] / c[pos - 1] - 1.0;
      // A down candle, at least 2% below the previous close, on volume at least 1.5 times the
      // prior-volume mean at pos.
      if (c[pos] < o[pos] && change <= -0.02 && vmean[pos] > 0 && v[pos] >= 1.5 * vmean[pos])
        signals.push_back("放量阴线");
    }
    if (n >= 6) {
      double lo5 = INFINITY;
      // The five bars pos-5..pos-1; n >= 6 keeps pos-5 from wrapping below zero.
      for (std::size_t i = pos - 5; i < pos; ++i)
        if (present(l[i])) lo5 = std::min(lo5, l[i]);
      if (c[pos] < lo5) signals.push_back("跌破5日低点");
    }
    // EMA10 over closes up to pos; the signal needs the close to go from at or above the EMA at
    // pos-1 to below it at pos.
    const std::vector<double> ema10 = _safe_ema(c.first(n), 10);
    if (c[pos] < ema10[pos] && c[pos - 1] >= ema10[pos - 1]) signals.push_back("跌破EMA10");

    // OBV is checked only when the close at pos is the window's highest close: an OBV under its
    // own 20-row high then disagrees with price.
    if (n >= 20 && c[pos] >= close_hi20) {
      std::vector<double> obv;
      // A stored double obv column is preferred, cut to rows 0..pos; otherwise OBV is recomputed
      // from the truncated frame when volume exists.
      if (df.has_column("obv") && df.column_type("obv") == ColumnType::Double) {
        const auto col = df.values("obv");
        obv.assign(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (!v.empty()) {
        obv = detail::calculate_obv(upto).release();
      }
      if (!obv.empty() && present(obv[pos])) {
        double obv_hi = -INFINITY;
        for (std::size_t i = from20; i < n; ++i)
          if (present(obv[i])) obv_hi = std::max(obv_hi, obv[i]);
        if (obv[pos] < obv_hi) signals.push_back("OBV背离");
      }
    }
    // Up to three rows give multi-bar patterns their context; only the pattern named on the final
    // row is used.
    const std::size_t from3 = n > 3 ? n - 3 : 0;
    const Frame candles = detail::detect_candle_patterns(upto.slice(from3, n).select({"open", "high", "low", "close"}));
    const std::string last = candles.text("candle_pattern").back();
    if (!last.empty() && is_bearish(CandlePattern::parse(last))) signals.push_back("看跌K线形态");
  }
  Value m = Value::object();
  // The count is taken before signals is moved into the map.
  const std::size_t count = signals.size();
  m["confirmed"] = count >= 2 && falling;
  m["signals"] = std::move(signals);
  m["signal_count"] = count;
  m["position"] = pos;
  return m;
}

// ---------------------------------------------------------------------------------------
// Chart formations
// ---------------------------------------------------------------------------------------
namespace {

// Indexed by the ChartFormation value for to_string and parse_chart_formation; kFormationCn gives
// the display name at the same index.
constexpr std::array<std::string_view, 3> kFormationText = {"DOUBLE_BOTTOM", "RANGE_BREAKOUT",
                                                           "SYMMETRICAL_TRIANGLE"};
constexpr std::array<std::string_view, 3> kFormationCn = {"双底", "区间突破", "对称三角形"};

// One breakout found by a scan, scored later.
struct Hit {
  ChartFormation kind;
  std::size_t bar;   // breakout bar
  double level;      // the line the close broke
  // Adds one strength point when set.
  bool quality;      // the formation's own quality point
};

}  // namespace

std::string_view to_string(ChartFormation f) { return kFormationText[static_cast<std::size_t>(f)]; }

ChartFormation parse_chart_formation(std::string_view text) {
  for (std::size_t i = 0; i < kFormationText.size(); ++i)
    if (kFormationText[i] == text) return static_cast<ChartFormation>(i);
  throw ValueError("unknown chart formation: '" + std::string(text) + "'");
}

Value get_recent_bullish_patterns(const Frame& df, int lookback, const BullishPatternOptions& options) {
  const DatedBars bars(df);
  return detail::get_recent_bullish_patterns(bars, lookback, options);
}

// Three separate scans each add at most one Hit whose breakout bar lies in the last lookback bars.
// The hits are then scored, filtered by options and sorted with the strongest first.
Value detail::get_recent_bullish_patterns(const Frame& df, int lookback, const BullishPatternOptions& options) {
  const auto c = detail::need(df, "close");
  const auto h = detail::need(df, "high");
  const auto l = detail::need(df, "low");
  const auto v = detail::maybe(df, "volume");
  const std::size_t n = c.size();
  Value out = Value::array();
  // Fewer than 30 bars, or a lookback below 1, gives an empty array.
  if (n < 30 || lookback < 1) return out;
  // Earliest breakout bar reported, at least 1 so c[b - 1] exists: n 200 and lookback 10 give 190.
  const std::size_t first_b = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 1;
  // Pivot lows used for double bottoms must lie in the last 120 bars.
  const std::size_t from = n > 120 ? n - 120 : 0;

  // One set of present rows serves both the ATR and the box.
  const ops::PresentRows rows({h, l, c});  // for the ATR and the box alike
  const std::vector<double> atr = detail::filled_atr(h, l, c, nullptr, &rows);
  const detail::Box box = detail::box_before(h, l, c, atr, &rows);
  const std::vector<double> ema20 = _safe_ema(c, 20);
  const std::vector<double> vmean = detail::prior_volume_mean(v);
  // Pivots with span 3; the scans below use a pivot only three or more bars after it.
  const detail::Pivots piv = detail::find_pivots(h, l, 3);
  std::vector<Hit> hits;

  // Double bottom: the latest qualifying pair of pivot lows.
  for (std::size_t j = piv.lows.size(); j-- > 0 && hits.empty();) {
    const std::size_t p2 = piv.lows[j];
    if (p2 < from) break;
    for (std::size_t i = j; i-- > 0;) {
      const std::size_t p1 = piv.lows[i];
      // Partners are visited nearest first, so the first one too far away ends the search.
      if (p2 - p1 > 60 || p1 < from) break;
      // The two lows must be 10 to 60 bars apart and within 3% of each other: 10.00 and 10.25
      // differ by 2.5%.
      if (p2 - p1 < 10) continue;
      const double l1 = l[p1], l2 = l[p2];
      if (std::fabs(l2 / l1 - 1.0) > 0.03) continue;
      double neck = -INFINITY;
      for (std::size_t k = p1 + 1; k < p2; ++k) neck = std::max(neck, h[k]);
      // The neckline is the highest high strictly between the lows and must reach 5% above the
      // higher low; the negated test also rejects NaN.
      if (!(neck >= 1.05 * std::max(l1, l2))) continue;
      // First close above the neckline after the second low is known.
      const double floor = std::min(l1, l2) * 0.98;
      for (std::size_t b = p2 + 3; b < n; ++b) {
        if (l[b] < floor) break;
        if (c[b] > neck) {
          // A break before first_b is found but not reported; the quality point is a second low
          // above the first.
          if (b >= first_b) hits.push_back({ChartFormation::DOUBLE_BOTTOM, b, neck, l2 > l1});
          break;
        }
      }
      break;  // only the nearest partner of the latest low
    }
  }

  // Range breakout: the first bar in the window that closed above a tight box (a later bar
  // above the breakout bar's own high is the same move, not a new box).
  for (std::size_t b = first_b; b < n; ++b) {
    // Bars with no tight box, or with no box high, are skipped.
    if (!box.tight[b] || !present(box.high[b])) continue;
    // Only a fresh cross counts: the close moves above the box high while the previous close was
    // at or below it.
    if (c[b] > box.high[b] && c[b - 1] <= box.high[b]) {
      // A box that was already tight 20 bars earlier spans 60 bars or more.
      const bool long_box = b >= 20 && box.tight[b - 20] && box.high[b - 20] <= box.high[b] * 1.001;
      // The long box is this formation's quality point.
      hits.push_back({ChartFormation::RANGE_BREAKOUT, b, box.high[b], long_box});
      break;
    }
  }

  // Symmetrical triangle: falling pivot highs and rising pivot lows; the first close in the
  // window above the upper line.
  std::vector<std::size_t> hs, ls;  // reused across bars
  for (std::size_t b = first_b; b < n; ++b) {
    // Pivots from the 60 bars before b, each at least four bars older than b.
    const std::size_t lo_edge = b > 60 ? b - 60 : 0;
    auto collect = [&](const std::vector<std::size_t>& list, std::vector<std::size_t>& sel) {
      sel.clear();
      for (std::size_t p : list)
        if (p >= lo_edge && p + 3 < b) sel.push_back(p);
    };
    collect(piv.highs, hs);
    collect(piv.lows, ls);
    if (hs.size() < 2 || ls.size() < 2) continue;
    // The trailing run of falling highs and rising lows.
    std::size_t fall = 1, rise = 1;
    while (fall < hs.size() && h[hs[hs.size() - fall - 1]] > h[hs[hs.size() - fall]]) ++fall;
    while (rise < ls.size() && l[ls[ls.size() - rise - 1]] < l[ls[ls.size() - rise]]) ++rise;
    // fall and rise count the trailing pivot highs that each fall and the pivot lows that each
    // rise; both need at least two.
    if (fall < 2 || rise < 2) continue;
    const std::size_t i1 = hs[hs.size() - 2], i2 = hs.back();
    const std::size_t j1 = ls[ls.size() - 2], j2 = ls.back();
    // Lines through the last two pivot highs and the last two pivot lows, extended to any bar t.
    const double up_slope = (h[i2] - h[i1]) / static_cast<double>(i2 - i1);
    const double lo_slope = (l[j2] - l[j1]) / static_cast<double>(j2 - j1);
    auto upper = [&](std::size_t t) { return h[i2] + up_slope * (static_cast<double>(t) - static_cast<double>(i2)); };
    auto lower = [&](std::size_t t) { return l[j2] + lo_slope * (static_cast<double>(t) - static_cast<double>(j2)); };
    // Lines that have already met or crossed at b are not a triangle.
    if (!(upper(b) > lower(b))) continue;
    if (c[b] > upper(b) && c[b - 1] <= upper(b - 1)) {
      // The quality point: a run of three or more falling highs or rising lows.
      hits.push_back({ChartFormation::SYMMETRICAL_TRIANGLE, b, upper(b), fall >= 3 || rise >= 3});
      break;
    }
  }

  struct Entry {
    Hit hit;
    int strength;
    bool confirmed;
  };
  std::vector<Entry> entries;
  for (const Hit& hit : hits) {
    const std::size_t b = hit.bar;
    // Without volume vr is NaN, and every comparison on it below is false, so it adds nothing.
    const double vr = (!v.empty() && vmean[b] > 0 && present(v[b])) ? v[b] / vmean[b] : kNaN;
    // Held means at least one bar follows the breakout and the last close is above the broken
    // line.
    const bool held = b + 1 < n && c[n - 1] > hit.level;
    const bool confirmed = vr >= 1.2 || held;
    // One base point plus one each for vr >= 1.5, a close above EMA20, quality and confirmation:
    // all four give 5.
    int strength = 1 + (vr >= 1.5 ? 1 : 0) + (c[b] > ema20[b] ? 1 : 0) + (hit.quality ? 1 : 0) + (confirmed ? 1 : 0);
    strength = std::min(strength, 5);
    // Options can drop unconfirmed hits and hits below min_strength.
    if (options.enable_confirmation && !confirmed) continue;
    if (strength < options.min_strength) continue;
    entries.push_back({hit, strength, confirmed});
  }
  // Stronger first, then the more recent breakout bar, then the lower formation value.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.strength != b.strength) return a.strength > b.strength;
    if (a.hit.bar != b.hit.bar) return a.hit.bar > b.hit.bar;
    return a.hit.kind < b.hit.kind;
  });
  for (const Entry& e : entries) {
    Value m = Value::object();
    m["pattern"] = std::string(to_string(e.hit.kind));
    m["name_cn"] = std::string(kFormationCn[static_cast<std::size_t>(e.hit.kind)]);
    m["strength"] = e.strength;
    m["confirmed"] = e.confirmed;
    m["breakout_level"] = round_scaled(e.hit.level, 4);
    m["breakout_date"] = df.index().label_text(e.hit.bar);
    // 0 when the breakout is the last bar.
    m["bars_ago"] = n - 1 - e.hit.bar;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velora::_basis
