// The three-panel chart of the adaptive trend system, drawn off-screen with cairo and Pango.
// Geometry is laid out in points (1/72 inch) and scaled to the output resolution, so the
// same figure saves at any dpi.
#include <cairo.h>
#include <pango/pangocairo.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "velora/adaptrend.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/error.hpp"
#include "velora/core/files.hpp"
#include "velora/core/log.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/ta.hpp"
#include "velora/core/time.hpp"
#include "velora/adaptrend/internal.hpp"

namespace velora::adaptrend {

// Holds everything Chart reads when drawing: the title, the computed indicator columns, one x
// position per row and whether x counts days; plot_adaptrend_system fills it and the figure owns
// it.
struct AdaptrendFigure::Impl {
  std::string title;
  Frame data;
  // Built from data's index one entry per row, so x[i] and every column value at i describe the
  // same bar; fill_band and draw_line rely on that when they walk both with one index.
  std::vector<double> x;  // days since the epoch (dates) or row numbers
  bool dates = true;
};

// Wraps a fully built Impl into a figure; plot_adaptrend_system calls it once the data and x
// positions are in place.
AdaptrendFigure make_adaptrend_figure(std::unique_ptr<AdaptrendFigure::Impl> impl) {
  return AdaptrendFigure(std::move(impl));
}

AdaptrendFigure::AdaptrendFigure(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as
// std::unique_ptr to it requires.
AdaptrendFigure::AdaptrendFigure(AdaptrendFigure&&) noexcept = default;
AdaptrendFigure& AdaptrendFigure::operator=(AdaptrendFigure&&) noexcept = default;
AdaptrendFigure::~AdaptrendFigure() = default;
const std::string& AdaptrendFigure::title() const& { return impl_->title; }
// The rvalue overloads move the title or the columns out of the Impl, so a temporary figure hands
// them over without a copy and is left holding moved-from members.
std::string AdaptrendFigure::title() && { return std::move(impl_->title); }
const Frame& AdaptrendFigure::series() const& { return impl_->data; }
Frame AdaptrendFigure::series() && { return std::move(impl_->data); }

namespace {

// ---- fonts ------------------------------------------------------------------------------------

// CJK families tried, in this order, behind the preference list.
constexpr const char* kCjkFallbacks[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans CJK",
                                         "WenQuanYi Zen Hei", "Droid Sans Fallback"};

// Asks Pango's default font map for its family names on the first call only; the static set is
// then reused by every later font_families call, and g_free releases just the returned array.
const std::set<std::string>& installed_families() {
  static const std::set<std::string> families = [] {
    std::set<std::string> out;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** list = nullptr;
    int n = 0;
    pango_font_map_list_families(map, &list, &n);
    for (int i = 0; i < n; ++i) out.insert(pango_font_family_get_name(list[i]));
    g_free(list);
    return out;
  }();
  return families;
}

// The preference list without the fonts this machine lacks, an installed CJK font behind it.
std::string font_families(const PlotSettings& settings) {
  // Keeps the caller's sans_serif order, drops names not installed and repeats, then appends at
  // most one CJK fallback (the first installed one); e.g. preferences {"A","B","A"} with B missing
  // and the second fallback installed give "A,<that fallback>".
  const auto& have = installed_families();
  std::vector<std::string> chosen;
  for (const auto& f : settings.sans_serif)
    if (have.count(f) && std::find(chosen.begin(), chosen.end(), f) == chosen.end()) chosen.push_back(f);
  for (const char* f : kCjkFallbacks)
    if (have.count(f) && std::find(chosen.begin(), chosen.end(), f) == chosen.end()) {
      chosen.push_back(f);
      break;
    }
  std::string out;
  for (const auto& f : chosen) out += (out.empty() ? "" : ",") + f;
  // With nothing installed from either list, Pango is handed the generic "sans-serif" family.
  return out.empty() ? "sans-serif" : out;
}

// ---- drawing primitives -------------------------------------------------------------------------

struct Rgb {
  double r, g, b;
};
// Expects "#rrggbb": it parses the two-digit hex pairs at offsets 1, 3 and 5 and scales 0..255 to
// 0..1, so the pair "ff" becomes 1.0 and "80" about 0.502.
Rgb hex(const char* s) {
  auto v = [&](int i) { return static_cast<double>(std::stoi(std::string(s + i, 2), nullptr, 16)) / 255.0; };
  return {v(1), v(3), v(5)};
}
const Rgb kBlack{0, 0, 0};

enum class Dash { Solid, Dashed, Dotted, DashDot };

// Width and alpha default to a 1.5-point opaque solid line; the colour must always be given, which
// every brace initialiser here does first.
struct LineStyle {
  Rgb colour;
  double width = 1.5;
  double alpha = 1.0;
  Dash dash = Dash::Solid;
};

// Sets colour, width, join, dash and cap on the shared context; they stay in force for every path
// stroked until the next apply, so each drawing step calls it before building its path.
void apply(cairo_t* cr, const LineStyle& s) {
  cairo_set_source_rgba(cr, s.colour.r, s.colour.g, s.colour.b, s.alpha);
  cairo_set_line_width(cr, s.width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Dash lengths scale with the line width.
  std::vector<double> d;
  switch (s.dash) {
    case Dash::Solid: break;
    case Dash::Dashed: d = {3.7, 1.6}; break;
    case Dash::Dotted: d = {1.0, 1.65}; break;
    case Dash::DashDot: d = {6.4, 1.6, 1.0, 1.6}; break;
  }
  // Dash lengths are multiples of the width: Dashed at width 2 becomes {7.4, 3.2}.
  for (double& v : d) v *= s.width;
  // For Solid the vector stays empty and a zero count turns dashing off, which clears any dash
  // left by the previous style.
  cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0);
  // Square caps extend solid lines by half the width at each end; dashed lines use butt caps so
  // the gaps keep their scaled lengths.
  cairo_set_line_cap(cr, s.dash == Dash::Solid ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT);
}

// Measures and draws text through Pango on the chart's context; every call builds a fresh layout
// from the same family list, so a measured size matches what draw later shows.
class Text {
 public:
  Text(cairo_t* cr, std::string family) : cr_(cr), family_(std::move(family)) {}

  struct Size {
    double w, h;
  };

  // Returns the logical box in points (Pango units divided by PANGO_SCALE), so layout uses line
  // height and advance width rather than the inked glyph shapes.
  Size measure(const std::string& s, double size, bool bold = false) const {
    PangoLayout* l = layout(s, size, bold);
    PangoRectangle ink, logical;
    pango_layout_get_extents(l, &ink, &logical);
    g_object_unref(l);
    return {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
  }

  // Draws with the anchor (ax, ay) of the text box (0 = left/top, 1 = right/bottom) at (x, y);
  // `vertical` turns the text a quarter counter-clockwise about that point.
  void draw(const std::string& s, double size, double x, double y, double ax, double ay, bool bold = false,
            bool vertical = false, Rgb colour = kBlack) const {
    // Saving and restoring the state keeps the translation, rotation and text colour from leaking
    // into the strokes the caller draws next.
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    if (vertical) cairo_rotate(cr_, -M_PI / 2);
    PangoLayout* l = layout(s, size, bold);
    PangoRectangle ink, logical;
    pango_layout_get_extents(l, &ink, &logical);
    const double w = logical.width / double(PANGO_SCALE), h = logical.height / double(PANGO_SCALE);
    // Offsets the layout's top-left corner by the anchor fractions of its box: with ax 0.5, ay 1.0
    // and a 100×14 box it starts at (-50, -14), centring the text above (x, y); in the rotated
    // frame the same offsets apply along the turned box.
    cairo_move_to(cr_, -ax * w, -ay * h);
    cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
    pango_cairo_show_layout(cr_, l);
    g_object_unref(l);
    cairo_restore(cr_);
  }

 private:
  // Creates a layout bound to cr_ with the font list, point size and weight; callers must
  // g_object_unref it.
  PangoLayout* layout(const std::string& s, double size, bool bold) const {
    PangoLayout* l = pango_cairo_create_layout(cr_);
    // One point is one user unit: the surface is scaled to the dpi beforehand.
    pango_cairo_context_set_resolution(pango_layout_get_context(l), 72.0);
    // The layout must be told its context changed so the new resolution is used when it lays out
    // the text.
    pango_layout_context_changed(l);
    PangoFontDescription* d = pango_font_description_from_string(family_.c_str());
    pango_font_description_set_size(d, static_cast<int>(size * PANGO_SCALE));
    pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
    pango_layout_set_text(l, s.c_str(), -1);
    return l;
  }

  // Borrowed from the caller; Text neither creates nor destroys the context.
  cairo_t* cr_;
  std::string family_;
};

// ---- axes ------------------------------------------------------------------------------------

using Range = detail::AxisRange;
using Ticks = detail::AxisTicks;

// The axis over the finite values of the data and the levels.
Range autoscale(const std::vector<const std::span<const double>*>& data, const std::vector<double>& levels) {
  // Scans only finite values, so missing bars (NaN) do not drag the range; reference levels join
  // unconditionally so their lines stay inside the panel.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto* v : data)
    for (double y : *v)
      if (std::isfinite(y)) lo = std::min(lo, y), hi = std::max(hi, y);
  for (double y : levels) lo = std::min(lo, y), hi = std::max(hi, y);
  // If no data value is finite and no level was given, lo is still infinite and value_range
  // receives NaNs, which it answers with the default range {0, 1}.
  return std::isfinite(lo) ? detail::value_range(lo, hi) : detail::value_range(kNaN, kNaN);
}

// Where v lies in r, 0 at lo and 1 at hi: halves first, so the widest ranges do not overflow.
double fraction(double v, Range r) { return (v / 2 - r.lo / 2) / (r.hi / 2 - r.lo / 2); }

// A plotted series: y points into ChartColumns and is not owned, the label appears in the legend.
struct Series2 {
  const std::span<const double>* y;
  std::string label;
  LineStyle style;
};

struct Level {
  double y;
  std::string label;
  LineStyle style;
};

// A filled area between top and bottom; both pointers reference ChartColumns spans, so the columns
// must outlive the panel.
struct Band {
  const std::span<const double>* top;
  const std::span<const double>* bottom;  // nullptr: the constant `level`
  double level = 0.0;
  std::function<bool(std::size_t)> where;  // nullptr: wherever both are present
  Rgb colour;
  double alpha;
};

// Builders fill bands, lines, levels, ylabel and y; lay_out later fills top, height and yticks
// before anything is drawn.
struct Panel {
  std::vector<Band> bands;
  std::vector<Series2> lines;
  std::vector<Level> levels;
  std::string ylabel;
  Range y{0, 1};
  Ticks yticks;
  double top = 0, height = 0;  // in points
};

// The figure's columns; the panels point into it, so it outlives them.
struct ChartColumns {
  // Spans over the figure's Frame columns, looked up by name in Chart::draw; the Frame owns the
  // values, these only view them.
  std::span<const double> close, kama, upper, lower, stop, adx, er;
};

// Price with the Keltner channel filled, the trend line and the trailing stop.
Panel price_panel(const ChartColumns& c) {
  Panel price;
  // The channel band has no filter, so it fills every run of bars where both rails are finite; it
  // is pushed into bands, which draw_panel fills before the lines.
  price.bands.push_back({&c.upper, &c.lower, 0.0, nullptr, hex("#ecf0f1"), 0.45});
  price.lines = {{&c.close, "收盘价", {hex("#2c3e50"), 1.5, 0.75}},
                 {&c.kama, "KAMA (30) 趋势线", {hex("#e74c3c"), 2.2}},
                 {&c.upper, "Keltner 上轨", {hex("#27ae60"), 1.5, 0.8, Dash::Dashed}},
                 {&c.lower, "Keltner 下轨", {hex("#27ae60"), 1.5, 0.8, Dash::Dashed}},
                 {&c.stop, "吊灯移动止损线 (3 ATR)", {hex("#e67e22"), 1.8, 1.0, Dash::Dotted}}};
  price.ylabel = "价格";
  // All five price series enter the scale so none of them is clipped by the panel.
  price.y = autoscale({&c.close, &c.kama, &c.upper, &c.lower, &c.stop}, {});
  return price;
}

// ADX, filled above the trend threshold.
Panel strength_panel(const ChartColumns& c) {
  Panel strength;
  // A reference to the span inside c; the filter lambda captures it by reference, so c must stay
  // alive while the panel is drawn, as Chart::draw ensures by keeping columns in scope.
  const std::span<const double>& adx = c.adx;
  strength.bands.push_back(
      {&adx, nullptr, 25.0, [&adx](std::size_t i) { return adx[i] >= 25.0; }, hex("#8e44ad"), 0.25});
  strength.lines = {{&adx, "ADX (14) 趋势强度", {hex("#8e44ad"), 2.0}}};
  strength.levels = {{25.0, "趋势临界点 (25)", {hex("#c0392b"), 1.5, 0.8, Dash::DashDot}}};
  strength.ylabel = "ADX";
  // Passing 25 as a level keeps the threshold on screen even when ADX never reaches it.
  strength.y = autoscale({&adx}, {25.0});
  return strength;
}

// The efficiency ratio between its smooth-trend and pure-noise levels.
Panel efficiency_panel(const ChartColumns& c) {
  Panel efficiency;
  efficiency.lines = {{&c.er, "ER (10) 市场效率比率", {hex("#2980b9"), 1.8}}};
  efficiency.levels = {{0.6, "高效率/平滑趋势 (0.6)", {hex("#27ae60"), 1.5, 0.8, Dash::Dotted}},
                       {0.2, "低效率/纯噪音 (0.2)", {hex("#7f8c8d"), 1.5, 0.8, Dash::Dotted}}};
  efficiency.ylabel = "ER";
  // Both reference levels join the scale so 0.2 and 0.6 are always visible, whatever range ER
  // covers.
  efficiency.y = autoscale({&c.er}, {0.6, 0.2});
  return efficiency;
}

// Draws the whole figure onto a context whose user unit is one point; savefig builds one per save
// and fig_ must outlive it.
class Chart {
 public:
  Chart(cairo_t* cr, const AdaptrendFigure::Impl& fig, const PlotSettings& settings)
      : cr_(cr), fig_(fig), settings_(settings), text_(cr, font_families(settings)) {}

  // The order matters: set_x_range before lay_out, because lay_out picks x ticks from xr_; lay_out
  // before any drawing, because px and py need left_, width_ and each panel's top and height.
  void draw(double width, double height) {
    const auto& d = fig_.data;
    // Column names must match those plot_adaptrend_system sets on the computed Frame.
    const ChartColumns columns{d.values("close"),         d.values("kama"),
                               d.values("keltner_upper"), d.values("keltner_lower"),
                               d.values("chandelier_stop"), d.values("adx"),
                               d.values("er")};
    Panel price = price_panel(columns);
    Panel strength = strength_panel(columns);
    Panel efficiency = efficiency_panel(columns);
    Panel* panels[] = {&price, &strength, &efficiency};

    set_x_range();
    const double tick_w = lay_out(panels, width, height);

    // The white background is also what crop_tight treats as empty space when trimming.
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    // Only the third panel is the bottom one and gets the date labels.
    for (int i = 0; i < 3; ++i) draw_panel(*panels[i], i == 2);

    // Bottom-anchored 6 points above the price panel, the gap lay_out reserved in top_.
    text_.draw("Adaptrend 趋势与混合交易系统 - " + fig_.title, 14, left_ + width_ / 2, price.top - 6.0, 0.5, 1.0,
               true);
    text_.draw("日期", 12, left_ + width_ / 2, height - kPad, 0.5, 1.0);
    // Each y label is turned and placed left of the widest tick label, so all three line up in one
    // column.
    for (Panel* p : panels)
      text_.draw(p->ylabel, 12, left_ - kTick - kTickPad - tick_w - kLabelPad, p->top + p->height / 2, 0.5, 1.0,
                 false, true);
  }

 private:
  // Layout (tight): room for the title, the tick labels and the axis labels, 1.08 font
  // sizes of padding around everything.
  static constexpr double kPad = 10.8, kTick = 3.5, kTickPad = 3.5, kLabelPad = 4.0, kGap = 10.8;

  // Maps a data x into the plot area: with xr_ {0, 10}, left_ 50 and width_ 400, x = 5 lands at
  // 250.
  double px(double x) const { return left_ + fraction(x, xr_) * width_; }
  // Device y grows downward, so fraction 0 maps to the panel's bottom edge and 1 to its top.
  double py(const Panel& p, double y) const { return p.top + p.height - fraction(y, p.y) * p.height; }

  // The x range with the same 5% room as the y ranges; a single bar gets a day (a row) on
  // each side, where that is room at all.
  void set_x_range() {
    // Empty or all non-finite x falls back to 0..1; several bars get value_range's 5% padding,
    // e.g. 0..100 becomes -5..105.
    double x0 = INFINITY, x1 = -INFINITY;
    for (double v : fig_.x) x0 = std::min(x0, v), x1 = std::max(x1, v);
    if (!std::isfinite(x0)) x0 = 0, x1 = 1;
    // A single bar at 100 gets {99, 101}.
    xr_ = x1 > x0 ? detail::value_range(x0, x1) : Range{x0 - 1, x1 + 1};
    // When x0 is so large that adding 1 no longer changes it, value_range pads by 5% of the
    // magnitude instead.
    if (!(xr_.hi > xr_.lo)) xr_ = detail::value_range(x0, x1);
  }

  // Places the panels (heights 3:1:1) and the plot area, and picks every axis's ticks;
  // returns the width of the widest y tick label.
  double lay_out(Panel* const (&panels)[3], double width, double height) {
    // Heights of sample text in the title, label and tick fonts size the margins reserved above
    // and below the panels.
    const double title_h = text_.measure("Ag价", 14, true).h;
    const double label_h = text_.measure("Ag价", 12).h;
    const double tick_h = text_.measure("0123", 10).h;
    top_ = kPad + title_h + 6.0;
    // Bottom margin from the edge up: padding, the x label, its gap, the tick labels, their gap
    // and the tick marks.
    const double bottom = kPad + label_h + kLabelPad + tick_h + kTickPad + kTick;
    // Left over for the panels after both margins and two gaps: height 600 with top_ 40 and bottom
    // 50 leaves 488.4, split 3:1:1 into 293.04, 97.68 and 97.68.
    const double avail = height - top_ - bottom - 2 * kGap;
    double y = top_;
    const double ratios[] = {3, 1, 1};
    for (int i = 0; i < 3; ++i) {
      panels[i]->top = y;
      panels[i]->height = avail * ratios[i] / 5.0;
      y += panels[i]->height + kGap;
      // About one tick bin per 20 points: 97.68 gives 4 bins, 293.04 gives 14, which value_ticks
      // clamps to 9.
      const int bins = static_cast<int>(std::floor(panels[i]->height / (10.0 * 2.0)));
      panels[i]->yticks = detail::value_ticks(panels[i]->y.lo, panels[i]->y.hi, bins, settings_.unicode_minus);
    }
    // The widest label over all panels sets one shared left_, so the three plot areas stay
    // aligned.
    double tick_w = 0;
    for (Panel* p : panels)
      for (const auto& l : p->yticks.labels) tick_w = std::max(tick_w, text_.measure(l, 10).w);
    // left_ adds, from the page edge inward, padding, the turned y label, its gap, tick labels,
    // their gap and the tick marks.
    left_ = kPad + label_h + kLabelPad + tick_w + kTickPad + kTick;
    width_ = width - left_ - kPad - 12.0;

    // Dates use the calendar tick rules; row numbers get about one bin per 30 points, clamped to
    // 1..9.
    xticks_ = fig_.dates ? detail::date_ticks(xr_.lo, xr_.hi)
                         : detail::value_ticks(xr_.lo, xr_.hi, static_cast<int>(std::clamp(width_ / 30.0, 1.0, 9.0)),
                                               settings_.unicode_minus);
    return tick_w;
  }

  // Data is clipped to the plot rectangle, so padding and outliers do not spill; bands, grid,
  // lines and levels are drawn in that order, each over the previous. Frame, ticks and legend come
  // after the restore, outside the clip, since tick labels lie outside the area.
  void draw_panel(const Panel& p, bool bottom_panel) {
    cairo_save(cr_);
    cairo_rectangle(cr_, left_, p.top, width_, p.height);
    cairo_clip(cr_);
    for (const Band& b : p.bands) fill_band(p, b);
    draw_grid(p);
    for (const Series2& s : p.lines) draw_line(p, s);
    for (const Level& l : p.levels) draw_level(p, l);
    cairo_restore(cr_);
    draw_frame_and_ticks(p, bottom_panel);
    legend(p);
  }

  // A filled band, one polygon per run of bars that qualify.
  void fill_band(const Panel& p, const Band& b) {
    const auto& x = fig_.x;
    cairo_set_source_rgba(cr_, b.colour.r, b.colour.g, b.colour.b, b.alpha);
    // Without a bottom series the band closes on the constant level.
    auto bottom_at = [&](std::size_t i) { return b.bottom ? (*b.bottom)[i] : b.level; };
    // A bar qualifies when both edges are finite and the filter, if any, accepts it.
    auto ok = [&](std::size_t k) {
      return std::isfinite((*b.top)[k]) && std::isfinite(bottom_at(k)) && (!b.where || b.where(k));
    };
    std::size_t i = 0;
    while (i < x.size()) {
      if (!ok(i)) {
        ++i;
        continue;
      }
      // j ends one past the run of qualifying bars starting at i.
      std::size_t j = i;
      while (j < x.size() && ok(j)) ++j;
      // The polygon follows the top edge left to right and returns along the bottom right to left;
      // a one-bar run has zero width and fills nothing visible.
      cairo_move_to(cr_, px(x[i]), py(p, (*b.top)[i]));
      for (std::size_t k = i + 1; k < j; ++k) cairo_line_to(cr_, px(x[k]), py(p, (*b.top)[k]));
      // Counting down with k-- > i stops at i without wrapping the unsigned index below zero.
      for (std::size_t k = j; k-- > i;) cairo_line_to(cr_, px(x[k]), py(p, bottom_at(k)));
      cairo_close_path(cr_);
      // Each run is filled on its own, so gaps of unqualified bars are never bridged.
      cairo_fill(cr_);
      i = j;
    }
  }

  // Grid at the ticks: dotted, faded.
  void draw_grid(const Panel& p) {
    // All grid lines go into one path and one stroke; vertical lines use the shared x ticks,
    // horizontal ones the panel's own.
    const LineStyle grid{hex("#b0b0b0"), 0.8, 0.6, Dash::Dotted};
    apply(cr_, grid);
    for (double t : xticks_.at) {
      cairo_move_to(cr_, px(t), p.top);
      cairo_line_to(cr_, px(t), p.top + p.height);
    }
    for (double t : p.yticks.at) {
      cairo_move_to(cr_, left_, py(p, t));
      cairo_line_to(cr_, left_ + width_, py(p, t));
    }
    cairo_stroke(cr_);
  }

  // A series as a polyline, lifted over missing values.
  void draw_line(const Panel& p, const Series2& s) {
    const auto& x = fig_.x;
    apply(cr_, s.style);
    // pen records whether the previous bar was plotted; a non-finite value lifts it, so the next
    // finite value starts a new subpath and the line shows a gap. Values 1, NaN, 3, 4 give a lone
    // point at bar 0 and a segment over bars 2 and 3.
    bool pen = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double v = (*s.y)[i];
      if (!std::isfinite(v)) {
        pen = false;
        continue;
      }
      if (pen)
        cairo_line_to(cr_, px(x[i]), py(p, v));
      else
        cairo_move_to(cr_, px(x[i]), py(p, v));
      pen = true;
    }
    cairo_stroke(cr_);
  }

  void draw_level(const Panel& p, const Level& l) {
    apply(cr_, l.style);
    cairo_move_to(cr_, left_, py(p, l.y));
    cairo_line_to(cr_, left_ + width_, py(p, l.y));
    cairo_stroke(cr_);
  }

  void draw_frame_and_ticks(const Panel& p, bool bottom_panel) {
    apply(cr_, {kBlack, 0.8});
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE);
    cairo_rectangle(cr_, left_, p.top, width_, p.height);
    cairo_stroke(cr_);
    // Ticks use butt caps so they end exactly 3.5 points from the frame.
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
    for (std::size_t i = 0; i < p.yticks.at.size(); ++i) {
      const double yy = py(p, p.yticks.at[i]);
      cairo_move_to(cr_, left_, yy);
      cairo_line_to(cr_, left_ - 3.5, yy);
      // Labels are right-anchored 7 points left of the frame and centred on the tick.
      text_.draw(p.yticks.labels[i], 10, left_ - 7.0, yy, 1.0, 0.5);
    }
    for (std::size_t i = 0; i < xticks_.at.size(); ++i) {
      const double xx = px(xticks_.at[i]);
      cairo_move_to(cr_, xx, p.top + p.height);
      cairo_line_to(cr_, xx, p.top + p.height + 3.5);
      // The panels share the date axis: only the bottom one labels it.
      if (bottom_panel) text_.draw(xticks_.labels[i], 10, xx, p.top + p.height + 7.0, 0.5, 0.0);
    }
    // All tick marks of the panel are stroked together after their labels are drawn.
    cairo_stroke(cr_);
  }

  // Upper left, framed: a short sample of each labelled line and its label.
  void legend(const Panel& p) {
    // Series come first, then reference levels, in the order the builders listed them.
    std::vector<std::pair<std::string, LineStyle>> entries;
    for (const auto& s : p.lines) entries.emplace_back(s.label, s.style);
    for (const auto& l : p.levels) entries.emplace_back(l.label, l.style);
    constexpr double fs = 10, border_axes = 5, border = 4, handle = 20, handle_pad = 8, spacing = 5;
    double text_w = 0, row_h = 0;
    for (const auto& e : entries) {
      const auto sz = text_.measure(e.first, fs);
      text_w = std::max(text_w, sz.w);
      row_h = std::max(row_h, sz.h);
    }
    // Box size from the widest and tallest label: labels up to 120×12 in three rows give
    // 8+20+8+120 = 156 wide and 8+36+10 = 54 tall.
    const double w = 2 * border + handle + handle_pad + text_w;
    const double h = 2 * border + entries.size() * row_h + (entries.size() - 1) * spacing;
    const double x = left_ + border_axes, y = p.top + border_axes;
    const double r = 2.0;
    // A rounded rectangle from four quarter arcs of radius 2, clockwise from the top-right corner;
    // the new sub-path keeps the first arc from joining an old current point.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr_, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr_, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr_, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
    cairo_set_source_rgba(cr_, 1, 1, 1, 0.8);
    // fill_preserve keeps the outline so the grey border can stroke the same path.
    cairo_fill_preserve(cr_);
    apply(cr_, {{0.8, 0.8, 0.8}, 1.0});
    cairo_stroke(cr_);
    double ry = y + border;
    for (const auto& [label, style] : entries) {
      apply(cr_, style);
      // Each sample line sits at the vertical middle of its row; the label's top-left corner is at
      // the row's top.
      cairo_move_to(cr_, x + border, ry + row_h / 2);
      cairo_line_to(cr_, x + border + handle, ry + row_h / 2);
      cairo_stroke(cr_);
      text_.draw(label, fs, x + border + handle + handle_pad, ry, 0.0, 0.0);
      ry += row_h + spacing;
    }
  }

  cairo_t* cr_;
  const AdaptrendFigure::Impl& fig_;
  PlotSettings settings_;
  Text text_;
  // xr_ is set by set_x_range; xticks_, left_, top_ and width_ are set by lay_out.
  Range xr_{0, 1};
  Ticks xticks_;
  double left_ = 0, top_ = 0, width_ = 0;
};

// ---- PNG out --------------------------------------------------------------------------------------

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The drawn content's bounding box (anything not white), widened by `pad` pixels.
SurfacePtr crop_tight(cairo_surface_t* s, int pad) {
  // Flushing pushes pending drawing into the pixel buffer before it is read directly.
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    // Each row starts stride bytes after the previous one, which may exceed four bytes per pixel.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x)
      if (row[x] != 0xFFFFFFFFu) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  }
  // A blank image keeps its full size rather than shrinking to nothing.
  if (x1 < 0) x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
  // The pad is clamped to the image: content 100..900 in a 1000-pixel width with pad 30 becomes
  // 70..930, 861 pixels wide.
  x0 = std::max(0, x0 - pad), y0 = std::max(0, y0 - pad);
  x1 = std::min(w - 1, x1 + pad), y1 = std::min(h - 1, y1 + pad);
  SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, x1 - x0 + 1, y1 - y0 + 1), cairo_surface_destroy);
  cairo_t* cr = cairo_create(out.get());
  // Offsetting the source by (-x0, -y0) copies exactly the kept rectangle into the new surface.
  cairo_set_source_surface(cr, s, -x0, -y0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return out;
}

