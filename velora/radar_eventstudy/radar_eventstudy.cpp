// Records, settings, opportunity states and the bar-table normaliser of the event study.
#include "velora/radar_eventstudy.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/radar_eventstudy/internal.hpp"

namespace velora::radar_eventstudy {

namespace {

// An unset value becomes JSON null instead of being left out.
Value optional_real(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

// Blanks as the host's strip() sees them (ASCII white space).
std::string_view strip(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only ASCII letters change, and every other byte is copied as it is.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// This is true only for the two letters `us` in any case. Text such as `" us"` or `"usa"` is not a
// US market.
bool is_us_market(std::string_view market) {
  return market.size() == 2 && (market[0] == 'u' || market[0] == 'U') && (market[1] == 's' || market[1] == 'S');
}

// Keys are inserted in field order, which the record test reads back.
Value RadarEvent::to_dict() const {
  Value d = Value::object();
  d["event_id"] = event_id;
  d["symbol"] = symbol;
  d["name"] = name;
  d["market"] = market;
  d["signal_date"] = signal_date;
  d["data_asof"] = data_asof;
  d["radar_state"] = radar_state;
  d["previous_state"] = previous_state;
  d["signal_tier"] = signal_tier;
  d["tech_score"] = tech_score;
  d["market_regime"] = market_regime;
  d["is_new_transition"] = is_new_transition;
  d["trigger_price"] = optional_real(trigger_price);
  d["invalidation_price"] = optional_real(invalidation_price);
  d["source_fields"] = source_fields;
  d["cluster_id"] = cluster_id ? Value(*cluster_id) : Value(nullptr);
  return d;
}

Value RadarForwardOutcome::to_dict() const {
  Value d = Value::object();
  d["event_id"] = event_id;
  d["horizon"] = horizon;
  d["entry_date"] = entry_date;
  d["entry_price"] = entry_price;
  d["exit_date"] = exit_date;
  d["exit_price"] = exit_price;
  d["forward_return"] = forward_return;
  d["benchmark_return"] = optional_real(benchmark_return);
  d["excess_return"] = optional_real(excess_return);
  d["mfe"] = mfe;
  d["mae"] = mae;
  d["invalidated_first"] = invalidated_first ? Value(*invalidated_first) : Value(nullptr);
  return d;
}

// A tier of L1, L2 or L3 decides alone. Otherwise the state is looked up in the US set for `us`,
// and in the A-share set for any other market, including `auto`.
bool is_opportunity_state(std::string_view market, std::string_view radar_state,
                          std::optional<std::string_view> signal_tier) {
  const std::string state = upper(strip(radar_state));
  const std::string tier = signal_tier ? upper(strip(*signal_tier)) : std::string();
  if (tier == "L1" || tier == "L2" || tier == "L3") return true;
  return is_us_market(market) ? US_OPPORTUNITY_STATES.contains(state) : CN_OPPORTUNITY_STATES.contains(state);
}

// This is the public entry point, with `"bars"` as the label in error messages.
Frame prepare_ohlcv_dataframe(const Frame& df) { return prepared_bars(df, "bars"); }

Frame prepared_bars(const Frame& df, std::string_view what) {
  // A table with no rows is refused here, before any date is read.
  if (df.empty()) throw ValueError("输入行情 DataFrame 为空");
  // On the dates core reads (a date column becomes the index), sorted, every row kept: a row
  // without a date has no place in the order and is refused, as a second bar on one day is.
  std::optional<Frame> storage;
  // `storage` is only filled when a new table is built. Otherwise `sorted` refers to `df` itself.
  const Frame& sorted = sorted_dated_bars(df, storage, what);
  if (!sorted.index().is_time()) throw_no_dates(what);
  // When no new table was built, `sorted` is copied so the caller's table is left untouched.
  Frame out = storage ? std::move(*storage) : Frame(sorted);
  static constexpr std::string_view kRequired[] = {"open", "high", "low", "close", "volume"};
  std::string missing;
  for (std::string_view name : kRequired) {
    if (out.has_column(name)) continue;
    // Missing columns are listed in set-like form in the order of `kRequired`, for example
    // `{'open', 'volume'}`.
    missing += missing.empty() ? "{'" : ", '";
    missing += name;
    missing += "'";
  }
  if (!missing.empty()) throw ValueError("行情数据缺少必要列: " + missing + "}");
  return out;
}

}  // namespace velora::radar_eventstudy

std::size_t std::hash<velora::radar_eventstudy::RadarEventstudyConfig>::operator()(
    const velora::radar_eventstudy::RadarEventstudyConfig& c) const noexcept {
  std::size_t h = 0;
  // This mixes each field's hash in a fixed order. Horizons are mixed one by one, so their order
  // changes the hash.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(c.start_date));
  mix(std::hash<std::string>{}(c.end_date));
  for (int x : c.horizons) mix(std::hash<int>{}(x));
  mix(std::hash<std::int64_t>{}(c.cooldown_bars));
  mix(std::hash<double>{}(c.cost_bps));
  mix(std::hash<std::int64_t>{}(c.warmup_bars));
  mix(std::hash<std::string>{}(c.is_end_date));
  mix(std::hash<std::string>{}(c.market));
  mix(std::hash<bool>{}(c.include_persisting_states));
  return h;
}
