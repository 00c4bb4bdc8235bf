/*
 * Holds the label and score tables, market and asset-type guesses from symbol text, the
 * SetupRadarItem record with map-style access, building an item from a result map, and the
 * SetupRadarDigest's column access, table and map export, top-actionable pick and equality. The
 * VELORA_RADAR_ITEM_FIELDS list is expanded in the member table, the key list, to_dict, the
 * builder and to_df, so a field added to that list reaches all five at once. The two *_cn keys are
 * added by hand in each of those places, bound to curr_state and prev_state. Digest columns hold
 * shared RadarItemPtr, so one item object can sit in several lists.
 */
#include "velora/setup_radar.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velora/_basis.hpp"
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/radar_selectors/radar_selectors.hpp"

namespace velora::setup_radar {

// ---- tables -------------------------------------------------------------------------------

const Value& RADAR_STATE_LABELS() { return _basis::STATE_LABELS(); }

// Maps a current state code to the state deduced before it; deduce_radar_prev_state_cn reads it
// and passes the found value on to get_radar_state_cn.
const Value& RADAR_PREV_STATE_DEDUCTION() {
  // A function-local static, built once on first call; C++ makes that first build thread-safe.
  static const Value table = {
      {"RIGHT_CONFIRMED", "筑底成熟"},   {"RIGHT_ACTIVE", "右侧确认"},   {"RIGHT_EXTENDED", "右侧延续"},
      {"FAILED", "右侧确认"},            {"BOTTOM_MATURE", "筑底构建"},  {"STARTUP_PREHEAT", "筑底成熟"},
      {"BOTTOM_FAILED", "筑底观察"},     {"CANDIDATE", "筑底观察"},      {"OVERSOLD_STABILIZED", "超跌观察"},
      {"WAITING_DAILY", "超跌预警"},     {"OVERSOLD_ALERT", "左侧下跌"},
  };
  return table;
}

const Value& SIGNAL_TIER_LABELS() {
  static const Value table = {{"L1", "超跌/候选预警"}, {"L2", "企稳/突破观察"}, {"L3", "右侧/策略确认"}};
  return table;
}

// No tier gives a fixed text, while a tier missing from the table, such as lower-case "l3", gives
// an empty view; found views point into the static table and stay valid.
std::string_view signal_tier_label(const std::optional<std::string>& tier) {
  if (!tier) return "无信号";
  const Value& labels = SIGNAL_TIER_LABELS();
  const auto it = labels.find(*tier);
  return it == labels.end() ? std::string_view{} : std::string_view(it->get_ref<const std::string&>());
}

// The match is case-sensitive: only "L3", "L2" and "L1" rank 3, 2 and 1, and anything else, or no
// tier, ranks 0.
std::int64_t signal_tier_priority(const std::optional<std::string>& tier) {
  if (!tier) return 0;
  if (*tier == "L3") return 3;
  if (*tier == "L2") return 2;
  if (*tier == "L1") return 1;
  return 0;
}

const Value& QUADRANT_LABELS() {
  static const Value table = {{"LEADING", "领涨象限"},
                              {"WEAKENING", "衰退象限"},
                              {"LAGGING", "落后象限"},
                              {"RECOVERING", "改善象限"},
                              {"UNKNOWN", "未分类"}};
  return table;
}

const Value& QUADRANT_SCORE_BOOST() {
  static const Value table = {
      {"LEADING", 1.5}, {"RECOVERING", 2.0}, {"WEAKENING", -1.0}, {"LAGGING", -2.0}, {"UNKNOWN", 0.0}};
  return table;
}

const Value& ANOMALY_LABELS() {
  static const Value table = {{"BREAKOUT_EXPANSION", "突破推进放量"}, {"STOPPING_VOLUME", "底部恐慌承接"},
                              {"CHURNING_STAGNATION", "高位巨量滞涨"}, {"PANIC_BREAKDOWN", "破位恐慌杀跌"},
                              {"VOLUME_DRY_UP", "极致地量变盘"},      {"REGULAR_SURGE", "常规放量"},
                              {"NONE", "正常量能"}};
  return table;
}

// Sorted once on first use, so is_us_core_etf can binary-search it; entries may be listed in any
// order.
const std::vector<std::string>& US_CORE_ETFS() {
  static const std::vector<std::string> set = [] {
    std::vector<std::string> v = {"SPY", "QQQ", "IWM", "DIA", "XLK", "XLF", "XLE",  "XLV",
                                  "SOXX", "SMH", "ARKK", "TLT", "GLD", "SLV", "USO", "KWEB",
                                  "FXI", "ASHR", "EEM", "VEA", "VWO", "HYG", "LQD"};
    std::sort(v.begin(), v.end());
    return v;
  }();
  return set;
}

bool is_us_core_etf(std::string_view ticker) {
  const auto& set = US_CORE_ETFS();
  return std::binary_search(set.begin(), set.end(), ticker);
}

// ---- symbol inference ---------------------------------------------------------------------

namespace {

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The search goes on from the erase point, so a match formed by the erase is not rescanned:
// remove_all("SSHH", "SH") erases at 1, leaving "SH", and finds nothing more from 1.
std::string remove_all(std::string s, std::string_view part) {
  for (auto pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos)) s.erase(pos, part.size());
  return s;
}

// Length in code points (the rule counts characters, not bytes).
std::size_t code_points(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multi-byte character
  // counts once.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Dotted forms come before bare "SH"/"SZ", so "600000.SH" loses ".SH" whole rather than keeping a
// stray dot; the bare forms are erased wherever they appear.
constexpr std::array<std::string_view, 6> EXCHANGE_DECORATIONS = {".SH", ".SZ", "SH.", "SZ.", "SH", "SZ"};
// ETF prefixes are checked before stock prefixes.
constexpr std::array<std::string_view, 7> ETF_PREFIXES = {"51", "52", "56", "58", "159", "50", "16"};
constexpr std::array<std::string_view, 10> STOCK_PREFIXES = {"60", "68", "00", "30", "43",
                                                             "83", "87", "88", "90", "92"};

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return starts_with(s, p); });
}

}  // namespace

