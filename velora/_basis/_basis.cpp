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
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/forced_inlining.inc"
#include "velora/core/numbers.hpp"
#include "velora/core/present_rows.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/weekly_tide/internal.hpp"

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

// A bar the machine judges: one with its close, high and low (the others repeat the bar before).
bool has_prices(std::span<const double> c, std::span<const double> h, std::span<const double> l, std::size_t t) {
  return present(c[t]) && present(h[t]) && present(l[t]);
}

bool is_base_state(std::optional<SideState> s) {
  return s == SideState::BOTTOM_BUILDING || s == SideState::BOTTOM_MATURE ||
         s == SideState::STARTUP_PREHEAT;
}

double clamp01(double x, double hi) { return std::clamp(x, 0.0, hi); }

// A `ready` step with nothing to do.
struct NothingToDo {
  void operator()() const {}
};

// The working columns the machine reads.
struct SideInputs {
  std::span<const double> o, h, l, c, v;
  std::span<const double> ema20, ema60, atr, peak, box_high, box_low, vmean;
  std::span<const char> box_tight;
};

// Facts of one bar that several steps read.
struct BarFacts {
  bool new_low;        // the cycle low fell on this bar
  int since_low;
  double drawdown;
  bool decline;        // the cycle fell far enough to track a bottom
  double cycle_pos;    // the close's place between cycle low (0) and high (1)
  double e20_5, e60_5; // the averages five bars before
  double vr;           // volume ratio, NaN when unknown
};

// The machine's state from bar to bar, and its steps for one bar.
class SideMachine {
 public:
  SideMachine(const SideInputs& in, WeeklyMode mode, const Index& index)
      : in_(in), mode_(mode), times_(index.is_time() ? index.timestamps().data() : nullptr) {}

  // The verdict of bar t into `b` (fresh); `prev` is the verdict of bar t - 1. Unless `judged`,
  // only the trackers and the weekly step run, and b keeps only its weekly values: for a bar
  // whose verdict nobody reads. The steps are inlined into the loop, so that the machine's
  // state stays in registers from bar to bar.
  VELORA_FORCE_INLINE void bar(std::size_t t, const SideBar& prev, SideBar& b, bool judged) {
    const auto c = in_.c, h = in_.h, l = in_.l;
    advance_week(t, b);
    b.weekly_gate = weekly_gate(b);
    if (!has_prices(c, h, l, t)) {
      if (t > 0) repeat_previous(prev, b);
      return;
    }
    const BarFacts f = track_cycle(t);
    if (judged) describe_bar(t, f, b);
    const std::optional<SideState> bottom = track_bottom(t, f);
    // A base to break out of: a tight box, or a bottom that was building on the bar before.
    const bool base_exists = in_.box_tight[t] != 0 || prev_bottom_building_;
    prev_bottom_building_ = is_base_state(bottom);
    // Structure part of the confidence: a tight box and the age of the bottom.
    const double structure = (in_.box_tight[t] ? 15.0 : 0.0) +
                             (f.decline ? std::min(15.0, f.since_low * 15.0 / 40.0) : 0.0);
    const SideState right = track_right_side(t, f, base_exists, structure);
    if (t + 1 < kWarmBars) {
      // Warm-up: the trackers run, nothing is judged yet.
      b.state = SideState::UNKNOWN;
      b.right_state = SideState::NO_SETUP;
      return;
    }
    if (judged) judge(t, f, right, bottom, structure, b);
  }

