#include "velora/_basis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "qfeed/in_memory_provider.hpp"
#include "qfeed/provider.hpp"
#include "tests/support/test_support.hpp"
#include "velora/_basis/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::_basis {
namespace {

const Frame& bars(const std::string& name) {
  static std::map<std::string, Frame> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, Frame::read_csv(testing::data_path("market/" + name + ".csv"))).first;
  return it->second;
}

std::size_t row_of(const Frame& df, const char* date) { return df.index().get_loc(time::parse_date(date)); }

// A bar table from closes: open = previous close, high/low 0.5 % around the body.
Frame from_closes(const std::vector<double>& closes, const std::vector<double>& volumes = {}) {
  const std::size_t n = closes.size();
  std::vector<double> o(n), h(n), l(n), v(n, 1000.0);
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = i == 0 ? closes[0] : closes[i - 1];
    h[i] = std::max(o[i], closes[i]) * 1.005;
    l[i] = std::min(o[i], closes[i]) * 0.995;
    if (!volumes.empty()) v[i] = volumes[i];
  }
  std::vector<Timestamp> dates;
  Timestamp d = time::make_date(2023, 1, 2);
  while (dates.size() < n) {
    if (time::weekday(d) < 5) dates.push_back(d);
    d = time::add_days(d, 1);
  }
  return Frame(Index(std::move(dates)),
               {{"open", o}, {"high", h}, {"low", l}, {"close", closes}, {"volume", v}});
}

// ---------------------------------------------------------------------------------------
// Codes and labels
// ---------------------------------------------------------------------------------------
TEST(BasisLabels, EveryCodeHasAStableLabel) {
  const Value& labels = STATE_LABELS();
  EXPECT_EQ(&labels, &STATE_LABELS());
  for (const char* code : {"DECLINING", "FAILED", "BOTTOM_FAILED", "RIGHT_EXTENDED", "RIGHT_ACTIVE",
                           "RIGHT_CONFIRMED", "BOTTOM_BUILDING", "BOTTOM_MATURE", "STARTUP_PREHEAT",
                           "CANDIDATE", "BOTTOM_WATCH", "UNKNOWN", "NO_SETUP", "BASE"}) {
    ASSERT_TRUE(labels.contains(code)) << code;
    const std::string label = labels[code].get<std::string>();
    EXPECT_FALSE(label.empty()) << code;
    EXPECT_NE(label, code);
    EXPECT_EQ(get_state_label_cn(code), label);
    EXPECT_EQ(to_string(parse_side_state(code)), code);
  }
  // Pinned: selectors and the radar's deduction table match these texts.
  EXPECT_EQ(get_state_label_cn("FAILED"), "结构失效");
  EXPECT_EQ(get_state_label_cn("RIGHT_CONFIRMED"), "右侧确认");
  EXPECT_EQ(get_state_label_cn("RIGHT_ACTIVE"), "右侧延续");
  EXPECT_EQ(get_state_label_cn("BOTTOM_MATURE"), "筑底成熟");
  EXPECT_EQ(get_state_label_cn("BOTTOM_BUILDING"), "筑底构建");
  EXPECT_EQ(get_state_label_cn("BOTTOM_WATCH"), "筑底观察");
  EXPECT_EQ(get_state_label_cn("DECLINING"), "左侧下跌");
  // The radar's oversold codes: its previous-state texts 超跌观察 / 超跌预警 are these labels.
  EXPECT_EQ(get_state_label_cn("OVERSOLD_STABILIZED"), "超跌企稳");
  EXPECT_EQ(get_state_label_cn("WAITING_DAILY"), "超跌观察");
  EXPECT_EQ(get_state_label_cn("OVERSOLD_ALERT"), "超跌预警");
  // Texts that are no code come back unchanged.
  EXPECT_EQ(get_state_label_cn("观察阶段"), "观察阶段");
  EXPECT_EQ(get_state_label_cn(""), "");
  EXPECT_THROW(parse_side_state("right_confirmed"), ValueError);
  EXPECT_TRUE(SideState::FAILED == std::string_view("FAILED"));
}

// ---------------------------------------------------------------------------------------
// Side states on real bars
// ---------------------------------------------------------------------------------------
TEST(BasisSideState, KnownBreakoutCsi300September2024) {
  const Frame& df = bars("510300");
  const Frame s = detect_right_side_state_series(df);
  const auto& state = s.text("state");
  const auto& in_right = s.ints("in_right_side");
  // The summer base: no right side from mid-July to the eve of the rally.
  for (std::size_t i = row_of(df, "2024-07-22"); i <= row_of(df, "2024-09-24"); ++i)
    EXPECT_EQ(in_right[i], 0) << df.index().label_text(i);
  EXPECT_EQ(state[row_of(df, "2024-09-24")], "CANDIDATE");
  // Confirmation above the base's high, then stretched, then an active trend.
  const std::size_t c = row_of(df, "2024-09-26");
  EXPECT_EQ(state[c], "RIGHT_CONFIRMED");
  EXPECT_EQ(s.ints("is_tradeable")[c], 1);
  const double level = s.values("breakout_level")[c];
  EXPECT_GT(df.values("close")[c], level);
  EXPECT_LT(df.values("close")[row_of(df, "2024-09-23")], level);
  EXPECT_GT(s.values("anchor_low")[c], 0.0);
  EXPECT_LT(s.values("anchor_low")[c], s.values("invalidation_level")[c]);
  EXPECT_LT(s.values("invalidation_level")[c], level);
  EXPECT_GE(s.values("confidence_score")[c], 25.0);
  EXPECT_EQ(state[row_of(df, "2024-09-27")], "RIGHT_EXTENDED");
  EXPECT_EQ(state[row_of(df, "2024-10-11")], "RIGHT_ACTIVE");
  const auto& inval = s.values("invalidation_level");
  for (std::size_t i = c; i <= row_of(df, "2024-12-31"); ++i) {
    EXPECT_EQ(in_right[i], 1) << df.index().label_text(i);
    EXPECT_EQ(s.values("breakout_level")[i], level);
    // The failure level follows the move up and never comes back down.
    if (i > c) {
      EXPECT_GE(inval[i], inval[i - 1]) << df.index().label_text(i);
    }
  }
  // 5 ATR14 under the surge's top close (4.3147 with ATR 0.1201 on 2024-10-08).
  EXPECT_GT(inval[row_of(df, "2024-12-31")], level);
  EXPECT_NEAR(inval[row_of(df, "2024-10-08")], 4.3147 - 5 * 0.1201, 1e-3);
}