// Write callback for cairo's PNG stream: appends each chunk of encoded bytes to the std::string
// passed as the closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Big-endian, as PNG stores its integers: 11811 becomes the bytes 00 00 2E 23.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The PNG bytes with a pHYs chunk after the header, so viewers and printers know the dpi.
std::string png_with_dpi(cairo_surface_t* s, double dpi) {
  std::string png;
  // The whole PNG is built in memory, so an encoding failure throws before the output file is
  // opened.
  const cairo_status_t status = cairo_surface_write_to_png_stream(s, append_bytes, &png);
  if (status != CAIRO_STATUS_SUCCESS) throw RuntimeError(std::string("PNG encoding failed: ") + cairo_status_to_string(status));
  // Dots per inch to pixels per metre: 300 dpi gives 11811.02, rounded to 11811.
  const auto ppm = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
  std::string chunk = "pHYs";
  put_u32(chunk, ppm);
  put_u32(chunk, ppm);
  chunk.push_back(1);  // unit: metre
  // The PNG CRC covers the chunk type and data but not the length, which is why chunk starts with
  // the type.
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  std::string full;
  // Length 9: two 4-byte densities plus the unit byte.
  put_u32(full, 9);
  full += chunk;
  put_u32(full, static_cast<std::uint32_t>(crc));
  constexpr std::size_t kAfterHeader = 8 + 25;  // signature, IHDR
  png.insert(kAfterHeader, full);
  return png;
}

}  // namespace

