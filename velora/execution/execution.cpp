/*
 * Implements the next-open matcher, the status texts, the map view of an unfilled record, the
 * price-limit ratio and the run summary. Buy and sell share one decision path, check(). It tests
 * for a usable open, then the checking mode, the volume and infinite inputs, and finally the
 * one-price lock test using the limit ratio. Each refusal becomes an UnfilledSignal built by
 * make_record. The symbol is converted to UTF-16 with ICU so the letter and digit tests apply to
 * any script. The summary checks the shape of its input before counting anything.
 */
#include "velora/execution.hpp"

#include <cmath>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"

namespace velora::execution {
namespace {

// Indexed by the enum's underlying value, so the order must match the ExecutionStatus declaration;
// to_string and parse_execution_status both rely on it.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "FILLED", "LIMIT_UP_LOCKED", "LIMIT_DOWN_LOCKED", "SUSPENDED",
    "SKIPPED_ALREADY_IN_POSITION", "INSUFFICIENT_LIQUIDITY", "EXPIRED"};

// ---- text ------------------------------------------------------------------------------

// UTF-8 to UTF-16; malformed bytes become U+FFFD so that every input has an answer.
std::u16string to_utf16(std::string_view s) {
  // Empty input returns at once without calling ICU.
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // A first pass with no destination only measures the output; ICU reports U_BUFFER_OVERFLOW_ERROR
  // for this, which is expected and not a failure.
  u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &err);
  // Any other failure gives an empty string. The limit-ratio code then finds neither letters nor
  // digits and, unless a risk-warning name applies, returns 0.1.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &err);
  return U_FAILURE(err) ? std::u16string{} : out;
}


// ---- matcher ---------------------------------------------------------------------------

enum class Side { Buy, Sell };

// A price to trade at: a finite number above 0 (false for NaN and for infinities).
bool usable_open(double open) { return std::isfinite(open) && open > 0.0; }

// The inputs of the lock test: a missing one has its own meaning (a missing close of day T
// skips the test, a missing high or low is no one-price bar), an infinite one none at all.
bool unusable_limit_inputs(const FillRequest& r) {
  // NaN is not infinite and passes this test: a NaN close of day T fails the close > 0 test and
  // skips the lock test, and a NaN high or low makes the flat test false.
  return std::isinf(r.signal_close_price) || std::isinf(r.next_high) || std::isinf(r.next_low);
}

// Copies the request's views into owned strings, so the record outlives the request; extra keeps
// its default empty map.
UnfilledSignal make_record(const FillRequest& r, Side side, ExecutionStatus status,
                           std::string reason, std::string details) {
  return UnfilledSignal{.symbol = std::string(r.symbol),
                        .signal_date = std::string(r.signal_date),
                        .action = side == Side::Buy ? "BUY" : "SELL",
                        .engine = std::string(r.engine),
                        .status = status,
                        .reason = std::move(reason),
                        .details = std::move(details),
                        .price_at_signal = r.signal_close_price,
                        .target_price = r.next_open};
}

FillDecision suspended(const FillRequest& r, Side side) {
  return {false, 0.0,
          make_record(r, side, ExecutionStatus::SUSPENDED,
                      side == Side::Buy ? "标的次日停牌或无成交量" : "标的次日停牌，无法执行卖出离场",
                      "次日无开盘行情或成交量为0")};
}

// "+10.00" / "-10.00": explicit sign, two decimals.
std::string signed_fixed2(double x) {
  // For example, 10.0 becomes "10.00" and then "+10.00"; a negative value already carries its '-'.
  std::string s = fixed(x, 2);
  if (!s.empty() && s.front() != '-') s.insert(s.begin(), '+');
  return s;
}

