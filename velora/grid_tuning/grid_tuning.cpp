// The tuned per-ETF grid table and the override rule.
#include <string>

#include "velora/core/error.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/grid_tuning.hpp"

namespace velora::grid_tuning {
namespace {

// One row of the tuned table; allocation_style and expand_range are not fields because tuned_table
// gives every entry the same values for them.
struct TunedRow {
  std::string_view code;
  std::string_view name;
  int grid_count;
  // Fractions matching the header presets: 0.065 and 0.1 pair with the label "周线中网(6.5%~10.0%)".
  double min_step_pct;
  double max_step_pct;
  double base_position_pct;
  double max_position_pct;
  std::string_view step_name;
  std::string_view pos_name;
};

// Every row is "pyramid" with expand_range on; names stored as the source cut them.
constexpr std::array<TunedRow, 44> ETF_GRID_BEST_PARAMS = {{
    {"513310", "华泰柏瑞中韩半导体E", 4, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"512200", "南方中证房地产ETF", 5, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"588170", "华夏上证科创板半导体", 4, 0.1, 0.16, 0.4, 0.9, "周线深网(10.0%~16.0%)", "进取配置(40%/90%)"},
    {"159732", "华夏国证消费电子主题", 4, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"159819", "易方达中证人工智能主", 4, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"588050", "工银上证科创50成份", 4, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"159682", "景顺长城创业板50E", 5, 0.03, 0.05, 0.4, 0.9, "周线稳定(3.0%~5.0%)", "进取配置(40%/90%)"},
    {"562800", "嘉实中证稀有金属主题", 5, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"159516", "国泰中证半导体材料设", 4, 0.04, 0.065, 0.4, 0.9, "周线微波(4.0%~6.5%)", "进取配置(40%/90%)"},
    {"515880", "国泰中证全指通信设备", 5, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"512760", "国泰CES半导体芯片", 5, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"513120", "广发中证香港创新药E", 4, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"512100", "南方中证1000ET", 5, 0.04, 0.065, 0.4, 0.9, "周线微波(4.0%~6.5%)", "进取配置(40%/90%)"},
    {"561910", "招商中证电池主题ET", 4, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"513750", "广发中证港股通非银E", 5, 0.1, 0.16, 0.4, 0.9, "周线深网(10.0%~16.0%)", "进取配置(40%/90%)"},
    {"512500", "华夏中证500ETF", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"513520", "华夏野村日经225E", 5, 0.04, 0.065, 0.4, 0.9, "周线微波(4.0%~6.5%)", "进取配置(40%/90%)"},
    {"159502", "嘉实标普生物科技精选", 5, 0.04, 0.065, 0.4, 0.9, "周线微波(4.0%~6.5%)", "进取配置(40%/90%)"},
    {"516120", "富国中证细分化工产业", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"159841", "天弘中证全指证券公司", 5, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"560280", "广发中证工程机械主题", 5, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"513980", "景顺长城中证港股通科", 6, 0.1, 0.16, 0.4, 0.9, "周线深网(10.0%~16.0%)", "进取配置(40%/90%)"},
    {"515800", "添富中证800ETF", 5, 0.065, 0.1, 0.4, 0.9, "周线中网(6.5%~10.0%)", "进取配置(40%/90%)"},
    {"512070", "易方达沪深300非银", 4, 0.025, 0.045, 0.4, 0.9, "周线窄网(2.5%~4.5%)", "进取配置(40%/90%)"},
    {"513010", "易方达恒生科技(QD", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"159869", "华夏中证动漫游戏ET", 6, 0.025, 0.045, 0.4, 0.9, "周线窄网(2.5%~4.5%)", "进取配置(40%/90%)"},
    {"513130", "华泰柏瑞南方东英恒生", 5, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"515790", "华泰柏瑞中证光伏产业", 6, 0.08, 0.13, 0.3, 0.8, "周线大网(8.0%~13.0%)", "均衡配置(30%/80%)"},
    {"513630", "摩根标普港股通低波红", 5, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"513050", "易方达中证海外中国互", 4, 0.025, 0.045, 0.4, 0.9, "周线窄网(2.5%~4.5%)", "进取配置(40%/90%)"},
    {"513290", "汇添富纳斯达克生物科", 5, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"563800", "广发中证A500ET", 5, 0.03, 0.05, 0.4, 0.9, "周线稳定(3.0%~5.0%)", "进取配置(40%/90%)"},
    {"159852", "嘉实中证软件服务ET", 6, 0.1, 0.16, 0.2, 0.7, "周线深网(10.0%~16.0%)", "稳健配置(20%/70%)"},
    {"510050", "华夏上证50ETF", 5, 0.025, 0.045, 0.4, 0.9, "周线窄网(2.5%~4.5%)", "进取配置(40%/90%)"},
    {"512710", "富国中证军工龙头ET", 6, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"561380", "国泰恒生A股电网设备", 4, 0.1, 0.16, 0.4, 0.9, "周线深网(10.0%~16.0%)", "进取配置(40%/90%)"},
    {"589120", "汇添富上证科创板创新", 6, 0.08, 0.13, 0.4, 0.9, "周线大网(8.0%~13.0%)", "进取配置(40%/90%)"},
    {"512690", "鹏华中证酒ETF", 4, 0.03, 0.05, 0.2, 0.7, "周线稳定(3.0%~5.0%)", "稳健配置(20%/70%)"},
    {"512170", "华宝中证医疗ETF", 4, 0.05, 0.08, 0.2, 0.7, "周线波段(5.0%~8.0%)", "稳健配置(20%/70%)"},
    {"512800", "华宝中证银行ETF", 5, 0.025, 0.045, 0.2, 0.7, "周线窄网(2.5%~4.5%)", "稳健配置(20%/70%)"},
    {"159865", "国泰中证畜牧养殖ET", 4, 0.025, 0.045, 0.2, 0.7, "周线窄网(2.5%~4.5%)", "稳健配置(20%/70%)"},
    {"159157", "有色金属ETF天弘", 5, 0.05, 0.08, 0.4, 0.9, "周线波段(5.0%~8.0%)", "进取配置(40%/90%)"},
    {"560710", "船舶ETF富国", 6, 0.065, 0.1, 0.2, 0.7, "周线中网(6.5%~10.0%)", "稳健配置(20%/70%)"},
    {"515220", "国泰中证煤炭ETF", 6, 0.08, 0.13, 0.2, 0.7, "周线大网(8.0%~13.0%)", "稳健配置(20%/70%)"},
}};

// Built once on first use as a function-local static; each entry gets ten keys in the order the
// header documents, keyed by code in row order.
const Value& tuned_table() {
  static const Value table = [] {
    Value t = Value::object();
    for (const auto& r : ETF_GRID_BEST_PARAMS) {
      Value v = Value::object();
      v["name"] = r.name;
      v["grid_count"] = r.grid_count;
      v["min_step_pct"] = r.min_step_pct;
      v["max_step_pct"] = r.max_step_pct;
      v["base_position_pct"] = r.base_position_pct;
      v["max_position_pct"] = r.max_position_pct;
      v["allocation_style"] = "pyramid";
      v["expand_range"] = true;
      v["step_name"] = r.step_name;
      v["pos_name"] = r.pos_name;
      // Moving the finished entry avoids copying the map a second time.
      t[std::string(r.code)] = std::move(v);
    }
    return t;
  }();
  return table;
}

// Throws TypeError whose text names the argument, the expected kind and type_name of the given
// value; being [[noreturn]], a failed check never reaches the code after it.
[[noreturn]] void wrong_kind(std::string_view argument, std::string_view expected, const Value& given) {
  throw TypeError("apply_etf_grid_overrides() argument '" + std::string(argument) + "' must be " +
                  std::string(expected) + ", not " + std::string(type_name(given)));
}

}  // namespace

// Binding the static table to a by-value return copies it, so each caller gets its own map and
// edits never reach later calls.
Value load_etf_grid_best_params() { return tuned_table(); }

std::pair<Value, Value> apply_etf_grid_overrides(std::string_view symbol, const Value& profile, const Value& policy,
                                                 const Value* overrides) {
  // Checks run profile, policy, then overrides, so when several arguments are wrong the first of
  // them is the one reported.
  if (!profile.is_object()) wrong_kind("profile", "a map", profile);
  if (!policy.is_object()) wrong_kind("policy", "a map", policy);
  // Runs before the emptiness test, so an empty list or other non-map value still throws rather
  // than counting as no overrides.
  if (overrides != nullptr && !overrides->is_null() && !overrides->is_object())
    wrong_kind("overrides", "a map or absent", *overrides);
  // Returning the inputs gives back copies of them, not the originals.
  if (overrides == nullptr || overrides->is_null() || overrides->empty()) return {profile, policy};

  // Only surrounding blanks are stripped: " 512800 " finds "512800", but prefixes and suffixes
  // stay and make the lookup miss.
  const auto it = overrides->find(std::string(text::strip(symbol)));
  if (it == overrides->end()) return {profile, policy};
  const Value& entry = *it;
  // The message names the entry by its key as stored in overrides.
  if (!entry.is_object())
    throw TypeError("apply_etf_grid_overrides() entry '" + it.key() + "' of argument 'overrides' must be a map, not " +
                    std::string(type_name(entry)));
  if (entry.empty()) return {profile, policy};

  // Works on copies so the caller's profile and policy stay unchanged.
  Value new_profile = profile;
  Value new_policy = policy;
  // Only keys present in the entry replace profile values, each copied as given, even null or of
  // another type; PROFILE_KEYS holds no position keys, so those never reach the profile.
  for (auto key : PROFILE_KEYS) {
    const auto found = entry.find(std::string(key));
    if (found != entry.end()) new_profile[std::string(key)] = *found;
  }
  // An entry shaped like a row of load_etf_grid_best_params works directly: for 515880, grid_count
  // 5, steps 0.05/0.08, "pyramid" and expand_range true go to the profile, 0.4/0.9 to the policy,
  // and name, step_name and pos_name are ignored.
  for (const char* key : {"base_position_pct", "max_position_pct"}) {
    const auto found = entry.find(key);
    if (found != entry.end()) new_policy[key] = *found;
  }
  return {std::move(new_profile), std::move(new_policy)};
}

}  // namespace velora::grid_tuning
