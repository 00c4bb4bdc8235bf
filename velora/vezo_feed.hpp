#pragma once
// The vezo index's pool and parameters, and its market data.
//
// The pool is a fixed list of core A-share ETFs in a text file read line by line (the
// comments carry names and categories, so no YAML reader is used); each member carries a
// retail-beta prior from its name and category. The whitelist operations answer whether a
// symbol belongs to the default pool; they read the file once per process.
//
// The market data: the pool's bar history through the sentiment data layer (strict: its
// failures reach the caller; its tables' dates ascend strictly, none missing, as that layer
// validates them), and three enrichments from qfeed, fund scales, premiums and
// quotes, each fetched in one batch call and absorbing every failure of the source into
// neutral values (20.0 for a scale, zeros for a record).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velora/mood_data.hpp"
#include "velora/vezo_types.hpp"

namespace velora::vezo_feed {

// ---- constants ------------------------------------------------------------------------------

// Name -> weight, in this order; each table sums to 1.0.
using WeightTable = std::array<std::pair<std::string_view, double>, 4>;
inline constexpr WeightTable DEFAULT_VEZO_FACTOR_WEIGHTS = {
    {{"bias", 0.30}, {"turnover", 0.25}, {"trap", 0.25}, {"volatility", 0.20}}};
inline constexpr std::array<std::pair<std::string_view, double>, 5> DEFAULT_VEZO_FACTOR_WEIGHTS_WITH_PREMIUM = {
    {{"bias", 0.25}, {"turnover", 0.25}, {"trap", 0.20}, {"volatility", 0.15}, {"premium", 0.15}}};
inline constexpr WeightTable DEFAULT_MACRO_WEIGHTS = {
    {{"top_crowding", 0.40}, {"hhi_concentration", 0.20}, {"overbought_ratio", 0.20}, {"market_volume", 0.20}}};
inline constexpr std::string_view DEFAULT_VEZO_UNIVERSE_FILE = "data/etf/fliter_cn.yaml";

// A weight map a configuration owns: name -> weight in insertion order.
using Weights = mood_data::Weights;
// A fresh map holding a constant table.
template <std::size_t N>
Weights to_weights(const std::array<std::pair<std::string_view, double>, N>& table) {
  Weights w;
  w.reserve(N);
  for (const auto& [k, v] : table) w.emplace_back(std::string(k), v);
  return w;
}

// ---- pool member ----------------------------------------------------------------------------

// One member of the pool. Immutable; equal when all four fields are; ordered and hashable
// so that members can key sets and maps.
class VezoUniverseItem {
 public:
  VezoUniverseItem(std::string code, std::string name, std::string category, double retail_beta = 1.0);

  const std::string& code() const noexcept { return code_; }          // as written in the file
  const std::string& name() const noexcept { return name_; }          // short name of the ETF
  const std::string& category() const noexcept { return category_; }  // section, or "未分类"
  // 1.2 speculative, 0.75 defensive, 1.0 neutral.
  double retail_beta() const noexcept { return retail_beta_; }

  // "VezoUniverseItem(code='510300', name='沪深300ETF', category='宽基', retail_beta=1.0)".
  std::string repr() const;

  bool operator==(const VezoUniverseItem&) const = default;
  auto operator<=>(const VezoUniverseItem&) const = default;

 private:
  std::string code_, name_, category_;
  double retail_beta_;
};

// ---- configuration --------------------------------------------------------------------------

// The fields of a VezoGaugeConfig, for building one by name or by leading position:
//   VezoGaugeConfig cfg({.freq = "w"});            // "W", windows 52 and 26
//   VezoGaugeConfig cfg({"W", 120});               // keeps 120
struct VezoGaugeConfigFields {
  std::string freq = "D";     // "D" daily or "W" weekly, either case
  std::int64_t quantile_window = 250;  // temperature quantile window (52 in weekly mode)
  std::int64_t min_history = 60;       // carried for callers; no vezo operation reads it (26 weekly)
  Weights factor_weights = to_weights(DEFAULT_VEZO_FACTOR_WEIGHTS);
  Weights macro_weights = to_weights(DEFAULT_MACRO_WEIGHTS);
  std::string universe_path = std::string(DEFAULT_VEZO_UNIVERSE_FILE);
  std::string data_start = "2023-01-01";  // first date of the warm-up history

  bool operator==(const VezoGaugeConfigFields&) const = default;
};

// The frozen parameter record of the index. Construction upper-cases `freq` (ValueError
// "未知频次 freq='m', 可选: 'D' (日线), 'W' (周线)" unless it gives "D" or "W"; no trimming)
// and in weekly mode turns a quantile_window of 250 into 52 and a min_history of 60 into
// 26, each on its own. Nothing else is checked. Every record owns its weight maps.
class VezoGaugeConfig {
 public:
  VezoGaugeConfig();
  explicit VezoGaugeConfig(VezoGaugeConfigFields fields);

  const std::string& freq() const noexcept { return f_.freq; }
  std::int64_t quantile_window() const noexcept { return f_.quantile_window; }
  std::int64_t min_history() const noexcept { return f_.min_history; }
  const Weights& factor_weights() const noexcept { return f_.factor_weights; }
  const Weights& macro_weights() const noexcept { return f_.macro_weights; }
  const std::string& universe_path() const noexcept { return f_.universe_path; }
  const std::string& data_start() const noexcept { return f_.data_start; }

  // Every field, for a changed copy: auto f = cfg.fields(); f.x = ...; VezoGaugeConfig(f).
  const VezoGaugeConfigFields& fields() const noexcept { return f_; }

  bool operator==(const VezoGaugeConfig&) const = default;

