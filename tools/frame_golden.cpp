/*
 * Runs golden-reference checks from a JSON file. The "x" and "y" series and their "cases" go
 * through compute, which maps each op name to a Series call with defaulted parameters. The
 * "weekly" daily bars go through the resample and grouping functions listed in kAggs. Each case is
 * compared by value within a relative tolerance, either by compare or by compare_frames. Every
 * case yields one CaseResult, holding a label and either an empty detail or the first difference
 * or error.
 */
#include "tools/frame_golden.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/resample.hpp"

namespace velora::frame_golden {

namespace {

using json = nlohmann::json;

std::vector<double> doubles(const json& arr) {
  std::vector<double> out;
  out.reserve(arr.size());
  // JSON null stands for NaN, so missing reference values compare as NaN.
  for (const auto& v : arr) out.push_back(v.is_null() ? kNaN : v.get<double>());
  return out;
}

Index dates(const json& arr) {
  std::vector<Timestamp> ts;
  ts.reserve(arr.size());
  for (const auto& v : arr) ts.push_back(time::parse_date(v.get<std::string>()));
  return Index(std::move(ts));
}

// Returns fallback both when the key is absent and when it is null.
std::size_t opt_size(const json& p, const char* key, std::size_t fallback) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return fallback;
  return it->get<std::size_t>();
}

// Empty when equal within tolerance, else a description of the first difference.
std::string compare(std::span<const double> got, const std::vector<double>& want, double tol) {
  if (got.size() != want.size())
    return "length " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN matches only NaN, in either direction.
    const bool gn = std::isnan(got[i]), wn = std::isnan(want[i]);
    bool ok;
    if (gn || wn)
      ok = gn == wn;
    else
      ok = got[i] == want[i] || std::fabs(got[i] - want[i]) <= tol * std::max(std::fabs(want[i]), 1.0);
    if (!ok)
      return "at " + std::to_string(i) + ": got " + shortest(got[i]) + ", expected " + shortest(want[i]);
  }
  return {};
}

// The operation a case names, computed on the reference inputs.
Series compute(const std::string& op, const json& p, const Series& x, const Series& y) {
  const std::size_t window = opt_size(p, "window", 0);
  // min_periods defaults to the window, so with window 5 and no min_periods the first 4 outputs
  // need a full window.
  const std::size_t minp = opt_size(p, "min_periods", window);
  // periods defaults to 1, the step used by the shift, diff and pct_change ops.
  const long periods = p.value("periods", 1L);
  if (op == "rolling_mean") return x.rolling(window, minp).mean();
  if (op == "rolling_sum") return x.rolling(window, minp).sum();
  if (op == "rolling_min") return x.rolling(window, minp).min();
  if (op == "rolling_max") return x.rolling(window, minp).max();
  if (op == "rolling_std") return x.rolling(window, minp).std(p.value("ddof", 1));
  if (op == "rolling_std_ddof0") return x.rolling(window, minp).std(0);
  if (op == "rolling_var") return x.rolling(window, minp).var(p.value("ddof", 1));
  if (op == "rolling_median") return x.rolling(window, minp).median();
  if (op == "rolling_quantile_linear") return x.rolling(window, minp).quantile(p.at("q").get<double>());
  if (op == "rolling_rank_pct_last") return x.rolling(window, minp).rank_pct();
  if (op == "rolling_corr") return x.rolling(window, minp).corr(y);
  if (op == "ewm_mean" || op == "ewm_mean_alpha") {
    ops::Ewm e;
    if (p.contains("span")) e.span = p["span"].get<double>();
    if (p.contains("com")) e.com = p["com"].get<double>();
    if (p.contains("alpha")) e.alpha = p["alpha"].get<double>();
    e.adjust = p.value("adjust", true);
    e.ignore_na = p.value("ignore_na", false);
    // The EWM minimum defaults to 0, unlike the rolling ops, whose minimum follows the window.
    e.min_periods = opt_size(p, "min_periods", 0);
    return x.ewm_mean(e);
  }
  if (op == "pct_change_pad") return x.pct_change(periods, true);
  if (op == "pct_change_nofill") return x.pct_change(periods, false);
  if (op == "shift") return x.shift(periods);
  if (op == "diff") return x.diff(periods);
  if (op == "rank_pct_average") return x.rank(true);
  if (op == "rank_average") return x.rank(false);
  // Expanding ops default to a minimum of 1 observation.
  if (op == "expanding_max") return x.expanding(opt_size(p, "min_periods", 1)).max();
  if (op == "expanding_min") return x.expanding(opt_size(p, "min_periods", 1)).min();
  if (op == "cummax_skipna") return x.cummax();
  if (op == "cummin_skipna") return x.cummin();
  if (op == "ffill") return x.ffill();
  if (op == "bfill") return x.bfill();
  // An unknown op throws; run_file catches this and records it as that case's detail.
  throw ValueError("unknown operation '" + op + "'");
}

