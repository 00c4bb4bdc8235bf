// Grid plans: profiles, input hygiene, the range, admission, levels, sizing and orders.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/grid/internal.hpp"

namespace velora::grid {

namespace {


// The missing-columns message starts with this text, and build_grid_plan recognises that failure
// only by it. Changing the message without the check would turn that refused plan into a thrown
// error.
constexpr std::string_view kMissingColumnsPrefix = "missing required OHLCV columns:";

using detail::r3;

// Rounds a real for the plan output. NaN or infinity becomes null rather than a number, because
// _round_float returns nullopt for them.
Value rf(double x) {
  auto r = _round_float(x);
  return r ? Value(*r) : Value(nullptr);
}

// A whole text that reads as a real number (surrounding blanks allowed), else nullopt.
std::optional<double> parse_real(std::string_view text) {
  // Blanks are trimmed from both ends by index, so only the candidate number itself reaches
  // strtod.
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  // Empty or all-blank text counts as no number, not as zero.
  if (b == e) return std::nullopt;
  std::string s(text.substr(b, e - b));
  // strtod also reads hexadecimal ("0x1A"), which is no decimal number text.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot read. Requiring the end pointer to reach the
  // last character refuses partial reads such as "12abc", which would otherwise give 12. Words
  // such as "inf" or "nan" are read by strtod and pass this test; _normalize_ohlcv later turns
  // infinities into NaN.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// A column as reals: doubles as stored, integers converted, text parsed (unreadable -> NaN).
std::vector<double> numeric_column(const Frame::Column& c) {
  // Doubles are copied as stored, NaNs included.
  if (c.type() == ColumnType::Double) return to_vector(c.doubles());
  if (c.type() == ColumnType::Int) {
    const std::span<const std::int64_t> i = c.ints();
    return std::vector<double>(i.begin(), i.end());
  }
  const TextView t = c.text();
  // Every cell starts as NaN, so any text parse_real refuses stays missing. For example, "1.5"
  // becomes 1.5 while "n/a" stays NaN.
  std::vector<double> out(t.size(), kNaN);
  for (std::size_t r = 0; r < t.size(); ++r)
    if (auto v = parse_real(t[r])) out[r] = *v;
  return out;
}

}  // namespace

// ---- states and profiles --------------------------------------------------------------------

std::optional<std::string_view> grid_state_zh(std::string_view state) {
  // Searches GRID_STATE_ZH in order and takes the first pair whose value matches. An unknown state
  // gives nullopt, and _empty_plan then uses the state itself as its label.
  for (const auto& [value, label] : GRID_STATE_ZH)
    if (value == state) return label;
  return std::nullopt;
}

Value get_grid_plan_defaults(std::string_view profile) {
  // The request is upper-cased and compared with the stored profile names as they are, so the
  // letter case of the request does not matter.
  const std::string key = text::ascii_upper(profile);
  for (const auto& [name, g] : GRID_PLAN_DEFAULT_PROFILES) {
    if (name != key) continue;
    // Only the nine fields written below appear in the result object.
    Value m = Value::object();
    m["grid_count"] = g.grid_count;
    m["min_step_pct"] = g.min_step_pct;
    m["max_step_pct"] = g.max_step_pct;
    m["atr_period"] = g.atr_period;
    m["atr_multiplier"] = g.atr_multiplier;
    m["fee_rate"] = g.fee_rate;
    m["slippage_rate"] = g.slippage_rate;
    m["min_commission"] = g.min_commission;
    m["lot_size"] = g.lot_size;
    return m;
  }
  // With no match, the error lists every profile name sorted and comma-joined, so the message does
  // not depend on the table's order.
  std::vector<std::string_view> names;
  for (const auto& entry : GRID_PLAN_DEFAULT_PROFILES) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  std::string available;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) available += ", ";
    available += names[i];
  }
  throw ValueError("unknown grid plan default profile: " + text::repr(profile) + "; available: " + available);
}

// Starts from the options passed in and overrides only the names present in named. Any name
// outside kNames is refused before a single value is read, so a misspelt option fails the call
// instead of being silently ignored.
GridPlanOptions grid_plan_options(const Value& named, GridPlanOptions o) {
  static constexpr std::string_view kNames[] = {
      "capital", "lookback", "grid_count", "min_step_pct", "max_step_pct", "atr_period",
      "atr_multiplier", "base_position_pct", "max_position_pct", "fee_rate", "slippage_rate",
      "min_commission", "weekly_mode", "lot_size", "min_bars", "min_avg_turnover", "support",
      "resistance", "invalidation_level", "breakdown_buffer_pct", "breakout_buffer_pct",
      "max_grid_age_days", "atr_reset_threshold_pct", "max_consecutive_buy_levels",
      "min_effective_grid_count", "expand_range", "allocation_style", "weekly"};
  const Options opt(named);
  opt.reject_unknown(std::span<const std::string_view>(kNames), "build_grid_plan");
  o.capital = opt.get_real("capital", o.capital);
  // The optional fields are assigned only when their key is present. A present key takes whatever
  // get_optional_int reads, while an absent key leaves the incoming value untouched.
  if (opt.has("lookback")) o.lookback = opt.get_optional_int("lookback");
  o.grid_count = opt.get_int("grid_count", o.grid_count);
  o.min_step_pct = opt.get_real("min_step_pct", o.min_step_pct);
  o.max_step_pct = opt.get_real("max_step_pct", o.max_step_pct);
  o.atr_period = opt.get_int("atr_period", o.atr_period);
  o.atr_multiplier = opt.get_real("atr_multiplier", o.atr_multiplier);
  o.base_position_pct = opt.get_real("base_position_pct", o.base_position_pct);
  o.max_position_pct = opt.get_real("max_position_pct", o.max_position_pct);
  o.fee_rate = opt.get_real("fee_rate", o.fee_rate);
  o.slippage_rate = opt.get_real("slippage_rate", o.slippage_rate);
  o.min_commission = opt.get_real("min_commission", o.min_commission);
  o.weekly_mode = opt.get_text("weekly_mode", o.weekly_mode);
  o.lot_size = opt.get_int("lot_size", o.lot_size);
  if (opt.has("min_bars")) o.min_bars = opt.get_optional_int("min_bars");
  o.min_avg_turnover = opt.get_real("min_avg_turnover", o.min_avg_turnover);
  if (opt.has("support")) o.support = opt.get_optional_real("support");
  if (opt.has("resistance")) o.resistance = opt.get_optional_real("resistance");
  if (opt.has("invalidation_level")) o.invalidation_level = opt.get_optional_real("invalidation_level");
  o.breakdown_buffer_pct = opt.get_real("breakdown_buffer_pct", o.breakdown_buffer_pct);
  o.breakout_buffer_pct = opt.get_real("breakout_buffer_pct", o.breakout_buffer_pct);
  o.max_grid_age_days = opt.get_int("max_grid_age_days", o.max_grid_age_days);
  o.atr_reset_threshold_pct = opt.get_real("atr_reset_threshold_pct", o.atr_reset_threshold_pct);
  o.max_consecutive_buy_levels = opt.get_int("max_consecutive_buy_levels", o.max_consecutive_buy_levels);
  o.min_effective_grid_count = opt.get_int("min_effective_grid_count", o.min_effective_grid_count);
  // Flags take the truthiness of whatever value is given rather than requiring a boolean.
  if (const Value* v = opt.find("expand_range")) o.expand_range = truthy(*v);
  o.allocation_style = opt.get_text("allocation_style", o.allocation_style);
  if (const Value* v = opt.find("weekly")) o.weekly = truthy(*v);
  return o;
}