 private:
  VezoGaugeConfigFields f_;
};

// ---- pool file ----------------------------------------------------------------------------

// The members of a pool file in file order, duplicates kept; the file is read anew on every
// call. The path is tried as given (relative to the working directory), then joined onto
// universe_loader::REPO_ROOT(). FileNotFoundError "无法找到 ETF 配置文件: <path>" when
// neither is a regular file; ValueError "配置文件 <path> 中未解析到任何有效 ETF 标的" when no
// line yields a member. Line format: trimmed lines; "# ===" banners skipped; "# -----"
// headers set the category (the text without '#' and '-', when any is left); lines that
// start "- " are members: the code before the first '#' (quotes and '-' removed), the name
// the first word of the comment after it (the code when there is none).
std::vector<VezoUniverseItem> load_vezo_universe(std::string_view config_path = DEFAULT_VEZO_UNIVERSE_FILE);

// The retail-beta prior: 0.75 when the name holds a defensive keyword (红利, 价值, 自由现金,
// 银行, 电力, 煤炭, 化工, 公用事业) or the category is exactly "策略"; else 1.2 when the name
// holds a speculative keyword (芯片, 半导体, 游戏, 证券, 机器人, 消费电子, 新药, AI, 人工智能,
// 光伏, 电池, 军工, 稀土, 旅游); else 1.0. Case-sensitive substring tests; `code` is unused.
double _determine_retail_beta(std::string_view code, std::string_view name, std::string_view category);

// ---- whitelist ----------------------------------------------------------------------------

// The codes of the default pool file. The first successful call fills a process-wide cache
// (guarded: concurrent first calls read the file once); a failing first fill leaves it
// unset and passes the error on, so a later call tries again. Never refreshed.
const std::set<std::string>& get_supported_vezo_etf_codes();

// Whether the normalised symbol (vezo_types::normalize_vezo_code) is a pool code; false for
// the empty text without reading the pool.
bool is_supported_vezo_etf(std::string_view symbol);
// The normalised code of a pool member. ValueError "证券代码不能为空，收到: ''" for the empty
// text, and the pool message (the symbol as passed, up to eight pool codes in ascending
// order) for a symbol outside the pool.
std::string validate_vezo_etf_code(std::string_view symbol);

// ---- market data --------------------------------------------------------------------------

// The pool's cross-section and the members it was requested for (file order, members that
// failed to load included).
struct VezoCrossSection {
  mood_data::CrossSection cross_section;
  std::vector<VezoUniverseItem> universe_items;
};

// The bars of the pool named by config.universe_path (default configuration when absent)
// from `start` (absent or empty: config.data_start) to `end` (absent or empty: today),
// through mood_data::load_cross_section with index "SH", combined market volume and every
// other sentiment setting at its default (so at least 30 ETFs must load); a weekly
// configuration resamples the result, leaving out an unfinished last week. Every failure
// of the pool file and of the load passes through.
VezoCrossSection load_vezo_cross_section(const std::optional<VezoGaugeConfig>& config = std::nullopt,
                                         const std::optional<std::string>& start = std::nullopt,
                                         const std::optional<std::string>& end = std::nullopt);

// One ETF's premium over its indicative value (percent; negative for a discount), the
// indicative value, the net asset value and the price. Zeros by default.
struct VezoPremium {
  double premium_rate = 0.0;
  double iopv = 0.0;
  double nav = 0.0;
  double price = 0.0;

  // {"premium_rate", "iopv", "nav", "price"} in this order.
  Value to_dict() const;
  bool operator==(const VezoPremium&) const = default;
};

// One ETF's turnover rate (percent), traded amount and price. Zeros by default.
struct VezoQuote {
  double turnover = 0.0;
  double amount = 0.0;
  double price = 0.0;

  // {"turnover", "amount", "price"} in this order.
  Value to_dict() const;
  bool operator==(const VezoQuote&) const = default;
};

using ScaleMap = vezo_types::OrderedMap<double>;
using PremiumMap = vezo_types::OrderedMap<VezoPremium>;
using QuoteMap = vezo_types::OrderedMap<VezoQuote>;

// For the three loaders below, an empty `codes` means the codes of the default pool file
// (whatever a configuration names), in file order; each makes one qfeed call with the whole
// list. Failures of the default pool load pass through; failures of the source are absorbed.

// Code -> fund scale (100 million yuan) for every requested code: the source's number when
// it is above 0.0, else 20.0; 20.0 for every code when the call or the reading of its
// answer fails (a text value included).
ScaleMap load_vezo_etf_scales(const std::vector<std::string>& codes = {});

// Code -> premium record, from the rows of qfeed::etf_premium in table order: the "code"
// cell as trimmed text (empty: row skipped), "premium_rate" as a number with a missing cell
// kept missing (0.0 when the column is absent), "iopv", "nav", "price" as numbers with a
// missing cell or column 0.0; a later row of a code replaces the earlier, and codes that
// were not requested keep their rows. A cell that is no number ends the reading (rows read
// so far stay); every requested code still without a record gets the default record.
PremiumMap load_vezo_etf_premiums(const std::vector<std::string>& codes = {});

// Code -> quote record from qfeed::get_quote, by the rules of the premiums, with every value
// column ("turnover", "amount", "price") missing -> 0.0.
QuoteMap load_vezo_etf_quotes(const std::vector<std::string>& codes = {});

}  // namespace velora::vezo_feed

template <>
struct std::hash<velora::vezo_feed::VezoUniverseItem> {
  std::size_t operator()(const velora::vezo_feed::VezoUniverseItem& item) const noexcept;
};