// Only reached with a close of day T above 0, which the change percentage divides by. For example,
// a buy with ratio 0.1, close 10 and open 11 gives "+10%" and "+10.00".
FillDecision locked(const FillRequest& r, Side side, double ratio) {
  // Appended rather than "+" + text: g++ 12 misreads the inlined prepend as overlapping copies.
  std::string limit_pct_str(side == Side::Buy ? "+" : "-");
  limit_pct_str += fixed(ratio * 100.0, 0);
  limit_pct_str += '%';
  const std::string open_str = fixed(r.next_open, 3);
  const std::string change_str =
      signed_fixed2((r.next_open - r.signal_close_price) / r.signal_close_price * 100.0);
  if (side == Side::Buy) {
    return {false, 0.0,
            make_record(r, side, ExecutionStatus::LIMIT_UP_LOCKED,
                        "次日开盘一字涨停 (" + limit_pct_str + ") 封死，买单无法撮合",
                        "次日开盘 " + open_str + " (涨幅 " + change_str + "%) 一字封板")};
  }
  return {false, 0.0,
          make_record(r, side, ExecutionStatus::LIMIT_DOWN_LOCKED,
                      "次日开盘一字跌停 (" + limit_pct_str + ") 封死，卖单无法撮合",
                      "次日开盘 " + open_str + " (跌幅 " + change_str + "%) 一字跌停封死")};
}

FillDecision check(const ExecutionMatcher& m, const FillRequest& r, Side side) {
  // With the default 0.0005 the factor is 1.0005 for a buy and 0.9995 for a sell, so open 4.00
  // fills at 4.002 or 3.998.
  const double slip = side == Side::Buy ? 1.0 + m.slippage_rate : 1.0 - m.slippage_rate;
  // Without an open there is no price to trade at, whatever the checking mode.
  if (!usable_open(r.next_open)) return suspended(r, side);
  // Outside strict mode, any usable open fills, with no volume or lock test.
  if (!m.strict_limit_check) return {true, r.next_open * slip, std::nullopt};
  if (r.next_volume <= 0.0) return suspended(r, side);  // a missing volume passes
  if (unusable_limit_inputs(r)) return suspended(r, side);

  const double ratio = get_a_share_price_limit_ratio(r.symbol, r.name);
  // A ratio of 1.0 (letters-only symbol) skips the lock test. For example, close 10 with ratio 0.1
  // puts the buy threshold at 10.95 and the sell threshold at 9.05.
  if (ratio < 0.9 && r.signal_close_price > 0.0) {
    // One-price bar: the open lies within 0.0001 of both the high and the low.
    const bool flat = std::fabs(r.next_open - r.next_high) < 0.0001 &&
                      std::fabs(r.next_open - r.next_low) < 0.0001;
    // Half a point of tolerance under the exchange limit: a one-price open that close to
    // the limit leaves no queue to trade against.
    const bool at_limit =
        side == Side::Buy ? r.next_open >= r.signal_close_price * (1.0 + ratio - 0.005)
                          : r.next_open <= r.signal_close_price * (1.0 - ratio + 0.005);
    if (flat && at_limit) return locked(r, side, ratio);
  }
  return {true, r.next_open * slip, std::nullopt};
}

// ---- summary ---------------------------------------------------------------------------

// A status value as text: text stays as it is; other scalars in the host's spelling.
std::string status_text(const Value& v) {
  // A present but null status counts under "None", a boolean under "True" or "False"; integers and
  // other kinds use their dump text, so 3 becomes "3".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return shortest(v.get<double>());
  return v.dump();
}