 private:
  // Weekly synchronisation, advanced on every bar (a missing close keeps the week's close).
  VELORA_FORCE_INLINE void advance_week(std::size_t t, SideBar& b) {
    std::int64_t key;
    int weekday_pos;
    if (times_ != nullptr) {
      const Timestamp ts = times_[t];
      key = is_nat(ts) ? week_key_ : time::week_ending_friday(ts).time_since_epoch().count();
      weekday_pos = is_nat(ts) ? 4 : time::weekday(ts);
    } else {
      key = static_cast<std::int64_t>(t / 5);
      weekday_pos = static_cast<int>(t % 5);
    }
    if (key != week_key_) {
      if (present(week_close_)) {
        ema_done_ = present(ema_done_) ? kWeeklyAlpha * week_close_ + (1 - kWeeklyAlpha) * ema_done_ : week_close_;
        ++weeks_done_;
      }
      week_key_ = key;
      week_open_ = in_.o[t];
      week_close_ = kNaN;
    }
    if (!present(week_open_)) week_open_ = in_.o[t];
    if (present(in_.c[t])) week_close_ = in_.c[t];
    if (!present(week_close_)) return;
    const double cur = present(ema_done_) ? kWeeklyAlpha * week_close_ + (1 - kWeeklyAlpha) * ema_done_ : week_close_;
    b.weekly_close = week_close_;
    b.weekly_ema10 = cur;
    if (weeks_done_ + 1 >= kWeeklyMinWeeks && present(ema_done_)) {
      if (week_close_ >= cur && cur >= ema_done_) b.weekly_sync = WeeklySync::WEEKLY_BULLISH;
      else if (week_close_ < cur && cur < ema_done_) b.weekly_sync = WeeklySync::WEEKLY_CONFLICT;
    }
    b.weekly_partial_week_veto = weekday_pos < 4 && week_close_ < week_open_ && week_close_ < cur;
  }

  VELORA_FORCE_INLINE bool weekly_gate(const SideBar& b) const {
    switch (mode_) {
      case WeeklyMode::Balanced: return b.weekly_sync != WeeklySync::WEEKLY_CONFLICT;
      case WeeklyMode::Strict: return b.weekly_sync == WeeklySync::WEEKLY_BULLISH && !b.weekly_partial_week_veto;
      case WeeklyMode::Loose: break;
    }
    return true;
  }

  // A bar without prices repeats the previous verdict, with this bar's weekly values.
  static void repeat_previous(const SideBar& prev, SideBar& b) {
    const SideBar weekly = b;
    b = prev;
    b.weekly_close = weekly.weekly_close;
    b.weekly_ema10 = weekly.weekly_ema10;
  }

  // Decline cycle: a new 120-bar high starts a cycle; the cycle low is the lowest low since.
  VELORA_FORCE_INLINE BarFacts track_cycle(std::size_t t) {
    const auto c = in_.c, h = in_.h, l = in_.l, v = in_.v;
    BarFacts f{};
    f.new_low = false;
    if (!present(cycle_high_) || h[t] >= in_.peak[t]) {
      cycle_high_ = h[t];
      cycle_low_ = l[t];
      low_bar_ = t;
    } else if (l[t] < cycle_low_) {
      cycle_low_ = l[t];
      low_bar_ = t;
      f.new_low = true;
    }
    f.since_low = static_cast<int>(t - low_bar_);
    f.drawdown = cycle_high_ > 0 ? 1.0 - cycle_low_ / cycle_high_ : 0.0;
    f.decline = f.drawdown >= kMinDecline;
    f.cycle_pos = cycle_high_ > cycle_low_ ? (c[t] - cycle_low_) / (cycle_high_ - cycle_low_) : 1.0;
    f.e20_5 = t >= 5 ? in_.ema20[t - 5] : kNaN;
    f.e60_5 = t >= 5 ? in_.ema60[t - 5] : kNaN;
    f.vr = (!v.empty() && in_.vmean[t] > 0 && present(v[t])) ? v[t] / in_.vmean[t] : kNaN;
    return f;
  }

  // The measurements of the bar, whatever its state.
  VELORA_FORCE_INLINE void describe_bar(std::size_t t, const BarFacts& f, SideBar& b) const {
    b.atr = in_.atr[t];
    b.ema20 = in_.ema20[t];
    b.ema60 = in_.ema60[t];
    b.cycle_high = cycle_high_;
    b.cycle_low = cycle_low_;
    b.bars_since_low = f.since_low;
    b.drawdown = f.drawdown;
    b.box_high = present(in_.box_high[t]) ? in_.box_high[t] : 0.0;
    b.box_low = present(in_.box_low[t]) ? in_.box_low[t] : 0.0;
    b.box_tight = in_.box_tight[t] != 0;
    b.volume_ratio = present(f.vr) ? f.vr : 0.0;
  }