// An explicit "cn" or "us" (any case) wins; an empty or other explicit market is ignored and the
// symbol decides, with CN as the last fallback.
std::string infer_market_for_symbol(std::string_view symbol, std::optional<std::string_view> explicit_market) {
  if (explicit_market && !explicit_market->empty()) {
    std::string m = text::upper(*explicit_market);
    if (m == "CN" || m == "US") return m;
  }
  const std::string s = text::upper(text::strip(symbol));
  if (ends_with(s, ".SH") || ends_with(s, ".SZ")) return "CN";
  if (starts_with(s, "SH.") || starts_with(s, "SZ.")) return "CN";
  // Eight code points leave at least six after the two-letter prefix, and all of them must be
  // digits: "SH600000" gives CN.
  if ((starts_with(s, "SH") || starts_with(s, "SZ")) && code_points(s) >= 8 &&
      text::all_digits(std::string_view(s).substr(2)))
    return "CN";
  if (starts_with(s, "US.") || ends_with(s, ".US")) return "US";
  // A bare digit code such as "510300" is CN.
  if (text::all_digits(s)) return "CN";
  if (text::all_alpha(remove_all(remove_all(s, ".US"), "US."))) return "US";
  return "CN";
}

// Checks run in order: explicit lower-case prefixes and label fragments, then a six-digit A-share
// code by prefix, then the US core list; an empty symbol is a stock.
std::string infer_asset_type_from_symbol(std::string_view symbol) {
  if (symbol.empty()) return "stock";
  const std::string_view s = text::strip(symbol);
  const std::string low = text::lower(s);
  const std::string up = text::upper(s);
  if (starts_with(low, "etf.") || starts_with(low, "us.etf.") || low.find("美股etf-") != std::string::npos)
    return "etf";
  if (starts_with(low, "stock.") || low.find("a股-") != std::string::npos) return "stock";
  std::string code = up;
  // Decorations go first: "SH510300" becomes "510300", whose "51" makes it an etf, and "600519.SH"
  // becomes "600519", a stock by "60".
  for (std::string_view deco : EXCHANGE_DECORATIONS) code = remove_all(std::move(code), deco);
  const std::string_view bare = text::strip(code);
  if (text::all_digits(bare) && code_points(bare) == 6) {
    if (starts_with_any(bare, ETF_PREFIXES)) return "etf";
    if (starts_with_any(bare, STOCK_PREFIXES)) return "stock";
    // A six-digit code matching neither prefix list, such as "123456", counts as an etf.
    return "etf";
  }
  std::string us = up;
  // US markers are stripped before the list lookup: "US.SPY" becomes "SPY", an etf, while "AAPL"
  // is not listed and is a stock.
  for (std::string_view deco : {"US.", ".US", "US-", "美股-"}) us = remove_all(std::move(us), deco);
  return is_us_core_etf(text::strip(us)) ? "etf" : "stock";
}

