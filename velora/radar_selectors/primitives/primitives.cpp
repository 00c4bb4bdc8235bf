/*
 * Implements the selectors' item access, lenient reads, criteria filtering and NaN-aware ordering.
 * RadarSource::items flattens whichever source it was built from into ItemRefs. The typed reads
 * take a record's typed members directly and otherwise fall back to the record's or map's generic
 * values. meets_criteria checks a merged RadarCriteria against those reads, and filter_radar_items
 * keeps the passing items in input order. The comparators order SortKeys built by the families or
 * by _sort_key_func.
 */
#include "velora/radar_selectors/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives/internal.hpp"

namespace velora::radar_selectors {

namespace {
// Fallback for bound reads: every comparison with NaN is false, so a missing or non-numeric field
// fails any bound.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}

// ---- items --------------------------------------------------------------------------------

RadarSource::RadarSource(std::vector<Value>& maps) : maps_(maps), has_maps_(true) {}

ItemList RadarSource::items() const {
  ItemList out;
  // A ref list wins over every other source and is returned as is; after it come a digest, then
  // maps, then records.
  if (refs_) return *refs_;
  if (digest_) {
    // A non-empty all_items is used alone, in its own order, and the columns are not read.
    if (!digest_->all_items.empty()) {
      out.reserve(digest_->all_items.size());
      for (const auto& p : digest_->all_items) out.emplace_back(*p);
      return out;
    }
    // Each record once, though it may stand in a column and an alert list.
    std::unordered_set<const SetupRadarItem*> seen;
    // Columns are walked in this fixed order, and a record keeps the position of its first
    // sighting: one held in both vol_list and alert_list appears once, among the vol_list entries.
    for (const auto* column : {&digest_->vol_list, &digest_->alert_list, &digest_->hq_alert_list,
                               &digest_->routine_alert_list, &digest_->opp_list, &digest_->risk_list})
      for (const auto& p : *column)
        if (p && seen.insert(p.get()).second) out.emplace_back(*p);
    return out;
  }
  if (has_maps_) {
    out.reserve(maps_.size());
    for (Value& m : maps_) out.emplace_back(m);
    return out;
  }
  out.reserve(records_.size());
  for (SetupRadarItem& r : records_) out.emplace_back(r);
  return out;
}

ItemList iter_radar_items(const RadarSource& items) { return items.items(); }

// ---- reads --------------------------------------------------------------------------------

Value _get_val(ItemRef item, std::string_view key, const Value& fallback) {
  // ItemRef's constructors always set exactly one pointer, so a null record means a map.
  if (item.record()) return item.record()->get(key, fallback);
  const Value& map = *item.map();
  // A map that is not an object has no keys, so every read gets the fallback.
  if (!map.is_object()) return fallback;
  const auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

double _as_float(const Value& v, double fallback) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      // Text is parsed by to_float; an Error from it yields the fallback.
      return to_float(v, "value");
    } catch (const Error&) {
      return fallback;
    }
  }
  return fallback;
}

std::string _norm_upper(const Value& v) {
  if (v.is_null()) return "";
  return text::upper(text::strip(text_form(v)));
}