namespace detail {

namespace {

// a // b, rounded toward minus infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

// How many multiples of `step` lie in [lo, hi].
std::int64_t multiples_in(std::int64_t lo, std::int64_t hi, std::int64_t step) {
  // Counts multiples of step in [lo, hi] as floor(hi/step) - floor((lo-1)/step): lo -3, hi 7, step
  // 3 give 2 - (-2) = 4, namely -3, 0, 3, 6.
  return hi < lo ? 0 : floor_div(hi, step) - floor_div(lo - 1, step);
}

// Months since year 0 (January = 0) of a day since the epoch.
std::int64_t month_number(std::int64_t day) {
  using namespace std::chrono;
  // Uses the chrono civil calendar; year Y, month M becomes Y*12 + M - 1, so consecutive months
  // differ by one across year ends.
  const year_month_day ymd{sys_days(days(day))};
  return std::int64_t{static_cast<int>(ymd.year())} * 12 + static_cast<unsigned>(ymd.month()) - 1;
}

}  // namespace

AxisRange value_range(double lo, double hi) {
  // Non-finite or reversed input falls back to {0, 1}.
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) return {0.0, 1.0};
  // Below this magnitude a tick step would underflow: such values are drawn as zero.
  constexpr double kTiny = 1e-280;
  const double big = std::max(std::fabs(lo), std::fabs(hi));
  // A range entirely near zero becomes {-1, 1}.
  if (big < kTiny) return {-1.0, 1.0};
  // Halves first: the span of the widest ranges exceeds the largest double.
  const double half = hi / 2 - lo / 2;
  // Room is 10% of the half span, 5% of the span per side: 0..100 becomes -5..105. Flat data, with
  // a span under a millionth of a millionth of the magnitude, gets 5% of the magnitude: 200..200
  // becomes 190..210.
  const double room = half <= big * 1e-12 ? big * 0.05 : half * 0.1;
  constexpr double kMax = std::numeric_limits<double>::max();
  // Padding is clamped so the range stays finite.
  return {std::max(lo - room, -kMax), std::min(hi + room, kMax)};
}