std::string get_radar_state_cn(std::string_view state_code) { return _basis::get_state_label_cn(state_code); }

// A code missing from the table falls back to a fixed observation-stage text before the label
// lookup.
std::string deduce_radar_prev_state_cn(std::string_view curr_state_code) {
  const Value& table = RADAR_PREV_STATE_DEDUCTION();
  const auto it = table.find(std::string(curr_state_code));
  return get_radar_state_cn(it == table.end() ? std::string_view("观察阶段")
                                              : std::string_view(it->get_ref<const std::string&>()));
}

// ---- item record --------------------------------------------------------------------------

namespace {

// Turns each field type into a map value; an empty optional becomes null.
Value to_value(const Text& v) { return v; }
Value to_value(Real v) { return v; }
Value to_value(Flag v) { return v; }
Value to_value(const OptText& v) { return v ? Value(*v) : Value(nullptr); }
Value to_value(const OptReal& v) { return v ? Value(*v) : Value(nullptr); }
Value to_value(const TextList& v) { return Value(v); }

using MemberPtr = std::variant<Text SetupRadarItem::*, Real SetupRadarItem::*, Flag SetupRadarItem::*,
                               OptText SetupRadarItem::*, OptReal SetupRadarItem::*, TextList SetupRadarItem::*>;

// Data key -> member, built once.
const std::unordered_map<std::string_view, MemberPtr>& members() {
  // Keys are string_views of string literals from #field and the two extra literals, so they stay
  // valid for the program's life.
  static const std::unordered_map<std::string_view, MemberPtr> table = [] {
    std::unordered_map<std::string_view, MemberPtr> t;
#define VELORA_RADAR_ITEM_MEMBER_PTR(type, field, dflt, rule) t.emplace(#field, &SetupRadarItem::field);
    VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_MEMBER_PTR)
#undef VELORA_RADAR_ITEM_MEMBER_PTR
    t.emplace("curr_state_cn", &SetupRadarItem::curr_state);
    t.emplace("prev_state_cn", &SetupRadarItem::prev_state);
    return t;
  }();
  return table;
}

// The field's value by name, or nullopt for a text that is not a data key.
std::optional<Value> lookup(const SetupRadarItem& item, std::string_view key) {
  // field() gives monostate for an unknown key and a member pointer otherwise; only the pointer
  // case is turned into a value.
  return std::visit(
      [](const auto& v) -> std::optional<Value> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return std::nullopt;
        else return to_value(*v);
      },
      item.field(key));
}

}  // namespace

// The returned pointer points into this item and is valid only while the item lives.
SetupRadarItem::FieldView SetupRadarItem::field(std::string_view key) const {
  const auto& table = members();
  const auto it = table.find(key);
  if (it == table.end()) return std::monostate{};
  return std::visit([this](auto member) -> FieldView { return &(this->*member); }, it->second);
}

const std::vector<std::string>& SetupRadarItem::data_keys() {
  // Order is the field list's order followed by the two display keys; keys() returns this same
  // list.
  static const std::vector<std::string> keys = {
#define VELORA_RADAR_ITEM_KEY(type, field, dflt, rule) #field,
      VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_KEY)
#undef VELORA_RADAR_ITEM_KEY
          "curr_state_cn",
      "prev_state_cn"};
  return keys;
}

// An unknown key throws KeyError carrying the key text, whereas get returns the fallback, null by
// default.
Value SetupRadarItem::at(std::string_view key) const {
  auto v = lookup(*this, key);
  if (!v) throw KeyError(std::string(key));
  return std::move(*v);
}
Value SetupRadarItem::operator[](std::string_view key) const { return at(key); }
Value SetupRadarItem::get(std::string_view key) const { return get(key, Value(nullptr)); }
Value SetupRadarItem::get(std::string_view key, const Value& fallback) const {
  auto v = lookup(*this, key);
  return v ? std::move(*v) : fallback;
}
// A linear scan of data_keys(), which holds the same names as the member table, so contains agrees
// with at and get.
bool SetupRadarItem::contains(std::string_view key) const {
  const auto& keys = data_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Display keys are written after the field list, copying curr_state and prev_state.
Value SetupRadarItem::to_dict() const {
  Value out = Value::object();
#define VELORA_RADAR_ITEM_DICT(type, field, dflt, rule) out[#field] = to_value(field);
  VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_DICT)
#undef VELORA_RADAR_ITEM_DICT
  out["curr_state_cn"] = curr_state;
  out["prev_state_cn"] = prev_state;
  return out;
}

