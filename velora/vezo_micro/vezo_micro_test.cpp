/*
 * Unit tests for the vezo_micro scoring module, checked with GoogleTest against reference
 * computations written out in full here. Small helpers build weekday-indexed frames, seeded
 * random-walk bars with optional gaps, and cell-by-cell versions of the percentile, hybrid rank,
 * EMA bias and RSI. expect_tables_near then compares the module's output with these at a stated
 * tolerance. The first namespace block covers rank normalisation and each factor. The second
 * covers weight resolution, score fusion with its priors, single-symbol scores, the last-value
 * shortcut, and the rule that every table an operation reads must carry ascending, unrepeated
 * dates.
 */
#include "velora/vezo_micro.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/ta.hpp"
#include "velora/vezo_micro/internal.hpp"

namespace velora::vezo_micro {
namespace {

using Values = std::vector<double>;
using Columns = std::vector<std::pair<std::string, Values>>;

// Builds a frame indexed by consecutive weekdays from a fixed start, one per value of the first
// column; an empty column list gives zero rows. Every other column is expected to have the first
// column's length.
Frame table(Columns columns) {
  const std::size_t n = columns.empty() ? 0 : columns.front().second.size();
  return Frame(Index(testing::weekdays_from("2024-01-01", n)), std::move(columns));
}

// Percentile of v among the present values of xs: (below + (equal + 1) / 2) / present.
double percentile(const Values& xs, double v) {
  // Midrank of v: the count below plus the average position (equal + 1) / 2 of the tied block,
  // over the present count. For xs = {1, 1, 1} and v = 1: below 0, equal 3, (0 + 2) / 3 = 2/3. NaN
  // entries are skipped in both the count and the comparisons.
  double below = 0, equal = 0, n = 0;
  for (double x : xs) {
    if (std::isnan(x)) continue;
    ++n;
    below += x < v;
    equal += x == v;
  }
  return (below + (equal + 1.0) / 2.0) / n;
}

// The hybrid rank written cell by cell from its definition, for comparison.
Frame hybrid_by_definition(const Frame& df, std::size_t window, double ts_weight, int min_history = 20) {
  const long rows = static_cast<long>(df.rows());
  // With 30 rows needed is min(20, max(5, 7)) = 7; with 200 rows it is min(20, 50) = 20, so short
  // tables ask for less own history.
  const long needed = std::min<long>(min_history, std::max<long>(5, rows / 4));
  Frame out(df.index());
  const auto codes = df.columns();
  for (const auto& code : codes) {
    const std::span<const double> x = df.values(code);
    Values col(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      Values row;
      for (const auto& c : codes) row.push_back(df.values(c)[i]);
      // The cross-sectional rank of the cell within its row across all codes; NaN when the cell
      // itself is missing.
      const double cs = std::isnan(x[i]) ? kNaN : percentile(row, x[i]);
      // win holds the values that window_present returns for row i; its size decides whether
      // enough own history exists.
      const Values win = testing::window_present(x, i, window);
      const double ts =
          std::isnan(x[i]) || static_cast<long>(win.size()) < needed ? kNaN : percentile(win, x[i]);
      // With one code a row rank says nothing, so only the own-history rank counts, and 0.5 stands
      // in when it is absent.
      if (codes.size() == 1) {
        col[i] = std::isnan(ts) ? 0.5 : ts;
        continue;
      }
      // A missing row rank becomes 0.5 and a missing own rank takes the row rank. A cell alone in
      // its row (row rank 1.0) without enough history therefore scores 1.0 at any weight.
      const double csf = std::isnan(cs) ? 0.5 : cs;
      const double tsf = std::isnan(ts) ? csf : ts;
      col[i] = std::clamp(ts_weight * tsf + (1.0 - ts_weight) * csf, 0.0, 1.0);
    }
    out.set(code, std::move(col));
  }
  return out;
}

// Columns and row counts are asserted first so the loops cannot index past a shorter table. An
// expected NaN demands NaN, and a tolerance of 0.0 demands exact equality.
void expect_tables_near(const Frame& got, const Frame& want, double tol, const std::string& what) {
  ASSERT_EQ(got.columns(), want.columns()) << what;
  ASSERT_EQ(got.rows(), want.rows()) << what;
  for (const auto& code : want.columns())
    for (std::size_t i = 0; i < want.rows(); ++i) {
      const double g = got.values(code)[i], w = want.values(code)[i];
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << what << " " << code << " row " << i;
      } else {
        EXPECT_NEAR(g, w, tol) << what << " " << code << " row " << i;
      }
    }
}

// A random walk of bars for `codes`, with some gaps when `gaps`.
struct Bars {
  // Five frames over the same codes and weekday index.
  Frame open, high, low, close, volume;
};
// Same seed, same tables. Prices start between 10 and 15 and move by a log step with standard
// deviation 0.015, and each open sits a third of such a step from the previous close. High and low
// reach up to 1 % beyond the body, and volume lies between 0.5 and 1.5 million. The gap draw
// happens only when gaps is set, so one seed yields different paths with and without gaps.
Bars random_bars(const std::vector<std::string>& codes, std::size_t n, unsigned seed, bool gaps = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 0.015);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Columns o, h, l, c, v;
  for (const auto& code : codes) {
    Values oo(n), hh(n), ll(n), cc(n), vv(n);
    double price = 10.0 + 5.0 * unit(rng);
    for (std::size_t i = 0; i < n; ++i) {
      const double open = price * (1.0 + step(rng) / 3.0);
      price *= std::exp(step(rng));
      oo[i] = open;
      cc[i] = price;
      hh[i] = std::max(open, price) * (1.0 + 0.01 * unit(rng));
      ll[i] = std::min(open, price) * (1.0 - 0.01 * unit(rng));
      vv[i] = 1e6 * (0.5 + unit(rng));
      // About one bar in twenty is blanked in all five tables at once, so a missing day is missing
      // everywhere.
      if (gaps && unit(rng) < 0.05) oo[i] = hh[i] = ll[i] = cc[i] = vv[i] = kNaN;
    }
    o.emplace_back(code, oo);
    h.emplace_back(code, hh);
    l.emplace_back(code, ll);
    c.emplace_back(code, cc);
    v.emplace_back(code, vv);
  }
  return {table(o), table(h), table(l), table(c), table(v)};
}

// ---- normalisation ---------------------------------------------------------------------------

