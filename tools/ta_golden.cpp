/*
 * Reads a reference file, gzip or plain JSON, and builds the five input columns once. Each case's
 * function name is looked up in a table of runners, which call velora::ta with options from the
 * case's params or with defaults. compare checks the named outputs against the expected arrays and
 * the begIndex warm-up, and check_file tallies each case into the Report. A fault inside a case
 * becomes one failure line: an unknown function, a runner or comparison that throws, or a
 * mismatch. Faults reading or parsing the file itself propagate to the caller.
 */
#include "tools/ta_golden.hpp"

#include <ta_libc.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velora/core/error.hpp"
#include "velora/core/ta.hpp"

namespace velora::ta::golden {
namespace {

using json = nlohmann::json;

// A column absent from the file is an empty vector. named throws ValueError for any other name,
// which check_file reports as that case raising.
struct Columns {
  std::vector<double> open, high, low, close, volume;
  const std::vector<double>& named(const std::string& name) const {
    if (name == "open") return open;
    if (name == "high") return high;
    if (name == "low") return low;
    if (name == "volume") return volume;
    if (name == "close") return close;
    throw ValueError("unknown input column '" + name + "'");
  }
};

// One case's results under the reference output names. Patterns also give the library's
// lookback, since their warm-up holds 0 rather than a missing value.
struct Outputs {
  // Keyed by the reference file's output names, so compare can match them one by one.
  std::map<std::string, std::vector<double>> series;
  // Set only for candle patterns: their values are compared exactly, and their nulls must be zeros
  // before begIndex.
  bool integer = false;
  int lookback = 0;
};

// Holds references only: check_file builds it as a temporary in the runner call, so the columns,
// params and column name outlive every use.
struct Case {
  const Columns& in;
  const json& params;
  const std::string& column;