// ---- value helpers ----------------------------------------------------------------------------

std::optional<double> _round_float(double value, int digits) {
  // NaN and infinity give nullopt, so they never reach the rounding.
  if (!std::isfinite(value)) return std::nullopt;
  // Three digits go through detail::round3; every other digit count uses round_half_even.
  return digits == 3 ? detail::round3(value) : round_half_even(value, digits);
}

// Loose values: numbers as stored, booleans as 1 or 0, and text only when parse_real reads all of
// it. Any other kind of value gives nullopt.
std::optional<double> _round_float(const Value& value, int digits) {
  if (value.is_number()) return _round_float(value.get<double>(), digits);
  if (value.is_boolean()) return _round_float(value.get<bool>() ? 1.0 : 0.0, digits);
  if (value.is_string()) {
    if (auto v = parse_real(value.get_ref<const std::string&>())) return _round_float(*v, digits);
  }
  return std::nullopt;
}

// The index label of one row as text; plan_to_value uses it for analysis_date.
std::string _date_str(const Index& index, std::size_t row) { return index.label_text(row); }

// Floors a share count to whole lots. For example, 1234.7 with lot_size 100 gives floor(12.347) =
// 12 lots, returned as 1200. A negative quantity is clamped to 0 first, and a lot_size of 0 or
// below counts single units.
std::int64_t _floor_to_lot(double quantity, std::int64_t lot_size) {
  // NaN and infinity are refused here, because casting them to an integer has no defined result.
  if (std::isnan(quantity)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(quantity)) throw ValueError("cannot convert float infinity to integer");
  const double q = std::max(quantity, 0.0);
  // Whole lots are counted in 64 bits; a count beyond that cannot be held, not wrapped.
  const double lots = lot_size <= 0 ? std::floor(q) : std::floor(q / static_cast<double>(lot_size));
  const std::int64_t unit = lot_size <= 0 ? 1 : lot_size;
  // 9.2e18 lies just below the largest 64-bit integer (about 9.22e18). Keeping lots under 9.2e18 /
  // unit therefore keeps lots * unit within range.
  if (lots >= 9.2e18 / static_cast<double>(unit))
    throw ValueError("quantity too large to count in whole lots");
  return static_cast<std::int64_t>(lots) * unit;
}

// ---- bars ---------------------------------------------------------------------------------------

Frame _normalize_ohlcv(const Frame& given, std::string_view what) {
  // A date column is read by core into the index, the rows put in its order: a cell that
  // reads as no date, or a day given twice, is refused there, naming the caller's row.
  std::optional<Frame> storage;
  // storage is declared before df, so the sorted copy that df may refer to stays alive for the
  // rest of the function. Without a date column, the frame is used as given.
  const Frame& df = date_column(given) ? sorted_dated_bars(given, storage, what) : given;
  // Lower-cased names; two columns that differ only in case cannot both be kept.
  std::vector<std::string> names;
  // Names are checked in column order; the first lower-cased name seen twice stops the call.
  for (const auto& c : df.raw_columns()) {
    std::string name = text::ascii_lower(c.name);
    if (std::find(names.begin(), names.end(), name) != names.end())
      throw ValueError("duplicate column after lower-casing: " + text::repr(name));
    names.push_back(std::move(name));
  }

  // missing_required_columns also lower-cases the names it reads. Its message starts with
  // kMissingColumnsPrefix, which build_grid_plan relies on to turn this failure into a refused
  // plan.
  const auto missing = detail::missing_required_columns(df);
  if (!missing.empty()) throw ValueError(detail::missing_columns_message(missing));

  // The output keeps df's index and writes the columns under their lower-cased names, in their
  // original order.
  Frame out(df.index());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& c = df.raw_columns()[i];
    const std::string& name = names[i];
    // Required OHLCV columns, plus amount and turnover, are forced to reals even when stored as
    // text or integers. Other double columns are also read as reals, while the remaining columns
    // keep their integer or text type.
    const bool numeric = std::find(_REQUIRED_COLUMNS.begin(), _REQUIRED_COLUMNS.end(), name) != _REQUIRED_COLUMNS.end() ||
                         name == "amount" || name == "turnover";
    if (numeric || c.type() == ColumnType::Double) {
      std::vector<double> v = numeric_column(c);
      // Infinities become NaN, so the positivity filter below drops them like missing values.
      for (double& x : v)
        if (std::isinf(x)) x = kNaN;
      out.set(name, std::move(v));
    } else if (c.type() == ColumnType::Int) {
      out.set_int(name, c.ints());
    } else {
      out.set_text(name, c.text());
    }
  }

  const auto& o = out.values("open");
  const auto& h = out.values("high");
  const auto& l = out.values("low");
  const auto& cl = out.values("close");
  const auto& v = out.values("volume");
  std::vector<std::size_t> keep;
  keep.reserve(out.rows());
  // A row is kept only if open, high, low and close are positive and volume is zero or more. For
  // example, a volume of 0 is kept, but a close of 0 is dropped.
  for (std::size_t r = 0; r < out.rows(); ++r) {
    // NaN fails every comparison, so missing values drop out with the sign tests.
    if (o[r] > 0 && h[r] > 0 && l[r] > 0 && cl[r] > 0 && v[r] >= 0) keep.push_back(r);
  }
  // take runs only when a row was dropped, so a clean frame is not copied again.
  if (keep.size() != out.rows()) out = out.take(keep);
  // In date order; a row without a date goes with the other unusable rows, while a second
  // bar on one day is a data error, not a row to keep.
  std::optional<Frame> sorted;
  (void)sorted_dated_bars(out, sorted, what, MissingDates::LeaveOut);
  // When sorted_dated_bars made a sorted copy it is returned; otherwise out is already in usable
  // order and is returned as built.
  if (sorted) return std::move(*sorted);
  return out;
}

