#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "test_support.hpp"
#include "velora/_basis.hpp"
#include "velora/core/error.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/signal_engines.hpp"
#include "velora/signal_engines/internal.hpp"
#include "velora/universe_loader.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::signal_engines::vetoes_test {
namespace {

struct Bar {
  double open, high, low, close, volume;
};

// n - extra.size() rising bars (close 10 + 0.02 i, small green bodies, volume 1e6), then the
// extra bars, on consecutive days.
Frame bars(std::size_t n, const std::vector<Bar>& extra = {}) {
  std::vector<double> open, high, low, close, volume;
  for (std::size_t i = 0; i + extra.size() < n; ++i) {
    const double c = 10.0 + 0.02 * static_cast<double>(i);
    open.push_back(c - 0.01);
    close.push_back(c);
    high.push_back(c + 0.03);
    low.push_back(c - 0.04);
    volume.push_back(1e6);
  }
  for (const Bar& b : extra) {
    open.push_back(b.open);
    high.push_back(b.high);
    low.push_back(b.low);
    close.push_back(b.close);
    volume.push_back(b.volume);
  }
  return Frame(Index(testing::dates_from("2024-01-01", n)),
               {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
}

// Close of the last base bar of bars(n, extra).
double base_close(std::size_t n, std::size_t extra) { return 10.0 + 0.02 * static_cast<double>(n - extra - 1); }

// Heavy volume, price not rising, on a long green bar without an upper shadow.
Frame volume_not_rising(std::size_t n = 30) {
  const double c = base_close(n, 1);
  return bars(n, {{c - 0.3, c * 1.005, c - 0.31, c * 1.005, 2e6}});
}

// A heavy red bar breaking the five-day low and EMA10: the reversal is confirmed.
Frame confirmed_reversal() {
  const double c = base_close(30, 1);
  return bars(30, {{c, c + 0.01, c * 0.97 - 0.01, c * 0.97, 2e6}});
}

// A bearish engulfing bar on normal volume that confirms nothing else.
Frame engulfing() {
  const double c = base_close(30, 2);
  return bars(30, {{c + 0.01, c + 0.12, c, c + 0.11, 1e6}, {c + 0.16, c + 0.17, c - 0.01, c, 1e6}});
}

// A gap-down bar with the given open and close: low 0.0, high 2.0 (a range on which the
// upper shadow can be exactly 0.35 of range + 1e-9); the close breaks the five-day low and
// EMA10, so an unhealthy bar is a confirmed reversal.
constexpr double kGapHigh = 2.0, kGapLow = 0.0;
Frame gap_down(double open, double close) { return bars(30, {{open, kGapHigh, kGapLow, close, 1e6}}); }

// The lowest close at which the gap-down bar still counts as a healthy bullish bar.
double healthy_boundary_close() {
  const double high = kGapHigh, low = kGapLow;
  auto healthy = [&](double close) { return (high - close) / ((high - low) + 1e-9) <= 0.35; };
  double close = high - 0.35 * ((high - low) + 1e-9);
  while (!healthy(close)) close = std::nextafter(close, high);
  while (healthy(std::nextafter(close, low))) close = std::nextafter(close, low);
  return close;
}

// ---- bearish veto --------------------------------------------------------------------------

TEST(BearishVeto, FixturesReadAsIntended) {
  // The detectors' answers the cases below rely on, read from the core module directly.
  EXPECT_EQ(_basis::detect_volume_status(volume_not_rising())["vr_type"], "放量不涨");
  EXPECT_EQ(_basis::detect_volume_status(confirmed_reversal())["vr_type"], "放量下跌");
  EXPECT_EQ(_basis::detect_volume_status(engulfing())["vr_type"], "正常");
  EXPECT_EQ(_basis::detect_volume_status(gap_down(0.5, 1.25))["vr_type"], "正常");
  EXPECT_FALSE(_basis::PatternConfirmation::confirm_bearish_reversal(engulfing(), -1)["confirmed"].get<bool>());
  EXPECT_TRUE(_basis::PatternConfirmation::confirm_bearish_reversal(gap_down(0.5, 1.25), -1)["confirmed"].get<bool>());
}

TEST(BearishVeto, EachTestFiresInItsOrder) {
  const double boundary = healthy_boundary_close();
  ASSERT_EQ((kGapHigh - boundary) / ((kGapHigh - kGapLow) + 1e-9), 0.35);  // exactly at the limit
  struct Case {
    const char* what;
    Frame df;
    bool rejected;
    std::string reason_prefix;
  };
  const Case cases[] = {
      {"heavy volume, price not rising, on a healthy green bar", volume_not_rising(), true, "自研量价看跌: 放量不涨"},
      {"confirmed reversal", confirmed_reversal(), true, "自研形态看跌: 放量阴线"},
      {"bearish engulfing", engulfing(), true, "TA-Lib看跌形态: BEARISH_ENGULFING"},
      {"healthy at the shadow boundary: no confirmation", gap_down(0.5, boundary), false, ""},
      {"one step past the boundary", gap_down(0.5, std::nextafter(boundary, 0.0)), true, "自研形态看跌: "},
      {"a doji is never healthy", gap_down(1.25, 1.25), true, "自研形态看跌: "},
      {"a plain rising table", bars(30), false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reasons{"earlier"};
    const BearishCheck r = _check_bearish_rejection(c.df, &reasons);
    EXPECT_EQ(r.rejected, c.rejected) << c.what << ": " << r.reason;
    EXPECT_TRUE(r.reason.starts_with(c.reason_prefix)) << c.what << ": " << r.reason;
    if (c.rejected) {
      EXPECT_EQ(reasons, (std::vector<std::string>{"earlier", r.reason})) << c.what;
    } else {
      EXPECT_EQ(r.reason, "") << c.what;
      EXPECT_EQ(reasons, std::vector<std::string>{"earlier"}) << c.what;
    }
  }
  // The reversal reason lists the confirmation's signals, joined by ", ".
  const Frame rev = confirmed_reversal();
  const Value confirmation = _basis::PatternConfirmation::confirm_bearish_reversal(rev, -1);
  std::string joined;
  for (const auto& s : confirmation["signals"])
    joined += (joined.empty() ? "" : ", ") + s.get<std::string>();
  EXPECT_EQ(_check_bearish_rejection(rev).reason, "自研形态看跌: " + joined);
}

TEST(BearishVeto, NeedsTwentyRows) {
  EXPECT_FALSE(_check_bearish_rejection(Frame{}).rejected);
  const Frame short_table = volume_not_rising(19);
  EXPECT_EQ(_check_bearish_rejection(short_table).reason, "");
  const Frame enough = volume_not_rising(20);
  EXPECT_EQ(_check_bearish_rejection(enough).reason, "自研量价看跌: 放量不涨");
}

TEST(BearishVeto, WorksOnACopyAndKeepsAnExistingObv) {
  Frame df = engulfing();
  const Frame before = df;
  (void)_check_bearish_rejection(df);
  EXPECT_FALSE(df.has_column("obv"));
  EXPECT_EQ(to_vector(df.values("close")), to_vector(before.values("close")));

  const Frame computed = detail::bearish_working_copy(df);
  EXPECT_EQ(to_vector(computed.values("obv")), _basis::calculate_obv(df).to_vector());
  std::vector<double> own(df.rows(), 42.0);
  df.set("obv", own);
  const Frame copy = detail::bearish_working_copy(df);
  EXPECT_EQ(to_vector(copy.values("obv")), own);
}

TEST(BearishVeto, AnErrorIsLoggedAndTheBuyPasses) {
  Frame df = engulfing();
  df.drop("high");
  log::CaptureLog capture("velora.signal_engines");
  std::vector<std::string> reasons;
  const BearishCheck r = _check_bearish_rejection(df, &reasons);
  EXPECT_FALSE(r.rejected);
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(reasons.empty());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(capture.messages()[0],
            "_check_bearish_rejection encountered an error: 'high': the table has columns open, low, close, volume, obv");
}

// ---- vezo veto -----------------------------------------------------------------------------

enum class Regime { Flat, Rising, Falling };

// 30 closes: flat at 8 (close equals its EMA60), rising or falling by 0.05 a bar, and a
// "vezo_score" column whose last entry is missing, so no score is computed unless a case
// drops it.
Frame regime_table(Regime regime, std::size_t n = 30) {
  std::vector<double> close(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double step = regime == Regime::Rising ? 0.05 : regime == Regime::Falling ? -0.05 : 0.0;
    close[i] = 8.0 + step * static_cast<double>(i);
  }
  return Frame(Index(testing::dates_from("2024-01-01", n)),
               {{"close", close}, {"vezo_score", std::vector<double>(n, kNaN)}});
}

NamedArgs scored(std::optional<double> score, std::optional<double> temp) {
  NamedArgs args;
  if (score) args.set("vezo_score", *score);
  if (temp) args.set("macro_temperature", *temp);
  return args;
}

TEST(VezoVeto, RegimeFixtures) {
  for (Regime r : {Regime::Flat, Regime::Rising, Regime::Falling}) {
    const Frame df = regime_table(r);
    const double close = df.values("close").back();
    const double ema60 = weekly_tide::_safe_ema(df.col("close"), 60).iloc(-1);
    if (r == Regime::Flat) {
      EXPECT_EQ(close, ema60);
    }
    if (r == Regime::Rising) {
      EXPECT_GT(close, ema60);
    }
    if (r == Regime::Falling) {
      EXPECT_LT(close, ema60);
    }
  }
}

TEST(VezoVeto, ThresholdsOfBothFamilies) {
  struct Case {
    const char* strategy_type;
    Regime regime;
    std::optional<double> score;
    std::optional<double> temp;
    std::string reason;  // "" = passes
  };
  const Case cases[] = {
      // Trend: close at or above EMA60.
      {"trend", Regime::Flat, 74.9, std::nullopt, ""},
      {"trend", Regime::Flat, 75.0, std::nullopt, "标的散户狂热站岗区(75.0分>=75)，严防高位加速诱多"},
      {"breakout", Regime::Rising, 74.96, std::nullopt, ""},
      {"engine1", Regime::Rising, 80.0, std::nullopt, "标的散户狂热站岗区(80.0分>=75)，严防高位加速诱多"},
      // Trend: below EMA60.
      {"engine3", Regime::Falling, 65.0, std::nullopt, "弱势通道反弹诱多(65.0分>=65)，空头高分深度暴跌风险高"},
      {"adaptrend", Regime::Falling, 64.9, std::nullopt, ""},
      {"trend", Regime::Falling, 67.96, std::nullopt, "弱势通道反弹诱多(68.0分>=65)，空头高分深度暴跌风险高"},
      // Trend: the temperature comes first; a missing score stands at a neutral 50.
      {"trend", Regime::Flat, std::nullopt, 75.0, "全市场宏观韭菜水温过热(75.0度)，空仓防系统性冲顶站岗"},
      {"trend", Regime::Falling, 90.0, 80.0, "全市场宏观韭菜水温过热(80.0度)，空仓防系统性冲顶站岗"},
      {"trend", Regime::Falling, std::nullopt, 74.9, ""},
      {"trend", Regime::Falling, kNaN, kNaN, ""},
      {"Trend", Regime::Flat, 75.0, std::nullopt, "标的散户狂热站岗区(75.0分>=75)，严防高位加速诱多"},
      // Reversal: no regime condition.
      {"reversal", Regime::Flat, 67.9, 69.9, ""},
      {"cn_reversion", Regime::Flat, 68.0, 69.9, "标的散户脉冲过热(68.0分>=68)，非冰点左侧环境"},
      {"engine2", Regime::Falling, 67.9, std::nullopt, ""},
      {"oversold", Regime::Rising, 50.0, 70.0, "全市场宏观韭菜水温严重过热(70.0度>=70)，左侧防高位踩踏"},
      {"reversal", Regime::Falling, 68.0, std::nullopt, "标的散户脉冲过热(68.0分>=68)，非冰点左侧环境"},
      // Neither family.
      {"momentum", Regime::Flat, 99.0, 99.0, ""},
  };
  for (const auto& c : cases) {
    const Frame df = regime_table(c.regime);
    std::vector<std::string> reasons;
    const VezoCheck r = _check_vezo_rejection(df, c.strategy_type, "510300", &reasons, scored(c.score, c.temp));
    const std::string label = std::string(c.strategy_type) + " " + std::to_string(c.score.value_or(-1)) + " " +
                              std::to_string(c.temp.value_or(-1));
    EXPECT_EQ(r.reason, c.reason) << label;
    EXPECT_EQ(r.rejected, !c.reason.empty()) << label;
    ASSERT_TRUE(r.details);
    const Value& d = *r.details;
    EXPECT_EQ(d["vezo_rejected"], r.rejected) << label;
    EXPECT_EQ(d["rejection_reason"], c.reason) << label;
    EXPECT_EQ(d["strategy_type"], c.strategy_type) << label;
    EXPECT_EQ(d["is_above_ema60"], c.regime != Regime::Falling) << label;
    EXPECT_EQ(d["is_deep_bear"], c.regime == Regime::Falling) << label;
    if (c.reason.empty())
      EXPECT_TRUE(reasons.empty()) << label;
    else
      EXPECT_EQ(reasons, std::vector<std::string>{"韭菜指数拦截: " + c.reason}) << label;
  }
}

TEST(VezoVeto, DetailsInOrderWithRoundedGauges) {
  const Frame df = regime_table(Regime::Flat);
  const VezoCheck r = _check_vezo_rejection(df, "trend", std::nullopt, nullptr, scored(74.96, 33.333));
  EXPECT_FALSE(r.rejected);  // the unrounded 74.96 is judged
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.details->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"vezo_rejected", "vezo_score", "macro_vezo_temp", "rejection_reason",
                                            "is_above_ema60", "is_deep_bear", "strategy_type"}));
  EXPECT_EQ((*r.details)["vezo_score"], 75.0);
  EXPECT_EQ((*r.details)["macro_vezo_temp"], 33.3);
  const VezoCheck temp_only = _check_vezo_rejection(df, "trend", std::nullopt, nullptr, scored(std::nullopt, 75.0));
  EXPECT_TRUE((*temp_only.details)["vezo_score"].is_null());
}

TEST(VezoVeto, ScoreAndTemperatureSources) {
  Frame df = regime_table(Regime::Flat);
  std::vector<double> score_col(df.rows(), 10.0);
  score_col.back() = 80.0;
  df.set("vezo_score", score_col);
  std::vector<double> temp_col(df.rows(), 10.0);
  temp_col.back() = 76.0;

  auto run = [](const Frame& table, const NamedArgs& args) {
    return _check_vezo_rejection(table, "trend", "sh.510300", nullptr, args);
  };
  // The column's last entry; the option wins over it.
  EXPECT_EQ(run(df, {}).reason, "标的散户狂热站岗区(80.0分>=75)，严防高位加速诱多");
  EXPECT_FALSE(run(df, scored(10.0, std::nullopt)).rejected);
  EXPECT_TRUE(run(df, NamedArgs().set("vezo_score", "80")).rejected);  // numeric text converts
  // A null option falls through to the column.
  EXPECT_TRUE(run(df, NamedArgs().set("vezo_score", nullptr)).rejected);

  // A missing last entry leaves the score absent, with no computation: no temperature, no
  // details, no warning.
  score_col.back() = kNaN;
  df.set("vezo_score", score_col);
  {
    log::CaptureLog capture("velora.signal_engines");
    const VezoCheck r = run(df, {});
    EXPECT_FALSE(r.rejected);
    EXPECT_TRUE(r.details->empty());
    EXPECT_TRUE(capture.records().empty());
  }
  // The temperature: macro_vezo_temp, else macro_temperature, else the column.
  df.set("macro_vezo_temp", temp_col);
  EXPECT_EQ(run(df, {}).reason, "全市场宏观韭菜水温过热(76.0度)，空仓防系统性冲顶站岗");
  EXPECT_EQ(run(df, NamedArgs().set("macro_temperature", 80.0)).reason,
            "全市场宏观韭菜水温过热(80.0度)，空仓防系统性冲顶站岗");
  EXPECT_EQ(run(df, NamedArgs().set("macro_temperature", 80.0).set("macro_vezo_temp", 77.0)).reason,
            "全市场宏观韭菜水温过热(77.0度)，空仓防系统性冲顶站岗");
  // A present null macro_vezo_temp hides macro_temperature; the column answers.
  EXPECT_EQ(run(df, NamedArgs().set("macro_temperature", 80.0).set("macro_vezo_temp", nullptr)).reason,
            "全市场宏观韭菜水温过热(76.0度)，空仓防系统性冲顶站岗");
  df.drop("macro_vezo_temp");
  const VezoCheck hidden = run(df, NamedArgs().set("macro_temperature", 80.0).set("macro_vezo_temp", nullptr));
  EXPECT_FALSE(hidden.rejected);
  EXPECT_TRUE(hidden.details->empty());
}

TEST(VezoVeto, EarlyExits) {
  const Frame df = regime_table(Regime::Flat);
  const NamedArgs hot = scored(99.0, 99.0);
  auto is_pass = [](const VezoCheck& r) { return !r.rejected && r.reason.empty() && r.details->empty(); };
  EXPECT_TRUE(is_pass(_check_vezo_rejection(df, "trend", "510300", nullptr,
                                            NamedArgs(hot).set("enable_vezo_filter", false))));
  EXPECT_TRUE(is_pass(_check_vezo_rejection(df, "trend", "510300", nullptr,
                                            NamedArgs(hot).set("enable_vezo_filter", ""))));
  for (const char* us : {"us.SPY", "US.SPY", " Us_QQQ", "us_"})
    EXPECT_TRUE(is_pass(_check_vezo_rejection(df, "trend", us, nullptr, hot))) << us;
  EXPECT_TRUE(is_pass(_check_vezo_rejection(df, "trend", "SPY", nullptr, NamedArgs(hot).set("is_us", 1))));
  EXPECT_FALSE(is_pass(_check_vezo_rejection(df, "trend", "SH.510300", nullptr, hot)));
  EXPECT_FALSE(is_pass(_check_vezo_rejection(df, "trend", "usd510", nullptr, hot)));
  // Rows: 19 pass untouched, 20 are judged.
  const Frame nineteen = regime_table(Regime::Flat, 19);
  const Frame twenty = regime_table(Regime::Flat, 20);
  EXPECT_TRUE(is_pass(_check_vezo_rejection(nineteen, "trend", "510300", nullptr, hot)));
  EXPECT_TRUE(_check_vezo_rejection(twenty, "trend", "510300", nullptr, hot).rejected);
  EXPECT_TRUE(is_pass(_check_vezo_rejection(Frame{}, "trend", "510300", nullptr, hot)));
  // No score, no temperature: nothing to judge.
  EXPECT_TRUE(is_pass(_check_vezo_rejection(df, "trend", "510300", nullptr, {})));
}

// ---- dates of the vetoes' tables ------------------------------------------------------------

Frame newest_first(const Frame& df) {
  std::vector<std::size_t> rows(df.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() - 1 - i;
  return df.take(rows);
}

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no refusal";
}

// Both vetoes read their table's last bar and its averages: a table newest first would veto
// (or pass) on its oldest bar. It is the caller's mistake, refused naming the rows, never
// swallowed by the guard that lets the buy through on a failed reading.
TEST(VetoDates, TablesOutOfOrderAreRefusedNotLetThrough) {
  const Frame heavy = volume_not_rising();
  const Frame falling = regime_table(Regime::Falling);
  ASSERT_TRUE(_check_bearish_rejection(heavy).rejected);
  const NamedArgs warm = scored(70.0, std::nullopt);  // vetoes a trend buy under EMA60 only
  ASSERT_TRUE(_check_vezo_rejection(falling, "trend", "510300", nullptr, warm).rejected);

  const auto order_message = [](const Frame& in_order) {
    const std::size_t n = in_order.rows();
    return "df: dates must ascend, but row 1 (" + in_order.index().label_text(n - 2) + ") comes after row 0 (" +
           in_order.index().label_text(n - 1) + ")";
  };
  log::CaptureLog capture("velora.signal_engines");
  std::vector<std::string> reasons;
  EXPECT_EQ(refusal([&] { _check_bearish_rejection(newest_first(heavy), &reasons); }), order_message(heavy));
  EXPECT_EQ(refusal([&] { _check_vezo_rejection(newest_first(falling), "trend", "510300", &reasons, warm); }),
            order_message(falling));
  std::vector<std::size_t> twice(falling.rows());
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = i;
  twice[5] = 4;
  EXPECT_EQ(refusal([&] { _check_vezo_rejection(falling.take(twice), "reversal", "510300", nullptr, warm); }),
            "df: the date " + falling.index().label_text(4) + " is repeated (rows 4 and 5); a day has one bar");
  EXPECT_TRUE(reasons.empty());
  EXPECT_TRUE(capture.records().empty());

  // A table the veto does not read is not looked at: too short, switched off, a US symbol.
  EXPECT_FALSE(_check_bearish_rejection(newest_first(volume_not_rising(19))).rejected);
  EXPECT_FALSE(_check_vezo_rejection(newest_first(regime_table(Regime::Falling, 19)), "trend", "510300", nullptr, warm)
                   .rejected);
  EXPECT_FALSE(_check_vezo_rejection(newest_first(falling), "trend", "510300", nullptr,
                                     NamedArgs(warm).set("enable_vezo_filter", false))
                   .rejected);
  EXPECT_FALSE(_check_vezo_rejection(newest_first(falling), "trend", "us.SPY", nullptr, warm).rejected);
}

// Points the default pool file (tried in the working directory, then under the repository
// root) at a folder of the test's own for a scope.
class ScopedPoolRoot {
 public:
  explicit ScopedPoolRoot(const std::filesystem::path& root) : cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(root);
    universe_loader::set_repo_root(root);
  }
  ~ScopedPoolRoot() {
    universe_loader::set_repo_root({});
    std::filesystem::current_path(cwd_);
  }
  ScopedPoolRoot(const ScopedPoolRoot&) = delete;
  ScopedPoolRoot& operator=(const ScopedPoolRoot&) = delete;

