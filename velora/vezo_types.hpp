#pragma once
// The vocabulary of the vezo (retail frenzy) index: its five temperature zones and the two
// result records it hands out, one ETF of a day's ranking (VezoRankItem) and one day's
// reading (VezoSnapshot).
//
// Both records are immutable values: typed accessors for their fields and, beside them, the
// map view older callers read them through (keys(), lookup by key, get with a default,
// contains, to_dict). The map view speaks Value, so where a field holds records (the ranked
// lists, all_items) a lookup hands out their plain-map forms; the typed accessors give the
// records themselves.
//
// Key errors name the record: KeyError("VezoRankItem 不存在属性: <key>") and
// KeyError("VezoSnapshot 不存在键值: <key>").
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velora/core/ordered_map.hpp"
#include "velora/core/value.hpp"

namespace velora::vezo_types {

// ---- codes ------------------------------------------------------------------------------

// The vezo rule for a symbol typed by a caller: trimmed, lower-cased, every "sh" removed,
// then every "sz". "SH510300 " and "sz159915" give the bare code; dotted forms
// ("510300.SH", "sh.510300") keep their dot and so match no pool code.
std::string normalize_vezo_code(std::string_view symbol);

// ---- zones --------------------------------------------------------------------------------

// Text-valued: each member's text is its own name. Coldest first.
enum class VezoZone : std::uint8_t { ICE_COLD, PANIC_DIP, NEUTRAL, FOMO_RISING, EUPHORIA_TOP };
inline constexpr std::array<VezoZone, 5> VEZO_ZONE_MEMBERS = {
    VezoZone::ICE_COLD, VezoZone::PANIC_DIP, VezoZone::NEUTRAL, VezoZone::FOMO_RISING, VezoZone::EUPHORIA_TOP};

std::string_view to_string(VezoZone zone);
// The member whose text is exactly `text`; anything else is a ValueError.
VezoZone parse_vezo_zone(std::string_view text);
inline bool operator==(VezoZone zone, std::string_view text) { return to_string(zone) == text; }

// The zone's display text ("☁️ 中性平衡震荡 (结构轮动)"), its advice and the temperature
// bound of its own test (20, 40, 60, 80; 100 for EUPHORIA_TOP).
std::string_view display_name(VezoZone zone);
std::string_view advice(VezoZone zone);
double upper_bound(VezoZone zone);

// The zone of a temperature: <= 20 ICE_COLD, <= 40 PANIC_DIP, <= 60 NEUTRAL, <= 80
// FOMO_RISING, else EUPHORIA_TOP. No clipping; a bound belongs to the colder zone, and NaN
// fails every test and so is EUPHORIA_TOP.
VezoZone from_temperature(double temperature);

// ---- ordered maps ---------------------------------------------------------------------------

// String-keyed maps in insertion order (the order the plain-map forms and the snapshot's
// lists follow).
template <class V>
using OrderedMap = velora::OrderedMap<V>;

// ---- rank item ----------------------------------------------------------------------------

// A field without a default in a record's by-name form: leaving it out does not compile.
template <class T>
class Required {
 public:
  template <class U>
    requires std::is_constructible_v<T, U&&>
  Required(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT: implicit on purpose
  operator const T&() const noexcept { return value_; }
  const T& get() const noexcept { return value_; }

 private:
  T value_;
};

// The fields of a VezoRankItem, for building one by name; the nine leading ones are required.
struct VezoRankItemFields {
  Required<std::string> code;        // six-digit code
  Required<std::string> name;        // name from the pool
  Required<std::string> category;    // category from the pool
  Required<double> vezo_score;       // 0..100 on the snapshot date
  Required<double> scale_billion;    // fund scale, 100 million yuan
  Required<double> turnover_pct;     // turnover rate, percent
  Required<double> premium_rate;     // premium rate, percent
  Required<double> iopv;             // indicative value
  Required<std::string> warning_tag; // tag of the snapshot's rules
  double bias20_pct = 0.0;
  double upper_shadow_pct = 0.0;
  double retail_beta = 1.0;
  std::int64_t rank = 0;  // 1 for the highest score; 0 when not given
};

class VezoRankItem {
 public:
  // By position, in field order, or by name: VezoRankItem({.code = "510300", ...}).
  VezoRankItem(std::string code, std::string name, std::string category, double vezo_score, double scale_billion,
               double turnover_pct, double premium_rate, double iopv, std::string warning_tag,
               double bias20_pct = 0.0, double upper_shadow_pct = 0.0, double retail_beta = 1.0,
               std::int64_t rank = 0);
  explicit VezoRankItem(const VezoRankItemFields& fields);