  // Bottom tracking in the lower part of a deep enough cycle; a new low under a building
  // bottom fails it, and the failure shows for a few bars.
  VELORA_FORCE_INLINE std::optional<SideState> track_bottom(std::size_t t, const BarFacts& f) {
    const double c = in_.c[t], ema20 = in_.ema20[t];
    if (!f.decline) {
      bottom_failed_left_ = 0;
      return std::nullopt;
    }
    if (f.new_low && prev_bottom_building_) {
      bottom_failed_left_ = kBottomFailedShowBars;
      return SideState::BOTTOM_FAILED;
    }
    if (bottom_failed_left_ > 0 && f.since_low < kWatchBars) {
      --bottom_failed_left_;
      return SideState::BOTTOM_FAILED;
    }
    if (!(f.cycle_pos <= kBottomZone)) return std::nullopt;
    bottom_failed_left_ = 0;
    if (f.since_low >= kMatureBars && c >= ema20 && ema20 >= f.e20_5)
      return c >= in_.ema60[t] ? SideState::STARTUP_PREHEAT : SideState::BOTTOM_MATURE;
    if (f.since_low >= kBuildBars) return SideState::BOTTOM_BUILDING;
    if (f.since_low >= kWatchBars) return SideState::BOTTOM_WATCH;
    return std::nullopt;
  }

  // The failure level ratchets up with the right side, never down.
  VELORA_FORCE_INLINE void trail(std::size_t t) { invalidation_ = std::max(invalidation_, in_.c[t] - kTrailAtr * in_.atr[t]); }

  VELORA_FORCE_INLINE SideState confirm(std::size_t t, double at_level, double at_anchor, double structure) {
    in_right_ = true;
    confirm_bar_ = t;
    level_ = at_level;
    anchor_ = present(at_anchor) ? at_anchor : cycle_low_;
    invalidation_ = std::max(anchor_, level_ - kInvalidationAtr * in_.atr[t]);
    trail(t);
    structure_at_confirm_ = structure;
    return SideState::RIGHT_CONFIRMED;
  }

  // Right side: a held right side runs until it fails or rolls over; a failure shows for a
  // few bars; else a close over the base's level (or over a pending candidate's) confirms.
  VELORA_FORCE_INLINE SideState track_right_side(std::size_t t, const BarFacts& f, bool base_exists,
                                                   double structure) {
    const double c = in_.c[t], ema20 = in_.ema20[t], ema60 = in_.ema60[t];
    SideState right = SideState::NO_SETUP;
    const double lvl = in_.box_high[t];
    if (in_right_) {
      const int k = static_cast<int>(t - confirm_bar_);
      trail(t);  // this close's own candidate lies below it: a bar never fails on its own rise
      if (c < invalidation_) {
        in_right_ = false;
        right = SideState::FAILED;
        failed_shown_ = 1;
        failed_level_ = level_;
        failed_break_ = invalidation_;
        failed_anchor_ = anchor_;
      } else if (k > kConfirmWindow && c < ema60 && ema20 < ema60) {
        in_right_ = false;  // the trend rolled over above the structure: no failure
      } else if (c - ema20 >= kExtendedAtr * in_.atr[t]) {
        right = SideState::RIGHT_EXTENDED;
      } else {
        right = k <= kConfirmWindow ? SideState::RIGHT_CONFIRMED : SideState::RIGHT_ACTIVE;
      }
      pending_level_ = kNaN;
    } else if (failed_shown_ > 0 && failed_shown_ < kFailedShowBars && c < failed_break_) {
      right = SideState::FAILED;
      ++failed_shown_;
      pending_level_ = kNaN;
    } else {
      failed_shown_ = 0;
      const double pend = pending_level_, pend_anchor = pending_anchor_;
      pending_level_ = kNaN;
      if (present(pend) && c > pend * kConfirmMargin && c > ema20) {
        right = confirm(t, pend, pend_anchor, structure);
      } else if (base_exists && present(lvl) && lvl > 0) {
        if (c > lvl * kConfirmMargin && c > ema20 && f.vr >= kConfirmVolume) {
          right = confirm(t, lvl, in_.box_low[t], structure);
        } else if (c > lvl) {
          right = SideState::CANDIDATE;
          pending_level_ = lvl;
          pending_anchor_ = in_.box_low[t];
        } else if (c >= lvl * kCandidateZone) {
          right = SideState::CANDIDATE;
        }
      }
    }
    return right;
  }