 private:
  std::filesystem::path cwd_;
};

TEST(VezoVeto, ScoreFromTheVezoIndexWithThePoolMembersPrior) {
  const testing::TempDir with_pool, without_pool;
  std::filesystem::create_directories(with_pool.path() / "data/etf");
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv")).head(300);
  // A made-up prior (the name carries no keyword) that only this pool file can give.
  std::ofstream(with_pool.path() / "data/etf/fliter_cn.yaml")
      << "etf:\n# ----- 策略 -----\n- '512480'  # 某某ETF\n- '510300'  # 沪深300ETF\n";
  const vezo_feed::VezoUniverseItem member("512480", "某某ETF", "策略", 0.75);
  const double with_prior =
      round_half_even(vezo_micro::compute_single_symbol_vezo_score(df, {.universe_item = &member}).iloc(-1), 1);
  const double plain = round_half_even(vezo_micro::compute_single_symbol_vezo_score(df).iloc(-1), 1);
  ASSERT_NE(with_prior, plain);
  auto score_of = [&](const char* symbol) {
    log::CaptureLog capture("velora.signal_engines");
    const VezoCheck r = _check_vezo_rejection(df, "momentum", symbol, nullptr, {});
    EXPECT_TRUE(capture.messages().empty()) << symbol;
    return (*r.details)["vezo_score"].get<double>();
  };
  // The same through the readings an evaluation shares, over a pool read once for a run.
  auto shared_score_of = [&](const char* symbol, detail::VezoPoolReading& pool) {
    log::CaptureLog capture("velora.signal_engines");
    detail::VezoTableReadings shared(df, &pool);
    const VezoCheck r = detail::check_vezo_rejection(df, "momentum", symbol, nullptr, {}, &shared);
    EXPECT_TRUE(capture.messages().empty()) << symbol;
    return (*r.details)["vezo_score"].get<double>();
  };
  {
    const ScopedPoolRoot root(with_pool.path());
    detail::VezoPoolReading pool;
    // Every written form of the code finds the member, the dotted ones too.
    for (const char* symbol : {"512480", "512480.SH", "sh.512480", "SH512480", " sz512480 ", "512480.sh"}) {
      EXPECT_EQ(score_of(symbol), with_prior) << symbol;
      EXPECT_EQ(shared_score_of(symbol, pool), with_prior) << symbol;
    }
    EXPECT_EQ(score_of("159915"), plain);  // not in the pool
    EXPECT_EQ(shared_score_of("159915", pool), plain);
  }
  {
    // No pool file: scored without the prior, and nothing logged.
    const ScopedPoolRoot root(without_pool.path());
    detail::VezoPoolReading pool;
    EXPECT_EQ(score_of("512480.SH"), plain);
    EXPECT_EQ(shared_score_of("512480.SH", pool), plain);
  }
}