TEST(VezoRanks, RowPercentilesShareTiesAndKeepGaps) {
  // Row 0 ties all three codes, row 1 holds distinct values, row 2 one present value and row 3
  // none.
  const Frame df = table({{"A", {1.0, 5.0, kNaN, kNaN}}, {"B", {1.0, 7.0, 3.0, kNaN}}, {"C", {1.0, 6.0, kNaN, kNaN}}});
  const Frame r = _rank_normalize(df);
  // Three ties: below 0, equal 3, (0 + 2) / 3 = 2/3 for each.
  for (const char* code : {"A", "B", "C"}) EXPECT_DOUBLE_EQ(r.values(code)[0], 2.0 / 3.0) << code;
  // Row 1 is 5, 7, 6. A has nothing below it, so (0 + 1) / 3 = 1/3; B has two values below, so (2
  // + 1) / 3 = 1.
  EXPECT_DOUBLE_EQ(r.values("A")[1], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.values("B")[1], 1.0);
  EXPECT_DOUBLE_EQ(r.values("B")[2], 1.0);  // alone in its row
  EXPECT_TRUE(std::isnan(r.values("A")[2]));
  for (const char* code : {"A", "B", "C"}) EXPECT_TRUE(std::isnan(r.values(code)[3])) << code;
  // The hybrid rank gives every cell of the empty row the neutral 0.5.
  const Frame h = _hybrid_rank(df);
  for (const char* code : {"A", "B", "C"}) EXPECT_EQ(h.values(code)[3], 0.5) << code;
}

TEST(VezoRanks, TablesOutOfOrderAreRefusedRowNumbersPass) {
  // The own-history part ranks each row against the rows before it: newest first, a rising
  // code would rank as a falling one without a word. The row ranks take the module's tables
  // alike.
  const Frame close = random_bars({"A", "B", "C"}, 30, 7).close;
  // Row indices from last to first, so the dates of the taken table descend.
  std::vector<std::size_t> newest_first(close.rows());
  for (std::size_t i = 0; i < newest_first.size(); ++i) newest_first[i] = close.rows() - 1 - i;
  const Frame reversed = close.take(newest_first);
  // Taking row 2 twice puts the same date on two rows.
  const Frame repeated = close.take(std::vector<std::size_t>{0, 1, 2, 2, 3});
  // Returns the ValueError text, or a sentinel when the call returns normally; any other exception
  // type escapes and fails the test.
  const auto error_of = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "no ValueError";
  };
  const std::string reversed_text = ": dates must ascend, but row 1 (2024-02-08) comes after row 0 (2024-02-09)";
  const std::string repeated_text = ": the date 2024-01-03 is repeated (rows 2 and 3); a day has one bar";
  // Each message is prefixed with the name of the offending table argument, series_df or df.
  EXPECT_EQ(error_of([&] { (void)_hybrid_rank(reversed, 10); }), "series_df" + reversed_text);
  EXPECT_EQ(error_of([&] { (void)_hybrid_rank(repeated, 10); }), "series_df" + repeated_text);
  EXPECT_EQ(error_of([&] { (void)_rank_normalize(reversed); }), "df" + reversed_text);
  EXPECT_EQ(error_of([&] { (void)_rank_normalize(repeated); }), "df" + repeated_text);
  // Row numbers carry no dates: read as given.
  Frame numbered = close;
  // Swaps the dates for a plain row-number index; the result must match the dated table's exactly.
  numbered.set_index(Index::range(close.rows()));
  expect_tables_near(_hybrid_rank(numbered, 10), _hybrid_rank(close, 10), 0.0, "row numbers");
}

TEST(VezoRanks, OneCodeOfThirtyRowsNeedsSevenValues) {
  // 30 rows: min(20, max(5, 7)) = 7 values before an own-history percentile exists.
  Values rising(30), wavy(30);
  for (std::size_t i = 0; i < 30; ++i) {
    rising[i] = static_cast<double>(i);
    wavy[i] = std::sin(static_cast<double>(i) * 1.7) + (i % 4 == 0 ? 0.5 : 0.0);
  }
  // Single rising code. Rows 0 to 5 have fewer than 7 values, so the own rank is absent and the
  // cell is 0.5. From row 6 the newest value is the highest of its i + 1 values: (i + 1) / (i + 1)
  // = 1.0.
  const Frame up = _hybrid_rank(table({{"X", rising}}));
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(up.values("X")[i], i < 6 ? 0.5 : 1.0) << i;
  const Frame w = _hybrid_rank(table({{"X", wavy}}));
  for (std::size_t i = 0; i < 30; ++i) {
    // All 30 rows fall inside the default window, so the reference history is every value up to
    // row i.
    const Values so_far(wavy.begin(), wavy.begin() + static_cast<long>(i) + 1);
    EXPECT_DOUBLE_EQ(w.values("X")[i], i < 6 ? 0.5 : percentile(so_far, wavy[i])) << i;
  }
  // A window of 250.7 reaches the caller's code as 250 (the options are integers); a window
  // shorter than the values needed is the facility's error.
  EXPECT_THROW((void)_hybrid_rank(table({{"X", rising}}), 5), ValueError);
}

TEST(VezoRanks, LateCodeRanksNeutralWhileAbsentAndAloneTakesTheWholeRow) {
  // A is present throughout; B only from row 100.
  Values a(200), b(200);
  for (std::size_t i = 0; i < 200; ++i) {
    a[i] = std::cos(static_cast<double>(i) * 0.3) * static_cast<double>(i % 7);
    b[i] = i < 100 ? kNaN : std::sin(static_cast<double>(i));
  }
  const Frame df = table({{"A", a}, {"B", b}});
  const Frame h = _hybrid_rank(df);
  for (std::size_t i = 0; i < 100; ++i) {
    // While B is missing it has neither rank, so both fall back and the cell is 0.5.
    EXPECT_EQ(h.values("B")[i], 0.5) << i;
    const Values so_far(a.begin(), a.begin() + static_cast<long>(i) + 1);
    // A is alone in its row, so its row rank is (0 + 1) / 1 = 1.0. With 200 rows needed is 20, so
    // before row 19 the own rank falls back to 1.0; afterwards the cell is 0.75 × own + 0.25 ×
    // 1.0.
    const double want = i < 19 ? 1.0 : 0.75 * percentile(so_far, a[i]) + 0.25;
    EXPECT_NEAR(h.values("A")[i], want, 1e-12) << i;
  }
  // Matching the reference at window 250 and weight 0.75 shows the defaults the test expects
  // _hybrid_rank to use.
  expect_tables_near(h, hybrid_by_definition(df, 250, 0.75), 1e-12, "late code");
}