  // The verdict after warm-up: the levels of the right side, the side state and the
  // confidence score.
  VELORA_FORCE_INLINE void judge(std::size_t t, const BarFacts& f, SideState right,
                                    std::optional<SideState> bottom, double structure, SideBar& b) const {
    const double c = in_.c[t], ema20 = in_.ema20[t], ema60 = in_.ema60[t];
    const double lvl = in_.box_high[t];
    b.right_state = right;
    b.bottom_state = bottom;
    b.in_right_side = right == SideState::RIGHT_CONFIRMED || right == SideState::RIGHT_ACTIVE ||
                      right == SideState::RIGHT_EXTENDED;
    b.is_tradeable = b.in_right_side && right != SideState::RIGHT_EXTENDED && b.weekly_gate;
    if (b.in_right_side) {
      b.breakout_level = level_;
      b.anchor_low = anchor_;
      b.invalidation_level = invalidation_;
      b.bars_since_confirmation = static_cast<int>(t - confirm_bar_);
      structure = structure_at_confirm_;
    } else if (right == SideState::FAILED) {
      b.breakout_level = failed_level_;
      b.anchor_low = failed_anchor_;
      b.invalidation_level = failed_break_;
    } else {
      if (right == SideState::CANDIDATE && present(lvl)) b.breakout_level = lvl;
      b.anchor_low = bottom ? cycle_low_ : (right == SideState::CANDIDATE ? b.box_low : 0.0);
    }

    // Side state: right side first, then bottom tracking, then the decline, else a base.
    if (right != SideState::NO_SETUP) {
      b.state = right;
    } else if (bottom) {
      b.state = *bottom;
    } else if ((c < ema20 && ema20 < ema60 && ema60 < f.e60_5) || (f.decline && f.since_low < kWatchBars)) {
      b.state = SideState::DECLINING;
    } else {
      b.state = SideState::BASE;
    }

    const bool ema20_rising = ema20 > f.e20_5;
    const double volume_part = present(f.vr) ? clamp01((f.vr - 0.8) / 1.2 * 20.0, 20.0) : 0.0;
    const double trend_part = (c > ema20 ? 10.0 : 0.0) + (ema20 > ema60 ? 10.0 : 0.0) + (ema20_rising ? 10.0 : 0.0);
    const double weekly_part = b.weekly_sync == WeeklySync::WEEKLY_BULLISH    ? 20.0
                               : b.weekly_sync == WeeklySync::WEEKLY_CONFLICT ? 0.0
                                                                               : 10.0;
    b.confidence_score =
        round_scaled(std::clamp(structure + volume_part + trend_part + weekly_part, 0.0, 100.0), 1);
  }

  const SideInputs in_;  // by value: one indirection less per read in the loop
  const WeeklyMode mode_;
  const Timestamp* const times_;  // the index's dates, null on row numbers
  // Weekly.
  std::int64_t week_key_ = std::numeric_limits<std::int64_t>::min();
  double week_open_ = kNaN, week_close_ = kNaN, ema_done_ = kNaN;
  int weeks_done_ = 0;
  // Decline cycle and bottom.
  double cycle_high_ = kNaN, cycle_low_ = kNaN;
  std::size_t low_bar_ = 0;
  int bottom_failed_left_ = 0;
  bool prev_bottom_building_ = false;  // the bar before was building a bottom (is_base_state)
  // Right side.
  bool in_right_ = false;
  double level_ = 0, anchor_ = 0, invalidation_ = 0, structure_at_confirm_ = 0;
  std::size_t confirm_bar_ = 0;
  double pending_level_ = kNaN, pending_anchor_ = kNaN;
  int failed_shown_ = 0;
  double failed_level_ = 0, failed_break_ = 0, failed_anchor_ = 0;
};

