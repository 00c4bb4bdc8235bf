// The public operations on whole tables: small made-up histories for the length rules, the
// macro readings, the named options and the radar; the sample's real 513100 against QQQ
// (data/sample, credited in its README) for causality and the account.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/qdii_premium/internal.hpp"
#include "velora/us_regime.hpp"

namespace qdii_premium_tables_test {

namespace qp = velora::qdii_premium;
namespace dt = velora::qdii_premium::detail;
using velora::Frame;
using velora::Index;
using velora::Timestamp;
namespace vt = velora::time;

namespace {

using velora::kNaN;

// Steps through calendar days from `first`, keeping each day whose weekday number is under 5,
// until n days are collected.
std::vector<Timestamp> weekdays(const char* first, std::size_t n) {
  std::vector<Timestamp> out;
  for (Timestamp t = vt::parse_date(first); out.size() < n; t = vt::add_days(t, 1))
    if (vt::weekday(t) < 5) out.push_back(t);
  return out;
}

// A wavy history of n weekdays from `first`, around `level`.
Frame wavy(const char* first, std::size_t n, double level) {
  // Volume is a constant 1e6 on every bar.
  std::vector<double> o(n), h(n), l(n), c(n), v(n, 1e6);
  for (std::size_t i = 0; i < n; ++i) {
    // The close swings 5% around `level` with a period of about 30 bars (2π/0.21) and drifts up
    // 0.05% per bar; at i = 0 it is exactly `level`.
    c[i] = level * (1.0 + 0.05 * std::sin(0.21 * i) + 0.0005 * i);
    // The open stays within 0.4% of the close, and high and low sit 1% beyond the larger and the
    // smaller of the two, so every bar is consistent.
    o[i] = c[i] * (1.0 + 0.004 * std::cos(0.5 * i));
    h[i] = std::max(o[i], c[i]) * 1.01;
    l[i] = std::min(o[i], c[i]) * 0.99;
  }
  return Frame(Index(weekdays(first, n)), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

// Builds a macro table dated by `dates` with a single text column "regime"; both lists must be the
// same length.
Frame macro_of(std::vector<const char*> dates, std::vector<std::string> regimes) {
  std::vector<Timestamp> ts;
  for (auto s : dates) ts.push_back(vt::parse_date(s));
  Frame m(Index(std::move(ts)));
  m.set_text("regime", std::move(regimes));
  return m;
}

// Loads a sample CSV for the given symbol from data/sample/bars under the source tree.
Frame sample(const char* symbol) {
  return Frame::read_csv(velora::testing::source_path(std::string("data/sample/bars/") + symbol + ".csv"));
}

// A default Frame with no rows, used as the empty domestic input.
const Frame kEmpty;

}  // namespace

// ---- lengths and arguments --------------------------------------------------------------

TEST(QdiiTables, BacktestLengthsAndCapital) {
  // 119 and 120 rows sit on either side of the backtest's length limit; the underlying starts a
  // month earlier and has 150 rows.
  const Frame cn119 = wavy("2023-01-02", 119, 1.5), cn120 = wavy("2023-01-02", 120, 1.5);
  const Frame us = wavy("2022-12-01", 150, 300.0);
  // An empty or 119-row domestic table still yields a record, with the default underlying QQQ and
  // no equity.
  for (const Frame* cn : {static_cast<const Frame*>(&kEmpty), &cn119}) {
    const qp::OverseasBacktestResult r = qp::run_qdii_premium_strategy(*cn, us);
    EXPECT_EQ(r.underlying_symbol, "QQQ");
    EXPECT_EQ(r.profit_factor, 0.0);  // the bare record, not the no-trade fallback
    EXPECT_TRUE(r.equity_series.empty());
  }
  // A 119-row underlying also falls short, even against 120 domestic rows.
  EXPECT_EQ(qp::run_qdii_premium_strategy(cn120, cn119).profit_factor, 0.0);
  // Symbol 159518 maps to XOP. With 120 domestic bars the equity starts at bar 60 and holds 60
  // points.
  const qp::OverseasBacktestResult r = qp::run_qdii_premium_strategy(cn120, us, {.symbol = "159518"});
  EXPECT_EQ(r.underlying_symbol, "XOP");
  EXPECT_EQ(r.equity_series.size(), 60u);
  EXPECT_EQ(r.equity_series.index().timestamp(0), cn120.index().timestamp(60));

  // Each non-positive or non-finite capital is refused with a message naming the argument, even
  // with empty tables, so the capital is checked before the lengths.
  for (double bad : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    try {
      qp::run_qdii_premium_strategy(Frame{}, Frame{}, {.initial_capital = bad});
      ADD_FAILURE() << bad;
    } catch (const velora::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("initial_capital"), std::string::npos);
    }
  }

  // Without a volume column the backtest throws KeyError.
  Frame no_volume = cn120;
  no_volume.drop("volume");
  EXPECT_THROW(qp::run_qdii_premium_strategy(no_volume, us), velora::KeyError);
  EXPECT_TRUE(qp::evaluate_overseas_opportunity_item(no_volume, us).has_value());  // not read there
}

TEST(QdiiTables, EvaluationLengths) {
  // 60 bars on each side is the evaluation's threshold. One bar short on either side, or an empty
  // domestic table, gives no item.
  const Frame cn59 = wavy("2023-01-02", 59, 1.5), cn60 = wavy("2023-01-02", 60, 1.5);
  const Frame us59 = wavy("2022-11-01", 59, 300.0), us60 = wavy("2022-11-01", 60, 300.0);
  EXPECT_FALSE(qp::evaluate_overseas_opportunity_item(cn59, us60));
  EXPECT_FALSE(qp::evaluate_overseas_opportunity_item(cn60, us59));
  EXPECT_FALSE(qp::evaluate_overseas_opportunity_item(Frame{}, us60));
  const auto it = qp::evaluate_overseas_opportunity_item(cn60, us60);
  ASSERT_TRUE(it);
  // No 200-bar average yet: no breakout, pullback or discount, and B reads False.
  EXPECT_EQ(it->action, "WATCH");
  EXPECT_FALSE(it->is_us_breakout || it->is_us_pullback || it->is_discount_arbitrage);
  EXPECT_NE(it->reason.find("美股多头=False"), std::string::npos) << it->reason;
  // The item carries the last domestic bar's date.
  EXPECT_EQ(it->date, vt::format_date(cn60.index().timestamps().back()));
}

TEST(QdiiTables, EvaluationReadsTheLastMacroRow) {
  const Frame cn = wavy("2023-01-02", 80, 1.5), us = wavy("2022-12-01", 100, 300.0);
  const std::string last = vt::format_date(cn.index().timestamps().back());
  // Each case pairs a macro table with whether the panic reason is expected. Only the last row's
  // regime decides, whatever its date.
  const struct {
    Frame macro;
    bool panic;
  } cases[] = {
      {macro_of({"2023-01-02", "2030-01-01"}, {"RISK_ON", "VOL_PANIC"}), true},  // later than the bar: still read
      {macro_of({"2023-01-02", "2023-01-03"}, {"VOL_PANIC", "RISK_OFF"}), false},
      {macro_of({}, {}), false},
  };
  for (const auto& c : cases) {
    const auto it =
        qp::evaluate_overseas_opportunity_item(cn, us, {.macro_series = std::make_shared<const Frame>(c.macro)});
    ASSERT_TRUE(it);
    // The panic reason replaces the whole text, so it is compared exactly.
    EXPECT_EQ(it->reason == "美股宏观极速恐慌 (VOL_PANIC)，空仓观望避险", c.panic) << it->reason;
  }
  // A macro table without a regime column throws KeyError.
  const Frame no_regime(Index(std::vector<Timestamp>{vt::parse_date("2023-01-02")}), {{"close", {1.0}}});
  EXPECT_THROW(
      qp::evaluate_overseas_opportunity_item(cn, us, {.macro_series = std::make_shared<const Frame>(no_regime)}),
      velora::KeyError);
}

TEST(QdiiTables, PanicByBarMatchesDatesThenFills) {
  // Five domestic days, Tuesday to the following Monday, with the weekend skipped.
  const Index dates = velora::testing::date_index({"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"});
  const struct {
    const char* what;
    Frame macro;
    std::vector<bool> expected;
  } cases[] = {
      // The first matched regime is carried back; a macro date between domestic dates
      // (Saturday) never reaches them: Monday keeps Friday's reading.
      {"back and forward", macro_of({"2024-01-03", "2024-01-05", "2024-01-06"}, {"VOL_PANIC", "RISK_OFF", "VOL_PANIC"}),
       {true, true, true, false, false}},
      {"later panic", macro_of({"2024-01-02", "2024-01-04"}, {"RISK_ON", "VOL_PANIC"}), {false, false, true, true, true}},
      {"empty", macro_of({}, {}), {false, false, false, false, false}},
  };
  // In the first case the first day precedes any match and takes the first matched reading, panic.
  // The next two days are panic, Friday reads RISK_OFF and Monday carries it. A null table gives
  // all false.
  for (const auto& c : cases) EXPECT_EQ(dt::panic_by_bar(&c.macro, dates), c.expected) << c.what;
  EXPECT_EQ(dt::panic_by_bar(nullptr, dates), std::vector<bool>(5, false));
}

TEST(QdiiTables, NamedOptionsReachTheEvaluation) {
  const Frame cn = wavy("2023-01-02", 80, 1.5), us = wavy("2022-12-01", 100, 300.0);
  const auto direct = qp::evaluate_overseas_opportunity_item(cn, us, {.name = "纳指", .bubble_sell_zscore = 3, .is_holding = true, .entry_price = 5.0});
  velora::NamedArgs args;
  // The integer Values 1, 5 and 3 fill the bool and double options, and must give the same item as
  // the typed call.
  args.set("is_holding", velora::Value(1)).set("entry_price", velora::Value(5)).set("name", velora::Value("纳指"));
  args.set("bubble_sell_zscore", velora::Value(3));
  const auto named = qp::get_qdii_premium_signal(cn, us, "513100", std::nullopt, nullptr, args);
  ASSERT_TRUE(direct && named);
  EXPECT_EQ(*named, *direct);
  // Holding with an entry price yields either SELL or HOLD.
  EXPECT_EQ(named->action == "SELL" || named->action == "HOLD", true);
  // With no options the two entry points agree.
  EXPECT_EQ(*qp::get_qdii_premium_signal(cn, us), *qp::evaluate_overseas_opportunity_item(cn, us));

  // Each case must throw TypeError. A null message means only the type is checked and not the
  // text: a text entry_price and a number as name.
  const struct {
    velora::NamedArgs args;
    const char* message;
  } refused[] = {
      {velora::NamedArgs().set("holding", velora::Value(true)),
       "evaluate_overseas_opportunity_item() got an unexpected keyword argument 'holding'"},
      {velora::NamedArgs().set("symbol", velora::Value("513300")),
       "get_qdii_premium_signal() got multiple values for argument 'symbol'"},
      {velora::NamedArgs().set("entry_price", velora::Value("5")), nullptr},
      {velora::NamedArgs().set("name", velora::Value(3)), nullptr},
  };
  for (const auto& c : refused) {
    try {
      qp::get_qdii_premium_signal(cn, us, "513100", std::nullopt, nullptr, c.args);
      ADD_FAILURE() << (c.message ? c.message : "type");
    } catch (const velora::TypeError& e) {
      if (c.message) { EXPECT_STREQ(e.what(), c.message); }
    }
  }
  // A null name is no name.
  EXPECT_EQ(qp::get_qdii_premium_signal(cn, us, "513100", std::nullopt, nullptr,
                                        velora::NamedArgs().set("name", velora::Value(nullptr)))->name,
            "513100");
}

TEST(QdiiTables, RadarSkipsAndNames) {
  // cn_late starts a week later, cn59 is one bar short, and spy59 is an SPY table too short to
  // use.
  const Frame cn60 = wavy("2023-01-02", 60, 1.5), cn59 = wavy("2023-01-02", 59, 1.5);
  const Frame cn_late = wavy("2023-01-09", 60, 1.5);
  const Frame qqq = wavy("2022-11-01", 80, 300.0), spy59 = wavy("2022-11-01", 59, 400.0);
  const Frame spy = wavy("2022-11-01", 80, 400.0);
  // The name map has a null entry for 159632.
  const std::map<std::string, std::optional<std::string>> names = {{"513300", "纳指100"}, {"159632", std::nullopt}};
  const auto shared = [](const Frame& f) { return std::make_shared<const Frame>(f); };
  // The pool mixes a prefixed code, a null table, a short table, a code whose underlying (XOP) has
  // no table, and two codes that use SPY.
  const std::vector<std::pair<std::string, velora::SharedTable>> pool = {
      {"sh.513100", shared(cn_late)}, {"513300", shared(cn60)}, {"159632", shared(cn60)},
      {"513110", shared(cn59)},       {"513390", nullptr},      {"159518", shared(cn60)},
      {"510300", shared(cn60)},       {"513500", shared(cn60)},
  };
  {
    const qp::OverseasRadarSummary s =
        qp::analyze_overseas_radar(pool, {{"QQQ", shared(qqq)}, {"SPY", shared(spy59)}}, {.names = &names});
    ASSERT_EQ(s.total_scanned, 3);  // XOP has no table, SPY's is too short
    // The prefixed code still maps to QQQ, but it is absent from the name map and keeps its full
    // symbol as its name.
    EXPECT_EQ(s.all_items[0].symbol, "sh.513100");
    EXPECT_EQ(s.all_items[0].underlying_symbol, "QQQ");
    EXPECT_EQ(s.all_items[0].name, "sh.513100");
    EXPECT_EQ(s.all_items[1].name, "纳指100");
    EXPECT_EQ(s.all_items[2].name, "159632");  // a null entry passes no name
    // The date is the last scanned item's, although the first is a week later.
    EXPECT_EQ(s.date, vt::format_date(cn60.index().timestamps().back()));
    // Each scanned item falls into exactly one of the four lists.
    EXPECT_EQ(s.opportunities.size() + s.bubble_risks.size() + s.watches.size() + s.blocked_items.size(), 3u);
    const auto direct = qp::evaluate_overseas_opportunity_item(cn60, qqq, {.symbol = "513300", .name = "纳指100"});
    // A radar item equals a direct evaluation given the same symbol and name.
    EXPECT_EQ(s.all_items[1], *direct);
  }
  const qp::OverseasRadarSummary s = qp::analyze_overseas_radar(pool, {{"QQQ", shared(qqq)}, {"SPY", shared(spy)}});
  ASSERT_EQ(s.total_scanned, 5);  // the code outside the map and the SPY fund both use SPY's table
  EXPECT_EQ(s.all_items[3].symbol, "510300");
  EXPECT_EQ(s.all_items[3].underlying_symbol, "SPY");
  EXPECT_EQ(s.all_items[4].underlying_symbol, "SPY");
  // An empty pool scans nothing.
  EXPECT_EQ(qp::analyze_overseas_radar({}, {}).total_scanned, 0);
}

// ---- mended steps -----------------------------------------------------------------------

TEST(QdiiTables, WeeklyMaskUsesTheNormalisedUnderlying) {
  // Reverses the rows and moves the dates into a text "date" column on a plain range index. At
  // three cut lengths the evaluation must equal the one on the original table, so the weekly mask
  // is taken after the underlying's dates are normalised.
  const Frame cn = sample("sh.513100"), us = sample("us.QQQ");
  // The underlying dated by a "date" column, rows reversed.
  std::vector<std::size_t> rev(us.rows());
  for (std::size_t i = 0; i < rev.size(); ++i) rev[i] = rev.size() - 1 - i;
  Frame shuffled = us.take(rev);
  std::vector<std::string> dates;
  for (std::size_t i = 0; i < shuffled.rows(); ++i) dates.push_back(shuffled.index().label_text(i));
  shuffled.set_index(Index::range(shuffled.rows()));
  shuffled.set_text("date", dates);
  for (std::size_t cut : {900u, 1400u, 1900u}) {
    const Frame c = cn.head(cut);
    const auto clean = qp::evaluate_overseas_opportunity_item(c, us);
    const auto messy = qp::evaluate_overseas_opportunity_item(c, shuffled);
    ASSERT_TRUE(clean && messy);
    EXPECT_EQ(*messy, *clean) << cut;
  }
}

TEST(QdiiTables, AdaptiveAverageStartsAtTheFirstUsClose) {
  // The underlying's history starts after the domestic tenth bar: the average still forms.
  const Frame cn = wavy("2023-01-02", 300, 1.5), us = wavy("2023-02-01", 300, 300.0);
  // Prepared with a minimum of 60 rows and the domestic volume read.
  const dt::Prepared p = dt::prepare(cn, us, 60, true);
  // first is the index of the first aligned US close that is present.
  const auto first = static_cast<std::size_t>(
      std::find_if(p.us_close.begin(), p.us_close.end(), [](double v) { return !std::isnan(v); }) - p.us_close.begin());
  ASSERT_GT(first, 10u);
  // The adaptive average is missing for the first nine present closes, starts at the tenth equal
  // to that close, and stays defined to the end.
  EXPECT_TRUE(std::isnan(p.kama_us[first + 8]));
  EXPECT_EQ(p.kama_us[first + 9], p.us_close[first + 9]);
  for (std::size_t i = first + 9; i < p.n; ++i) ASSERT_FALSE(std::isnan(p.kama_us[i])) << i;
  EXPECT_FALSE(std::isnan(p.sma60_er_us.back()));
  // calculate_kama on the closes from `first` gives the same last values, so the prepared arrays
  // are that call's output placed at `first`.
  const auto [kama, er] = velora::us_weekly_playbook::calculate_kama(std::span<const double>(p.us_close).subspan(first));
  EXPECT_EQ(kama.back(), p.kama_us.back());
  EXPECT_EQ(er.back(), p.er_us.back());

  // Too few US closes for any efficiency ratio: missing averages, no error.
  const Frame us_short = wavy("2024-02-12", 130, 300.0);  // 9 closes before the last domestic bar
  // When the efficiency ratio never forms, the backtest makes no trades and does not throw.
  EXPECT_TRUE(qp::run_qdii_premium_strategy(cn, us_short).trades.empty());
}

TEST(QdiiTables, UnderlyingLinesOnTheAlignedColumns) {
  // The underlying starts trading a month after the fund and skips some domestic days.
  const Frame cn = wavy("2023-01-02", 200, 1.5), us = wavy("2023-02-01", 260, 300.0);
  const dt::Prepared p = dt::prepare(cn, us, 60, true);
  const auto [c, aligned] = qp::align_cn_us_series(cn, us);
  // The prepared highs must equal the aligned column, with NaN in the same places.
  const std::span<const double> high = aligned.values("high");
  for (std::size_t i = 0; i < p.n; ++i)
    EXPECT_TRUE(p.us_high[i] == high[i] || (std::isnan(p.us_high[i]) && std::isnan(high[i]))) << i;
  // The highest aligned high over bars [from, to], missing when any is missing or from < 0.
  auto highest = [&](long from, long to) {
    // A negative `from` means the window reaches before the first bar.
    if (from < 0) return kNaN;
    // Any present high exceeds -1e300, so the first one sets m.
    double m = -1e300;
    for (long j = from; j <= to; ++j) {
      if (std::isnan(p.us_high[static_cast<std::size_t>(j)])) return kNaN;
      m = std::max(m, p.us_high[static_cast<std::size_t>(j)]);
    }
    return m;
  };
  std::size_t defined = 0;
  for (std::size_t k = 0; k < p.n; ++k) {
    const long i = static_cast<long>(k);
    // `before` covers the 20 bars ending at i-1 and `through` the 20 ending at i. A window holding
    // any missing high must give a missing line.
    const double before = highest(i - 20, i - 1), through = highest(i - 19, i);
    if (std::isnan(before)) {
      EXPECT_TRUE(std::isnan(p.donchian_high_us[k])) << k;
    }
    else EXPECT_EQ(p.donchian_high_us[k], before) << k;  // bars i-20 .. i-1
    if (std::isnan(through)) {
      EXPECT_TRUE(std::isnan(p.high_20d_us[k])) << k;
    }
    else EXPECT_EQ(p.high_20d_us[k], through) << k;  // bars i-19 .. i
    defined += !std::isnan(before);
  }
  // More than 100 of the 200 bars have a full prior window, so the comparisons are not vacuous.
  EXPECT_GT(defined, 100u);
  // The weekly mask passes on the domestic days before the underlying's first date.
  EXPECT_TRUE(p.weekly_bull[0]);
  // The underlying's close is still missing on that first day.
  EXPECT_TRUE(std::isnan(p.us_close[0]));
}

// ---- the sample's 513100 against QQQ ----------------------------------------------------

class QdiiMarket : public ::testing::Test {
 protected:
  // Loads the sample tables once for the whole suite. The macro regimes come from SPY, with SHY
  // passed as the second input.
  static void SetUpTestSuite() {
    cn_ = std::make_shared<const Frame>(sample("sh.513100"));
    us_ = std::make_shared<const Frame>(sample("us.QQQ"));
    const Frame spy = sample("us.SPY"), shy = sample("us.SHY");
    macro_ = std::make_shared<const Frame>(velora::us_regime::compute_us_regime_series(spy, &shy));
  }
  // Releases the shared tables after the suite's last test.
  static void TearDownTestSuite() {
    cn_.reset();
    us_.reset();
    macro_.reset();
  }
  static std::shared_ptr<const Frame> cn_;
  static std::shared_ptr<const Frame> us_;
  static std::shared_ptr<const Frame> macro_;
};
std::shared_ptr<const Frame> QdiiMarket::cn_;
std::shared_ptr<const Frame> QdiiMarket::us_;
std::shared_ptr<const Frame> QdiiMarket::macro_;

TEST_F(QdiiMarket, MonthEndCutsSeeWhatTheFullHistorySees) {
  // The arrays built from the full history are the reference that each cut is compared against.
  const dt::Prepared full = dt::prepare(*cn_, *us_, 60, true);
  // Three z-score limits, passed unchanged to bar_flags for both the cut and the full history.
  const dt::Thresholds limits{1.0, 2.5, -2.5};
  std::size_t checked = 0, signals = 0;
  // From bar 300 on, keeps only bars whose month end differs from the next bar's, that is each
  // month's last bar. The final bar is left out because it has no next bar.
  for (std::size_t i = 300; i + 1 < full.n; ++i) {
    const Timestamp t = full.dates.timestamp(i);
    if (vt::month_end(t) == vt::month_end(full.dates.timestamp(i + 1))) continue;  // not the month's last bar
    // asof cuts both histories at t.
    const Frame cn_cut = cn_->asof(t), us_cut = us_->asof(t);
    const dt::Prepared cut = dt::prepare(cn_cut, us_cut, 60, true);
    // The cut must hold exactly bars 0 to i, or index i would name a different bar.
    ASSERT_EQ(cut.n, i + 1);
    const dt::BarFlags a = dt::bar_flags(cut, i, limits, true), b = dt::bar_flags(full, i, limits, true);
    const std::string at = vt::format_date(t);
    // The z-score, the mask, every flag and both stops must match, so each is computed from bars
    // up to i only.
    EXPECT_NEAR(cut.zscore[i], full.zscore[i], 1e-9) << at;
    EXPECT_EQ(cut.weekly_bull[i], full.weekly_bull[i]) << at;
    EXPECT_EQ(a.us_breakout, b.us_breakout) << at;
    EXPECT_EQ(a.us_pullback, b.us_pullback) << at;
    EXPECT_EQ(a.is_us_buy, b.is_us_buy) << at;
    EXPECT_EQ(a.premium_safe, b.premium_safe) << at;
    EXPECT_EQ(a.discount, b.discount) << at;
    EXPECT_EQ(a.bubble, b.bubble) << at;
    EXPECT_EQ(a.cn_weak, b.cn_weak) << at;
    EXPECT_NEAR(dt::initial_hard_stop(cut.cn_close[i], cut.cn_atr14[i], 2.5),
                dt::initial_hard_stop(full.cn_close[i], full.cn_atr14[i], 2.5), 1e-12)
        << at;
    EXPECT_NEAR(dt::chandelier_stop_us(cut, i), dt::chandelier_stop_us(full, i), 1e-9) << at;
    ++checked;
    signals += b.is_us_buy || b.discount || b.bubble;
  }
  // More than 60 month ends must have been checked.
  EXPECT_GT(checked, 60u);
  EXPECT_GT(signals, 0u);  // the cuts met some live flags
}

TEST_F(QdiiMarket, EachExitMovesTheEquityByTheLot) {
  // Runs the backtest with the macro regimes.
  const qp::OverseasBacktestResult r = qp::run_qdii_premium_strategy(*cn_, *us_, {.macro_series = macro_});
  ASSERT_GE(r.trades.size(), 3u);
  // A sorted copy, so that get_loc can find each trade's bars.
  const Frame cn = cn_->sort_index();
  const velora::Series& eq = r.equity_series;
  std::string previous_exit;
  for (const auto& t : r.trades) {
    // Formatted dates compare as text, so each trade must open after the previous one closed; the
    // first trade compares against an empty string.
    EXPECT_GT(t.entry_date, previous_exit);
    previous_exit = t.exit_date;
    const Timestamp in = vt::parse_date(t.entry_date), out = vt::parse_date(t.exit_date);
    const double entry = cn.at(cn.index().get_loc(in), "close"), exit = cn.at(cn.index().get_loc(out), "close");
    // Trade prices must lie within half a thousandth of the bar's close.
    EXPECT_NEAR(t.entry_price, entry, 0.0005 + 1e-12);
    EXPECT_NEAR(t.exit_price, exit, 0.0005 + 1e-12);
    const double before = eq.loc(in);  // flat on the entry bar: the equity itself
    // The lot is the equity divided by the price, rounded down to hundreds and never under 100.
    // Example: 100000 at 1.5 is 666.67 hundreds, so 66600 shares.
    const double shares = std::max(std::floor(before / entry / 100.0) * 100.0, 100.0);
    // The equity change from the entry bar to the exit bar equals those shares times the price
    // move, within a millionth of the equity.
    EXPECT_NEAR(eq.loc(out) - before, shares * (exit - entry), 1e-6 * before) << t.entry_date;
    // return_pct is the percentage move rounded to two decimals.
    EXPECT_NEAR(t.return_pct, std::round((exit - entry) / entry * 10000.0) / 100.0, 0.0051) << t.entry_date;
  }
  // total_trades counts the listed trades.
  EXPECT_EQ(r.total_trades, static_cast<std::int64_t>(r.trades.size()));
  // Total return is measured against a starting equity of 100000.
  EXPECT_NEAR(r.total_return_pct, (eq.values().back() / 100000.0 - 1.0) * 100.0, 0.005);
}

}  // namespace qdii_premium_tables_test