// The crashes of 2015 and of March 2020. The trend filter alone kept these right sides
// active down to 24-47 % under their highs; the ratcheting failure level ends each of them
// with FAILED first, and no right-side bar sits far (15 %) under its high with the close
// below EMA60.
TEST(BasisSideState, CrashesEndTheRightSideInFailure) {
  struct Window {
    const char* file;
    const char* from;
    const char* to;
  };
  const Window windows[] = {
      {"510300_2013_2015", "2015-06-01", "2015-08-31"},
      {"510500_2013_2015", "2015-06-01", "2015-08-31"},
      {"159915_2013_2015", "2015-06-01", "2015-08-31"},
      {"512480", "2020-02-17", "2020-04-30"},
  };
  for (const Window& w : windows) {
    const Frame& df = bars(w.file);
    const Frame s = detect_right_side_state_series(df);
    const auto& c = df.values("close");
    const std::vector<double> ema60 = _safe_ema(c, 60);
    const auto& in_right = s.ints("in_right_side");
    const std::size_t from = row_of(df, w.from), to = row_of(df, w.to);
    ASSERT_EQ(in_right[from], 1) << w.file << ": the window opens inside a right side";
    double top = 0.0;  // highest close of the current right side
    int ends = 0;
    for (std::size_t t = 0; t <= to; ++t) {
      const std::string at = std::string(w.file) + " " + df.index().label_text(t);
      if (in_right[t]) {
        top = (t > 0 && in_right[t - 1]) ? std::max(top, c[t]) : c[t];
        if (t >= from) {
          EXPECT_FALSE(c[t] < ema60[t] && c[t] < 0.85 * top) << at << " " << c[t] / top;
        }
      } else if (t >= from && in_right[t - 1]) {
        ++ends;
        EXPECT_EQ(s.text("state")[t], "FAILED") << at;
        EXPECT_LT(c[t], s.values("invalidation_level")[t]) << at;
      }
    }
    EXPECT_GE(ends, 1) << w.file;
  }
}

TEST(BasisSideState, KnownBreakdownSpyFebruary2020) {
  const Frame& df = bars("SPY");
  const Frame s = detect_right_side_state_series(df);
  const auto& state = s.text("state");
  const auto& side = s.text("side_state");
  // In the right side through the January high, confirmed in November 2019.
  EXPECT_EQ(state[row_of(df, "2019-11-01")], "RIGHT_CONFIRMED");
  for (std::size_t i = row_of(df, "2019-11-01"); i <= row_of(df, "2020-02-21"); ++i)
    EXPECT_EQ(s.ints("in_right_side")[i], 1) << df.index().label_text(i);
  // The crash closes under the invalidation level: the structure fails.
  const std::size_t f = row_of(df, "2020-02-27");
  EXPECT_EQ(state[f], "FAILED");
  EXPECT_LT(df.values("close")[f], s.values("invalidation_level")[f]);
  for (std::size_t i = f; i <= row_of(df, "2020-04-30"); ++i) {
    EXPECT_EQ(s.ints("in_right_side")[i], 0) << df.index().label_text(i);
    EXPECT_EQ(s.ints("is_tradeable")[i], 0);
  }
  EXPECT_EQ(side[row_of(df, "2020-03-09")], "DECLINING");
  EXPECT_EQ(side[row_of(df, "2020-03-20")], "DECLINING");
  // The bottom that followed is tracked.
  EXPECT_EQ(side[row_of(df, "2020-04-06")], "BOTTOM_BUILDING");
  EXPECT_EQ(side[row_of(df, "2020-04-21")], "BOTTOM_MATURE");
}

// Row t of the per-bar table equals the last-bar map of the first t + 1 rows: the two forms
// agree, and no later bar rewrites an earlier one.
TEST(BasisSideState, PerBarAndLastBarAgreeOnEveryBar) {
  for (const char* name : {"510300", "SPY"}) {
    const Frame& df = bars(name);
    const Frame s = detect_right_side_state_series(df);
    ASSERT_EQ(s.rows(), df.rows());
    for (std::size_t t = 0; t < df.rows(); ++t) {
      const Value m = detect_right_side_state(df.head(t + 1));
      const std::string at = std::string(name) + " " + df.index().label_text(t);
      ASSERT_EQ(m["state"].get<std::string>(), s.text("state")[t]) << at;
      ASSERT_EQ(m["in_right_side"].get<bool>(), s.ints("in_right_side")[t] == 1) << at;
      ASSERT_EQ(m["is_tradeable"].get<bool>(), s.ints("is_tradeable")[t] == 1) << at;
      ASSERT_EQ(m["confidence_score"].get<double>(), s.values("confidence_score")[t]) << at;
      ASSERT_EQ(m["breakout_level"].get<double>(), s.values("breakout_level")[t]) << at;
      ASSERT_EQ(m["anchor_low"].get<double>(), s.values("anchor_low")[t]) << at;
      ASSERT_EQ(m["invalidation_level"].get<double>(), s.values("invalidation_level")[t]) << at;
      ASSERT_EQ(m["side_state"].get<std::string>(), s.text("side_state")[t]) << at;
    }
  }
}

// The last verdict alone (only the last bar with prices judged) is the last of the per-bar
// verdicts, every field, also when the last bars or a bar inside have no prices.
TEST(BasisSideState, LastVerdictAloneIsTheLastOfAll) {
  const Frame& df = bars("510300");
  auto without_prices = [&](std::vector<std::size_t> rows) {
    Frame f = df;
    for (std::size_t r : rows)
      for (const char* col : {"close", "high", "low"}) f.values(col)[r] = std::nan("");
    return f;
  };
  const std::size_t n = df.rows();
  const Frame tables[] = {df, df.head(300), without_prices({n - 1}), without_prices({n - 3, n - 2, n - 1}),
                          without_prices({n - 2}), without_prices({n - 40})};
  for (const Frame& f : tables) {
    for (const char* mode : {"balanced", "strict", "loose"}) {
      const SideBar a = detail::last_side_bar(f, {mode});
      const SideBar b = analyze_side_states(f, {mode}).back();
      const std::string at = std::to_string(f.rows()) + " " + mode;
      EXPECT_EQ(a.state, b.state) << at;
      EXPECT_EQ(a.right_state, b.right_state) << at;
      EXPECT_EQ(a.bottom_state, b.bottom_state) << at;
      EXPECT_EQ(a.in_right_side, b.in_right_side) << at;
      EXPECT_EQ(a.is_tradeable, b.is_tradeable) << at;
      EXPECT_EQ(a.bars_since_confirmation, b.bars_since_confirmation) << at;
      EXPECT_EQ(a.bars_since_low, b.bars_since_low) << at;
      EXPECT_EQ(a.box_tight, b.box_tight) << at;
      EXPECT_EQ(a.weekly_sync, b.weekly_sync) << at;
      EXPECT_EQ(a.weekly_partial_week_veto, b.weekly_partial_week_veto) << at;
      EXPECT_EQ(a.weekly_gate, b.weekly_gate) << at;
      const double da[] = {a.confidence_score, a.breakout_level, a.anchor_low, a.invalidation_level, a.atr, a.ema20,
                           a.ema60, a.cycle_high, a.cycle_low, a.drawdown, a.box_high, a.box_low, a.volume_ratio,
                           a.weekly_close, a.weekly_ema10};
      const double db[] = {b.confidence_score, b.breakout_level, b.anchor_low, b.invalidation_level, b.atr, b.ema20,
                           b.ema60, b.cycle_high, b.cycle_low, b.drawdown, b.box_high, b.box_low, b.volume_ratio,
                           b.weekly_close, b.weekly_ema10};
      for (std::size_t k = 0; k < std::size(da); ++k)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(da[k]), std::bit_cast<std::uint64_t>(db[k])) << at << " field " << k;
    }
  }
}