std::vector<std::string> SetupRadarItem::keys() const { return data_keys(); }
// values() and items() rebuild the whole map through to_dict on every call.
std::vector<Value> SetupRadarItem::values() const {
  std::vector<Value> out;
  const Value dict = to_dict();
  for (const auto& v : dict) out.push_back(v);
  return out;
}
std::vector<std::pair<std::string, Value>> SetupRadarItem::items() const {
  std::vector<std::pair<std::string, Value>> out;
  const Value dict = to_dict();
  for (const auto& [k, v] : dict.items()) out.emplace_back(k, v);
  return out;
}

// ---- builder ------------------------------------------------------------------------------

namespace {

// Chosen by field type: Real goes through to_float with the key, Flag through truthy, and a null
// resets an optional.
void convert(const Value& v, Text& out, std::string_view) { out = text_form(v); }
void convert(const Value& v, Real& out, std::string_view key) { out = to_float(v, key); }
void convert(const Value& v, Flag& out, std::string_view) { out = truthy(v); }
void convert(const Value& v, OptText& out, std::string_view) {
  if (v.is_null()) out.reset();
  else out = text_form(v);
}
void convert(const Value& v, OptReal& out, std::string_view key) {
  if (v.is_null()) out.reset();
  else out = to_float(v, key);
}
void convert(const Value& v, TextList& out, std::string_view key) {
  // A list field accepts only an array; anything else throws TypeError naming the value's type and
  // the key.
  if (!v.is_array()) throw TypeError("'" + std::string(type_name(v)) + "' object is not iterable (" + std::string(key) + ")");
  out.clear();
  for (const Value& e : v) out.push_back(text_form(e));
}

// An absent key leaves the field at its constructor default; a present one is always converted.
template <class T>
void read_plain(const Value& map, const char* key, T& out) {
  const auto it = map.find(key);
  if (it != map.end()) convert(*it, out, key);
}

// A false stored value keeps the default (none, zero, empty).
template <class T>
void read_falsy(const Value& map, const char* key, T& out) {
  const auto it = map.find(key);
  if (it != map.end() && truthy(*it)) convert(*it, out, key);
}

// The display-text key first, the plain key when it is missing.
void read_state(const Value& map, const char* key, Text& out) {
  const auto it = map.find(std::string(key) + "_cn");
  if (it != map.end()) convert(*it, out, key);
  else read_plain(map, key, out);
}

// The field keeps its constructor value whatever the map holds.
template <class T>
void read_keep(const Value&, const char*, T&) {}

}  // namespace

// A non-object argument throws TypeError; absent keys never throw here, but a present value that
// fails conversion does.
SetupRadarItem _build_radar_item(const Value& item) {
  if (!item.is_object()) throw TypeError("_build_radar_item() argument 'item' must be dict, not " + std::string(type_name(item)));
  SetupRadarItem out("", "");
#define VELORA_RADAR_ITEM_READ_PLAIN(field) read_plain(item, #field, out.field);
#define VELORA_RADAR_ITEM_READ_FALSY(field) read_falsy(item, #field, out.field);
#define VELORA_RADAR_ITEM_READ_STATE(field) read_state(item, #field, out.field);
#define VELORA_RADAR_ITEM_READ_KEEP(field) read_keep(item, #field, out.field);
// Token pasting picks the reader from each field's rule (PLAIN, FALSY, STATE or KEEP); any other
// rule name fails to compile.
#define VELORA_RADAR_ITEM_READ(type, field, dflt, rule) VELORA_RADAR_ITEM_READ_##rule(field)
  VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_READ)
#undef VELORA_RADAR_ITEM_READ
#undef VELORA_RADAR_ITEM_READ_PLAIN
#undef VELORA_RADAR_ITEM_READ_FALSY
#undef VELORA_RADAR_ITEM_READ_STATE
#undef VELORA_RADAR_ITEM_READ_KEEP
  return out;
}

// ---- report record ------------------------------------------------------------------------

