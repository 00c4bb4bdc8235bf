/*
 * Turns wide per-ETF price tables into a daily market temperature and reads one day of it into a
 * snapshot. compute_vezo_series checks every table's dates through core, then vezo_series takes
 * per-ETF scores from vezo_micro, derives four market readings, ranks each in its trailing window,
 * blends them by weight and ranks the blend again into temp. compute_vezo_snapshot validates the
 * date and gathers the universe, scales, premiums and quotes, loading live premiums and quotes
 * only for today or later. Unless both tables are given it computes the series from a
 * cross-section; day_row then picks the row and assemble builds ranked items, the top and bottom
 * five and category means.
 */
#include "velora/vezo_gauge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <map>
#include <utility>

#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/mood_thermometer/internal.hpp"
#include "velora/vezo_micro/internal.hpp"

namespace velora::vezo_gauge {

namespace {
using Values = std::vector<double>;
}  // namespace

// ---- zones -------------------------------------------------------------------------------------

const std::array<VezoZoneEntry, 5>& vezo_zones() {
  // Built once, on first call, in VEZO_ZONE_MEMBERS order; a function-local static is initialised
  // once even under concurrent calls, and the reference stays valid for the program's life, which
  // the inline VEZO_ZONES relies on.
  static const std::array<VezoZoneEntry, 5> zones = [] {
    std::array<VezoZoneEntry, 5> z{};
    for (std::size_t i = 0; i < z.size(); ++i) {
      const VezoZone m = vezo_types::VEZO_ZONE_MEMBERS[i];
      z[i] = {vezo_types::upper_bound(m), vezo_types::display_name(m), vezo_types::advice(m)};
    }
    return z;
  }();
  return zones;
}

VezoTemperatureClass classify_vezo_temperature(double temperature) {
  const VezoZone zone = vezo_types::from_temperature(temperature);
  std::string name(vezo_types::display_name(zone));
  std::string advice(vezo_types::advice(zone));
  std::string desc = name + " (" + fixed(temperature, 1) + "度) - " + advice;
  return {std::move(name), std::move(advice), std::move(desc)};
}

// ---- series --------------------------------------------------------------------------------------

namespace {

// _rolling_quantile of a reading on the pool's checked dates.
Series rolling_quantile(const Series& series, int window) {
  // The helper's rank is kept for every row whose reading is present; the loop below reads
  // series[i] by position, so q must come back row for row with its input.
  Series q = mood_thermometer::detail::rolling_quantile(series, window);
  // A gap in a reading is no evidence of a cold market: neutral, as the factor ranks fill it.
  for (std::size_t i = 0; i < q.size(); ++i)
    if (std::isnan(series[i])) q[i] = 0.5;
  return q;
}

}  // namespace

Series _rolling_quantile(const Series& series, int window) {
  // Each row is ranked against the rows before it: a dated series is read in its date order.
  require_ascending_dates(series.index(), "series");
  return rolling_quantile(series, window);
}

namespace {

// Per row, the sum over codes of (close x volume / total)^2, with NaN amounts left out of both the
// total and the shares. Example: amounts 30 and 10 give shares 0.75 and 0.25, so 0.5625 + 0.0625 =
// 0.625; a single trading code gives 1.0.
Values herfindahl(const Frame& close, const Frame& volume, const std::vector<std::string>& codes) {
  const std::size_t n = close.rows();
  std::vector<const double*> c, v;
  // Sized before the loop so that storing a reindexed column never moves an earlier buffer that v
  // already points into.
  std::vector<Values> vs(codes.size());
  for (std::size_t j = 0; j < codes.size(); ++j) {
    c.push_back(close.values(codes[j]).data());
    // Same index: the volume column is read in place. Otherwise it is reindexed onto close's dates
    // and owned by vs[j], since v holds only raw pointers.
    v.push_back(volume.index() == close.index() ? volume.values(codes[j]).data()
                                                : (vs[j] = volume.col(codes[j]).reindex(close.index()).release()).data());
  }
  Values hhi(n);
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (std::size_t j = 0; j < codes.size(); ++j) {
      const double a = c[j][i] * v[j][i];
      if (!std::isnan(a)) total += a;
    }
    double h = 0.0;  // no traded amount (a zero total): no share, 0.0
    if (total != 0.0)
      for (std::size_t j = 0; j < codes.size(); ++j) {
        const double share = c[j][i] * v[j][i] / total;
        if (!std::isnan(share)) h += share * share;
      }
    hhi[i] = h;
  }
  return hhi;
}

// A code counts on a row when close is more than 6 % above its EMA with span 20, unadjusted (alpha
// 2/21). A NaN comparison is false, so a missing close never counts, yet it stays in the divisor.
// Example: 12 of 50 codes stretched gives 0.24.
Values overbought_ratio(const Frame& close, const std::vector<std::string>& codes) {
  const ops::Ewm ewm{.span = 20.0, .adjust = false};
  Values count(close.rows(), 0.0);
  for (const auto& code : codes) {
    const std::span<const double> c = close.values(code);
    const Values ema = ops::ewm_mean(c, ewm);
    for (std::size_t i = 0; i < c.size(); ++i) count[i] += (c[i] - ema[i]) / ema[i] > 0.06;
  }
  for (double& x : count) x /= static_cast<double>(codes.size());
  return count;
}

// Market volume over its mean of the 20 rows before (5 needed), on the volume's own dates.
Series market_volume_ratio(const Series& index_volume) {
  const std::span<const double> iv = index_volume.values();
  // shift by 1 keeps today out of its own base: row i is compared with the mean of rows i-20..i-1,
  // NaN until 5 of them are present, so early rows yield NaN.
  const Values base = ops::shift(ops::rolling_mean(iv, 20, 5), 1);
  Values ratio(iv.size());
  for (std::size_t i = 0; i < iv.size(); ++i) {
    // Example: volume 150 on a base of 100 gives 1.5, 400 gives 3.0 after the cap, 40 gives 0.5.
    // The 1e-6 keeps a zero base from dividing by zero.
    const double r = iv[i] / (base[i] + 0.000001);
    ratio[i] = r < 0.5 ? 0.5 : r > 3.0 ? 3.0 : r;  // NaN stays
  }
  return Series(index_volume.index(), std::move(ratio));
}

// A linear scan where the first matching key wins; the weights are used as given, so a set that
// does not sum to 1 only shifts raw_macro, which is ranked again afterwards.
double macro_weight(const vezo_feed::Weights& weights, std::string_view key, double fallback) {
  for (const auto& [k, w] : weights)
    if (k == key) return w;
  return fallback;
}

// A market reading on the pool's dates. The market's own days count in its rolling base; a
// day the pool lacks has no row of the table (as in the sentiment thermometer), and a pool
// day the market lacks reads as missing.
Series on_pool_dates(const Series& s, const Index& dates) { return s.index() == dates ? s : s.reindex(dates); }

}  // namespace

