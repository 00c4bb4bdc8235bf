// The lifecycle on real A-share ETF bars with the real radar, gates and derivation.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qfeed/qfeed.hpp"
#include "velora/core/time.hpp"
#include "velora/setup_lifecycle.hpp"

namespace setup_lifecycle_market_test {

namespace sl = velora::setup_lifecycle;
using velora::Frame;
using sl::ExitReason;
using sl::LifecycleStage;
using sl::PoolEventType;
using velora::setup_radar::SetupRadarDigest;

namespace {

// The sample A-share ETFs (bundled data folder), 510300 first, each cut to its last `rows`
// trading days (0: whole).
sl::Pool sample_pool(std::size_t rows) {
  const char* codes[] = {"510300", "510050", "510500", "512010", "512100", "512480", "512800", "512880",
                         "513100", "515030", "515220", "518880", "588000", "159915", "159949"};
  sl::Pool pool;
  for (const char* code : codes) {
    auto bars = qfeed::get_any_ohlc(code);
    // Requiring at least max(rows, 1) bars skips codes with no data, an empty table or too short a
    // history, so the pool can hold fewer than fifteen entries; with rows 0 one bar is enough.
    if (!bars || bars->rows() < std::max<std::size_t>(rows, 1)) continue;
    // Each entry maps the code to itself as display name and a shared table: the last `rows` bars,
    // or a copy of the whole table when rows is 0.
    pool.push_back({code, {code, std::make_shared<const Frame>(rows ? bars->tail(rows) : *bars)}});
  }
  return pool;
}

// Checks what every derived item must satisfy whatever its stage: the Chinese label matches the
// stage table, an exit reason is set exactly when the stage is invalid, the support price is
// positive and a headline exists; `where` tags each failure.
void expect_well_formed(const sl::TrackedOpportunityItem& item, const std::string& where) {
  EXPECT_EQ(item.stage_cn(), sl::LIFECYCLE_STAGE_LABELS.at(item.stage())) << where;
  if (item.stage() == LifecycleStage::STAGE_X_INVALID) {
    EXPECT_NE(item.exit_reason(), ExitReason::NONE) << where;
  } else {
    EXPECT_EQ(item.exit_reason(), ExitReason::NONE) << where;
    EXPECT_EQ(item.exit_reason_cn(), "跟踪中") << where;
  }
  EXPECT_GT(item.support_price(), 0.0) << where;
  EXPECT_FALSE(item.headline().empty()) << where;
}

TEST(LifecycleMarket, MonthEndDerivationsAreWellFormed) {
  const auto pool = sample_pool(0);
  ASSERT_GE(pool.size(), 10u);
  // The first entry's full table serves as the market context for every derivation, so the pool
  // needs data for its first code.
  const std::shared_ptr<const Frame>& market = pool.front().second.df;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& [symbol, entry] = pool[k];
    const Frame& df = *entry.df;
    const auto& times = df.index().timestamps();
    // Stops one bar before the end because each bar is compared with the next, so the final bar of
    // a table is never a cut point.
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
      // The dates are compared as text, which orders them correctly only because the formatted
      // dates are year-first and zero-padded.
      if (velora::time::format_date(times[i]) < "2021-01-01") continue;
      // The first seven characters are year and month, so only a bar whose next bar opens a new
      // month, the month's last trading day, gets through.
      if (velora::time::format_date(times[i]).substr(0, 7) == velora::time::format_date(times[i + 1]).substr(0, 7))
        continue;
      const Frame cut = df.head(i + 1);
      const auto item = sl::track_setup_lifecycle(cut, {.symbol = symbol, .name = entry.name,
                                                        .market_context_df = market});
      const std::string where = symbol + "@" + item.date();
      expect_well_formed(item, where);
      EXPECT_EQ(item.date(), velora::time::format_date(times[i]));
      // The return is measured from the spotted close.
      const auto spotted_row = static_cast<std::size_t>(static_cast<std::int64_t>(i) - item.spotted_bars_ago());
      const double spotted = cut.values("close")[spotted_row];
      // The return is a percentage of the spotted close: spotted 4.00 and last close 4.20 give
      // (4.20 - 4.00) / 4.00 * 100 = 5.0.
      EXPECT_DOUBLE_EQ(item.cumulative_return(), (cut.values("close").back() - spotted) / spotted * 100.0) << where;
      EXPECT_EQ(item.first_spotted_date(), velora::time::format_date(times[spotted_row])) << where;
    }
  }
}

