// Forward outcomes on small tables and the cooldown filter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/radar_eventstudy.hpp"

namespace radar_eventstudy_outcomes_test {

namespace {

using namespace velora;
using namespace velora::radar_eventstudy;
using velora::kNaN;

// 30 weekday bars from Monday 2024-01-01: open 10 + i, high open + 1, low open - 1,
// close open + 0.5.
Frame ladder(std::size_t n = 30) {
  // The dates are weekdays only, so bar 4 is Friday 2024-01-05. A Saturday signal then has no bar
  // of its own.
  std::vector<Timestamp> dates = velora::testing::weekdays_from("2024-01-01", n);
  std::vector<double> o(n), h(n), l(n), c(n), v(n, 1000.0);
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = 10.0 + static_cast<double>(i);
    h[i] = o[i] + 1.0;
    l[i] = o[i] - 1.0;
    c[i] = o[i] + 0.5;
  }
  // Volume is included because `prepared_bars` refuses a table without it.
  return Frame(Index(std::move(dates)), {{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
}

std::string day(const Frame& f, std::size_t i) { return time::format_date(f.index().timestamp(i)); }

// Only the id, symbol, date and invalidation price are filled. This is all
// `compute_forward_outcomes` reads.
RadarEvent event_on(const std::string& symbol, const std::string& date, std::optional<double> invalidation = std::nullopt) {
  RadarEvent e;
  e.event_id = "cn:" + symbol + ":RIGHT_CONFIRMED:" + date;
  e.symbol = symbol;
  e.signal_date = date;
  e.invalidation_price = invalidation;
  return e;
}

TEST(RadarEventstudyOutcomes, EntryExitAndSkips) {
  const Frame f = ladder();
  const SymbolTables tables{{"A", std::make_shared<const Frame>(f)}};
  struct Case {
    const char* what;
    std::string signal;
    std::vector<int> horizons;
    std::vector<std::pair<std::size_t, std::size_t>> entry_exit;  // per record
  };
  // For the first case, signal bar 27 enters on bar 28. Horizon 5 would exit on bar 32, past the
  // last bar 29, while horizon 1 exits on 28 and horizon 2 on 29. The Saturday case maps to bar 5,
  // and the early date to bar 0.
  const std::vector<Case> cases = {
      {"horizon past the end skipped, shorter kept in order", day(f, 27), {5, 1, 2}, {{28, 28}, {28, 29}}},
      {"signal on the last bar", day(f, 29), {1, 5}, {}},
      {"Saturday after bar 4: bar 5 stands in, entry bar 6", "2024-01-06", {1}, {{6, 6}}},
      {"before the first bar: entry on the second", "2023-12-01", {3}, {{1, 3}}},
      {"after the last bar", "2024-03-01", {1}, {}},
      {"non-positive horizons skipped", day(f, 0), {0, -5, 5}, {{1, 5}}},
      {"repeated horizons repeat", day(f, 0), {5, 5}, {{1, 5}, {1, 5}}},
  };
  for (const Case& c : cases) {
    // No benchmark is passed here, so only the target's bars matter.
    const auto out = compute_forward_outcomes({event_on("A", c.signal)}, tables, nullptr, c.horizons);
    ASSERT_EQ(out.size(), c.entry_exit.size()) << c.what;
    for (std::size_t k = 0; k < out.size(); ++k) {
      const auto [entry, exit] = c.entry_exit[k];
      EXPECT_EQ(out[k].entry_date, day(f, entry)) << c.what;
      EXPECT_EQ(out[k].exit_date, day(f, exit)) << c.what;
      // The horizon is recovered from the positions as `exit - entry + 1`.
      EXPECT_EQ(out[k].horizon, static_cast<std::int64_t>(exit - entry + 1)) << c.what;
      // On the ladder the open of bar `i` is `10 + i` and its close is `10.5 + i`.
      EXPECT_EQ(out[k].entry_price, 10.0 + static_cast<double>(entry)) << c.what;
      EXPECT_EQ(out[k].exit_price, 10.5 + static_cast<double>(exit)) << c.what;
    }
  }
  // No events give no outcomes, even with default horizons.
  EXPECT_TRUE(compute_forward_outcomes({}, tables).empty());
  // A symbol without a table is skipped and the next event still measured.
  const auto out = compute_forward_outcomes({event_on("B", day(f, 3)), event_on("A", day(f, 3))}, tables, nullptr, {1});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event_id, "cn:A:RIGHT_CONFIRMED:" + day(f, 3));
}

TEST(RadarEventstudyOutcomes, ReturnsExcursionsCostAndRounding) {
  const Frame f = ladder();
  const SymbolTables tables{{"A", std::make_shared<const Frame>(f)}};
  // Entry bar 4 (open 14), horizon 3 exits at bar 6 (close 16.5): highs 15..17, lows 13..15.
  auto o = compute_forward_outcomes({event_on("A", day(f, 3))}, tables, nullptr, {1, 3});
  ASSERT_EQ(o.size(), 2u);
  // For horizon 1 the window is bar 4 alone: high 15, low 13 and close 14.5 against open 14.
  // `std::round` only differs from half-even on exact ties.
  EXPECT_DOUBLE_EQ(o[0].mfe, std::round(1.0 / 14.0 * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(o[0].mae, std::round(-1.0 / 14.0 * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(o[0].forward_return, std::round(0.5 / 14.0 * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(o[1].forward_return, std::round((16.5 / 14.0 - 1.0) * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(o[1].mfe, std::round((17.0 / 14.0 - 1.0) * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(o[1].mae, std::round((13.0 / 14.0 - 1.0) * 1e6) / 1e6);
  // Without a benchmark and an invalidation price, both optional fields stay unset.
  EXPECT_FALSE(o[1].benchmark_return);
  EXPECT_FALSE(o[1].invalidated_first);
  // Ten basis points a side: 0.002 less.
  const auto costly = compute_forward_outcomes({event_on("A", day(f, 3))}, tables, nullptr, {3}, 10.0);
  EXPECT_DOUBLE_EQ(costly[0].forward_return, std::round((16.5 / 14.0 - 1.0 - 0.002) * 1e6) / 1e6);

  Frame g = ladder();
  // The non-round open tests rounding: the entry becomes 10.1235, and a return of 0.01234567
  // becomes 0.012346.
  g.values("open")[1] = 10.123456;
  g.values("close")[1] = 10.123456 * 1.01234567;
  g.values("high")[2] = kNaN;  // skipped by the excursion
  const SymbolTables gt{{"A", std::make_shared<const Frame>(g)}};
  // A signal on bar 0 enters on bar 1. Horizon 2 spans bars 1 and 2, and the NaN high of bar 2 is
  // skipped.
  o = compute_forward_outcomes({event_on("A", day(g, 0))}, gt, nullptr, {1, 2});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].entry_price, 10.1235);
  EXPECT_EQ(o[0].forward_return, 0.012346);
  EXPECT_DOUBLE_EQ(o[1].mfe, std::round((12.0 / 10.123456 - 1.0) * 1e6) / 1e6);  // bar 1 high 12

  // An entry open of 0 or NaN drops the event; a bad exit close only that horizon.
  for (double bad : {0.0, kNaN}) {
    Frame z = ladder();
    // Signal bar 4 enters on bar 5, whose open is bad, so no record is produced.
    z.values("open")[5] = bad;
    const SymbolTables zt{{"A", std::make_shared<const Frame>(z)}};
    EXPECT_TRUE(compute_forward_outcomes({event_on("A", day(z, 4))}, zt, nullptr, {1, 2}).empty());
    Frame x = ladder();
    // Horizon 1 would exit on bar 5's bad close and is dropped. Horizon 2 exits on bar 6 and
    // stays.
    x.values("close")[5] = bad;
    const SymbolTables xt{{"A", std::make_shared<const Frame>(x)}};
    const auto kept = compute_forward_outcomes({event_on("A", day(x, 4))}, xt, nullptr, {1, 2});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].horizon, 2);
  }
}

TEST(RadarEventstudyOutcomes, BenchmarkByExactDates) {
  const Frame f = ladder();
  const SymbolTables tables{{"A", std::make_shared<const Frame>(f)}};
  // Benchmark: open 100 + i, close 101 + i on the same dates.
  Frame b = ladder();
  for (std::size_t i = 0; i < b.rows(); ++i) {
    b.values("open")[i] = 100.0 + static_cast<double>(i);
    b.values("close")[i] = 101.0 + static_cast<double>(i);
  }
  // The entry is bar 4 and the exit bar 6. The benchmark opens at 104 and closes at 107 on those
  // dates.
  auto o = compute_forward_outcomes({event_on("A", day(f, 3))}, tables, &b, {3});
  ASSERT_EQ(o.size(), 1u);
  const double fwd = 16.5 / 14.0 - 1.0, bench = 107.0 / 104.0 - 1.0;
  ASSERT_TRUE(o[0].benchmark_return);
  EXPECT_DOUBLE_EQ(*o[0].benchmark_return, std::round(bench * 1e6) / 1e6);
  EXPECT_DOUBLE_EQ(*o[0].excess_return, std::round((fwd - bench) * 1e6) / 1e6);

  struct Case {
    const char* what;
    Frame bench;
  };
  std::vector<Case> cases;
  // Each case below leaves the benchmark unset, while the forward return is unchanged.
  cases.push_back({"exit date missing", ladder(6)});             // bars 0..5, exit is bar 6
  Frame nan_exit = b;
  nan_exit.values("close")[6] = kNaN;
  cases.push_back({"exit close missing", nan_exit});
  Frame zero_entry = b;
  zero_entry.values("open")[4] = 0.0;
  cases.push_back({"entry open zero", zero_entry});
  // An empty benchmark is not an error; it means no benchmark.
  cases.push_back({"empty benchmark", Frame()});
  for (const Case& c : cases) {
    o = compute_forward_outcomes({event_on("A", day(f, 3))}, tables, &c.bench, {3});
    ASSERT_EQ(o.size(), 1u) << c.what;
    EXPECT_FALSE(o[0].benchmark_return) << c.what;
    EXPECT_FALSE(o[0].excess_return) << c.what;
    EXPECT_DOUBLE_EQ(o[0].forward_return, std::round(fwd * 1e6) / 1e6) << c.what;
  }
}

TEST(RadarEventstudyOutcomes, InvalidationTouch) {
  const Frame f = ladder();
  const SymbolTables tables{{"A", std::make_shared<const Frame>(f)}};
  // Window bars 4..6 have lows 13, 14, 15.
  struct Case {
    std::optional<double> price;
    std::optional<bool> expected;
  };
  // The lows in the window are 13, 14 and 15. A price of 13 touches on equality, 12.99 lies below
  // every low, and 14.5 is touched by the low of 13. A zero, negative or missing price leaves the
  // field unset.
  const Case cases[] = {{13.0, true}, {12.99, false}, {14.5, true}, {0.0, std::nullopt}, {-1.0, std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    const auto o = compute_forward_outcomes({event_on("A", day(f, 3), c.price)}, tables, nullptr, {3});
    ASSERT_EQ(o.size(), 1u);
    // In a failure message, -999 stands for the case without a price.
    EXPECT_EQ(o[0].invalidated_first, c.expected) << (c.price ? *c.price : -999.0);
  }
}

TEST(RadarEventstudyOutcomes, RepeatedDatesAreRefused) {
  // The same date twice in one table makes `prepared_bars` throw for that table.
  Frame twice(velora::testing::date_index({"2024-01-02", "2024-01-02", "2024-01-03"}),
              {{"open", {1, 1, 1}}, {"high", {1, 1, 1}}, {"low", {1, 1, 1}}, {"close", {1, 1, 1}}, {"volume", {1, 1, 1}}});
  const Frame f = ladder();
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const SymbolTables bad{{"A", std::make_shared<const Frame>(twice)}};
  // The error names the symbol through the label `"bars of A"`.
  EXPECT_NE(message([&] { compute_forward_outcomes({event_on("A", "2024-01-02")}, bad); }).find("A"),
            std::string::npos);
  const SymbolTables good{{"A", std::make_shared<const Frame>(f)}};
  // A good target with a broken benchmark fails under the `benchmark_df` label.
  EXPECT_NE(message([&] { compute_forward_outcomes({event_on("A", "2024-01-02")}, good, &twice); }).find("benchmark_df"),
            std::string::npos);
  // An unreadable signal date throws instead of skipping the event.
  EXPECT_THROW(compute_forward_outcomes({event_on("A", "someday")}, good), ValueError);
  // A null table stands for an empty one.
  const SymbolTables none{{"A", nullptr}};
  // A null table is read as an empty one, so the empty-table error from `prepared_bars` comes
  // through.
  EXPECT_EQ(message([&] { compute_forward_outcomes({event_on("A", "2024-01-02")}, none); }), "输入行情 DataFrame 为空");
}

TEST(RadarEventstudyCooldown, KeepsLastKeptReferenceAndOrders) {
  auto ev = [](const std::string& symbol, const std::string& date) { return event_on(symbol, date); };
  auto dates = [](const std::vector<RadarEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.symbol + "@" + e.signal_date);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<RadarEvent> events;
    std::int64_t bars;
    std::vector<std::string> expected;
  };
  // With 3 bars the threshold is 4.2 days, and with 1 bar it is 1.4 days: in that case 03-02 is
  // dropped and 03-03 (2 days from 03-01) is kept. With 20 bars it is 28 days. Symbols compare as
  // exact bytes, so `A` and `a` are kept apart and `B` sorts before `a`.
  const std::vector<Case> cases = {
      {"off: unchanged order, bad dates unread", {ev("B", "2024-01-09"), ev("A", "bad")}, 0, {"B@2024-01-09", "A@bad"}},
      {"negative is off", {ev("B", "2024-01-09"), ev("B", "2024-01-08")}, -3, {"B@2024-01-09", "B@2024-01-08"}},
      {"empty", {}, 5, {}},
      {"5 bars: 1st kept, 6th dropped, 8th kept",
       {ev("A", "2024-03-01"), ev("A", "2024-03-06"), ev("A", "2024-03-08")}, 5, {"A@2024-03-01", "A@2024-03-08"}},
      {"3 bars: 4 days dropped, 5 days kept",
       {ev("A", "2024-03-01"), ev("A", "2024-03-05"), ev("A", "2024-03-06")}, 3, {"A@2024-03-01", "A@2024-03-06"}},
      {"1 bar: 2 days kept, 1 day dropped",
       {ev("A", "2024-03-01"), ev("A", "2024-03-02"), ev("A", "2024-03-03")}, 1, {"A@2024-03-01", "A@2024-03-03"}},
      {"20 bars: 28 days kept", {ev("A", "2024-03-01"), ev("A", "2024-03-29")}, 20, {"A@2024-03-01", "A@2024-03-29"}},
      {"20 bars: 27 days dropped", {ev("A", "2024-03-01"), ev("A", "2024-03-28")}, 20, {"A@2024-03-01"}},
      {"symbols apart, exact text",
       {ev("A", "2024-03-01"), ev("a", "2024-03-02"), ev("B", "2024-03-02")}, 5,
       {"A@2024-03-01", "B@2024-03-02", "a@2024-03-02"}},
      {"output by date then symbol",
       {ev("B", "2024-01-10"), ev("A", "2024-01-10"), ev("A", "2024-01-01")}, 1,
       {"A@2024-01-01", "A@2024-01-10", "B@2024-01-10"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dates(filter_events_by_cooldown(c.events, c.bars)), c.expected) << c.what;

  // Same symbol and date: the earlier in the input stays.
  RadarEvent first = ev("A", "2024-03-01"), second = ev("A", "2024-03-01");
  first.event_id = "first";
  second.event_id = "second";
  // The second event is 0 days after the first, under the 2.8-day threshold.
  const auto kept = filter_events_by_cooldown({first, second}, 2);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], first);
  // With the filter on, dates are parsed, so a date written with slashes throws.
  EXPECT_THROW(filter_events_by_cooldown({ev("A", "2024/03/01")}, 1), ValueError);
}

}  // namespace

}  // namespace radar_eventstudy_outcomes_test