TEST(VezoVeto, NamesTheCalleeTakesExplicitlyAreRefused) {
  const Frame df = regime_table(Regime::Flat);
  for (const char* name : {"strategy_type", "reasons_list", "symbol", "df"}) {
    try {
      (void)_check_vezo_rejection(df, "trend", "510300", nullptr, NamedArgs().set(name, "x"));
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("_check_vezo_rejection() got multiple values for argument '") + name + "'");
    }
  }
}

TEST(VezoVeto, ErrorsAreLoggedAndTheBuyPasses) {
  struct Case {
    const char* what;
    Frame df;
    NamedArgs args;
    std::string message;
  };
  Frame no_close = regime_table(Regime::Flat);
  no_close.rename("close", "last");
  Frame no_score_column = regime_table(Regime::Flat);
  no_score_column.drop("vezo_score");
  const Case cases[] = {
      {"no close column", no_close, scored(99.0, std::nullopt),
       "_check_vezo_rejection encountered an error: 'close': the table has columns last, vezo_score"},
      {"score that is no number", regime_table(Regime::Flat), NamedArgs().set("vezo_score", "hot"),
       "_check_vezo_rejection encountered an error: could not convert string to float: 'hot'"},
      // With neither a score nor a column the vezo index computes one, which needs full bars.
      {"score from the vezo index", no_score_column, scored(std::nullopt, 80.0),
       "_check_vezo_rejection encountered an error: 'high': the table has columns close"},
  };
  for (const auto& c : cases) {
    log::CaptureLog capture("velora.signal_engines");
    std::vector<std::string> reasons;
    const VezoCheck r = _check_vezo_rejection(c.df, "trend", "510300", &reasons, c.args);
    EXPECT_FALSE(r.rejected) << c.what;
    EXPECT_TRUE(r.details->empty()) << c.what;
    EXPECT_TRUE(reasons.empty()) << c.what;
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.message}) << c.what;
  }
}

