// The day-T signal over a daily table: the eight parameters taken out of the named arguments
// and checked, the day's inputs, the decision.
#include <cmath>
#include <optional>
#include <string>

#include "velora/cn_reversion.hpp"
#include "velora/cn_reversion/internal.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines/internal.hpp"

namespace velora::cn_reversion {

namespace detail {

namespace {

// The history of a single call: the table itself.
class FrameHistory final : public DayHistory {
 public:
  explicit FrameHistory(const Frame& df) : df_(df) {}

  std::optional<std::size_t> rows_after(Timestamp exit, Timestamp today) const override {
    if (!df_.index().is_time()) return std::nullopt;  // row numbers do not compare with dates
    std::size_t n = 0;
    for (Timestamp t : df_.index().timestamps()) n += t > exit && t <= today;
    return n;
  }

  double close_ema(int period) const override {
    const ta::Reals ema = ta::EMA(df_.values("close"), period);
    return ema.size() > 0 ? ema[ema.size() - 1] : std::nan("");
  }

  signal_engines::VezoCheck vezo(const std::string& symbol, const NamedArgs& options) const override {
    return signal_engines::detail::check_vezo_rejection(df_, "reversal", symbol, nullptr, options, nullptr);
  }

 private:
  const Frame& df_;
};

}  // namespace

CnReversionSignal signal_for_table(const Frame& df, const std::string& symbol, const Holding& position,
                                   const Value* trade_history, const NamedArgs& options, SeriesBook* book) {
  auto prepared = prepare_day(df, symbol, position.holding_stage, position.holding_weeks, options, book);
  if (auto* early = std::get_if<CnReversionSignal>(&prepared)) return std::move(*early);
  return decide(std::move(std::get<DayInputs>(prepared)), symbol, position, trade_history, options,
                FrameHistory(df));
}

}  // namespace detail

namespace {

constexpr std::string_view kOperation = "get_cn_reversion_signal";

[[noreturn]] void wrong_kind(std::string_view name, std::string_view wanted, const Value& v) {
  throw TypeError(std::string(kOperation) + "() argument '" + std::string(name) + "' must be " +
                  std::string(wanted) + ", not " + std::string(type_name(v)));
}

// A number of any kind (a bool counts as 0 / 1); text and the rest are refused.
const Value& number_arg(const Value& v, std::string_view name) {
  if (!v.is_number() && !v.is_boolean()) wrong_kind(name, "a number", v);
  return v;
}

}  // namespace

CnReversionSignal detail::reversion_signal(const Frame& df, const NamedArgs& args, SeriesBook* book) {
  NamedArgs options = args;
  options.reject_multiple({"df_daily"}, kOperation);
  std::string symbol = "TARGET";
  if (auto v = options.take("symbol")) {
    if (!v->is_string()) wrong_kind("symbol", "text", *v);
    symbol = v->get<std::string>();
  }
  detail::Holding position;
  if (auto v = options.take("is_holding")) position.is_holding = truthy(*v);
  if (auto v = options.take("entry_price")) position.entry_price = as_real(number_arg(*v, "entry_price"), "entry_price");
  if (auto v = options.take("holding_stage"))
    position.holding_stage = as_int(number_arg(*v, "holding_stage"), "holding_stage");
  if (auto v = options.take("holding_weeks"))
    position.holding_weeks = as_int(number_arg(*v, "holding_weeks"), "holding_weeks");
  if (auto v = options.take("current_stop_loss"))
    position.current_stop_loss = as_real(number_arg(*v, "current_stop_loss"), "current_stop_loss");
  // The caller's list is read where it lies: no copy of the closed trades.
  const Value* history = args.find("trade_history");
  options.erase("trade_history");
  if (history && !history->is_null() && !history->is_array()) wrong_kind("trade_history", "a list", *history);
  const Value* trades = history && history->is_array() ? history : nullptr;
  return detail::signal_for_table(df, symbol, position, trades, options, book);
}

CnReversionSignal get_cn_reversion_signal(const Frame& df, const NamedArgs& args) {
  // Day T is the last row, and the weekly bars follow the dates: both read the rows in date
  // order, on the dates core reads the table by.
  const DatedBars bars(df, "bars");
  return detail::reversion_signal(bars, args, nullptr);
}

}  // namespace velora::cn_reversion