AxisTicks value_ticks(double lo, double hi, int bins, bool unicode_minus) {
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi)) return {};
  bins = std::clamp(bins, 1, 9);
  // The raw step is the span divided by the bins, via halves: lo -5, hi 105 and 4 bins give 27.5,
  // magnitude 10, and the first multiplier reaching 2.75 is 5, so the step is 50.
  const double raw = (hi / 2 - lo / 2) / bins * 2;
  if (!(raw > 0) || !std::isfinite(raw)) return {};
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  if (!(mag > 0) || !std::isfinite(mag)) return {};
  double step = 10 * mag;
  for (double s : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (s * mag >= raw) {
      step = s * mag;
      break;
    }
  if (!std::isfinite(step)) return {};
  // Every power of ten below is of a finite number above zero: its logarithm is finite and
  // within a few hundred.
  const int step_power = static_cast<int>(std::floor(std::log10(step) + 1e-9));
  // Steps like 0.25 need one more decimal than their power of ten: power -1 gives 1 + 1 = 2
  // digits, so "0.25".
  const bool two_and_a_half = std::fabs(step / std::pow(10.0, step_power) - 2.5) < 1e-6;
  const double big = std::max(std::fabs(lo), std::fabs(hi));
  const bool scientific = step < 1e-4 || big >= 1e9;
  // Fixed point: the step's decimals; scientific: the digits from the largest value's power
  // down to the step's.
  const int digits = scientific ? std::clamp(static_cast<int>(std::floor(std::log10(big))) - step_power, 0, 15) +
                                      (two_and_a_half ? 1 : 0)
                                : std::max(0, -step_power) + (two_and_a_half && step_power <= 0 ? 1 : 0);
  AxisTicks t;
  // Continuing the example, first is ceil(-0.1) = 0, so ticks are 0, 50 and 100; 150 exceeds hi
  // and ends the loop.
  const double first = std::ceil(lo / step - 1e-9);
  // At most bins + 2 ticks are produced, stopping at the first value past hi.
  for (int k = 0; k <= bins + 1; ++k) {
    const double v = (first + k) * step;
    if (!(v <= hi + step * 1e-9) || !std::isfinite(v)) break;
    // Rounding residue near zero is snapped to an exact 0 so its label carries no sign or tiny
    // exponent.
    const double tick = std::fabs(v) < step * 1e-9 ? 0.0 : v;
    t.at.push_back(tick);
    std::string label = scientific ? fmt::format("{:.{}e}", tick, digits) : fixed(tick, digits);
    // The leading ASCII hyphen is swapped for the Unicode minus sign when the settings ask for it.
    if (unicode_minus && !label.empty() && label[0] == '-') label = "\u2212" + label.substr(1);
    t.labels.push_back(label);
  }
  return t;
}