// A run asks the veto at every row: each answer must be the lone call's over the rows so
// far, across the score's warm-up, for both families and every source of the readings.
TEST(VezoVeto, ByRowAnswersAsTheLoneCallOnEachPrefix) {
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv")).head(420);
  const NamedArgs option_sets[] = {
      {},
      NamedArgs().set("macro_vezo_temp", 71.0),
      NamedArgs().set("vezo_score", 69.0),
      NamedArgs().set("macro_temperature", 40.0).set("vezo_score", nullptr),
      NamedArgs().set("enable_vezo_filter", false),
  };
  for (const NamedArgs& options : option_sets) {
    for (const char* family : {"reversal", "trend"}) {
      detail::VezoByRow by_row(df);
      for (std::size_t rows = 1; rows <= df.rows(); ++rows) {
        const Frame prefix = df.head(rows);
        const VezoCheck lone = _check_vezo_rejection(prefix, family, "sh.512480", nullptr, options);
        const VezoCheck got = by_row.check(rows, family, "sh.512480", options);
        EXPECT_EQ(got.rejected, lone.rejected) << family << " " << rows;
        EXPECT_EQ(got.reason, lone.reason) << family << " " << rows;
        EXPECT_EQ(*got.details, *lone.details) << family << " " << rows << " " << got.details->dump();
      }
    }
  }
}

