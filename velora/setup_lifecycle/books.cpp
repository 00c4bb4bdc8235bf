// Admission gates over a radar report, and the tracking books over a report or a pool.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/value.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_lifecycle/operations.hpp"
#include "velora/setup_radar/internal.hpp"

namespace velora::setup_lifecycle {

namespace {

namespace rs = radar_selectors;

// One admission candidate: need_pattern marks tracks that must pass formation confirmation, and
// only the others use the fixed description.
struct Candidate {
  ItemRef item;
  EntryChannel channel;
  LifecycleStage stage;
  std::string selector;
  bool need_pattern = false;
  std::string description;  // the fixed description of a track that needs no formation
};

// Symbol -> candidate in insertion order; a replaced symbol keeps its first position.
class CandidateMap {
 public:
  // A linear scan; replacing overwrites the candidate in place, so a later track wins the symbol,
  // but the symbol keeps the position of whichever track first put it.
  void put(const std::string& symbol, Candidate c) {
    for (auto& [sym, cand] : entries_)
      if (sym == symbol) {
        cand = std::move(c);
        return;
      }
    entries_.emplace_back(symbol, std::move(c));
  }
  bool contains(const std::string& symbol) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == symbol; });
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, Candidate>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Candidate>> entries_;
};

// The bar table of a pool symbol, or null when the symbol is empty or not in the pool.
const PoolEntry* pool_entry_of(const Pool& pool, const std::string& symbol) {
  // An empty symbol is never looked up.
  return symbol.empty() ? nullptr : find_in_pool(pool, symbol);
}

// Writes the channel, stage and selector onto a typed record or onto a map item; an item that is
// neither is left as it was.
void stamp(ItemRef item, const Candidate& c) {
  if (auto* rec = item.record()) {
    rec->entry_channel = std::string(to_string(c.channel));
    rec->initial_stage = std::string(to_string(c.stage));
    rec->trigger_selector = c.selector;
  } else if (auto* map = item.map()) {
    (*map)["entry_channel"] = std::string(to_string(c.channel));
    (*map)["initial_stage"] = std::string(to_string(c.stage));
    (*map)["trigger_selector"] = c.selector;
  }
}

// The four tracks in the order applied; a later track owns a symbol.
void apply_tracks(const LifecycleServices& services, const SetupRadarDigest& digest, const Pool& pool,
                  CandidateMap& candidates) {
  // The selectors are asked in their own order before any track is applied.
  const ItemList golden = services.golden_pullbacks(digest);
  const ItemList breakouts = services.launch_breakouts(digest);
  const ItemList surges = services.volume_surges(digest);
  const ItemList oversold = services.oversold_stabilized(digest);

  // The tracks run oversold, surges, breakouts, golden pullbacks; because put replaces, the last
  // matching track owns the symbol.
  for (ItemRef item : oversold) {
    const std::string symbol = rs::read_text(item, "symbol", "");
    const PoolEntry* entry = pool_entry_of(pool, symbol);
    // Only the oversold track passes true as the second argument of the health check.
    if (!entry || !is_trend_and_market_healthy(table_or_empty(entry->df.get()), true)) continue;
    // Stabilised when the status is TRIGGERED or either flag is set; that moves the start from
    // STAGE_1 to STAGE_2.
    const bool stabilised = rs::read_text(item, "oversold_status", "") == "TRIGGERED" ||
                            rs::read_flag(item, "has_buy_signal") || rs::read_flag(item, "sig_oversold_stabilized");
    candidates.put(symbol, {item, EntryChannel::LEVEL_0_PRE_INCUBATION,
                            stabilised ? LifecycleStage::STAGE_2_BREAKOUT : LifecycleStage::STAGE_1_SETUP,
                            "get_high_quality_oversold_stabilized", false, "Oversold Stabilization(周线超跌企稳)"});
  }
  for (ItemRef item : surges) {
    const std::string symbol = rs::read_text(item, "symbol", "");
    const PoolEntry* entry = pool_entry_of(pool, symbol);
    if (!entry || !is_trend_and_market_healthy(table_or_empty(entry->df.get()), false)) continue;
    // The surge track needs a confirmed pullback entry, checked with the argument 5, and it folds
    // the check's reason into the description.
    const auto check = check_volume_surge_pullback_entry(table_or_empty(entry->df.get()), 5);
    if (!check.is_confirmed) continue;
    candidates.put(symbol, {item, EntryChannel::LEVEL_1_VOLUME_SURGE, LifecycleStage::STAGE_3_PULLBACK,
                            "get_volume_surges_pullback", false, "Volume Surge(放量打桩·" + check.reason_desc + ")"});
  }
  // Breakout and golden-pullback candidates carry no description; their formation text is filled
  // in at confirmation.
  const auto pattern_track = [&](const ItemList& items, EntryChannel channel, LifecycleStage stage,
                                 const char* selector) {
    for (ItemRef item : items) {
      const std::string symbol = rs::read_text(item, "symbol", "");
      const PoolEntry* entry = pool_entry_of(pool, symbol);
      if (!entry || !is_trend_and_market_healthy(table_or_empty(entry->df.get()), false)) continue;
      candidates.put(symbol, {item, channel, stage, selector, true, ""});
    }
  };
  pattern_track(breakouts, EntryChannel::LEVEL_2_BREAKOUT, LifecycleStage::STAGE_2_BREAKOUT, "get_launch_breakouts");
  pattern_track(golden, EntryChannel::LEVEL_3_PULLBACK, LifecycleStage::STAGE_3_PULLBACK,
                "get_golden_pullback_second_buys");
}