  const std::string& code() const noexcept { return code_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& category() const noexcept { return category_; }
  double vezo_score() const noexcept { return vezo_score_; }
  double scale_billion() const noexcept { return scale_billion_; }
  double turnover_pct() const noexcept { return turnover_pct_; }
  double premium_rate() const noexcept { return premium_rate_; }
  double iopv() const noexcept { return iopv_; }
  const std::string& warning_tag() const noexcept { return warning_tag_; }
  double bias20_pct() const noexcept { return bias20_pct_; }
  double upper_shadow_pct() const noexcept { return upper_shadow_pct_; }
  double retail_beta() const noexcept { return retail_beta_; }
  std::int64_t rank() const noexcept { return rank_; }

  // The 13 field names in field order.
  static constexpr std::array<std::string_view, 13> KEYS = {
      "code",     "name",        "category",   "vezo_score",       "scale_billion", "turnover_pct", "premium_rate",
      "iopv",     "warning_tag", "bias20_pct", "upper_shadow_pct", "retail_beta",   "rank"};

  // Map view: a new list of KEYS; the field of a key (KeyError "VezoRankItem 不存在属性: "
  // + key for any other); get() gives `fallback` (null when not given) instead of failing.
  std::vector<std::string> keys() const;
  Value operator[](std::string_view key) const;
  Value get(std::string_view key) const;
  Value get(std::string_view key, const Value& fallback) const;
  bool contains(std::string_view key) const;
  // A new map of the 13 fields in field order, values as stored.
  Value to_dict() const;

  // "VezoRankItem(code='510300', ..., rank=0)".
  std::string repr() const;

  bool operator==(const VezoRankItem&) const = default;

 private:
  std::string code_, name_, category_;
  double vezo_score_, scale_billion_, turnover_pct_, premium_rate_, iopv_;
  std::string warning_tag_;
  double bias20_pct_, upper_shadow_pct_, retail_beta_;
  std::int64_t rank_;
};

// ---- snapshot -----------------------------------------------------------------------------

using ScoreMap = OrderedMap<double>;
using ItemMap = OrderedMap<VezoRankItem>;

// The fields of a VezoSnapshot, for building one by name; all but all_items are required.
struct VezoSnapshotFields {
  Required<std::string> date;        // "YYYY-MM-DD"
  Required<double> temperature;      // 0..100
  Required<VezoZone> zone;
  Required<std::string> zone_name;   // display_name(zone)
  Required<std::string> advice;      // advice(zone)
  Required<std::string> full_desc;   // one line built by the temperature classifier
  Required<std::vector<VezoRankItem>> top_chasing_traps;
  Required<std::vector<VezoRankItem>> bottom_bargains;
  Required<ScoreMap> category_ranks;  // category -> mean vezo score
  Required<ScoreMap> all_scores;      // code -> vezo score
  ItemMap all_items = {};             // code -> item
};

class VezoSnapshot {
 public:
  VezoSnapshot(std::string date, double temperature, VezoZone zone, std::string zone_name, std::string advice,
               std::string full_desc, std::vector<VezoRankItem> top_chasing_traps,
               std::vector<VezoRankItem> bottom_bargains, ScoreMap category_ranks, ScoreMap all_scores,
               ItemMap all_items = {});
  explicit VezoSnapshot(const VezoSnapshotFields& fields);

