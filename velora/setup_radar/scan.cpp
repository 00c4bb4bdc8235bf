// The pool scan: quadrant step, evaluations, mutually exclusive columns, grading, sorting,
// the alert split and the report.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/thread_pool.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/radar_rating.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/sector_rotor/internal.hpp"
#include "velora/setup_radar/internal.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::setup_radar {

namespace detail {

namespace {

// A flag every result map carries: a missing one is a KeyError.
bool required_flag(const Value& m, const char* key) {
  // The error names the missing key; a present key counts by its truthiness.
  const auto it = m.find(key);
  if (it == m.end()) throw KeyError(key);
  return truthy(*it);
}

// A missing key counts as false, so maps lacking these keys are still placed.
bool optional_flag(const Value& m, const char* key) {
  const auto it = m.find(key);
  return it != m.end() && truthy(*it);
}

// None means the item goes in no column, though it still appears in all_items.
enum class Column { None, Vol, Alert, Opp, Risk };

// Where an item not already in the anomaly column goes.
Column second_pass(const Value& m, bool include_alerts) {
  // The order of the checks decides the column: risk always wins. With alerts off, only risk or
  // opportunity can be chosen. is_stale is only required once the observation check has passed.
  if (required_flag(m, "is_risk")) return Column::Risk;
  if (!include_alerts) return required_flag(m, "is_opportunity") ? Column::Opp : Column::None;
  if (required_flag(m, "is_observation")) return Column::Alert;
  const auto mk = m.find("market");
  // A missing market counts as CN; a market that is not text is compared in its text form.
  const std::string market = mk == m.end() ? std::string("CN") : mk->is_string() ? mk->get<std::string>() : text_form(*mk);
  const auto tk = m.find("signal_tier");
  const Value tier = tk == m.end() ? Value(nullptr) : *tk;
  const bool stale = required_flag(m, "is_stale");
  // A fresh L3 item outside CN is an opportunity. In CN it needs an oversold signal or a pullback,
  // so a CN L3 item with neither becomes an alert.
  if (is_text(tier, "L3") && !stale) {
    if (market != "CN") return Column::Opp;
    const bool oversold = optional_flag(m, "sig_oversold") || optional_flag(m, "has_oversold_buy_signal");
    return oversold || optional_flag(m, "is_pullback") ? Column::Opp : Column::Alert;
  }
  // With alerts on, a plain opportunity, an L1 or L2 tier, or staleness each lands in the alert
  // column, not the opportunity column.
  if (required_flag(m, "is_opportunity")) return Column::Alert;
  if (is_text(tier, "L1") || is_text(tier, "L2")) return Column::Alert;
  if (stale) return Column::Alert;
  return Column::None;
}

using Items = std::vector<RadarItemPtr>;

// Stable sorts: equal keys keep pool order.
void sort_columns(Items& vol, Items& alert, Items& opp, Items& risk) {
  // A tier's rank comes from signal_tier_priority.
  auto rank = [](const SetupRadarItem& i) { return signal_tier_priority(i.signal_tier); };
  // Comparing tuples with > sorts by descending priority, then by volume ratio, then by absolute
  // change. The stable sort leaves full ties in pool order.
  std::stable_sort(vol.begin(), vol.end(), [](const RadarItemPtr& a, const RadarItemPtr& b) {
    return std::make_tuple(a->priority_score, a->vol_ratio, std::abs(a->change_pct)) >
           std::make_tuple(b->priority_score, b->vol_ratio, std::abs(b->change_pct));
  });
  std::stable_sort(alert.begin(), alert.end(), [&](const RadarItemPtr& a, const RadarItemPtr& b) {
    return std::make_tuple(a->priority_score, rank(*a), a->vol_ratio) >
           std::make_tuple(b->priority_score, rank(*b), b->vol_ratio);
  });
  // On equal priority and tier, an item with a buy signal comes before one without.
  std::stable_sort(opp.begin(), opp.end(), [&](const RadarItemPtr& a, const RadarItemPtr& b) {
    return std::make_tuple(a->priority_score, rank(*a), a->has_buy_signal, a->vol_ratio) >
           std::make_tuple(b->priority_score, rank(*b), b->has_buy_signal, b->vol_ratio);
  });
  // Risk sorts ascending, so the lowest priority score, then the lowest tech score, comes first.
  std::stable_sort(risk.begin(), risk.end(), [](const RadarItemPtr& a, const RadarItemPtr& b) {
    return std::make_tuple(a->priority_score, a->tech_score) < std::make_tuple(b->priority_score, b->tech_score);
  });
}

bool high_quality_alert(const SetupRadarItem& i) {
  if (i.is_stale || i.is_chasing) return false;
  // A missing or empty tier counts as "L0", which no branch accepts.
  const std::string tier = i.signal_tier && !i.signal_tier->empty() ? *i.signal_tier : std::string("L0");
  const bool strong_quadrant = i.quadrant == "LEADING" || i.quadrant == "RECOVERING";
  // For example, L1 with a tech score of 5.2 is high quality in a LEADING or RECOVERING quadrant,
  // but routine in any other quadrant.
  return tier == "L3" || (tier == "L2" && i.tech_score >= 4.5) || (tier == "L1" && i.tech_score >= 5.5) ||
         (tier == "L1" && strong_quadrant && i.tech_score >= 5.0);
}

}  // namespace

SetupRadarDigest build_radar_digest(const RadarPool& pool, const std::vector<Value>& results,
                                    const std::string& frequency, bool include_alerts, const Grader& grade) {
  // All-null items make every item be built here from its result map.
  return build_radar_digest(pool, results, std::vector<RadarItemPtr>(pool.size()), frequency, include_alerts, grade);
}

SetupRadarDigest build_radar_digest(const RadarPool& pool, const std::vector<Value>& results,
                                    std::vector<RadarItemPtr> items, const std::string& frequency,
                                    bool include_alerts, const Grader& grade) {
  const std::size_t n = pool.size();
  // Builds an item once from its result map and caches it in `items`, which is held by value so it
  // can be filled in. A column and all_items then share the one object.
  auto item = [&](std::size_t i) -> const RadarItemPtr& {
    if (!items[i]) items[i] = std::make_shared<SetupRadarItem>(_build_radar_item(results[i]));
    return items[i];
  };
  // A non-null entry marks a member as already in a column. The second pass skips those entries,
  // so the columns stay mutually exclusive.
  std::vector<RadarItemPtr> placed(n);
  Items vol, alert, opp, risk;
  auto place = [&](std::size_t i, Items& column) {
    placed[i] = item(i);
    column.push_back(placed[i]);
  };

  // The anomaly column is filled first, so an abnormal-volume item that is not a risk never
  // reaches the other columns.
  for (std::size_t i = 0; i < n; ++i)
    if (required_flag(results[i], "is_vol_abnormal") && !required_flag(results[i], "is_risk")) place(i, vol);
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    switch (second_pass(results[i], include_alerts)) {
      case Column::Risk: place(i, risk); break;
      case Column::Opp: place(i, opp); break;
      case Column::Alert: place(i, alert); break;
      default: break;
    }
  }