namespace {

// A map's entry without a copy; nullptr when missing.
const Value* find_in_map(ItemRef item, std::string_view key) {
  const Value& map = *item.map();
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

double read_number(ItemRef item, std::string_view key, double fallback) {
  if (item.map()) {
    const Value* v = find_in_map(item, key);
    // The fallback covers both a missing key and a value _as_float cannot read.
    return v ? _as_float(*v, fallback) : fallback;
  }
  // Numbers and flags straight from the member; anything else through its value.
  const auto field = item.record()->field(key);
  // Typed members answer without building a Value: a Real as is, a Flag as 1.0 or 0.0.
  if (const auto* real = std::get_if<const setup_radar::Real*>(&field)) return **real;
  if (const auto* flag = std::get_if<const setup_radar::Flag*>(&field)) return **flag ? 1.0 : 0.0;
  // The fallback serves both as the record's default and as the parse fallback, so missing and
  // non-numeric fields read alike.
  return _as_float(item.record()->get(key, Value(fallback)), fallback);
}

bool read_flag(ItemRef item, std::string_view key, bool fallback) {
  if (item.map()) {
    const Value* v = find_in_map(item, key);
    // Presence decides: a present false or null goes through truthy and is not replaced by the
    // fallback.
    return v ? truthy(*v) : fallback;
  }
  const auto field = item.record()->field(key);
  if (const auto* flag = std::get_if<const setup_radar::Flag*>(&field)) return **flag;
  return truthy(item.record()->get(key, Value(fallback)));
}

std::optional<std::string_view> text_view(ItemRef item, std::string_view key) {
  if (item.map()) {
    const Value* v = find_in_map(item, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  }
  const auto field = item.record()->field(key);
  if (const auto* text = std::get_if<const setup_radar::Text*>(&field)) return std::string_view(**text);
  // An empty OptText gives nullopt, like a field of another kind, so callers fall back to the
  // generic read.
  if (const auto* opt = std::get_if<const setup_radar::OptText*>(&field))
    if (**opt) return std::string_view(***opt);
  return std::nullopt;
}

bool norm_upper_equals(std::string_view raw, std::string_view normalized) {
  // A code of only ASCII letters, digits and underscores is compared by upper-casing byte by byte.
  // Anything else takes the full _norm_upper path on a copy.
  const bool plain = std::all_of(raw.begin(), raw.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) return _norm_upper(Value(std::string(raw))) == normalized;
  if (raw.size() != normalized.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // For example, raw "triggered" against "TRIGGERED" has equal sizes, and each lowercase byte
    // maps to its upper-case match, so the result is true.
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != normalized[i]) return false;
  }
  return true;
}

std::string read_text(ItemRef item, std::string_view key, std::string_view fallback) {
  const Value v = item.map() ? [&] {
    const Value* p = find_in_map(item, key);
    return p ? *p : Value(std::string(fallback));
  }()
                             : item.record()->get(key, Value(std::string(fallback)));
  // A present null gives an empty string, while a missing key gives the fallback's text.
  return v.is_null() ? std::string() : text_form(v);
}

// ---- criteria -----------------------------------------------------------------------------

namespace {

using TextSet = RadarCriteria::TextSet;

TextSet intersect(const TextSet& a, const TextSet& b) {
  // An absent set imposes nothing, so the other side stands unchanged.
  if (!a) return b;
  if (!b) return a;
  std::vector<std::string> out;
  // Keeps a's order: {OVERSOLD_ALERT, WAITING_DAILY, TRIGGERED} with {TRIGGERED} gives
  // {TRIGGERED}, while disjoint sets give a present, empty set.
  for (const auto& s : *a)
    if (std::find(b->begin(), b->end(), s) != b->end()) out.push_back(s);
  return out;
}

std::optional<double> stricter(const std::optional<double>& a, const std::optional<double>& b, bool lower_bound) {
  if (!a) return b;
  if (!b) return a;
  // A lower bound takes the larger value and an upper bound the smaller: min_bottom_score 4.0 and
  // 3.0 merge to 4.0, and max_rebound_from_low 0.10 and 0.20 merge to 0.10.
  return lower_bound ? std::max(*a, *b) : std::min(*a, *b);
}

bool in_set(const Value& v, const std::vector<std::string>& set) {
  // Membership compares the text form exactly, with no case folding; null never matches.
  if (v.is_null()) return false;
  const std::string t = text_form(v);
  return std::find(set.begin(), set.end(), t) != set.end();
}

bool any_source(const Value& v, const std::vector<std::string>& set) {
  // Anything but an array, including a missing field, fails.
  if (!v.is_array()) return false;
  return std::any_of(v.begin(), v.end(), [&](const Value& s) { return in_set(s, set); });
}

// Equality of a stored value with a test value: numbers and flags by number, texts exactly,
// null only with null.
bool field_equals(const Value& v, const decltype(FieldTest::value)& want) {
  return std::visit(
      [&](const auto& w) -> bool {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, std::monostate>) return v.is_null();
        else if constexpr (std::is_same_v<W, std::string>) return v.is_string() && v.get_ref<const std::string&>() == w;
        else {
          // Stored text never equals a number or flag test. Flags and numbers compare as doubles,
          // so a stored true equals a test value of 1.0, and a stored 1 equals true.
          if (!(v.is_number() || v.is_boolean())) return false;
          return _as_float(v, NaN) == static_cast<double>(w);
        }
      },
      want);
}

// A bound on a number: NaN (missing or not numeric) fails.
double bound_value(ItemRef item, std::string_view key) { return read_number(item, key, NaN); }

}  // namespace

RadarCriteria _merge_criteria(const RadarCriteria& base, const RadarCriteria& extra) {
  RadarCriteria out;
  out.oversold_stages = intersect(base.oversold_stages, extra.oversold_stages);
  out.entry_modes = intersect(base.entry_modes, extra.entry_modes);
  out.tiers = intersect(base.tiers, extra.tiers);
  out.quadrants = intersect(base.quadrants, extra.quadrants);
  out.markets = intersect(base.markets, extra.markets);
  out.symbols = intersect(base.symbols, extra.symbols);
  out.sources = intersect(base.sources, extra.sources);
  out.min_bottom_score = stricter(base.min_bottom_score, extra.min_bottom_score, true);
  out.min_tech_score = stricter(base.min_tech_score, extra.min_tech_score, true);
  out.min_rs_percentile = stricter(base.min_rs_percentile, extra.min_rs_percentile, true);
  out.min_vol_ratio = stricter(base.min_vol_ratio, extra.min_vol_ratio, true);
  out.min_change_pct = stricter(base.min_change_pct, extra.min_change_pct, true);
  out.max_rebound_from_low = stricter(base.max_rebound_from_low, extra.max_rebound_from_low, false);
  // min_drawdown is merged as an upper bound because it is checked with <=: -0.3 and -0.2 merge to
  // -0.3, the deeper requirement.
  out.min_drawdown = stricter(base.min_drawdown, extra.min_drawdown, false);
  out.require_buy = base.require_buy || extra.require_buy;
  out.exclude_risk = base.exclude_risk || extra.exclude_risk;
  out.exclude_stale = base.exclude_stale || extra.exclude_stale;
  out.exclude_chasing = base.exclude_chasing || extra.exclude_chasing;
  out.exclude_lagging = base.exclude_lagging || extra.exclude_lagging;
  // Equality tests are concatenated, base first, and duplicates are kept.
  out.equals = base.equals;
  out.equals.insert(out.equals.end(), extra.equals.begin(), extra.equals.end());
  return out;
}

bool meets_criteria(ItemRef item, const RadarCriteria& c) {
  const Value null_value;
  // text_view avoids a copy when the field holds text. Other stored kinds are matched through
  // their text form, and a missing field reads as null and fails any present set.
  auto set_test = [&](const TextSet& set, std::string_view key) {
    if (!set) return true;
    if (const auto text = text_view(item, key)) return std::find(set->begin(), set->end(), *text) != set->end();
    return in_set(_get_val(item, key, null_value), *set);
  };
  if (!set_test(c.oversold_stages, "oversold_status") || !set_test(c.entry_modes, "oversold_entry_mode") ||
      !set_test(c.tiers, "signal_tier") || !set_test(c.quadrants, "quadrant") || !set_test(c.markets, "market") ||
      !set_test(c.symbols, "symbol"))
    return false;
  if (c.sources && !any_source(_get_val(item, "opp_sources", null_value), *c.sources)) return false;
  auto at_least = [&](const std::optional<double>& bound, std::string_view key) {
    // bound_value yields NaN for a missing or non-numeric field, so such an item fails any present
    // bound in either direction.
    return !bound || bound_value(item, key) >= *bound;
  };
  auto at_most = [&](const std::optional<double>& bound, std::string_view key) {
    return !bound || bound_value(item, key) <= *bound;
  };
  if (!at_least(c.min_bottom_score, "oversold_bottom_score") || !at_least(c.min_tech_score, "tech_score") ||
      !at_least(c.min_rs_percentile, "rs_percentile") || !at_least(c.min_vol_ratio, "vol_ratio") ||
      !at_least(c.min_change_pct, "change_pct") || !at_most(c.max_rebound_from_low, "oversold_rebound_from_low") ||
      !at_most(c.min_drawdown, "oversold_drawdown"))
    return false;
  // Missing flags read as false: require_buy drops an item without has_buy_signal, while the
  // exclusions keep items that lack is_risk, is_stale or is_chasing.
  if (c.require_buy && !read_flag(item, "has_buy_signal")) return false;
  if (c.exclude_risk && read_flag(item, "is_risk")) return false;
  if (c.exclude_stale && read_flag(item, "is_stale")) return false;
  if (c.exclude_chasing && read_flag(item, "is_chasing")) return false;
  if (c.exclude_lagging) {
    const auto quadrant = text_view(item, "quadrant");
    // Only the exact text LAGGING excludes an item; a quadrant that is not text is compared
    // through read_text's text form.
    if (quadrant ? *quadrant == "LAGGING" : read_text(item, "quadrant") == "LAGGING") return false;
  }
  for (const FieldTest& t : c.equals)
    if (!field_equals(_get_val(item, t.field, null_value), t.value)) return false;
  return true;
}

ItemList filter_radar_items(const RadarSource& items, const RadarCriteria& criteria) {
  ItemList all = items.items();
  std::erase_if(all, [&](ItemRef item) { return !meets_criteria(item, criteria); });
  return all;
}

// ---- sort ---------------------------------------------------------------------------------

bool nan_last_before(double a, double b, bool descending) {
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  // For example, descending: 3.0 before NaN is true, NaN before 3.0 is false, and two NaNs are
  // false both ways, so they tie.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return descending ? a > b : a < b;
}

bool sort_key_before(const SortKey& a, const SortKey& b, bool descending) {
  // Only the shared prefix of components is compared. Keys equal there are not before each other,
  // which lets a stable sort keep their input order.
  const std::size_t n = std::min(a.n, b.n);
  for (std::size_t i = 0; i < n; ++i) {
    if (nan_last_before(a.v[i], b.v[i], descending)) return true;
    if (nan_last_before(b.v[i], a.v[i], descending)) return false;
  }
  return false;
}

KeyFunc _sort_key_func(std::vector<std::string> fields) {
  // A key holds at most four components, so a fifth field throws ValueError before any item is
  // read.
  if (fields.size() > SortKey{}.v.size()) throw ValueError("_sort_key_func() takes at most 4 fields");
  return [fields = std::move(fields)](ItemRef item) {
    SortKey key;
    // Missing or non-numeric fields read as 0.0, not NaN, so they sort among real zeros rather
    // than last.
    for (const auto& f : fields) key.v[key.n++] = read_number(item, f, 0.0);
    return key;
  };
}

}  // namespace velora::radar_selectors