namespace {

// compute_vezo_series on tables whose dates the caller has checked.
VezoSeries vezo_series(const Frame& close, const Frame& high, const Frame& low, const Frame* open_df,
                       const Frame& volume, const Series& index_volume, const VezoSeriesOptions& options,
                       vezo_micro::PremiumInput premiums) {
  const VezoGaugeConfig cfg = options.config != nullptr ? *options.config : VezoGaugeConfig();
  std::vector<VezoUniverseItem> loaded;
  const std::vector<VezoUniverseItem>* universe = options.universe_items;
  // A null or empty list both mean the pool file; loaded lives in this scope so the pointer stays
  // valid through the scoring call.
  if (universe == nullptr || universe->empty()) {
    loaded = vezo_feed::load_vezo_universe(cfg.universe_path());
    universe = &loaded;
  }
  vezo_micro::VezoScores res = vezo_micro::_single_etf_vezo_scores(
      high, low, open_df, close, volume,
      {.universe_items = universe, .factor_weights = &cfg.factor_weights(), .scales = options.scales,
       .premiums = std::move(premiums)});
  Frame scores = std::move(res.vezo_score);

  const Index& dates = close.index();
  const std::vector<std::string> codes = close.columns();
  // Counts score columns. Example: 45 codes gives 4.5, truncated to 4; 20 codes gives 2, raised to
  // the floor of 3.
  const auto top_n = std::max<std::size_t>(3, static_cast<std::size_t>(static_cast<double>(scores.num_columns()) * 0.1));
  const Series top_crowding = scores.row_nlargest_mean(top_n);
  const Series hhi(dates, herfindahl(close, volume, codes));
  const Series overbought(dates, overbought_ratio(close, codes));
  // Computed and later ranked on the index's own dates, so market days the pool lacks still feed
  // the rolling base and the window; it moves onto pool dates only inside the blend.
  const Series market_ratio = market_volume_ratio(index_volume);

  const int window = static_cast<int>(cfg.quantile_window());
  const vezo_feed::Weights& mw = cfg.macro_weights();
  // Each rank lies in 0..1. Example with the default weights: ranks 0.9, 0.5, 0.7 and 0.3 give
  // 0.36 + 0.1 + 0.14 + 0.06 = 0.66.
  const Series raw_macro = macro_weight(mw, "top_crowding", 0.4) * rolling_quantile(top_crowding, window) +
                           macro_weight(mw, "hhi_concentration", 0.2) * rolling_quantile(hhi, window) +
                           macro_weight(mw, "overbought_ratio", 0.2) * rolling_quantile(overbought, window) +
                           macro_weight(mw, "market_volume", 0.2) *
                               on_pool_dates(rolling_quantile(market_ratio, window), dates);
  // The second ranking makes temp the blend's percentile in its own trailing window, a relative
  // heat rather than a level; a missing blend reads 50.
  const Series temp = rolling_quantile(raw_macro, window) * 100.0;

  std::vector<std::string> zones;
  zones.reserve(temp.size());
  for (double t : temp.values()) zones.push_back(std::string(vezo_types::display_name(vezo_types::from_temperature(t))));
  Frame macro(dates);
  macro.set("temp", temp);
  macro.set_text("zone", std::move(zones));
  macro.set("raw_macro", raw_macro);
  macro.set("top_crowding", top_crowding);
  macro.set("hhi", hhi);
  macro.set("overbought_ratio", overbought);
  // Stored on pool dates: market rows the pool lacks are dropped here, pool rows the market lacks
  // read as NaN.
  macro.set("market_volume_ratio", on_pool_dates(market_ratio, dates));
  return {std::move(macro), std::move(scores)};
}

}  // namespace