TEST(VezoRanks, HybridMatchesItsDefinitionOnGappyTables) {
  const Bars bars = random_bars({"A", "B", "C", "D"}, 90, 7, true);
  // Weight 1.0 keeps only the own-history rank (or the row rank where that is missing); 0.0 keeps
  // only the row rank.
  for (double ts_weight : {0.75, 1.0, 0.0}) {
    expect_tables_near(_hybrid_rank(bars.close, 30, ts_weight), hybrid_by_definition(bars.close, 30, ts_weight),
                       1e-12, "ts_weight " + std::to_string(ts_weight));
  }
  // A window longer than the table is an expanding window.
  expect_tables_near(_hybrid_rank(bars.close, 1000), hybrid_by_definition(bars.close, 1000, 0.75), 1e-12,
                     "expanding");
  // An empty table comes back equal.
  const Frame no_rows = table({{"A", {}}});
  EXPECT_EQ(_hybrid_rank(no_rows).columns(), no_rows.columns());
  EXPECT_EQ(_hybrid_rank(no_rows).rows(), 0u);
  // A frame with dates but no columns keeps its 3 rows and gains none.
  const Frame no_codes(Index(testing::weekdays_from("2024-01-01", 3)));
  EXPECT_EQ(_hybrid_rank(no_codes).rows(), 3u);
  EXPECT_EQ(_hybrid_rank(no_codes).num_columns(), 0u);
}

// ---- bias overbought -----------------------------------------------------------------------------

// (close - EMA) / (EMA + 1e-6), the EMA written as its recursion (no gaps in these tables).
Frame bias_by_definition(const Frame& close, double span) {
  // Span 20 gives alpha = 2 / 21 ≈ 0.095. The recursion is seeded with the first close, so row 0
  // has bias 0 and the table needs at least one row.
  const double alpha = 2.0 / (span + 1.0);
  Frame out(close.index());
  for (const auto& code : close.columns()) {
    const std::span<const double> c = close.values(code);
    Values b(c.size());
    double ema = c[0];
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i > 0) ema = alpha * c[i] + (1.0 - alpha) * ema;
      b[i] = (c[i] - ema) / (ema + 1e-6);
    }
    out.set(code, std::move(b));
  }
  return out;
}

Frame rsi_of(const Frame& close, int period) {
  Frame out(close.index());
  // Applies ta::RSI column by column on the same index.
  for (const auto& code : close.columns()) out.set(code, ta::RSI(close.values(code), period));
  return out;
}

TEST(VezoBias, WithoutBarPartsIsTheBlendOfTwoRanks) {
  const Bars bars = random_bars({"A", "B", "C"}, 120, 11);
  // High and low are given without opens, so the expected value is the plain blend with no cooling
  // step.
  const Frame got = compute_bias_overbought_factor(bars.close, {.high = std::make_shared<const Frame>(bars.high), .low = std::make_shared<const Frame>(bars.low)});
  // The reference assumes span 20 and RSI period 14, each ranked with window 250 and weight 0.75.
  const Frame rb = _hybrid_rank(bias_by_definition(bars.close, 20), 250, 0.75);
  const Frame rr = _hybrid_rank(rsi_of(bars.close, 14), 250, 0.75);
  Frame want(bars.close.index());
  for (const auto& code : bars.close.columns()) {
    Values w(120);
    // 0.6 × bias rank + 0.4 × RSI rank.
    for (std::size_t i = 0; i < 120; ++i) w[i] = 0.6 * rb.values(code)[i] + 0.4 * rr.values(code)[i];
    want.set(code, w);
  }
  expect_tables_near(got, want, 1e-12, "no open");

  // Fewer rows than the RSI period: no RSI, so its rank is 0.5 and adds 0.2.
  const Frame short_close = bars.close.head(13);
  const Frame short_got = compute_bias_overbought_factor(short_close);
  const Frame short_rb = _hybrid_rank(bias_by_definition(short_close, 20), 250, 0.75);
  for (const auto& code : short_close.columns())
    for (std::size_t i = 0; i < 13; ++i)
      EXPECT_NEAR(short_got.values(code)[i], 0.6 * short_rb.values(code)[i] + 0.2, 1e-12) << code << i;
}

TEST(VezoBias, HealthyUpDaysBelowTheExtremeAreCooled) {
  // A rising market with green bars of short upper shadows: many healthy days, some with a
  // blended score of 0.88 or more. Every fourth bar closes at its open (never healthy).
  std::vector<std::string> codes = {"A", "B"};
  // The random bars only supply shapes; every price is overwritten below.
  Bars bars = random_bars(codes, 160, 3);
  for (const auto& code : codes) {
    const std::span<double> o = bars.open.values(code);
    const std::span<double> c = bars.close.values(code);
    const std::span<double> h = bars.high.values(code);
    const std::span<double> l = bars.low.values(code);
    for (std::size_t i = 0; i < c.size(); ++i) {
      // A 0.4 % daily rise with a ±2 % sine wobble keeps many closes at or above the previous one.
      c[i] = 10.0 * std::exp(0.004 * static_cast<double>(i)) * (1.0 + 0.02 * std::sin(static_cast<double>(i)));
      // Rows divisible by 4 open at the close and so are never green. The others open 1 % × cos
      // away and are green when the cosine is positive.
      o[i] = i % 4 == 0 ? c[i] : c[i] * (1.0 - 0.01 * std::cos(static_cast<double>(i) * 0.7));
      // The upper shadow is 20 % of the body every third row and 1 % otherwise.
      h[i] = std::max(o[i], c[i]) + (i % 3 == 0 ? 0.2 : 0.01) * std::fabs(c[i] - o[i]);
      // The low sits 0.5 % under the body, so the range is never zero and the shadow share below
      // is always defined.
      l[i] = std::min(o[i], c[i]) * 0.995;
    }
  }
  // Close alone: the reference score with no cooling.
  const Frame plain = compute_bias_overbought_factor(bars.close);
  const Frame got = compute_bias_overbought_factor(bars.close, {.high = std::make_shared<const Frame>(bars.high), .low = std::make_shared<const Frame>(bars.low),
                                                                .open_df = std::make_shared<const Frame>(bars.open)});
  std::size_t cooled = 0, extreme_kept = 0;
  for (const auto& code : codes) {
    const std::span<const double> o = bars.open.values(code);
    const std::span<const double> c = bars.close.values(code);
    const std::span<const double> h = bars.high.values(code);
    const std::span<const double> l = bars.low.values(code);
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double shadow = (h[i] - std::max(o[i], c[i])) / (h[i] - l[i]);
      // Healthy, as the test expects it: not the first row, green, shadow share under 0.15, and a
      // close not below the previous close.
      const bool healthy = i > 0 && c[i] > o[i] && shadow < 0.15 && c[i] >= c[i - 1];
      const double p = plain.values(code)[i];
      const bool cool = healthy && p < 0.88;
      // Healthy days under 0.88 are scaled by 0.8. Healthy days at 0.88 or more, and all other
      // days, keep the plain score.
      EXPECT_DOUBLE_EQ(got.values(code)[i], cool ? p * 0.8 : p) << code << " row " << i;
      cooled += cool;
      extreme_kept += healthy && p >= 0.88;
    }
  }
  // Both counts must be non-trivial, so both branches are really exercised.
  EXPECT_GT(cooled, 10u);
  EXPECT_GT(extreme_kept, 3u);
}