// Prefers amount, then turnover, taking the first one holding at least one non-missing value. A
// column that is all NaN falls through to the next choice. With neither, each row's value is close
// times volume.
Series _turnover_series(const Frame& df) {
  for (const char* name : {"amount", "turnover"}) {
    if (df.has_column(name)) {
      Series s = df.col(name);
      if (s.count() > 0) return s;
    }
  }
  const auto& c = df.values("close");
  const auto& v = df.values("volume");
  std::vector<double> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] * v[i];
  return Series(df.index(), std::move(out));
}

// ATR from the ta library, used as is when it has no NaN. Otherwise only its NaN rows are filled
// from a smoothing of the true range built below.
Series _calculate_atr_series(const Frame& df, std::int64_t period) {
  const auto& h = df.values("high");
  const auto& l = df.values("low");
  const auto& c = df.values("close");
  const std::size_t n = c.size();
  // An empty frame gives an empty series without calling the library.
  if (n == 0) return Series(df.index(), {});
  // A period outside the library's int is clamped to a value the library refuses like any
  // period beyond its limits (a narrowing cast could wrap it into a valid period or into
  // the library's default marker).
  const int lib_period =
      static_cast<int>(std::clamp<std::int64_t>(period, 0, std::numeric_limits<int>::max()));
  std::vector<double> atr = ta::ATR(h, l, c, lib_period);
  bool any_missing = false;
  for (double x : atr) any_missing = any_missing || std::isnan(x);
  // Any NaN in the library result, whether from the first rows or from missing inputs, sends the
  // whole series through the fill below.
  if (!any_missing) return Series(df.index(), std::move(atr));
  // True range with the missing parts ignored (the first row has no previous close).
  std::vector<double> tr(n);
  for (std::size_t i = 0; i < n; ++i) {
    double best = kNaN;
    auto take = [&](double x) {
      if (!std::isnan(x) && (std::isnan(best) || x > best)) best = x;
    };
    // Parts that are NaN are skipped. For example, with high 10.5, low 10 and a missing previous
    // close, the true range is 0.5.
    take(h[i] - l[i]);
    if (i > 0) {
      take(std::fabs(h[i] - c[i - 1]));
      take(std::fabs(l[i] - c[i - 1]));
    }
    tr[i] = best;
  }
  const std::vector<double> smooth =
      ops::ewm_mean(tr, ops::Ewm{.alpha = 1.0 / static_cast<double>(period), .adjust = false});
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(atr[i])) atr[i] = smooth[i];
  return Series(df.index(), std::move(atr));
}

// ---- validation ---------------------------------------------------------------------------------

void _validate_common_params(const CommonParams& p) {
  // The finiteness tests matter because NaN would pass every <= and < test below.
  auto bad = [](double x) { return !std::isfinite(x); };
  // A capital too large to count its lots is refused here, before any bar, rather than
  // stopping a backtest half-way.
  if (bad(p.capital) || p.capital <= 0 || p.capital > MAX_CAPITAL) throw ValueError("capital must be positive");
  if (p.lookback < 5) throw ValueError("lookback must be at least 5");
  if (p.grid_count < 1) throw ValueError("grid_count must be positive");
  if (p.grid_count > MAX_GRID_COUNT)
    throw ValueError("grid_count must be at most " + std::to_string(MAX_GRID_COUNT));
  if (bad(p.min_step_pct) || bad(p.max_step_pct) || p.min_step_pct <= 0 || p.max_step_pct <= 0 ||
      p.min_step_pct > p.max_step_pct)
    throw ValueError("step pct bounds are invalid");
  if (p.atr_period < 1) throw ValueError("atr_period must be positive");
  if (bad(p.atr_multiplier) || p.atr_multiplier <= 0) throw ValueError("atr_multiplier must be positive");
  // The whole chain must hold, so NaN fails it too. For example, base 0.3 with max 0.8 passes, but
  // base 0.9 with max 0.8 is refused.
  if (!(0 <= p.base_position_pct && p.base_position_pct <= p.max_position_pct && p.max_position_pct <= 1))
    throw ValueError("position percentages must satisfy 0 <= base <= max <= 1");
  if (bad(p.fee_rate) || bad(p.slippage_rate) || p.fee_rate < 0 || p.slippage_rate < 0)
    throw ValueError("fee_rate and slippage_rate must be non-negative");
  if (bad(p.min_commission) || p.min_commission < 0) throw ValueError("min_commission must be non-negative");
  if (p.lot_size < 1) throw ValueError("lot_size must be positive");
  if (p.min_bars < 1) throw ValueError("min_bars must be positive");
  if (bad(p.breakdown_buffer_pct) || bad(p.breakout_buffer_pct) || p.breakdown_buffer_pct < 0 ||
      p.breakout_buffer_pct < 0)
    throw ValueError("breakout/breakdown buffers must be non-negative");
  if (p.max_grid_age_days < 1) throw ValueError("max_grid_age_days must be positive");
  if (bad(p.atr_reset_threshold_pct) || p.atr_reset_threshold_pct < 0)
    throw ValueError("atr_reset_threshold_pct must be non-negative");
  if (p.max_consecutive_buy_levels < 1) throw ValueError("max_consecutive_buy_levels must be positive");
}

// ---- refused plan -------------------------------------------------------------------------------

