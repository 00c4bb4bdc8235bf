/*
 * Tests of the day-T reversion signal over two market tables, each read once and cut to its first
 * rows. One test sets each named argument to a wrong or accepted kind on fresh arguments and
 * expects a TypeError or no error. It also expects non-numeric option text to fail with a
 * ValueError. Another test grows a table until its last close is under the weekly middle band,
 * then checks that the held-position facts lead to a sell. The last test checks the short-data
 * states and a table without volume.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion {
namespace {

// Each table is read the first time market runs and kept for the rest of the process; any name
// other than "510300" returns the 512480 table.
const Frame& market(const char* file) {
  static const Frame a = Frame::read_csv(testing::data_path("market/510300.csv"));
  static const Frame b = Frame::read_csv(testing::data_path("market/512480.csv"));
  return std::string(file) == "510300" ? a : b;
}

TEST(CnReversionDaySignal, ParametersAreTakenOutAndChecked) {
  // Three hundred rows get past both data-shortage returns, so the option cases below reach option
  // parsing and can fail there.
  const Frame df = market("510300").head(300);
  // Each case changes fresh arguments with one setting; type_error says whether a TypeError is
  // expected, and what is streamed into the failure message.
  struct Case {
    const char* what;
    std::function<void(NamedArgs&)> set;
    bool type_error;
  };
  const std::vector<Case> cases = {
      {"symbol null", [](NamedArgs& a) { a.set("symbol", nullptr); }, true},
      {"symbol a number", [](NamedArgs& a) { a.set("symbol", 510300); }, true},
      {"entry_price as text", [](NamedArgs& a) { a.set("entry_price", "10"); }, true},
      {"current_stop_loss null", [](NamedArgs& a) { a.set("current_stop_loss", nullptr); }, true},
      {"holding_stage as text", [](NamedArgs& a) { a.set("holding_stage", "2"); }, true},
      {"holding_weeks a list", [](NamedArgs& a) { a.set("holding_weeks", Value::array()); }, true},
      {"trade_history a map", [](NamedArgs& a) { a.set("trade_history", Value::object()); }, true},
      {"df_daily given twice", [](NamedArgs& a) { a.set("df_daily", 1); }, true},
      {"trade_history null", [](NamedArgs& a) { a.set("trade_history", nullptr); }, false},
      {"numbers of any kind", [](NamedArgs& a) { a.set("entry_price", 3).set("holding_weeks", 2.9).set("is_holding", "yes"); }, false},
  };
  // Fresh NamedArgs for every case, so one case's setting never reaches the next.
  for (const Case& c : cases) {
    NamedArgs args;
    c.set(args);
    if (c.type_error) {
      EXPECT_THROW(get_cn_reversion_signal(df, args), TypeError) << c.what;
    } else {
      EXPECT_NO_THROW(get_cn_reversion_signal(df, args)) << c.what;
    }
  }
  // A bad kind fails before any work, even without a table.
  NamedArgs bad;
  bad.set("holding_stage", "2");
  EXPECT_THROW(get_cn_reversion_signal(Frame{}, bad), TypeError);
  // Options convert numeric text; other text is a ValueError once the weekly check passes.
  NamedArgs text_opts;
  text_opts.set("bb_period", "20").set("atr_sl_mult", "2.0");
  // Numeric text converts to the same values as leaving the options out, so the whole signal maps
  // compare equal.
  EXPECT_EQ(get_cn_reversion_signal(df, text_opts).to_map(), get_cn_reversion_signal(df).to_map());
  NamedArgs junk;
  junk.set("bb_std", "wide");
  EXPECT_THROW(get_cn_reversion_signal(df, junk), ValueError);
}

TEST(CnReversionDaySignal, HeldPositionFactsReachTheDecision) {
  // A day whose close is under the weekly middle band, so a held position stays in stage 1.
  Frame df;
  // Adds one row at a time from 300 until the last close is under the weekly middle band reported
  // in the details; the loop stops only when such a day is found.
  for (std::size_t n = 300;; ++n) {
    df = market("510300").head(n);
    const Value det = get_cn_reversion_signal(df).details();
    if (df.values("close").back() < det["weekly_bb_middle"].get<double>()) break;
  }
  NamedArgs args;
  // A numeric is_holding and a fractional holding_stage are accepted and converted, not rejected.
  args.set("symbol", "510300")
      .set("is_holding", 1)
      .set("entry_price", df.values("close").back() * 1.5)  // far above: the hard stop exits
      .set("holding_stage", 1.9)
      .set("holding_weeks", 3);
  const CnReversionSignal sig = get_cn_reversion_signal(df, args);
  EXPECT_EQ(sig.type_name(), "CnReversionSignal");
  EXPECT_EQ(sig.symbol(), "510300");
  EXPECT_EQ(sig.date(), time::format_date(df.index().timestamps().back()));
  EXPECT_EQ(sig.details()["holding_stage"], Value(1));  // 1.9 truncated
  EXPECT_EQ(sig.details()["holding_weeks"], Value(3));
  EXPECT_TRUE(sig.sell_signal());
  EXPECT_EQ(sig.signal_tier(), "SELL");
  EXPECT_EQ(sig.state(), "HOLDING_STAGE_1");
  // rfind from position 0 returning 0 means the reason starts with the hard-stop prefix text.
  EXPECT_EQ(sig.reason()->rfind("跌破硬止损防守位 (", 0), 0u);

  // Flat, the default symbol.
  const CnReversionSignal flat = get_cn_reversion_signal(df);
  // Without a symbol argument the signal carries "TARGET", and a flat position reports stage 1.
  EXPECT_EQ(flat.symbol(), "TARGET");
  EXPECT_FALSE(flat.sell_signal());
  EXPECT_EQ(flat.holding_stage(), 1);
  EXPECT_GE(flat.details().size(), 22u);
}

TEST(CnReversionDaySignal, DataShortage) {
  const Frame& df = market("512480");
  const CnReversionSignal none = get_cn_reversion_signal(Frame{});
  EXPECT_EQ(none.state(), "NO_DATA");
  // Thirty-nine rows is one under the forty-row minimum, so the state is still NO_DATA and the
  // date stays empty.
  const Frame f39 = df.head(39);
  EXPECT_EQ(get_cn_reversion_signal(f39).state(), "NO_DATA");
  EXPECT_EQ(get_cn_reversion_signal(f39).date(), "");
  // Sixty rows pass the daily minimum but give fewer than 25 weekly bars, so the date is set while
  // the details stay an empty object.
  const Frame f60 = df.head(60);  // 40 rows or more, but twelve weeks
  const CnReversionSignal weekly = get_cn_reversion_signal(f60);
  EXPECT_EQ(weekly.state(), "NO_WEEKLY_DATA");
  EXPECT_EQ(weekly.reason(), "周线数据不足 (<25根周K线)");
  EXPECT_EQ(weekly.date(), time::format_date(f60.index().timestamps().back()));
  EXPECT_EQ(weekly.details(), Value::object());
  Frame no_volume = df.head(200);
  // The engine reads volume together with the prices, so a table without it fails with KeyError
  // instead of giving a signal.
  no_volume.drop("volume");
  EXPECT_THROW(get_cn_reversion_signal(no_volume), KeyError);
}

}  // namespace
}  // namespace velora::cn_reversion