std::vector<const std::vector<RadarItemPtr>*> SetupRadarDigest::columns() const {
  // The alert column sits second only in four-column mode, so index 1 is alert_list there but
  // opp_list without alerts.
  if (include_alerts) return {&vol_list, &alert_list, &opp_list, &risk_list};
  return {&vol_list, &opp_list, &risk_list};
}

std::size_t SetupRadarDigest::size() const { return include_alerts ? 4 : 3; }

const std::vector<RadarItemPtr>& SetupRadarDigest::operator[](std::int64_t idx) const& {
  const auto cols = columns();
  const auto n = static_cast<std::int64_t>(cols.size());
  // Negative indexes count from the end: with three columns, -1 becomes 2 (risk_list), while 3 or
  // -4 throws IndexError.
  const std::int64_t pos = idx < 0 ? idx + n : idx;
  if (pos < 0 || pos >= n) throw IndexError("tuple index out of range");
  return *cols[static_cast<std::size_t>(pos)];
}

std::vector<RadarItemPtr>& SetupRadarDigest::operator[](std::int64_t idx) & {
  // The const_cast is sound here because this overload runs on a non-const digest.
  return const_cast<std::vector<RadarItemPtr>&>(std::as_const(*this)[idx]);
}
// The rvalue overload moves the column out of the expiring digest.
std::vector<RadarItemPtr> SetupRadarDigest::operator[](std::int64_t idx) && { return std::move((*this)[idx]); }

namespace {

// One table column per data key, typed by the field.
class TableBuilder {
 public:
  // Keeps references to the frame and the rows, so it must not outlive either.
  TableBuilder(Frame& out, const std::vector<RadarItemPtr>& rows) : out_(out), rows_(rows) {}

  void add(const char* name, Text SetupRadarItem::*m) {
    text(name, [m](const SetupRadarItem& it) { return it.*m; });
  }
  // An empty optional text becomes the empty string.
  void add(const char* name, OptText SetupRadarItem::*m) {
    text(name, [m](const SetupRadarItem& it) { return (it.*m).value_or(""); });
  }
  void add(const char* name, TextList SetupRadarItem::*m) {
    text(name, [m](const SetupRadarItem& it) {
      std::string joined;
      // ["a", "b"] joins to "a, b".
      for (const auto& s : it.*m) joined += (joined.empty() ? "" : ", ") + s;
      return joined;
    });
  }
  void add(const char* name, Real SetupRadarItem::*m) {
    std::vector<double> v;
    v.reserve(rows_.size());
    for (const auto& p : rows_) v.push_back((*p).*m);
    out_.set(name, std::move(v));
  }
  void add(const char* name, OptReal SetupRadarItem::*m) {
    std::vector<double> v;
    v.reserve(rows_.size());
    // An empty optional real becomes NaN so the column stays numeric.
    for (const auto& p : rows_) v.push_back(((*p).*m).value_or(std::numeric_limits<double>::quiet_NaN()));
    out_.set(name, std::move(v));
  }
  void add(const char* name, Flag SetupRadarItem::*m) {
    std::vector<std::int64_t> v;
    v.reserve(rows_.size());
    // Flags are stored as 0/1 integers.
    for (const auto& p : rows_) v.push_back((*p).*m ? 1 : 0);
    out_.set_int(name, std::move(v));
  }

 private:
  template <class F>
  void text(const char* name, F of) {
    std::vector<std::string> v;
    v.reserve(rows_.size());
    for (const auto& p : rows_) v.push_back(of(*p));
    out_.set_text(name, std::move(v));
  }
  Frame& out_;
  const std::vector<RadarItemPtr>& rows_;
};

const std::vector<RadarItemPtr>& table_column(const SetupRadarDigest& d, std::string_view category) {
  // Matching ignores case; only the listed names match, and any other, singular "risk" included,
  // selects opp_list.
  const std::string c = text::lower(category);
  if (c == "vol" || c == "vol_abnormal") return d.vol_list;
  if (c == "alerts") return d.alert_list;
  if (c == "hq_alerts") return d.hq_alert_list;
  if (c == "routine_alerts") return d.routine_alert_list;
  if (c == "risks") return d.risk_list;
  if (c == "all") return d.all_items;
  return d.opp_list;
}

const std::vector<RadarItemPtr>& pool_column(const SetupRadarDigest& d, std::string_view pool) {
  // This compare is case-sensitive, so callers pass a lower-cased name; any unlisted name selects
  // opp_list.
  if (pool == "hq_alerts") return d.hq_alert_list;
  if (pool == "alerts") return d.alert_list;
  if (pool == "all") return d.all_items;
  return d.opp_list;
}

std::vector<SetupRadarItem> select_actionable(const std::vector<RadarItemPtr>& records, std::int64_t top_n,
                                              const TopActionableOptions& o) {
  radar_selectors::ItemList refs;
  refs.reserve(records.size());
  // Each pointer is dereferenced, so the column must hold no null item.
  for (const auto& p : records) refs.emplace_back(*p);
  return radar_selectors::select_top_actionable_opportunities(
      refs, {.top_n = top_n, .min_tech_score = o.min_tech_score, .market = o.market});
}

Value item_maps(const std::vector<RadarItemPtr>& column) {
  Value out = Value::array();
  for (const auto& p : column) out.push_back(p->to_dict());
  return out;
}

bool same_records(const std::vector<RadarItemPtr>& a, const std::vector<RadarItemPtr>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RadarItemPtr& x, const RadarItemPtr& y) {
    // Lengths must match; two nulls are equal through x == y, and otherwise both must be non-null
    // with equal contents.
    return x == y || (x && y && *x == *y);
  });
}

}  // namespace