bool counts(const Value& entry) {
  // Non-maps (including null) and empty maps never count.
  if (!entry.is_object() || entry.empty()) return false;
  for (const char* key : {"symbol", "status", "action"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && truthy(*it)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view to_string(ExecutionStatus s) {
  // at() throws for a value outside the seven declared members, such as one produced by a cast.
  return kStatusNames.at(static_cast<std::size_t>(s));
}

// Exact, case-sensitive match against the status names; "filled" is rejected.
ExecutionStatus parse_execution_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<ExecutionStatus>(i);
  throw ValueError("'" + std::string(text) + "' is not a valid ExecutionStatus");
}

Value UnfilledSignal::to_dict() const {
  Value m = Value::object();
  // Each field is filled through get(), so the map and get() cannot disagree.
  for (std::string_view key : keys) m[std::string(key)] = get(key);
  return m;
}

Value UnfilledSignal::get(std::string_view key) const {
  if (key == "symbol") return symbol;
  if (key == "signal_date") return signal_date;
  if (key == "action") return action;
  if (key == "engine") return engine;
  if (key == "status") return std::string(to_string(status));
  if (key == "reason") return reason;
  if (key == "details") return details;
  if (key == "price_at_signal") return price_at_signal;
  if (key == "target_price") return target_price;
  if (key == "extra") return extra;
  throw KeyError(std::string(key));
}

// For example, " sh600000 " becomes "SH600000" with digits "600000", which gives 0.1, and "SPY" is
// letters only, which gives 1.0. The letters-only test runs before the name check, so an "ST" name
// never lowers a letters-only symbol, while on any other code the name check takes precedence.
double get_a_share_price_limit_ratio(std::string_view symbol, std::optional<std::string_view> name) {
  const std::u16string sym = to_utf16(text::upper(text::strip(symbol)));

  bool letters_only = !sym.empty();
  std::string num_code;  // UTF-8 of the decimal digits, in order
  for (std::size_t i = 0; i < sym.size();) {
    UChar32 c;
    U16_NEXT(sym.data(), i, sym.size(), c);
    if (!u_isalpha(c)) letters_only = false;
    // u_isdigit also accepts non-ASCII decimal digits; they are appended as multi-byte UTF-8, so
    // they match none of the ASCII prefixes below.
    if (u_isdigit(c)) {
      char buf[4];
      std::size_t n = 0;
      UBool error = false;
      // Four bytes hold any code point in UTF-8.
      U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
      if (!error) num_code.append(buf, n);
    }
  }
  if (letters_only) return 1.0;

  if (name && !name->empty()) {
    if (text::upper(*name).find("ST") != std::string::npos) return 0.05;
  }

  // A symbol with no digits at all, such as "-", gets 0.1.
  if (num_code.empty()) return 0.1;
  const auto starts = [&](std::string_view p) { return std::string_view(num_code).starts_with(p); };
  if (starts("8") || starts("4") || starts("920")) return 0.3;
  if (starts("688") || starts("689") || starts("588")) return 0.2;
  if (starts("300") || starts("301")) return 0.2;
  // These ETFs match only as whole codes, not as prefixes.
  for (std::string_view etf : {"159915", "159949", "159952", "159977", "159995"})
    if (num_code == etf) return 0.2;
  return 0.1;
}

FillDecision ExecutionMatcher::check_buy_feasibility(const FillRequest& request) const {
  return check(*this, request, Side::Buy);
}

FillDecision ExecutionMatcher::check_sell_feasibility(const FillRequest& request) const {
  return check(*this, request, Side::Sell);
}

FillDecision ExecutionMatcher::check_buy_feasibility(std::string_view symbol, std::string_view signal_date,
                                                     std::string_view engine, double signal_close_price,
                                                     double next_open, double next_high, double next_low,
                                                     double next_close, double next_volume,
                                                     std::optional<std::string_view> name) const {
  // Builds the request in field order; the views must outlive this call.
  return check_buy_feasibility(FillRequest{symbol, signal_date, engine, signal_close_price, next_open,
                                           next_high, next_low, next_close, next_volume, name});
}

FillDecision ExecutionMatcher::check_sell_feasibility(std::string_view symbol, std::string_view signal_date,
                                                      std::string_view engine, double signal_close_price,
                                                      double next_open, double next_high, double next_low,
                                                      double next_close, double next_volume,
                                                      std::optional<std::string_view> name) const {
  return check_sell_feasibility(FillRequest{symbol, signal_date, engine, signal_close_price, next_open,
                                            next_high, next_low, next_close, next_volume, name});
}

// Example: capital 10000 at rate 0.0002 gives a fee of 2 and 9998 investable; at price 4 that is
// 2499.5 shares.
BuyExecution ExecutionMatcher::calculate_buy_execution(double capital, double fill_price) const {
  const double fee = capital * fee_rate;
  const double investable = capital - fee;
  // The negated comparisons also reject NaN capital or price.
  if (!(investable > 0.0) || !(fill_price > 0.0)) return {};
  const double shares = investable / fill_price;
  if (!(shares > 0.0)) return {};  // an infinite price buys nothing either
  return {shares, fee, investable};
}

SellExecution ExecutionMatcher::calculate_sell_execution(double shares, double fill_price) const {
  // Example: 100 shares at 5 give gross 500, fee 0.1 and net 499.9. When gross is not above 0, or
  // is NaN, net becomes 0.0 while gross and fee keep their values.
  const double gross = shares * fill_price;
  const double fee = gross * fee_rate;
  const double net = gross - fee;
  return {gross, fee, net > 0.0 ? net : 0.0};
}

Value compute_execution_summary(std::size_t filled_trades, std::span<const Value> unfilled_signals) {
  // A first pass only validates, so a bad entry throws before any counting.
  for (const Value& entry : unfilled_signals) {
    if (!entry.is_object() && !entry.is_null())
      throw TypeError("compute_execution_summary: every unfilled signal must be a map or None, got " +
                      std::string(type_name(entry)));
  }
  std::int64_t unfilled = 0, buys = 0, sells = 0;
  Value reason_stats = Value::object();
  for (const Value& entry : unfilled_signals) {
    if (!counts(entry)) continue;
    ++unfilled;
    const auto action = entry.find("action");
    // A counted entry whose action is missing, not text, or any other text counts as unfilled but
    // on neither side.
    if (action != entry.end() && action->is_string()) {
      const auto& a = action->get_ref<const std::string&>();
      if (a == "BUY") ++buys;
      if (a == "SELL") ++sells;
    }
    const auto status = entry.find("status");
    // A missing status counts under "OTHER"; a present one, even null, uses its text.
    const std::string key = status != entry.end() ? status_text(*status) : "OTHER";
    auto slot = reason_stats.find(key);
    // A new key starts at 1, so keys appear in order of first occurrence.
    if (slot == reason_stats.end())
      reason_stats[key] = std::int64_t{1};
    else
      *slot = slot->get<std::int64_t>() + 1;
  }

  const auto filled = static_cast<std::int64_t>(filled_trades);
  // Unfilled sells are left out of the total. Example: 3 filled trades, 1 unfilled buy and 2
  // unfilled sells give a total of 4 and a fill rate of 75.0.
  const std::int64_t total = filled + buys;
  // With no filled trades and no unfilled buys the total is 0, and the rate is reported as 100.0.
  const double fill_rate =
      total > 0 ? round_half_even(static_cast<double>(filled) / static_cast<double>(total) * 100.0, 1)
                : 100.0;

  Value out = Value::object();
  out["total_signals"] = total;
  out["filled_trades"] = filled;
  out["unfilled_signals_count"] = unfilled;
  out["unfilled_buy_count"] = buys;
  out["unfilled_sell_count"] = sells;
  out["fill_rate_pct"] = fill_rate;
  out["reason_stats"] = std::move(reason_stats);
  return out;
}

Value compute_execution_summary(const Value& trades, const Value& unfilled_signals) {
  if (!trades.is_array())
    throw TypeError("compute_execution_summary: trades must be a list, got " + std::string(type_name(trades)));
  if (!unfilled_signals.is_array())
    throw TypeError("compute_execution_summary: unfilled_signals must be a list, got " +
                    std::string(type_name(unfilled_signals)));
  // Trades are only counted by size; the unfilled list is passed on as a span over the array's
  // storage.
  const auto& list = unfilled_signals.get_ref<const Value::array_t&>();
  return compute_execution_summary(trades.size(), std::span<const Value>(list.data(), list.size()));
}

}  // namespace velora::execution
