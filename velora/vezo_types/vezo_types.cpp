/*
 * Maps a temperature to one of five zones and defines the two record types that carry zone
 * results. Each zone has one table row holding its ascending upper bound, a display name and an
 * advice text. VezoRankItem and VezoSnapshot are plain records with a read-only map view (keys,
 * contains, operator[], get), a to_dict that is rebuilt from the fields on every call, and a repr
 * string. Codes are normalised by stripping, lower-casing and cutting out exchange letters. A
 * snapshot normalises only the code it is asked for, so the keys of its item map must already be
 * in normalised form.
 */
#include "velora/vezo_types.hpp"

#include <cmath>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"

namespace velora::vezo_types {
namespace {

// Every non-overlapping occurrence of `what`, left to right, in one pass.
std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  // After the last hit, the tail from pos onward is appended. Removal is not repeated, so an
  // occurrence formed across a removed one survives: in "sshh" the "sh" at index 1 is removed,
  // which leaves "sh".
  out.append(s.substr(pos));
  return out;
}

// One zone's row: its enum text, its inclusive upper temperature bound, and the strings returned
// by display_name and advice.
struct ZoneRow {
  std::string_view text;
  double upper_bound;
  std::string_view display_name;
  std::string_view advice;
};

// row_of indexes these rows by the zone's numeric value, so they must stay in the enum's order,
// coldest first. from_temperature relies on the bounds ascending in that same order.
constexpr std::array<ZoneRow, 5> kZones = {{
    {"ICE_COLD", 20.0, "🥶 绝望割肉冰点 (黄金底坑)",
     "【反向分批做多】散户恐慌踩踏出局，交投陷入冰点地量，严禁割肉，逆向执行E2均值回归低吸。"},
    {"PANIC_DIP", 40.0, "❄️ 恐慌阴跌探底 (筹码沉淀)",
     "【轻仓防守观察】调整波段延续，套牢盘逐步沉淀装死，多看少动，耐心等待右侧止跌企稳信号。"},
    {"NEUTRAL", 60.0, "☁️ 中性平衡震荡 (结构轮动)",
     "【聚焦细分低吸】宏观方向分歧震荡，资金缺乏合力，重结构轻指数，遵循“缩量低吸、放量不追”。"},
    {"FOMO_RISING", 80.0, "🔥 情绪发酵主升 (跟风进场)",
     "【顺势持筹待涨】增量资金跟风追高，赚钱效应明显，顺势持筹享受主升，空仓者严禁追高仅买回踩。"},
    {"EUPHORIA_TOP", 100.0, "🌋 韭菜狂热顶峰 (山顶站岗)",
     "【坚决分批止盈】散户追涨高潮，放量滞涨与长上影频发，严禁盘中任何形式追高，持仓坚决止盈避险。"},
}};

// The cast assumes the enum's values run from 0 to 4 in the same order as kZones.
const ZoneRow& row_of(VezoZone zone) { return kZones[static_cast<std::size_t>(zone)]; }

// Renderers for repr(). Doubles go through shortest (55.0 shows as "55.0"), text is quoted by
// text::repr, zones show as <VezoZone.NAME: 'NAME'>, lists as [a, b] and ordered maps as {'key':
// value} in iteration order.
std::string repr_of(double x) { return shortest(x); }
std::string repr_of(const std::string& s) { return text::repr(s); }
std::string repr_of(std::int64_t i) { return std::to_string(i); }
std::string repr_of(VezoZone z) {
  return "<VezoZone." + std::string(to_string(z)) + ": '" + std::string(to_string(z)) + "'>";
}
std::string repr_of(const VezoRankItem& item) { return item.repr(); }
template <class V>
std::string repr_of(const std::vector<V>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + repr_of(list[i]);
  return out + "]";
}
template <class V>
std::string repr_of(const OrderedMap<V>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    out += (first ? "" : ", ") + text::repr(k) + ": " + repr_of(v);
    first = false;
  }
  return out + "}";
}

