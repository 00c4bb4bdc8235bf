// The reversion signal record and the candlestick tables.
#include <charconv>
#include <string>

#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace velora::cn_reversion {

namespace {

// Both the event's type name and the prefix of the duplicate-stage error text.
constexpr std::string_view kTypeName = "CnReversionSignal";
constexpr std::string_view kStageKey = "holding_stage";

// The strategy id and name are overwritten whatever the caller's fields held.
SignalFields with_identity(SignalFields fields) {
  fields.strategy_id = "MR_CN_REVERSION";
  fields.strategy_name = "周线均值回归与趋势延续策略";
  return fields;
}

// The stage parameter is a number of any kind, truncated toward zero; text and the rest are
// refused before anything is written.
std::int64_t stage_of(const Value& stage) {
  // A bool passes as 0 / 1 and as_int truncates a real toward zero, so 2.9 stores 2. Text raises a
  // TypeError.
  if (!stage.is_number() && !stage.is_boolean()) {
    throw TypeError("holding_stage must be a number, not " + std::string(type_name(stage)));
  }
  return as_int(stage, kStageKey);
}

// The stage may come only through its own parameter. Extras that already hold "holding_stage" are
// refused before the base event is built from them.
const Value* checked_extras(const Value* extras) {
  if (extras && extras->is_object() && extras->contains(kStageKey)) {
    throw TypeError(std::string(kTypeName) + "() got multiple values for argument 'holding_stage'");
  }
  return extras;
}

}  // namespace

// One shared value built on first use, returned by reference.
const Value& CnReversionSignal::default_stage() {
  static const Value one = 1;
  return one;
}

CnReversionSignal::CnReversionSignal(SignalFields fields, const Value& holding_stage, const Value* extras)
    : StrategySignalEvent(kTypeName, with_identity(std::move(fields)), checked_extras(extras)) {
  set(kStageKey, stage_of(holding_stage));
}

// A missing key reads as 1. Text is trimmed of spaces, tabs and newlines, and one leading '+' is
// skipped; from_chars must then consume all the rest. So " +3 " gives 3, while "3.5", "+" and
// all-blank text raise a ValueError.
std::int64_t CnReversionSignal::holding_stage() const {
  const Value* v = find(kStageKey);
  if (!v) return 1;
  if (v->is_string()) {
    // Integer text converts, as an integer conversion of text would; other text does not.
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t b = s.find_first_not_of(" \t\n");
    std::size_t e = s.find_last_not_of(" \t\n");
    std::int64_t out = 0;
    if (b != std::string::npos) {
      const char* first = s.data() + b + (s[b] == '+' ? 1 : 0);
      const char* last = s.data() + e + 1;
      auto [ptr, ec] = std::from_chars(first, last, out);
      if (ec == std::errc() && ptr == last && first != last) return out;
    }
    throw ValueError("invalid literal for int() with base 10: '" + s + "'");
  }
  return as_int(*v, kStageKey);
}

// Same check and truncation as the constructor's stage argument.
void CnReversionSignal::set_holding_stage(const Value& stage) { set(kStageKey, stage_of(stage)); }

// Each weight is added to bottom_weight in scan_at when the entry's recogniser is positive on the
// bar.
const std::vector<BottomPattern> BOTTOM_PATTERNS = {
    {"CDLHAMMER", 1.0},          {"CDLINVERTEDHAMMER", 0.8},     {"CDLENGULFING_BULL", 1.5},
    {"CDLMORNINGSTAR", 1.5},     {"CDLMORNINGDOJISTAR", 1.2},    {"CDLPIERCING", 1.0},
    {"CDLHARAMI_BULL", 0.8},     {"CDL3WHITESOLDIERS", 1.5},     {"CDLABANDONEDBABY_BULL", 1.2},
    {"CDLDRAGONFLYDOJI", 0.8},   {"CDLKICKING_BULL", 1.0},
};

// A severe hit lists the name in top_severe_hits when its recogniser is negative on the bar.
const std::vector<std::string_view> TOP_PATTERNS_SEVERE = {"CDLEVENINGSTAR", "CDLEVENINGDOJISTAR",
                                                           "CDLENGULFING_BEAR", "CDL3BLACKCROWS"};

// A warning hit is listed only, with no weight; "CDLHARAMI_BEAR" shares its array with
// "CDLHARAMI_BULL" above.
const std::vector<std::string_view> TOP_PATTERNS_WARNING = {"CDLSHOOTINGSTAR", "CDLDARKCLOUDCOVER", "CDLHANGINGMAN",
                                                            "CDLGRAVESTONEDOJI", "CDLHARAMI_BEAR"};

}  // namespace velora::cn_reversion
