/*
 * Tests for the execution module, run under GoogleTest. They check that status names round-trip
 * through text, that an UnfilledSignal must be given a status and copies its extra map deeply, and
 * that the A-share price-limit ratio is chosen from the symbol and name. They drive
 * ExecutionMatcher's buy and sell feasibility checks through a table of bars, then check buy and
 * sell sizing with fees and the summary that counts fills against refused signals. Each table runs
 * its rows in one loop, and SCOPED_TRACE labels any failure with its row.
 */
#include "velora/execution.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/value.hpp"

namespace execution_test {

namespace ex = velora::execution;
using ex::ExecutionMatcher;
using ex::ExecutionStatus;
using ex::UnfilledSignal;
using velora::Value;

namespace {

using velora::kNaN;
// Pairs with velora::kNaN so the tables can tell an infinite input, which the matcher refuses,
// from a missing one, which it tolerates.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Collects keys in the order the Value iterates them, so tests can check key order and not only
// contents.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// ---- statuses and records -------------------------------------------------------------

TEST(ExecutionStatus, TextValuesAreMemberNames) {
  // Listed in the order of EXECUTION_STATUSES; the loop compares by index, so this order must
  // follow any change to the enum list.
  const std::vector<std::string> names = {"FILLED", "LIMIT_UP_LOCKED", "LIMIT_DOWN_LOCKED", "SUSPENDED",
                                          "SKIPPED_ALREADY_IN_POSITION", "INSUFFICIENT_LIQUIDITY",
                                          "EXPIRED"};
  // Checking the size first stops the indexed loop from reading past either list.
  ASSERT_EQ(ex::EXECUTION_STATUSES.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ex::to_string(ex::EXECUTION_STATUSES[i]), names[i]);
    EXPECT_EQ(ex::parse_execution_status(names[i]), ex::EXECUTION_STATUSES[i]);
  }
  // Comparing a status with text is case-sensitive, like parsing: "suspended" neither compares
  // equal nor parses.
  EXPECT_TRUE(ExecutionStatus::SUSPENDED == std::string_view("SUSPENDED"));
  EXPECT_FALSE(ExecutionStatus::SUSPENDED == std::string_view("suspended"));
  // Parsing rejects unknown text, including the empty string, by throwing ValueError rather than
  // returning a default status.
  EXPECT_THROW(ex::parse_execution_status("suspended"), velora::ValueError);
  EXPECT_THROW(ex::parse_execution_status(""), velora::ValueError);
}

// A record must name its status: built without one it would read FILLED and count a
// refusal as a fill. Checked at compile time, where the rule lives.
template <class Record>
concept BuildsWithoutStatus = requires { Record{.symbol = "510300", .action = "BUY", .reason = "r"}; };
// The same initialiser with a status must compile, so the negative check above fails only because
// the status is missing, not because of some other field.
template <class Record>
concept BuildsWithStatus =
    requires { Record{.symbol = "510300", .action = "BUY", .status = ExecutionStatus::EXPIRED, .reason = "r"}; };
static_assert(!BuildsWithoutStatus<UnfilledSignal>);
static_assert(BuildsWithStatus<UnfilledSignal>);
// Without a default constructor, no code path can make a record with an unset status.
static_assert(!std::is_default_constructible_v<UnfilledSignal>);

// Fields left out of the initialiser take defaults: target_price is 0.0 and extra is an empty
// object.
TEST(UnfilledSignal, DefaultsAndOwnExtraMaps) {
  UnfilledSignal a{.symbol = "510300", .signal_date = "2024-01-05", .action = "BUY", .engine = "engine1",
                   .status = ExecutionStatus::SUSPENDED, .reason = "r", .details = "d",
                   .price_at_signal = 3.5};
  // A copy owns its own extra map, so writing into b.extra leaves a untouched and makes the two
  // unequal.
  UnfilledSignal b = a;
  EXPECT_EQ(a.target_price, 0.0);
  EXPECT_TRUE(a.extra.is_object() && a.extra.empty());
  EXPECT_EQ(a, b);
  b.extra["note"] = 1;
  EXPECT_TRUE(a.extra.empty());
  EXPECT_NE(a, b);
}

// to_dict writes the status as its text and gives extra as an independent copy; to_map, get and
// operator[] read the same fields by key.
TEST(UnfilledSignal, MapFormHasStatusTextAndSharesNothing) {
  UnfilledSignal rec{.symbol = "159915", .signal_date = "2024-02-01", .action = "SELL", .engine = "engine3",
                     .status = ExecutionStatus::LIMIT_UP_LOCKED, .reason = "why", .details = "prices",
                     .price_at_signal = 10.0, .target_price = 11.0};
  rec.extra["levels"] = Value::array({1, 2});
  // Keys come out in field-declaration order, with extra last.
  Value m = rec.to_dict();
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"symbol", "signal_date", "action", "engine", "status",
                                                  "reason", "details", "price_at_signal", "target_price",
                                                  "extra"}));
  EXPECT_EQ(m["status"], "LIMIT_UP_LOCKED");
  EXPECT_EQ(rec.status, ExecutionStatus::LIMIT_UP_LOCKED);
  EXPECT_EQ(m["symbol"], "159915");
  EXPECT_EQ(m["price_at_signal"].get<double>(), 10.0);
  EXPECT_EQ(m["target_price"].get<double>(), 11.0);
  // Editing the map, including appending to a nested array, must not reach back into rec.extra.
  m["extra"]["added"] = true;
  m["extra"]["levels"].push_back(3);
  EXPECT_EQ(rec.extra, Value({{"levels", {1, 2}}}));
  EXPECT_EQ(rec.to_map(), rec.to_dict());
  EXPECT_EQ(rec.get("engine"), "engine3");
  EXPECT_EQ(rec["status"], "LIMIT_UP_LOCKED");
  // An unknown key throws KeyError instead of returning null.
  EXPECT_THROW(rec.get("state"), velora::KeyError);
}

