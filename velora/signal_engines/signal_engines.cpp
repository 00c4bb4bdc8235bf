// The event, the engine enumeration, the backtest record and the shared conversions.
#include "velora/signal_engines.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "qfeed/errors.hpp"
#include "qfeed/symbols.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::signal_engines {

// ---------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------
namespace detail {

// Returns nullptr both for a non-map and for an absent key. Callers can therefore pass any Value
// without checking its type first.
const Value* entry(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Strings come back unquoted as their own text. Every other kind is rendered through text_form.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : text_form(v); }

// Only an absent key uses the fallback. A present value always goes through to_float, including
// null or text values.
double number_or(const Value& map, std::string_view key, double fallback) {
  const Value* v = entry(map, key);
  return v ? to_float(*v, key) : fallback;
}

// Reads the last row according to the column's stored type. NaN doubles and empty or NaN-parsing
// text give nullopt, and integers convert directly. The table must have at least one row.
std::optional<double> last_number(const Frame& df, std::string_view column) {
  const std::size_t last = df.rows() - 1;
  switch (df.column_type(column)) {
    case ColumnType::Double: {
      const double x = df.values(column)[last];
      if (std::isnan(x)) return std::nullopt;
      return x;
    }
    case ColumnType::Int:
      return static_cast<double>(df.ints(column)[last]);
    case ColumnType::Text: {
      const std::string& s = df.text(column)[last];
      if (s.empty()) return std::nullopt;
      const double x = to_float(Value(s), column);
      if (std::isnan(x)) return std::nullopt;
      return x;
    }
  }
  // Reached only for a column type outside the three handled cases.
  return std::nullopt;
}

// market_df is checked before market_index_df, so the first one present wins. Its key is reported
// through name when name is non-null, and a null table is returned when neither key is present.
NamedArgs::Table engine_market_table(const NamedArgs& options, std::string_view* name) {
  for (std::string_view key : {"market_df", "market_index_df"}) {
    if (!options.has(key)) continue;
    if (name != nullptr) *name = key;
    return *options.get_table(key);
  }
  return nullptr;
}

// Returns a copy of the options with the checked market table put back under the same key. Returns
// nullopt when there is no market table or checked_bars handed back the same table, so callers
// keep their original options.
std::optional<NamedArgs> dated_benchmark(const NamedArgs& options) {
  std::string_view name;
  const NamedArgs::Table market = engine_market_table(options, &name);
  if (!market) return std::nullopt;
  NamedArgs::Table dated = checked_bars(market, name);
  if (dated == market) return std::nullopt;
  NamedArgs out = options;
  out.set_table(std::string(name), std::move(dated));
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Engine enumeration
// ---------------------------------------------------------------------------------------
namespace {

// One row per engine member: its enumerator name and its lower-case stored value.
struct EngineRow {
  StrategyEngine member;
  std::string_view name;
  std::string_view value;
};
// Rows must stay in the enum's numeric order, because row_of indexes this array by the member's
// integer value.
constexpr std::array<EngineRow, 7> kEngines = {{
    {StrategyEngine::ENGINE1_TREND, "ENGINE1_TREND", "engine1"},
    {StrategyEngine::ENGINE2_REVERSAL, "ENGINE2_REVERSAL", "engine2"},
    {StrategyEngine::ENGINE3_ADAPTREND, "ENGINE3_ADAPTREND", "engine3"},
    {StrategyEngine::CN_REVERSION, "CN_REVERSION", "cn_reversion"},
    {StrategyEngine::COMBINED, "COMBINED", "combined"},
    {StrategyEngine::US_TREND_MOMENTUM, "US_TREND_MOMENTUM", "us_trend"},
    {StrategyEngine::US_DUAL_CORE, "US_DUAL_CORE", "us_dual_core"},
}};

const EngineRow& row_of(StrategyEngine e) {
  const auto i = static_cast<std::size_t>(e);
  // Any integer value of 7 or more throws ValueError instead of reading past the table.
  if (i >= kEngines.size()) throw ValueError("not a StrategyEngine member: " + std::to_string(i));
  return kEngines[i];
}

}  // namespace

// The seven primary names are followed by ten more names. engine_from_name searches all seventeen
// and returns the first exact match.
const std::array<EngineName, 17> STRATEGY_ENGINE_NAMES = {{
    {"ENGINE1_TREND", StrategyEngine::ENGINE1_TREND},
    {"ENGINE2_REVERSAL", StrategyEngine::ENGINE2_REVERSAL},
    {"ENGINE3_ADAPTREND", StrategyEngine::ENGINE3_ADAPTREND},
    {"CN_REVERSION", StrategyEngine::CN_REVERSION},
    {"COMBINED", StrategyEngine::COMBINED},
    {"US_TREND_MOMENTUM", StrategyEngine::US_TREND_MOMENTUM},
    {"US_DUAL_CORE", StrategyEngine::US_DUAL_CORE},
    {"ENGINE1", StrategyEngine::ENGINE1},
    {"ENGINE2", StrategyEngine::ENGINE2},
    {"ENGINE3", StrategyEngine::ENGINE3},
    {"TREND_BREAKOUT", StrategyEngine::TREND_BREAKOUT},
    {"EXTREME_REVERSAL", StrategyEngine::EXTREME_REVERSAL},
    {"ADAPTREND_TREND", StrategyEngine::ADAPTREND_TREND},
    {"RADAR_COMBINED", StrategyEngine::RADAR_COMBINED},
    {"US_TREND", StrategyEngine::US_TREND},
    {"US_MOMENTUM", StrategyEngine::US_MOMENTUM},
    {"US_COMBINED", StrategyEngine::US_COMBINED},
}};

std::string_view value(StrategyEngine e) { return row_of(e).value; }
std::string_view name(StrategyEngine e) { return row_of(e).name; }

// Searches only the seven stored values, with exact, case-sensitive comparison. A miss throws
// ValueError quoting the text.
StrategyEngine engine_from_value(std::string_view text) {
  for (const auto& row : kEngines)
    if (row.value == text) return row.member;
  throw ValueError(text::repr(text) + " is not a valid StrategyEngine");
}

// A miss throws KeyError carrying only the text, unlike the ValueError thrown by
// engine_from_value.
StrategyEngine engine_from_name(std::string_view text) {
  for (const auto& n : STRATEGY_ENGINE_NAMES)
    if (n.name == text) return n.member;
  throw KeyError(std::string(text));
}

// ---------------------------------------------------------------------------------------
// ValueMapRecord
// ---------------------------------------------------------------------------------------
ValueMapRecord::ValueMapRecord() : map_(std::make_unique<Value>(Value::object())) {}
// Copies the map into the record's own storage. Later edits to either side do not affect the
// other.
ValueMapRecord::ValueMapRecord(const Value& map) : map_(std::make_unique<Value>(map)) {}
// Copying is deep: each record holds its own Value through map_.
ValueMapRecord::ValueMapRecord(const ValueMapRecord& other) : map_(std::make_unique<Value>(*other.map_)) {}
// After a move, the source's map_ is empty. A moved-from record can only be assigned to or
// destroyed.
ValueMapRecord::ValueMapRecord(ValueMapRecord&& other) noexcept = default;
ValueMapRecord& ValueMapRecord::operator=(const ValueMapRecord& other) {
  // The self-assignment check keeps a record from replacing its map with a copy of itself.
  if (this != &other) map_ = std::make_unique<Value>(*other.map_);
  return *this;
}
ValueMapRecord& ValueMapRecord::operator=(ValueMapRecord&& other) noexcept = default;
ValueMapRecord::~ValueMapRecord() = default;

bool ValueMapRecord::contains(std::string_view key) const { return map_->contains(key); }

const Value* ValueMapRecord::find(std::string_view key) const {
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &*it;
}

// Lookup on a const record never inserts. An absent key throws KeyError.
const Value& ValueMapRecord::get(std::string_view key) const& {
  const Value* v = find(key);
  if (v == nullptr) throw KeyError(std::string(key));
  return *v;
}
// The rvalue forms move the stored value out, leaving a moved-from Value under that key.
Value ValueMapRecord::get(std::string_view key) && { return std::move(at(key)); }
Value ValueMapRecord::operator[](std::string_view key) && { return std::move(at(key)); }

// Unlike set, this never adds a key. It throws KeyError on a miss, so callers can only edit keys
// that already exist.
Value& ValueMapRecord::at(std::string_view key) {
  auto it = map_->find(key);
  if (it == map_->end()) throw KeyError(std::string(key));
  return *it;
}

// Inserts the key or overwrites an existing value.
void ValueMapRecord::set(std::string_view key, const Value& value) { (*map_)[std::string(key)] = value; }

// Returns true only if a key was actually removed.
bool ValueMapRecord::erase(std::string_view key) { return map_->erase(std::string(key)) > 0; }

std::size_t ValueMapRecord::size() const { return map_->size(); }

// Keys are returned in the map's own iteration order.
std::vector<std::string> ValueMapRecord::keys() const {
  std::vector<std::string> out;
  out.reserve(map_->size());
  for (const auto& [key, value] : map_->items()) out.push_back(key);
  return out;
}

Value ValueMapRecord::map() && { return std::move(*map_); }
Value ValueMapRecord::to_map() const { return *map_; }

// Matches by address. A value that lives in this map is moved out; any other value, such as the
// shared empties returned for absent keys, is copied, so those empties are never moved from.
Value ValueMapRecord::moved_out(const Value& member) {
  for (Value& v : *map_)
    if (&v == &member) return std::move(v);
  return member;
}

// ---------------------------------------------------------------------------------------
// StrategySignalEvent
// ---------------------------------------------------------------------------------------
namespace {

// The twelve standard field names, in the order the event record is built. Extras may not reuse
// any of them.
constexpr std::array<std::string_view, 12> kStandardKeys = {
    "strategy_id", "strategy_name", "symbol",      "date",   "buy_signal", "sell_signal",
    "signal_tier", "stop_loss",     "take_profit", "reason", "state",      "details"};

// Shared empty map / list handed out for an absent key; never written.
const Value& empty_map() {
  static const Value v = Value::object();
  return v;
}
const Value& empty_list() {
  static const Value v = Value::array();
  return v;
}

// A NaN price is stored as 0.0.
double price_or_zero(double x) { return std::isnan(x) ? 0.0 : x; }

// An absent key gives the fallback and a null value gives nullopt. Any value other than a string
// or null throws TypeError.
std::optional<std::string> text_or_none(const Value* v, std::string_view key, std::string_view fallback) {
  if (v == nullptr) return std::string(fallback);
  if (v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw TypeError(std::string(key) + " must be text, got " + std::string(velora::type_name(*v)));
  return v->get<std::string>();
}

}  // namespace

// Subclasses call the other constructor with their own type name, which appears in the
// duplicate-argument error.
StrategySignalEvent::StrategySignalEvent(SignalFields fields, const Value* extras)
    : StrategySignalEvent("StrategySignalEvent", std::move(fields), extras) {}

StrategySignalEvent::StrategySignalEvent(std::string_view type_name, SignalFields fields, const Value* extras)
    : type_name_(type_name), vezo_vetoed_buy_(fields.vezo_vetoed_buy) {
  // Everything is checked before anything is stored.
  const Value* details = fields.details;
  // Details may be absent, null or a map. Anything else throws before any field is stored.
  if (details != nullptr && !details->is_null() && !details->is_object())
    throw TypeError("details must be a map or None, got " + std::string(velora::type_name(*details)));
  if (extras != nullptr && !extras->is_null()) {
    if (!extras->is_object())
      throw TypeError("extras must be a map, got " + std::string(velora::type_name(*extras)));
    // An extra whose key repeats a standard field throws TypeError, worded like a duplicate
    // keyword argument.
    for (const auto& [key, value] : extras->items())
      if (std::find(kStandardKeys.begin(), kStandardKeys.end(), key) != kStandardKeys.end())
        throw TypeError(std::string(type_name) + "() got multiple values for argument '" + key + "'");
  }
  // The record starts empty and its keys are distinct: each is appended in order.
  MapBuilder m(kStandardKeys.size() + (extras != nullptr && extras->is_object() ? extras->size() : 0));
  // The standard fields are always added in kStandardKeys order, followed by the extras in their
  // own order.
  m.add("strategy_id", std::move(fields.strategy_id))
      .add("strategy_name", std::move(fields.strategy_name))
      .add("symbol", std::move(fields.symbol))
      .add("date", std::move(fields.date))
      .add("buy_signal", fields.buy_signal)
      .add("sell_signal", fields.sell_signal)
      .add("signal_tier", fields.signal_tier ? Value(std::move(*fields.signal_tier)) : Value(nullptr))
      .add("stop_loss", price_or_zero(fields.stop_loss))
      .add("take_profit", price_or_zero(fields.take_profit))
      .add("reason", std::move(fields.reason))
      .add("state", std::move(fields.state))
      .add("details", (details != nullptr && details->is_object()) ? *details : Value::object());
  if (extras != nullptr && extras->is_object())
    for (const auto& [key, value] : extras->items()) m.add(key, value);
  *map_ = m.take();
}

// Null details leave the stored details unchanged. A non-map throws TypeError. at throws KeyError
// if the details key has been erased.
void detail::move_details_in(StrategySignalEvent& event, Value&& details) {
  if (details.is_null()) return;
  if (!details.is_object())
    throw TypeError("details must be a map or None, got " + std::string(velora::type_name(details)));
  event.at("details") = std::move(details);
}


// Each text reader uses its fallback only for an absent key; a stored null reads as nullopt.
std::optional<std::string> StrategySignalEvent::strategy_id() const {
  return text_or_none(find("strategy_id"), "strategy_id", "");
}
std::optional<std::string> StrategySignalEvent::strategy_name() const {
  return text_or_none(find("strategy_name"), "strategy_name", "");
}
std::optional<std::string> StrategySignalEvent::symbol() const {
  return text_or_none(find("symbol"), "symbol", "TARGET");
}
std::optional<std::string> StrategySignalEvent::date() const { return text_or_none(find("date"), "date", ""); }
std::optional<std::string> StrategySignalEvent::reason() const { return text_or_none(find("reason"), "reason", ""); }
std::optional<std::string> StrategySignalEvent::state() const { return text_or_none(find("state"), "state", "NONE"); }

// An absent tier reads as nullopt, not empty text. The empty-text fallback below is never used,
// because v is already non-null there.
std::optional<std::string> StrategySignalEvent::signal_tier() const {
  const Value* v = find("signal_tier");
  if (v == nullptr) return std::nullopt;
  return text_or_none(v, "signal_tier", "");
}

// An absent key reads as false. Otherwise any truthy stored value counts as a buy.
bool StrategySignalEvent::buy_signal() const {
  const Value* v = find("buy_signal");
  return v != nullptr && truthy(*v);
}
bool StrategySignalEvent::sell_signal() const {
  const Value* v = find("sell_signal");
  return v != nullptr && truthy(*v);
}

// An absent key reads as 0.0. A present value always goes through to_float.
double StrategySignalEvent::stop_loss() const {
  const Value* v = find("stop_loss");
  return v ? detail::to_float(*v, "stop_loss") : 0.0;
}
double StrategySignalEvent::take_profit() const {
  const Value* v = find("take_profit");
  return v ? detail::to_float(*v, "take_profit") : 0.0;
}

// An absent key returns the shared empty map. A stored null is returned as is, and any other
// non-map throws TypeError.
const Value& StrategySignalEvent::details() const& {
  const Value* v = find("details");
  if (v == nullptr) return empty_map();
  if (!v->is_object() && !v->is_null())
    throw TypeError("details must be a map, got " + std::string(velora::type_name(*v)));
  return *v;
}
// Moves the stored map out. When the key is absent, moved_out copies the shared empty map instead.
Value StrategySignalEvent::details() && { return moved_out(details()); }

// Stores the value's truthiness as a bool rather than the value itself.
void StrategySignalEvent::set_buy_signal(const Value& value) { set("buy_signal", truthy(value)); }
void StrategySignalEvent::set_sell_signal(const Value& value) { set("sell_signal", truthy(value)); }

// ---------------------------------------------------------------------------------------
// _extract_date_str
// ---------------------------------------------------------------------------------------
std::string _extract_date_str(const Frame& df) {
  // An empty table gives empty text rather than throwing.
  if (df.empty()) return "";
  const Index& index = df.index();
  const std::size_t last = index.size() - 1;
  // The last row's date as core dates the table: its index, else its date column.
  if (index.is_time() || date_column(df)) {
    const Timestamp t = index.is_time() ? index.timestamp(last) : row_dates(df)->back();
    // A missing last date throws ValueError instead of formatting.
    if (is_nat(t)) throw ValueError("NaTType does not support strftime");
    return time::format_date(t);
  }
  std::string label = index.label_text(last);
  // A label that is not a date is cut to its first ten characters. For example, a
  // sixteen-character label keeps only the first ten.
  if (label.size() > 10) label.resize(10);
  return label;
}

// ---------------------------------------------------------------------------------------
// EngineBacktestResult
// ---------------------------------------------------------------------------------------
namespace {

// A present value of any kind is rendered with text_form. Only an absent key uses the fallback.
std::string text_read(const Value* v, std::string_view fallback) {
  return v ? detail::text_form(*v) : std::string(fallback);
}

// An absent key returns the matching shared empty list or map. Null or the right container kind is
// returned as is, and any other value throws TypeError.
const Value& container_read(const Value* v, std::string_view key, bool list) {
  if (v == nullptr) return list ? empty_list() : empty_map();
  if (v->is_null() || (list ? v->is_array() : v->is_object())) return *v;
  throw TypeError(std::string(key) + " must be a " + (list ? "list" : "map") + ", got " +
                  std::string(velora::type_name(*v)));
}

}  // namespace

// Only a map is accepted. It is stored whole, with no check of its keys.
EngineBacktestResult::EngineBacktestResult(const Value& entries) {
  if (!entries.is_object())
    throw TypeError("EngineBacktestResult takes named entries only, got " + std::string(velora::type_name(entries)));
  *map_ = entries;
}

// Each reader returns its fallback when the key is absent and otherwise converts with to_float.
// fill_rate_pct is the one reader whose fallback is 100.0 rather than 0.0.
#define VELORA_REAL_READ(NAME, FALLBACK)                      \
  double EngineBacktestResult::NAME() const {                 \
    const Value* v = find(#NAME);                             \
    return v ? detail::to_float(*v, #NAME) : (FALLBACK);      \
  }
VELORA_REAL_READ(total_return_pct, 0.0)
VELORA_REAL_READ(bh_return_pct, 0.0)
VELORA_REAL_READ(excess_return_pct, 0.0)
VELORA_REAL_READ(max_drawdown_pct, 0.0)
VELORA_REAL_READ(win_rate_pct, 0.0)
VELORA_REAL_READ(profit_loss_ratio, 0.0)
VELORA_REAL_READ(avg_holding_bars, 0.0)
VELORA_REAL_READ(cagr_pct, 0.0)
VELORA_REAL_READ(sharpe_ratio, 0.0)
VELORA_REAL_READ(fill_rate_pct, 100.0)
#undef VELORA_REAL_READ

std::string EngineBacktestResult::symbol() const { return text_read(find("symbol"), "TARGET"); }
// When name is absent, this falls back to symbol(), and so to "TARGET" when both are absent.
std::string EngineBacktestResult::name() const {
  const Value* v = find("name");
  return v ? detail::text_form(*v) : symbol();
}
std::string EngineBacktestResult::engine() const { return text_read(find("engine"), ""); }
std::string EngineBacktestResult::engine_name_zh() const { return text_read(find("engine_name_zh"), ""); }
std::string EngineBacktestResult::timeframe() const { return text_read(find("timeframe"), "daily"); }

// Counts read as 0 when absent and otherwise convert with to_integer.
std::int64_t EngineBacktestResult::total_trades() const {
  const Value* v = find("total_trades");
  return v ? detail::to_integer(*v, "total_trades") : 0;
}
std::int64_t EngineBacktestResult::vezo_rejected_count() const {
  const Value* v = find("vezo_rejected_count");
  return v ? detail::to_integer(*v, "vezo_rejected_count") : 0;
}

const Value& EngineBacktestResult::trades() const& { return container_read(find("trades"), "trades", true); }
const Value& EngineBacktestResult::unfilled_signals() const& {
  return container_read(find("unfilled_signals"), "unfilled_signals", true);
}
const Value& EngineBacktestResult::execution_summary() const& {
  return container_read(find("execution_summary"), "execution_summary", false);
}
const Value& EngineBacktestResult::equity_curve() const& {
  return container_read(find("equity_curve"), "equity_curve", true);
}
// Moves each stored container out. When the key is absent, a copy of the shared empty container is
// returned.
Value EngineBacktestResult::trades() && { return moved_out(trades()); }
Value EngineBacktestResult::unfilled_signals() && { return moved_out(unfilled_signals()); }
Value EngineBacktestResult::execution_summary() && { return moved_out(execution_summary()); }
Value EngineBacktestResult::equity_curve() && { return moved_out(equity_curve()); }

// ---------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------
std::optional<std::string> symbol_bare_code(std::string_view symbol) {
  // Only a QFeedParamError from normalize_symbol becomes nullopt. Any other exception reaches the
  // caller.
  try {
    return qfeed::normalize_symbol(symbol).code;
  } catch (const qfeed::QFeedParamError&) {
    return std::nullopt;
  }
}

}  // namespace velora::signal_engines
