// The side-state machine, its maps and per-bar table, and the state labels.
#include "velora/_basis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "velora/_basis/internal.hpp"
#include "velora/core/error.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace velora::_basis {

using detail::present;

// ---------------------------------------------------------------------------------------
// Codes and labels
// ---------------------------------------------------------------------------------------
namespace {

struct StateRow {
  SideState state;
  std::string_view code;
};
constexpr std::array<StateRow, 14> kStates = {{
    {SideState::UNKNOWN, "UNKNOWN"},
    {SideState::NO_SETUP, "NO_SETUP"},
    {SideState::BASE, "BASE"},
    {SideState::DECLINING, "DECLINING"},
    {SideState::BOTTOM_WATCH, "BOTTOM_WATCH"},
    {SideState::BOTTOM_BUILDING, "BOTTOM_BUILDING"},
    {SideState::BOTTOM_MATURE, "BOTTOM_MATURE"},
    {SideState::STARTUP_PREHEAT, "STARTUP_PREHEAT"},
    {SideState::BOTTOM_FAILED, "BOTTOM_FAILED"},
    {SideState::CANDIDATE, "CANDIDATE"},
    {SideState::RIGHT_CONFIRMED, "RIGHT_CONFIRMED"},
    {SideState::RIGHT_ACTIVE, "RIGHT_ACTIVE"},
    {SideState::RIGHT_EXTENDED, "RIGHT_EXTENDED"},
    {SideState::FAILED, "FAILED"},
}};

// Published labels: fixed once chosen (selectors match "结构失效"; the radar's deduction table
// of previous states uses 筑底构建 / 筑底成熟 / 筑底观察 / 右侧确认 / 右侧延续 / 左侧下跌 / 超跌预警 /
// 超跌观察, which are these labels).
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLabels = {{
    {"RIGHT_CONFIRMED", "右侧确认"},
    {"RIGHT_ACTIVE", "右侧延续"},
    {"RIGHT_EXTENDED", "右侧过度延伸"},
    {"CANDIDATE", "右侧候选"},
    {"FAILED", "结构失效"},
    {"STARTUP_PREHEAT", "启动预热"},
    {"BOTTOM_MATURE", "筑底成熟"},
    {"BOTTOM_BUILDING", "筑底构建"},
    {"BOTTOM_WATCH", "筑底观察"},
    {"BOTTOM_FAILED", "筑底失败"},
    {"DECLINING", "左侧下跌"},
    {"BASE", "震荡整理"},
    {"NO_SETUP", "无形态"},
    {"UNKNOWN", "未知"},
    {"OVERSOLD_STABILIZED", "超跌企稳"},
    {"WAITING_DAILY", "超跌观察"},
    {"OVERSOLD_ALERT", "超跌预警"},
}};

}  // namespace

std::string_view to_string(SideState s) {
  return kStates[static_cast<std::size_t>(s)].code;
}

SideState parse_side_state(std::string_view text) {
  for (const auto& r : kStates)
    if (r.code == text) return r.state;
  throw ValueError("unknown side state: '" + std::string(text) + "'");
}

const Value& STATE_LABELS() {
  static const Value labels = [] {
    Value m = Value::object();
    for (const auto& [code, label] : kLabels) m[std::string(code)] = std::string(label);
    return m;
  }();
  return labels;
}

std::string get_state_label_cn(std::string_view state_code) {
  for (const auto& [code, label] : kLabels)
    if (code == state_code) return std::string(label);
  return std::string(state_code);
}

std::string_view to_string(WeeklySync s) {
  switch (s) {
    case WeeklySync::WEEKLY_BULLISH: return "WEEKLY_BULLISH";
    case WeeklySync::WEEKLY_CONFLICT: return "WEEKLY_CONFLICT";
    case WeeklySync::WEEKLY_BOTTOM_NEUTRAL: break;
  }
  return "WEEKLY_BOTTOM_NEUTRAL";
}

WeeklyMode parse_weekly_mode(std::string_view text) {
  if (text == "balanced") return WeeklyMode::Balanced;
  if (text == "strict") return WeeklyMode::Strict;
  if (text == "loose") return WeeklyMode::Loose;
  throw ValueError("unknown weekly_mode: '" + std::string(text) +
                   "' (expected 'balanced', 'strict' or 'loose')");
}