// ---- price limits ---------------------------------------------------------------------

TEST(PriceLimitRatio, Table) {
  // An absent name (nullopt) differs from an empty one; both give 0.1 for a numeric symbol here.
  struct Case {
    std::string symbol;
    std::optional<std::string> name;
    double ratio;
  };
  // The rows show the rules. A symbol of letters only, after surrounding whitespace is trimmed,
  // has no limit (1.0), even with an ST name. Otherwise an ST in the name, matched
  // case-insensitively and ahead of any board rule, gives 0.05. 688, 689, 588, 300 and 301 codes
  // and some 159 codes give 0.2, 830, 430 and 920 codes give 0.3, and anything else, including an
  // empty symbol, gives 0.1.
  const std::vector<Case> cases = {
      {"QQQ", std::nullopt, 1.0},
      {" spy ", std::nullopt, 1.0},
      {"\t\xe3\x80\x80" "spy\n", std::nullopt, 1.0},  // ideographic space trimmed
      {"QQQ", "*ST QQQ", 1.0},
      {"沪深", std::nullopt, 1.0},  // Chinese characters are letters
      {"QQQ\xe3\x80\x82", std::nullopt, 0.1},  // an ideographic full stop is not
      {"BRK.B", std::nullopt, 0.1},
      {"", std::nullopt, 0.1},
      {"   ", std::nullopt, 0.1},
      {"600000.SH", std::nullopt, 0.1},
      {"SH600000", std::nullopt, 0.1},
      {"600000", "*ST海润", 0.05},
      {"510300", "Best", 0.05},
      {"510300", "st", 0.05},
      {"510300", "\xef\xac\x86", 0.05},  // the ligature st upper-cases to ST
      {"510300", "", 0.1},
      {"510300", "S T", 0.1},
      {"sh688001", std::nullopt, 0.2},
      {"689009", std::nullopt, 0.2},
      {"588000", std::nullopt, 0.2},
      {"300750", std::nullopt, 0.2},
      {"sz301001", std::nullopt, 0.2},
      {"300750", "ST 某某", 0.05},
      {"159915", std::nullopt, 0.2},
      {"sz159949", std::nullopt, 0.2},
      {"159952.SZ", std::nullopt, 0.2},
      {"159977", std::nullopt, 0.2},
      {"159995", std::nullopt, 0.2},
      {"159919", std::nullopt, 0.1},
      {"830799", std::nullopt, 0.3},
      {"430047", std::nullopt, 0.3},
      {"920001", std::nullopt, 0.3},
      {"bj920001", std::nullopt, 0.3},
      {"A1B2", std::nullopt, 0.1},
      {"512480", std::nullopt, 0.1},
  };
  // Each ratio is compared exactly, so the function must return these literal values.
  for (const auto& c : cases) {
    SCOPED_TRACE("symbol '" + c.symbol + "' name '" + c.name.value_or("<none>") + "'");
    // The view points into c.name, which lives in cases for the whole loop.
    const std::optional<std::string_view> name =
        c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    EXPECT_EQ(ex::get_a_share_price_limit_ratio(c.symbol, name), c.ratio);
  }
}