// ---- volume crowding ---------------------------------------------------------------------------------

TEST(VezoCrowding, TurnoverIsAmountInPercentOfFundSize) {
  // Each amount is close × volume = 10 × 1e6 = 1e7.
  const Frame close = table({{"A", {10.0}}, {"B", {10.0}}, {"C", {10.0}}, {"D", {10.0}}, {"E", {10.0}}});
  const Frame volume = table({{"A", {1e6}}, {"B", {1e6}}, {"C", {1e6}}, {"D", {1e6}}, {"E", {1e6}}});
  // B has no scale, C zero, D negative, E NaN.
  const ScaleMap scales = {{"A", 5.0}, {"C", 0.0}, {"D", -3.0}, {"E", kNaN}};
  const Frame t = _turnover_pct(close, volume, scales);
  // Scale 5 gives 2.0, which fits 1e7 / (5 × 1e8) × 100. B to E give 0.5, the value for a scale of
  // 20, so every unusable or absent scale takes that default.
  EXPECT_DOUBLE_EQ(t.values("A")[0], 2.0);
  for (const char* code : {"B", "C", "D", "E"}) EXPECT_DOUBLE_EQ(t.values(code)[0], 0.5) << code;  // 20 yi
}

TEST(VezoCrowding, BlendsVolumeRatioShareAndTurnover) {
  const Bars bars = random_bars({"A", "B", "C"}, 100, 5, true);
  const Frame& v = bars.volume;
  const auto codes = v.columns();
  // Volume ratio over the slow mean ending one day earlier (slow 15 needs 7 values); share
  // of the row's amount.
  Frame ratio(v.index()), share(v.index());
  for (const auto& code : codes) {
    const std::span<const double> x = v.values(code);
    // r starts as NaN; row 0 has no earlier slow window.
    Values r(x.size(), kNaN), s(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const Values fast = testing::window_present(x, i, 3);
      if (i > 0) {
        // The slow window ends one row before i, so the day's own volume stays out of its
        // baseline.
        const Values slow = testing::window_present(x, i - 1, 15);
        double fm = 0, sm = 0;
        for (double y : fast) fm += y;
        for (double y : slow) sm += y;
        // The ratio needs at least one fast value and at least 7 present slow values.
        if (!fast.empty() && slow.size() >= 7) r[i] = fm / fast.size() / (sm / slow.size() + 1e-6);
      }
      double total = 0;
      for (const auto& c2 : codes) {
        const double a = bars.close.values(c2)[i] * v.values(c2)[i];
        if (!std::isnan(a)) total += a;
      }
      // A row with no present amounts has total 0 and gives NaN, as does a missing own amount.
      s[i] = bars.close.values(code)[i] * x[i] / (total == 0.0 ? kNaN : total);
    }
    ratio.set(code, r);
    share.set(code, s);
  }
  // The ratio is ranked at weight 0.75 and the share at 0.7; turnover below uses 0.8.
  const Frame rr = _hybrid_rank(ratio, 250, 0.75), rs = _hybrid_rank(share, 250, 0.7);
  // Only A and B have scales; C takes the default.
  const ScaleMap scales = {{"A", 3.0}, {"B", 40.0}};
  const Frame rt = _hybrid_rank(_turnover_pct(bars.close, v, scales), 250, 0.8);
  Frame without(v.index()), with(v.index());
  for (const auto& code : codes) {
    Values a(100), b(100);
    for (std::size_t i = 0; i < 100; ++i) {
      // Without scales the blend is 0.6 ratio + 0.4 share. With scales, turnover joins at 0.4 and
      // the other two drop to 0.35 and 0.25.
      a[i] = 0.6 * rr.values(code)[i] + 0.4 * rs.values(code)[i];
      b[i] = 0.4 * rt.values(code)[i] + 0.35 * rr.values(code)[i] + 0.25 * rs.values(code)[i];
    }
    without.set(code, a);
    with.set(code, b);
  }
  expect_tables_near(compute_volume_crowding_factor(bars.close, v, {.fast_period = 3, .slow_period = 15}), without,
                     1e-12, "no scales");
  // An empty scale map must give the same result as no map.
  const ScaleMap empty;
  expect_tables_near(
      compute_volume_crowding_factor(bars.close, v, {.scales = &empty, .fast_period = 3, .slow_period = 15}),
      without, 1e-12, "empty scales");
  expect_tables_near(
      compute_volume_crowding_factor(bars.close, v, {.scales = &scales, .fast_period = 3, .slow_period = 15}), with,
      1e-12, "scales");
}

// ---- premium -------------------------------------------------------------------------------------------

TEST(VezoPremium, LogisticOfThePremiumRate) {
  const Index dates(testing::weekdays_from("2024-01-01", 3));
  const PremiumRates rates = {{"P0", 0.0},   {"P05", 0.5},   {"P1", 1.0},  {"P15", 1.5},
                              {"P3", 3.0},   {"M05", -0.5},  {"M15", -1.5}, {"NAN", kNaN}};
  // The expected values fit 1 / (1 + exp(−1.2 × rate)); rate 1.0 gives 1 / (1 + e^−1.2) ≈ 0.7685.
  // Opposite rates sum to 1 (0.6457 + 0.3543), and NaN or an absent code maps to 0.5.
  const std::vector<std::pair<std::string, double>> want = {
      {"P0", 0.5},     {"P05", 0.6457}, {"P1", 0.7685},  {"P15", 0.8581}, {"P3", 0.9734},
      {"M05", 0.3543}, {"M15", 0.1419}, {"NAN", 0.5},    {"ABSENT", 0.5}};
  std::vector<std::string> codes;
  for (const auto& [c, _] : want) codes.push_back(c);
  const Frame got = compute_premium_factor(rates, dates, codes);
  // Output columns follow the requested code order, ABSENT included.
  ASSERT_EQ(got.columns(), codes);
  for (const auto& [code, w] : want)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got.values(code)[i], w, 5e-5) << code;
  // No input: 0.5 everywhere; an empty map counts as given, every code at parity.
  const Frame none = compute_premium_factor(std::monostate{}, dates, codes);
  const Frame empty = compute_premium_factor(PremiumRates{}, dates, codes);
  for (const auto& code : codes)
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(none.values(code)[i], 0.5);
      EXPECT_EQ(empty.values(code)[i], 0.5);
    }
  // An empty index gives zero rows; an empty code list gives zero columns.
  EXPECT_EQ(compute_premium_factor(rates, Index(std::vector<Timestamp>{}), codes).rows(), 0u);
  EXPECT_EQ(compute_premium_factor(rates, dates, {}).num_columns(), 0u);
}