Value _empty_plan(const EmptyPlanArgs& a) {
  // Builds a plan with the same keys as an active one but with empty levels, zero cash and zero
  // quantities, and is_grid_tradeable false. Callers can therefore read every refusal the same
  // way.
  Value plan = Value::object();
  plan["symbol"] = a.symbol ? Value(*a.symbol) : Value(nullptr);
  plan["analysis_date"] = a.analysis_date ? Value(*a.analysis_date) : Value(nullptr);
  plan["state"] = a.state;
  const auto label = grid_state_zh(a.state);
  // A state without a label in GRID_STATE_ZH shows itself as state_zh.
  plan["state_zh"] = label ? std::string(*label) : a.state;
  plan["is_grid_tradeable"] = false;
  plan["reason"] = a.reason;
  plan["close"] = a.close ? rf(*a.close) : Value(nullptr);
  plan["capital"] = r3(a.capital);
  // Given bounds are used only when they are a non-empty object; otherwise every bound key is
  // written as null, so the shape of the plan never varies.
  if (a.bounds && a.bounds->is_object() && !a.bounds->empty()) {
    plan["bounds"] = *a.bounds;
  } else {
    plan["bounds"] = Value{{"lower", nullptr},
                           {"upper", nullptr},
                           {"source", nullptr},
                           {"invalidation_level", nullptr},
                           {"breakdown_level", nullptr}};
  }
  plan["grid"] = Value{{"mode", "geometric"},
                       {"count", a.grid_count},
                       {"levels", Value::array()},
                       {"buy_levels", Value::array()},
                       {"sell_levels", Value::array()},
                       {"gross_step_return", nullptr},
                       {"net_step_return", nullptr}};
  // reserve_cash_pct is what max_position_pct leaves over; for example, a max of 0.8 gives 0.2.
  plan["position"] = Value{{"base_position_pct", r3(a.base_position_pct)},
                           {"adjusted_base_position_pct", 0.0},
                           {"max_position_pct", r3(a.max_position_pct)},
                           {"reserve_cash_pct", r3(1.0 - a.max_position_pct)},
                           {"lot_size", a.lot_size},
                           {"base_cash", 0.0},
                           {"grid_cash", 0.0},
                           {"order_cash", 0.0},
                           {"order_cash_by_level", Value::object()},
                           {"initial_base_qty", std::int64_t{0}}};
  plan["orders"] = Value::array();
  plan["next_triggers"] = Value{{"buy", nullptr}, {"sell", nullptr}};
  plan["risk_flags"] = Value::array();
  for (const auto& f : a.risk_flags) plan["risk_flags"].push_back(f);
  // The context follows the same rule as the bounds: a non-empty object or else an empty one.
  plan["context"] = (a.context && a.context->is_object() && !a.context->empty()) ? *a.context : Value::object();
  return plan;
}

namespace detail {

// ---- parameters -------------------------------------------------------------------------------

namespace {

// Shared by the plan and backtest option types. It copies their common fields, fills the defaults
// that depend on weekly, and validates everything before returning.
template <class O>
GridParams resolve_common(const O& o) {
  GridParams p;
  p.capital = o.capital;
  // min_bars and lookback default to 6 on weekly bars and to 120 and 60 otherwise, but only when
  // the caller left them empty.
  p.min_bars = o.min_bars.value_or(o.weekly ? 6 : 120);
  p.lookback = o.lookback.value_or(o.weekly ? 6 : 60);
  p.grid_count = o.grid_count;
  p.min_step_pct = o.min_step_pct;
  p.max_step_pct = o.max_step_pct;
  p.atr_period = o.atr_period;
  p.atr_multiplier = o.atr_multiplier;
  p.base_position_pct = o.base_position_pct;
  p.max_position_pct = o.max_position_pct;
  p.fee_rate = o.fee_rate;
  p.slippage_rate = o.slippage_rate;
  p.min_commission = o.min_commission;
  p.weekly_mode = o.weekly_mode;
  p.lot_size = o.lot_size;
  p.min_avg_turnover = o.min_avg_turnover;
  p.breakdown_buffer_pct = o.breakdown_buffer_pct;
  p.breakout_buffer_pct = o.breakout_buffer_pct;
  p.max_grid_age_days = o.max_grid_age_days;
  p.atr_reset_threshold_pct = o.atr_reset_threshold_pct;
  p.max_consecutive_buy_levels = o.max_consecutive_buy_levels;
  p.min_effective_grid_count = o.min_effective_grid_count;
  p.expand_range = o.expand_range;
  p.weekly = o.weekly;
  // Validation runs on the resolved values, so the defaults filled in above are checked as well.
  _validate_common_params({.capital = p.capital,
                           .lookback = p.lookback,
                           .grid_count = p.grid_count,
                           .min_step_pct = p.min_step_pct,
                           .max_step_pct = p.max_step_pct,
                           .atr_period = p.atr_period,
                           .atr_multiplier = p.atr_multiplier,
                           .base_position_pct = p.base_position_pct,
                           .max_position_pct = p.max_position_pct,
                           .fee_rate = p.fee_rate,
                           .slippage_rate = p.slippage_rate,
                           .min_commission = p.min_commission,
                           .lot_size = p.lot_size,
                           .min_bars = p.min_bars,
                           .breakdown_buffer_pct = p.breakdown_buffer_pct,
                           .breakout_buffer_pct = p.breakout_buffer_pct,
                           .max_grid_age_days = p.max_grid_age_days,
                           .atr_reset_threshold_pct = p.atr_reset_threshold_pct,
                           .max_consecutive_buy_levels = p.max_consecutive_buy_levels});
  // min_effective_grid_count and allocation_style are checked here rather than in
  // _validate_common_params.
  if (o.min_effective_grid_count < 1) throw ValueError("min_effective_grid_count must be positive");
  if (o.allocation_style != "equal" && o.allocation_style != "pyramid")
    throw ValueError("allocation_style must be 'equal' or 'pyramid'");
  // This flag selects the weighting compute_plan uses for the buy cash.
  p.pyramid = o.allocation_style == "pyramid";
  return p;
}

}  // namespace

// The anchors are copied without checks; compute_plan ignores any anchor that is not finite and
// positive.
GridParams resolve_plan_params(const GridPlanOptions& o) {
  GridParams p = resolve_common(o);
  p.support = o.support;
  p.resistance = o.resistance;
  p.invalidation_level = o.invalidation_level;
  return p;
}

// These backtest-only values are checked here but not copied into the returned params.
GridParams resolve_backtest_params(const GridBacktestOptions& o) {
  GridParams p = resolve_common(o);
  // When given, max_loss_pct must lie strictly between 0 and 1, so 1.0 is refused. NaN is refused
  // as well, because both comparisons fail.
  if (o.max_loss_pct && !(*o.max_loss_pct > 0 && *o.max_loss_pct < 1))
    throw ValueError("max_loss_pct must be between 0 and 1 or None");
  if (!std::isfinite(o.risk_free_rate) || o.risk_free_rate < 0)
    throw ValueError("risk_free_rate must be non-negative");
  if (o.benchmark_exposure && !(*o.benchmark_exposure >= 0 && *o.benchmark_exposure <= 1))
    throw ValueError("benchmark_exposure must be between 0 and 1 or None");
  // The plan the run builds uses the builder's own commission default, which it never reads.
  return p;
}

// Compares the frame's lower-cased names with _REQUIRED_COLUMNS and reports the missing ones in
// _REQUIRED_COLUMNS order.
std::vector<std::string> missing_required_columns(const Frame& df) {
  std::vector<std::string> lower;
  for (const auto& c : df.raw_columns()) lower.push_back(text::ascii_lower(c.name));
  std::vector<std::string> missing;
  for (auto name : _REQUIRED_COLUMNS)
    if (std::find(lower.begin(), lower.end(), name) == lower.end()) missing.emplace_back(name);
  return missing;
}

// For example, a missing volume column gives the prefix followed by " [", the repr of "volume" and
// "]".
std::string missing_columns_message(const std::vector<std::string>& missing) {
  std::string s = std::string(kMissingColumnsPrefix) + " [";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) s += ", ";
    s += text::repr(missing[i]);
  }
  return s + "]";
}