// Converters shared by operator[] and to_dict. Each call builds a new Value, so the caller owns
// the result and edits to it never reach the record. Object keys follow the source map's iteration
// order.
Value scores_value(const ScoreMap& map) {
  Value out = Value::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// Rank lists become arrays of each item's to_dict, kept in list order.
Value items_value(const std::vector<VezoRankItem>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item.to_dict());
  return out;
}

Value items_value(const ItemMap& items) {
  Value out = Value::object();
  for (const auto& [k, item] : items) out[k] = item.to_dict();
  return out;
}

}  // namespace

// Strips, lower-cases, then drops every "sh" and then every "sz" anywhere in the text, not only as
// a prefix. " SH510300 " gives "510300", but "510300.SH" gives "510300." and "sh.510300" gives
// ".510300", so dotted forms keep their dot.
std::string normalize_vezo_code(std::string_view symbol) {
  return remove_all(remove_all(text::lower(text::strip(symbol)), "sh"), "sz");
}

// ---- zones ----------------------------------------------------------------------------------

std::string_view to_string(VezoZone zone) { return row_of(zone).text; }

// Matches the enum text exactly and case-sensitively, so "neutral" and the display names are
// ValueErrors.
VezoZone parse_vezo_zone(std::string_view text) {
  for (VezoZone z : VEZO_ZONE_MEMBERS)
    if (to_string(z) == text) return z;
  throw ValueError(text::repr(text) + " is not a valid VezoZone");
}

std::string_view display_name(VezoZone zone) { return row_of(zone).display_name; }
std::string_view advice(VezoZone zone) { return row_of(zone).advice; }
double upper_bound(VezoZone zone) { return row_of(zone).upper_bound; }

VezoZone from_temperature(double temperature) {
  // Bounds belong to the colder zone; NaN passes no test and lands in the hottest.
  for (VezoZone z : {VezoZone::ICE_COLD, VezoZone::PANIC_DIP, VezoZone::NEUTRAL, VezoZone::FOMO_RISING})
    if (temperature <= upper_bound(z)) return z;
  // Anything above 80.0 lands here, 150.0 included; the 100.0 bound of the last row is never
  // consulted.
  return VezoZone::EUPHORIA_TOP;
}

// ---- rank item --------------------------------------------------------------------------------

VezoRankItem::VezoRankItem(std::string code, std::string name, std::string category, double vezo_score,
                           double scale_billion, double turnover_pct, double premium_rate, double iopv,
                           std::string warning_tag, double bias20_pct, double upper_shadow_pct, double retail_beta,
                           std::int64_t rank)
    : code_(std::move(code)),
      name_(std::move(name)),
      category_(std::move(category)),
      vezo_score_(vezo_score),
      scale_billion_(scale_billion),
      turnover_pct_(turnover_pct),
      premium_rate_(premium_rate),
      iopv_(iopv),
      warning_tag_(std::move(warning_tag)),
      bias20_pct_(bias20_pct),
      upper_shadow_pct_(upper_shadow_pct),
      retail_beta_(retail_beta),
      rank_(rank) {}

// Delegates to the positional constructor, so both ways of building give equal records.
VezoRankItem::VezoRankItem(const VezoRankItemFields& f)
    : VezoRankItem(f.code, f.name, f.category, f.vezo_score, f.scale_billion, f.turnover_pct, f.premium_rate, f.iopv,
                   f.warning_tag, f.bias20_pct, f.upper_shadow_pct, f.retail_beta, f.rank) {}

// Returns a fresh copy of KEYS, so the caller may change it freely.
std::vector<std::string> VezoRankItem::keys() const { return {KEYS.begin(), KEYS.end()}; }

// A linear scan of KEYS. contains, get and to_dict all rely on KEYS naming exactly the fields that
// operator[] knows, so adding a field means updating both lists.
bool VezoRankItem::contains(std::string_view key) const {
  for (std::string_view k : KEYS)
    if (k == key) return true;
  return false;
}