TEST(LifecycleMarket, BooksOverThePoolAndARealScan) {
  const auto pool = sample_pool(250);
  const auto book = sl::scan_and_track_opportunities(pool, {.market_context_df = pool.front().second.df});
  // Every symbol, active or invalidated, gets exactly one item, so the count equals the pool size.
  EXPECT_EQ(book.total_count(), static_cast<std::int64_t>(pool.size()));
  for (const auto& item : book.all_active_items()) expect_well_formed(item, item.symbol());
  for (const auto& item : book.invalidated) expect_well_formed(item, item.symbol());
  // The book's date is expected to be the label of row 249, the last row of the 250-row reference
  // table.
  EXPECT_EQ(book.asof_date, pool.front().second.df->index().label_text(249));

  const auto digest = velora::setup_radar::analyze_setup_radar(pool, {.market_context_df = pool.front().second.df});
  const auto discovered = sl::track_radar_digest(digest, pool);
  std::set<std::string> listed;
  // A set, because a symbol listed in several columns is tracked once.
  for (const auto* list : {&digest.vol_list, &digest.alert_list, &digest.opp_list, &digest.risk_list})
    for (const auto& item : *list) listed.insert(item->symbol);
  EXPECT_EQ(discovered.total_count(), static_cast<std::int64_t>(listed.size()));
  const auto gated = sl::track_radar_digest(digest, pool, {.use_admission_gates = true});
  // With the gates on, the admissions, and so the book, stay within the Top-N limit.
  EXPECT_LE(gated.total_count(), sl::DEFAULT_ADMISSION_TOP_N);
}

TEST(LifecycleMarket, ReplayOfTheSamplePool) {
  const auto pool = sample_pool(250);
  ASSERT_EQ(pool.front().first, "510300");
  const auto r = sl::replay_opportunity_pool(pool, {.track_days = 30});
  const Frame& ref = *pool.front().second.df;
  std::map<std::string, const sl::OpportunityFlowEvent*> entries;
  std::set<std::string> exited;
  std::string last_date;
  for (const auto& e : r.events) {
    // Events must come in non-decreasing date order; the first comparison is against an empty
    // string, which every date passes.
    EXPECT_GE(e.date(), last_date);
    last_date = e.date();
    if (e.event_type() == PoolEventType::ENTRY) {
      // A symbol may enter at most once in the replay, and any other event needs a prior entry on
      // the same or an earlier date.
      EXPECT_FALSE(entries.count(e.symbol())) << e.symbol();
      entries[e.symbol()] = &e;
    } else {
      ASSERT_TRUE(entries.count(e.symbol())) << e.symbol();
      EXPECT_GE(e.date(), entries[e.symbol()]->date());
      exited.insert(e.symbol());
    }
  }
  std::vector<sl::TrackedOpportunityItem> still;
  for (const auto& item : r.book.all_active_items()) still.push_back(item);
  // Invalidated items that produced no exit event; with the exited and still-active symbols they
  // account for every entry.
  std::size_t invalid_active = r.book.invalidated.size() - exited.size();
  EXPECT_EQ(entries.size(), exited.size() + still.size() + invalid_active);
  // Every symbol still tracked is the derivation on its table with its admission facts.
  for (const auto& item : still) {
    const auto* entry = entries.at(item.symbol());
    const auto first_idx = ref.index().get_loc(velora::time::parse_date(entry->date()));
    // Bars since the entry on the reference table: with 250 rows and the entry at row 240, 249 -
    // 240 = 9.
    const auto bars = static_cast<std::int64_t>(ref.rows() - 1 - first_idx);
    const auto* pe = sl::find_in_pool(pool, item.symbol());
    // lookback_bars is one more than the bars since entry so the spotted-bar search window still
    // reaches the entry bar.
    const auto again = sl::track_setup_lifecycle(*pe->df, {.symbol = item.symbol(), .name = pe->name,
                                                           .lookback_bars = bars + 1,
                                                           .first_spotted_date = entry->date(),
                                                           .spotted_bars_ago = bars,
                                                           .spotted_price = entry->price(),
                                                           .entry_channel = entry->entry_channel()});
    // Re-deriving from the symbol's own table with the admission facts must reproduce the tracked
    // item exactly.
    EXPECT_EQ(item, again) << item.symbol();
  }
  EXPECT_FALSE(r.events.empty());
}