std::string_view to_string(WeeklyMode m) {
  switch (m) {
    case WeeklyMode::Strict: return "strict";
    case WeeklyMode::Loose: return "loose";
    case WeeklyMode::Balanced: break;
  }
  return "balanced";
}

// ---------------------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------------------
namespace {

constexpr std::size_t kWarmBars = 60;       // bars before any state is judged
constexpr double kMinDecline = 0.08;        // cycle fall that makes a bottom worth tracking
constexpr int kWatchBars = 4, kBuildBars = 10, kMatureBars = 20;
constexpr double kBottomZone = 0.6;         // bottom states only in the lower 60 % of the cycle
constexpr double kCandidateZone = 0.97;     // within 3 % under the level
constexpr double kConfirmMargin = 1.005;
constexpr double kConfirmVolume = 1.3;
constexpr int kConfirmWindow = 5;
constexpr double kExtendedAtr = 3.0;
constexpr double kInvalidationAtr = 2.5;
// The failure level trails every right-side close by 5 x ATR14. Tighter trails fail the
// ordinary pullbacks of healthy right sides: a 3 % dip of a quiet trend (SPY, January 2020)
// is 4.8 ATR, and the pullback after the September 2024 surge of 510300 reached 4.5 ATR of
// the surge's top bar.
constexpr double kTrailAtr = 5.0;
constexpr int kFailedShowBars = 5;
constexpr int kBottomFailedShowBars = 3;
constexpr double kWeeklyAlpha = 2.0 / 11.0;
constexpr int kWeeklyMinWeeks = 10;

bool is_base_state(std::optional<SideState> s) {
  return s == SideState::BOTTOM_BUILDING || s == SideState::BOTTOM_MATURE ||
         s == SideState::STARTUP_PREHEAT;
}

double clamp01(double x, double hi) { return std::clamp(x, 0.0, hi); }

// A `ready` step with nothing to do.
struct NothingToDo {
  void operator()() const {}
};

// The machine itself: hands each bar's SideBar to `emit(t, bar)` in row order and keeps
// only the previous bar, so a caller that wants columns or the last bar builds no per-bar
// table of SideBars. `ready()` runs once the working columns exist, before the first bar.
template <class Emit, class Ready = NothingToDo>
void run_side_states(const Frame& df, const RightSideOptions& options, Emit&& emit, Ready&& ready = Ready{}) {
  const WeeklyMode mode = parse_weekly_mode(options.weekly_mode);
  const auto c = detail::need(df, "close");
  const auto h = detail::need(df, "high");
  const auto l = detail::need(df, "low");
  const auto o_in = detail::maybe(df, "open");
  const auto v = detail::maybe(df, "volume");
  const std::size_t n = c.size();
  if (n == 0) return ready();
  const auto o = o_in.empty() ? c : o_in;

  // The working columns share one block, which the allocator keeps from call to call; as
  // separate whole-length arrays, freed together, they would go back to the system past its
  // trim threshold and be faulted in afresh on every call.
  std::vector<double> work(7 * n);
  std::size_t used = 0;
  auto keep = [&](const std::vector<double>& x) {
    const std::span<double> slot(work.data() + used, x.size());
    std::copy(x.begin(), x.end(), slot.begin());
    used += x.size();
    return std::span<const double>(slot);
  };
  const auto ema20 = keep(_safe_ema(c, 20));
  const auto ema60 = keep(_safe_ema(c, 60));
  const auto atr = keep(detail::filled_atr(h, l, c));
  const auto peak = keep(ops::rolling_max(h, 120, 1));
  detail::Box box = detail::box_before(h, l, c, atr);
  const auto box_high = keep(box.high);
  const auto box_low = keep(box.low);
  const std::vector<char> box_tight = std::move(box.tight);
  box = {};
  const auto vmean = keep(detail::prior_volume_mean(v));
  ready();
  const Index& index = df.index();
  const bool by_time = index.is_time();

  // Decline cycle.
  double cycle_high = kNaN, cycle_low = kNaN;
  std::size_t low_bar = 0;
  int bottom_failed_left = 0;
  std::optional<SideState> prev_bottom;
  // Right side.
  bool in_right = false;
  double level = 0, anchor = 0, invalidation = 0, structure_at_confirm = 0;
  std::size_t confirm_bar = 0;
  double pending_level = kNaN, pending_anchor = kNaN;
  int failed_shown = 0;
  double failed_level = 0, failed_break = 0, failed_anchor = 0;
  // Weekly.
  std::int64_t week_key = std::numeric_limits<std::int64_t>::min();
  double week_open = kNaN, week_close = kNaN, ema_done = kNaN;
  int weeks_done = 0;

  SideBar prev;
  for (std::size_t t = 0; t < n; ++t) {
    SideBar b;
    // One bar; `return` ends it early (the bar is emitted all the same).
    [&] {
      // Weekly synchronisation, advanced on every bar (a missing close keeps the week's close).
      {
        std::int64_t key;
        int weekday_pos;
        if (by_time) {
          const Timestamp ts = index.timestamp(t);
          key = is_nat(ts) ? week_key : time::week_ending_friday(ts).time_since_epoch().count();
          weekday_pos = is_nat(ts) ? 4 : time::weekday(ts);
        } else {
          key = static_cast<std::int64_t>(t / 5);
          weekday_pos = static_cast<int>(t % 5);
        }
        if (key != week_key) {
          if (present(week_close)) {
            ema_done = present(ema_done) ? kWeeklyAlpha * week_close + (1 - kWeeklyAlpha) * ema_done : week_close;
            ++weeks_done;
          }
          week_key = key;
          week_open = o[t];
          week_close = kNaN;
        }
        if (!present(week_open)) week_open = o[t];
        if (present(c[t])) week_close = c[t];
        if (present(week_close)) {
          const double cur = present(ema_done) ? kWeeklyAlpha * week_close + (1 - kWeeklyAlpha) * ema_done : week_close;
          b.weekly_close = week_close;
          b.weekly_ema10 = cur;
          if (weeks_done + 1 >= kWeeklyMinWeeks && present(ema_done)) {
            if (week_close >= cur && cur >= ema_done) b.weekly_sync = WeeklySync::WEEKLY_BULLISH;
            else if (week_close < cur && cur < ema_done) b.weekly_sync = WeeklySync::WEEKLY_CONFLICT;
          }
          b.weekly_partial_week_veto = weekday_pos < 4 && week_close < week_open && week_close < cur;
        }
        switch (mode) {
          case WeeklyMode::Balanced: b.weekly_gate = b.weekly_sync != WeeklySync::WEEKLY_CONFLICT; break;
          case WeeklyMode::Strict:
            b.weekly_gate = b.weekly_sync == WeeklySync::WEEKLY_BULLISH && !b.weekly_partial_week_veto;
            break;
          case WeeklyMode::Loose: b.weekly_gate = true; break;
        }
      }

      if (!present(c[t]) || !present(h[t]) || !present(l[t])) {
        // A bar without prices repeats the previous verdict.
        if (t > 0) {
          const SideBar weekly = b;
          b = prev;
          b.weekly_close = weekly.weekly_close;
          b.weekly_ema10 = weekly.weekly_ema10;
        }
        return;
      }

      // Decline cycle: a new 120-bar high starts a cycle; the cycle low is the lowest low since.
      bool new_low = false;
      if (!present(cycle_high) || h[t] >= peak[t]) {
        cycle_high = h[t];
        cycle_low = l[t];
        low_bar = t;
      } else if (l[t] < cycle_low) {
        cycle_low = l[t];
        low_bar = t;
        new_low = true;
      }
      const int since_low = static_cast<int>(t - low_bar);
      const double drawdown = cycle_high > 0 ? 1.0 - cycle_low / cycle_high : 0.0;
      const bool decline = drawdown >= kMinDecline;
      const double cycle_pos = cycle_high > cycle_low ? (c[t] - cycle_low) / (cycle_high - cycle_low) : 1.0;
      const double e20_5 = t >= 5 ? ema20[t - 5] : kNaN;
      const double e60_5 = t >= 5 ? ema60[t - 5] : kNaN;
      const bool ema20_rising = ema20[t] > e20_5;
      const double vr = (!v.empty() && vmean[t] > 0 && present(v[t])) ? v[t] / vmean[t] : kNaN;

      b.atr = atr[t];
      b.ema20 = ema20[t];
      b.ema60 = ema60[t];
      b.cycle_high = cycle_high;
      b.cycle_low = cycle_low;
      b.bars_since_low = since_low;
      b.drawdown = drawdown;
      b.box_high = present(box_high[t]) ? box_high[t] : 0.0;
      b.box_low = present(box_low[t]) ? box_low[t] : 0.0;
      b.box_tight = box_tight[t] != 0;
      b.volume_ratio = present(vr) ? vr : 0.0;

      // Bottom tracking.
      std::optional<SideState> bottom;
      if (decline) {
        if (new_low && is_base_state(prev_bottom)) {
          bottom = SideState::BOTTOM_FAILED;
          bottom_failed_left = kBottomFailedShowBars;
        } else if (bottom_failed_left > 0 && since_low < kWatchBars) {
          bottom = SideState::BOTTOM_FAILED;
          --bottom_failed_left;
        } else if (cycle_pos <= kBottomZone) {
          bottom_failed_left = 0;
          if (since_low >= kMatureBars && c[t] >= ema20[t] && ema20[t] >= e20_5) {
            bottom = c[t] >= ema60[t] ? SideState::STARTUP_PREHEAT : SideState::BOTTOM_MATURE;
          } else if (since_low >= kBuildBars) {
            bottom = SideState::BOTTOM_BUILDING;
          } else if (since_low >= kWatchBars) {
            bottom = SideState::BOTTOM_WATCH;
          }
        }
      } else {
        bottom_failed_left = 0;
      }
      const bool base_exists = box_tight[t] != 0 || is_base_state(prev_bottom);
      prev_bottom = bottom;

      // Structure part of the confidence: a tight box and the age of the bottom.
      double structure = (box_tight[t] ? 15.0 : 0.0) +
                         (decline ? std::min(15.0, since_low * 15.0 / 40.0) : 0.0);

      // Right side.
      SideState right = SideState::NO_SETUP;
      bool just_confirmed = false;
      const double lvl = box_high[t];
      // The failure level ratchets up with the right side, never down.
      auto trail = [&] { invalidation = std::max(invalidation, c[t] - kTrailAtr * atr[t]); };
      auto confirm = [&](double at_level, double at_anchor) {
        in_right = true;
        just_confirmed = true;
        confirm_bar = t;
        level = at_level;
        anchor = present(at_anchor) ? at_anchor : cycle_low;
        invalidation = std::max(anchor, level - kInvalidationAtr * atr[t]);
        trail();
        structure_at_confirm = structure;
        right = SideState::RIGHT_CONFIRMED;
      };
      if (in_right) {
        const int k = static_cast<int>(t - confirm_bar);
        trail();  // this close's own candidate lies below it: a bar never fails on its own rise
        if (c[t] < invalidation) {
          in_right = false;
          right = SideState::FAILED;
          failed_shown = 1;
          failed_level = level;
          failed_break = invalidation;
          failed_anchor = anchor;
        } else if (k > kConfirmWindow && c[t] < ema60[t] && ema20[t] < ema60[t]) {
          in_right = false;  // the trend rolled over above the structure: no failure
        } else if (c[t] - ema20[t] >= kExtendedAtr * atr[t]) {
          right = SideState::RIGHT_EXTENDED;
        } else {
          right = k <= kConfirmWindow ? SideState::RIGHT_CONFIRMED : SideState::RIGHT_ACTIVE;
        }
        pending_level = kNaN;
      } else if (failed_shown > 0 && failed_shown < kFailedShowBars && c[t] < failed_break) {
        right = SideState::FAILED;
        ++failed_shown;
        pending_level = kNaN;
      } else {
        failed_shown = 0;
        const double pend = pending_level, pend_anchor = pending_anchor;
        pending_level = kNaN;
        if (present(pend) && c[t] > pend * kConfirmMargin && c[t] > ema20[t]) {
          confirm(pend, pend_anchor);
        } else if (base_exists && present(lvl) && lvl > 0) {
          if (c[t] > lvl * kConfirmMargin && c[t] > ema20[t] && vr >= kConfirmVolume) {
            confirm(lvl, box_low[t]);
          } else if (c[t] > lvl) {
            right = SideState::CANDIDATE;
            pending_level = lvl;
            pending_anchor = box_low[t];
          } else if (c[t] >= lvl * kCandidateZone) {
            right = SideState::CANDIDATE;
          }
        }
      }
      (void)just_confirmed;

      if (t + 1 < kWarmBars) {
        // Warm-up: the trackers run, nothing is judged yet.
        b.state = SideState::UNKNOWN;
        b.right_state = SideState::NO_SETUP;
        return;
      }

      b.right_state = right;
      b.bottom_state = bottom;
      b.in_right_side = right == SideState::RIGHT_CONFIRMED || right == SideState::RIGHT_ACTIVE ||
                        right == SideState::RIGHT_EXTENDED;
      b.is_tradeable = b.in_right_side && right != SideState::RIGHT_EXTENDED && b.weekly_gate;
      if (b.in_right_side) {
        b.breakout_level = level;
        b.anchor_low = anchor;
        b.invalidation_level = invalidation;
        b.bars_since_confirmation = static_cast<int>(t - confirm_bar);
        structure = structure_at_confirm;
      } else if (right == SideState::FAILED) {
        b.breakout_level = failed_level;
        b.anchor_low = failed_anchor;
        b.invalidation_level = failed_break;
      } else {
        if (right == SideState::CANDIDATE && present(lvl)) b.breakout_level = lvl;
        b.anchor_low = bottom ? cycle_low : (right == SideState::CANDIDATE ? b.box_low : 0.0);
      }

      // Side state: right side first, then bottom tracking, then the decline, else a base.
      if (right != SideState::NO_SETUP) {
        b.state = right;
      } else if (bottom) {
        b.state = *bottom;
      } else if ((c[t] < ema20[t] && ema20[t] < ema60[t] && ema60[t] < e60_5) ||
                 (decline && since_low < kWatchBars)) {
        b.state = SideState::DECLINING;
      } else {
        b.state = SideState::BASE;
      }

      const double volume_part = present(vr) ? clamp01((vr - 0.8) / 1.2 * 20.0, 20.0) : 0.0;
      const double trend_part = (c[t] > ema20[t] ? 10.0 : 0.0) + (ema20[t] > ema60[t] ? 10.0 : 0.0) +
                                (ema20_rising ? 10.0 : 0.0);
      const double weekly_part = b.weekly_sync == WeeklySync::WEEKLY_BULLISH    ? 20.0
                                 : b.weekly_sync == WeeklySync::WEEKLY_CONFLICT ? 0.0
                                                                                 : 10.0;
      b.confidence_score =
          detail::round_to(std::clamp(structure + volume_part + trend_part + weekly_part, 0.0, 100.0), 1);
    }();
    emit(t, std::as_const(b));
    prev = b;
  }
}

}  // namespace