TEST(BasisSideState, SideStateMapCarriesItsSubMaps) {
  const Frame& df = bars("510300");
  const Frame cut = df.head(row_of(df, "2024-09-26") + 1);
  const Value m = detect_side_state(cut);
  EXPECT_EQ(m["state"], "RIGHT_CONFIRMED");
  EXPECT_EQ(m["state_cn"], "右侧确认");
  EXPECT_TRUE(m["in_right_side"].get<bool>());
  EXPECT_TRUE(m["is_tradeable"].get<bool>());
  EXPECT_GT(m["right_side"]["breakout_level"].get<double>(), 0.0);
  EXPECT_GT(m["right_side"]["atr"].get<double>(), 0.0);
  EXPECT_EQ(m["right_side"]["bars_since_confirmation"].get<int>(), 0);
  EXPECT_TRUE(m["bottom_tracking"]["state"].is_string());
  EXPECT_GT(m["bottom_tracking"]["anchor_low"].get<double>(), 0.0);
  EXPECT_EQ(m["date"], "2024-09-26");
  // The keys a right-side state map carries agree with detect_right_side_state.
  const Value r = detect_right_side_state(cut);
  for (const char* key : {"in_right_side", "is_tradeable", "confidence_score", "breakout_level", "anchor_low",
                          "invalidation_level", "weekly_sync_state", "weekly_close", "weekly_ema10",
                          "weekly_partial_week_veto", "weekly_reasons"})
    EXPECT_EQ(m[key], r[key]) << key;

  // A weak market withholds tradeability but not the state.
  const Value weak = detect_side_state(cut, {.market_medians = MarketMedians{.drawdown = 0.15, .close_60d_pct = 0.1}});
  EXPECT_EQ(weak["state"], "RIGHT_CONFIRMED");
  EXPECT_FALSE(weak["is_tradeable"].get<bool>());
  EXPECT_TRUE(weak["market"]["weak"].get<bool>());
  const auto mm = MarketMedians::from_value(Value{{"drawdown", 0}, {"close_60d_pct", 0.4}});
  ASSERT_TRUE(mm.has_value());
  EXPECT_FALSE(market_is_weak(*mm));
  EXPECT_FALSE(MarketMedians::from_value(Value(nullptr)).has_value());
  EXPECT_THROW(MarketMedians::from_value(Value("x")), TypeError);

  // The bottom of early 2024, before the February rebound.
  const Value b = detect_side_state(df.head(row_of(df, "2024-02-01") + 1));
  EXPECT_EQ(b["state"], "BOTTOM_BUILDING");
  EXPECT_EQ(b["bottom_tracking"]["state"], "BOTTOM_BUILDING");
  EXPECT_FALSE(b["in_right_side"].get<bool>());
}

TEST(BasisSideState, WeeklyModes) {
  const Frame& df = bars("510300");
  EXPECT_THROW(detect_right_side_state(df, {.weekly_mode = "fast"}), ValueError);
  const Frame balanced = detect_right_side_state_series(df);
  const Frame strict = detect_right_side_state_series(df, {.weekly_mode = "strict"});
  const Frame loose = detect_right_side_state_series(df, {.weekly_mode = "loose"});
  int loose_more = 0;
  for (std::size_t i = 0; i < df.rows(); ++i) {
    // The mode gates tradeability only; states are the same.
    ASSERT_EQ(balanced.text("state")[i], strict.text("state")[i]);
    ASSERT_LE(strict.ints("is_tradeable")[i], balanced.ints("is_tradeable")[i]);
    ASSERT_LE(balanced.ints("is_tradeable")[i], loose.ints("is_tradeable")[i]);
    const bool conflict = balanced.text("weekly_sync_state")[i] == "WEEKLY_CONFLICT";
    if (balanced.ints("in_right_side")[i] && balanced.text("state")[i] != "RIGHT_EXTENDED") {
      ASSERT_EQ(balanced.ints("is_tradeable")[i], conflict ? 0 : 1);
    }
    loose_more += loose.ints("is_tradeable")[i] - balanced.ints("is_tradeable")[i];
  }
  EXPECT_GT(loose_more, 0);
  const Value m = detect_right_side_state(df);
  EXPECT_TRUE(m["weekly_reasons"].is_array());
  EXPECT_GT(m["weekly_ema10"].get<double>(), 0.0);
}

// One missing bar must not poison the rest of the table: with 510300's 2024-08-20 blanked,
// the indicators resume after the gap, and some tens of bars later ATR, states and levels
// are those of the whole table (before, ATR on 2025-06-20 read 0.0562 instead of 0.0325 and
// 43 of the last 240 states differed).
TEST(BasisSideState, OneMissingBarHealsWithinTensOfBars) {
  const Frame& df = bars("510300");
  Frame gap = df;
  const std::size_t g = row_of(df, "2024-08-20");
  for (const auto& name : gap.columns()) gap.values(name)[g] = std::nan("");
  const Frame whole = detect_right_side_state_series(df);
  const Frame holed = detect_right_side_state_series(gap);
  EXPECT_NEAR(holed.values("atr")[row_of(df, "2025-06-20")], whole.values("atr")[row_of(df, "2025-06-20")], 1e-4);
  // The missing bar repeats the verdict of the bar before it.
  EXPECT_EQ(holed.text("state")[g], holed.text("state")[g - 1]);
  // Past the 40-bar box that held the missing bar, every answer is the whole table's.
  for (std::size_t t = g + 41; t < df.rows(); ++t) {
    const std::string at = df.index().label_text(t);
    ASSERT_EQ(holed.text("state")[t], whole.text("state")[t]) << at;
    ASSERT_EQ(holed.text("side_state")[t], whole.text("side_state")[t]) << at;
    ASSERT_EQ(holed.text("bottom_state")[t], whole.text("bottom_state")[t]) << at;
    ASSERT_EQ(holed.ints("is_tradeable")[t], whole.ints("is_tradeable")[t]) << at;
    const double atr = whole.values("atr")[t];
    ASSERT_NEAR(holed.values("atr")[t], atr, 0.01 * atr) << at;
    for (const char* level : {"breakout_level", "anchor_low", "invalidation_level"})
      ASSERT_NEAR(holed.values(level)[t], whole.values(level)[t], 0.05 * atr) << at << " " << level;
    ASSERT_NEAR(holed.values("confidence_score")[t], whole.values("confidence_score")[t], 0.5) << at;
  }
  // The box holds the 40 present bars before each bar, so a base can form right after the gap.
  const std::vector<SideBar> after = analyze_side_states(gap);
  for (std::size_t t = g + 1; t <= g + 40; ++t) ASSERT_GT(after[t].box_high, 0.0) << t;
  // Candle recognisers resume after the gap; the missing bar has no pattern.
  const Frame pw = detect_candle_patterns(df), pg = detect_candle_patterns(gap);
  EXPECT_EQ(pg.text("candle_pattern")[g], "");
  for (std::size_t t = g + 5; t < df.rows(); ++t)
    ASSERT_EQ(pg.text("candle_pattern")[t], pw.text("candle_pattern")[t]) << df.index().label_text(t);
  // The pre-screen's RSI and MACD resume too.
  const Frame cut = df.head(row_of(df, "2024-12-31") + 1), cut_gap = gap.head(cut.rows());
  const Value a = pre_screen_and_scan(cut), b = pre_screen_and_scan(cut_gap);
  EXPECT_NEAR(b["rsi"].get<double>(), a["rsi"].get<double>(), 0.05);
  EXPECT_EQ(b["momentum_score"], a["momentum_score"]);
  EXPECT_EQ(b["trend_score"], a["trend_score"]);
}

