// Bars in any order through the cross-border premium: the domestic and US tables are put in
// date order, so a table newest first answers as the table in order does, while a row without
// a date or a day given twice is refused; the weekly mask alone, and a macro series read by
// its last row, take dates ascending strictly. A table on row numbers with a date column is
// read on that column's dates alike.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/us_regime.hpp"

namespace qdii_premium_dates_test {

namespace qp = velora::qdii_premium;
using velora::Frame;
using velora::testing::DateRule;
using velora::testing::expect_date_rule;

namespace {

Frame sample(const std::string& file, std::size_t rows) {
  return Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv")).tail(rows);
}

std::string text_of(const velora::Series& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += velora::time::format_date(s.time(i)) + std::to_string(s[i]) + " ";
  return out;
}

std::string text_of(const qp::OverseasBacktestResult& r) {
  std::string out = std::to_string(r.total_return_pct) + " " + std::to_string(r.blocked_high_premium_buys) + "\n";
  for (const auto& t : r.trades) out += t.entry_date + " " + t.exit_date + " " + std::to_string(t.return_pct) + "\n";
  return out + text_of(r.equity_series);
}

std::string text_of(const std::optional<qp::OverseasOpportunityItem>& item) {
  return item ? item->to_dict().dump() : "none";
}

}  // namespace

TEST(QdiiDates, TablesSortedMaskAndLastRegimeStrict) {
  const Frame cn = sample("sh.513100", 1200), us = sample("us.QQQ", 1250);
  const auto macro = std::make_shared<const Frame>(
      velora::us_regime::compute_us_regime_series(sample("us.SPY", 1400), nullptr).tail(1250));
  const auto shared = [](const Frame& t) { return std::make_shared<const Frame>(t); };
  const auto strategy = [&](const Frame& c, const Frame& u, std::shared_ptr<const Frame> m) {
    return text_of(qp::run_qdii_premium_strategy(c, u, {.macro_series = std::move(m), .require_weekly_bull = false}));
  };
  const auto evaluate = [&](const Frame& c, const Frame& u, std::shared_ptr<const Frame> m) {
    return text_of(qp::evaluate_overseas_opportunity_item(c, u, {.macro_series = std::move(m)}));
  };
  const auto radar = [&](const Frame& c, const Frame& u) {
    const qp::OverseasRadarSummary s = qp::analyze_overseas_radar({{"513100", shared(c)}, {"159501", shared(c)}},
                                                                  {{"QQQ", shared(u)}}, {.macro_series = macro});
    std::string out = s.date;
    for (const auto& item : s.all_items) out += item.to_dict().dump();
    return out;
  };
  // The strategy trades on these bars: its answer reads their order.
  EXPECT_FALSE(qp::run_qdii_premium_strategy(cn, us, {.macro_series = macro, .require_weekly_bull = false}).trades.empty());
  const struct {
    const char* what;
    const Frame& bars;
    std::function<std::string(const Frame&)> answer;
    DateRule rule;
    bool drops_missing;
  } operations[] = {
      {"align, domestic", cn,
       [&](const Frame& t) {
         const auto [c, u] = qp::align_cn_us_series(t, us);
         return c.to_csv() + u.to_csv();
       },
       DateRule::Sorts, false},
      {"align, underlying", us,
       [&](const Frame& t) {
         const auto [c, u] = qp::align_cn_us_series(cn, t);
         return c.to_csv() + u.to_csv();
       },
       DateRule::Sorts, false},
      {"weekly mask", us, [](const Frame& t) { return text_of(qp::compute_weekly_bull_mask(t)); }, DateRule::Strict,
       false},
      {"strategy, domestic", cn, [&](const Frame& t) { return strategy(t, us, macro); }, DateRule::Sorts, false},
      {"strategy, underlying", us, [&](const Frame& t) { return strategy(cn, t, macro); }, DateRule::Sorts, false},
      // The macro regimes are matched to the domestic days by date: a row without one matches none.
      {"strategy, macro series", *macro, [&](const Frame& t) { return strategy(cn, us, shared(t)); },
       DateRule::Sorts, true},
      {"evaluation, domestic", cn, [&](const Frame& t) { return evaluate(t, us, macro); }, DateRule::Sorts, false},
      {"evaluation, underlying", us, [&](const Frame& t) { return evaluate(cn, t, macro); }, DateRule::Sorts, false},
      {"evaluation, macro series", *macro, [&](const Frame& t) { return evaluate(cn, us, shared(t)); },
       DateRule::Strict, false},
      {"signal, domestic", cn,
       [&](const Frame& t) { return text_of(qp::get_qdii_premium_signal(t, us, "513100", std::nullopt, macro.get())); },
       DateRule::Sorts, false},
      {"radar, domestic", cn, [&](const Frame& t) { return radar(t, us); }, DateRule::Sorts, false},
      {"radar, underlying", us, [&](const Frame& t) { return radar(cn, t); }, DateRule::Sorts, false},
  };
  for (const auto& op : operations) expect_date_rule(op.what, op.bars, op.answer, op.rule, op.drops_missing);
  // The same tables on row numbers with their dates in a column, in each form core reads: in
  // order the answer on dates; out of order sorted or refused as above.
  for (const auto& form : velora::testing::date_column_forms()) {
    for (const auto& op : operations) {
      const auto by_column = [&](const Frame& t) {
        return op.answer(velora::testing::on_row_numbers(t, form.column, form.text));
      };
      EXPECT_EQ(by_column(op.bars), op.answer(op.bars)) << op.what << ", " << form.name;
      expect_date_rule(std::string(op.what) + ", " + form.name, op.bars, by_column, op.rule, op.drops_missing);
    }
  }
}

}  // namespace qdii_premium_dates_test
