// The strict screen over real A-share ETFs: daily and weekly screens at every month end since
// 2020, each verdict checked against the plan's own fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "velora/grid_counsel/test_helpers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"

namespace velora::grid_counsel {
namespace {

std::map<std::string, std::string> sample_names() {
  std::map<std::string, std::string> names;
  // Builds code -> name from the sample list: the first line is a header and is skipped, the code
  // is the text before the first comma and the name runs to the second comma. A line without a
  // second comma keeps the rest of the line as its name, and a line without any comma is dropped.
  std::ifstream in(testing::source_path("data/sample/etf_list.csv"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto a = line.find(',');
    const auto b = line.find(',', a + 1);
    if (a != std::string::npos) names.emplace(line.substr(0, a), line.substr(a + 1, b - a - 1));
  }
  return names;
}

// Every A-share ETF of the sample folder (codes starting 1 or 5), sorted.
std::vector<std::string> sample_etfs() {
  std::vector<std::string> out;
  // Files are named like sh.510300.csv, 13 characters long. Character 3 is the code's first digit,
  // and the first nine characters are the exchange-prefixed symbol that sample_bars takes.
  for (const auto& e : std::filesystem::directory_iterator(testing::source_path("data/sample/bars"))) {
    const std::string f = e.path().filename().string();  // sh.510300.csv
    if (f.size() == 13 && (f[3] == '1' || f[3] == '5')) out.push_back(f.substr(0, 9));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string fmt(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// Returns the fallback when the map is not an object or the key is missing or not a number, the
// same defaults the screen's own checks use.
double num(const Value& m, const char* key, double fallback) {
  return m.is_object() && m.contains(key) && m.at(key).is_number() ? m.at(key).get<double>() : fallback;
}

// The broad-index keyword list of classify_etf_volatility, rebuilt here so the expected class does
// not come from the code under test.
bool has_broad_keyword(const std::string& name) {
  for (const char* k : {"300", "50", "500", "1000", "2000", "创业", "科创", "宽基", "红利", "综指", "恒生"})
    if (name.find(k) != std::string::npos) return true;
  return false;
}

// The reasons a plan must carry, rebuilt from its own fields and the screen's limits.
std::vector<std::string> expected_reasons(const Value& p, double required, double max_pos, double min_turnover) {
  // A plan the grid builder refuses carries only this one reason; the four strict checks are not
  // rebuilt for it.
  if (!p.at("is_grid_tradeable").get<bool>())
    return {"底层网格计算不符合交易条件: " + p.value("reason", std::string())};
  const Value ctx = p.value("context", Value::object());
  const double lo = num(ctx, "recent_low", 1.0), hi = num(ctx, "recent_high", 1.0);
  const double close = num(p, "close", 1.0);
  // Where the close sits in the recent range, for example low 1.0, high 1.2, close 1.05 gives
  // 0.25. A range without height counts as 1.0, so it fails both the daily and the weekly limit.
  const double pos = hi > lo ? (close - lo) / (hi - lo) : 1.0;
  const double net = num(p.value("grid", Value::object()), "net_step_return", 0.0);
  const double turnover = num(ctx, "avg_turnover_20d", 0.0);
  std::vector<std::string> r;
  if (net < required) r.push_back("单格净收益率 " + fmt(net * 100, 2) + "% < " + fmt(required * 100, 2) + "%");
  if (pos > max_pos) r.push_back("当前价格处于历史区间的 " + fmt(pos * 100, 1) + "% > " + fmt(max_pos * 100, 1) + "%");
  // Turnover is shown in units of 1e8, so an average of 4.2e7 prints as 0.42.
  if (turnover < min_turnover)
    r.push_back("近20日均成交额 " + fmt(turnover / 1e8, 2) + "亿 < " + fmt(min_turnover / 1e8, 2) + "亿");
  if (p.at("grid_switch_state") == "SWITCH_OFF")
    r.push_back("行情开关处于 SWITCH_OFF(强制防守/单边阴跌破位): " + p.at("grid_switch_reason").get<std::string>());
  return r;
}

TEST(StrictScreenMarket, EveryMonthEndSince2020) {
  const auto names = sample_names();
  const auto etfs = sample_etfs();
  ASSERT_GE(etfs.size(), 15u);
  std::map<std::string, int> seen;  // reason kind -> count
  int screens = 0;
  for (const auto& symbol : etfs) {
    const Frame df = test::sample_bars(symbol);
    const std::string code = symbol.substr(3);
    const auto found = names.find(code);
    const std::string name = found == names.end() ? "" : found->second;
    const auto& dates = df.index().timestamps();
    for (std::size_t i = 0; i < dates.size(); ++i) {
      const std::string d = time::format_date(dates[i]);
      // A row is a month end when it is the last row or the next row falls in another year-month.
      const bool month_end = i + 1 == dates.size() || time::format_date(dates[i + 1]).substr(0, 7) != d.substr(0, 7);
      if (d < "2020-01-01" || !month_end) continue;
      // The screen sees only the bars up to that month end, as if run on that day.
      const Frame cut = df.slice(0, i + 1);
      const Value metrics = compute_trend_regime_adx(cut);
      for (bool weekly : {false, true}) {
        SCOPED_TRACE(symbol + " " + d + (weekly ? " weekly" : " daily"));
        const Value p = evaluate_strict_grid_candidate(cut, code, 100000.0, 8, {.name = name, .is_weekly_grid = weekly});
        ++screens;
        const bool broad = has_broad_keyword(name);
        // The class floor of each timeframe is compared with the screen's own minimum. Weekly
        // broad gives max(0.048, 0.03) = 0.048, and daily sector gives max(0.055, 0.02) = 0.055.
        const double floor = weekly ? (broad ? 0.048 : 0.095) : (broad ? 0.038 : 0.055);
        const double min_net = weekly ? 0.03 : 0.02;
        const auto reasons = p.at("strict_fail_reasons").get<std::vector<std::string>>();
        EXPECT_EQ(reasons, expected_reasons(p, std::max(floor, min_net), weekly ? 0.45 : 0.35, 5e7));
        EXPECT_EQ(p.at("is_strict_pass").get<bool>(), reasons.empty());
        EXPECT_EQ(p.at("grid_switch_metrics"), metrics);
        EXPECT_EQ(p.at("etf_type"), broad ? "BROAD" : "SECTOR");
        if (reasons.empty()) ++seen["pass"];
        // A reason's kind is its text before the first space, which for the refused-plan reason
        // keeps the trailing colon.
        for (const auto& s : reasons) ++seen[s.substr(0, s.find(' '))];
      }
    }
  }
  // A floor on the number of screens, so that a sample folder with few month ends cannot pass
  // unnoticed.
  EXPECT_GT(screens, 1500);
  // The run meets every verdict: a pass and each kind of reason.
  for (const char* kind : {"pass", "单格净收益率", "当前价格处于历史区间的", "近20日均成交额", "行情开关处于",
                           "底层网格计算不符合交易条件:"})
    EXPECT_GT(seen[kind], 0) << kind;
}

}  // namespace
}  // namespace velora::grid_counsel