VezoSeries compute_vezo_series(const Frame& close, const Frame& high, const Frame& low, const Frame* open_df,
                               const Frame& volume, const Series& index_volume, const VezoSeriesOptions& options) {
  // Rows are read in date order and the tables matched by date: each read through core once,
  // here, in the order the messages name them.
  const DatedBars closes(close, "close"), highs(high, "high"), lows(low, "low"), opens(open_df, "open_df"),
      volumes(volume, "volume");
  // The index volume is a Series, not a Frame, so it gets the plain ascending-date check instead
  // of DatedBars.
  require_ascending_dates(index_volume.index(), "index_volume");
  std::optional<vezo_micro::PremiumInput> storage;
  // storage is filled only when the check builds its own premium input; that one is then moved
  // into the series, otherwise the returned reference is passed.
  const vezo_micro::PremiumInput& premiums = vezo_micro::detail::checked_premiums(options.premiums, storage);
  if (storage) return vezo_series(closes, highs, lows, opens.get(), volumes, index_volume, options, std::move(*storage));
  return vezo_series(closes, highs, lows, opens.get(), volumes, index_volume, options, premiums);
}

// ---- snapshot ----------------------------------------------------------------------------------

namespace {

// Quotes the argument as the caller gave it, before stripping.
std::string security_code_message(const std::string& raw) {
  return "参数错误: 输入 '" + raw + "' 疑似证券代码！\n" +
         "get_vezo_snapshot 的第一个参数是观测日期 date (格式: YYYY-MM-DD)。\n" +
         "如需查看单标的韭菜度诊断，请先获取快照: snapshot = get_vezo_snapshot()，\n" +
         "然后通过 snapshot.get_item('" + raw + "') 检索；或在终端执行: vezo_tracker -s " + raw;
}

// Six digits once the exchange letters are gone (the pool's own code rule).
bool looks_like_security_code(std::string_view text) {
  // Example: "SH510300" leaves six digits and is refused as a date; a dashed date is not six
  // digits.
  const std::string clean = vezo_types::normalize_vezo_code(text);
  return clean.size() == 6 && std::all_of(clean.begin(), clean.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> _validate_date_argument(const std::optional<std::string>& date_val) {
  if (!date_val) return std::nullopt;
  const std::string raw_str(text::strip(*date_val));
  // Blank text counts as no date, so the snapshot falls back to the series' last row.
  if (raw_str.empty()) return std::nullopt;
  if (looks_like_security_code(raw_str)) throw ValueError(security_code_message(*date_val));
  if (const auto parsed = time::parse_general_date(raw_str)) return time::format_date(*parsed);
  // Thrown and caught only so that the user-facing ValueError carries a cause nested inside it,
  // reachable through std::rethrow_if_nested.
  try {
    throw ValueError("the date reader cannot read " + text::repr(raw_str));
  } catch (const ValueError& cause) {
    std::throw_with_nested(ValueError("无效的日期参数: " + text::repr(*date_val) +
                                      "，请传入标准日期格式 (如 'YYYY-MM-DD')。原异常: " + cause.what()));
  }
}

namespace {

// Order decides the tag and every bound is inclusive. Example: score 60, premium -0.35, turnover 3
// misses the first three tests and takes the discount tag before the score >= 55 test is reached.
std::string warning_tag(double score, double premium, double turnover) {
  if (premium >= 0.5) return "⚠️ 高溢价狂热站岗";
  if (turnover >= 10.0) return "⚡ 极端换手博傻";
  if (score >= 75.0) return "⚠️ 散户狂热站岗";
  if (premium <= -0.3) return "💎 深度折价黄金坑";
  if (score <= 25.0) return "💎 绝望割肉冰点";
  if (score >= 55.0) return "⚡ 短期拥挤追高";
  return "❄️ 缩量洗盘沉淀";
}

using UniverseDict = std::map<std::string, VezoUniverseItem, std::less<>>;

// std::less<> lets find take a string_view or string key without building a new key.
UniverseDict dict_of(const std::vector<VezoUniverseItem>& items) {
  UniverseDict d;
  for (const auto& item : items) d.insert_or_assign(item.code(), item);  // a later member wins
  return d;
}

// The loaded or given inputs of one snapshot.
struct Loaded {
  std::vector<VezoUniverseItem> universe;
  vezo_feed::ScaleMap scales;
  vezo_feed::PremiumMap premiums;
  vezo_feed::QuoteMap quotes;
};

// Null and empty are treated alike: both send the snapshot to load that input.
template <class M>
bool absent(const M* m) {
  return m == nullptr || m->empty();
}

// Step of the day: the date asked for, else the latest earlier date of the series.
std::size_t day_row(const Frame& macro, const std::optional<std::string>& date) {
  const Index& ix = macro.index();
  if (!date) {
    // With no date and no rows there is no last position to read.
    if (ix.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    return ix.size() - 1;
  }
  const Timestamp t = time::parse_date(*date);
  if (const auto at = ix.find(t)) return *at;
  // Reached only when the exact date is missing. Example: rows d1 < d2 < d3 and a date between d2
  // and d3 give 2 earlier rows, hence row 1, d2.
  const std::size_t before = ix.asof_count(t);
  if (before == 0) throw ValueError("日期 " + *date + " 早于所有有效数据范围");
  return before - 1;
}

struct DayScore {
  std::string code;
  double score;
};

std::vector<DayScore> day_scores(const Frame& scores, Timestamp day) {
  // The day comes from the macro table, so the scores table must hold a row for that same date.
  const std::size_t row = scores.index().get_loc(day);
  std::vector<DayScore> out;
  for (const auto& col : scores.raw_columns()) {
    const double s = scores.values(col.name)[row];
    if (!std::isnan(s)) out.push_back({col.name, s});
  }
  // Stable and descending, so codes with equal scores keep column order and their ranks are
  // repeatable.
  std::stable_sort(out.begin(), out.end(), [](const DayScore& a, const DayScore& b) { return a.score > b.score; });
  return out;
}

VezoRankItem rank_item(const DayScore& d, std::int64_t rank, const UniverseDict& universe, const Loaded& in) {
  const auto uni = universe.find(d.code);
  // A code outside the universe takes its own code as name and the default category.
  const VezoUniverseItem item = uni != universe.end() ? uni->second : VezoUniverseItem(d.code, d.code, "其它");
  const vezo_feed::VezoPremium* p = in.premiums.find(d.code);
  const vezo_feed::VezoQuote* q = in.quotes.find(d.code);
  const double* scale = in.scales.find(d.code);
  // Premium and turnover are rounded before the tags: 0.496 becomes 0.5 and earns the high-premium
  // tag. The score goes to the tags unrounded, and a missing premium or quote reads as 0.0.
  const double premium = round_half_even(p != nullptr ? p->premium_rate : 0.0, 2);
  const double turnover = round_half_even(q != nullptr ? q->turnover : 0.0, 2);
  return VezoRankItem(d.code, item.name(), item.category(), round_half_even(d.score, 1),
                      round_half_even(scale != nullptr ? *scale : 20.0, 1), turnover, premium,
                      round_half_even(p != nullptr ? p->iopv : 0.0, 4), warning_tag(d.score, premium, turnover), 0.0,
                      0.0, item.retail_beta(), rank);
}

// A linear search keeps categories in first-encounter order, and the stable sort by mean keeps
// that order on ties. Example: A holds 80 and 60, B holds 70; both means are 70 and A stays first
// because its 80 came first. Means are rounded only after sorting.
vezo_types::ScoreMap category_means(const std::vector<DayScore>& scores, const UniverseDict& universe) {
  std::vector<std::pair<std::string, std::pair<double, std::size_t>>> sums;  // first-encounter order
  for (const auto& d : scores) {
    const auto uni = universe.find(d.code);
    const std::string category = uni != universe.end() ? uni->second.category() : "其它";
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == category; });
    if (it == sums.end()) it = sums.insert(sums.end(), {category, {0.0, 0}});
    it->second.first += d.score;
    ++it->second.second;
  }
  std::vector<std::pair<std::string, double>> means;
  for (const auto& [c, s] : sums) means.emplace_back(c, s.first / static_cast<double>(s.second));
  std::stable_sort(means.begin(), means.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  vezo_types::ScoreMap out;
  for (const auto& [c, m] : means) out.set(c, round_half_even(m, 1));
  return out;
}

VezoSnapshot assemble(const std::string& date, double temp, const std::vector<DayScore>& scores,
                      const UniverseDict& universe, const Loaded& in) {
  const VezoTemperatureClass cls = classify_vezo_temperature(temp);
  vezo_types::ItemMap all_items;
  std::vector<VezoRankItem> items;
  items.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    items.push_back(rank_item(scores[i], static_cast<std::int64_t>(i + 1), universe, in));
    all_items.set(scores[i].code, items.back());
  }
  // top holds the highest scores, bottom the lowest with the lowest first; with fewer than ten
  // items the two lists overlap, and with three both hold all three.
  const std::size_t k = std::min<std::size_t>(5, items.size());
  std::vector<VezoRankItem> top(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k));
  std::vector<VezoRankItem> bottom(items.rbegin(), items.rbegin() + static_cast<std::ptrdiff_t>(k));
  vezo_types::ScoreMap all_scores;
  for (const auto& d : scores) all_scores.set(d.code, round_half_even(d.score, 1));
  // The displayed temperature is rounded, while the zone and texts come from the unrounded value.
  return VezoSnapshot(date, round_half_even(temp, 1), vezo_types::from_temperature(temp), cls.zone_name, cls.advice,
                      cls.full_desc, std::move(top), std::move(bottom), category_means(scores, universe),
                      std::move(all_scores), std::move(all_items));
}

}  // namespace

VezoSnapshot compute_vezo_snapshot(const VezoSnapshotInputs& inputs) {
  // Idempotent on a "YYYY-MM-DD" already validated by get_vezo_snapshot.
  const std::optional<std::string> date = _validate_date_argument(inputs.date);
  const VezoGaugeConfig cfg = inputs.config != nullptr ? *inputs.config : VezoGaugeConfig();
  Loaded in;
  in.universe = absent(inputs.universe_items) ? vezo_feed::load_vezo_universe(cfg.universe_path())
                                              : *inputs.universe_items;
  UniverseDict universe = dict_of(in.universe);
  std::vector<std::string> all_codes;
  for (const auto& item : in.universe) all_codes.push_back(item.code());

  // "YYYY-MM-DD" strings compare in date order; with no date the day counts as current, so live
  // inputs are loaded.
  const bool historical = date && *date < time::format_date(time::today());
  in.scales = absent(inputs.scales) ? vezo_feed::load_vezo_etf_scales(all_codes) : *inputs.scales;
  // Given premiums and quotes are always used; for a historical day that lacks them the items read
  // 0.0.
  if (!absent(inputs.premiums)) {
    in.premiums = *inputs.premiums;
  } else if (!historical) {
    in.premiums = vezo_feed::load_vezo_etf_premiums(all_codes);
  }
  if (!absent(inputs.quotes)) {
    in.quotes = *inputs.quotes;
  } else if (!historical) {
    in.quotes = vezo_feed::load_vezo_etf_quotes(all_codes);
  }

  std::optional<VezoSeries> computed;
  // One given table without the other is ignored and both are recomputed.
  if (inputs.macro_df == nullptr || inputs.scores_df == nullptr) {
    std::optional<vezo_feed::VezoCrossSection> loaded;
    const mood_data::CrossSection* cs = inputs.cross_section;
    if (cs == nullptr) {
      loaded = vezo_feed::load_vezo_cross_section(cfg);
      cs = &loaded->cross_section;
      // The loaded cross-section replaces the universe, though scales, premiums and quotes were
      // fetched for the earlier universe's codes.
      in.universe = loaded->universe_items;
      universe = dict_of(in.universe);
    }
    vezo_micro::PremiumRates rates;
    // Only the premium rates reach the per-ETF scores.
    for (const auto& [code, p] : in.premiums) rates.set(code, p.premium_rate);
    // The index volume is a series: it takes the dates of its table as core reads them.
    const DatedBars index_df(cs->index_df, "index_df");
    // Without opens the closes stand in for them.
    computed = compute_vezo_series(cs->close, cs->high, cs->low, cs->open ? &*cs->open : &cs->close, cs->volume,
                                   index_df->col("volume"),
                                   {.universe_items = &in.universe, .config = &cfg, .scales = &in.scales,
                                    .premiums = std::move(rates)});
  }
  // The day on or before a date is found by the order of the rows: given tables are read
  // through core (a computed series is on its checked dates).
  const SharedTable given_macro = computed ? nullptr : checked_bars(inputs.macro_df, "macro_df");
  const SharedTable given_scores = computed ? nullptr : checked_bars(inputs.scores_df, "scores_df");
  const Frame& macro = computed ? computed->macro_df : *given_macro;
  const Frame& scores = computed ? computed->scores_df : *given_scores;

  const std::size_t row = day_row(macro, date);
  const Timestamp day = macro.index().timestamp(row);
  const double temp = macro.values("temp")[row];
  return assemble(time::format_date(day), temp, day_scores(scores, day), universe, in);
}

VezoSnapshot get_vezo_snapshot(const std::optional<std::string>& date, std::string_view freq,
                               const std::optional<VezoGaugeConfig>& config) {
  const std::optional<std::string> validated = _validate_date_argument(date);
  // freq matters only when no configuration is given.
  const VezoGaugeConfig cfg = config ? *config : VezoGaugeConfig({.freq = std::string(freq)});
  return compute_vezo_snapshot({.date = validated, .config = &cfg});
}

}  // namespace velora::vezo_gauge