// The machine itself: hands each bar's SideBar to `emit(t, bar)` in row order and keeps
// only the previous bar, so a caller that wants columns or the last bar builds no per-bar
// table of SideBars. `ready()` runs once the working columns exist, before the first bar.
// Returns the last bar's SideBar (a fresh one for a table without rows).
// Bars before `judged_from` are tracked but not judged: their SideBars carry only the weekly
// values (for a caller that reads the last verdict only).
template <class Emit, class Ready = NothingToDo>
SideBar run_side_states(const Frame& df, const RightSideOptions& options, Emit&& emit, Ready&& ready = Ready{},
                        std::size_t judged_from = 0, SeriesBook* series = nullptr) {
  const WeeklyMode mode = parse_weekly_mode(options.weekly_mode);
  SideInputs in;
  in.c = detail::need(df, "close");
  in.h = detail::need(df, "high");
  in.l = detail::need(df, "low");
  const auto o_in = detail::maybe(df, "open");
  in.v = detail::maybe(df, "volume");
  const std::size_t n = in.c.size();
  if (n == 0) {
    ready();
    return SideBar{};
  }
  in.o = o_in.empty() ? in.c : o_in;

  // The working columns share one block, which the allocator keeps from call to call; as
  // separate whole-length arrays, freed together, they would go back to the system past its
  // trim threshold and be faulted in afresh on every call. The averages are read where they
  // lie (the book's, or this call's own).
  std::vector<double> work(5 * n);
  std::size_t used = 0;
  auto keep = [&](std::span<const double> x) {
    const std::span<double> slot(work.data() + used, x.size());
    std::copy(x.begin(), x.end(), slot.begin());
    used += x.size();
    return std::span<const double>(slot);
  };
  std::vector<double> own20, own60;
  in.ema20 = weekly_tide::detail::gap_safe_ema_from(series, in.c, 20, own20);
  in.ema60 = weekly_tide::detail::gap_safe_ema_from(series, in.c, 60, own60);
  const ops::PresentRows rows({in.h, in.l, in.c});  // for the ATR and the box alike
  in.atr = keep(detail::filled_atr(in.h, in.l, in.c, series, &rows));
  in.peak = keep(ops::rolling_max(in.h, 120, 1));
  detail::Box box = detail::box_before(in.h, in.l, in.c, in.atr, &rows);
  in.box_high = keep(box.high);
  in.box_low = keep(box.low);
  const std::vector<char> box_tight = std::move(box.tight);
  in.box_tight = box_tight;
  box = {};
  in.vmean = keep(detail::prior_volume_mean(in.v, series));
  ready();

  SideMachine machine(in, mode, df.index());
  // Two bars, this one and the one before, swapped each step rather than copied.
  SideBar bars[2];
  SideBar* prev = &bars[0];
  SideBar* b = &bars[1];
  // A fresh bar is copied from a constant: building SideBar{} in place zero-fills a
  // temporary and patches its defaults, a store the copy then has to wait for.
  static const SideBar kFresh{};
  for (std::size_t t = 0; t < n; ++t) {
    *b = kFresh;
    machine.bar(t, *prev, *b, t >= judged_from);
    emit(t, std::as_const(*b));
    std::swap(prev, b);
  }
  return *prev;
}

}  // namespace