// Dispatches by name. An unknown key throws a KeyError whose message ends with that key, for
// example "...: zone".
Value VezoRankItem::operator[](std::string_view key) const {
  if (key == "code") return code_;
  if (key == "name") return name_;
  if (key == "category") return category_;
  if (key == "vezo_score") return vezo_score_;
  if (key == "scale_billion") return scale_billion_;
  if (key == "turnover_pct") return turnover_pct_;
  if (key == "premium_rate") return premium_rate_;
  if (key == "iopv") return iopv_;
  if (key == "warning_tag") return warning_tag_;
  if (key == "bias20_pct") return bias20_pct_;
  if (key == "upper_shadow_pct") return upper_shadow_pct_;
  if (key == "retail_beta") return retail_beta_;
  if (key == "rank") return rank_;
  throw KeyError("VezoRankItem 不存在属性: " + std::string(key));
}

Value VezoRankItem::get(std::string_view key) const { return get(key, Value()); }

// Asks contains first instead of catching the KeyError, so only names in KEYS are read:
// get("zone", 7) gives 7 and get("zone") gives a null Value.
Value VezoRankItem::get(std::string_view key, const Value& fallback) const {
  return contains(key) ? (*this)[key] : fallback;
}

// Keys come out in KEYS order, from "code" to "rank".
Value VezoRankItem::to_dict() const {
  Value out = Value::object();
  for (std::string_view k : KEYS) out[std::string(k)] = (*this)[k];
  return out;
}

std::string VezoRankItem::repr() const {
  return "VezoRankItem(code=" + repr_of(code_) + ", name=" + repr_of(name_) + ", category=" + repr_of(category_) +
         ", vezo_score=" + repr_of(vezo_score_) + ", scale_billion=" + repr_of(scale_billion_) +
         ", turnover_pct=" + repr_of(turnover_pct_) + ", premium_rate=" + repr_of(premium_rate_) +
         ", iopv=" + repr_of(iopv_) + ", warning_tag=" + repr_of(warning_tag_) +
         ", bias20_pct=" + repr_of(bias20_pct_) + ", upper_shadow_pct=" + repr_of(upper_shadow_pct_) +
         ", retail_beta=" + repr_of(retail_beta_) + ", rank=" + repr_of(rank_) + ")";
}

// ---- snapshot ---------------------------------------------------------------------------------

VezoSnapshot::VezoSnapshot(std::string date, double temperature, VezoZone zone, std::string zone_name,
                           std::string advice, std::string full_desc, std::vector<VezoRankItem> top_chasing_traps,
                           std::vector<VezoRankItem> bottom_bargains, ScoreMap category_ranks, ScoreMap all_scores,
                           ItemMap all_items)
    : date_(std::move(date)),
      temperature_(temperature),
      zone_(zone),
      zone_name_(std::move(zone_name)),
      advice_(std::move(advice)),
      full_desc_(std::move(full_desc)),
      top_chasing_traps_(std::move(top_chasing_traps)),
      bottom_bargains_(std::move(bottom_bargains)),
      category_ranks_(std::move(category_ranks)),
      all_scores_(std::move(all_scores)),
      all_items_(std::move(all_items)) {}

VezoSnapshot::VezoSnapshot(const VezoSnapshotFields& f)
    : VezoSnapshot(f.date, f.temperature, f.zone, f.zone_name, f.advice, f.full_desc, f.top_chasing_traps,
                   f.bottom_bargains, f.category_ranks, f.all_scores, f.all_items) {}

// An empty code is refused before normalising; whitespace-only input normalises to "" and is
// simply not found. Only the query is normalised: "SH510300" finds the item stored as "510300",
// while "510300.SH" finds nothing.
const VezoRankItem* VezoSnapshot::get_item(std::string_view code) const {
  if (code.empty()) return nullptr;
  return all_items_.find(normalize_vezo_code(code));
}

bool VezoSnapshot::has_code(std::string_view code) const { return get_item(code) != nullptr; }