// A table that never moves has a box of zero height: no base, so no candidate.
TEST(BasisSideState, FlatTableHasNoSetup) {
  const std::size_t n = 120;
  const std::vector<double> flat(n, 10.0), volume(n, 1000.0);
  const Frame df(Index(testing::dates_from("2023-01-02", n)),
                 {{"open", flat}, {"high", flat}, {"low", flat}, {"close", flat}, {"volume", volume}});
  const Frame s = detect_right_side_state_series(df);
  for (std::size_t t = 60; t < n; ++t) {
    EXPECT_EQ(s.text("state")[t], "NO_SETUP") << t;
    EXPECT_EQ(s.text("side_state")[t], "BASE") << t;
  }
  EXPECT_EQ(detect_side_state(df)["state"], "BASE");
  EXPECT_TRUE(get_recent_bullish_patterns(df, 5, {.enable_confirmation = false, .min_strength = 1}).empty());
}

TEST(BasisSideState, ShortAndMalformedTables) {
  const Frame& df = bars("SPY");
  for (std::size_t n : {0u, 1u, 10u, 59u}) {
    const Frame cut = df.head(n);
    EXPECT_EQ(detect_side_state(cut)["state"], "UNKNOWN") << n;
    EXPECT_EQ(detect_right_side_state(cut)["state"], "NO_SETUP") << n;
    EXPECT_EQ(detect_right_side_state_series(cut).rows(), n);
    if (n < 30) {
      EXPECT_TRUE(get_recent_bullish_patterns(cut).empty());
      EXPECT_TRUE(pre_screen_and_scan(cut).empty());
    }
    EXPECT_EQ(calculate_support_resistance(cut).rows(), n);
  }
  EXPECT_NE(detect_side_state(df.head(60))["state"], "UNKNOWN");
  const Frame no_high = df.select({"open", "low", "close", "volume"});
  EXPECT_THROW(detect_side_state(no_high), KeyError);
  EXPECT_THROW(calculate_support_resistance(no_high), KeyError);
  EXPECT_THROW(calculate_obv(df.select({"close"})), KeyError);
  // Without open and volume the machine still runs.
  EXPECT_NO_THROW(detect_side_state(df.select({"high", "low", "close"})));
}

// ---------------------------------------------------------------------------------------
// Levels and volume
// ---------------------------------------------------------------------------------------
TEST(BasisLevels, SupportBelowResistanceAboveOnRealBars) {
  for (const char* name : {"510300", "SPY", "512480"}) {
    const Frame& df = bars(name);
    const Frame sr = calculate_support_resistance(df);
    const auto& c = df.values("close");
    std::size_t both = 0;
    for (std::size_t i = 0; i < df.rows(); ++i) {
      const double s = sr.values("support")[i], r = sr.values("resistance")[i];
      if (!std::isnan(s)) {
        ASSERT_LT(s, c[i]);
      }
      if (!std::isnan(r)) {
        ASSERT_GT(r, c[i]);
      }
      both += !std::isnan(s) && !std::isnan(r);
    }
    EXPECT_GT(both, df.rows() / 2) << name;
  }
}

// The latest support found from the end is the whole table's latest present support: on every
// prefix of real bars, with missing closes at the end, after a fall under every pivot low (the
// last bars have none, so an earlier bar's counts), and on tables too short for a pivot.
TEST(BasisLevels, LastSupportIsTheTablesLatest) {
  auto latest = [](const Frame& f) {
    const Frame levels = calculate_support_resistance(f);
    const auto sup = levels.values("support");
    const auto it = std::find_if(sup.rbegin(), sup.rend(), [](double x) { return !std::isnan(x); });
    return it == sup.rend() ? std::nan("") : *it;
  };
  auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
  for (const char* name : {"510300", "512480"}) {
    const Frame& df = bars(name);
    for (std::size_t rows = 0; rows <= df.rows(); rows += rows < 40 ? 1 : 37) {
      const Frame f = df.head(rows);
      ASSERT_TRUE(same(detail::last_support(f), latest(f))) << name << " " << rows;
    }
    Frame holed = df;
    for (std::size_t k = 1; k <= 3; ++k) holed.values("close")[df.rows() - k] = std::nan("");
    EXPECT_TRUE(same(detail::last_support(holed), latest(holed))) << name;
    Frame crash = df;  // the last 20 closes under every low there was
    for (std::size_t k = 1; k <= 20; ++k) crash.values("close")[df.rows() - k] = 0.01;
    const Frame crash_levels = calculate_support_resistance(crash);
    EXPECT_TRUE(std::isnan(crash_levels.values("support").back()));
    EXPECT_TRUE(same(detail::last_support(crash), latest(crash))) << name;
    EXPECT_FALSE(std::isnan(detail::last_support(crash))) << name;
  }
  // A pivot low exactly as old as the memory still counts at the last bar, and there it is the
  // higher of two supports (9 from bar 20 over 8 from bar 100); a bar later it has aged out.
  for (const std::size_t rows : {std::size_t{271}, std::size_t{272}}) {
    std::vector<double> flat(rows, 10.0), low = flat;
    low[20] = 9.0;
    low[100] = 8.0;
    const Frame f(Index(testing::dates_from("2023-01-02", rows)), {{"high", flat}, {"low", low}, {"close", flat}});
    const Frame levels = calculate_support_resistance(f);
    EXPECT_EQ(levels.values("support")[270], 9.0);
    EXPECT_EQ(levels.values("support")[rows - 1], rows == 271 ? 9.0 : 8.0);
    EXPECT_EQ(detail::last_support(f), rows == 271 ? 9.0 : 8.0) << rows;
  }
  // The last 37 bars fall under every low; the bar before them reads two pivot lows, 9 from
  // bar 312 and 8 from bar 400. The search reaches back past the bars whose pivots all lie in
  // the last 292 bars, so bar 312's low (its window starts before them) must still count.
  {
    const std::size_t rows = 600;
    std::vector<double> flat(rows, 10.0), low = flat, close = flat;
    low[312] = 9.0;
    low[400] = 8.0;
    for (std::size_t t = 563; t < rows; ++t) close[t] = 0.01;
    const Frame f(Index(testing::dates_from("2022-01-03", rows)), {{"high", flat}, {"low", low}, {"close", close}});
    EXPECT_EQ(latest(f), 9.0);
    EXPECT_EQ(detail::last_support(f), 9.0);
  }
  Frame no_high = bars("510300");
  no_high.drop("high");
  EXPECT_THROW(detail::last_support(no_high), KeyError);
}