  // A temporary snapshot hands out its fields themselves, moved out: a reference would dangle.
  const std::string& date() const& noexcept { return date_; }
  std::string date() && noexcept { return std::move(date_); }
  double temperature() const noexcept { return temperature_; }
  VezoZone zone() const noexcept { return zone_; }
  const std::string& zone_name() const& noexcept { return zone_name_; }
  std::string zone_name() && noexcept { return std::move(zone_name_); }
  const std::string& advice() const& noexcept { return advice_; }
  std::string advice() && noexcept { return std::move(advice_); }
  const std::string& full_desc() const& noexcept { return full_desc_; }
  std::string full_desc() && noexcept { return std::move(full_desc_); }
  const std::vector<VezoRankItem>& top_chasing_traps() const& noexcept { return top_chasing_traps_; }
  std::vector<VezoRankItem> top_chasing_traps() && noexcept { return std::move(top_chasing_traps_); }
  const std::vector<VezoRankItem>& bottom_bargains() const& noexcept { return bottom_bargains_; }
  std::vector<VezoRankItem> bottom_bargains() && noexcept { return std::move(bottom_bargains_); }
  const ScoreMap& category_ranks() const& noexcept { return category_ranks_; }
  ScoreMap category_ranks() && noexcept { return std::move(category_ranks_); }
  const ScoreMap& all_scores() const& noexcept { return all_scores_; }
  ScoreMap all_scores() && noexcept { return std::move(all_scores_); }
  const ItemMap& all_items() const& noexcept { return all_items_; }
  ItemMap all_items() && noexcept { return std::move(all_items_); }

  // The item under the normalised code (normalize_vezo_code), or nullptr for an empty or
  // unknown code. The pointer lives as long as the snapshot.
  const VezoRankItem* get_item(std::string_view code) const;
  bool has_code(std::string_view code) const;

  // Zone tests, read from the stored fields (a NaN temperature leaves the zone to decide).
  bool is_extreme_overheated() const;  // EUPHORIA_TOP or temperature >= 80
  bool is_fomo_rising() const;
  bool is_neutral() const;
  bool is_panic_dip() const;
  bool is_extreme_ice_cold() const;  // ICE_COLD or temperature <= 20

  // The ten names of the map view (zone_name is not among them).
  static constexpr std::array<std::string_view, 10> KEYS = {
      "date",           "temperature", "zone",       "advice",     "full_desc", "top_chasing_traps",
      "bottom_bargains", "category_ranks", "all_scores", "all_items"};

  // Map view. Lookup: "zone" gives zone_name (the display text); the other KEYS their
  // fields (records as their plain-map forms); "zone_name" and the five zone tests by name
  // are served too; anything else is KeyError "VezoSnapshot 不存在键值: " + key.
  // get() turns exactly that failure into `fallback` (null when not given); contains() is
  // true for the ten KEYS only.
  std::vector<std::string> keys() const;
  Value operator[](std::string_view key) const;
  Value get(std::string_view key) const;
  Value get(std::string_view key, const Value& fallback) const;
  bool contains(std::string_view key) const;
  // The plain-map form: date, temperature, zone (display text), zone_enum (member text),
  // advice, full_desc, top_chasing_traps and bottom_bargains (lists of item maps),
  // category_ranks, all_scores, all_items (code -> item map), in this order.
  Value to_dict() const;

  // "VezoSnapshot(date='2024-01-05', temperature=55.0, zone=<VezoZone.NEUTRAL: 'NEUTRAL'>, ...)".
  std::string repr() const;

  bool operator==(const VezoSnapshot&) const = default;

 private:
  std::string date_;
  double temperature_;
  VezoZone zone_;
  std::string zone_name_, advice_, full_desc_;
  std::vector<VezoRankItem> top_chasing_traps_, bottom_bargains_;
  ScoreMap category_ranks_, all_scores_;
  ItemMap all_items_;
};

}  // namespace velora::vezo_types