// Either the stored zone or the temperature is enough, and the two are never checked against each
// other. A NEUTRAL snapshot at 85.0 is therefore both overheated and neutral, and 80.0 counts as
// overheated although from_temperature gives FOMO_RISING for it. NaN fails the comparison, which
// leaves only the zone test.
bool VezoSnapshot::is_extreme_overheated() const {
  return zone_ == VezoZone::EUPHORIA_TOP || temperature_ >= 80.0;
}
bool VezoSnapshot::is_fomo_rising() const { return zone_ == VezoZone::FOMO_RISING; }
bool VezoSnapshot::is_neutral() const { return zone_ == VezoZone::NEUTRAL; }
bool VezoSnapshot::is_panic_dip() const { return zone_ == VezoZone::PANIC_DIP; }
// Same pattern at 20.0: a PANIC_DIP snapshot at 15.0 is both panic and extreme ice cold.
bool VezoSnapshot::is_extreme_ice_cold() const { return zone_ == VezoZone::ICE_COLD || temperature_ <= 20.0; }

std::vector<std::string> VezoSnapshot::keys() const { return {KEYS.begin(), KEYS.end()}; }

// Checks only KEYS, which lack "zone_name" and the five is_* flags even though operator[] answers
// them.
bool VezoSnapshot::contains(std::string_view key) const {
  for (std::string_view k : KEYS)
    if (k == key) return true;
  return false;
}

Value VezoSnapshot::operator[](std::string_view key) const {
  // Both names return the display text, not the enum. The enum text appears only as to_dict's
  // "zone_enum" and through zone().
  if (key == "zone" || key == "zone_name") return zone_name_;
  if (key == "date") return date_;
  if (key == "temperature") return temperature_;
  if (key == "advice") return advice_;
  if (key == "full_desc") return full_desc_;
  if (key == "top_chasing_traps") return items_value(top_chasing_traps_);
  if (key == "bottom_bargains") return items_value(bottom_bargains_);
  if (key == "category_ranks") return scores_value(category_ranks_);
  if (key == "all_scores") return scores_value(all_scores_);
  if (key == "all_items") return items_value(all_items_);
  if (key == "is_extreme_overheated") return is_extreme_overheated();
  if (key == "is_fomo_rising") return is_fomo_rising();
  if (key == "is_neutral") return is_neutral();
  if (key == "is_panic_dip") return is_panic_dip();
  if (key == "is_extreme_ice_cold") return is_extreme_ice_cold();
  throw KeyError("VezoSnapshot 不存在键值: " + std::string(key));
}

Value VezoSnapshot::get(std::string_view key) const { return get(key, Value()); }

// Unlike VezoRankItem::get, this catches the KeyError instead of asking contains. Every name
// operator[] answers, zone_name and the flags included, is returned, and only other keys fall
// back.
Value VezoSnapshot::get(std::string_view key, const Value& fallback) const {
  try {
    return (*this)[key];
  } catch (const KeyError&) {
    return fallback;
  }
}

// Eleven keys in a fixed order: "zone" holds the display text and "zone_enum" the enum text, and
// the derived flags are left out. Each container is converted anew, so edits to the result leave
// the snapshot unchanged.
Value VezoSnapshot::to_dict() const {
  Value out = Value::object();
  out["date"] = date_;
  out["temperature"] = temperature_;
  out["zone"] = zone_name_;
  out["zone_enum"] = std::string(to_string(zone_));
  out["advice"] = advice_;
  out["full_desc"] = full_desc_;
  out["top_chasing_traps"] = items_value(top_chasing_traps_);
  out["bottom_bargains"] = items_value(bottom_bargains_);
  out["category_ranks"] = scores_value(category_ranks_);
  out["all_scores"] = scores_value(all_scores_);
  out["all_items"] = items_value(all_items_);
  return out;
}

std::string VezoSnapshot::repr() const {
  // zone is shown as the enum repr, while zone_name is shown as the quoted display text.
  return "VezoSnapshot(date=" + repr_of(date_) + ", temperature=" + repr_of(temperature_) +
         ", zone=" + repr_of(zone_) + ", zone_name=" + repr_of(zone_name_) + ", advice=" + repr_of(advice_) +
         ", full_desc=" + repr_of(full_desc_) + ", top_chasing_traps=" + repr_of(top_chasing_traps_) +
         ", bottom_bargains=" + repr_of(bottom_bargains_) + ", category_ranks=" + repr_of(category_ranks_) +
         ", all_scores=" + repr_of(all_scores_) + ", all_items=" + repr_of(all_items_) + ")";
}

}  // namespace velora::vezo_types