// ---- the matcher ----------------------------------------------------------------------

namespace {

enum class Side { Buy, Sell };

// One matcher row. The inputs are the close of signal day T and the next day's open, high, low and
// volume. The expected outcome is either a fill at a price or a refusal with a status and optional
// text.
struct MatchCase {
  const char* what;
  Side side;
  const char* symbol;
  std::optional<std::string_view> name;
  double close;  // day T
  double open, high, low, volume;
  // True turns on the limit-lock and volume checks; false skips both.
  bool strict;
  // expected
  bool fill;
  double price;  // executed price on a fill
  ExecutionStatus status;
  const char* reason;   // nullptr: not checked
  const char* details;  // nullptr: not checked
};

}  // namespace

// Buys pay slippage and sells give it up at the default rate of 0.0005: a fill at open 11.0 buys
// at 11.0 × 1.0005 = 11.0055 and sells at 11.0 × 0.9995 = 10.9945.
TEST(ExecutionMatcher, TableOfCases) {
  const auto B = Side::Buy;
  const auto S = Side::Sell;
  const auto F = ExecutionStatus::FILLED;  // unused on fills
  const auto UP = ExecutionStatus::LIMIT_UP_LOCKED;
  const auto DOWN = ExecutionStatus::LIMIT_DOWN_LOCKED;
  const auto SUSP = ExecutionStatus::SUSPENDED;
  // The rows put the lock threshold half a point inside the limit: buys lock at or above 10 × (1 +
  // 0.10 − 0.005) = 10.95 and sells at or below 10 × (1 − 0.10 + 0.005) = 9.05. A lock needs a
  // one-price bar, with high and low within 1e-4 of each other, and only the limit on the order's
  // side counts.
  const std::vector<MatchCase> cases = {
      // 10 % main board: the lock threshold is 10.95, below the exchange limit of 11.00.
      {"10% one-price at the limit", B, "510300", {}, 10.0, 11.0, 11.0, 11.0, 1e6, true, false, 0, UP,
       "次日开盘一字涨停 (+10%) 封死，买单无法撮合", "次日开盘 11.000 (涨幅 +10.00%) 一字封板"},
      {"10% one-price over the threshold", B, "510300", {}, 10.0, 10.96, 10.96, 10.96, 1e6, true, false, 0, UP,
       nullptr, "次日开盘 10.960 (涨幅 +9.60%) 一字封板"},
      {"10% one-price under the threshold", B, "510300", {}, 10.0, 10.94, 10.94, 10.94, 1e6, true, true,
       10.94 * 1.0005, F, nullptr, nullptr},
      {"10% at the limit but trading away", B, "600000", {}, 10.0, 11.0, 11.0, 10.8, 1e6, true, true,
       11.0 * 1.0005, F, nullptr, nullptr},
      {"10% high within 1e-4", B, "600000", {}, 10.0, 11.0, 11.00005, 10.99995, 1e6, true, false, 0, UP,
       nullptr, nullptr},
      {"10% sell one-price at the limit", S, "510300", {}, 10.0, 9.0, 9.0, 9.0, 1e6, true, false, 0, DOWN,
       "次日开盘一字跌停 (-10%) 封死，卖单无法撮合", "次日开盘 9.000 (跌幅 -10.00%) 一字跌停封死"},
      {"10% sell under the threshold", S, "510300", {}, 10.0, 9.04, 9.04, 9.04, 1e6, true, false, 0, DOWN,
       nullptr, "次日开盘 9.040 (跌幅 -9.60%) 一字跌停封死"},
      {"10% sell above the threshold", S, "510300", {}, 10.0, 9.06, 9.06, 9.06, 1e6, true, true,
       9.06 * 0.9995, F, nullptr, nullptr},
      {"sell at the upper limit is no lock", S, "510300", {}, 10.0, 11.0, 11.0, 11.0, 1e6, true, true,
       11.0 * 0.9995, F, nullptr, nullptr},
      {"buy at the lower limit is no lock", B, "510300", {}, 10.0, 9.0, 9.0, 9.0, 1e6, true, true,
       9.0 * 1.0005, F, nullptr, nullptr},
      // 20 %: STAR and ChiNext.
      {"20% one-price", B, "300750", {}, 10.0, 12.0, 12.0, 12.0, 1e6, true, false, 0, UP,
       "次日开盘一字涨停 (+20%) 封死，买单无法撮合", "次日开盘 12.000 (涨幅 +20.00%) 一字封板"},
      {"20% at 11.96 (threshold 11.95)", B, "sh688001", {}, 10.0, 11.96, 11.96, 11.96, 1e6, true, false, 0, UP,
       nullptr, nullptr},
      {"20% one-price at +10% fills", B, "159915", {}, 10.0, 11.0, 11.0, 11.0, 1e6, true, true, 11.0 * 1.0005,
       F, nullptr, nullptr},
      {"20% sell", S, "588000", {}, 10.0, 8.0, 8.0, 8.0, 1e6, true, false, 0, DOWN,
       "次日开盘一字跌停 (-20%) 封死，卖单无法撮合", nullptr},
      // 5 %: risk-warning ("ST") names.
      {"5% one-price at 10.46 (threshold 10.45)", B, "600000", "*ST某某", 10.0, 10.46, 10.46, 10.46, 1e6, true,
       false, 0, UP, "次日开盘一字涨停 (+5%) 封死，买单无法撮合", "次日开盘 10.460 (涨幅 +4.60%) 一字封板"},
      {"5% one-price at 10.44 fills", B, "600000", "*ST某某", 10.0, 10.44, 10.44, 10.44, 1e6, true, true,
       10.44 * 1.0005, F, nullptr, nullptr},
      {"5% sell", S, "300750", "ST", 10.0, 9.5, 9.5, 9.5, 1e6, true, false, 0, DOWN,
       "次日开盘一字跌停 (-5%) 封死，卖单无法撮合", "次日开盘 9.500 (跌幅 -5.00%) 一字跌停封死"},
      // 30 %: Beijing.
      {"30% one-price", B, "830799", {}, 10.0, 13.0, 13.0, 13.0, 1e6, true, false, 0, UP,
       "次日开盘一字涨停 (+30%) 封死，买单无法撮合", nullptr},
      // No limit for a letters-only symbol.
      {"US one-price far above", B, "QQQ", {}, 10.0, 15.0, 15.0, 15.0, 1e6, true, true, 15.0 * 1.0005, F,
       nullptr, nullptr},
      {"US sell far below", S, "SPY", {}, 10.0, 5.0, 5.0, 5.0, 1e6, true, true, 5.0 * 0.9995, F, nullptr,
       nullptr},
      // Suspension.
      {"volume 0", B, "510300", {}, 10.0, 10.2, 10.3, 10.1, 0.0, true, false, 0, SUSP,
       "标的次日停牌或无成交量", "次日无开盘行情或成交量为0"},
      {"negative volume", S, "510300", {}, 10.0, 10.2, 10.3, 10.1, -1.0, true, false, 0, SUSP,
       "标的次日停牌，无法执行卖出离场", "次日无开盘行情或成交量为0"},
      {"open 0", B, "510300", {}, 10.0, 0.0, 0.0, 0.0, 1e6, true, false, 0, SUSP, nullptr, nullptr},
      {"open missing", S, "510300", {}, 10.0, kNaN, kNaN, kNaN, kNaN, true, false, 0, SUSP, nullptr, nullptr},
      {"missing volume passes", B, "510300", {}, 10.0, 10.5, 10.6, 10.4, kNaN, true, true, 10.5 * 1.0005, F,
       nullptr, nullptr},
      // An open that is not a finite number above 0 is no price to trade at.
      {"open infinite", B, "510300", {}, 10.0, kInf, kInf, 10.0, 1e6, true, false, 0, SUSP,
       "标的次日停牌或无成交量", "次日无开盘行情或成交量为0"},
      {"open minus infinity", S, "510300", {}, 10.0, -kInf, 10.0, -kInf, 1e6, true, false, 0, SUSP, nullptr,
       nullptr},
      // An infinite input of the lock test cannot be judged: refused like a missing open,
      // while a missing one keeps its meaning (no lock test, no one-price bar).
      {"close of day T infinite, buy", B, "510300", {}, kInf, 10.5, 10.6, 10.4, 1e6, true, false, 0, SUSP,
       "标的次日停牌或无成交量", nullptr},
      {"close of day T infinite, sell", S, "510300", {}, kInf, 9.0, 9.0, 9.0, 1e6, true, false, 0, SUSP,
       "标的次日停牌，无法执行卖出离场", nullptr},
      {"high infinite", B, "510300", {}, 10.0, 10.5, kInf, 10.4, 1e6, true, false, 0, SUSP, nullptr, nullptr},
      {"low minus infinity", S, "510300", {}, 10.0, 10.5, 10.6, -kInf, 1e6, true, false, 0, SUSP, nullptr,
       nullptr},
      {"high infinite without a limit", B, "QQQ", {}, 10.0, 10.5, kInf, 10.4, 1e6, true, false, 0, SUSP,
       nullptr, nullptr},
      {"high and low missing", B, "510300", {}, 10.0, 11.0, kNaN, kNaN, 1e6, true, true, 11.0 * 1.0005, F,
       nullptr, nullptr},
      // Without a usable close of day T there is no lock test.
      {"close 0", B, "510300", {}, 0.0, 11.0, 11.0, 11.0, 1e6, true, true, 11.0 * 1.0005, F, nullptr, nullptr},
      {"close missing", S, "510300", {}, kNaN, 9.0, 9.0, 9.0, 1e6, true, true, 9.0 * 0.9995, F, nullptr,
       nullptr},
      // Checks off: no lock, no volume test; an unusable open is still no fill.
      {"lax limit-up fills", B, "510300", {}, 10.0, 11.0, 11.0, 11.0, 1e6, false, true, 11.0055, F, nullptr,
       nullptr},
      {"lax limit-down fills", S, "510300", {}, 10.0, 9.0, 9.0, 9.0, 1e6, false, true, 8.9955, F, nullptr,
       nullptr},
      {"lax volume 0 fills", B, "510300", {}, 10.0, 10.2, 10.3, 10.1, 0.0, false, true, 10.2 * 1.0005, F,
       nullptr, nullptr},
      {"lax open missing", B, "510300", {}, 10.0, kNaN, kNaN, kNaN, 1e6, false, false, 0, SUSP,
       "标的次日停牌或无成交量", nullptr},
      {"lax open 0", S, "510300", {}, 10.0, 0.0, 0.0, 0.0, 1e6, false, false, 0, SUSP,
       "标的次日停牌，无法执行卖出离场", nullptr},
      {"lax open negative", B, "510300", {}, 10.0, -1.0, 1.0, -1.0, 1e6, false, false, 0, SUSP, nullptr,
       nullptr},
      {"lax open infinite", B, "510300", {}, 10.0, kInf, kInf, kInf, 1e6, false, false, 0, SUSP,
       "标的次日停牌或无成交量", nullptr},
      {"lax sell open infinite", S, "QQQ", {}, 10.0, kInf, kInf, kInf, 1e6, false, false, 0, SUSP,
       "标的次日停牌，无法执行卖出离场", nullptr},
      // Lax checks read no lock input.
      {"lax close of day T infinite", B, "510300", {}, kInf, 10.5, kInf, 10.4, 1e6, false, true, 10.5 * 1.0005,
       F, nullptr, nullptr},
  };

  // Each row gets a fresh matcher, so strictness set by one row cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExecutionMatcher m{.strict_limit_check = c.strict};
    // The next close is set to the open; the rows do not vary it.
    const ex::FillRequest req{.symbol = c.symbol, .signal_date = "2024-03-01", .engine = "engine1",
                              .signal_close_price = c.close, .next_open = c.open, .next_high = c.high,
                              .next_low = c.low, .next_close = c.open, .next_volume = c.volume,
                              .name = c.name};
    // Both checks return a fill flag, a price and an optional refusal record, unpacked here by
    // structured binding.
    const auto [can_fill, price, record] =
        c.side == Side::Buy ? m.check_buy_feasibility(req) : m.check_sell_feasibility(req);
    EXPECT_EQ(can_fill, c.fill);
    if (c.fill) {
      EXPECT_DOUBLE_EQ(price, c.price);
      EXPECT_FALSE(record.has_value());
      continue;
    }
    // A refusal carries price 0.0 and a record naming the symbol, date, engine and side.
    EXPECT_EQ(price, 0.0);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->symbol, c.symbol);
    EXPECT_EQ(record->signal_date, "2024-03-01");
    EXPECT_EQ(record->engine, "engine1");
    EXPECT_EQ(record->action, c.side == Side::Buy ? "BUY" : "SELL");
    // NaN never equals itself, so a missing close or open carried into the record is checked with
    // isnan.
    if (std::isnan(c.close)) {
      EXPECT_TRUE(std::isnan(record->price_at_signal));
    } else {
      EXPECT_EQ(record->price_at_signal, c.close);
    }
    if (std::isnan(c.open)) {
      EXPECT_TRUE(std::isnan(record->target_price));
    } else {
      EXPECT_EQ(record->target_price, c.open);
    }
    // The matcher adds nothing to extra; it stays an empty object.
    EXPECT_TRUE(record->extra.is_object() && record->extra.empty());
    if (c.reason) {
      EXPECT_EQ(record->reason, c.reason);
    }
    if (c.details) {
      EXPECT_EQ(record->details, c.details);
    }
  }
}

