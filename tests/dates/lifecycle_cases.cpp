// The opportunity lifecycle: its entry checks, derivation, gates, books and pool replay.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "date_cases.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/setup_radar.hpp"

namespace velora::date_cases {
namespace {

namespace sl = setup_lifecycle;
namespace slr = setup_lifecycle_replay;

// 510300 bars on which each check says yes in order (and the health gate no, reversed).
Frame surge_pullback() { return sample_bars("sh.510300", 250, "2025-09-05"); }
// These bars end 2025-10-09 and feed the formation, pattern, radar-item, tracking and derive
// cases.
Frame breakout() { return sample_bars("sh.510300", 250, "2025-10-09"); }
// The health gate reads the same bars as the breakout cases. Each call returns its own Frame by
// value, so a case that varies one of them leaves the others as sample_bars gives them.
Frame healthy() { return breakout(); }

// Ten ETFs in the autumn of 2024, when the gates admit and the replay tracks; the second,
// 512100, is admitted.
const char* const kPool[] = {"sh.510300", "sh.512100", "sh.512480", "sz.159915", "sh.510500",
                             "sh.512880", "sh.515030", "sh.588000", "sh.512010", "sh.518880"};
// Every pool member is read as 200 rows up to this day.
const char* const kPoolUntil = "2024-10-08";

// The pool in order, the second given as `second` when there is one.
sl::Pool pool_with(const Frame* second = nullptr) {
  sl::Pool pool;
  // The members keep kPool's order, so the pool's second entry is always the one `second` may
  // replace.
  for (std::size_t i = 0; i < std::size(kPool); ++i) {
    // substr(3) drops the three-character exchange prefix, so "sh.512100" becomes "512100". The
    // bare code is both the pool key and the item's symbol.
    const std::string symbol = std::string(kPool[i]).substr(3);
    // Only index 1 can take the case's table. With `second` null, every member comes from sample
    // bars, which gives the in-order pool.
    Frame bars = i == 1 && second != nullptr ? *second : sample_bars(kPool[i], 200, kPoolUntil);
    pool.push_back({symbol, {symbol, std::make_shared<const Frame>(std::move(bars))}});
  }
  return pool;
}
// These are the same bars pool_with puts at index 1, so a case built on member starts from the
// in-order pool.
Frame member() { return sample_bars(kPool[1], 200, kPoolUntil); }

std::string admissions_text(const std::vector<sl::Admission>& admitted) {
  std::string out;
  // There is one line per admission: the symbol read from the item, then its description. An
  // admission gained, lost or reworded changes the text.
  for (const auto& a : admitted) out += radar_selectors::read_text(a.item, "symbol") + ":" + a.description + "\n";
  return out;
}

setup_radar::SetupRadarDigest digest_in_order() {
  // The digest is always taken over the unaltered pool. The varied member reaches selection,
  // tracking and gating only through the pool passed beside it.
  return setup_radar::analyze_setup_radar(pool_with());
}

}  // namespace

std::vector<DateCase> lifecycle_cases() {
  const std::string ops = "setup_lifecycle/operations";
  const std::string replay = "setup_lifecycle_replay";
  return {
      {ops, "check_volume_surge_pullback_entry", "df", surge_pullback,
       [](const Frame& t) {
         const auto c = sl::check_volume_surge_pullback_entry(t);
         // The reason text is joined to the verdict, so a changed reason counts as a different
         // answer even when the verdict holds.
         return text(c.is_confirmed) + ":" + c.reason_desc;
       }},
      {ops, "is_trend_and_market_healthy", "df", healthy,
       [](const Frame& t) {
         // Both settings of the flag are asked, false first, and their texts are concatenated.
         return text(sl::is_trend_and_market_healthy(t, false)) + text(sl::is_trend_and_market_healthy(t, true));
       }},
      {ops, "confirm_bullish_formation", "df", breakout,
       [](const Frame& t) {
         const auto c = sl::confirm_bullish_formation(t);
         return text(c.confirmed) + ":" + c.formation;
       }},
      {ops, "bullish_patterns", "df", breakout,
       [](const Frame& t) { return sl::real::bullish_patterns(t, 5, 2).dump(); }},
      {ops, "evaluate_radar_item", "df", breakout,
       [](const Frame& t) { return sl::real::evaluate_radar_item(t, {.symbol = "510300"}).dump(); }},
      {ops, "track_setup_lifecycle", "df", breakout,
       [](const Frame& t) { return sl::track_setup_lifecycle(t, {.symbol = "510300"}).to_dict().dump(); }},
      {ops, "track_setup_lifecycle", "market_context_df", healthy,
       [](const Frame& t) {
         // The varied table goes in only as the market context. The tracked bars stay breakout(),
         // so any difference comes from how the context's dates are read.
         return sl::track_setup_lifecycle(breakout(), {.symbol = "510300", .market_context_df = std::make_shared<const Frame>(t)})
             .to_dict()
             .dump();
       }},
      {ops, "select_trackable_opportunities", "a member", member,
       [](const Frame& t) {
         const auto digest = digest_in_order();
         // The digest is held in a local because only its address is passed.
         return admissions_text(sl::select_trackable_opportunities(&digest, pool_with(&t)));
       }},
      {ops, "track_radar_digest", "a member", member,
       [](const Frame& t) { return sl::track_radar_digest(digest_in_order(), pool_with(&t)).to_dict().dump(); }},
      {ops, "scan_and_track_opportunities", "a member", member,
       [](const Frame& t) { return sl::scan_and_track_opportunities(pool_with(&t)).to_dict().dump(); }},
      {replay, "replay_opportunity_pool", "a member", member,
       [](const Frame& t) {
         const auto r = slr::replay_opportunity_pool(pool_with(&t), {.track_days = 3});
         std::string out = r.book.to_dict().dump();
         // Each event follows the book on its own line, so an event that moves or vanishes changes
         // the answer.
         for (const auto& e : r.events) out += "\n" + e.to_dict().dump();
         return out;
       }},
      {replay, "scan", "a member", member,
       [](const Frame& t) { return slr::real::scan(pool_with(&t), {}).to_dict().dump(); }},
      {replay, "gate", "a member", member,
       [](const Frame& t) { return admissions_text(slr::real::gate(digest_in_order(), pool_with(&t), 3)); }},
      {replay, "derive", "df", breakout,
       [](const Frame& t) { return slr::real::derive(t, {.symbol = "510300"}).to_dict().dump(); }},
  };
}

}  // namespace velora::date_cases