  // Grading writes the priority scores that the sort reads, so it must run before sort_columns. It
  // edits the shared objects, so all_items sees the grades too.
  for (auto& item : vol) grade(*item, "vol");
  for (auto& item : alert) grade(*item, "alert");
  for (auto& item : opp) grade(*item, "opp");
  for (auto& item : risk) grade(*item, "risk");
  sort_columns(vol, alert, opp, risk);

  SetupRadarDigest report;
  // The split runs after sorting, so both sublists keep the alert column's order.
  for (const RadarItemPtr& item : alert) (high_quality_alert(*item) ? report.hq_alert_list : report.routine_alert_list).push_back(item);

  // The date comes from the first member in pool order with a non-empty table. An empty pool, or
  // one whose tables are all empty, leaves as_of_date at its default.
  for (const auto& [symbol, entry] : pool) {
    if (entry.df && !entry.df->empty()) {
      report.as_of_date = signal_engines::_extract_date_str(*entry.df);
      break;
    }
  }
  report.all_items.reserve(n);
  // Unplaced members get their items built here, in pool order.
  for (std::size_t i = 0; i < n; ++i) report.all_items.push_back(item(i));
  report.frequency = frequency;
  report.vol_list = std::move(vol);
  report.alert_list = std::move(alert);
  report.opp_list = std::move(opp);
  report.risk_list = std::move(risk);
  report.include_alerts = include_alerts;
  return report;
}

Grader standard_grader() {
  return [](SetupRadarItem& item, std::string_view column) { radar_rating::compute_radar_item_grade(item, column); };
}

const Frame* quadrant_benchmark(const RadarPool& pool, const Frame* market_context_df, bool& found) {
  // A market frame always wins. Without one, the first of the three codes that the pool holds is
  // taken, and `found` is true even when that member's table is null.
  found = market_context_df != nullptr;
  if (found) return market_context_df;
  for (std::string_view code : {"510300", "SPY", "QQQ"}) {
    const auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& member) { return member.first == code; });
    if (it != pool.end()) {
      found = true;
      return it->second.df.get();
    }
  }
  return nullptr;
}