AxisTicks date_ticks(double lo, double hi) {
  using namespace std::chrono;
  constexpr std::int64_t kMaxTicks = 8;
  // Beyond the calendar's years (about +-32767) there are no dates to label.
  constexpr double kCalendarDays = 11'000'000.0;
  // Reversed or NaN bounds and days outside the calendar's years give no ticks.
  if (!(lo <= hi) || !(lo > -kCalendarDays) || !(hi < kCalendarDays)) return {};
  // Ticks fall only on whole days; a range inside one day with no integer day gets none.
  const auto first = static_cast<std::int64_t>(std::ceil(lo)), last = static_cast<std::int64_t>(std::floor(hi));
  if (last < first) return {};
  // Month ticks fall on the first of a month: from the first month starting in the range.
  const std::int64_t first_month =
      month_number(first) + (year_month_day{sys_days(days(first))}.day() == day{1} ? 0 : 1);
  const std::int64_t last_month = month_number(last);

  struct Choice {
    char unit;
    std::int64_t step;
  };
  // Choices run from finest to coarsest and the first yielding at most 8 ticks wins: a 99-day span
  // rejects 1, 2 and 7 days and takes 14 days, giving 8 ticks.
  const Choice choices[] = {{'d', 1}, {'d', 2}, {'d', 7}, {'d', 14}, {'m', 1}, {'m', 2}, {'m', 3},
                            {'m', 4}, {'m', 6}, {'y', 1}, {'y', 2}, {'y', 5}, {'y', 10}, {'y', 20}};
  for (const Choice& c : choices) {
    // Count first, build only the choice that fits.
    AxisTicks t;
    if (c.unit == 'd') {
      // The tick count is checked before anything is built.
      if ((last - first) / c.step + 1 > kMaxTicks) continue;
      for (std::int64_t d = first; d <= last; d += c.step) {
        t.at.push_back(static_cast<double>(d));
        t.labels.push_back(time::format_date(Timestamp(sys_days(days(d)))));
      }
      return t;
    }
    // Months every `step` (steps divide 12, so they fall on the same months each year) or
    // Januaries of years divisible by `step`.
    const std::int64_t every = c.unit == 'm' ? c.step : 12 * c.step;
    if (multiples_in(first_month, last_month, every) > kMaxTicks) continue;
    // Starts at the first multiple of every at or after first_month, a ceiling division via
    // floor_div.
    for (std::int64_t m = floor_div(first_month + every - 1, every) * every; m <= last_month; m += every) {
      const std::int64_t y = floor_div(m, 12);
      // Turns the month number back into the first day of that month.
      const sys_days at{year(static_cast<int>(y)) / month(static_cast<unsigned>(m - y * 12 + 1)) / day{1}};
      t.at.push_back(static_cast<double>(at.time_since_epoch().count()));
      const std::string text = time::format_date(Timestamp(at));
      // Month ticks keep the first 7 characters of format_date's text, year ticks the first 4.
      t.labels.push_back(c.unit == 'm' ? text.substr(0, 7) : text.substr(0, 4));
    }
    return t;
  }
  // A range too long even for 20-year steps within 8 ticks gets no ticks.
  return {};
}

}  // namespace detail