TEST(BasisLevels, PivotIsKnownOnlyFiveBarsLater) {
  // A V: down 10 bars, up 10 bars. Bars 10 and 11 share the lowest low (the last close down
  // is the next open); the later one is the pivot, known from bar 16 on.
  std::vector<double> c;
  for (int i = 0; i <= 10; ++i) c.push_back(20.0 - i);
  for (int i = 1; i <= 10; ++i) c.push_back(10.0 + i);
  const Frame df = from_closes(c);
  const Frame sr = calculate_support_resistance(df);
  const double pivot_low = df.values("low")[10];
  ASSERT_EQ(df.values("low")[11], pivot_low);
  for (std::size_t t = 0; t < 16; ++t) EXPECT_TRUE(std::isnan(sr.values("support")[t])) << t;
  for (std::size_t t = 16; t < c.size(); ++t) EXPECT_EQ(sr.values("support")[t], pivot_low) << t;
  // Causal: the answer for a prefix is the same.
  const Frame head = calculate_support_resistance(df.head(17));
  EXPECT_EQ(head.values("support")[16], pivot_low);
}

TEST(BasisLevels, ObvIsTheCumulativeForm) {
  Frame df(Index::range(5), {{"close", {10, 11, 11, 10, 12}}, {"volume", {100, 200, 300, 400, 500}}});
  const Series obv = calculate_obv(df);
  EXPECT_EQ(obv.name(), "obv");
  EXPECT_EQ(obv.to_vector(), (std::vector<double>{100, 300, 300, -100, 400}));
}

TEST(BasisLevels, VolumeStatusTypes) {
  struct Case {
    double rise;  // of the 30 quiet bars before, from 10.0
    double last_close, last_volume;
    const char* type;
  };
  // 30 quiet bars at volume 1000 (rising gently to 11.0, or flat at 10.0), then the bar under
  // test.
  const Case cases[] = {
      {1.0, 11.00, 2000, "放量不涨"}, {1.0, 10.70, 2000, "放量下跌"}, {1.0, 11.30, 2000, "放量上涨"},
      {1.0, 11.60, 3000, "高潮量"},   {1.0, 10.95, 400, "缩量回调"},  {1.0, 11.05, 400, "缩量上涨"},
      {1.0, 11.05, 1000, "正常"},
      // The first close above a flat base on triple volume is the top of the range but no
      // extended run: a breakout, not a climax.
      {0.0, 10.30, 3000, "放量上涨"},
  };
  for (const Case& k : cases) {
    std::vector<double> c, v;
    for (int i = 0; i < 30; ++i) {
      c.push_back(10.0 + k.rise * i / 29.0);
      v.push_back(1000);
    }
    c.push_back(k.last_close);
    v.push_back(k.last_volume);
    const Value m = detect_volume_status(from_closes(c, v));
    EXPECT_EQ(m["vr_type"], k.type) << k.rise << " " << k.last_close << " " << k.last_volume << " " << m.dump();
  }
  EXPECT_EQ(detect_volume_status(from_closes({10.0}))["vr_type"], "数据不足");
  // Real bars: triple volume on the breakout out of the 2023 summer base is a rise; triple
  // volume on the third day of the September 2024 surge, far above EMA20, is a climax.
  const Frame& df = bars("510300");
  EXPECT_EQ(detect_volume_status(df.head(row_of(df, "2023-07-28") + 1))["vr_type"], "放量上涨");
  EXPECT_EQ(detect_volume_status(df.head(row_of(df, "2024-09-26") + 1))["vr_type"], "高潮量");
}

TEST(BasisLevels, SafeEmaFillsTheWarmUp) {
  std::vector<double> x;
  for (int i = 0; i < 30; ++i) x.push_back(10.0 + std::sin(i * 0.7));
  const std::vector<double> e = _safe_ema(x, 10);
  // Warm-up: the recursive average from the first value; then the SMA-seeded EMA.
  double rec = x[0];
  for (int i = 0; i < 9; ++i) {
    if (i > 0) rec = (2.0 / 11.0) * x[i] + (9.0 / 11.0) * rec;
    EXPECT_NEAR(e[i], rec, 1e-12) << i;
  }
  double seed = 0;
  for (int i = 0; i < 10; ++i) seed += x[i] / 10.0;
  EXPECT_NEAR(e[9], seed, 1e-12);
  EXPECT_NEAR(e[10], (2.0 / 11.0) * x[10] + (9.0 / 11.0) * seed, 1e-12);
  // Period 1 is the input, carried over a gap.
  const double nan = std::nan("");
  EXPECT_EQ(_safe_ema(std::vector<double>{1, 2, nan, 4}, 1)[2], 2.0);
  EXPECT_THROW(_safe_ema(x, 0), ValueError);
  const Series s(x, "close");
  EXPECT_EQ(_safe_ema(s, 10).to_vector(), e);
}

// ---------------------------------------------------------------------------------------
// Candles, reversal, formations
// ---------------------------------------------------------------------------------------
TEST(BasisPatterns, CandleCatalogue) {
  std::set<std::string> bear, bull;
  for (CandlePattern p : CandlePattern::get_bearish_patterns()) bear.insert(std::string(p.value()));
  for (CandlePattern p : CandlePattern::get_bullish_patterns()) bull.insert(std::string(p.value()));
  EXPECT_EQ(bear.size(), CandlePattern::get_bearish_patterns().size());
  for (const auto& b : bear) EXPECT_EQ(bull.count(b), 0u) << b;
  EXPECT_TRUE(bear.count("BEARISH_ENGULFING"));
  EXPECT_EQ(CandlePattern::parse("HAMMER"), CandlePattern::HAMMER);
  EXPECT_THROW(CandlePattern::parse("nope"), ValueError);
}