  // A present option of the wrong JSON type throws from get, and the case then fails as raised.
  int integer(const char* name, int fallback) const {
    return params.contains(name) ? params.at(name).get<int>() : fallback;
  }
  double real(const char* name, double fallback) const {
    return params.contains(name) ? params.at(name).get<double>() : fallback;
  }
  // The column named by the case's "input" field; check_file passes "close" when the field is
  // absent.
  In real_input() const { return in.named(column); }
};

// Widens the pattern signals to doubles so one comparison path serves reals and patterns.
std::vector<double> as_reals(const Signals& s) { return {s.begin(), s.end()}; }

// Functions with a single real output report it as "outReal".
Outputs one(Reals r) {
  Outputs o;
  o.series["outReal"] = std::move(r);
  return o;
}

Outputs signals(Signals s, int lookback) {
  Outputs o;
  o.series["outInteger"] = as_reals(s);
  o.integer = true;
  o.lookback = lookback;
  return o;
}

using Runner = std::function<Outputs(const Case&)>;

// The single table from reference function names to velora::ta calls.
const std::map<std::string, Runner>& runners() {
  // Built once, by an immediately invoked lambda, on the first call; every later lookup shares the
  // same table.
  static const std::map<std::string, Runner> table = [] {
    std::map<std::string, Runner> t;
    t["SMA"] = [](const Case& c) { return one(SMA(c.real_input(), c.integer("optInTimePeriod", 30))); };
    t["EMA"] = [](const Case& c) { return one(EMA(c.real_input(), c.integer("optInTimePeriod", 30))); };
    t["KAMA"] = [](const Case& c) { return one(KAMA(c.real_input(), c.integer("optInTimePeriod", 30))); };
    t["RSI"] = [](const Case& c) { return one(RSI(c.real_input(), c.integer("optInTimePeriod", 14))); };
    t["LINEARREG_SLOPE"] = [](const Case& c) {
      return one(LINEARREG_SLOPE(c.real_input(), c.integer("optInTimePeriod", 14)));
    };
    t["BBANDS"] = [](const Case& c) {
      auto r = BBANDS(c.real_input(), {.timeperiod = c.integer("optInTimePeriod", 5),
                                       .nbdevup = c.real("optInNbDevUp", 2.0),
                                       .nbdevdn = c.real("optInNbDevDn", 2.0),
                                       .matype = c.integer("optInMAType", 0)});
      Outputs o;
      o.series["outRealUpperBand"] = std::move(r.upper);
      o.series["outRealMiddleBand"] = std::move(r.middle);
      o.series["outRealLowerBand"] = std::move(r.lower);
      return o;
    };
    t["MACD"] = [](const Case& c) {
      auto r = MACD(c.real_input(), {.fastperiod = c.integer("optInFastPeriod", 12),
                                     .slowperiod = c.integer("optInSlowPeriod", 26),
                                     .signalperiod = c.integer("optInSignalPeriod", 9)});
      Outputs o;
      o.series["outMACD"] = std::move(r.macd);
      o.series["outMACDSignal"] = std::move(r.signal);
      o.series["outMACDHist"] = std::move(r.hist);
      return o;
    };
    t["STOCH"] = [](const Case& c) {
      auto r = STOCH(c.in.high, c.in.low, c.in.close,
                     {.fastk_period = c.integer("optInFastK_Period", 5),
                      .slowk_period = c.integer("optInSlowK_Period", 3),
                      .slowk_matype = c.integer("optInSlowK_MAType", 0),
                      .slowd_period = c.integer("optInSlowD_Period", 3),
                      .slowd_matype = c.integer("optInSlowD_MAType", 0)});
      Outputs o;
      o.series["outSlowK"] = std::move(r.slowk);
      o.series["outSlowD"] = std::move(r.slowd);
      return o;
    };
    using Hlc = Reals (*)(In, In, In, int);
    // The lambdas below copy the loop's bindings by name: clang 14 cannot capture a binding.
    for (auto [name, fn] : {std::pair<const char*, Hlc>{"ATR", ATR}, {"ADX", ADX},
                            {"PLUS_DI", PLUS_DI}, {"MINUS_DI", MINUS_DI}, {"CCI", CCI}}) {
      // Each entry keeps its own function pointer; all five take high, low, close and a period
      // defaulting to 14.
      t[name] = [fn = fn](const Case& c) {
        return one(fn(c.in.high, c.in.low, c.in.close, c.integer("optInTimePeriod", 14)));
      };
    }
    t["MFI"] = [](const Case& c) {
      return one(MFI(c.in.high, c.in.low, c.in.close, c.in.volume,
                     c.integer("optInTimePeriod", 14)));
    };

    using Pattern = Signals (*)(In, In, In, In);
    using PatternLookback = int (*)();
// Stringizes the name and pairs the velora function with the indicator library's lookback of the
// same name, e.g. {"CDLHAMMER", CDLHAMMER, TA_CDLHAMMER_Lookback}.
#define VELORA_ROW(NAME) {#NAME, NAME, TA_##NAME##_Lookback}
    const std::tuple<const char*, Pattern, PatternLookback> plain[] = {
        VELORA_ROW(CDL3BLACKCROWS),    VELORA_ROW(CDL3INSIDE),        VELORA_ROW(CDL3OUTSIDE),
        VELORA_ROW(CDL3STARSINSOUTH),  VELORA_ROW(CDL3WHITESOLDIERS), VELORA_ROW(CDLDRAGONFLYDOJI),
        VELORA_ROW(CDLENGULFING),      VELORA_ROW(CDLGRAVESTONEDOJI), VELORA_ROW(CDLHAMMER),
        VELORA_ROW(CDLHANGINGMAN),     VELORA_ROW(CDLHARAMI),         VELORA_ROW(CDLHARAMICROSS),
        VELORA_ROW(CDLINVERTEDHAMMER), VELORA_ROW(CDLKICKING),        VELORA_ROW(CDLLADDERBOTTOM),
        VELORA_ROW(CDLMATCHINGLOW),    VELORA_ROW(CDLPIERCING),       VELORA_ROW(CDLSHOOTINGSTAR),
        VELORA_ROW(CDLTAKURI),         VELORA_ROW(CDLUNIQUE3RIVER)};
    for (const auto& [name, fn, lookback] : plain) {
      t[name] = [fn = fn, lookback = lookback](const Case& c) {
        // The library's lookback is asked per case, so compare can hold it against the file's
        // begIndex.
        return signals(fn(c.in.open, c.in.high, c.in.low, c.in.close), lookback());
      };
    }
    using PenPattern = Signals (*)(In, In, In, In, double);
    using PenLookback = int (*)(double);
    // The fourth field is the penetration used when a case gives none.
    const std::tuple<const char*, PenPattern, PenLookback, double> with_penetration[] = {
        {"CDLABANDONEDBABY", CDLABANDONEDBABY, TA_CDLABANDONEDBABY_Lookback, 0.3},
        {"CDLDARKCLOUDCOVER", CDLDARKCLOUDCOVER, TA_CDLDARKCLOUDCOVER_Lookback, 0.5},
        {"CDLEVENINGDOJISTAR", CDLEVENINGDOJISTAR, TA_CDLEVENINGDOJISTAR_Lookback, 0.3},
        {"CDLEVENINGSTAR", CDLEVENINGSTAR, TA_CDLEVENINGSTAR_Lookback, 0.3},
        {"CDLMORNINGDOJISTAR", CDLMORNINGDOJISTAR, TA_CDLMORNINGDOJISTAR_Lookback, 0.3},
        {"CDLMORNINGSTAR", CDLMORNINGSTAR, TA_CDLMORNINGSTAR_Lookback, 0.3}};
#undef VELORA_ROW
    for (const auto& [name, fn, lookback, fallback] : with_penetration) {
      t[name] = [fn = fn, lookback = lookback, fallback = fallback](const Case& c) {
        const double pen = c.real("optInPenetration", fallback);
        // The lookback gets the same penetration as the pattern, so the warm-up checked matches
        // the call actually made.
        return signals(fn(c.in.open, c.in.high, c.in.low, c.in.close, pen), lookback(pen));
      };
    }
    return t;
  }();
  return table;
}

// Reads in 64 KiB chunks until gzread returns 0 at the end or a negative value on error.
std::string read_text(const std::filesystem::path& path) {
  // gzread passes plain files through unchanged.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw OSError("cannot open " + path.string());
  std::string text;
  char buf[1 << 16];
  int got;
  while ((got = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  // Recorded before gzclose, so the handle is closed even when the read failed and an OSError
  // follows.
  const bool bad = got < 0;
  gzclose(f);
  if (bad) throw OSError("cannot read " + path.string());
  return text;
}

// A JSON null becomes NaN, matching how missing values are written. A non-number throws from get,
// and since this runs outside the per-case try, that propagates out of check_file.
std::vector<double> column(const json& input, const char* name) {
  std::vector<double> out;
  if (!input.contains(name)) return out;
  for (const json& v : input.at(name))
    out.push_back(v.is_null() ? std::nan("") : v.get<double>());
  return out;
}

// Seventeen significant digits keep distinct doubles distinct in failure text; e.g. 0.1 prints as
// 0.10000000000000001.
std::string show(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// Empty when the case agrees; otherwise what differs first and how many values differ.
std::string compare(const json& expected_case, const Outputs& got, double rel_tol) {
  // For patterns the library's lookback must equal begIndex exactly, or the case fails before any
  // value is compared.
  const int begin = expected_case.at("begIndex").get<int>();
  if (got.integer && got.lookback != begin)
    return "lookback " + std::to_string(got.lookback) + ", expected " + std::to_string(begin);
  // Only outputs the file lists are checked; extra series a runner returns are ignored.
  for (const auto& [name, expected] : expected_case.at("outputs").items()) {
    const auto it = got.series.find(name);
    if (it == got.series.end()) return "no output " + name;
    const std::vector<double>& values = it->second;
    if (values.size() != expected.size())
      return name + " has " + std::to_string(values.size()) + " values, expected " +
             std::to_string(expected.size());
    int bad = 0;
    std::string first;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const json& e = expected[i];
      const double v = values[i];
      bool ok;
      if (e.is_null())
        ok = got.integer ? (v == 0.0 && static_cast<int>(i) < begin) : std::isnan(v);
      else if (got.integer)
        ok = v == e.get<double>();
      else {
        const double x = e.get<double>();
        // The tolerance scales with the larger magnitude, so an expected 0 needs an exact 0: v =
        // 1e-300 against 0 fails. A NaN result never matches a number. With rel_tol 1e-9,
        // 100.0000002 against 100 differs by 2e-7, above about 1e-7, and fails.
        ok = !std::isnan(v) && std::fabs(v - x) <= rel_tol * std::max(std::fabs(v), std::fabs(x));
      }
      // Every mismatch is counted, but only the first is described.
      if (!ok && bad++ == 0)
        first = name + "[" + std::to_string(i) + "] = " + show(v) + ", expected " +
                (e.is_null() ? std::string("null") : show(e.get<double>()));
    }
    // Returns at the first output with mismatches, so later outputs of that case go unreported.
    if (bad) return first + " (" + std::to_string(bad) + " values differ)";
  }
  return {};
}

}  // namespace

// A read or parse failure, or a missing "input" or "cases" key, throws out of here rather than
// counting as a failed case.
Report check_file(const std::filesystem::path& path, double rel_tol) {
  const json doc = json::parse(read_text(path));
  const json& input = doc.at("input");
  const Columns in{column(input, "open"), column(input, "high"), column(input, "low"),
                   column(input, "close"), column(input, "volume")};
  Report report;
  const std::string file = path.filename().string();
  for (const json& c : doc.at("cases")) {
    const std::string fn = c.at("fn").get<std::string>();
    // E.g. "ema.json.gz: EMA {"optInTimePeriod":10}"; the params are dumped exactly as stored.
    const std::string label = file + ": " + fn + " " + c.at("params").dump();
    std::string problem;
    const auto runner = runners().find(fn);
    if (runner == runners().end()) {
      // A name missing from the table is one failed case, not an exception, so the remaining cases
      // still run.
      problem = "unknown function";
    } else {
      const std::string col = c.contains("input") ? c.at("input").get<std::string>() : "close";
      try {
        // Exceptions from the runner, from option reads, or from compare (a case missing
        // "begIndex" or "outputs") all land here as that case's failure.
        problem = compare(c, runner->second(Case{in, c.at("params"), col}), rel_tol);
      } catch (const std::exception& e) {
        problem = std::string("raised: ") + e.what();
      }
    }
    // An empty problem string is the only pass; each failing case adds exactly one line to
    // failures.
    if (problem.empty()) {
      ++report.passed;
    } else {
      ++report.failed;
      report.failures.push_back(label + ": " + problem);
    }
  }
  return report;
}

}  // namespace velora::ta::golden