// ---- plan inputs --------------------------------------------------------------------------------

double PlanBars::avg_turnover_20d(std::size_t rows) const {
  // rows must be at least 1, since last is the analysis row. compute_plan calls this only after
  // the min_bars check, and min_bars is at least 1.
  const std::size_t last = rows - 1;
  // The amount average is used only when that column was read as reals and its first non-missing
  // value is at or before the analysis row. Failing that, turnover is tried the same way, then
  // close times volume.
  if (!avg_amount.empty() && first_amount <= last) return avg_amount[last];
  if (!avg_turnover.empty() && first_turnover <= last) return avg_turnover[last];
  return avg_close_volume[last];
}

PlanBars make_plan_bars(const Frame& work, std::int64_t atr_period, std::int64_t lookback) {
  PlanBars b;
  // Only a pointer to work is kept, so work must outlive the returned PlanBars; plan_to_value
  // reads its index.
  b.work = &work;
  const auto& close = work.values("close");
  b.close = close;
  const std::size_t n = close.size();
  b.atr = _calculate_atr_series(work, atr_period).release();
  const auto window = static_cast<std::size_t>(lookback);
  // The recent extremes are rolling over lookback rows and feed the range bounds in compute_plan.
  b.recent_low = ops::rolling_min(work.values("low"), window, 1);
  b.recent_high = ops::rolling_max(work.values("high"), window, 1);
  // Only double columns count. When the column is absent or all NaN, first keeps its initial
  // value, the check against SIZE_MAX fails, and avg stays empty, so avg_turnover_20d skips that
  // source.
  auto source = [&](const char* name, std::vector<double>& avg, std::size_t& first) {
    if (!work.has_column(name) || work.column_type(name) != ColumnType::Double) return;
    const auto& v = work.values(name);
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(v[i])) {
        first = i;
        break;
      }
    // The source is averaged over a rolling window of 20 rows.
    if (first != SIZE_MAX) avg = ops::rolling_mean(v, 20, 1);
  };
  source("amount", b.avg_amount, b.first_amount);
  source("turnover", b.avg_turnover, b.first_turnover);
  const auto& volume = work.values("volume");
  std::vector<double> cv(n);
  // The close-times-volume average is always built, so it remains as the last fallback.
  for (std::size_t i = 0; i < n; ++i) cv[i] = close[i] * volume[i];
  b.avg_close_volume = ops::rolling_mean(cv, 20, 1);
  return b;
}

// ---- the plan -----------------------------------------------------------------------------------