TEST(BasisPatterns, EngulfingOnThreeRows) {
  // A small green bar swallowed by a big red one.
  Frame rows(Index::range(3), {{"open", {10.0, 10.1, 10.6}},
                               {"high", {10.2, 10.6, 10.7}},
                               {"low", {9.9, 10.05, 9.9}},
                               {"close", {10.1, 10.5, 10.0}}});
  const Frame out = detect_candle_patterns(rows);
  ASSERT_TRUE(out.has_column("candle_pattern"));
  EXPECT_EQ(out.text("candle_pattern").back(), "BEARISH_ENGULFING");
  EXPECT_EQ(out.ints("candle_signal").back(), -100);
  EXPECT_EQ(out.text("candle_pattern").front(), "");
  // The bullish mirror.
  Frame up(Index::range(3), {{"open", {10.0, 10.5, 9.9}},
                             {"high", {10.2, 10.55, 10.7}},
                             {"low", {9.9, 10.0, 9.85}},
                             {"close", {10.1, 10.1, 10.6}}});
  const Frame patterns = detect_candle_patterns(up);
  EXPECT_EQ(patterns.text("candle_pattern").back(), "BULLISH_ENGULFING");
}

TEST(BasisPatterns, BearishReversalConfirmation) {
  // A steady climb, then a bar that shoots up and closes back under its open and the EMA10
  // on heavy volume.
  std::vector<double> c, v;
  for (int i = 0; i < 40; ++i) {
    c.push_back(10.0 + 0.05 * i);
    v.push_back(1000);
  }
  Frame df = from_closes(c, v);
  const std::span<double> o = df.values("open");
  const std::span<double> h = df.values("high");
  const std::span<double> l = df.values("low");
  const std::span<double> cl = df.values("close");
  const std::span<double> vol = df.values("volume");
  const std::size_t t = 39;
  o[t] = cl[t - 1];
  h[t] = cl[t - 1] * 1.04;
  cl[t] = cl[t - 1] * 0.975;
  l[t] = cl[t] * 0.998;
  vol[t] = 2500;
  const Value m = PatternConfirmation::confirm_bearish_reversal(df, static_cast<std::ptrdiff_t>(t));
  EXPECT_TRUE(m["confirmed"].get<bool>()) << m.dump();
  std::vector<std::string> sig = m["signals"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(sig.begin(), sig.end(), "放量阴线"), sig.end());
  EXPECT_NE(std::find(sig.begin(), sig.end(), "跌破EMA10"), sig.end());
  // The bar before (the healthy climb) confirms nothing; only rows up to it are used.
  const Value calm = PatternConfirmation::confirm_bearish_reversal(df, 38);
  EXPECT_FALSE(calm["confirmed"].get<bool>());
  EXPECT_EQ(calm["position"].get<int>(), 38);
  EXPECT_EQ(PatternConfirmation::confirm_bearish_reversal(df, -1)["position"].get<int>(), 39);
  EXPECT_THROW(PatternConfirmation::confirm_bearish_reversal(df, 40), IndexError);
}

std::vector<std::string> pattern_names(const Value& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["pattern"].get<std::string>());
  return out;
}

TEST(BasisPatterns, ChartFormations) {
  EXPECT_EQ(to_string(ChartFormation::SYMMETRICAL_TRIANGLE), "SYMMETRICAL_TRIANGLE");
  EXPECT_EQ(parse_chart_formation("DOUBLE_BOTTOM"), ChartFormation::DOUBLE_BOTTOM);
  EXPECT_THROW(parse_chart_formation("x"), ValueError);

  // Double bottom: fall to 10, rally to 11, fall to 10.1, break above 11 on volume.
  std::vector<double> c, v;
  auto walk = [&](double to, int steps, double vol = 1000) {
    const double from = c.empty() ? to : c.back();
    for (int i = 1; i <= steps; ++i) {
      c.push_back(from + (to - from) * i / steps);
      v.push_back(vol);
    }
  };
  walk(12.0, 1);
  walk(12.0, 10);
  walk(10.0, 12);
  walk(11.0, 10);
  walk(10.1, 10);
  walk(10.95, 8);
  walk(11.3, 1, 2500);
  const Value dbl = get_recent_bullish_patterns(from_closes(c, v), 5);
  const auto names = pattern_names(dbl);
  ASSERT_FALSE(names.empty());
  EXPECT_NE(std::find(names.begin(), names.end(), "DOUBLE_BOTTOM"), names.end()) << dbl.dump();
  for (const auto& e : dbl) {
    EXPECT_TRUE(e["confirmed"].get<bool>());
    EXPECT_GE(e["strength"].get<int>(), 2);
    EXPECT_LE(e["strength"].get<int>(), 5);
    EXPECT_EQ(e["bars_ago"].get<int>(), 0);
  }
  // Strengths never rise down the list.
  for (std::size_t i = 1; i < dbl.size(); ++i)
    EXPECT_GE(dbl[i - 1]["strength"].get<int>(), dbl[i]["strength"].get<int>());
  EXPECT_TRUE(get_recent_bullish_patterns(from_closes(c, v), 5, {.min_strength = 6}).empty());

  // Symmetrical triangle: swings narrowing around 10, then a close above the upper line.
  c.clear();
  v.clear();
  walk(10.0, 1);
  walk(10.0, 10);
  for (double amp : {1.2, 0.9, 0.6, 0.35}) {
    walk(10.0 + amp, 6);
    walk(10.0 - amp * 0.9, 6);
  }
  walk(10.1, 3);
  walk(10.9, 1, 2500);
  const Value tri = get_recent_bullish_patterns(from_closes(c, v), 3);
  const auto tnames = pattern_names(tri);
  EXPECT_NE(std::find(tnames.begin(), tnames.end(), "SYMMETRICAL_TRIANGLE"), tnames.end()) << tri.dump();

  // Range breakout: a flat 60-bar box at 10 +- 0.2, then a close at 10.6; without volume
  // it is unconfirmed until a later bar holds above the level.
  c.clear();
  v.clear();
  for (int i = 0; i < 60; ++i) {
    c.push_back(10.0 + 0.2 * std::sin(i * 0.9));
    v.push_back(1000);
  }
  c.push_back(10.6);
  v.push_back(1000);
  const Frame box = from_closes(c, v);
  EXPECT_TRUE(get_recent_bullish_patterns(box, 3, {.min_strength = 1}).empty());
  const auto open_list = pattern_names(get_recent_bullish_patterns(box, 3, {.enable_confirmation = false, .min_strength = 1}));
  EXPECT_NE(std::find(open_list.begin(), open_list.end(), "RANGE_BREAKOUT"), open_list.end());
  c.push_back(10.7);
  v.push_back(1000);
  const auto held = pattern_names(get_recent_bullish_patterns(from_closes(c, v), 3, {.min_strength = 1}));
  EXPECT_NE(std::find(held.begin(), held.end(), "RANGE_BREAKOUT"), held.end());
}