Frame SetupRadarDigest::to_df(std::string_view category) const {
  const auto& rows = table_column(*this, category);
  // An empty column gives a default Frame with no columns; otherwise rows are indexed 0 to n-1.
  if (rows.empty()) return Frame();
  Frame out(Index::range(rows.size()));
  TableBuilder b(out, rows);
#define VELORA_RADAR_ITEM_COLUMN(type, field, dflt, rule) b.add(#field, &SetupRadarItem::field);
  VELORA_RADAR_ITEM_FIELDS(VELORA_RADAR_ITEM_COLUMN)
#undef VELORA_RADAR_ITEM_COLUMN
  b.add("curr_state_cn", &SetupRadarItem::curr_state);
  b.add("prev_state_cn", &SetupRadarItem::prev_state);
  return out;
}

Value SetupRadarDigest::to_dict() const {
  // frequency, include_alerts and all_items are left out of the map.
  Value out = Value::object();
  out["as_of_date"] = as_of_date;
  out["vol_list"] = item_maps(vol_list);
  out["alert_list"] = item_maps(alert_list);
  out["hq_alert_list"] = item_maps(hq_alert_list);
  out["routine_alert_list"] = item_maps(routine_alert_list);
  out["opp_list"] = item_maps(opp_list);
  out["risk_list"] = item_maps(risk_list);
  return out;
}

std::vector<SetupRadarItem> SetupRadarDigest::get_top_actionable(const TopActionableOptions& options) const {
  const std::string pool = text::lower(options.from_pool);
  // Any name other than "auto" (any case) goes straight to one column, so no top-up happens.
  if (pool != "auto") return select_actionable(pool_column(*this, pool), options.top_n, options);
  std::vector<SetupRadarItem> first = select_actionable(opp_list, options.top_n, options);
  // Example: with top_n 5 and three opportunities chosen, 2 more are drawn from the high-quality
  // alerts, skipping the three symbols already taken.
  if (static_cast<std::int64_t>(first.size()) >= options.top_n) return first;
  // Top up from the high-quality alerts with symbols the first selection did not take.
  const std::int64_t remaining = options.top_n - static_cast<std::int64_t>(first.size());
  std::unordered_set<std::string> chosen;
  for (const auto& it : first) chosen.insert(it.symbol);
  std::vector<RadarItemPtr> candidates;
  for (const auto& p : hq_alert_list)
    if (!chosen.contains(p->symbol)) candidates.push_back(p);
  std::vector<SetupRadarItem> second = select_actionable(candidates, remaining, options);
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  return first;
}

bool operator==(const SetupRadarDigest& a, const SetupRadarDigest& b) {
  // Lists compare by same_records, so digests holding distinct but equal items are still equal.
  return a.as_of_date == b.as_of_date && a.frequency == b.frequency && same_records(a.vol_list, b.vol_list) &&
         same_records(a.alert_list, b.alert_list) && same_records(a.hq_alert_list, b.hq_alert_list) &&
         same_records(a.routine_alert_list, b.routine_alert_list) && same_records(a.opp_list, b.opp_list) &&
         same_records(a.risk_list, b.risk_list) && same_records(a.all_items, b.all_items) &&
         a.include_alerts == b.include_alerts;
}

}  // namespace velora::setup_radar