void compute_plan(const PlanBars& bars, std::size_t rows, const GridParams& p, PlanCalc& out) {
  // Resets the output so a reused PlanCalc carries no earlier refusal, levels, buy choices or
  // orders.
  out.refusal = Refusal::None;
  out.rows = rows;
  out.has_bounds = false;
  out.has_close_position = false;
  out.levels.clear();
  out.chosen.clear();
  out.orders.clear();
  // The close is recorded before any refusal, so even a plan refused for too few bars can report
  // it.
  if (rows > 0) out.close = bars.close[rows - 1];
  // Too few rows refuses before any indicator is read.
  if (static_cast<std::int64_t>(rows) < p.min_bars) {
    out.refusal = Refusal::InsufficientData;
    return;
  }
  const std::size_t last = rows - 1;
  const double close = out.close;
  out.atr = bars.atr[last];
  // For example, an ATR of 0.5 on a close of 20 gives an atr_pct of 0.025. A close of 0 or below
  // gives 0, which the next test refuses.
  out.atr_pct = close > 0 ? out.atr / close : 0.0;
  out.avg_turnover = bars.avg_turnover_20d(rows);
  out.recent_low = bars.recent_low[last];
  out.recent_high = bars.recent_high[last];

  if (!std::isfinite(out.atr_pct) || out.atr_pct <= 0) {
    out.refusal = Refusal::InvalidAtr;
    return;
  }
  // The liquidity test applies only when a positive minimum is set.
  if (p.min_avg_turnover > 0 && out.avg_turnover < p.min_avg_turnover) {
    out.refusal = Refusal::LowLiquidity;
    return;
  }

  // Range: the ATR range around the close, narrowed to the anchors (or widened to the
  // recent extremes when asked).
  const double raw_step = p.atr_multiplier * out.atr_pct;
  // The ATR step is clamped to the step bounds. For example, multiplier 1, atr_pct 0.025 and
  // bounds 0.01 to 0.03 keep 0.025; with 10 grids the width is 0.25, so a close of 20 gives an ATR
  // range of 17.5 to 22.5.
  out.step = raw_step < p.min_step_pct ? p.min_step_pct : (raw_step > p.max_step_pct ? p.max_step_pct : raw_step);
  const double width = out.step * static_cast<double>(p.grid_count);
  const double atr_lower = close * (1 - width / 2);
  const double atr_upper = close * (1 + width / 2);
  auto valid = [](const std::optional<double>& x) { return x && std::isfinite(*x) && *x > 0; };
  const bool support_ok = valid(p.support), resistance_ok = valid(p.resistance);
  // Each side falls back to its recent extreme when no valid anchor is given for it.
  const double lower_anchor = support_ok ? *p.support : out.recent_low;
  const double upper_anchor = resistance_ok ? *p.resistance : out.recent_high;
  // Explicit anchors can only narrow the ATR range, with 1% slack. For example, support 18 gives
  // lower max(17.5, 17.82) = 17.82. A side without its own anchor narrows to the recent extreme
  // without slack.
  if (support_ok || resistance_ok) {
    out.lower = std::max(atr_lower, lower_anchor * 0.99);
    out.upper = std::min(atr_upper, upper_anchor * 1.01);
    out.source = "explicit_support_resistance+atr";
  } else if (p.expand_range) {
    out.lower = std::min(atr_lower, out.recent_low);
    out.upper = std::max(atr_upper, out.recent_high);
    out.source = "expanded_range+atr";
  } else {
    out.lower = std::max(atr_lower, out.recent_low);
    out.upper = std::min(atr_upper, out.recent_high);
    out.source = "lookback_range+atr";
  }
  // Without a valid invalidation level, the lower bound less the breakdown buffer is used; for
  // example, 17.82 with a buffer of 0.03 gives 17.2854. The breakdown level is the lower of the
  // invalidation level and the lower bound.
  out.invalidation = valid(p.invalidation_level) ? *p.invalidation_level : out.lower * (1 - p.breakdown_buffer_pct);
  out.breakdown = std::min(out.invalidation, out.lower);
  // has_bounds is set before the bound tests, so later refusals still report the computed bounds.
  out.has_bounds = true;

  // A range at or below zero, or an empty or inverted one, is refused.
  if (out.lower <= 0 || out.lower >= out.upper) {
    out.refusal = Refusal::InvalidBounds;
    return;
  }
  // Only a close clearly above the range counts as a breakout; for example, upper 22.5 with a
  // buffer of 0.02 refuses closes above 22.95.
  if (close > out.upper * (1 + p.breakout_buffer_pct)) {
    out.refusal = Refusal::AboveRange;
    return;
  }
  if (close < out.breakdown) {
    out.refusal = Refusal::BelowRange;
    return;
  }
  // The close's place within the range: for example, close 20 with lower 17.82 and upper 22.5
  // gives 2.18 / 4.68 ≈ 0.466. A close inside the breakout buffer or between the breakdown level
  // and the lower bound falls outside 0 to 1 and is refused next.
  out.close_position = (close - out.lower) / (out.upper - out.lower);
  out.has_close_position = true;
  const double cp = out.close_position;
  if (std::isnan(cp) || cp < 0 || cp > 1) {
    out.refusal = Refusal::OutsideRange;
    return;
  }
  // Closes in the top 15% or the bottom 5% of the range wait instead of opening a grid.
  if (cp > 0.85) {
    out.refusal = Refusal::NearUpper;
    return;
  }
  if (cp < 0.05) {
    out.refusal = Refusal::NearLower;
    return;
  }
  if (p.grid_count < p.min_effective_grid_count) {
    out.refusal = Refusal::TooFewGrids;
    return;
  }

  // Geometric levels and the cost test: one step must earn more than a buy and a sell cost.
  const auto N = static_cast<std::size_t>(p.grid_count);
  // Levels are geometric. For example, 17.82 to 22.5 over 10 grids gives ratio = 1.2626^(1/10) ≈
  // 1.0236, so gross_step ≈ 0.0236. With a fee of 0.0003 and slippage of 0.001, net_step ≈ 0.0236
  // − 0.0026 = 0.021.
  const double ratio = std::pow(out.upper / out.lower, 1.0 / static_cast<double>(N));
  out.gross_step = ratio - 1;
  const double costs = p.fee_rate + p.slippage_rate;
  out.net_step = out.gross_step - 2 * costs;
  // Two tests must pass: the clamped ATR step must exceed three times the one-side cost, and the
  // geometric step must stay positive after a buy and a sell.
  if (out.step <= 3 * costs || out.net_step <= 0) {
    out.refusal = Refusal::StepTooSmall;
    return;
  }
  out.levels.resize(N + 1);
  // Level i is lower × ratio^i, so level 0 is the lower bound and level N meets the upper bound up
  // to rounding.
  for (std::size_t i = 0; i <= N; ++i) out.levels[i] = out.lower * std::pow(ratio, static_cast<double>(i));

  // Buy candidates below the close (the top level excluded), nearest first; sells above it.
  bool any_buy = false, any_sell = false;
  // Level N is not a buy candidate, because each order targets the level above its trigger.
  // first_sell is the first level strictly above the close, so a level equal to the close is
  // neither a buy nor a sell.
  for (std::size_t i = 0; i < N; ++i) any_buy = any_buy || out.levels[i] < close;
  for (std::size_t i = 1; i <= N; ++i) {
    if (out.levels[i] > close) {
      out.first_sell = i;
      any_sell = true;
      break;
    }
  }
  if (!any_buy || !any_sell) {
    out.refusal = Refusal::NoUsableLevels;
    return;
  }
  // Below a close position of 0.25, the base position scales down linearly; for example, a
  // position of 0.1 with a base of 0.3 gives 0.3 × 0.4 = 0.12.
  out.adjusted_base = cp < 0.25 ? p.base_position_pct * std::max(cp * 4, 0.0) : p.base_position_pct;
  // Walking down from the top picks the levels nearest below the close first, up to
  // max_consecutive_buy_levels of them.
  for (std::size_t i = N; i-- > 0;) {
    if (out.levels[i] < close && static_cast<std::int64_t>(out.chosen.size()) < p.max_consecutive_buy_levels)
      out.chosen.push_back(i);
  }
  const std::size_t n = out.chosen.size();
  // Pyramid weights run from 1 to n with total n(n+1)/2. For example, with n = 3 the total is 6,
  // so the nearest level gets 1/6 and the deepest 3/6; in equal mode each level gets 1/n.
  const double total_weight = p.pyramid ? static_cast<double>(n * (n + 1) / 2) : static_cast<double>(n);
  out.base_cash = p.capital * out.adjusted_base;
  // For example, capital 100000 with max 0.8 and an adjusted base of 0.12 gives grid cash 68000,
  // base cash 12000 and reserve 20000.
  out.grid_cash = p.capital * std::max(p.max_position_pct - out.adjusted_base, 0.0);
  out.reserve_cash = p.capital * (1 - p.max_position_pct);
  // No buy level leaves no per-level cash (never a division by zero).
  out.order_cash = n > 0 ? out.grid_cash / static_cast<double>(n) : 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = out.chosen[k];
    const double weight = p.pyramid ? static_cast<double>(k + 1) : 1.0;
    const double level_cash = total_weight > 0 ? out.grid_cash * (weight / total_weight) : 0.0;
    const double trigger = out.levels[i];
    // Quantity is the level's cash over its trigger, floored to lots. For example, 22666.67 /
    // 19.07 ≈ 1188.6 with lot 100 gives 1100. An order whose quantity floors to 0 is left out, and
    // each order targets the level above its trigger.
    const std::int64_t qty = _floor_to_lot(level_cash / trigger, p.lot_size);
    if (qty > 0) out.orders.push_back({trigger, out.levels[i + 1], level_cash, qty});
  }
  // The initial base position is sized at the close, floored to lots the same way.
  out.initial_base_qty = _floor_to_lot(out.base_cash / close, p.lot_size);
  // The plan is refused only when neither a grid order nor a base position can be bought.
  if (out.orders.empty() && out.initial_base_qty <= 0) out.refusal = Refusal::OrderSizeTooSmall;
}