// ---------------------------------------------------------------------------------------
// Pre-screen and market context
// ---------------------------------------------------------------------------------------
// A slide of 79 bars (20.0 down by 0.1 a bar) and a bounce to 12.7 on the last bar, volume
// 1000 with 1500 on the last five bars; the benchmark is flat at 100 to the item's 60th bar,
// falls evenly to 85 on the item's last bar and then rallies on past it. Every component is
// worked out by hand below.
TEST(BasisScreen, PreScreenScoreOnChosenInputs) {
  const std::size_t n = 80;
  std::vector<double> c(n), v(n, 1000.0);
  for (std::size_t i = 0; i < n; ++i) c[i] = 20.0 - 0.1 * static_cast<double>(i);
  c[n - 1] = 12.7;
  for (std::size_t i = n - 5; i < n; ++i) v[i] = 1500.0;
  const Frame df = from_closes(c, v);
  std::vector<double> bc(n + 30, 100.0);
  for (std::size_t i = 60; i < n; ++i) bc[i] = 100.0 - 15.0 * static_cast<double>(i - 59) / 20.0;
  for (std::size_t i = n; i < bc.size(); ++i) bc[i] = 85.0 + 2.0 * static_cast<double>(i - n + 1);
  const Frame bench = from_closes(bc);

  const Value m = pre_screen_and_scan(
      df, {.symbol = "X", .min_score = -10.0, .market_context_df = std::make_shared<const Frame>(bench)});
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m["side_state"], "DECLINING");
  // Trend: close under EMA20 (-4) and EMA60 (-3), EMA20 under EMA60 (-3), EMA20 falling (0).
  EXPECT_EQ(m["trend_score"].get<double>(), -10.0);
  // Momentum: Wilder's RSI after 13 losses of 0.1 and a gain of 0.5 in the last 14 changes
  // is 100 x (0.5/14) / (0.5/14 + 1.3/14) = 27.78, under 30 (-5); the bounce lifts the MACD
  // line above its signal (+8) and the histogram above its last value (+7).
  EXPECT_NEAR(m["rsi"].get<double>(), 27.78, 0.005);
  EXPECT_EQ(m["momentum_score"].get<double>(), 10.0);
  // Volume: 5-bar mean 1500 against the 20-bar mean 1125: (1500/1125 - 0.6) x 20.
  const double volume = (1500.0 / 1125.0 - 0.6) * 20.0;
  EXPECT_NEAR(m["volume_score"].get<double>(), volume, 0.005);
  // Position, outside a right side 25 x (1 - p) in the 60-bar range: the highest high is bar
  // 20's (open 18.1 x 1.005), the lowest low 12.2 x 0.995.
  const double hi = 18.1 * 1.005, lo = 12.2 * 0.995;
  const double position = 25.0 * (1.0 - (12.7 - lo) / (hi - lo));
  EXPECT_NEAR(m["position_score"].get<double>(), position, 0.005);
  // Relative: 12.7 / 14.1 - 1 against the benchmark's 85 / 100 - 1 between the same dates,
  // in percent points; the rally after the item's last bar does not count.
  const double relative = (12.7 / 14.1 - 0.85) * 100.0;
  EXPECT_NEAR(m["relative_score"].get<double>(), relative, 0.005);
  const double points = -10.0 + 10.0 + volume + position + relative;
  EXPECT_NEAR(m["total_points"].get<double>(), points, 0.005);
  EXPECT_NEAR(m["total_score"].get<double>(), (points - 40.0) / 7.0, 0.005);
  EXPECT_EQ(m["date"], df.index().label_text(n - 1));

  // The benchmark cut at the item's last date scores the same.
  const Frame bench_cut = bench.head(n);
  EXPECT_EQ(pre_screen_and_scan(df, {.market_context_df = std::make_shared<const Frame>(bench)}),
            pre_screen_and_scan(df, {.market_context_df = std::make_shared<const Frame>(bench_cut)}));
  // Without the benchmark, or with one that lacks either date of the return, the relative
  // part is neutral.
  auto without_row = [&](std::size_t drop) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < bench.rows(); ++i)
      if (i != drop) rows.push_back(i);
    return bench.take(rows);
  };
  const Frame no_last = without_row(n - 1), no_first = without_row(n - 21);
  const Frame by_row(Index::range(bc.size()), {{"close", bc}});
  const auto shared = [](const Frame& f) { return std::make_shared<const Frame>(f); };
  for (const std::shared_ptr<const Frame>& b : {std::shared_ptr<const Frame>(), shared(no_last), shared(no_first),
                                                  shared(by_row)}) {
    const Value r = pre_screen_and_scan(df, {.market_context_df = b});
    EXPECT_EQ(r["relative_score"].get<double>(), 0.0);
    EXPECT_NEAR(r["total_points"].get<double>(), points - relative, 0.005);
  }
}

TEST(BasisScreen, PreScreenBenchmarkReadOnTheItemsDates) {
  // The radar hands one market table to every item: 510300 cut at 2022-04-26 against the
  // whole CSI 300 table scores as against the table cut at that date.
  const Frame& etf = bars("510300");
  const Frame item = etf.head(row_of(etf, "2022-04-26") + 1);
  const Frame index = Frame::read_csv(testing::source_path("data/sample/bars/sh.000300.csv"));
  const Frame index_cut = index.head(row_of(index, "2022-04-26") + 1);
  ASSERT_GT(index.rows(), index_cut.rows());
  const Value whole = pre_screen_and_scan(item, {.market_context_df = std::make_shared<const Frame>(index)});
  const Value cut = pre_screen_and_scan(item, {.market_context_df = std::make_shared<const Frame>(index_cut)});
  EXPECT_EQ(whole, cut);
  // Both returns run from the item's bar 20 bars back (2022-03-25) to 2022-04-26.
  const std::size_t t1 = item.rows() - 1, t0 = t1 - 20;
  ASSERT_EQ(item.index().label_text(t0), "2022-03-25");
  const double own = item.values("close")[t1] / item.values("close")[t0];
  const double mkt = index.values("close")[row_of(index, "2022-04-26")] / index.values("close")[row_of(index, "2022-03-25")];
  EXPECT_NEAR(whole["relative_score"].get<double>(), std::clamp((own - mkt) * 100.0, -10.0, 10.0), 0.005);
  // An item past the benchmark's end has no benchmark dates: neutral.
  const Value vs_spy = pre_screen_and_scan(etf, {.market_context_df = std::make_shared<const Frame>(bars("SPY"))});
  EXPECT_EQ(vs_spy["relative_score"].get<double>(), 0.0);
}