// The digest's opportunities and high-quality alerts, classed by their own flags.
void apply_fallback(const SetupRadarDigest& digest, const Pool& pool, CandidateMap& candidates) {
  // Runs only when no track produced a candidate; it collects opportunities, then high-quality
  // alerts, and skips null pointers.
  ItemList fallback;
  for (const auto* list : {&digest.opp_list, &digest.hq_alert_list})
    for (const auto& ptr : *list)
      if (ptr) fallback.emplace_back(*ptr);
  for (ItemRef item : fallback) {
    const std::string symbol = rs::read_text(item, "symbol", "");
    const PoolEntry* entry = pool_entry_of(pool, symbol);
    // Unlike the tracks, the first fallback item for a symbol wins, because contains skips any
    // later duplicate.
    if (!entry || candidates.contains(symbol) ||
        !is_trend_and_market_healthy(table_or_empty(entry->df.get()), false))
      continue;
    // A missing tier reads L0. is_pullback takes precedence, then a buy signal or tier L3;
    // anything else starts as a setup.
    const std::string tier = rs::read_text(item, "signal_tier", "L0");
    if (rs::read_flag(item, "is_pullback")) {
      candidates.put(symbol, {item, EntryChannel::LEVEL_3_PULLBACK, LifecycleStage::STAGE_3_PULLBACK,
                              "fallback_pullback", true, ""});
    } else if (rs::read_flag(item, "has_buy_signal") || tier == "L3") {
      candidates.put(symbol, {item, EntryChannel::LEVEL_2_BREAKOUT, LifecycleStage::STAGE_2_BREAKOUT,
                              "fallback_breakout", true, ""});
    } else {
      candidates.put(symbol, {item, EntryChannel::LEVEL_1_VOLUME_SURGE, LifecycleStage::STAGE_1_SETUP,
                              "fallback_setup", true, ""});
    }
  }
}

}  // namespace

// ---- admission gates ----------------------------------------------------------------------

std::vector<Admission> select_trackable_opportunities(const SetupRadarDigest* radar_digest, const Pool& given_pool,
                                                      const AdmissionOptions& options,
                                                      const LifecycleServices& services) {
  // A negative top_n is rejected before the null check, so it throws even without a digest; top_n
  // 0 yields an empty result.
  if (options.top_n < 0) throw ValueError("top_n must be 0 or more, got " + std::to_string(options.top_n));
  if (radar_digest == nullptr) return {};
  // The pool is wrapped with no market frame, and every later lookup uses the wrapped pool.
  const setup_radar::detail::DatedPool dated(given_pool, nullptr);
  const Pool& pool_dict = dated.pool();

  CandidateMap candidates;
  apply_tracks(services, *radar_digest, pool_dict, candidates);
  if (candidates.empty()) apply_fallback(*radar_digest, pool_dict, candidates);

  // Confirmation, once per symbol in candidate order.
  struct Kept {
    const Candidate* candidate;
    std::string description;
  };
  std::vector<Kept> kept;
  for (const auto& [symbol, c] : candidates.entries()) {
    if (!c.need_pattern) {
      kept.push_back({&c, c.description});
      continue;
    }
    // The entry exists, because a candidate is put only after its pool entry was found.
    const PoolEntry* entry = find_in_pool(pool_dict, symbol);
    auto formation = confirm_bullish_formation(table_or_empty(entry->df.get()), options.pattern_lookback,
                                               options.pattern_min_strength, services);
    // Candidates whose formation fails are dropped; the formation text becomes the description.
    if (formation.confirmed) kept.push_back({&c, std::move(formation.formation)});
  }
  if (kept.empty()) return {};

  // Membership from the Top-N selection, order from each item's own score.
  ItemList kept_items;
  for (const auto& k : kept) kept_items.push_back(k.candidate->item);
  std::vector<std::string> selected;
  // The Top-N selection decides only membership; result order comes from priority_score below.
  for (const auto& rec : services.top_actionable(kept_items, options.top_n, options.min_tech_score))
    selected.push_back(rec.symbol);

  std::vector<Admission> result;
  for (const auto& k : kept) {
    const std::string symbol = rs::read_text(k.candidate->item, "symbol", "");
    if (std::find(selected.begin(), selected.end(), symbol) == selected.end()) continue;
    // Only selected items are stamped, and stamping writes through the item reference into the
    // digest's items.
    stamp(k.candidate->item, *k.candidate);
    result.push_back({k.candidate->item, k.description});
  }
  // A stable descending sort, so items with equal priority keep candidate order.
  rs::stable_sort_by_key(
      result, [](const Admission& a) { return rs::read_number(a.item, "priority_score", 0.0); }, true);
  // For example, top_n 3 with five selected keeps the three of highest priority.
  if (result.size() > static_cast<std::size_t>(options.top_n))
    result.erase(result.begin() + static_cast<std::ptrdiff_t>(options.top_n), result.end());
  return result;
}

