// Bars in any order through the radar: every operation answers for the bars in order or
// refuses them, never with a figure read from a table out of order.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace setup_radar_dates_test {

namespace sr = velora::setup_radar;
using velora::Frame;
using velora::Value;
using velora::testing::expect_date_rule;

namespace {

Frame sample(const std::string& file) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv"));
}

// The last `rows` bars of a sample ETF: long enough for every engine of the evaluation.
std::shared_ptr<const Frame> recent(const std::string& file, std::size_t rows = 260) {
  return std::make_shared<const Frame>(sample(file).tail(rows));
}

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const velora::ValueError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(RadarDates, RealBarsNewestFirstAreRefused) {
  // A file listing the newest bar first, read as it stands: the radar once scored it as if
  // the oldest bar were the last (3.76 against -2.87 in order).
  const Frame bars = sample("sh.512880");
  std::vector<std::size_t> newest_first(bars.rows());
  std::iota(newest_first.rbegin(), newest_first.rend(), std::size_t{0});
  const Frame reversed = bars.take(newest_first);
  EXPECT_NEAR(sr::evaluate_setup_radar_item(bars, "512880").at("tech_score").get<double>(), -2.87, 0.005);
  EXPECT_EQ(message_of([&] { sr::evaluate_setup_radar_item(reversed, "512880"); }),
            "bars of 512880: dates must ascend, but row 1 (2025-11-14) comes after row 0 (2025-11-17)");
}

TEST(RadarDates, EveryOperationTakesBarsInOrderOnly) {
  const auto etf = recent("sh.512880");
  const auto market = recent("sh.510300");
  const auto item = [](const Frame& bars, std::shared_ptr<const Frame> market_df) {
    sr::EvaluateOptions o;
    o.frequency = "daily";
    o.market_context_df = std::move(market_df);
    return sr::evaluate_setup_radar_item(bars, "512880", o).dump();
  };
  const auto scan = [](std::shared_ptr<const Frame> first, std::shared_ptr<const Frame> second,
                       std::shared_ptr<const Frame> market_df) {
    const sr::RadarPool pool{{"512880", {"证券ETF", std::move(first)}}, {"510300", {"沪深300ETF", std::move(second)}}};
    return sr::analyze_setup_radar(pool, {.frequency = "daily", .market_context_df = std::move(market_df),
                                          .include_alerts = true})
        .to_dict()
        .dump();
  };
  const auto shared = [](const Frame& t) { return std::make_shared<const Frame>(t); };
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
  } operations[] = {
      {"anomaly", *etf, [](const Frame& t) { return sr::classify_volume_price_anomaly(t, {.vol_ratio = 1.6}).dump(); }},
      {"item, its bars", *etf, [&](const Frame& t) { return item(t, market); }},
      {"item, the market frame", *market, [&](const Frame& t) { return item(*etf, shared(t)); }},
      {"scan, a member", *etf, [&](const Frame& t) { return scan(shared(t), market, nullptr); }},
      {"scan, the benchmark member", *market, [&](const Frame& t) { return scan(etf, shared(t), nullptr); }},
      {"scan, the market frame", *market, [&](const Frame& t) { return scan(etf, market, shared(t)); }},
  };
  for (const auto& op : operations) expect_date_rule(op.what, op.bars, op.answer);
}

}  // namespace setup_radar_dates_test
