// The two buy vetoes: the bearish last bar and the retail-frenzy (vezo) gauge.
#include <algorithm>
#include <cmath>
#include <exception>

#include <spdlog/spdlog.h>

#include "velora/_basis.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/vezo_feed/internal.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/vezo_micro/internal.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/weekly_tide/internal.hpp"

namespace velora::signal_engines {

std::string detail::vezo_pool_code(const std::string& sym) {
  if (auto bare = symbol_bare_code(sym)) return std::move(*bare);
  std::string code = sym;
  for (std::string_view mark : {"sh.", "sz.", "sh", "sz"})
    for (auto at = code.find(mark); at != std::string::npos; at = code.find(mark)) code.erase(at, mark.size());
  return code;
}

namespace {

void warn_swallowed(std::string_view veto, std::string_view what) {
  log::get("velora.signal_engines")->warn("{} encountered an error: {}", veto, what);
}

// ---- bearish veto ------------------------------------------------------------------------

constexpr std::size_t kVetoMinRows = 20;
constexpr double kHealthyUpperShadow = 0.35;

// A healthy bullish bar: green (close > open, strictly) with an upper shadow of at most 35 %
// of the range. A missing price makes it not healthy.
bool is_healthy_bullish_bar(const Frame& work) {
  const std::size_t last = work.rows() - 1;
  const double high = work.at(last, "high");
  const double low = work.at(last, "low");
  const double close = work.at(last, "close");
  const double open = work.at(last, "open");
  const double body_top = close > open ? close : open;
  const double upper_shadow = high - body_top;
  const double divisor = (high - low) + 1e-9;
  if (divisor == 0.0) throw ZeroDivisionError("float division by zero");
  return close > open && upper_shadow / divisor <= kHealthyUpperShadow;
}

std::optional<std::string> volume_price_reason(const Frame& work) {
  const Value status = _basis::detect_volume_status(work);
  const auto it = status.find("vr_type");
  if (it == status.end() || !it->is_string()) return std::nullopt;
  const auto& vr_type = it->get_ref<const std::string&>();
  if (vr_type == "放量不涨" || vr_type == "高潮量") return "自研量价看跌: " + vr_type;
  return std::nullopt;
}

std::optional<std::string> reversal_reason(const Frame& work) {
  const Value result = _basis::PatternConfirmation::confirm_bearish_reversal(
      work, static_cast<std::ptrdiff_t>(work.rows()) - 1);
  const auto confirmed = result.find("confirmed");
  if (confirmed == result.end() || !truthy(*confirmed)) return std::nullopt;
  std::string reason = "自研形态看跌: ";
  const auto signals = result.find("signals");
  if (signals != result.end()) {
    bool first = true;
    for (const auto& s : *signals) {
      if (!first) reason += ", ";
      reason += as_text(s, "signals");
      first = false;
    }
  }
  return reason;
}

std::optional<std::string> candle_reason(const Frame& work) {
  const Frame patterns = _basis::detect_candle_patterns(work.tail(3));
  const std::string& last = patterns.text("candle_pattern").back();
  for (const auto p : _basis::CandlePattern::get_bearish_patterns())
    if (p.value() == last) return "TA-Lib看跌形态: " + last;
  return std::nullopt;
}

std::optional<std::string> bearish_reason(const Frame& work) {
  if (auto r = volume_price_reason(work)) return r;
  if (!is_healthy_bullish_bar(work))
    if (auto r = reversal_reason(work)) return r;
  return candle_reason(work);
}

}  // namespace

Frame detail::bearish_working_copy(const Frame& df) {
  Frame work = df;
  if (!work.has_column("obv")) work.set("obv", _basis::calculate_obv(work));
  return work;
}

BearishCheck _check_bearish_rejection(const Frame& df, std::vector<std::string>* reasons_list) {
  // Bars out of order are the caller's mistake, not a failed reading: refused here, ahead of
  // the guard that lets the buy through on every failed reading.
  if (df.rows() < kVetoMinRows) return detail::bearish_rejection(df, reasons_list);
  return detail::bearish_rejection(DatedBars(df, "df"), reasons_list);
}

BearishCheck detail::bearish_rejection(const Frame& df, std::vector<std::string>* reasons_list) {
  if (df.rows() < kVetoMinRows) return {};
  try {
    const Frame work = detail::bearish_working_copy(df);
    auto reason = bearish_reason(work);
    if (!reason) return {};
    if (reasons_list != nullptr) reasons_list->push_back(*reason);
    return {true, std::move(*reason)};
  } catch (const std::exception& e) {
    warn_swallowed("_check_bearish_rejection", e.what());
  }
  return {};
}

// ---- vezo veto ---------------------------------------------------------------------------

namespace {

enum class Family { Trend, Reversal, None };

Family family_of(std::string_view strategy_type) {
  const std::string t = text::lower(strategy_type);
  for (std::string_view s : {"trend", "breakout", "engine1", "engine3", "adaptrend"})
    if (t == s) return Family::Trend;
  for (std::string_view s : {"reversal", "cn_reversion", "engine2", "oversold"})
    if (t == s) return Family::Reversal;
  return Family::None;
}

std::optional<double> number_or_none(double x) { return std::isnan(x) ? std::nullopt : std::optional<double>(x); }

// The symbol's own score from the vezo index: the last value of the single-symbol score of
// the table, with the symbol's pool member for its prior.
std::optional<double> score_from_vezo_index(const Frame& df, const std::string& sym, detail::VezoPoolReading& pool,
                                            SeriesBook* book) {
  const std::optional<double> last =
      vezo_micro::_last_single_symbol_vezo_score(df, {.universe_item = pool.member(sym)}, book);
  return last ? number_or_none(*last) : std::nullopt;
}

// The score the caller gave, if any (a present null gives none).
std::optional<double> given_score(const NamedArgs& options) {
  if (const Value* given = options.find("vezo_score"); given != nullptr && !given->is_null())
    return detail::to_float(*given, "vezo_score");
  return std::nullopt;
}

// The first source that applies: the option, the table's last "vezo_score", the index.
std::optional<double> symbol_score(const Frame& df, const std::string& sym, const NamedArgs& options,
                                   detail::VezoTableReadings& readings) {
  if (const auto given = given_score(options)) return given;
  if (df.has_column("vezo_score")) return detail::last_number(df, "vezo_score");
  return readings.index_score(sym);
}

// The temperature the caller gave: a present macro_vezo_temp, even null, hides
// macro_temperature; a null reads as not given.
std::optional<double> given_temperature(const NamedArgs& options) {
  const Value* given = options.has("macro_vezo_temp") ? options.find("macro_vezo_temp")
                                                      : options.find("macro_temperature");
  if (given != nullptr && !given->is_null()) return detail::to_float(*given, "macro_temperature");
  return std::nullopt;
}

// The given temperature, else the table's last "macro_vezo_temp".
std::optional<double> market_temperature(const Frame& df, const NamedArgs& options) {
  if (const auto given = given_temperature(options)) return given;
  if (df.has_column("macro_vezo_temp")) return detail::last_number(df, "macro_vezo_temp");
  return std::nullopt;
}

// An EMA entry, the close itself where the average has no value.
double ema_or(double ema, double close) { return std::isnan(ema) ? close : ema; }

std::string trend_rejection(std::optional<double> temp, double vezo, bool above_ema60) {
  if (temp && *temp >= 75.0) return "全市场宏观韭菜水温过热(" + fixed(*temp, 1) + "度)，空仓防系统性冲顶站岗";
  if (above_ema60 && vezo >= 75.0) return "标的散户狂热站岗区(" + fixed(vezo, 1) + "分>=75)，严防高位加速诱多";
  if (!above_ema60 && vezo >= 65.0)
    return "弱势通道反弹诱多(" + fixed(vezo, 1) + "分>=65)，空头高分深度暴跌风险高";
  return "";
}

std::string reversal_rejection(std::optional<double> temp, double vezo) {
  if (temp && *temp >= 70.0) return "全市场宏观韭菜水温严重过热(" + fixed(*temp, 1) + "度>=70)，左侧防高位踩踏";
  if (vezo >= 68.0) return "标的散户脉冲过热(" + fixed(vezo, 1) + "分>=68)，非冰点左侧环境";
  return "";
}

Value rounded_or_null(std::optional<double> x) { return x ? Value(round_half_even(*x, 1)) : Value(nullptr); }

VezoCheck passed() { return {false, "", std::make_shared<const Value>(Value::object())}; }

// What the veto reads on its day: the score and temperature (absent when not found), the
// close and its EMA(60) and EMA(53) (the close where an average has no value).
struct Readings {
  std::optional<double> score, temperature;
  double close = 0, ema60 = 0, ema53 = 0;
};

VezoCheck verdict(const Readings& r, std::string_view strategy_type, std::vector<std::string>* reasons_list) {
  if (!r.score && !r.temperature) return passed();
  const bool above_ema60 = r.close >= r.ema60;
  const bool deep_bear = r.close < r.ema53;
  const double vezo = r.score.value_or(50.0);
  std::string reason;
  switch (family_of(strategy_type)) {
    case Family::Trend:
      reason = trend_rejection(r.temperature, vezo, above_ema60);
      break;
    case Family::Reversal:
      reason = reversal_rejection(r.temperature, vezo);
      break;
    case Family::None:
      break;
  }
  const bool rejected = !reason.empty();

  MapBuilder details(7);
  details.add("vezo_rejected") = rejected;
  details.add("vezo_score") = rounded_or_null(r.score);
  details.add("macro_vezo_temp") = rounded_or_null(r.temperature);
  details.add("rejection_reason") = reason;
  details.add("is_above_ema60") = above_ema60;
  details.add("is_deep_bear") = deep_bear;
  details.add("strategy_type") = std::string(strategy_type);
  if (rejected && reasons_list != nullptr) reasons_list->push_back("韭菜指数拦截: " + reason);
  return {rejected, std::move(reason), std::make_shared<const Value>(details.take())};
}

VezoCheck evaluate_vezo(const Frame& df, std::string_view strategy_type, const std::string& sym,
                        std::vector<std::string>* reasons_list, const NamedArgs& options,
                        detail::VezoTableReadings& readings) {
  Readings r{.score = symbol_score(df, sym, options, readings), .temperature = market_temperature(df, options)};
  if (!r.score && !r.temperature) return passed();
  r.close = readings.last_close();
  r.ema60 = readings.last_ema_or_close(60);
  r.ema53 = readings.last_ema_or_close(53);
  return verdict(r, strategy_type, reasons_list);
}

// The veto's early exits, before any reading: off, a US symbol, too few rows.
bool vezo_skipped(const std::string& sym, std::size_t rows, const NamedArgs& options) {
  if (!options.get_truthy("enable_vezo_filter", true)) return true;
  if (sym.starts_with("us.") || sym.starts_with("us_") || options.get_truthy("is_us", false)) return true;
  return rows < kVetoMinRows;
}

}  // namespace

VezoCheck _check_vezo_rejection(const Frame& df, std::string_view strategy_type,
                                const std::optional<std::string>& symbol, std::vector<std::string>* reasons_list,
                                const NamedArgs& options) {
  options.reject_multiple({"df", "strategy_type", "symbol", "reasons_list"}, "_check_vezo_rejection");
  // As the bearish veto: a table the veto reads is checked ahead of its guard.
  if (vezo_skipped(text::lower(text::strip(symbol.value_or(""))), df.rows(), options))
    return detail::check_vezo_rejection(df, strategy_type, symbol, reasons_list, options, nullptr);
  return detail::check_vezo_rejection(DatedBars(df, "df"), strategy_type, symbol, reasons_list, options, nullptr);
}

VezoCheck detail::check_vezo_rejection(const Frame& df, std::string_view strategy_type,
                                       const std::optional<std::string>& symbol,
                                       std::vector<std::string>* reasons_list, const NamedArgs& options,
                                       VezoTableReadings* shared) {
  options.reject_multiple({"df", "strategy_type", "symbol", "reasons_list"}, "_check_vezo_rejection");
  const std::string sym = text::lower(text::strip(symbol.value_or("")));
  if (vezo_skipped(sym, df.rows(), options)) return passed();
  VezoTableReadings own(df);  // a lone call's, or another table's readings were given
  VezoTableReadings& readings = shared != nullptr && &shared->table() == &df ? *shared : own;
  try {
    return evaluate_vezo(df, strategy_type, sym, reasons_list, options, readings);
  } catch (const std::exception& e) {
    warn_swallowed("_check_vezo_rejection", e.what());
  }
  return passed();
}

// ---- the table's readings, shared by the engines of one evaluation ---------------------------

std::optional<double> detail::VezoTableReadings::index_score(const std::string& sym) {
  if (!scored_ || score_symbol_ != sym) {
    scored_ = true;
    score_symbol_ = sym;
    score_.reset();
    score_error_ = nullptr;
    try {
      score_ = score_from_vezo_index(df_, sym, *pool_, series_);
    } catch (...) {
      score_error_ = std::current_exception();
    }
  }
  if (score_error_) std::rethrow_exception(score_error_);
  return score_;
}

const vezo_feed::VezoUniverseItem* detail::VezoPoolReading::member(const std::string& sym) {
  if (sym.empty()) return nullptr;
  if (!whole_) {
    std::string code = vezo_pool_code(sym);
    if (one_code_ != code) {
      one_.reset();
      try {
        if (auto found = vezo_feed::_find_vezo_universe_item(code))
          one_ = std::make_shared<const vezo_feed::VezoUniverseItem>(std::move(*found));
      } catch (const std::exception&) {
        // an unreadable pool lists nobody, as for a run's reading
      }
      one_code_ = std::move(code);
    }
    return one_.get();
  }
  std::call_once(read_, [this] {
    try {
      items_ = std::make_shared<const std::vector<vezo_feed::VezoUniverseItem>>(vezo_feed::load_vezo_universe());
    } catch (const std::exception&) {
      items_ = std::make_shared<const std::vector<vezo_feed::VezoUniverseItem>>();
    }
  });
  const std::string code = vezo_pool_code(sym);
  for (const auto& item : *items_)
    if (item.code() == code) return &item;
  return nullptr;
}

const Series& detail::VezoTableReadings::close() {
  if (!close_) close_ = df_.col("close");
  return *close_;
}

double detail::VezoTableReadings::last_close() { return close().values().back(); }

double detail::VezoTableReadings::last_ema_or_close(std::int64_t period) {
  std::optional<double>* held = period == 60 ? &ema60_ : period == 53 ? &ema53_ : nullptr;
  auto read = [&] {
    std::vector<double> own;
    const std::span<const double> ema = close_ema(df_, period, series_, own);
    return ema.empty() ? last_close() : ema_or(ema.back(), last_close());
  };
  if (held == nullptr) return read();
  if (!*held) *held = read();
  return **held;
}

std::span<const double> detail::close_ema(const Frame& df, std::int64_t period, SeriesBook* book,
                                          std::vector<double>& own) {
  // A close of numbers is read in place; another kind is converted as a Series of it is.
  if (df.column_type("close") == ColumnType::Double)
    return weekly_tide::detail::gap_safe_ema_from(book, df.values("close"), period, own);
  own = weekly_tide::detail::safe_ema(df.col("close"), period).release();
  return own;
}

// ---- the veto row by row ---------------------------------------------------------------------

// From this many rows on, a row's single-symbol score no longer depends on the rows after it.
constexpr std::size_t kCausalVezoRows = 120;

detail::VezoByRow::VezoByRow(const Frame& df) : df_(df) {}

VezoCheck detail::VezoByRow::check(std::size_t rows, std::string_view strategy_type, const std::string& symbol,
                                   const NamedArgs& options) {
  options.reject_multiple({"df", "strategy_type", "symbol", "reasons_list"}, "_check_vezo_rejection");
  const std::string sym = text::lower(text::strip(symbol));
  if (vezo_skipped(sym, rows, options)) return passed();
  // Readings the table itself carries are read over the prefix, as a lone call reads them.
  const bool own_columns = df_.has_column("vezo_score") || df_.has_column("macro_vezo_temp");
  if (rows >= kCausalVezoRows && !own_columns && !failed_) {
    try {
      return from_whole_table(rows - 1, strategy_type, sym, options);
    } catch (const std::exception&) {
      failed_ = true;  // the lone call on the prefix decides what an error means
    }
  }
  const Frame prefix = df_.head(rows);
  return check_vezo_rejection(prefix, strategy_type, symbol, nullptr, options, nullptr);
}

VezoCheck detail::VezoByRow::from_whole_table(std::size_t row, std::string_view strategy_type, const std::string& sym,
                                              const NamedArgs& options) {
  Readings r{.score = given_score(options), .temperature = given_temperature(options)};
  if (!r.score) r.score = number_or_none(score_at(sym, row));
  if (!r.score && !r.temperature) return passed();
  if (!close_) {
    Series close = df_.col("close");
    ema60_ = weekly_tide::detail::safe_ema(close, 60).release();
    ema53_ = weekly_tide::detail::safe_ema(close, 53).release();
    close_ = std::move(close).release();
  }
  r.close = (*close_)[row];
  r.ema60 = ema_or(ema60_[row], r.close);
  r.ema53 = ema_or(ema53_[row], r.close);
  return verdict(r, strategy_type, nullptr);
}

double detail::VezoByRow::score_at(const std::string& sym, std::size_t row) {
  if (!score_ || score_symbol_ != sym) {
    VezoPoolReading pool(false);
    score_ = vezo_micro::compute_single_symbol_vezo_score(df_, {.universe_item = pool.member(sym)}).release();
    score_symbol_ = sym;
  }
  return (*score_)[row];
}

}  // namespace velora::signal_engines