TEST(VezoPremium, TableIsReadByDateAndCodeWithGapsAtParity) {
  const Index dates(testing::weekdays_from("2024-01-01", 3));
  // The table lacks the second date, holds a gap and lacks code C; it has an extra code Z.
  const Frame rates(Index(std::vector<Timestamp>{dates.timestamp(0), dates.timestamp(2)}),
                    {{"A", {1.5, kNaN}}, {"B", {-0.5, 3.0}}, {"Z", {9.0, 9.0}}});
  const Frame got = compute_premium_factor(rates, dates, {"A", "B", "C"});
  EXPECT_NEAR(got.values("A")[0], 0.8581, 5e-5);
  // The table lacks the second date, so the cell is 0.5; A's third date holds NaN, so it is also
  // 0.5.
  EXPECT_EQ(got.values("A")[1], 0.5);
  EXPECT_EQ(got.values("A")[2], 0.5);
  EXPECT_NEAR(got.values("B")[0], 0.3543, 5e-5);
  EXPECT_EQ(got.values("B")[1], 0.5);
  EXPECT_NEAR(got.values("B")[2], 0.9734, 5e-5);
  // C has no column in the table and sits at 0.5 on every date.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got.values("C")[i], 0.5);
  // Z in the table is ignored; only the requested codes appear.
  EXPECT_EQ(got.columns(), (std::vector<std::string>{"A", "B", "C"}));
}

// ---- bull trap -------------------------------------------------------------------------------------------

TEST(VezoBullTrap, UpperShadowShareOfTheRange) {
  // open, high, low, close -> upper_shadow_trap
  struct Case {
    double open, high, low, close, want;
  };
  // The wanted values fit max(0, (share − 0.2) / 0.8), where share = (high − max(open, close)) /
  // (high − low). Thus 0.2 → 0, 0.6 → 0.4 / 0.8 = 0.5, and 1.0 → 1.0. A zero range gives 0.
  const Case cases[] = {
      {10.0, 11.0, 10.0, 10.0, 1.0},   // all range is shadow
      {8.0, 8.25, 7.0, 8.0, 0.0},      // shadow 20 % of the range
      {2.0, 5.0, 0.0, 1.5, 0.5},       // shadow 60 %
      {9.5, 10.0, 9.0, 10.0, 0.0},     // green bar closing at its high
      {10.0, 10.0, 10.0, 10.0, 0.0},   // no range
  };
  Values o, h, l, c, v;
  // One row per case, with volume 1 throughout.
  for (const auto& k : cases) {
    o.push_back(k.open), h.push_back(k.high), l.push_back(k.low), c.push_back(k.close), v.push_back(1.0);
  }
  const Frame open = table({{"X", o}});
  // The arguments are high, low, a pointer to the opens, close, then volume.
  const BullTrapRaws raws = _bull_trap_raws(table({{"X", h}}), table({{"X", l}}), &open, table({{"X", c}}),
                                            table({{"X", v}}));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NEAR(raws.upper_shadow_trap.values("X")[i], cases[i].want, 1e-12) << i;
}

TEST(VezoBullTrap, StagnationIsEffortPerResult) {
  // Constant volume: rows 0..4 have no base (5 values needed) or no return; then a flat day,
  // a 1.5 % move, a day of twice the base with a 4.5 % move, a zero-volume day.
  Values close = {10, 10, 10, 10, 10, 10, 10.15, 10.15};
  Values volume = {100, 100, 100, 100, 100, 100, 100, 0};
  const Frame c = table({{"X", close}});
  const Frame v = table({{"X", volume}});
  // Close doubles as high and low and no opens are passed; only stagnation is read.
  const BullTrapRaws raws = _bull_trap_raws(c, c, nullptr, c, v);
  const std::span<const double> s = raws.stagnation.values("X");
  // Rows 0 to 3 must be NaN.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(s[i])) << i;
  EXPECT_EQ(s[4], 50.0);  // flat, constant volume: capped
  EXPECT_EQ(s[5], 50.0);
  EXPECT_LT(s[6], 50.0);  // exactly 1.5 %: just under the cap
  EXPECT_GT(s[6], 49.99);
  EXPECT_EQ(s[7], 0.0);   // no volume

  // Twice the base: v = 2 x (19 x 100 + v) / 20, with a 4.5 % move.
  Values c2(20, 10.0), v2(20, 100.0);
  // 1900 / 9 ≈ 211.1 solves v = 2 × (1900 + v) / 20, that is 10v = 1900 + v. The base is then
  // (1900 + 211.1) / 20 ≈ 105.6, half of v.
  v2[19] = 1900.0 / 9.0;
  // A 4.5 % rise on the last row only.
  c2[19] = 10.0 * 1.045;
  const Frame cc = table({{"X", c2}});
  const BullTrapRaws r2 = _bull_trap_raws(cc, cc, nullptr, cc, table({{"X", v2}}));
  EXPECT_NEAR(r2.stagnation.values("X")[19], 40.0, 1e-6);
}

TEST(VezoBullTrap, WithoutOpensTheCloseStandsIn) {
  const Bars bars = random_bars({"A", "B", "C"}, 80, 13, true);
  // No opens at all.
  const Frame without = compute_bull_trap_factor(bars.high, bars.low, nullptr, bars.close, bars.volume);
  // Close passed as the open; the two results must be identical.
  const Frame with_close = compute_bull_trap_factor(bars.high, bars.low, &bars.close, bars.close, bars.volume);
  expect_tables_near(without, with_close, 0.0, "open = close");
  // The factor is the blend of the two hybrid ranks (ts_weight 0.7), with no gap left.
  const BullTrapRaws raws = _bull_trap_raws(bars.high, bars.low, &bars.open, bars.close, bars.volume);
  // Both reference ranks use window 250 and weight 0.7.
  const Frame a = hybrid_by_definition(raws.upper_shadow_trap, 250, 0.7);
  const Frame b = hybrid_by_definition(raws.stagnation, 250, 0.7);
  const Frame got = compute_bull_trap_factor(bars.high, bars.low, &bars.open, bars.close, bars.volume);
  Frame want(got.index());
  for (const auto& code : got.columns()) {
    Values w(got.rows());
    // 0.55 × shadow rank + 0.45 × stagnation rank.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.55 * a.values(code)[i] + 0.45 * b.values(code)[i];
    want.set(code, w);
  }
  expect_tables_near(got, want, 1e-12, "blend");
}