// Positional arguments are symbol, date, engine, close of day T, next open, high, low and close,
// volume, then an optional name. Settings are public fields that the matcher reads at each call,
// not at construction.
TEST(ExecutionMatcher, PositionalFormAndSettingsReadAtEveryCall) {
  ExecutionMatcher m;
  EXPECT_EQ(m.slippage_rate, 0.0005);
  EXPECT_EQ(m.fee_rate, 0.0002);
  EXPECT_TRUE(m.strict_limit_check);

  // Close 10.0 and a one-price bar at 11.0 lock a strict buy, as in the table.
  auto locked = m.check_buy_feasibility("510300", "2024-03-01", "engine1", 10.0, 11.0, 11.0, 11.0, 11.0, 5e5);
  EXPECT_FALSE(locked.can_fill);
  m.strict_limit_check = false;
  m.slippage_rate = 0.01;
  auto filled = m.check_buy_feasibility("510300", "2024-03-01", "engine1", 10.0, 11.0, 11.0, 11.0, 11.0, 5e5);
  EXPECT_TRUE(filled.can_fill);
  // With checks off and slippage at 0.01, the same bar fills at 11.0 × 1.01 = 11.11.
  EXPECT_DOUBLE_EQ(filled.executed_price, 11.11);
  auto sold = m.check_sell_feasibility("510300", "2024-03-01", "engine1", 10.0, 10.0, 10.0, 10.0, 10.0, 5e5,
                                       "ST");
  // An ST name would give a 5% limit, but lax checks skip the lock test: 10.0 × (1 − 0.01) = 9.9.
  EXPECT_DOUBLE_EQ(sold.executed_price, 9.9);
}

