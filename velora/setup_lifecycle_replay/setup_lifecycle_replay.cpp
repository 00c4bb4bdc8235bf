/*
 * Replays the last days of a pool. The entry reads every table's dates once. Then each day cuts
 * the tables, scans them (or takes the caller's final report), lets the gate admit new symbols,
 * and advances every tracked symbol through its counters, its derivation and possible eviction. A
 * Replay value holds the per-call state: the active symbols with their PoolState in admission
 * order, the evicted records in eviction order, and the event list that admit and advance append
 * to. Admission runs before advancing on each day, so a symbol is derived on its admission day.
 * After the last day, book derives the still-active symbols on their whole tables and files every
 * record by stage.
 */
#include "velora/setup_lifecycle_replay.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"
#include "velora/setup_lifecycle/internal.hpp"
#include "velora/setup_radar/internal.hpp"

namespace velora::setup_lifecycle_replay {

namespace {

namespace rs = radar_selectors;
using setup_lifecycle::PoolEntry;

// The scan's options: the request's, the radar's own defaults for the rest.
setup_radar::ScanOptions scan_options(const ScanRequest& r) {
  // Only these three fields are set; every other scan option, the frequency included, keeps the
  // radar's default.
  return {.market_context_df = r.market_context_df, .include_alerts = r.include_alerts, .config = r.config};
}

// One tracked symbol's state across the days of a call.
struct PoolState {
  // Day index (a reference row) of the admission; on day d the symbol has been tracked d -
  // first_idx days.
  std::int64_t first_idx = 0;
  std::string spotted_date;
  // Last close of the admission day's cut table, the base of both forced-expiry thresholds in
  // advance.
  double spotted_price = 0.0;
  std::string name;
  std::string pattern_name;
  std::string entry_channel;
  std::string trigger_selector;
  double admission_score = 0.0;
  // Stage stamped at admission; it changes later only through the one-way upgrade in advance, and
  // the stale-expiry rule reads it.
  LifecycleStage stage = LifecycleStage::STAGE_0_SPROUT;
  // Consecutive days the symbol's day item was stale; a day without an item resets it.
  std::int64_t stale_bars = 0;
  // Consecutive days the day item's quadrant was WEAKENING or LAGGING.
  std::int64_t weakening_bars = 0;
};

// Linear search by key. It returns a pointer into the vector, which a later insertion or erase can
// invalidate, so callers use it at once.
template <class V>
V* find_entry(std::vector<std::pair<std::string, V>>& entries, const std::string& key) {
  for (auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

double last_close(const Frame& df) {
  const auto& close = df.values("close");
  // The same error class as reading the last element of an empty column.
  if (close.empty()) throw IndexError("index -1 is out of bounds for a table without rows");
  return close.back();
}

// The symbols' tables cut to their first d + 1 rows; those with fewer than 20 rows left out.
// A table no longer than the cut is shared, not copied.
Pool day_pool_of(const Pool& pool, std::int64_t d) {
  Pool day;
  for (const auto& [symbol, entry] : pool) {
    // Entries without a table are dropped.
    if (!entry.df) continue;
    // A day past the table's end takes the whole table, so a shorter table stops growing: with 25
    // rows, day 24 and every later day give all 25 rows.
    const auto rows = std::min<std::size_t>(static_cast<std::size_t>(d) + 1, entry.df->rows());
    // Under 20 rows the symbol is left out of the day, so that day it is neither scanned, admitted
    // nor advanced.
    if (rows < 20) continue;
    auto cut = rows == entry.df->rows() ? entry.df : SharedTable(entry.df->head(rows));
    day.emplace_back(symbol, PoolEntry{entry.name, std::move(cut)});
  }
  return day;
}

// The admitted item's symbol: a plain read, so an item without one is an error.
std::string admitted_symbol(rs::ItemRef item) {
  // Prefers the typed record; otherwise the item is a map, and at() on a missing key fails.
  if (const auto* rec = item.record()) return rec->symbol;
  return text_form(item.map()->at("symbol"));
}

// A text field of an admitted item, empty when absent or null.
std::string stamped_text(rs::ItemRef item, const char* key) {
  const Value v = rs::_get_val(item, key, nullptr);
  return v.is_null() ? std::string() : text_form(v);
}

LifecycleStage admission_stage(const std::string& text) {
  // An empty stamp counts as STAGE_0_SPROUT. Any text that is not exactly a member's name,
  // lowercase included, also ends at STAGE_0_SPROUT below.
  const std::string& t = text.empty() ? std::string(to_string(LifecycleStage::STAGE_0_SPROUT)) : text;
  for (auto member : LIFECYCLE_STAGE_MEMBERS)
    if (member == t) return member;
  return LifecycleStage::STAGE_0_SPROUT;
}

const setup_radar::SetupRadarItem* day_item_of(const SetupRadarDigest& digest, const std::string& symbol) {
  // First item with the symbol, skipping null slots. A null result means the symbol is absent from
  // the digest, which advance treats as neither stale nor weak.
  for (const auto& item : digest.all_items)
    if (item && item->symbol == symbol) return item.get();
  return nullptr;
}

std::string entry_message(const std::string& date, const std::string& name, const std::string& symbol, double price,
                          const std::string& pattern) {
  // The price takes three decimals, so 10.28 reads 10.280; the pattern part is added only when the
  // admission carried a description.
  std::string m = "\u23F1\uFE0F [" + date + "] \U0001F31F 新发现入池: " + name + " (" + symbol + ")\uFF0C现价 " +
                  fixed(price, 3);
  if (!pattern.empty()) m += " [看涨形态: " + pattern + "]";
  return m;
}

std::string exit_message(const std::string& date, const std::string& name, const std::string& symbol,
                         const std::string& reason_cn, double cum_return) {
  // A plus sign for zero and above, one decimal: 0.0 gives +0.0% and -2.34 gives -2.3%.
  return "\u23F1\uFE0F [" + date + "] \U0001F6D1 淘汰出池: " + name + " (" + symbol + ") \u2794 " + reason_cn +
         " (累计 " + (cum_return >= 0.0 ? "+" : "") + fixed(cum_return, 1) + "%)";
}

LifecycleOptions derive_options(const std::string& symbol, const PoolState& st, std::int64_t bars_tracked,
                                const ReplayOptions& o) {
  // bars_tracked counts the days since admission, and the lookback includes the admission bar.
  // Admitted on day 27 and derived on day 29, spotted_bars_ago is 2 and lookback_bars is 3; on the
  // admission day they are 0 and 1.
  return {.symbol = symbol,
          .name = st.name,
          .frequency = o.frequency,
          .lookback_bars = bars_tracked + 1,
          .max_setup_bars = o.max_setup_bars,
          .config = o.config,
          .market_context_df = o.market_context_df,
          .first_spotted_date = st.spotted_date,
          .spotted_bars_ago = bars_tracked,
          .spotted_price = st.spotted_price,
          .entry_channel = st.entry_channel};
}

// The working state of one call.
struct Replay {
  // Borrowed from the caller for the duration of replay_opportunity_pool.
  const ReplayOptions& o;
  const ReplayServices& services;
  // Tracked symbols in admission order; day advances them and book files them in this order.
  std::vector<std::pair<std::string, PoolState>> active;
  // Evicted symbols with their final record, in eviction order; book adds them to the invalidated
  // list.
  std::vector<std::pair<std::string, TrackedOpportunityItem>> exited;
  std::vector<OpportunityFlowEvent> events;

  // A symbol admitted once in a call is never admitted again, even after its eviction.
  bool known(const std::string& symbol) {
    return find_entry(active, symbol) != nullptr || find_entry(exited, symbol) != nullptr;
  }

  void admit(std::int64_t d, const SetupRadarDigest& digest, const Pool& day) {
    for (const auto& adm : services.gate(digest, day, o.top_n)) {
      const std::string symbol = admitted_symbol(adm.item);
      const PoolEntry* entry = setup_lifecycle::find_in_pool(day, symbol);
      // Skips symbols already tracked or evicted, and those absent from the day pool. A symbol the
      // gate names twice is admitted once, because the first admission makes it known.
      if (known(symbol) || entry == nullptr) continue;
      PoolState st;
      st.first_idx = d;
      st.spotted_date = digest.as_of_date;
      // The cut table ends on day d, so this is day d's close, or the last close of a table
      // shorter than d + 1 rows.
      st.spotted_price = last_close(*entry->df);
      st.name = entry->name;
      st.pattern_name = adm.description;
      st.entry_channel = stamped_text(adm.item, "entry_channel");
      // An absent or empty channel stamp falls back to LEVEL_1_VOLUME_SURGE.
      if (st.entry_channel.empty()) st.entry_channel = std::string(to_string(EntryChannel::LEVEL_1_VOLUME_SURGE));
      st.stage = admission_stage(stamped_text(adm.item, "initial_stage"));
      st.trigger_selector = rs::read_text(adm.item, "trigger_selector", "");
      st.admission_score = rs::read_number(adm.item, "priority_score", 0.0);
      // ENTRY events carry no exit reason and a zero return; they precede any EXIT of the same day
      // because day runs admit first.
      events.emplace_back(st.spotted_date, PoolEventType::ENTRY, symbol, st.name, st.spotted_price, st.stage,
                          FlowEventFields{.exit_reason = ExitReason::NONE,
                                          .exit_reason_cn = "入池建档",
                                          .cumulative_return = 0.0,
                                          .pattern_name = st.pattern_name,
                                          .message = entry_message(st.spotted_date, st.name, symbol,
                                                                   st.spotted_price, st.pattern_name),
                                          .entry_channel = st.entry_channel,
                                          .admission_score = st.admission_score,
                                          .trigger_selector = st.trigger_selector});
      active.emplace_back(symbol, std::move(st));
    }
  }

  // Counters, forced expiry, derivation, the one-way stage upgrade and eviction of one symbol.
  void advance(std::int64_t d, const SetupRadarDigest& digest, const std::string& symbol, const PoolEntry& entry) {
    // The symbol comes from day's snapshot of active, and only this method erases it, so the
    // lookup does not come back null.
    PoolState& st = *find_entry(active, symbol);
    const std::int64_t bars_tracked = d - st.first_idx;
    const auto* item = day_item_of(digest, symbol);
    // Both counters count consecutive days. A missing or fresh item resets stale_bars, and any
    // quadrant but WEAKENING or LAGGING, none included, resets weakening_bars.
    st.stale_bars = item != nullptr && item->is_stale ? st.stale_bars + 1 : 0;
    const std::string quadrant = item != nullptr ? item->quadrant : std::string();
    st.weakening_bars = quadrant == "WEAKENING" || quadrant == "LAGGING" ? st.weakening_bars + 1 : 0;

    const double close = last_close(*entry.df);
    // Stale expiry needs three things: the tracked stage is still SETUP, the item was stale three
    // days running, and the close is at most 2% above the spotted price (spotted at 10.20, a close
    // up to 10.404 qualifies). Both rules read the stage as it was before this day's upgrade.
    const bool force_stale_expired = st.stage == LifecycleStage::STAGE_1_SETUP && st.stale_bars >= 3 &&
                                     close <= st.spotted_price * 1.02;
    // Rotation decay needs at least four days tracked, three weak days running, and a close at
    // most 1.5% above the spotted price; three weak days reached after three tracked days are not
    // enough.
    const bool force_rotation_decay = bars_tracked >= 4 && st.weakening_bars >= 3 &&
                                      close <= st.spotted_price * 1.015;

    TrackedOpportunityItem record = services.derive(*entry.df, derive_options(symbol, st, bars_tracked, o));
    // The tracked stage moves only from SETUP to BREAKOUT or PULLBACK and never back. Once it has
    // moved, stale expiry no longer applies, and a symbol admitted at another stage keeps that
    // stage.
    if (st.stage == LifecycleStage::STAGE_1_SETUP && (record.stage() == LifecycleStage::STAGE_2_BREAKOUT ||
                                                      record.stage() == LifecycleStage::STAGE_3_PULLBACK))
      st.stage = record.stage();
    // A forced expiry rewrites only the stage and exit fields, so the derived record's other texts
    // and its return stay; a record already INVALID keeps its own reason.
    if ((force_stale_expired || force_rotation_decay) && record.stage() != LifecycleStage::STAGE_X_INVALID) {
      auto f = record.fields();
      f.stage = LifecycleStage::STAGE_X_INVALID;
      f.stage_cn = "退出出池";
      f.exit_reason = ExitReason::TIME_EXPIRED;
      f.exit_reason_cn = "沉寂超时";
      record = TrackedOpportunityItem(record.symbol(), record.name(), std::move(f));
    }
    if (record.stage() != LifecycleStage::STAGE_X_INVALID) return;

    // The event reads st before the erase below, which would leave st dangling; its price is the
    // day's close.
    events.emplace_back(digest.as_of_date, PoolEventType::EXIT, symbol, entry.name, close,
                        LifecycleStage::STAGE_X_INVALID,
                        FlowEventFields{.exit_reason = record.exit_reason(),
                                        .exit_reason_cn = record.exit_reason_cn(),
                                        .cumulative_return = record.cumulative_return(),
                                        .pattern_name = st.pattern_name,
                                        .message = exit_message(digest.as_of_date, entry.name, symbol,
                                                                record.exit_reason_cn(), record.cumulative_return()),
                                        .entry_channel = st.entry_channel,
                                        .admission_score = st.admission_score,
                                        .trigger_selector = st.trigger_selector});
    active.erase(std::find_if(active.begin(), active.end(), [&](const auto& e) { return e.first == symbol; }));
    exited.emplace_back(symbol, std::move(record));
  }

  // The day's scan. The real one skips the date check: the day pool is cut from the tables
  // the replay checked at its entry.
  SetupRadarDigest scan(const Pool& day) const {
    const ScanRequest request{o.market_context_df, o.include_alerts, o.config};
    // target yields the held pointer only when the service is a plain function pointer; it equals
    // real::scan only when that is what the service holds. A lambda or any other callable gives
    // null and is called as given.
    const auto* held = services.scan.target<SetupRadarDigest (*)(const Pool&, const ScanRequest&)>();
    if (held == nullptr || *held != &real::scan) return services.scan(day, request);
    return setup_radar::detail::scan_pool(day, scan_options(request));
  }

  void day(std::int64_t d, const Pool& pool, std::int64_t end_idx) {
    const Pool day = day_pool_of(pool, d);
    // No table is long enough that day: no scan, no gate and no advance.
    if (day.empty()) return;
    SetupRadarDigest scanned;
    const SetupRadarDigest* digest = &scanned;
    // On the last day a final report replaces the scan, and both the gate and advance read it.
    if (d == end_idx && o.final_report != nullptr) digest = o.final_report;
    else scanned = scan(day);

    // Admitting first means a symbol admitted today is derived today, with bars_tracked 0.
    admit(d, *digest, day);
    // advance erases from active, so the loop walks a copy of the symbols; it includes those
    // admitted today.
    std::vector<std::string> snapshot;
    snapshot.reserve(active.size());
    for (const auto& [symbol, st] : active) snapshot.push_back(symbol);
    for (const auto& symbol : snapshot)
      if (const PoolEntry* entry = setup_lifecycle::find_in_pool(day, symbol)) advance(d, *digest, symbol, *entry);
  }

  OpportunityTrackingBook book(const Pool& pool, const Frame& reference, std::int64_t end_idx) {
    // The as-of date is the reference table's last row, whatever rows the longer tables hold past
    // it.
    OpportunityTrackingBook b{.frequency = o.frequency,
                              .asof_date = setup_lifecycle::detail::row_date(reference,
                                                                             static_cast<std::size_t>(end_idx))};
    for (const auto& [symbol, st] : active) {
      const PoolEntry* entry = setup_lifecycle::find_in_pool(pool, symbol);
      // Derived on the whole table. A longer table's extra rows count only here, and a stage
      // reached on them, INVALID included, goes to the book without an EXIT event.
      auto record = services.derive(*entry->df, derive_options(symbol, st, end_idx - st.first_idx, o));
      switch (record.stage()) {
        case LifecycleStage::STAGE_0_SPROUT: b.sprouts.push_back(std::move(record)); break;
        case LifecycleStage::STAGE_1_SETUP: b.setups.push_back(std::move(record)); break;
        case LifecycleStage::STAGE_2_BREAKOUT: b.breakouts.push_back(std::move(record)); break;
        case LifecycleStage::STAGE_3_PULLBACK: b.pullbacks.push_back(std::move(record)); break;
        case LifecycleStage::STAGE_4_RIDING: b.ridings.push_back(std::move(record)); break;
        case LifecycleStage::STAGE_X_INVALID: b.invalidated.push_back(std::move(record)); break;
      }
    }
    // Evicted records are appended after the active ones, in eviction order, before
    // sort_stage_lists orders the lists.
    for (auto& [symbol, record] : exited) b.invalidated.push_back(record);
    setup_lifecycle::detail::sort_stage_lists(b);
    return b;
  }
};

}  // namespace

ReplayResult replay_opportunity_pool(const Pool& given_pool, const ReplayOptions& given_options,
                                     const ReplayServices& services) {
  // An empty pool returns before any dates are read.
  if (given_pool.empty()) return {OpportunityTrackingBook{.frequency = given_options.frequency}, {}};
  // Every table the days read, read through core once here; the days cut them and check
  // nothing again.
  const setup_radar::detail::DatedPool dated(given_pool, given_options.market_context_df);
  std::optional<ReplayOptions> storage;
  const Pool& pool_dict = dated.pool();
  // The options the days see, with the market frame as the dated pool read it. storage is declared
  // in this scope, so whatever it may hold lasts as long as options.
  const ReplayOptions& options = setup_radar::detail::with_market_frame(given_options, dated.market_context_df(), storage);
  const auto& reference = pool_dict.front().second.df;
  if (!reference || reference->rows() == 0)
    throw IndexError("the reference table (the pool's first, '" + pool_dict.front().first + "') is empty");

  const auto end_idx = static_cast<std::int64_t>(reference->rows()) - 1;
  // The window holds at most track_days days and at least one, and starts no earlier than day 19,
  // the first day whose cut has 20 rows. With 25 rows, end_idx 24 gives min(7, 5) = 5 days, 20 to
  // 24. With 19 rows the single day 18 has no table long enough. A track_days of 0 or less still
  // replays the last day.
  const std::int64_t steps = std::max<std::int64_t>(1, std::min(options.track_days, end_idx - 19));
  const std::int64_t start_idx = end_idx - steps + 1;

  Replay replay{options, services, {}, {}, {}};
  for (std::int64_t d = start_idx; d <= end_idx; ++d) replay.day(d, pool_dict, end_idx);
  auto book = replay.book(pool_dict, *reference, end_idx);
  return {std::move(book), std::move(replay.events)};
}

}  // namespace velora::setup_lifecycle_replay

namespace velora::setup_lifecycle_replay {

namespace real {

// Scans the day pool with the public radar entry.
SetupRadarDigest scan(const Pool& day_pool, const ScanRequest& r) {
  return setup_radar::analyze_setup_radar(day_pool, scan_options(r));
}

std::vector<Admission> gate(const SetupRadarDigest& digest, const Pool& day_pool, std::int64_t top_n) {
  // Of the selection options, only top_n is set.
  return setup_lifecycle::select_trackable_opportunities(&digest, day_pool, {.top_n = top_n});
}

TrackedOpportunityItem derive(const Frame& df, const LifecycleOptions& options) {
  return setup_lifecycle::track_setup_lifecycle(df, options);
}

}  // namespace real

const ReplayServices& real_replay_services() {
  // A default-constructed bundle holds the three real operations; it is built once, on first use.
  static const ReplayServices services{};
  return services;
}

}  // namespace velora::setup_lifecycle_replay