// ---- volatility spike ----------------------------------------------------------------------------------

TEST(VezoVolatility, AtrPeriodsShrinkToShortTables) {
  struct Case {
    long rows;
    int fast, slow;
  };
  // The defaults (5, 60) stand from 120 rows up. Below that the slow period follows half the rows
  // (100 → 50, 30 → 15) and the fast about a third of the slow (24 rows → 4 and 12). Both stop at
  // (3, 10), which holds from 21 rows down.
  for (const Case& k : {Case{500, 5, 60}, Case{120, 5, 60}, Case{100, 5, 50}, Case{30, 5, 15}, Case{24, 4, 12},
                        Case{21, 3, 10}, Case{11, 3, 10}, Case{10, 3, 10}, Case{3, 3, 10}}) {
    EXPECT_EQ(_effective_atr_periods(k.rows), std::make_pair(k.fast, k.slow)) << k.rows;
  }
  // Extra arguments are shortened too: 5, 5 gives (2, 5) and 60, 60 gives (20, 60), even at 500
  // rows.
  EXPECT_EQ(_effective_atr_periods(500, 5, 5), std::make_pair(2, 5));
  EXPECT_EQ(_effective_atr_periods(500, 60, 60), std::make_pair(20, 60));
}

TEST(VezoVolatility, RanksShortAgainstLongRange) {
  const Bars ten = random_bars({"A", "B"}, 10, 17);
  // With 10 rows every cell must be the neutral 0.5.
  const Frame flat = compute_volatility_spike_factor(ten.high, ten.low, ten.close);
  for (const auto& code : flat.columns())
    for (double x : flat.values(code)) EXPECT_EQ(x, 0.5);

  // 11 rows is just past the all-neutral case; 140 rows is past 120, where the default periods
  // apply.
  for (std::size_t n : {11u, 140u}) {
    const Bars bars = random_bars({"A", "B", "C"}, n, 19);
    const auto [fast, slow] = _effective_atr_periods(static_cast<long>(n));
    Frame ratio(bars.close.index());
    for (const auto& code : bars.close.columns()) {
      const Values f = ta::ATR(bars.high.values(code), bars.low.values(code), bars.close.values(code), fast);
      const Values s = ta::ATR(bars.high.values(code), bars.low.values(code), bars.close.values(code), slow);
      Values r(n);
      // The fast ATR over the slow ATR, with 1e-6 keeping the divisor off zero.
      for (std::size_t i = 0; i < n; ++i) r[i] = f[i] / (s[i] + 1e-6);
      ratio.set(code, r);
    }
    expect_tables_near(compute_volatility_spike_factor(bars.high, bars.low, bars.close),
                       hybrid_by_definition(ratio, 250, 0.75), 1e-12, "rows " + std::to_string(n));
  }
}

}  // namespace
}  // namespace velora::vezo_micro

