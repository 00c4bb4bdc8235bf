// The radar's results on real bars, kept as text fixtures and compared to the last bit: the
// whole result map of every sample A-share ETF against the CSI 300 at several dates, and the
// pool scan report. Any speed work on the evaluation's road must leave these unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exact_text.hpp"
#include "tests/support/test_support.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace setup_radar_identity_test {

namespace sr = velora::setup_radar;
using velora::Frame;
using velora::Value;

namespace {

const char* const kRadarIdentityEtfs[] = {"sh.510050", "sh.510300", "sh.510500", "sh.512010", "sh.512100",
                                          "sh.512480", "sh.512800", "sh.512880", "sh.513100", "sh.515030",
                                          "sh.515220", "sh.518880", "sh.588000", "sz.159915", "sz.159949"};

std::shared_ptr<const Frame> radar_identity_bars(const std::string& file) {
  return std::make_shared<const Frame>(
      Frame::read_csv(velora::testing::source_path("data/sample/bars/" + file + ".csv")));
}

const Frame& csi300() {
  static const auto f = radar_identity_bars("sh.000300");
  return *f;
}

// The table cut `back` bars before its end, its last 1212 bars (the span a daily scan keeps).
Frame window_ending(const Frame& df, std::size_t back) {
  const std::size_t end = df.rows() > back ? df.rows() - back : 0;
  const std::size_t begin = end > 1212 ? end - 1212 : 0;
  return df.slice(begin, end);
}

TEST(RadarIdentity, EvaluationsMatchFixture) {
  std::string text;
  for (const char* file : kRadarIdentityEtfs) {
    const auto bars = radar_identity_bars(file);
    const std::string code = std::string(file).substr(3);
    for (std::size_t back : {0, 120, 500}) {
      const Frame df = window_ending(*bars, back);
      const auto market =
          std::make_shared<const Frame>(csi300().head(csi300().index().asof_count(df.index().timestamps().back())));
      for (const char* frequency : {"weekly", "daily"}) {
        if (back != 0 && std::string(frequency) == "daily") continue;
        sr::EvaluateOptions o;
        o.name = code;
        o.frequency = frequency;
        o.market_context_df = market;
        const Value m = sr::evaluate_setup_radar_item(df, code, o);
        text += velora::testing::exact_text(m, code + "@" + std::to_string(back) + "/" + frequency);
      }
    }
  }
  velora::testing::expect_fixture_text(text, "radar_identity/evaluations.txt");
}

TEST(RadarIdentity, ScanMatchesFixture) {
  sr::RadarPool pool;
  for (const char* file : kRadarIdentityEtfs) {
    const std::string code = std::string(file).substr(3);
    pool.push_back({code, {"ETF " + code, radar_identity_bars(file)}});
  }
  const auto market = std::make_shared<const Frame>(csi300());
  for (int workers : {1, 4}) {
    for (bool alerts : {true, false}) {
      const sr::SetupRadarDigest d =
          sr::analyze_setup_radar(pool, {.market_context_df = market, .include_alerts = alerts, .workers = workers});
      // One line per item of every list, then every item in pool order.
      std::string text;
      const Value report = d.to_dict();
      for (auto it = report.begin(); it != report.end(); ++it) {
        if (!it->is_array()) {
          text += velora::testing::exact_text(*it, it.key());
          continue;
        }
        for (std::size_t i = 0; i < it->size(); ++i)
          text += velora::testing::exact_text((*it)[i], it.key() + "[" + std::to_string(i) + "]");
      }
      for (std::size_t i = 0; i < d.all_items.size(); ++i)
        text += velora::testing::exact_text(d.all_items[i]->to_dict(), "all_items[" + std::to_string(i) + "]");
      velora::testing::expect_fixture_text(text, alerts ? "radar_identity/scan_alerts.txt" : "radar_identity/scan.txt");
    }
  }
}

}  // namespace

}  // namespace setup_radar_identity_test