SideBar detail::last_side_bar(const Frame& df, const RightSideOptions& options) {
  SideBar last;
  run_side_states(df, options, [&](std::size_t, const SideBar& b) { last = b; });
  return last;
}

std::vector<SideBar> analyze_side_states(const Frame& df, const RightSideOptions& options) {
  std::vector<SideBar> bars;
  bars.reserve(df.rows());
  run_side_states(df, options, [&](std::size_t, const SideBar& b) { bars.push_back(b); });
  return bars;
}

// ---------------------------------------------------------------------------------------
// Maps and the per-bar table
// ---------------------------------------------------------------------------------------
namespace {

Value weekly_reasons(const SideBar& b, WeeklyMode mode) {
  Value r = Value::array();
  switch (b.weekly_sync) {
    case WeeklySync::WEEKLY_BULLISH: r.push_back("周线收盘站上EMA10且EMA10上行"); break;
    case WeeklySync::WEEKLY_CONFLICT: r.push_back("周线收盘跌破EMA10且EMA10下行"); break;
    case WeeklySync::WEEKLY_BOTTOM_NEUTRAL:
      r.push_back(b.weekly_ema10 > 0 ? "周线处于底部中性区" : "周线数据不足");
      break;
  }
  if (b.weekly_partial_week_veto) r.push_back("本周未完成且周K收阴于EMA10下方");
  if (!b.weekly_gate) r.push_back(std::string("周线过滤未通过(") + std::string(to_string(mode)) + ")");
  return r;
}

std::string date_text(const Frame& df) {
  return df.rows() == 0 ? std::string() : df.index().label_text(df.rows() - 1);
}

}  // namespace