// ---- vezo scores ---------------------------------------------------------------------------------
namespace velora::vezo_micro {
namespace {

using vezo_feed::VezoUniverseItem;
using vezo_feed::Weights;

// Returns the first matching key in order, or NaN when the key is absent, so a missing weight
// fails any EXPECT_NEAR.
double weight(const Weights& w, std::string_view key) {
  for (const auto& [k, v] : w)
    if (k == key) return v;
  return kNaN;
}

TEST(VezoScores, WeightResolution) {
  // nullptr means the caller gave no weights; the flag says whether premiums take part.
  const Weights defaults = _resolve_factor_weights(nullptr, false);
  EXPECT_EQ(defaults, (Weights{{"bias", 0.30}, {"turnover", 0.25}, {"trap", 0.25}, {"volatility", 0.20}}));
  EXPECT_EQ(_resolve_factor_weights(nullptr, true),
            (Weights{{"bias", 0.25}, {"turnover", 0.25}, {"trap", 0.20}, {"volatility", 0.15}, {"premium", 0.15}}));
  const Weights given = {{"bias", 0.3}, {"turnover", 0.25}, {"trap", 0.25}, {"volatility", 0.2}};
  // With premiums, a four-weight map is scaled by 0.85 and premium 0.15 is appended last: 0.3 ×
  // 0.85 = 0.255, 0.25 × 0.85 = 0.2125, 0.2 × 0.85 = 0.17, totalling 0.85 + 0.15 = 1.
  const Weights scaled = _resolve_factor_weights(&given, true);
  ASSERT_EQ(scaled.size(), 5u);
  EXPECT_NEAR(weight(scaled, "bias"), 0.255, 1e-15);
  EXPECT_NEAR(weight(scaled, "turnover"), 0.2125, 1e-15);
  EXPECT_NEAR(weight(scaled, "trap"), 0.2125, 1e-15);
  EXPECT_NEAR(weight(scaled, "volatility"), 0.17, 1e-15);
  EXPECT_EQ(scaled.back(), (std::pair<std::string, double>{"premium", 0.15}));
  EXPECT_EQ(given.size(), 4u);  // the caller's map is unchanged
  const Weights with_premium = {{"premium", 0.5}, {"bias", 0.5}};
  // A map that already names premium comes back as given, as does any map when premiums are off.
  EXPECT_EQ(_resolve_factor_weights(&with_premium, true), with_premium);
  EXPECT_EQ(_resolve_factor_weights(&given, false), given);
}

// Factor tables of one or two codes whose fusion is easy to write down.
struct Pool {
  Frame open, high, low, close, volume;
};
Pool pool_of(std::size_t n, unsigned seed) {
  // These code strings are the keys matched against universe items and premium rates below.
  const auto bars = random_bars({"510300", "512480", "515220"}, n, seed);
  return {bars.open, bars.high, bars.low, bars.close, bars.volume};
}

TEST(VezoScores, FusionWeightsFallbacksAndPriors) {
  const Pool p = pool_of(150, 23);
  // Two members carry priors for codes in the tables; the third names a code absent from them.
  const std::vector<VezoUniverseItem> members = {{"512480", "半导体ETF", "行业", 1.2},
                                                 {"515220", "煤炭ETF", "行业", 0.75},
                                                 {"999999", "不在表中", "行业", 1.2}};
  const PremiumRates rates = {{"510300", 0.4}, {"512480", 1.5}};
  struct Case {
    const char* what;
    std::optional<Weights> weights;
    PremiumInput premiums;
    // weights of bias, turnover, trap, volatility, premium actually used
    std::array<double, 5> used;
  };
  // The premium weight counts only when premiums are given, and an empty premium map counts as
  // given. A partial map overrides only the keys it names: bias 1.0 with the other defaults kept.
  const Case cases[] = {
      {"defaults", std::nullopt, std::monostate{}, {0.30, 0.25, 0.25, 0.20, 0.0}},
      {"defaults with premiums", std::nullopt, rates, {0.25, 0.25, 0.20, 0.15, 0.15}},
      {"empty weights", Weights{}, std::monostate{}, {0.30, 0.25, 0.25, 0.20, 0.0}},
      {"premium weight without premiums", Weights{{"premium", 0.9}, {"bias", 1.0}}, std::monostate{},
       {1.0, 0.25, 0.25, 0.20, 0.0}},
      {"empty premium map", std::nullopt, PremiumRates{}, {0.25, 0.25, 0.20, 0.15, 0.15}},
      {"scaled weights", Weights{{"bias", 0.3}, {"turnover", 0.25}, {"trap", 0.25}, {"volatility", 0.2}}, rates,
       {0.255, 0.2125, 0.2125, 0.17, 0.15}},
  };
  for (const auto& c : cases) {
    const VezoScores s = compute_single_etf_vezo_scores(
        p.high, p.low, &p.open, p.close, p.volume,
        {.universe_items = &members, .factor_weights = c.weights ? &*c.weights : nullptr, .premiums = c.premiums});
    // The divisor is the total of the weights actually used.
    const double sum = c.used[0] + c.used[1] + c.used[2] + c.used[3] + c.used[4];
    ASSERT_EQ(s.vezo_score.columns(), p.close.columns()) << c.what;
    for (const auto& [code, bonus] : std::vector<std::pair<std::string, double>>{
             {"510300", 0.0}, {"512480", 1.6}, {"515220", -2.0}}) {
      for (std::size_t i = 0; i < 150; ++i) {
        const double raw = c.used[0] * s.bias.values(code)[i] + c.used[1] * s.turnover.values(code)[i] +
                           c.used[2] * s.trap.values(code)[i] + c.used[3] * s.volatility.values(code)[i] +
                           c.used[4] * s.premium.values(code)[i];
        // Score = clamp(weighted sum / (weight total + 1e-6) × 100 + shift, 0, 100).
        const double want = std::clamp(raw / (sum + 1e-6) * 100.0 + bonus, 0.0, 100.0);
        EXPECT_NEAR(s.vezo_score.values(code)[i], want, 1e-9) << c.what << " " << code << " " << i;
      }
    }
    // Every table named in KEYS must span all 150 rows.
    for (const auto key : VezoScores::KEYS) EXPECT_EQ(s.at(key).rows(), 150u) << key;
  }
  // The premium table is 0.5 without premiums and the map's logistic value with them.
  const VezoScores none = compute_single_etf_vezo_scores(p.high, p.low, &p.open, p.close, p.volume);
  EXPECT_EQ(none.premium.values("512480")[7], 0.5);
  const VezoScores with = compute_single_etf_vezo_scores(p.high, p.low, &p.open, p.close, p.volume,
                                                         {.premiums = rates});
  // Rate 1.5 gives ≈ 0.8581; 515220 has no rate and stays at 0.5.
  EXPECT_NEAR(with.premium.values("512480")[7], 0.8581, 5e-5);
  EXPECT_EQ(with.premium.values("515220")[7], 0.5);
  // at() rejects a name that is not one of the keys.
  EXPECT_THROW((void)none.at("score"), KeyError);

  // All weights 0: only the shift is left.
  const Weights zero = {{"bias", 0.0}, {"turnover", 0.0}, {"trap", 0.0}, {"volatility", 0.0}};
  const VezoScores z = compute_single_etf_vezo_scores(p.high, p.low, &p.open, p.close, p.volume,
                                                      {.universe_items = &members, .factor_weights = &zero});
  // The weighted sum is 0, and 0 / (0 + 1e-6) = 0, so the shift alone remains: 1.6. The −2.0 for
  // 515220 is clamped up to 0.
  EXPECT_NEAR(z.vezo_score.values("512480")[40], 1.6, 1e-12);
  EXPECT_EQ(z.vezo_score.values("510300")[40], 0.0);
  EXPECT_EQ(z.vezo_score.values("515220")[40], 0.0);
}

Frame bar_table(const char* file) {
  // Reads a CSV from the test data directory and keeps only the five bar columns.
  const Frame raw = Frame::read_csv(testing::data_path(file));
  return raw.select({"open", "high", "low", "close", "volume"});
}

TEST(VezoScores, SingleSymbolFirstRowNameAndShift) {
  const Frame df = bar_table("market/510300.csv").head(300);
  const Series plain = compute_single_symbol_vezo_score(df);
  // Without a universe item the series is named TARGET; with one it takes the item's code.
  EXPECT_EQ(plain.name(), "TARGET");
  EXPECT_EQ(plain.index(), df.index());
  // All factors are 0.5 on the first row and the default weights sum to 1, giving 100 × 0.5 / (1 +
  // 1e-6).
  EXPECT_NEAR(plain[0], 100.0 * 0.5 / (1.0 + 1e-6), 1e-9);  // ~49.99995
  const VezoUniverseItem defensive("515220", "煤炭ETF", "行业", 0.75);
  // The prior 0.75 shifts every score by −2.0.
  const Series shifted = compute_single_symbol_vezo_score(df, {.universe_item = &defensive});
  EXPECT_EQ(shifted.name(), "515220");
  EXPECT_NEAR(shifted[0], 100.0 * 0.5 / (1.0 + 1e-6) - 2.0, 1e-9);  // ~47.99995
  for (std::size_t i = 0; i < df.rows(); ++i) {
    EXPECT_GE(plain[i], 0.0);
    EXPECT_LE(plain[i], 100.0);
  }
  // No table or no rows: an empty series; a missing bar column: KeyError.
  EXPECT_TRUE(compute_single_symbol_vezo_score(Frame{}).empty());
  EXPECT_TRUE(compute_single_symbol_vezo_score(df.head(0)).empty());
  Frame no_open = df;
  no_open.drop("open");
  EXPECT_THROW((void)compute_single_symbol_vezo_score(no_open), KeyError);
}

TEST(VezoScores, SingleSymbolPrefixesAgreeFromTheHundredTwentiethRow) {
  const Frame df = bar_table("market/510300.csv").head(420);
  const Series whole = compute_single_symbol_vezo_score(df);
  // Prefix lengths are 120, 143, … 419.
  for (std::size_t rows = 120; rows <= 420; rows += 23) {
    const Series prefix = compute_single_symbol_vezo_score(df.head(rows));
    ASSERT_EQ(prefix.size(), rows);
    // The last and middle rows of each prefix must equal the full series exactly. From 120 rows
    // on, later rows never change an earlier score.
    EXPECT_DOUBLE_EQ(prefix[rows - 1], whole[rows - 1]) << rows;
    EXPECT_DOUBLE_EQ(prefix[rows / 2], whole[rows / 2]) << rows;
  }
  // Below 120 rows the settings move with the row count, and early values change.
  const Series short_prefix = compute_single_symbol_vezo_score(df.head(60));
  bool differs = false;
  for (std::size_t i = 0; i < 60; ++i) differs |= short_prefix[i] != whole[i];
  EXPECT_TRUE(differs);
}

TEST(VezoScores, LastScoreAloneIsTheWholeSeriesLastValueBitForBit) {
  const Frame bars = bar_table("market/510300.csv").head(700);
  Frame holes = bars;  // missing prices and volumes along the way
  for (const char* col : {"close", "high", "volume"}) {
    std::span<double> v = holes.values(col);
    // Every 41st row from row 3 is blanked in close, high and volume, while open and low stay
    // present.
    for (std::size_t i = 3; i < v.size(); i += 41) v[i] = kNaN;
  }
  const VezoUniverseItem member("510300", "沪深300ETF", "宽基", 1.2);
  for (const Frame* df : {&bars, static_cast<const Frame*>(&holes)}) {
    // Short tables (settings shrink with the row count), tables around the rank window, long ones.
    for (std::size_t rows : {1, 2, 9, 60, 119, 120, 249, 250, 251, 400, 700}) {
      const Frame t = df->head(rows);
      for (const VezoUniverseItem* item : {static_cast<const VezoUniverseItem*>(nullptr), &member}) {
        const Series score = compute_single_symbol_vezo_score(t, {.universe_item = item});
        // back() is valid because every size in the list is at least 1.
        const double whole = score.values().back();
        const std::optional<double> last = _last_single_symbol_vezo_score(t, {.universe_item = item});
        ASSERT_TRUE(last.has_value());
        // Comparing bit patterns demands identical doubles, signed zero included, and accepts a
        // NaN only with matching bits; EXPECT_EQ on doubles would reject any NaN.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*last), std::bit_cast<std::uint64_t>(whole))
            << rows << (df == &holes ? " with holes" : "") << (item ? " with prior" : "");
      }
    }
  }
  // A table with no rows has no last score.
  EXPECT_FALSE(_last_single_symbol_vezo_score(bars.head(0)).has_value());
}

// ---- dates ---------------------------------------------------------------------------------------

std::string text_of(const Series& s) {
  // Wraps the series in a one-column frame so the result can be compared as CSV text.
  Frame f(s.index());
  f.set("score", s.to_vector());
  return f.to_csv();
}

std::string text_of(const VezoScores& s) {
  std::string out;
  // Concatenates the CSV of each table in KEYS order.
  for (const auto key : VezoScores::KEYS) out += s.at(key).to_csv();
  return out;
}

// Every table an operation reads takes dates ascending, one row a day, none missing: the
// operation answers for the tables in order or refuses the faulty one, each table in turn.
TEST(VezoDates, FactorsAndScoresTakeAscendingDates) {
  struct Tables {
    Frame open, high, low, close, volume, premiums;
  };
  const Bars bars = random_bars({"510300", "512480", "515220"}, 40, 31);
  // The premium table starts empty and is replaced on the next line.
  Tables pool{bars.open, bars.high, bars.low, bars.close, bars.volume, {}};
  // Same dates as close, with constant rates for two of the three codes.
  pool.premiums = Frame(pool.close.index(), {{"510300", Values(40, 0.4)}, {"512480", Values(40, -0.2)}});
  using M = Frame Tables::*;
  struct Case {
    const char* op;
    // The tables the operation reads; each one is checked separately.
    std::vector<std::pair<const char*, M>> reads;
    // Renders the operation's result as text for expect_date_rule to compare.
    std::function<std::string(const Tables&)> answer;
  };
  const std::pair<const char*, M> open{"open", &Tables::open}, high{"high", &Tables::high}, low{"low", &Tables::low},
      close{"close", &Tables::close}, volume{"volume", &Tables::volume}, premiums{"premiums", &Tables::premiums};
  const std::vector<Case> cases = {
      {"compute_bias_overbought_factor", {close, high, low, open},
       [](const Tables& t) {
         return compute_bias_overbought_factor(t.close, {.high = borrowed_table(&t.high),
                                                         .low = borrowed_table(&t.low),
                                                         .open_df = borrowed_table(&t.open)})
             .to_csv();
       }},
      {"compute_volume_crowding_factor", {close, volume},
       [](const Tables& t) { return compute_volume_crowding_factor(t.close, t.volume).to_csv(); }},
      {"compute_premium_factor", {premiums},
       [](const Tables& t) { return compute_premium_factor(t.premiums, t.close.index(), t.close.columns()).to_csv(); }},
      {"compute_premium_factor (target dates)", {close},
       [](const Tables& t) {
         // A map carries no dates, so only the target dates taken from close are checked.
         return compute_premium_factor(PremiumRates{{"510300", 0.4}}, t.close.index(), t.close.columns()).to_csv();
       }},
      {"compute_bull_trap_factor", {high, low, open, close, volume},
       [](const Tables& t) { return compute_bull_trap_factor(t.high, t.low, &t.open, t.close, t.volume).to_csv(); }},
      {"compute_volatility_spike_factor", {high, low, close},
       [](const Tables& t) { return compute_volatility_spike_factor(t.high, t.low, t.close).to_csv(); }},
      {"compute_single_etf_vezo_scores", {high, low, open, close, volume, premiums},
       [](const Tables& t) {
         return text_of(compute_single_etf_vezo_scores(t.high, t.low, &t.open, t.close, t.volume,
                                                       {.premiums = t.premiums}));
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, member] : c.reads) {
      // Each call copies the pool and swaps in the frame that the rule checker supplies for one
      // member. The init-capture copies the member pointer into the lambda.
      testing::expect_date_rule(std::string(c.op) + ", " + name, pool.*member, [&, member = member](const Frame& f) {
        Tables t = pool;
        t.*member = f;
        return c.answer(t);
      });
    }
  }
  // The single-symbol score is checked on 150 rows read from the data file.
  testing::expect_date_rule("compute_single_symbol_vezo_score", bar_table("market/510300.csv").head(150),
                            [](const Frame& f) { return text_of(compute_single_symbol_vezo_score(f)); });
}

}  // namespace
}  // namespace velora::vezo_micro