// An error on the way is the lone call's: logged, and the buy passes.
TEST(VezoVeto, ByRowErrorsAreTheLoneCalls) {
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv")).head(200);
  detail::VezoByRow by_row(df);
  for (int round = 0; round < 2; ++round) {
    log::CaptureLog capture("velora.signal_engines");
    const VezoCheck r = by_row.check(150, "trend", "512480", NamedArgs().set("vezo_score", "hot"));
    EXPECT_FALSE(r.rejected);
    EXPECT_TRUE(r.details->empty());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "_check_vezo_rejection encountered an error: could not convert string to float: 'hot'"});
  }
}

// The readings one evaluation shares between its engines answer every ask as the lone call
// does: any family, source and symbol, a table the readings are not of, errors (raised and
// logged again on every ask), with and without a book of the table's series.
TEST(VezoVeto, SharedReadingsAnswerAsTheLoneCall) {
  const Frame df = Frame::read_csv(testing::data_path("market/512480.csv")).head(300);
  const Frame other = Frame::read_csv(testing::data_path("market/512480.csv")).head(260);
  Frame no_high = df;
  no_high.drop("high");
  const NamedArgs option_sets[] = {
      {},
      NamedArgs().set("macro_vezo_temp", 71.0),
      NamedArgs().set("vezo_score", 69.0),
      NamedArgs().set("macro_temperature", 40.0).set("vezo_score", nullptr),
  };
  struct Ask {
    const Frame* table;
    const char* symbol;
  };
  const Ask asks[] = {{&df, "sh.512480"}, {&df, "sh.512480"}, {&df, "159915"}, {&other, "sh.512480"}, {&df, "sh.512480"}};
  for (const NamedArgs& options : option_sets) {
    for (const auto& [table, with_book] : {std::pair{&df, false}, std::pair{&df, true},
                                           std::pair{static_cast<const Frame*>(&no_high), true}}) {
      SeriesBook book;  // the averages read from a road's book, or computed alone
      detail::VezoTableReadings shared(*table, nullptr, with_book ? &book : nullptr);
      for (const Ask& ask : asks) {
        const Frame* asked = ask.table == &df ? table : ask.table;
        for (const char* family : {"trend", "reversal", "momentum"}) {
          std::vector<std::string> lone_reasons, shared_reasons;
          log::CaptureLog lone_log("velora.signal_engines");
          const VezoCheck lone = _check_vezo_rejection(*asked, family, ask.symbol, &lone_reasons, options);
          const std::vector<std::string> lone_messages = lone_log.messages();
          log::CaptureLog shared_log("velora.signal_engines");
          const VezoCheck got =
              detail::check_vezo_rejection(*asked, family, ask.symbol, &shared_reasons, options, &shared);
          EXPECT_EQ(got.rejected, lone.rejected) << family << " " << ask.symbol;
          EXPECT_EQ(got.reason, lone.reason) << family << " " << ask.symbol;
          EXPECT_EQ(*got.details, *lone.details) << family << " " << ask.symbol;
          EXPECT_EQ(shared_reasons, lone_reasons) << family << " " << ask.symbol;
          EXPECT_EQ(shared_log.messages(), lone_messages) << family << " " << ask.symbol;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velora::signal_engines::vetoes_test

// ---- real bars -----------------------------------------------------------------------------
namespace velora::signal_engines::vetoes_test {
namespace {

// Real daily bars with a "vezo_score" column (the close's percentile rank in its last 60
// closes, a stand-in score on the 0..100 scale), cut at every month end: neither veto may
// fail, and their answers must be whole.
void run_month_ends(const char* file, const char* symbol) {
  Frame df = Frame::read_csv(testing::data_path(file));
  df.set("vezo_score", df.col("close").rolling(60, 20).rank_pct() * 100.0);
  const auto& dates = df.index().timestamps();
  log::CaptureLog capture("velora.signal_engines");
  std::size_t cuts = 0, bearish_rejections = 0, vezo_rejections = 0;
  for (std::size_t i = 0; i < df.rows(); ++i) {
    const bool month_end = i + 1 == df.rows() || time::ymd(dates[i]).month() != time::ymd(dates[i + 1]).month();
    if (!month_end) continue;
    const Frame cut = df.head(i + 1);
    ++cuts;
    std::vector<std::string> reasons;
    const BearishCheck b = _check_bearish_rejection(cut, &reasons);
    EXPECT_EQ(reasons.size(), b.rejected ? 1u : 0u);
    bearish_rejections += b.rejected;
    for (const char* family : {"trend", "reversal"}) {
      std::vector<std::string> vezo_reasons;
      const VezoCheck v = _check_vezo_rejection(cut, family, symbol, &vezo_reasons, {});
      EXPECT_EQ(vezo_reasons.size(), v.rejected ? 1u : 0u);
      vezo_rejections += v.rejected;
      const double score = cut.values("vezo_score").back();
      if (cut.rows() >= 20 && !std::isnan(score)) {
        ASSERT_EQ(v.details->size(), 7u) << file << " " << i;
        EXPECT_EQ((*v.details)["vezo_score"].get<double>(), round_half_even(score, 1));
        if (std::string_view(family) == "reversal") {
          EXPECT_EQ(v.rejected, score >= 68.0) << file << " " << i;
        }
      }
    }
  }
  EXPECT_TRUE(capture.records().empty()) << (capture.messages().empty() ? "" : capture.messages()[0]);
  EXPECT_GT(cuts, 70u);
  EXPECT_GT(bearish_rejections, 0u);
  EXPECT_LT(bearish_rejections, cuts);
  EXPECT_GT(vezo_rejections, 0u);
}

TEST(VetoesOnRealBars, EveryMonthEnd) {
  run_month_ends("market/510300.csv", "510300");
  run_month_ends("market/512480.csv", "sh.512480");
}

}  // namespace
}  // namespace velora::signal_engines::vetoes_test