namespace {

struct RefusalText {
  std::string_view state, flag, reason;
};

// Maps each refusal to its state, risk flag and fixed reason. An empty reason is filled by
// plan_to_value for the three refusals that quote numbers, or taken from the error message by
// build_grid_plan for missing columns. None maps to the active state.
RefusalText refusal_text(Refusal r) {
  switch (r) {
    case Refusal::MissingColumns: return {GRID_STATE_NO_SETUP, "MISSING_OHLCV_COLUMNS", ""};
    case Refusal::InsufficientData: return {GRID_STATE_NO_SETUP, "INSUFFICIENT_DATA", ""};
    case Refusal::InvalidAtr: return {GRID_STATE_NO_SETUP, "INVALID_ATR", "ATR无效，无法确定网格间距"};
    case Refusal::LowLiquidity: return {GRID_STATE_NO_SETUP, "LOW_LIQUIDITY", ""};
    case Refusal::InvalidBounds: return {GRID_STATE_WAIT_RANGE, "INVALID_BOUNDS", "网格上下边界无效"};
    case Refusal::AboveRange:
      return {GRID_STATE_PAUSED_TREND_UP, "ABOVE_GRID_RANGE", "价格已向上突破网格区间，不适合新开普通网格"};
    case Refusal::BelowRange: return {GRID_STATE_FAILED_BREAKDOWN, "BELOW_GRID_RANGE", "价格跌破网格下边界或失效位"};
    case Refusal::OutsideRange: return {GRID_STATE_WAIT_RANGE, "PRICE_OUTSIDE_RANGE", "当前价格不在网格区间内"};
    case Refusal::NearUpper:
      return {GRID_STATE_WAIT_RANGE, "NEAR_UPPER_BOUND", "当前价格贴近网格上边界，避免追高开网格"};
    case Refusal::NearLower:
      return {GRID_STATE_WAIT_RANGE, "NEAR_LOWER_BOUND", "当前价格贴近网格下边界，等待区间重新确认"};
    case Refusal::TooFewGrids: return {GRID_STATE_WAIT_RANGE, "TOO_FEW_GRIDS", ""};
    case Refusal::StepTooSmall: return {GRID_STATE_WAIT_RANGE, "GRID_STEP_TOO_SMALL", "单格净收益不足以覆盖交易成本"};
    case Refusal::NoUsableLevels: return {GRID_STATE_WAIT_RANGE, "NO_USABLE_GRID_LEVELS", "当前价格上下可用网格不足"};
    case Refusal::OrderSizeTooSmall:
      return {GRID_STATE_WAIT_RANGE, "ORDER_SIZE_TOO_SMALL", "资金不足以按交易单位生成有效网格订单"};
    case Refusal::None: break;
  }
  return {GRID_STATE_ACTIVE, "", ""};
}

}  // namespace

