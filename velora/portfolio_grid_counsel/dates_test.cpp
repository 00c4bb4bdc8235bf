// Bars in any order through the advisor: each ETF's bars are put in date order, so a table
// newest first advises as the table in order does, while a row without a date or a day given
// twice skips that ETF with the date error as its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/portfolio_grid_counsel_jobs.hpp"

namespace velora::portfolio_grid_counsel {
namespace {

Table recent(const std::string& file) {
  return std::make_shared<const Frame>(
      Frame::read_csv(testing::source_path("data/sample/bars/" + file + ".csv")).tail(200));
}

TEST(AdvisorDates, BarsAreSortedARepeatOrAMissingDateSkipsTheEtf) {
  const Table etf = recent("sh.512880"), csi = recent("sh.510300");
  const std::string asof = csi->index().label_text(csi->rows() - 1);
  const Value pool = Value::parse(R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 2,
                                      "grid_timeframe": "daily"})");
  const Value etfs = Value::parse(R"([{"symbol": "512880", "name": "证券ETF"}, {"symbol": "510300", "name": "沪深300ETF"}])");
  const auto advise = [&](const Frame& bars) {
    AdviceRequest rq;
    rq.market = "CN";
    rq.asof_date = asof;
    rq.pool = &pool;
    rq.etfs = &etfs;
    rq.ohlcv_by_symbol = {{"512880", std::make_shared<const Frame>(bars)}, {"510300", csi}};
    rq.start_date = asof;
    const Value report = build_etf_grid_advice(rq);
    // An ETF skipped for its bars: the run's refusal of them.
    if (!report.at("skipped").empty()) throw ValueError(report.at("skipped").dump());
    return report.dump();
  };
  testing::expect_date_rule("advice", *etf, advise, testing::DateRule::Sorts);
  // The reason names the fault.
  Frame twice = etf->take(std::vector<std::size_t>{0, 1, 2, 2, 3});
  try {
    advise(twice);
    ADD_FAILURE() << "a repeated day accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("the date " + etf->index().label_text(2) + " is repeated"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace velora::portfolio_grid_counsel