Value detect_right_side_state(const Frame& df, const RightSideOptions& options) {
  const WeeklyMode mode = parse_weekly_mode(options.weekly_mode);
  const SideBar b = detail::last_side_bar(df, options);
  Value m = Value::object();
  m["state"] = std::string(to_string(b.right_state));
  m["in_right_side"] = b.in_right_side;
  m["is_tradeable"] = b.is_tradeable;
  m["confidence_score"] = b.confidence_score;
  m["breakout_level"] = b.breakout_level;
  m["anchor_low"] = b.anchor_low;
  m["invalidation_level"] = b.invalidation_level;
  m["atr"] = b.atr;
  m["bars_since_confirmation"] = b.bars_since_confirmation;
  m["side_state"] = std::string(to_string(b.state));
  m["bottom_state"] = b.bottom_state ? std::string(to_string(*b.bottom_state)) : std::string();
  m["weekly_mode"] = std::string(to_string(mode));
  m["weekly_sync_state"] = std::string(to_string(b.weekly_sync));
  m["weekly_close"] = b.weekly_close;
  m["weekly_ema10"] = b.weekly_ema10;
  m["weekly_partial_week_veto"] = b.weekly_partial_week_veto;
  m["weekly_reasons"] = weekly_reasons(b, mode);
  m["date"] = date_text(df);
  return m;
}