QuadrantStep::QuadrantStep(const RadarPool& pool, const Frame* market_context_df) : pool_(pool) {
  bool found = false;
  const Frame* benchmark = quadrant_benchmark(pool, market_context_df, found);
  // The step stays inactive (null benchmark_) without a benchmark or with fewer than two members.
  if (benchmark == nullptr || pool.size() < 2) return;
  benchmark_ = benchmark;
  // A later duplicate overwrites an earlier one, so each symbol maps to its last index. The keys
  // view the pool's own strings, so the pool must outlive the step.
  for (std::size_t i = 0; i < pool.size(); ++i) last_entry_[pool[i].first] = i;
}

std::vector<std::size_t> QuadrantStep::members() const {
  std::vector<std::size_t> out;
  out.reserve(last_entry_.size());
  // For a pool A, B, A this gives {1, 2}: the last entry of each symbol, in pool order.
  for (std::size_t i = 0; i < pool_.size(); ++i)
    if (last_entry_.at(pool_[i].first) == i) out.push_back(i);
  return out;
}

std::optional<Value> QuadrantStep::of(std::size_t i) const {
  // Any entry of a symbol reads its last entry: in A, B, A, of(0) reads index 2.
  const auto& [symbol, entry] = pool_[last_entry_.at(pool_[i].first)];
  sector_rotor::EngineConfig config;
  config.names[symbol] = entry.name;
  // The radar reads quadrants and relative strength, never the rotation's composite score: the
  // mean-reversion decision behind it is left unasked (the evaluation asks the same engine itself).
  config.source = [](const sector_rotor::ReversionQuery&) { return cn_reversion::CnReversionSignal(); };
  sector_rotor::SectorRotorEngine engine({symbol}, std::move(config));
  // The scan checked the dates of its tables once; the engine's own check is not repeated.
  const auto one = sector_rotor::detail::evaluate_dated_universe(engine, {{symbol, entry.df}}, benchmark_,
                                                                 static_cast<std::int64_t>(benchmark_->rows()) - 1);
  if (one.empty()) return std::nullopt;
  const sector_rotor::SectorMetric& m = one.front();
  return Value{{"quadrant", std::string(sector_rotor::to_string(m.quadrant))},
               {"rs_percentile", m.rs_percentile},
               {"rs_slope", m.rs_slope}};
}

Value quadrant_information(const RadarPool& pool, const Frame* market_context_df, int workers) {
  // An optional enrichment: any failure leaves every symbol without a quadrant, silently.
  try {
    const QuadrantStep step(pool, market_context_df);
    if (!step.active()) return Value::object();
    const std::vector<std::size_t> members = step.members();
    // Results pair with `members` by position. A symbol with no metric is left out of the map.
    const auto entries = map_ordered(members, [&](std::size_t i) { return step.of(i); }, workers);
    Value out = Value::object();
    for (std::size_t k = 0; k < members.size(); ++k)
      if (entries[k]) out[pool[members[k]].first] = *entries[k];
    return out;
  } catch (const std::exception&) {
    return Value::object();
  }
}