SideBar detail::last_side_bar(const Frame& df, const RightSideOptions& options, SeriesBook* series) {
  // The last verdict is that of the last bar with prices (the bars after it repeat it), so
  // that bar is the first one judged.
  const auto c = detail::need(df, "close"), h = detail::need(df, "high"), l = detail::need(df, "low");
  std::size_t judged_from = c.size();
  while (judged_from > 0 && !has_prices(c, h, l, judged_from - 1)) --judged_from;
  if (judged_from > 0) --judged_from;
  return run_side_states(df, options, [](std::size_t, const SideBar&) {}, NothingToDo{}, judged_from, series);
}

std::vector<SideBar> analyze_side_states(const Frame& df, const RightSideOptions& options) {
  const DatedBars dated(df);
  std::vector<SideBar> bars;
  bars.reserve(df.rows());
  run_side_states(dated, options, [&](std::size_t, const SideBar& b) { bars.push_back(b); });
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
  const DatedBars bars(df);
  return detail::detect_right_side_state(bars, options);
}

Value detail::detect_right_side_state(const Frame& df, const RightSideOptions& options) {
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
  const DatedBars bars(df);
  return detail::detect_right_side_state_series(bars, options);
}

Frame detail::detect_right_side_state_series(const Frame& df, const RightSideOptions& options) {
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
  const DatedBars bars(df);
  return detail::detect_side_state(bars, options, last);
}

Value detail::detect_side_state(const Frame& df, const SideStateOptions& options, SideBar& last) {
  last = detail::last_side_bar(df, RightSideOptions{options.weekly_mode}, options.series);
  const SideBar& b = last;
  const bool weak = options.market_medians && market_is_weak(*options.market_medians);
  const bool tradeable = b.is_tradeable && !weak;
  MapBuilder m(17);  // every key below is new to its map
  m.add("state") = std::string(to_string(b.state));
  m.add("state_cn") = get_state_label_cn(to_string(b.state));
  m.add("in_right_side") = b.in_right_side;
  m.add("is_tradeable") = tradeable;
  m.add("confidence_score") = b.confidence_score;
  m.add("breakout_level") = b.breakout_level;
  m.add("anchor_low") = b.anchor_low;
  m.add("invalidation_level") = b.invalidation_level;
  m.add("weekly_sync_state") = std::string(to_string(b.weekly_sync));
  m.add("weekly_close") = b.weekly_close;
  m.add("weekly_ema10") = b.weekly_ema10;
  m.add("weekly_partial_week_veto") = b.weekly_partial_week_veto;
  m.add("weekly_reasons") = weekly_reasons(b, parse_weekly_mode(options.weekly_mode));
  MapBuilder right(8);
  right.add("state") = std::string(to_string(b.right_state));
  right.add("breakout_level") = b.breakout_level;
  right.add("anchor_low") = b.anchor_low;
  right.add("invalidation_level") = b.invalidation_level;
  right.add("atr") = b.atr;
  right.add("bars_since_confirmation") = b.bars_since_confirmation;
  right.add("is_tradeable") = tradeable;
  right.add("confidence_score") = b.confidence_score;
  m.add("right_side") = right.take();
  MapBuilder bottom(5);
  const bool judged = b.state != SideState::UNKNOWN;
  bottom.add("state") = b.bottom_state ? std::string(to_string(*b.bottom_state)) : std::string();
  bottom.add("anchor_low") = judged ? b.cycle_low : 0.0;
  bottom.add("cycle_high") = judged ? b.cycle_high : 0.0;
  bottom.add("drawdown") = judged ? b.drawdown : 0.0;
  bottom.add("bars_since_low") = judged ? b.bars_since_low : -1;
  m.add("bottom_tracking") = bottom.take();
  MapBuilder market(4);
  market.add("provided") = options.market_medians.has_value();
  market.add("drawdown") = options.market_medians ? options.market_medians->drawdown : 0.0;
  market.add("close_60d_pct") = options.market_medians ? options.market_medians->close_60d_pct : 0.5;
  market.add("weak") = weak;
  m.add("market") = market.take();
  m.add("date") = date_text(df);
  return m.take();
}

}  // namespace velora::_basis