namespace {

// The texts of the coded state columns: every side-state code, then "" for a bar without a
// bottom state; the weekly column has its own three.
constexpr auto kSideStateCount = static_cast<CodedText::Code>(SideState::FAILED) + 1;

const std::shared_ptr<const std::vector<std::string>>& side_state_texts() {
  static const auto texts = code_texts(kSideStateCount + 1, [](std::size_t code) {
    return code < kSideStateCount ? to_string(static_cast<SideState>(code)) : std::string_view();
  });
  return texts;
}

const std::shared_ptr<const std::vector<std::string>>& weekly_sync_texts() {
  static const auto texts = code_texts(3, [](std::size_t code) { return to_string(static_cast<WeeklySync>(code)); });
  return texts;
}

// The per-bar table's columns, written bar by bar.
struct SideColumns {
  std::span<CodedText::Code> state;
  std::span<std::int64_t> in_right, tradeable;
  std::span<double> conf, lvl, anchor, inval, atr;
  std::span<std::int64_t> since;
  std::span<CodedText::Code> side, bottom, weekly;

  explicit SideColumns(FrameBuilder& table)
      : state(table.add_coded_text("state", side_state_texts())),
        in_right(table.add_int("in_right_side")),
        tradeable(table.add_int("is_tradeable")),
        conf(table.add("confidence_score")),
        lvl(table.add("breakout_level")),
        anchor(table.add("anchor_low")),
        inval(table.add("invalidation_level")),
        atr(table.add("atr")),
        since(table.add_int("bars_since_confirmation")),
        side(table.add_coded_text("side_state", side_state_texts())),
        bottom(table.add_coded_text("bottom_state", side_state_texts())),
        weekly(table.add_coded_text("weekly_sync_state", weekly_sync_texts())) {}