void AdaptrendFigure::savefig(const std::string& path, double dpi, bool tight_bbox) const {
  files::check_path(path);
  if (!(dpi > 0) || dpi > 1200) throw ValueError("dpi must be above 0 and at most 1200, got " + shortest(dpi));
  // cairo_scale lets the chart draw in points while pixels follow the dpi: 300 dpi scales by about
  // 4.17.
  const double scale = dpi / 72.0;
  const int w = static_cast<int>(std::lround(width_inches() * dpi));
  const int h = static_cast<int>(std::lround(height_inches() * dpi));
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
  // cairo reports a failed creation through the surface's status, not a null pointer, so the
  // status is checked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw RuntimeError(std::string("cannot create the image: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, scale, scale);
  // The context has no owning wrapper, so a throw from drawing destroys it here before rethrowing.
  try {
    Chart(cr, *impl_, plot_settings()).draw(width_inches() * 72.0, height_inches() * 72.0);
  } catch (...) {
    cairo_destroy(cr);
    throw;
  }
  cairo_destroy(cr);

  // The crop pad is 0.1 inch in pixels: 30 at 300 dpi.
  SurfacePtr out = tight_bbox ? crop_tight(surface.get(), static_cast<int>(std::lround(0.1 * dpi))) : std::move(surface);
  const std::string png = png_with_dpi(out.get(), dpi);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    // errno is read straight after the failed open; ENOENT maps to FileNotFoundError, anything
    // else to OSError.
    const int err = errno;
    const std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
    if (err == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
  }
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing before the check makes a failed flush of the written bytes surface as an error.
  file.close();
  if (!file) throw OSError("cannot write '" + path + "'");
}