std::string compare_frames(const Frame& got, const json& want, double tol) {
  const Index want_index = dates(want.at("index"));
  // On an index mismatch, the detail lists the labels the computation produced.
  if (!(got.index() == want_index)) {
    std::string g;
    for (std::size_t i = 0; i < got.rows(); ++i) {
      if (i) g.push_back(',');
      g.append(got.index().label_text(i));
    }
    return "index " + g;
  }
  // Only the wanted columns are checked, so extra columns in the computed frame pass.
  for (const auto& [name, values] : want.items()) {
    if (name == "index") continue;
    if (!got.has_column(name)) return "missing column " + name;
    std::string d = compare(got.values(name), doubles(values), tol);
    if (!d.empty()) return name + " " + d;
  }
  return {};
}

}  // namespace

// Reading the whole JSON up front turns a parse failure into a ValueError that names the file.
std::vector<CaseResult> run_file(const std::filesystem::path& path, double rel_tol) {
  std::ifstream in(path);
  if (!in) throw FileNotFoundError("No such file or directory: '" + path.string() + "'");
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::exception& e) {
    throw ValueError("cannot parse '" + path.string() + "': " + e.what());
  }
  std::vector<CaseResult> results;
  if (doc.contains("x")) {
    const json& jx = doc.at("x");
    const Index ix = dates(jx.at("index"));
    const Series x(ix, doubles(jx.at("values")), "x");
    // Without a "y" array, y is an all-NaN series on x's index, so ops that ignore y still get an
    // argument.
    const Series y = doc.contains("y") ? Series(ix, doubles(doc.at("y")), "y") : Series::constant(ix, kNaN, "y");
    for (const auto& c : doc.value("cases", json::array())) {
      CaseResult r;
      const std::string op = c.at("op").get<std::string>();
      const json params = c.value("params", json::object());
      r.label = op + " " + params.dump();
      // Each case catches its own exceptions, so one failing case never stops the ones after it.
      try {
        const Series computed = compute(op, params, x, y);
        r.detail = compare(computed.values(), doubles(c.at("output")), rel_tol);
        r.passed = r.detail.empty();
      } catch (const std::exception& e) {
        r.detail = e.what();
      }
      results.push_back(std::move(r));
    }
  }
  if (doc.contains("weekly")) {
    const json& w = doc.at("weekly");
    const json& daily = w.at("daily");
    // Every key of the daily object except "index" becomes a column of the bars.
    Frame bars(dates(daily.at("index")));
    for (const auto& [name, values] : daily.items())
      if (name != "index") bars.set(name, doubles(values));
    struct Agg {
      const char* key;
      Frame (*fn)(const Frame&);
    };
    // Maps each fixture key to an aggregation call with its rule string fixed, for example "W-FRI"
    // or "ME".
    static const Agg kAggs[] = {
        {"resample_W_FRI", [](const Frame& f) { return resample_ohlcv(f, "W-FRI"); }},
        {"group_week_period_last_day", [](const Frame& f) { return group_period_ohlcv(f, "W-FRI"); }},
        {"group_month_period_last_day", [](const Frame& f) { return group_period_ohlcv(f, "M"); }},
        {"resample_month_end", [](const Frame& f) { return resample_ohlcv(f, "ME"); }},
        {"resample_year_end", [](const Frame& f) { return resample_ohlcv(f, "Y"); }},
    };
    for (const auto& [key, want] : w.items()) {
      if (key == "daily") continue;
      CaseResult r;
      r.label = "weekly " + key;
      const Agg* agg = nullptr;
      for (const auto& a : kAggs)
        if (key == a.key) agg = &a;
      try {
        // A key missing from kAggs is reported as that case's failure, not thrown out of run_file.
        if (!agg) throw ValueError("unknown aggregation '" + key + "'");
        r.detail = compare_frames(agg->fn(bars), want, rel_tol);
        r.passed = r.detail.empty();
      } catch (const std::exception& e) {
        r.detail = e.what();
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

}  // namespace velora::frame_golden