Value plan_to_value(const PlanCalc& c, const PlanBars& bars, const GridParams& p,
                    const std::optional<std::string>& symbol) {
  // The analysis date is the label of the last row used, absent when there are no rows.
  const bool has_rows = c.rows > 0;
  const std::optional<std::string> analysis_date =
      has_rows ? std::optional<std::string>(_date_str(bars.work->index(), c.rows - 1)) : std::nullopt;
  // Context is left out only for too few bars, the one refusal that reads no indicators.
  const bool has_context = c.refusal != Refusal::InsufficientData;

  Value context = Value::object();
  if (has_context) {
    context["weekly_mode"] = p.weekly_mode;
    context["atr"] = rf(c.atr);
    context["atr_pct"] = rf(c.atr_pct);
    context["avg_turnover_20d"] = rf(c.avg_turnover);
    context["recent_low"] = rf(c.recent_low);
    context["recent_high"] = rf(c.recent_high);
    context["lookback"] = p.lookback;
    context["max_grid_age_days"] = p.max_grid_age_days;
    context["atr_reset_threshold_pct"] = rf(p.atr_reset_threshold_pct);
    // close_position appears only once compute_plan has computed it.
    if (c.has_close_position) context["close_position"] = rf(c.close_position);
  }
  Value bounds = Value::object();
  // Bounds stay an empty object until computed, and _empty_plan then writes them as null keys.
  if (c.has_bounds) {
    bounds["lower"] = rf(c.lower);
    bounds["upper"] = rf(c.upper);
    bounds["source"] = c.source;
    bounds["invalidation_level"] = rf(c.invalidation);
    bounds["breakdown_level"] = rf(c.breakdown);
  }

  if (c.refusal != Refusal::None) {
    const RefusalText t = refusal_text(c.refusal);
    std::string reason(t.reason);
    // For example, 80 rows with min_bars 120 quote "(80/120)".
    if (c.refusal == Refusal::InsufficientData) {
      reason = "有效K线不足(" + std::to_string(c.rows) + "/" + std::to_string(p.min_bars) + ")";
    } else if (c.refusal == Refusal::LowLiquidity) {
      reason = "最近20日平均成交额不足(" + fixed(c.avg_turnover, 2) + " < " + fixed(p.min_avg_turnover, 2) + ")";
    } else if (c.refusal == Refusal::TooFewGrids) {
      reason = "有效网格数不足(" + std::to_string(p.grid_count) + "/" + std::to_string(p.min_effective_grid_count) + ")";
    }
    // context and bounds go by pointer; both are locals that outlive this call.
    return _empty_plan({.symbol = symbol,
                        .analysis_date = analysis_date,
                        .state = std::string(t.state),
                        .reason = std::move(reason),
                        .close = has_rows ? std::optional<double>(c.close) : std::nullopt,
                        .capital = p.capital,
                        .grid_count = p.grid_count,
                        .base_position_pct = p.base_position_pct,
                        .max_position_pct = p.max_position_pct,
                        .lot_size = p.lot_size,
                        .risk_flags = {std::string(t.flag)},
                        .context = &context,
                        .bounds = &bounds});
  }

  Value plan = Value::object();
  plan["symbol"] = symbol ? Value(*symbol) : Value(nullptr);
  // An active plan passed the min_bars check, which needs at least one row, so the date is present
  // here.
  plan["analysis_date"] = *analysis_date;
  plan["state"] = GRID_STATE_ACTIVE;
  plan["state_zh"] = *grid_state_zh(GRID_STATE_ACTIVE);
  plan["is_grid_tradeable"] = true;
  plan["reason"] = "区间有效，ATR格差覆盖交易成本，未触发趋势失效";
  plan["close"] = rf(c.close);
  plan["capital"] = r3(p.capital);
  plan["bounds"] = std::move(bounds);

  Value levels = Value::array(), buy_levels = Value::array(), sell_levels = Value::array();
  for (double x : c.levels) levels.push_back(rf(x));
  // Buy levels follow the chosen order, nearest first; sell levels run from first_sell to the top
  // level.
  for (std::size_t i : c.chosen) buy_levels.push_back(rf(c.levels[i]));
  for (std::size_t i = c.first_sell; i < c.levels.size(); ++i) sell_levels.push_back(rf(c.levels[i]));
  Value grid = Value::object();
  grid["mode"] = "geometric";
  grid["count"] = p.grid_count;
  grid["levels"] = std::move(levels);
  grid["buy_levels"] = std::move(buy_levels);
  grid["sell_levels"] = std::move(sell_levels);
  grid["gross_step_return"] = rf(c.gross_step);
  grid["net_step_return"] = rf(c.net_step);
  grid["step_pct"] = rf(c.step);
  plan["grid"] = std::move(grid);

  Value by_level = Value::object();
  Value orders = Value::array();
  for (const auto& o : c.orders) {
    const Value trigger = rf(o.trigger);
    Value order = Value::object();
    order["side"] = "BUY";
    order["trigger_level"] = trigger;
    order["target_level"] = rf(o.target);
    order["execute_rule"] = "next_open_after_close_cross";
    order["cash"] = r3(o.cash);
    order["qty"] = o.qty;
    orders.push_back(std::move(order));
    // Keyed by the rounded trigger in its shortest text ("10.0", "9.87").
    const std::string key = trigger.is_number() ? shortest(trigger.get<double>()) : "None";
    by_level[key] = r3(o.cash);
  }
  Value position = Value::object();
  position["base_position_pct"] = r3(p.base_position_pct);
  position["adjusted_base_position_pct"] = r3(c.adjusted_base);
  position["max_position_pct"] = r3(p.max_position_pct);
  // Capital is positive after validation, so this division has a nonzero divisor.
  position["reserve_cash_pct"] = r3(c.reserve_cash / p.capital);
  position["lot_size"] = p.lot_size;
  position["base_cash"] = r3(c.base_cash);
  position["grid_cash"] = r3(c.grid_cash);
  position["reserve_cash"] = r3(c.reserve_cash);
  position["order_cash"] = r3(c.order_cash);
  position["order_cash_by_level"] = std::move(by_level);
  position["initial_base_qty"] = c.initial_base_qty;
  plan["position"] = std::move(position);
  plan["orders"] = std::move(orders);
  // An active plan passed the buy and sell level tests, so chosen holds at least one level and
  // first_sell points at a real level; the front of chosen is the nearest buy level.
  plan["next_triggers"] = Value{{"buy", rf(c.levels[c.chosen.front()])}, {"sell", rf(c.levels[c.first_sell])}};
  plan["risk_flags"] = Value::array();
  plan["context"] = std::move(context);
  return plan;
}

}  // namespace detail

// ---- the public builder -------------------------------------------------------------------------

Value build_grid_plan(const Frame& df, const std::optional<std::string>& symbol, const GridPlanOptions& options) {
  // Options are resolved and validated first, so a bad option throws before any bar is read.
  const detail::GridParams p = detail::resolve_plan_params(options);
  Frame work;
  try {
    // Only ValueError is caught; any other error passes through unchanged.
    work = _normalize_ohlcv(df, detail::bars_name(symbol));
  } catch (const ValueError& e) {
    // Only the missing-columns failure becomes a refused plan; it is told apart by its text.
    const std::string_view message = e.what();
    // rfind at position 0 is a prefix test, and any other ValueError is rethrown as is.
    if (message.rfind(kMissingColumnsPrefix, 0) != 0) throw;
    return _empty_plan({.symbol = symbol,
                        .analysis_date = std::nullopt,
                        .state = std::string(GRID_STATE_NO_SETUP),
                        .reason = std::string(message),
                        .close = std::nullopt,
                        .capital = p.capital,
                        .grid_count = p.grid_count,
                        .base_position_pct = p.base_position_pct,
                        .max_position_pct = p.max_position_pct,
                        .lot_size = p.lot_size,
                        .risk_flags = {"MISSING_OHLCV_COLUMNS"}});
  }
  // bars keeps a pointer to work, which stays alive until plan_to_value returns. The plan analyses
  // the last of the normalized rows.
  const detail::PlanBars bars = detail::make_plan_bars(work, p.atr_period, p.lookback);
  detail::PlanCalc calc;
  detail::compute_plan(bars, work.rows(), p, calc);
  return detail::plan_to_value(calc, bars, p, symbol);
}

}  // namespace velora::grid