AdaptrendFigure plot_adaptrend_system(const Frame& df, const PlotOptions& options) {
  // A path the figure cannot be saved to is refused before any work.
  if (options.save_path) files::check_path(*options.save_path);
  // The table's dates, named as the caller knows the table (its columns then pass as well).
  const DatedBars bars(df, "bars of " + options.symbol);
  const Series high = (*bars)["high"], low = (*bars)["low"];
  Series close = (*bars)["close"];
  // These periods are repeated in the legend labels of the panel builders, so a change here must
  // be mirrored there.
  Series kama = calculate_kama(close, {.timeperiod = 30});
  KeltnerChannels kelt = calculate_keltner_channels(high, low, close, 20, 10, 2.0);
  Series stop = calculate_chandelier_exit(high, low, close, 22, 3.0);
  std::vector<double> adx = ta::ADX(high.span(), low.span(), close.span(), 14);
  Series er = calculate_er(close, 10);

  // Column names must match the ones Chart::draw looks up.
  Frame computed(close.index());
  computed.set("close", std::move(close).release());
  computed.set("kama", std::move(kama).release());
  computed.set("keltner_upper", std::move(kelt.upper).release());
  computed.set("keltner_lower", std::move(kelt.lower).release());
  computed.set("chandelier_stop", std::move(stop).release());
  computed.set("adx", std::move(adx));
  computed.set("er", std::move(er).release());

  auto impl = std::make_unique<AdaptrendFigure::Impl>();
  impl->title = options.symbol;
  const std::size_t n = computed.rows();
  // Indicators are computed over every row before the tail is taken, so the shown bars' values
  // draw on earlier history; last_bars 0 keeps all rows.
  impl->data =
      options.last_bars == 0 || n <= options.last_bars ? std::move(computed) : computed.tail(options.last_bars);
  const Index& ix = impl->data.index();
  // A time index yields the timestamp count divided by 86400, the day numbers date_ticks expects;
  // otherwise each row's label is used as x.
  impl->dates = ix.is_time();
  impl->x.reserve(ix.size());
  for (std::size_t i = 0; i < ix.size(); ++i)
    impl->x.push_back(impl->dates ? static_cast<double>(ix.timestamp(i).time_since_epoch().count()) / 86400.0
                                  : static_cast<double>(ix.label(i)));

  AdaptrendFigure figure = make_adaptrend_figure(std::move(impl));
  // Saves at 300 dpi with a tight crop; an empty path skips saving.
  if (options.save_path && !options.save_path->empty()) figure.savefig(*options.save_path, 300.0, true);
  // The renderer only draws off-screen, so a show request produces a logged warning and nothing
  // else.
  if (options.show)
    log::get("velora.adaptrend")
        ->warn("the chart renderer is off-screen (Agg) and cannot show a figure; save it to a file instead");
  return figure;
}

}  // namespace velora::adaptrend
