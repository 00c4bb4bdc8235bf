#pragma once
// The selectors' shared item access, filter, sort and cut.
//
// An item source is a radar report (its all_items; when that is empty, its columns, each
// record once), a span of records or a span of radar result maps. Selectors hand back
// non-owning references to the caller's own records or maps, so later stages can stamp them.
#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velora/core/value.hpp"
#include "velora/setup_radar.hpp"

namespace velora::radar_selectors {

using setup_radar::SetupRadarDigest;
using setup_radar::SetupRadarItem;

// A reference to one of the caller's items: a record or a map (never both).
class ItemRef {
 public:
  ItemRef(SetupRadarItem& record) : record_(&record) {}  // NOLINT: implicit by design
  ItemRef(Value& map) : map_(&map) {}                    // NOLINT
  SetupRadarItem* record() const { return record_; }
  Value* map() const { return map_; }
  friend bool operator==(const ItemRef&, const ItemRef&) = default;

 private:
  SetupRadarItem* record_ = nullptr;
  Value* map_ = nullptr;
};
using ItemList = std::vector<ItemRef>;

// Where a selector takes its items from.
class RadarSource {
 public:
  RadarSource(const SetupRadarDigest& digest) : digest_(&digest) {}       // NOLINT
  RadarSource(std::span<SetupRadarItem> records) : records_(records) {}    // NOLINT
  RadarSource(std::vector<SetupRadarItem>& records) : records_(records) {} // NOLINT
  RadarSource(std::span<Value> maps) : maps_(maps), has_maps_(true) {}     // NOLINT
  // Out of line: the vector's elements must be complete, and this header knows Value by name.
  RadarSource(std::vector<Value>& maps);                                   // NOLINT
  RadarSource(const ItemList& refs) : refs_(&refs) {}                      // NOLINT

  ItemList items() const;

 private:
  const SetupRadarDigest* digest_ = nullptr;
  std::span<SetupRadarItem> records_;
  std::span<Value> maps_;
  bool has_maps_ = false;
  const ItemList* refs_ = nullptr;
};

ItemList iter_radar_items(const RadarSource& items);

// ---- reads --------------------------------------------------------------------------------

// Typed reads of the selectors: a number (lenient, `fallback` when missing or not numeric),
// a truth value, a text form (`fallback` when missing; null gives "").
double read_number(ItemRef item, std::string_view key, double fallback);
bool read_flag(ItemRef item, std::string_view key, bool fallback = false);
std::string read_text(ItemRef item, std::string_view key, std::string_view fallback = "");

// A field's text without a copy when the item holds text there (a record's text field, a
// map's string); nullopt when it is missing, null or of another kind.
std::optional<std::string_view> text_view(ItemRef item, std::string_view key);
// Whether `raw`, stripped and in upper case, is `normalized` (itself stripped, upper case),
// without a copy for plain ASCII codes.
bool norm_upper_equals(std::string_view raw, std::string_view normalized);

// ---- criteria -----------------------------------------------------------------------------

// One field compared with a value (null, flag, number or text), as equality of the stored value.
struct FieldTest {
  std::string field;
  std::variant<std::monostate, bool, double, std::string> value;
  friend bool operator==(const FieldTest&, const FieldTest&) = default;
};

// Every criterion a filter understands; an absent member or a false flag imposes nothing.
struct RadarCriteria {
  using TextSet = std::optional<std::vector<std::string>>;
  TextSet oversold_stages;  // oversold_status in the set
  TextSet entry_modes;      // oversold_entry_mode
  TextSet tiers;            // signal_tier
  TextSet quadrants;        // quadrant
  TextSet markets;          // market
  TextSet symbols;          // symbol
  TextSet sources;          // opp_sources holds any of them
  std::optional<double> min_bottom_score;      // oversold_bottom_score >=
  std::optional<double> min_tech_score;        // tech_score >=
  std::optional<double> min_rs_percentile;     // rs_percentile >=
  std::optional<double> min_vol_ratio;         // vol_ratio >=
  std::optional<double> min_change_pct;        // change_pct >=
  std::optional<double> max_rebound_from_low;  // oversold_rebound_from_low <=
  std::optional<double> min_drawdown;          // oversold_drawdown <= (as deep or deeper)
  bool require_buy = false;
  bool exclude_risk = false;
  bool exclude_stale = false;
  bool exclude_chasing = false;
  bool exclude_lagging = false;
  std::vector<FieldTest> equals;
  friend bool operator==(const RadarCriteria&, const RadarCriteria&) = default;
};

bool meets_criteria(ItemRef item, const RadarCriteria& criteria);
// The items meeting every criterion, in input order.
ItemList filter_radar_items(const RadarSource& items, const RadarCriteria& criteria);

// ---- sort and cut -------------------------------------------------------------------------

// Up to four numeric sort components, computed once per item.
struct SortKey {
  std::array<double, 4> v{};
  std::size_t n = 0;
};

// The one ordering of the selectors: a NaN component ranks last in either direction and
// NaNs tie. Returns true when `a` goes strictly before `b`.
bool nan_last_before(double a, double b, bool descending);
bool sort_key_before(const SortKey& a, const SortKey& b, bool descending);

// Stable sort in place, keys computed once per item.
template <class T, class KeyOf>
void stable_sort_by_key(std::vector<T>& items, KeyOf key_of, bool descending = true);

// The first top_n items; nullopt gives all, zero or below none.
template <class T>
std::vector<T> take_top_n(std::vector<T> items, std::optional<std::int64_t> top_n) {
  if (!top_n) return items;
  const auto n = *top_n <= 0 ? std::size_t{0} : static_cast<std::size_t>(*top_n);
  if (items.size() > n) items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
  return items;
}

}  // namespace velora::radar_selectors

#include "velora/radar_selectors/primitives/sort.inc"