// A bundle built empty is the real services; naming one service replaces only that one.
TEST(LifecycleMarket, ServiceBundlesStartAsTheRealServices) {
  const auto pool = sample_pool(250);
  const sl::ScanTrackOptions options{.market_context_df = pool.front().second.df};
  const auto real_book = sl::scan_and_track_opportunities(pool, options);
  ASSERT_EQ(real_book.total_count(), static_cast<std::int64_t>(pool.size()));
  // A default-constructed bundle must give the same book as the default call.
  EXPECT_EQ(sl::scan_and_track_opportunities(pool, options, sl::LifecycleServices{}), real_book);

  std::vector<std::string> evaluated;
  // Records each symbol it is asked about, then delegates to the real evaluation so the book is
  // unchanged.
  const sl::LifecycleServices counted{.evaluate_radar_item = [&](const Frame& df, const sl::RadarRequest& request) {
    evaluated.push_back(request.symbol);
    return sl::real::evaluate_radar_item(df, request);
  }};
  EXPECT_EQ(sl::scan_and_track_opportunities(pool, options, counted), real_book);
  std::vector<std::string> symbols;
  for (const auto& [symbol, entry] : pool) symbols.push_back(symbol);
  // The radar is evaluated once per symbol, in pool insertion order.
  EXPECT_EQ(evaluated, symbols);
}

TEST(LifecycleMarket, ReplayWithADefaultAndAOneServiceBundle) {
  const auto pool = sample_pool(250);
  const sl::ReplayOptions options{.track_days = 30};
  const auto real_run = sl::replay_opportunity_pool(pool, options);
  ASSERT_FALSE(real_run.events.empty());
  const auto by_default = sl::replay_opportunity_pool(pool, options, sl::ReplayServices{});
  // Book and events from a default bundle must match the default run.
  EXPECT_EQ(by_default.book, real_run.book);
  EXPECT_EQ(by_default.events, real_run.events);

  std::vector<std::size_t> scanned;  // rows of the day's reference table
  const sl::ReplayServices counted{.scan = [&](const sl::Pool& day, const velora::setup_lifecycle_replay::ScanRequest& request) {
    // Records the row count of the day's first table, which shows how far the pool was cut for
    // that day.
    scanned.push_back(day.front().second.df->rows());
    return velora::setup_lifecycle_replay::real::scan(day, request);
  }};
  const auto replaced = sl::replay_opportunity_pool(pool, options, counted);
  EXPECT_EQ(replaced.book, real_run.book);
  EXPECT_EQ(replaced.events, real_run.events);
  std::vector<std::size_t> days;
  for (std::size_t rows = 221; rows <= 250; ++rows) days.push_back(rows);
  // With track_days 30 on 250-row tables, the scan runs once a day on tables cut to 221 through
  // 250 rows, in that order.
  EXPECT_EQ(scanned, days);

  // A gate admitting nothing leaves the replay with no entries, so there are no events and the
  // book is empty.
  const sl::ReplayServices shut{.gate = [](const SetupRadarDigest&, const sl::Pool&, std::int64_t) {
    return std::vector<sl::Admission>{};
  }};
  const auto none = sl::replay_opportunity_pool(pool, options, shut);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.book.total_count(), 0);
}

}  // namespace

}  // namespace setup_lifecycle_market_test