std::vector<Value> evaluate_with_quadrants(std::size_t members, const QuadrantOf& quadrant_of,
                                          const EvaluateMember& evaluate, int workers) {
  // Keeps a result or the exception it raised, plus whether a quadrant went into it, which is what
  // marks a member for the second pass.
  struct Evaluated {
    std::optional<Value> result;
    std::exception_ptr error;
    bool with_quadrant = false;
  };
  // Catching everything keeps one member's failure from stopping the other jobs; the error is
  // raised only after all are done.
  auto run = [&](std::size_t i, const Value* quadrant) {
    Evaluated e;
    e.with_quadrant = quadrant != nullptr;
    try {
      e.result = evaluate(i, quadrant);
    } catch (...) {
      e.error = std::current_exception();
    }
    return e;
  };
  std::vector<std::size_t> all(members);
  std::iota(all.begin(), all.end(), std::size_t{0});
  // The flag is shared by all workers and read again after the pass to decide the second one.
  std::atomic<bool> step_failed{false};
  std::vector<Evaluated> done = map_ordered(
      all,
      [&](std::size_t i) {
        std::optional<Value> quadrant;
        // A null quadrant_of (inactive step) gives no quadrant. After a failure, later jobs do not
        // ask for one. Only std::exception from the step is caught, and that job then evaluates
        // without a quadrant.
        if (quadrant_of && !step_failed.load(std::memory_order_relaxed)) {
          try {
            quadrant = quadrant_of(i);
          } catch (const std::exception&) {
            step_failed.store(true, std::memory_order_relaxed);
          }
        }
        return run(i, quadrant ? &*quadrant : nullptr);
      },
      workers);
  // For example, with four members on four workers, if member 2's quadrant fails after 0 and 1 got
  // theirs, members 0 and 1 are evaluated again, and so is member 3 if it had one. The kept
  // results are then all quadrant-free.
  if (step_failed.load()) {
    std::vector<std::size_t> again;
    for (std::size_t i = 0; i < members; ++i)
      if (done[i].with_quadrant) again.push_back(i);
    std::vector<Evaluated> redone = map_ordered(again, [&](std::size_t i) { return run(i, nullptr); }, workers);
    for (std::size_t k = 0; k < again.size(); ++k) done[again[k]] = std::move(redone[k]);
  }
  std::vector<Value> results;
  results.reserve(members);
  // The first error in member order is rethrown, and the results gathered so far are dropped.
  for (Evaluated& e : done) {
    if (e.error) std::rethrow_exception(e.error);
    results.push_back(std::move(*e.result));
  }
  return results;
}

}  // namespace detail

detail::DatedPool::DatedPool(const RadarPool& pool, const SharedTable& market_context_df)
    : pool_(&read_pool_tables(
          pool, storage_,
          [](const std::string& symbol, const SharedTable& df) { return checked_bars(df, "bars of " + symbol); },
          [](auto& entry) -> auto& { return entry.df; })),
      market_(checked_bars(market_context_df, "market_context_df")) {}

SetupRadarDigest analyze_setup_radar(const RadarPool& etf_pool, const ScanOptions& options) {
  // Dates are checked here, once. The options are copied only when checking produced a different
  // market frame.
  const detail::DatedPool dated(etf_pool, options.market_context_df);
  std::optional<ScanOptions> storage;
  return detail::scan_pool(dated.pool(), detail::with_market_frame(options, dated.market_context_df(), storage));
}

SetupRadarDigest detail::scan_pool(const RadarPool& etf_pool, const ScanOptions& options) {
  // Each evaluation gets the scan's profile by pointer, so every member is judged by the same
  // profile.
  const SetupRadarProfile& profile = options.config != nullptr ? *options.config : DEFAULT_RADAR_PROFILE;
  auto options_for = [&](const PoolEntry& entry, const Value* quadrant) {
    EvaluateOptions o;
    o.name = entry.name;
    o.frequency = options.frequency;
    o.market = options.market;
    o.min_amount_ea = options.min_amount_ea;
    o.min_vol_ratio = options.min_vol_ratio;
    o.min_pct_change = options.min_pct_change;
    o.weekly_mode = options.weekly_mode;
    o.market_context_df = options.market_context_df;
    o.config = &profile;
    o.quadrant_info = quadrant;
    return o;
  };
  // Every evaluation of the scan reads the same vezo pool file: read once for the scan.
  signal_engines::detail::VezoPoolReading pool_reading;
  // An inactive step passes a null QuadrantOf, and then no member asks for a quadrant.
  const detail::QuadrantStep step(etf_pool, options.market_context_df.get());
  // Each member's item is made on its worker too, while its result map is at hand.
  std::vector<RadarItemPtr> items(etf_pool.size());
  const std::vector<Value> results = detail::evaluate_with_quadrants(
      etf_pool.size(), step.active() ? detail::QuadrantOf([&](std::size_t i) { return step.of(i); }) : nullptr,
      [&](std::size_t i, const Value* quadrant) {
        const auto& [symbol, entry] = etf_pool[i];
        // The scan passes no keyword arguments and uses the real calls.
        Value result = detail::evaluate_with(entry.df.get(), symbol, options_for(entry, quadrant), {},
                                             detail::RadarCalls::standard(), &pool_reading);
        // Each job writes only its own slot. A second-pass evaluation overwrites the item, so the
        // item kept matches the result kept.
        items[i] = std::make_shared<SetupRadarItem>(_build_radar_item(result));
        return result;
      },
      options.workers);
  // The prebuilt items are handed over, so the digest does not build them again.
  return detail::build_radar_digest(etf_pool, results, std::move(items), options.frequency, options.include_alerts,
                                    detail::standard_grader());
}

}  // namespace velora::setup_radar