TEST(ExecutionMatcher, BuySizing) {
  const ExecutionMatcher m;
  // The fee comes out of the capital first: 100000 × 0.0002 = 20, leaving 99980, which buys 99980
  // / 10 = 9998 shares.
  const auto b = m.calculate_buy_execution(100000.0, 10.0);
  EXPECT_DOUBLE_EQ(b.fee, 20.0);
  EXPECT_DOUBLE_EQ(b.investable_capital, 99980.0);
  EXPECT_DOUBLE_EQ(b.position_shares, 9998.0);
  EXPECT_DOUBLE_EQ(b.fee + b.investable_capital, 100000.0);

  // Shares are not rounded to lots: (1000 − 0.2) / 3 = 333.2666…
  const auto frac = m.calculate_buy_execution(1000.0, 3.0);  // fractional shares, no lots
  EXPECT_DOUBLE_EQ(frac.position_shares, (1000.0 - 0.2) / 3.0);

  // Nothing bought, nothing charged.
  struct Case {
    double capital, price;
  };
  // Zero, negative, NaN or infinite capital or price each give zero shares, zero fee and zero
  // capital, never NaN or a negative fee.
  for (const Case c : {Case{0.0, 10.0}, Case{100000.0, 0.0}, Case{100000.0, -1.0}, Case{100000.0, kNaN},
                       Case{kNaN, 10.0}, Case{-500.0, 10.0},
                       Case{100000.0, std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(std::to_string(c.capital) + " at " + std::to_string(c.price));
    const auto r = m.calculate_buy_execution(c.capital, c.price);
    EXPECT_EQ(r.position_shares, 0.0);
    EXPECT_EQ(r.fee, 0.0);
    EXPECT_EQ(r.investable_capital, 0.0);
  }
}

TEST(ExecutionMatcher, SellSizing) {
  ExecutionMatcher m;
  // The fee is charged on the gross amount: 1000 × 10 = 10000, fee 10000 × 0.0002 = 2, net 9998.
  const auto s = m.calculate_sell_execution(1000.0, 10.0);
  EXPECT_DOUBLE_EQ(s.gross_amount, 10000.0);
  EXPECT_DOUBLE_EQ(s.fee, 2.0);
  EXPECT_DOUBLE_EQ(s.net_proceeds, 9998.0);
  const auto none = m.calculate_sell_execution(0.0, 10.0);
  EXPECT_EQ(none.gross_amount, 0.0);
  EXPECT_EQ(none.fee, 0.0);
  EXPECT_EQ(none.net_proceeds, 0.0);
  // Changing the field after construction changes the next result: 100 × 2.5 × 0.001 = 0.25.
  m.fee_rate = 0.001;
  EXPECT_DOUBLE_EQ(m.calculate_sell_execution(100.0, 2.5).fee, 0.25);
}

// ---- summary --------------------------------------------------------------------------

namespace {

// Builds an unfilled record through parse_execution_status, so a misspelt status throws here
// rather than producing a bad row.
Value unfilled(const char* action, const char* status) {
  UnfilledSignal rec{.symbol = "510300", .signal_date = "2024-03-01", .action = action, .engine = "engine1",
                     .status = ex::parse_execution_status(status), .reason = "r", .details = "d",
                     .price_at_signal = 4.0, .target_price = 4.1};
  return rec.to_dict();
}

// Each trade carries a pnl of 1.0; the summary cases check only their count.
Value list_of(std::size_t n) {
  Value l = Value::array();
  for (std::size_t i = 0; i < n; ++i) l.push_back(Value{{"pnl", 1.0}});
  return l;
}

}  // namespace

TEST(ExecutionSummary, CountsAndReasons) {
  struct Case {
    const char* what;
    std::size_t trades;
    Value unfilled;
    std::int64_t total, count, buys, sells;
    double fill_rate;
    Value reasons;
  };
  // A buy skipped while holding, as the simulations record it: it counts as an unfilled buy.
  const Value skipped =
      UnfilledSignal{.symbol = "510300", .signal_date = "2024-03-05", .action = "BUY", .engine = "engine1",
                     .status = ExecutionStatus::SKIPPED_ALREADY_IN_POSITION,
                     .reason = "已有持仓，跳过重复突破买点",
                     .details = "已有 2024-03-01 买入的持仓 (持仓成本 1.235)", .price_at_signal = 1.3,
                     .target_price = 1.3}
          .to_dict();
  // Total signals are filled trades plus unfilled buys; unfilled sells do not add to it. The fill
  // rate is fills over total, as a percentage to one decimal: 2 / 3 gives 66.7. It is 100.0 when
  // the total is 0.
  const std::vector<Case> cases = {
      {"nothing", 0, Value::array(), 0, 0, 0, 0, 100.0, Value::object()},
      {"three fills, one locked buy", 3, Value::array({unfilled("BUY", "LIMIT_UP_LOCKED")}), 4, 1, 1, 0, 75.0,
       Value{{"LIMIT_UP_LOCKED", 1}}},
      {"two fills, one buy", 2, Value::array({unfilled("BUY", "SUSPENDED")}), 3, 1, 1, 0, 66.7,
       Value{{"SUSPENDED", 1}}},
      {"only sells", 0,
       Value::array({unfilled("SELL", "LIMIT_DOWN_LOCKED"), unfilled("SELL", "LIMIT_DOWN_LOCKED")}), 0, 2, 0,
       2, 100.0, Value{{"LIMIT_DOWN_LOCKED", 2}}},
      {"lower-case action counts on neither side", 1, Value::array({Value{{"action", "buy"}, {"status", "X"}}}),
       1, 1, 0, 0, 100.0, Value{{"X", 1}}},
      {"reason only is dropped", 1, Value::array({Value{{"reason", "r"}}}), 1, 0, 0, 0, 100.0, Value::object()},
      {"falsy entries only are dropped", 1,
       Value::array({Value{{"symbol", ""}, {"status", nullptr}, {"action", 0}}, Value::object()}), 1, 0, 0, 0,
       100.0, Value::object()},
      {"no status is OTHER", 0, Value::array({Value{{"symbol", "510300"}}}), 0, 1, 0, 0, 100.0,
       Value{{"OTHER", 1}}},
      {"status present but not text", 0,
       Value::array({Value{{"symbol", "510300"}, {"status", nullptr}}, Value{{"action", "SELL"}, {"status", 2.0}},
                     Value{{"action", "SELL"}, {"status", true}}}),
       0, 3, 0, 2, 100.0, Value{{"None", 1}, {"2.0", 1}, {"True", 1}}},
      {"null skipped", 1, Value::array({nullptr, unfilled("BUY", "SUSPENDED")}), 2, 1, 1, 0, 50.0,
       Value{{"SUSPENDED", 1}}},
      {"skipped while holding", 1, Value::array({skipped}), 2, 1, 1, 0, 50.0,
       Value{{"SKIPPED_ALREADY_IN_POSITION", 1}}},
      {"statuses in first-seen order", 5,
       Value::array({unfilled("SELL", "SUSPENDED"), unfilled("BUY", "LIMIT_UP_LOCKED"),
                     unfilled("BUY", "SUSPENDED"), skipped}),
       8, 4, 3, 1, 62.5, Value{{"SUSPENDED", 2}, {"LIMIT_UP_LOCKED", 1}, {"SKIPPED_ALREADY_IN_POSITION", 1}}},
      {"seven refused buys", 1,
       Value::array({unfilled("BUY", "SUSPENDED"), unfilled("BUY", "SUSPENDED"), unfilled("BUY", "SUSPENDED"),
                     unfilled("BUY", "SUSPENDED"), unfilled("BUY", "SUSPENDED"), unfilled("BUY", "SUSPENDED"),
                     unfilled("BUY", "SUSPENDED")}),
       8, 7, 7, 0, 12.5, Value{{"SUSPENDED", 7}}},
  };
  // Among the rows, an entry with only a reason, or with only falsy symbol, status and action, is
  // not counted. A missing status counts as OTHER, and a non-text status is counted under its
  // printed form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy lets the loop check that the summary leaves its input list unchanged.
    const Value before = c.unfilled;
    const Value s = ex::compute_execution_summary(list_of(c.trades), c.unfilled);
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"total_signals", "filled_trades", "unfilled_signals_count",
                                                    "unfilled_buy_count", "unfilled_sell_count",
                                                    "fill_rate_pct", "reason_stats"}));
    // The counts are read as 64-bit integers, so the summary must store them as integers, not
    // doubles.
    EXPECT_EQ(s["total_signals"].get<std::int64_t>(), c.total);
    EXPECT_EQ(s["filled_trades"].get<std::int64_t>(), static_cast<std::int64_t>(c.trades));
    EXPECT_EQ(s["unfilled_signals_count"].get<std::int64_t>(), c.count);
    EXPECT_EQ(s["unfilled_buy_count"].get<std::int64_t>(), c.buys);
    EXPECT_EQ(s["unfilled_sell_count"].get<std::int64_t>(), c.sells);
    // The rate must stay a floating-point number even when whole, as in 100.0.
    ASSERT_TRUE(s["fill_rate_pct"].is_number_float());
    EXPECT_EQ(s["fill_rate_pct"].get<double>(), c.fill_rate);
    EXPECT_EQ(s["reason_stats"], c.reasons);
    // reason_stats keeps statuses in the order they were first seen, which equality alone might
    // not check.
    EXPECT_EQ(keys_of(s["reason_stats"]), keys_of(c.reasons));
    EXPECT_EQ(c.unfilled, before);
  }
}

// The count form takes the number of fills and a vector of maps: 3 / (3 + 1) = 75.0.
TEST(ExecutionSummary, CountFormAndRefusals) {
  const std::vector<Value> maps = {unfilled("BUY", "SUSPENDED")};
  const Value s = ex::compute_execution_summary(3, maps);
  EXPECT_EQ(s["fill_rate_pct"].get<double>(), 75.0);

  // Null or object arguments, and unfilled entries that are not maps (a string or an array), throw
  // TypeError rather than being skipped as null entries are.
  EXPECT_THROW(ex::compute_execution_summary(Value(), Value::array()), velora::TypeError);
  EXPECT_THROW(ex::compute_execution_summary(Value::array(), Value()), velora::TypeError);
  EXPECT_THROW(ex::compute_execution_summary(Value::object(), Value::array()), velora::TypeError);
  EXPECT_THROW(ex::compute_execution_summary(Value::array(), Value::array({"SUSPENDED"})), velora::TypeError);
  EXPECT_THROW(ex::compute_execution_summary(Value::array(), Value::array({Value::array({"BUY"})})),
               velora::TypeError);
}

}  // namespace execution_test