TEST(BasisScreen, PreScreenOnRealBars) {
  const Frame& df = bars("510300");
  const Frame cut = df.head(row_of(df, "2024-10-08") + 1);
  const Value m = pre_screen_and_scan(cut, {.symbol = "510300", .min_score = -10.0});
  ASSERT_FALSE(m.empty());
  const double total = m["total_score"].get<double>();
  // The score is on the engines' scale (confidence / 10, compared with 2.0 .. 6.0): this
  // rally after a confirmed breakout clears the breakout engine's 2.5.
  EXPECT_GE(total, 2.5);
  EXPECT_LE(total, 10.0);
  EXPECT_EQ(m["symbol"], "510300");
  EXPECT_EQ(m["relative_score"].get<double>(), 0.0);
  // A strong rally after a breakout outscores the early-2024 slide.
  const Value slide = pre_screen_and_scan(df.head(row_of(df, "2024-02-02") + 1));
  EXPECT_GT(total, slide["total_score"].get<double>());
  // A high bar empties the result.
  EXPECT_TRUE(pre_screen_and_scan(cut, {.min_score = 1000.0}).empty());
  EXPECT_TRUE(pre_screen_and_scan(cut, {.min_score = total + 0.01}).empty());
  EXPECT_FALSE(pre_screen_and_scan(cut, {.min_score = total}).empty());
  // The radar's floor of -10 keeps every scored bar; scores spread over the scale.
  double lo = 10.0, hi = -10.0;
  for (std::size_t t = 30; t < df.rows(); t += 7) {
    const Value p = pre_screen_and_scan(df.head(t + 1), {.min_score = -10.0});
    ASSERT_FALSE(p.empty()) << t;
    const double x = p["total_score"].get<double>();
    ASSERT_GE(x, -10.0);
    ASSERT_LE(x, 10.0);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  EXPECT_LT(lo, 0.0);
  EXPECT_GT(hi, 6.0);
  EXPECT_THROW(pre_screen_and_scan(cut, {.mode = "fast"}), ValueError);
}

TEST(BasisScreen, MarketContext) {
  EXPECT_EQ(market_index_name_for_symbol("510300"), "HS300");
  EXPECT_EQ(market_index_name_for_symbol("sz159915"), "HS300");
  EXPECT_EQ(market_index_name_for_symbol("SPY"), "SPY");
  EXPECT_EQ(market_index_name_for_symbol(""), "");
  EXPECT_EQ(market_index_name_for_symbol("??"), "");

  auto provider = std::make_shared<qfeed::InMemoryProvider>();
  qfeed::Bars b;
  const Frame& src = bars("510300");
  for (std::size_t i = 0; i < 30; ++i) {
    b.dates.push_back(src.index().timestamp(i));
    b.open.push_back(src.values("open")[i]);
    b.high.push_back(src.values("high")[i]);
    b.low.push_back(src.values("low")[i]);
    b.close.push_back(src.values("close")[i]);
    b.volume.push_back(src.values("volume")[i]);
  }
  provider->add_bars("sh.000300", b);
  qfeed::ScopedProvider scope(provider);
  const Frame got = fetch_market_context_df("HS300", "2019-01-03", "2019-01-10");
  ASSERT_GT(got.rows(), 0u);
  EXPECT_EQ(got.index().label_text(0), "2019-01-03");
  EXPECT_EQ(got.index().label_text(got.rows() - 1), "2019-01-10");
  EXPECT_TRUE(fetch_market_context_df("HS300", "2030-01-01", "2030-02-01").empty());
}

// ---------------------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------------------
std::string numbers_text(std::span<const double> values) {
  std::string s;
  for (double v : values) s += std::to_string(v) + ",";
  return s;
}

// Every operation that reads dated bars answers for the bars in order or refuses them: a
// table newest first, shuffled, with a date given twice or without one is a ValueError; a gap
// of days is no fault.
TEST(BasisDates, EveryOperationTakesBarsInOrderOnly) {
  const Frame item = bars("510300").tail(160);
  const auto bench = std::make_shared<const Frame>(bars("512480").tail(160));
  const struct {
    const char* what;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"analyze_side_states",
       [](const Frame& t) {
         const std::vector<SideBar> all = analyze_side_states(t);
         return std::string(to_string(all.back().state)) + std::to_string(all.back().confidence_score);
       }},
      {"detect_right_side_state", [](const Frame& t) { return detect_right_side_state(t).dump(); }},
      {"detect_right_side_state_series", [](const Frame& t) { return detect_right_side_state_series(t).to_csv(); }},
      {"detect_side_state", [](const Frame& t) { return detect_side_state(t).dump(); }},
      {"calculate_support_resistance", [](const Frame& t) { return calculate_support_resistance(t).to_csv(); }},
      {"calculate_obv", [](const Frame& t) { const Series obv = calculate_obv(t);
         return numbers_text(obv.span()); }},
      // A dated series alike: the average reads its values by position, oldest first.
      {"_safe_ema", [](const Frame& t) { const Series ema = _safe_ema(t["close"], 20);
         return numbers_text(ema.span()); }},
      {"detect_volume_status", [](const Frame& t) { return detect_volume_status(t).dump(); }},
      {"detect_candle_patterns", [](const Frame& t) { return detect_candle_patterns(t).to_csv(); }},
      {"confirm_bearish_reversal",
       [](const Frame& t) { return PatternConfirmation::confirm_bearish_reversal(t, -1).dump(); }},
      {"get_recent_bullish_patterns",
       [](const Frame& t) {
         return get_recent_bullish_patterns(t, 60, {.enable_confirmation = false, .min_strength = 1}).dump();
       }},
      {"pre_screen_and_scan",
       [&](const Frame& t) { return pre_screen_and_scan(t, {.symbol = "510300", .market_context_df = bench}).dump(); }},
      // The benchmark is read by date: it takes the same rule.
      {"pre_screen_and_scan's benchmark",
       [&](const Frame& t) {
         return pre_screen_and_scan(item, {.symbol = "510300", .market_context_df = std::make_shared<const Frame>(t)})
             .dump();
       }},
  };
  for (const auto& op : operations) {
    const bool of_benchmark = std::string(op.what).find("benchmark") != std::string::npos;
    testing::expect_date_rule(op.what, of_benchmark ? *bench : item, op.answer);
  }
  // The message names the table and the rows; the benchmark is named as such.
  const Frame reversed = item.take(std::vector<std::size_t>{2, 1, 0});
  try {
    detect_side_state(reversed);
    ADD_FAILURE() << "reversed bars accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bars: dates must ascend, but row 1 (" + item.index().label_text(1) +
                                         ") comes after row 0 (" + item.index().label_text(2) + ")");
  }
  try {
    const Frame repeated = bench->take(std::vector<std::size_t>{0, 0, 1});
    pre_screen_and_scan(item, {.market_context_df = std::make_shared<const Frame>(repeated)});
    ADD_FAILURE() << "a repeated benchmark date accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("benchmark: the date ", 0), 0u) << e.what();
  }
  // Row numbers carry no dates to misread.
  Frame by_row = item;
  by_row.set_index(Index::range(item.rows()));
  EXPECT_NO_THROW(detect_side_state(by_row));
  // The steps behind the checks answer as the checked operations do.
  SideBar last;
  EXPECT_EQ(detail::detect_side_state(item, {}, last), detect_side_state(item));
  EXPECT_EQ(detail::pre_screen_and_scan(item, {.market_context_df = bench}),
            pre_screen_and_scan(item, {.market_context_df = bench}));
}

}  // namespace
}  // namespace velora::_basis
