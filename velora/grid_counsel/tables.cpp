// Volatility class of an A-share ETF, its grid parameters and the net-step floors.
#include <array>
#include <string>

#include "velora/core/value.hpp"
#include "velora/grid_counsel.hpp"

namespace velora::grid_counsel {
namespace {

// Broad-index funds move with the whole market; any of these in the name marks one.
constexpr std::array<std::string_view, 11> kBroadKeywords = {"300", "50",   "500",  "1000", "2000", "创业",
                                                             "科创", "宽基", "红利", "综指", "恒生"};

// One row of the built-in weekly table; weekly_row_value turns it into a map keyed by field name,
// and code becomes the key in ETF_WEEKLY_OPTIMAL_PARAMS rather than a field of the row map.
struct WeeklyRow {
  std::string_view code;
  std::string_view name;
  int grid_count;
  // The step and position fields are fractions (0.05 is 5%), while step_name and pos_name spell
  // the same numbers as percents; the test parses the labels and requires them to agree.
  double min_step_pct;
  double max_step_pct;
  double base_position_pct;
  double max_position_pct;
  std::string_view step_name;
  std::string_view pos_name;
  // The two return fields are copied unchanged into the output map; the rows are listed with
  // best_return_pct falling from 59.0 down to -5.57, an order the test checks.
  double best_return_pct;
  double hold_return_pct;
};

// Found by optimising weekly grids over 2025; names stored as the source cut them.
constexpr std::array<WeeklyRow, 44> kWeeklyRows = {{
    {"515880", "国泰中证全指通信设备", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 59.0, 140.25},
    {"562800", "嘉实中证稀有金属主题", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 43.58, 97.03},
    {"561380", "国泰恒生A股电网设备", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 37.59, 77.39},
    {"513310", "华泰柏瑞中韩半导体E", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 36.79, 81.86},
    {"513120", "广发中证香港创新药E", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 32.71, 69.12},
    {"561910", "招商中证电池主题ET", 8, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 32.45, 81.78},
    {"159819", "易方达中证人工智能主", 8, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 32.14, 80.66},
    {"159516", "国泰中证半导体材料设", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 32.1, 61.91},
    {"588170", "华夏上证科创板半导体", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 32.0, 47.84},
    {"159682", "景顺长城创业板50E", 8, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 28.51, 68.42},
    {"512760", "国泰CES半导体芯片", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 27.48, 53.8},
    {"512710", "富国中证军工龙头ET", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 25.9, 36.11},
    {"513750", "广发中证港股通非银E", 10, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 25.52, 50.49},
    {"560710", "船舶ETF", 10, 0.06, 0.12, 0.4, 0.9, "周线大网(6.0%~12.0%)", "进取配置(40%/90%)", 23.97, 12.31},
    {"588050", "工银上证科创50成份", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 23.79, 42.68},
    {"516120", "富国中证细分化工产业", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 22.68, 49.67},
    {"159157", "有色金属ETF", 6, 0.08, 0.15, 0.4, 0.9, "周线深网(8.0%~15.0%)", "进取配置(40%/90%)", 20.97, 8.2},
    {"515790", "华泰柏瑞中证光伏产业", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 19.62, 33.43},
    {"512500", "华夏中证500ETF", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 18.02, 39.85},
    {"560280", "广发中证工程机械主题", 10, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 17.98, 40.91},
    {"512070", "易方达沪深300非银", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 16.05, 22.22},
    {"512100", "南方中证1000ET", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 15.55, 34.45},
    {"563800", "广发中证A500ET", 10, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 15.1, 30.63},
    {"159502", "嘉实标普生物科技精选", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 14.34, 27.96},
    {"515800", "添富中证800ETF", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 14.11, 28.67},
    {"513630", "摩根标普港股通低波红", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 12.12, 25.88},
    {"510050", "华夏上证50ETF", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 10.92, 17.57},
    {"159732", "华夏国证消费电子主题", 6, 0.06, 0.12, 0.4, 0.9, "周线大网(6.0%~12.0%)", "进取配置(40%/90%)", 9.39, 45.92},
    {"159869", "华夏中证动漫游戏ET", 10, 0.08, 0.15, 0.4, 0.9, "周线深网(8.0%~15.0%)", "进取配置(40%/90%)", 9.18, 54.51},
    {"159865", "国泰中证畜牧养殖ET", 12, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 8.54, 16.21},
    {"159841", "天弘中证全指证券公司", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 8.31, 12.72},
    {"159852", "嘉实中证软件服务ET", 10, 0.03, 0.06, 0.2, 0.7, "周线稳定(3.0%~6.0%)", "稳健配置(20%/70%)", 7.59, 23.25},
    {"513290", "汇添富纳斯达克生物科", 6, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 6.13, 28.96},
    {"513050", "易方达中证海外中国互", 6, 0.08, 0.15, 0.4, 0.9, "周线深网(8.0%~15.0%)", "进取配置(40%/90%)", 5.88, 25.81},
    {"513520", "华夏野村日经225E", 8, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 5.74, 21.3},
    {"515220", "国泰中证煤炭ETF", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)", 3.28, -6.55},
    {"513010", "易方达恒生科技(QD", 8, 0.05, 0.08, 0.2, 0.7, "周线波段(5.0%~8.0%)", "稳健配置(20%/70%)", 1.81, 21.0},
    {"513130", "华泰柏瑞南方东英恒生", 6, 0.08, 0.15, 0.2, 0.7, "周线深网(8.0%~15.0%)", "稳健配置(20%/70%)", 1.0, 21.9},
    {"512170", "华宝中证医疗ETF", 8, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", 0.31, 7.94},
    {"513980", "景顺长城中证港股通科", 8, 0.03, 0.06, 0.2, 0.7, "周线稳定(3.0%~6.0%)", "稳健配置(20%/70%)", 0.1, 31.24},
    {"512200", "南方中证房地产ETF", 10, 0.03, 0.06, 0.4, 0.9, "周线稳定(3.0%~6.0%)", "进取配置(40%/90%)", -1.82, 7.53},
    {"589120", "汇添富上证科创板创新", 8, 0.05, 0.08, 0.2, 0.7, "周线波段(5.0%~8.0%)", "稳健配置(20%/70%)", -2.57, -16.43},
    {"512800", "华宝中证银行ETF", 6, 0.05, 0.08, 0.2, 0.7, "周线波段(5.0%~8.0%)", "稳健配置(20%/70%)", -3.39, -42.93},
    {"512690", "鹏华中证酒ETF", 6, 0.03, 0.06, 0.2, 0.7, "周线稳定(3.0%~6.0%)", "稳健配置(20%/70%)", -5.57, -9.46},
}};

// A fallback parameter set, chosen by class ("BROAD" or "SECTOR") and timeframe; kDefaultSets
// holds one entry for each of the four combinations.
struct DefaultSet {
  std::string_view etf_type;
  bool weekly;
  int grid_count;
  double min_step_pct;
  double max_step_pct;
  std::string_view allocation_style;
  std::string_view step_name;
};
// Daily sets use "equal" allocation and weekly ones "pyramid"; each min_step_pct sits just above
// its NET_STEP_FLOOR value, e.g. SECTOR weekly 0.10 against 0.095 and BROAD daily 0.04 against
// 0.038.
constexpr std::array<DefaultSet, 4> kDefaultSets = {{
    {"BROAD", false, 10, 0.04, 0.06, "equal", "日线宽基常规(4.0%~6.0%)"},
    {"BROAD", true, 6, 0.05, 0.08, "pyramid", "周线宽基波段(5.0%~8.0%)"},
    {"SECTOR", false, 10, 0.06, 0.1, "equal", "日线行业常规(6.0%~10.0%)"},
    {"SECTOR", true, 8, 0.1, 0.15, "pyramid", "周线行业深网(10.0%~15.0%)"},
}};

// Keys are inserted in this order and the test compares the key list, so adding or reordering a
// key changes that expected sequence; allocation_style is always "pyramid" and is_builtin always
// true, and etf_type is left for get_etf_optimal_grid_tuning to append last.
Value weekly_row_value(const WeeklyRow& r) {
  Value v = Value::object();
  v["name"] = r.name;
  v["grid_count"] = r.grid_count;
  v["min_step_pct"] = r.min_step_pct;
  v["max_step_pct"] = r.max_step_pct;
  v["base_position_pct"] = r.base_position_pct;
  v["max_position_pct"] = r.max_position_pct;
  v["allocation_style"] = "pyramid";
  v["step_name"] = r.step_name;
  v["pos_name"] = r.pos_name;
  v["best_return_pct"] = r.best_return_pct;
  v["hold_return_pct"] = r.hold_return_pct;
  v["is_builtin"] = true;
  return v;
}

// Scans the four sets for the one whose class and timeframe both match and builds a map from it;
// name is whatever the caller passed, so it may be empty.
Value default_set(const std::string& etf_type, bool weekly, std::string_view name) {
  for (const auto& d : kDefaultSets) {
    if (d.etf_type != etf_type || d.weekly != weekly) continue;
    Value v = Value::object();
    v["name"] = name;
    v["grid_count"] = d.grid_count;
    v["min_step_pct"] = d.min_step_pct;
    v["max_step_pct"] = d.max_step_pct;
    // Positions are the same 0.3/0.8 for every default set, matching the fixed pos_name label
    // below.
    v["base_position_pct"] = 0.3;
    v["max_position_pct"] = 0.8;
    v["allocation_style"] = d.allocation_style;
    v["step_name"] = d.step_name;
    v["pos_name"] = "均衡配置(30%/80%)";
    // Unlike the built-in row, etf_type goes in before is_builtin here, so the two kinds of result
    // list their keys in different orders.
    v["etf_type"] = etf_type;
    v["is_builtin"] = false;
    return v;
  }
  return Value::object();  // unreachable: every class has both timeframes
}

}  // namespace

// Built once, on the first call, as a function-local static whose initialisation C++ runs only
// once even under concurrent calls; every call returns a reference to the same map, indexed as
// [class][timeframe].
const Value& NET_STEP_FLOOR() {
  static const Value table = [] {
    Value t = Value::object();
    t["BROAD"]["daily"] = 0.038;
    t["BROAD"]["weekly"] = 0.048;
    t["SECTOR"]["daily"] = 0.055;
    t["SECTOR"]["weekly"] = 0.095;
    return t;
  }();
  return table;
}

// Same build-once pattern; the map is keyed by the six-digit code in the row order of kWeeklyRows,
// and its rows carry no etf_type, which the lookup adds only to a copy.
const Value& ETF_WEEKLY_OPTIMAL_PARAMS() {
  static const Value table = [] {
    Value t = Value::object();
    for (const auto& r : kWeeklyRows) t[std::string(r.code)] = weekly_row_value(r);
    return t;
  }();
  return table;
}

// The symbol is ignored; the name is searched byte by byte for each keyword in turn and the first
// hit makes it BROAD, so an empty name or one without any keyword is SECTOR. Short keywords match
// inside longer text: "易方达沪深300非银" is BROAD through "300", and "科创50" through "50", which is
// checked before "科创".
std::string classify_etf_volatility(std::string_view /*symbol*/, std::string_view name) {
  for (auto keyword : kBroadKeywords)
    if (name.find(keyword) != std::string_view::npos) return "BROAD";
  return "SECTOR";
}

// The class always comes from default_name, never from the stored row name, so the same built-in
// row can come back as BROAD or SECTOR depending on the caller's name.
Value get_etf_optimal_grid_tuning(std::string_view symbol, bool is_weekly, std::string_view default_name) {
  const std::string etf_type = classify_etf_volatility(symbol, default_name);
  // Daily requests never consult the built-in table; they always get a default set.
  if (is_weekly) {
    const Value& table = ETF_WEEKLY_OPTIMAL_PARAMS();
    // The symbol must match a code exactly: "sh.515880" or "512800.SH" misses and falls through to
    // the default set.
    const auto it = table.find(std::string(symbol));
    if (it != table.end()) {
      // Copying the row before adding etf_type keeps the shared static table unchanged; the
      // ReturnedMapsAreCopies test depends on this.
      Value row = *it;
      row["etf_type"] = etf_type;
      return row;
    }
  }
  // Reached for every daily request and for every weekly symbol absent from the table.
  return default_set(etf_type, is_weekly, default_name);
}

}  // namespace velora::grid_counsel