// ---- books --------------------------------------------------------------------------------

void detail::sort_stage_lists(OpportunityTrackingBook& book) {
  // Sprouts sort on volume ratio, then tech score; the other four stage lists sort on tech score
  // alone, all descending. Invalidated, exited and newly admitted lists keep visiting order.
  rs::stable_sort_by_key(
      book.sprouts,
      [](const TrackedOpportunityItem& i) { return rs::SortKey{{i.vol_ratio(), i.tech_score()}, 2}; }, true);
  const auto by_score = [](const TrackedOpportunityItem& i) { return i.tech_score(); };
  for (auto* list : {&book.setups, &book.breakouts, &book.pullbacks, &book.ridings})
    rs::stable_sort_by_key(*list, by_score, true);
}

OpportunityTrackingBook& _populate_and_sort_book(OpportunityTrackingBook& book,
                                                 const std::vector<TrackedOpportunityItem>& items,
                                                 const std::vector<std::string>& asof_dates) {
  for (const auto& item : items) {
    // Each item lands in exactly one stage list by its stage.
    switch (item.stage()) {
      case LifecycleStage::STAGE_0_SPROUT: book.sprouts.push_back(item); break;
      case LifecycleStage::STAGE_1_SETUP: book.setups.push_back(item); break;
      case LifecycleStage::STAGE_2_BREAKOUT: book.breakouts.push_back(item); break;
      case LifecycleStage::STAGE_3_PULLBACK: book.pullbacks.push_back(item); break;
      case LifecycleStage::STAGE_4_RIDING: book.ridings.push_back(item); break;
      case LifecycleStage::STAGE_X_INVALID: book.invalidated.push_back(item); break;
    }
    // An invalid item is also listed as exited; any other item spotted one bar ago or less is also
    // newly admitted.
    if (item.stage() == LifecycleStage::STAGE_X_INVALID) book.current_exited.push_back(item);
    else if (item.spotted_bars_ago() <= 1) book.newly_admitted.push_back(item);
  }
  detail::sort_stage_lists(book);
  // The as-of date is the largest text, which is the latest only while all dates share one
  // sortable format.
  if (!asof_dates.empty()) book.asof_date = *std::max_element(asof_dates.begin(), asof_dates.end());
  return book;
}