  void put(std::size_t i, const SideBar& b) {
    const auto code = [](auto e) { return static_cast<CodedText::Code>(e); };
    state[i] = code(b.right_state);
    side[i] = code(b.state);
    bottom[i] = b.bottom_state ? code(*b.bottom_state) : kSideStateCount;
    weekly[i] = code(b.weekly_sync);
    in_right[i] = b.in_right_side ? 1 : 0;
    tradeable[i] = b.is_tradeable ? 1 : 0;
    since[i] = b.bars_since_confirmation;
    conf[i] = b.confidence_score;
    lvl[i] = b.breakout_level;
    anchor[i] = b.anchor_low;
    inval[i] = b.invalidation_level;
    atr[i] = b.atr;
  }
};

}  // namespace

Frame detect_right_side_state_series(const Frame& df, const RightSideOptions& options) {
  // The columns are filled as the machine runs (no per-bar table of SideBars), in one block
  // taken once the machine's working block is made, so that the call's largest blocks are
  // never alive with the transient arrays that make the working one: glibc gives memory back
  // to the system (to be faulted in afresh on the next call) when the heap's free top passes
  // twice the largest block freed, and this keeps the call's peak well under that. The state
  // columns are coded, four bytes a row against a string's 32.
  std::optional<FrameBuilder> table;
  std::optional<SideColumns> columns;
  run_side_states(
      df, options, [&](std::size_t i, const SideBar& b) { columns->put(i, b); },
      [&] { columns.emplace(table.emplace(df.index(), 5, 3, 4)); });
  return std::move(*table).finish();
}

