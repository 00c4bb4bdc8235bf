// Look-ahead-free replay of the radar over one symbol, and the US radar adapter.
#include <algorithm>
#include <cmath>
#include <memory>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/radar_eventstudy.hpp"
#include "velora/radar_eventstudy/internal.hpp"
#include "velora/setup_radar/internal.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/us_setup_radar.hpp"

namespace velora::radar_eventstudy {

namespace {

constexpr std::size_t kMaxSlice = 450;     // bars one evaluation sees
constexpr std::size_t kMinInitial = 20;    // bars the seeding evaluation needs
constexpr std::size_t kMinUsBars = 30;     // bars the US adapter needs before it scores

const Value* find(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const Value* usable(const Value& map, std::string_view key) {
  const Value* v = find(map, key);
  return v != nullptr && truthy(*v) ? v : nullptr;
}

// What the replay reads from one result map.
struct Reading {
  std::string state = "NONE";
  std::string tier = "NONE";
  double tech_score = 0.0;
  std::string regime = "UNKNOWN";
  std::optional<double> trigger;
  std::optional<double> invalidation;
};

// The primary key when usable, else the fallback key's value (null when absent); none when
// the value taken is null, not a number or NaN.
std::optional<double> price_level(const Value& r, std::string_view primary, std::string_view fallback) {
  const Value* v = usable(r, primary);
  if (v == nullptr) v = find(r, fallback);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double x = v->get<double>();
  if (std::isnan(x)) return std::nullopt;
  return x;
}

Reading read_result(const Value& r) {
  Reading out;
  if (const Value* v = usable(r, "radar_state")) {
    out.state = text_form(*v);
  } else if (const Value* side = find(r, "side_state"); side != nullptr && side->is_object() && usable(*side, "state")) {
    out.state = text_form(*usable(*side, "state"));
  } else if (const Value* o = usable(r, "oversold_status")) {
    out.state = text_form(*o);
  }
  if (const Value* v = usable(r, "signal_tier")) out.tier = text_form(*v);
  if (const Value* v = find(r, "tech_score")) out.tech_score = to_float(*v, "tech_score");
  if (const Value* v = find(r, "market_regime")) out.regime = text_form(*v);
  out.trigger = price_level(r, "trigger_price", "fixed_anchor_price");
  out.invalidation = price_level(r, "invalidation_price", "stop_loss");
  return out;
}

std::string text_or_empty(const Value& r, std::string_view key) {
  const Value* v = find(r, key);
  return v ? text_form(*v) : std::string();
}

// The A-share radar files its volume ratio under "vol_ratio": read it where "volume_ratio"
// is absent, so its events carry the real ratio.
double volume_ratio(const Value& r) {
  for (std::string_view key : {"volume_ratio", "vol_ratio"})
    if (const Value* v = find(r, key); v != nullptr && !v->is_null()) return to_float(*v, key);
  return 1.0;
}

Value source_fields(const Value& r, double close) {
  Value s = Value::object();
  s["close"] = close;
  s["category"] = text_or_empty(r, "category");
  s["action_suggestion"] = text_or_empty(r, "action_suggestion");
  s["quadrant"] = text_or_empty(r, "quadrant");
  s["volume_ratio"] = volume_ratio(r);
  return s;
}

Value short_us_result() {
  Value r = Value::object();
  r["radar_state"] = "NONE";
  r["signal_tier"] = "NONE";
  r["tech_score"] = 0.0;
  r["market_regime"] = "UNKNOWN";
  return r;
}

// Tier of a US state text: both leading states are L3.
std::string_view us_tier(std::string_view state) {
  if (state == "SUPER_TREND" || state == "MOMENTUM_LEADER") return "L3";
  if (state == "PULLBACK_BUY") return "L2";
  if (state == "DEFENSIVE_HOLD") return "L1";
  return "NONE";
}

RadarFunction default_radar(const std::string& market, const SetupRadarProfile* profile) {
  if (is_us_market(market))
    return [](const Frame& slice, std::string_view symbol, std::string_view name, const Frame* bench) {
      return _evaluate_us_radar_wrapper(slice, symbol, name, bench);
    };
  // Every bar's evaluation reads the same vezo pool file: read once for the replay.
  auto pool = std::make_shared<signal_engines::detail::VezoPoolReading>();
  return [profile, pool](const Frame& slice, std::string_view symbol, std::string_view name, const Frame* bench) {
    setup_radar::EvaluateOptions opts;
    opts.name = std::string(name);
    // The benchmark cut lives through the call: a non-owning handle, no copy per bar.
    opts.market_context_df = borrowed_table(bench);
    opts.config = profile;
    return setup_radar::detail::evaluate_with(&slice, symbol, opts, {}, setup_radar::detail::RadarCalls::standard(),
                                              pool.get());
  };
}

// The replay's moving parts: prepared tables, the radar and the state carried bar to bar.
class Replay {
 public:
  Replay(const Frame& df, std::string_view symbol, const ReplayOptions& o)
      : symbol_(symbol),
        options_(o),
        bars_(prepared_bars(df, "bars of " + std::string(symbol))),
        close_(numeric_values(bars_, "close")) {
    // The tables are put in order here, once: every bar's evaluation reads cuts of them and
    // checks nothing again.
    if (o.benchmark_df != nullptr && !o.benchmark_df->empty()) bench_ = prepared_bars(*o.benchmark_df, "benchmark_df");
    radar_ = o.radar ? o.radar : default_radar(o.market, o.radar_profile ? o.radar_profile : &DEFAULT_RADAR_PROFILE);
    // The library's A-share radar reads the benchmark's dates and closes alone: every bar's
    // cut copies that one column, not the whole table. Any other radar gets the whole table.
    if (!o.radar && !is_us_market(o.market) && bench_ && bench_->has_column("close") &&
        bench_->column_type("close") == ColumnType::Double)
      bench_ = bench_->select({"close"});
  }

  std::vector<RadarEvent> run(const RadarEventstudyConfig& cfg) {
    const Timestamp start = read_date(cfg.start_date, "start_date");
    const Timestamp end = read_date(cfg.end_date, "end_date");
    const std::size_t n = bars_.rows();
    const std::size_t warmup = static_cast<std::size_t>(std::max<std::int64_t>(cfg.warmup_bars, 0));
    const std::size_t s = std::max(warmup, bars_.index().searchsorted(start));
    if (s >= n) return {};
    if (s > 0) seed(s);
    for (std::size_t i = s; i < n; ++i) {
      const Timestamp t = bars_.index().timestamp(i);
      if (t > end) break;
      step(i, t, cfg.include_persisting_states);
    }
    return std::move(events_);
  }

 private:
  static Timestamp read_date(const std::string& text, std::string_view what) {
    if (const auto t = time::parse_general_date(text)) return *t;
    throw ValueError("cannot read " + std::string(what) + " '" + text + "'");
  }

  // Bars [first, last] and the benchmark up to the date of `last`.
  Value evaluate(std::size_t first, std::size_t last) {
    const Frame slice = bars_.slice(first, last + 1);
    if (!bench_) return radar_(slice, symbol_, options_.name, nullptr);
    const Frame cut = bench_->head(bench_->index().asof_count(bars_.index().timestamp(last)));
    return radar_(slice, symbol_, options_.name, &cut);
  }

  void seed(std::size_t s) {
    const std::size_t first = s > kMaxSlice ? s - kMaxSlice : 0;
    if (s - first < kMinInitial) return;
    const Reading r = read_result(evaluate(first, s - 1));
    prev_state_ = r.state;
    prev_tier_ = r.tier;
  }

  void step(std::size_t i, Timestamp t, bool persisting_events) {
    const std::string date = time::format_date(t);
    const Value result = evaluate(i + 1 > kMaxSlice ? i + 1 - kMaxSlice : 0, i);
    const Reading r = read_result(result);
    const bool inside = is_opportunity_state(options_.market, r.state, r.tier);
    const bool was_inside = is_opportunity_state(options_.market, prev_state_, prev_tier_);
    const bool transition = inside && (!was_inside || r.state != prev_state_);
    if (transition) cluster_ = symbol_ + ":" + std::to_string(++clusters_);
    if (!inside) cluster_.reset();
    if (inside && (transition || persisting_events)) {
      events_.push_back(RadarEvent{
          .event_id = options_.market + ":" + symbol_ + ":" + r.state + ":" + date,
          .symbol = symbol_,
          .name = options_.name.empty() ? symbol_ : options_.name,
          .market = options_.market,
          .signal_date = date,
          .data_asof = date,
          .radar_state = r.state,
          .previous_state = prev_state_,
          .signal_tier = r.tier,
          .tech_score = round_half_even(r.tech_score, 2),
          .market_regime = r.regime,
          .is_new_transition = transition,
          .trigger_price = r.trigger,
          .invalidation_price = r.invalidation,
          .source_fields = source_fields(result, close_[i]),
          .cluster_id = cluster_,
      });
    }
    prev_state_ = r.state;
    prev_tier_ = r.tier;
  }

  std::string symbol_;
  const ReplayOptions& options_;
  Frame bars_;
  std::vector<double> close_;
  std::optional<Frame> bench_;
  RadarFunction radar_;
  std::string prev_state_ = "NONE";
  std::string prev_tier_ = "NONE";
  std::int64_t clusters_ = 0;
  std::optional<std::string> cluster_;
  std::vector<RadarEvent> events_;
};

}  // namespace

std::vector<RadarEvent> replay_single_symbol_events(const Frame& df, std::string_view symbol,
                                                    const ReplayOptions& options) {
  Replay replay(df, symbol, options);
  return options.config ? replay.run(*options.config) : replay.run(RadarEventstudyConfig{});
}

Value _evaluate_us_radar_wrapper(const Frame& sub_df, std::string_view symbol, std::string_view name,
                                 const Frame* benchmark_df) {
  if (sub_df.rows() < kMinUsBars) return short_us_result();
  const Frame* bench = benchmark_df != nullptr && !benchmark_df->empty() ? benchmark_df : &sub_df;
  // No macro snapshot: the item's macro score is the neutral 0.5, so the regime reads RISK_ON.
  const auto item = us_setup_radar::evaluate_us_opportunity_item(symbol, sub_df, *bench, nullptr, name);
  if (!item) return short_us_result();
  const std::string state(us_radar_core::to_string(item->radar_state));
  Value r = Value::object();
  r["radar_state"] = state;
  r["signal_tier"] = std::string(us_tier(state));
  r["tech_score"] = item->composite_score;
  r["market_regime"] = item->macro_score >= 0.5 ? "RISK_ON" : "DEFENSIVE";
  r["trigger_price"] = item->close;
  r["invalidation_price"] = item->key_support;
  r["category"] = state == "LAGGING" ? "DEFENSIVE" : "OPPORTUNITY";
  r["action_suggestion"] = item->action_suggestion;
  r["quadrant"] = std::string(item->quadrant.value());
  r["volume_ratio"] = item->volume_ratio;
  return r;
}

}  // namespace velora::radar_eventstudy