namespace {

bool enough_bars(const PoolEntry& entry, const SetupRadarProfile& cfg) {
  // Needs a frame and at least min_bars_required rows.
  return entry.df && static_cast<std::int64_t>(entry.df->rows()) >= cfg.min_bars_required;
}

// The derivations of a book and their as-of dates, in visiting order.
struct BookLists {
  std::vector<TrackedOpportunityItem> tracked;
  std::vector<std::string> asof_dates;
};

// Holds references, so it lives only for the call it is built for.
struct Naming {
  const std::string& symbol;
  const std::string& frequency;
  const std::string& market;
};

// One symbol's derivation added to a book's lists; both books pass the same options.
template <class Options>
void derive_into(BookLists& lists, const PoolEntry& entry, const Naming& n, const Options& options,
                 const SetupRadarProfile& cfg, const LifecycleServices& services) {
  auto record = track_setup_lifecycle(*entry.df,
                                      {.symbol = n.symbol,
                                       .name = entry.name,
                                       .frequency = n.frequency,
                                       .market = n.market,
                                       .lookback_bars = options.lookback_bars,
                                       .max_setup_bars = options.max_setup_bars,
                                       .config = &cfg,
                                       .market_context_df = options.market_context_df},
                                      services);
  // Empty dates are not collected, so they never decide the book's as-of date.
  if (!record.date().empty()) lists.asof_dates.push_back(record.date());
  lists.tracked.push_back(std::move(record));
}

// track_radar_digest on a pool and options read through core by its entry.
OpportunityTrackingBook track_dated_digest(const SetupRadarDigest& radar_digest, const Pool& pool_dict,
                                           const DigestTrackOptions& options, const LifecycleServices& services) {
  // Falls back to the default radar profile and to daily frequency.
  const SetupRadarProfile& cfg = options.config ? *options.config : setup_radar::DEFAULT_RADAR_PROFILE;
  const std::string frequency = radar_digest.frequency.empty() ? "daily" : radar_digest.frequency;
  OpportunityTrackingBook book{.frequency = frequency};

  ItemList discovered;
  if (options.use_admission_gates) {
    // With gates, the digest goes through admission with default options; without them, the
    // volume, alert, opportunity and risk lists are read in that order.
    for (const auto& admitted : select_trackable_opportunities(&radar_digest, pool_dict, {}, services))
      discovered.push_back(admitted.item);
  } else {
    for (const auto* list : {&radar_digest.vol_list, &radar_digest.alert_list, &radar_digest.opp_list,
                             &radar_digest.risk_list})
      for (const auto& ptr : *list)
        if (ptr) discovered.emplace_back(*ptr);
  }

  std::vector<std::string> seen;
  BookLists book_lists;
  for (ItemRef item : discovered) {
    const std::string symbol = rs::read_text(item, "symbol", "");
    // A symbol is handled once. One missing from the pool is not marked seen, but one with too few
    // bars is, so duplicates never retry it.
    if (symbol.empty() || std::find(seen.begin(), seen.end(), symbol) != seen.end()) continue;
    const PoolEntry* entry = find_in_pool(pool_dict, symbol);
    if (!entry) continue;
    seen.push_back(symbol);
    if (!enough_bars(*entry, cfg)) continue;
    std::string market = rs::read_text(item, "market", "");
    // An item without a market reads "auto".
    if (market.empty()) market = "auto";
    derive_into(book_lists, *entry, {symbol, frequency, market}, options, cfg, services);
  }
  _populate_and_sort_book(book, book_lists.tracked, book_lists.asof_dates);
  return book;
}

}  // namespace

OpportunityTrackingBook track_radar_digest(const SetupRadarDigest& radar_digest, const Pool& pool_dict,
                                           const DigestTrackOptions& options, const LifecycleServices& services) {
  // storage is declared here so that the options with_market_frame may build in it outlive the
  // call that uses them.
  const setup_radar::detail::DatedPool dated(pool_dict, options.market_context_df);
  std::optional<DigestTrackOptions> storage;
  return track_dated_digest(radar_digest, dated.pool(),
                            setup_radar::detail::with_market_frame(options, dated.market_context_df(), storage),
                            services);
}

OpportunityTrackingBook scan_and_track_opportunities(const Pool& given_pool, const ScanTrackOptions& given_options,
                                                     const LifecycleServices& services) {
  // Here the same dating and market-frame handling applies, but the whole pool is derived, with no
  // digest or admission.
  const setup_radar::detail::DatedPool dated(given_pool, given_options.market_context_df);
  std::optional<ScanTrackOptions> storage;
  const Pool& pool_dict = dated.pool();
  const ScanTrackOptions& options =
      setup_radar::detail::with_market_frame(given_options, dated.market_context_df(), storage);
  const SetupRadarProfile& cfg = options.config ? *options.config : setup_radar::DEFAULT_RADAR_PROFILE;
  OpportunityTrackingBook book{.frequency = options.frequency};
  BookLists book_lists;
  // Each symbol takes the options' frequency and market, in the pool's own iteration order.
  for (const auto& [symbol, entry] : pool_dict) {
    if (!enough_bars(entry, cfg)) continue;
    derive_into(book_lists, entry, {symbol, options.frequency, options.market}, options, cfg, services);
  }
  _populate_and_sort_book(book, book_lists.tracked, book_lists.asof_dates);
  return book;
}

}  // namespace velora::setup_lifecycle
