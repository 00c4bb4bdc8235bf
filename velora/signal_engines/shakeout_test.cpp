/*
 * Tests the shakeout re-entry engine against a 30-bar fixture whose last bar meets every firing
 * condition, with a losing stop five bars back. Each condition is pushed to its exact
 * floating-point boundary and one step past it, using nextafter searches for the entry price and
 * the high. A table-driven test applies one change per case to fresh copies of the table, the
 * trade and an EMA series. Separate tests cover the stop value, the field defaults and the inputs
 * that are refused or thrown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"

namespace velora::signal_engines {
namespace {

// 30 daily bars from 2024-01-01 rising slowly from 9.0 (EMA20 near 9.3), the last one a
// solid green bar: open 9.9, high 10.05, low 9.8, close 10.0.
Frame fixture(std::size_t n = 30) {
  std::vector<double> open, high, low, close, volume;
  // The first n − 1 bars close 0.01 higher each day, with a narrow range around the close.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double c = 9.0 + 0.01 * static_cast<double>(i);
    open.push_back(c - 0.01);
    close.push_back(c);
    high.push_back(c + 0.02);
    low.push_back(c - 0.04);
    volume.push_back(1e6);
  }
  // The last bar is overwritten so that it alone is the solid green reclaim bar.
  open.push_back(9.9);
  high.push_back(10.05);
  low.push_back(9.8);
  close.push_back(10.0);
  volume.push_back(1e6);
  return Frame(Index(testing::dates_from("2024-01-01", n)),
               {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

// Exit dates are built from the table's own index so that they always match a real bar.
std::string date_of_row(const Frame& df, std::size_t row) { return time::format_date(df.index().timestamp(row)); }

// A losing stop-out five bars before the table's last bar.
Value losing_stop(const Frame& df) {
  // For 30 rows the exit is on row 24, leaving rows 25 to 29 as five bars inside the window.
  return Value{{"return_pct", -3.0},   {"exit_reason", "止损 (9.50)"}, {"exit_date", date_of_row(df, df.rows() - 6)},
               {"entry_price", 10.0}, {"symbol", "510300"},          {"entry_engine", "engine1"}};
}

// Changes only the last bar of a column, which is the only bar the engine's bar conditions read.
void set_last(Frame& df, std::string_view column, double x) { df.values(column).back() = x; }

// The entry price whose 98.5 % is exactly the close.
double reclaim_boundary_entry(double close) {
  // Starts at the exact quotient and then walks by single representable steps. The first loop
  // stops when e × 0.985 ≤ close, and the second raises e while the next step still satisfies it,
  // giving the largest such e.
  double e = close / 0.985;
  while (e * 0.985 > close) e = std::nextafter(e, 0.0);
  while (std::nextafter(e, 100.0) * 0.985 <= close) e = std::nextafter(e, 100.0);
  return e;
}

// The highest high at which (high - close) / (high - low) is still 0.35 or less.
double solid_boundary_high(double close, double low) {
  auto solid = [&](double h) { return (h - close) / (h - low) <= 0.35; };
  // This solves (h − close) / (h − low) = 0.35 for h. With close 10.0 and low 9.8 it gives about
  // 10.1077, which the loops then tighten to the last passing double.
  double h = close + 0.35 / 0.65 * (close - low);
  while (!solid(h)) h = std::nextafter(h, 0.0);
  while (solid(std::nextafter(h, 100.0))) h = std::nextafter(h, 100.0);
  return h;
}

TEST(ShakeoutReentry, FiresWithTheEventItDescribes) {
  const Frame df = fixture();
  // A winning trade comes first so that the test shows only the last trade decides.
  const Value history = Value::array({Value{{"return_pct", 5.0}}, losing_stop(df)});
  const auto sig = get_shakeout_reentry_signal(df, history);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->type_name(), "ShakeoutReentrySignal");
  EXPECT_EQ(sig->strategy_id(), "SHAKEOUT_REENTRY");
  EXPECT_EQ(sig->strategy_name(), "假摔反包纠错");
  EXPECT_TRUE(sig->buy_signal());
  EXPECT_FALSE(sig->sell_signal());
  EXPECT_EQ(sig->reason(), "假摔反包纠错快速回补 (Shakeout Re-entry)");
  EXPECT_EQ(sig->symbol(), "510300");
  EXPECT_EQ(sig->date(), "2024-01-30");
  // Fields that the engine never sets read back as their defaults.
  EXPECT_EQ(sig->signal_tier(), std::nullopt);
  EXPECT_EQ(sig->state(), "NONE");
  EXPECT_EQ(sig->take_profit(), 0.0);
  EXPECT_EQ(sig->details(), Value::parse(R"({"original_engine": "engine1"})"));
  // The lowest low of the five bars since the exit, not rounded.
  const auto& low = df.values("low");
  // An exact equality is expected because the engine applies the same minimum and factor, without
  // rounding.
  EXPECT_EQ(sig->stop_loss(), std::min({low[25], low[26], low[27], low[28], low[29]}) * 0.985);

  // Without a symbol or an engine, the event falls back to "TARGET" and a null original engine.
  Value bare = losing_stop(df);
  bare.erase("symbol");
  bare.erase("entry_engine");
  const auto defaults = get_shakeout_reentry_signal(df, Value::array({bare}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->symbol(), "TARGET");
  EXPECT_EQ(defaults->details(), Value::parse(R"({"original_engine": null})"));
}

TEST(ShakeoutReentry, Conditions) {
  const Frame base = fixture();
  const double close = base.values("close").back();
  const double low = base.values("low").back();
  const double entry_edge = reclaim_boundary_entry(close);
  // These asserts confirm that each boundary value is exactly on the line, so the "exactly" cases
  // really test the ≤ comparisons.
  ASSERT_EQ(entry_edge * 0.985, close);
  const double high_edge = solid_boundary_high(close, low);
  ASSERT_EQ((high_edge - close) / (high_edge - low), 0.35);

  // change edits the copied table, trade and series for one case. give_ema decides whether that
  // series is passed to the engine at all.
  struct Case {
    const char* what;
    std::function<void(Frame&, Value&, Series&)> change;
    bool fires;
    bool give_ema = false;
  };
  // With 30 rows, row 28 leaves one bar since the exit, row 23 leaves six, row 22 leaves seven,
  // and row 29 leaves none.
  auto exit_row = [](std::size_t row) {
    return [row](Frame& df, Value& t, Series&) { t["exit_date"] = date_of_row(df, row); };
  };
  const Case cases[] = {
      {"as built", [](Frame&, Value&, Series&) {}, true},
      // Window: the first to the sixth bar after the exit.
      {"first bar after the exit", exit_row(28), true},
      {"sixth bar after the exit", exit_row(23), true},
      {"seventh bar after the exit", exit_row(22), false},
      {"the exit day itself", exit_row(29), false},
      {"exit after the last bar", [](Frame&, Value& t, Series&) { t["exit_date"] = "2024-02-15"; }, false},
      {"unparseable exit date", [](Frame&, Value& t, Series&) { t["exit_date"] = "soon"; }, false},
      {"empty exit date", [](Frame&, Value& t, Series&) { t["exit_date"] = ""; }, false},
      {"no exit date", [](Frame&, Value& t, Series&) { t.erase("exit_date"); }, false},
      // The losing stop-out.
      {"break-even", [](Frame&, Value& t, Series&) { t["return_pct"] = 0.0; }, false},
      {"small loss", [](Frame&, Value& t, Series&) { t["return_pct"] = -0.1; }, true},
      {"no return", [](Frame&, Value& t, Series&) { t.erase("return_pct"); }, false},
      {"break below a line", [](Frame&, Value& t, Series&) { t["exit_reason"] = "跌破EMA20"; }, true},
      {"take-profit exit", [](Frame&, Value& t, Series&) { t["exit_reason"] = "止盈 (11.00)"; }, false},
      // Reclaim of the entry cost.
      {"close exactly 98.5 % of entry", [&](Frame&, Value& t, Series&) { t["entry_price"] = entry_edge; }, true},
      {"close just under it",
       [&](Frame&, Value& t, Series&) { t["entry_price"] = std::nextafter(entry_edge, 100.0); }, false},
      {"entry price 0", [](Frame&, Value& t, Series&) { t["entry_price"] = 0; }, false},
      {"no entry price", [](Frame&, Value& t, Series&) { t.erase("entry_price"); }, false},
      // Solid green bar.
      {"upper part exactly 35 %", [&](Frame& df, Value&, Series&) { set_last(df, "high", high_edge); }, true},
      {"upper part over 35 %",
       [&](Frame& df, Value&, Series&) { set_last(df, "high", std::nextafter(high_edge, 100.0)); }, false},
      {"high equals low",
       [](Frame& df, Value&, Series&) {
         for (const char* c : {"high", "low"}) set_last(df, c, 10.0);  // open 9.9 stays: green
       },
       false},
      {"red bar", [](Frame& df, Value&, Series&) { set_last(df, "open", 10.01); }, false},
      {"missing close", [](Frame& df, Value&, Series&) { set_last(df, "close", NAN); }, false},
      // Above the average; a given series is used as it is.
      {"given average just under the close", [](Frame&, Value&, Series& e) { e.values().back() = 9.99; }, true, true},
      {"given average equal to the close", [](Frame&, Value&, Series& e) { e.values().back() = 10.0; }, false, true},
      {"given average above the close", [](Frame&, Value&, Series& e) { e.values().back() = 10.5; }, false, true},
  };
  for (const auto& c : cases) {
    Frame df = base;
    Value trade = losing_stop(df);
    // When this flat 9.0 series is not passed, the engine computes its own EMA from the closes.
    Series ema(df.index(), std::vector<double>(df.rows(), 9.0));
    c.change(df, trade, ema);
    // Each case wraps its single trade in a fresh history list.
    const auto sig = get_shakeout_reentry_signal(df, Value::array({trade}), c.give_ema ? &ema : nullptr);
    EXPECT_EQ(sig.has_value(), c.fires) << c.what;
  }
}

TEST(ShakeoutReentry, StopForThreeBarsSinceTheExit) {
  const Frame df = fixture();
  Value trade = losing_stop(df);
  // An exit on row 26 leaves rows 27, 28 and 29, so the stop uses only those three lows.
  trade["exit_date"] = date_of_row(df, 26);
  const auto sig = get_shakeout_reentry_signal(df, Value::array({trade}));
  ASSERT_TRUE(sig.has_value());
  const auto& low = df.values("low");
  EXPECT_EQ(sig->stop_loss(), std::min({low[27], low[28], low[29]}) * 0.985);
}

TEST(ShakeoutReentry, InputsAndRefusals) {
  const Frame df = fixture();
  const Value history = Value::array({losing_stop(df)});
  // An empty table has zero rows, which is below the minimum, so it returns no signal rather than
  // throwing.
  EXPECT_FALSE(get_shakeout_reentry_signal(Frame{}, history));
  const Frame short_table = fixture(19);
  EXPECT_FALSE(get_shakeout_reentry_signal(short_table, Value::array({losing_stop(short_table)})));
  // Twenty rows is exactly the minimum and still fires. Nineteen rows does not.
  const Frame twenty = fixture(20);
  EXPECT_TRUE(get_shakeout_reentry_signal(twenty, Value::array({losing_stop(twenty)})));
  EXPECT_FALSE(get_shakeout_reentry_signal(df, Value::array()));
  // A null history or a map history is not a list. A list whose last entry is null is not a trade
  // map. All three throw TypeError.
  EXPECT_THROW(get_shakeout_reentry_signal(df, Value(nullptr)), TypeError);
  EXPECT_THROW(get_shakeout_reentry_signal(df, Value::object()), TypeError);
  EXPECT_THROW(get_shakeout_reentry_signal(df, Value::array({nullptr})), TypeError);
  Value bad_reason = losing_stop(df);
  // A non-text exit reason is not swallowed, because only the date counting is guarded by a catch.
  bad_reason["exit_reason"] = 3;
  EXPECT_THROW(get_shakeout_reentry_signal(df, Value::array({bad_reason})), TypeError);
  // A row-number index has no dates to count bars by: no signal.
  Frame numbered = df;
  // The engine reads the open only after the window and the entry price pass, so the KeyError
  // below comes from the bar read.
  numbered.set_index(Index::range(df.rows()));
  EXPECT_FALSE(get_shakeout_reentry_signal(numbered, history));
  // Missing columns outside the window step reach the caller.
  Frame no_open = df;
  no_open.drop("open");
  EXPECT_THROW(get_shakeout_reentry_signal(no_open, history), KeyError);
}

}  // namespace
}  // namespace velora::signal_engines