std::optional<MarketMedians> MarketMedians::from_value(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) throw TypeError("market_medians must be a map or none, got " + std::string(type_name(v)));
  MarketMedians m;
  if (auto it = v.find("drawdown"); it != v.end() && !it->is_null()) m.drawdown = as_real(*it, "drawdown");
  if (auto it = v.find("close_60d_pct"); it != v.end() && !it->is_null())
    m.close_60d_pct = as_real(*it, "close_60d_pct");
  return m;
}

bool market_is_weak(const MarketMedians& m) { return m.drawdown >= 0.10 && m.close_60d_pct <= 0.20; }

Value detect_side_state(const Frame& df, const SideStateOptions& options) {
  SideBar last;
  return detect_side_state(df, options, last);
}

Value detect_side_state(const Frame& df, const SideStateOptions& options, SideBar& last) {
  last = detail::last_side_bar(df, RightSideOptions{options.weekly_mode});
  const SideBar& b = last;
  const bool weak = options.market_medians && market_is_weak(*options.market_medians);
  const bool tradeable = b.is_tradeable && !weak;
  Value m = Value::object();
  m["state"] = std::string(to_string(b.state));
  m["state_cn"] = get_state_label_cn(to_string(b.state));
  m["in_right_side"] = b.in_right_side;
  m["is_tradeable"] = tradeable;
  m["confidence_score"] = b.confidence_score;
  m["breakout_level"] = b.breakout_level;
  m["anchor_low"] = b.anchor_low;
  m["invalidation_level"] = b.invalidation_level;
  m["weekly_sync_state"] = std::string(to_string(b.weekly_sync));
  m["weekly_close"] = b.weekly_close;
  m["weekly_ema10"] = b.weekly_ema10;
  m["weekly_partial_week_veto"] = b.weekly_partial_week_veto;
  m["weekly_reasons"] = weekly_reasons(b, parse_weekly_mode(options.weekly_mode));
  Value right = Value::object();
  right["state"] = std::string(to_string(b.right_state));
  right["breakout_level"] = b.breakout_level;
  right["anchor_low"] = b.anchor_low;
  right["invalidation_level"] = b.invalidation_level;
  right["atr"] = b.atr;
  right["bars_since_confirmation"] = b.bars_since_confirmation;
  right["is_tradeable"] = tradeable;
  right["confidence_score"] = b.confidence_score;
  m["right_side"] = std::move(right);
  Value bottom = Value::object();
  const bool judged = b.state != SideState::UNKNOWN;
  bottom["state"] = b.bottom_state ? std::string(to_string(*b.bottom_state)) : std::string();
  bottom["anchor_low"] = judged ? b.cycle_low : 0.0;
  bottom["cycle_high"] = judged ? b.cycle_high : 0.0;
  bottom["drawdown"] = judged ? b.drawdown : 0.0;
  bottom["bars_since_low"] = judged ? b.bars_since_low : -1;
  m["bottom_tracking"] = std::move(bottom);
  Value market = Value::object();
  market["provided"] = options.market_medians.has_value();
  market["drawdown"] = options.market_medians ? options.market_medians->drawdown : 0.0;
  market["close_60d_pct"] = options.market_medians ? options.market_medians->close_60d_pct : 0.5;
  market["weak"] = weak;
  m["market"] = std::move(market);
  m["date"] = date_text(df);
  return m;
}

}  // namespace velora::_basis
