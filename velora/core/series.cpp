/*
 * Implements Series: an index of labels, a parallel vector of doubles in which NaN marks a missing
 * value, and a name. Element-wise work goes through unary, which keeps the index and name, or
 * through binary, which first aligns two series by label; reductions skip NaN. Rolling and
 * Expanding keep a pointer to a Series plus their parameters, pass its values to the ops:: window
 * functions, and wrap each result on the same index and name, so the Series must outlive them.
 */
#include "velora/core/series.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "velora/core/error.hpp"

namespace velora {

namespace {

// Counts entries that are not NaN.
std::size_t present(std::span<const double> v) {
  std::size_t n = 0;
  for (double x : v) n += !std::isnan(x);
  return n;
}

// Applies f to every entry, NaN included, and keeps this series' index and name.
template <class F>
Series unary(const Series& s, F f) {
  std::vector<double> out(s.size());
  const double* in = s.values().data();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(in[i]);
  return Series(s.index(), std::move(out), s.name());
}

// Brings b onto a's labels when the indexes differ: both onto the union of labels.
template <class F>
Series binary(const Series& a, const Series& b, F f) {
  // Identical indexes take the fast path: position-by-position, with no lookups, and the result
  // takes a's name.
  if (a.index() == b.index()) {
    std::vector<double> out(a.size());
    const double* x = a.values().data();
    const double* y = b.values().data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(x[i], y[i]);
    return Series(a.index(), std::move(out), a.name());
  }
  if (!a.index().is_time() || !b.index().is_time()) {
    // The sizes are checked before the labels are aligned, so unequal lengths throw even when the
    // labels could be matched.
    if (a.size() != b.size()) throw ValueError("Series lengths differ: " + std::to_string(a.size()) +
                                               " and " + std::to_string(b.size()));
    // Row-number labels that differ: align by label too, through a time-free path.
    std::vector<std::int64_t> la = a.index().labels(), lb = b.index().labels();
    std::vector<std::int64_t> u;
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    // set_union keeps a repeated label as often as its larger count, so unique then leaves each
    // label once, sorted. Example: labels {0,1,2} and {1,2,3} give {0,1,2,3}; row 0 becomes f(a,
    // NaN) and row 3 f(NaN, b).
    std::set_union(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(u));
    u.erase(std::unique(u.begin(), u.end()), u.end());
    std::vector<double> out(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
      auto pa = a.index().find(u[i]);
      auto pb = b.index().find(u[i]);
      out[i] = f(pa ? a[*pa] : kNaN, pb ? b[*pb] : kNaN);
    }
    return Series(Index::positions(std::move(u)), std::move(out), a.name());
  }
  // reindex always returns a series on exactly the given index, so both copies share u and the
  // recursive call ends in the fast path.
  Index u = index_union(a.index(), b.index());
  Series x = a.reindex(u), y = b.reindex(u);
  return binary(x, y, f);
}

// NaN and 0 count as false; any other value, infinities included, counts as true.
bool truthy(double v) { return !std::isnan(v) && v != 0.0; }

}  // namespace

// ---- Rolling / Expanding --------------------------------------------------------------------

Rolling::Rolling(const Series& s, std::size_t window, std::size_t min_periods)
    : s_(&s), window_(window), min_periods_(min_periods) {
  if (window == 0) throw ValueError("window must be an integer 0 or greater");
  if (min_periods > window)
    throw ValueError("min_periods " + std::to_string(min_periods) + " must be <= window " +
                     std::to_string(window));
}

// Each generated method passes the values, window and min_periods to ops::rolling_NAME; extra
// arguments go after min_periods.
#define VELORA_ROLLING(NAME, ...)                                                              \
  Series Rolling::NAME() const {                                                               \
    return Series(s_->index(), ops::rolling_##NAME(s_->span(), window_, min_periods_ __VA_ARGS__), \
                  s_->name());                                                                 \
  }
VELORA_ROLLING(sum)
VELORA_ROLLING(mean)
VELORA_ROLLING(min)
VELORA_ROLLING(max)
VELORA_ROLLING(median)
VELORA_ROLLING(rank_pct)
#undef VELORA_ROLLING

Series Rolling::var(int ddof) const {
  return Series(s_->index(), ops::rolling_var(s_->span(), window_, min_periods_, ddof), s_->name());
}
Series Rolling::std(int ddof) const {
  return Series(s_->index(), ops::rolling_std(s_->span(), window_, min_periods_, ddof), s_->name());
}
// Count takes no min_periods, so it gets a result at every row.
Series Rolling::count() const {
  return Series(s_->index(), ops::rolling_count(s_->span(), window_), s_->name());
}
Series Rolling::quantile(double q) const {
  return Series(s_->index(), ops::rolling_quantile(s_->span(), window_, min_periods_, q), s_->name());
}
Series Rolling::corr(const Series& other) const {
  if (other.index() == s_->index())
    return Series(s_->index(), ops::rolling_corr(s_->span(), other.span(), window_, min_periods_),
                  s_->name());
  // other is reindexed onto this series' labels; where it has no matching label the value is NaN,
  // and that row drops out of the pairs.
  Series b = other.reindex(s_->index());
  return Series(s_->index(), ops::rolling_corr(s_->span(), b.span(), window_, min_periods_), s_->name());
}
Series Rolling::apply(const std::function<double(std::span<const double>)>& fn) const {
  return Series(s_->index(), ops::rolling_apply(s_->span(), window_, min_periods_, fn), s_->name());
}

// Keeps a pointer to s, which must outlive this Expanding; min_periods is passed to the ops
// functions as given.
Expanding::Expanding(const Series& s, std::size_t min_periods) : s_(&s), min_periods_(min_periods) {}
Series Expanding::sum() const { return Series(s_->index(), ops::expanding_sum(s_->span(), min_periods_), s_->name()); }
Series Expanding::mean() const { return Series(s_->index(), ops::expanding_mean(s_->span(), min_periods_), s_->name()); }
Series Expanding::min() const { return Series(s_->index(), ops::expanding_min(s_->span(), min_periods_), s_->name()); }
Series Expanding::max() const { return Series(s_->index(), ops::expanding_max(s_->span(), min_periods_), s_->name()); }
Series Expanding::var(int ddof) const {
  return Series(s_->index(), ops::expanding_var(s_->span(), min_periods_, ddof), s_->name());
}
Series Expanding::std(int ddof) const {
  return Series(s_->index(), ops::expanding_std(s_->span(), min_periods_, ddof), s_->name());
}

// ---- Series ---------------------------------------------------------------------------------

Series::Series(Index index, std::vector<double> values, std::string name)
    : index_(std::move(index)), values_(std::move(values)), name_(std::move(name)) {
  // Any index whose size differs from the number of values is rejected, so the two always stay
  // parallel.
  if (index_.size() != values_.size())
    throw ValueError("Length of values (" + std::to_string(values_.size()) +
                     ") does not match length of index (" + std::to_string(index_.size()) + ")");
}

Series::Series(std::vector<double> values, std::string name)
    : index_(Index::range(values.size())), values_(std::move(values)), name_(std::move(name)) {}

// values_ takes index_.size() doubles of the shared block starting at offset, so index_ must be
// initialized before values_; the name keeps its default.
Series::Series(Index index, const std::shared_ptr<double[]>& block, std::size_t offset)
    : index_(std::move(index)), values_(block, block.get() + offset, index_.size()) {}

// The doubles are left uninitialized, so the caller must write every element before it is read.
std::shared_ptr<double[]> Series::new_block(std::size_t size) {
  return std::make_shared_for_overwrite<double[]>(size);
}

// other's index is swapped for an empty Index rather than left in a moved-from state.
Series::Series(Series&& other) noexcept
    : index_(std::exchange(other.index_, Index())), values_(std::move(other.values_)),
      name_(std::move(other.name_)) {}

Series& Series::operator=(Series&& other) noexcept {
  // A self-move would otherwise replace the index with the empty one it had just taken from
  // itself.
  if (this != &other) {
    index_ = std::exchange(other.index_, Index());
    values_ = std::move(other.values_);
    name_ = std::move(other.name_);
  }
  return *this;
}

// Called on an rvalue only; the index is cleared and the storage of the values is handed out.
std::vector<double> Series::release() && {
  index_ = Index();
  return std::move(values_).release();
}

Series Series::constant(Index index, double value, std::string name) {
  std::vector<double> v(index.size(), value);
  return Series(std::move(index), std::move(v), std::move(name));
}

Series Series::renamed(std::string name) const {
  Series s = *this;
  s.name_ = std::move(name);
  return s;
}

double Series::iloc(std::ptrdiff_t pos) const { return (*this)[index_.position(pos)]; }

double Series::loc(Timestamp t) const { return (*this)[index_.get_loc(t)]; }

std::optional<std::size_t> Series::first_valid() const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (!std::isnan((*this)[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> Series::last_valid() const {
  for (std::size_t i = values_.size(); i-- > 0;)
    if (!std::isnan((*this)[i])) return i;
  return std::nullopt;
}

// Both ends are clamped, so a range past the end gives a shorter or empty series rather than
// throwing: size 5 and slice(7, 9) give end 5, begin 5, empty. The values are copied.
Series Series::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, size());
  begin = std::min(begin, end);
  return Series(index_.slice(begin, end), std::vector<double>(values_.data() + begin, values_.data() + end), name_);
}

Series Series::head(std::size_t n) const { return slice(0, n); }
// n larger than the size returns the whole series.
Series Series::tail(std::size_t n) const { return slice(size() > n ? size() - n : 0, size()); }

// Every row is range-checked before the index is asked for it; a repeated row repeats its value.
Series Series::take(std::span<const std::size_t> rows) const {
  std::vector<double> v;
  v.reserve(rows.size());
  for (std::size_t r : rows) {
    if (r >= values_.size()) throw std::out_of_range("Series::take: row " + std::to_string(r) + " out of range");
    v.push_back((*this)[r]);
  }
  return Series(index_.take(rows), std::move(v), name_);
}

// Keeps the first asof_count(t) rows, the prefix the index reports for t.
Series Series::asof(Timestamp t) const { return slice(0, index_.asof_count(t)); }

Series Series::dropna() const {
  std::vector<std::size_t> keep;
  keep.reserve(size());
  for (std::size_t i = 0; i < size(); ++i)
    if (!std::isnan((*this)[i])) keep.push_back(i);
  return take(keep);
}

Series Series::sort_index() const {
  // An already increasing index returns a copy without reordering.
  if (index_.is_monotonic_increasing()) return *this;
  return take(index_.sort_order());
}

std::size_t Series::count() const { return present(span()); }

double Series::sum(std::size_t min_count) const {
  double s = 0.0, c = 0.0;
  std::size_t n = 0;
  for (double x : span()) {
    if (std::isnan(x)) continue;
    ++n;
    // Neumaier summation keeps long sums exact to the last bits.
    double t = s + x;
    // Neumaier step: c gathers the low bits that t = s + x lost, taken from whichever operand was
    // smaller. Example: s = 1e16, x = 1 gives t = 1e16 and c += 1, so the 1 comes back in s + c.
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  // The present values are counted during the sum, so fewer than min_count gives NaN.
  if (n < min_count) return kNaN;
  return s + c;
}

double Series::mean() const {
  std::size_t n = count();
  return n == 0 ? kNaN : sum() / static_cast<double>(n);
}

double Series::var(int ddof) const {
  std::size_t n = count();
  // ddof at or above the count gives NaN, so one value with ddof 1 has no variance.
  if (static_cast<long>(n) - ddof <= 0) return kNaN;
  // Two passes: the mean first, then squared deviations from it, which keeps large levels from
  // cancelling.
  double m = mean(), ss = 0.0;
  for (double x : span())
    if (!std::isnan(x)) ss += (x - m) * (x - m);
  return ss / static_cast<double>(static_cast<long>(n) - ddof);
}

double Series::std(int ddof) const { return std::sqrt(var(ddof)); }

double Series::min() const {
  double m = kNaN;
  for (double x : span())
    if (!std::isnan(x) && !(x >= m)) m = x;
  return m;
}

double Series::max() const {
  double m = kNaN;
  for (double x : span())
    if (!std::isnan(x) && !(x <= m)) m = x;
  return m;
}

double Series::median() const { return quantile(0.5); }

double Series::quantile(double q) const {
  // Written as a negated range test so that a NaN q is rejected too; the check comes before an
  // empty series can return NaN.
  if (!(q >= 0.0 && q <= 1.0)) throw ValueError("percentiles should all be in the interval [0, 1]");
  std::vector<double> v;
  v.reserve(size());
  for (double x : span())
    if (!std::isnan(x)) v.push_back(x);
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  auto lo = static_cast<std::size_t>(std::floor(pos));
  // hi is clamped so that q = 1, where pos is n-1, reads no element past the end. Example: {1, 2,
  // 4, 8} at q 0.5 gives pos 1.5 and 2 + (4 - 2) * 0.5 = 3.
  std::size_t hi = std::min(lo + 1, v.size() - 1);
  double frac = pos - static_cast<double>(lo);
  return frac == 0.0 ? v[lo] : v[lo] + (v[hi] - v[lo]) * frac;
}

Series Series::shift(long n) const { return Series(index_, ops::shift(span(), n), name_); }
Series Series::diff(long n) const { return Series(index_, ops::diff(span(), n), name_); }
Series Series::pct_change(long n, bool fill) const { return Series(index_, ops::pct_change(span(), n, fill), name_); }
Series Series::ffill(std::optional<std::size_t> limit) const { return Series(index_, ops::ffill(span(), limit), name_); }
Series Series::bfill(std::optional<std::size_t> limit) const { return Series(index_, ops::bfill(span(), limit), name_); }
Series Series::fillna(double value) const { return Series(index_, ops::fillna(span(), value), name_); }
Series Series::cummax() const { return Series(index_, ops::cummax(span()), name_); }
Series Series::cummin() const { return Series(index_, ops::cummin(span()), name_); }
Series Series::cumsum() const { return Series(index_, ops::cumsum(span()), name_); }
Series Series::rank(bool pct) const { return Series(index_, ops::rank(span(), pct), name_); }

Series Series::clip(std::optional<double> lower, std::optional<double> upper) const {
  // A missing bound becomes an infinity, so nothing is clipped on that side.
  const double lo = lower.value_or(-INFINITY), hi = upper.value_or(INFINITY);
  // NaN passes through unclipped, because both comparisons with it are false anyway.
  return unary(*this, [lo, hi](double x) { return std::isnan(x) ? x : (x < lo ? lo : (x > hi ? hi : x)); });
}

Series Series::abs() const { return unary(*this, [](double x) { return std::fabs(x); }); }
// The mask is 1.0 for missing and 0.0 for present, so it can feed where or the logical operators.
Series Series::isna() const { return unary(*this, [](double x) { return std::isnan(x) ? 1.0 : 0.0; }); }
Series Series::notna() const { return unary(*this, [](double x) { return std::isnan(x) ? 0.0 : 1.0; }); }

Series Series::where(const Series& cond, double other) const {
  // cond is aligned to this series by label first; a row whose condition is 0 or NaN takes other.
  return binary(*this, cond, [other](double x, double c) { return truthy(c) ? x : other; });
}

Series Series::map(const std::function<double(double)>& fn) const { return unary(*this, fn); }

Rolling Series::rolling(std::size_t window, std::optional<std::size_t> min_periods) const {
  // Without min_periods every window must be full; the returned Rolling keeps a pointer to this
  // series.
  return Rolling(*this, window, min_periods.value_or(window));
}

Expanding Series::expanding(std::size_t min_periods) const { return Expanding(*this, min_periods); }

Series Series::ewm_mean(const ops::Ewm& options) const {
  return Series(index_, ops::ewm_mean(span(), options), name_);
}

Series Series::reindex(const Index& target, Fill fill) const {
  std::vector<double> out(target.size(), kNaN);
  // A time index and a row-number index cannot be mapped onto each other unless one side is empty.
  if (index_.is_time() != target.is_time() && !(index_.empty() || target.empty()))
    throw TypeError("cannot reindex between timestamps and row numbers");
  if (target.is_time() && index_.is_time()) {
    const auto& src = index_.timestamps();
    const auto& dst = target.timestamps();
    // An unsorted source cannot be bisected, so only exact matches are used, found one label at a
    // time, and any fill is refused.
    if (!index_.is_monotonic_increasing()) {
      if (fill != Fill::None) throw ValueError("index must be monotonic increasing or decreasing");
      for (std::size_t i = 0; i < dst.size(); ++i)
        if (auto p = index_.find(dst[i])) out[i] = (*this)[*p];
      return Series(target, std::move(out), name_);
    }
    // A duplicate label in a sorted source blocks only the fills; exact matches take the first
    // copy through lower_bound.
    if (fill != Fill::None && !index_.is_unique()) throw ValueError("cannot reindex on an axis with duplicate labels");
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const Timestamp t = dst[i];
      // lower_bound finds the first label at or after t. Example: source {1, 3, 5} and t = 4 land
      // on 5; a forward fill takes 3's value, a backward fill 5's.
      auto lo = std::lower_bound(src.begin(), src.end(), t);
      if (lo != src.end() && *lo == t) {
        out[i] = (*this)[static_cast<std::size_t>(lo - src.begin())];
      } else if (fill == Fill::Forward && lo != src.begin()) {
        out[i] = (*this)[static_cast<std::size_t>(lo - src.begin()) - 1];
      } else if (fill == Fill::Backward && lo != src.end()) {
        out[i] = (*this)[static_cast<std::size_t>(lo - src.begin())];
      }
    }
    return Series(target, std::move(out), name_);
  }
  // With an empty source or target the result stays all NaN; otherwise each row label is looked up
  // exactly.
  if (!target.empty() && !index_.empty()) {
    if (fill != Fill::None) throw ValueError("fill on reindex needs a time index");
    for (std::size_t i = 0; i < target.size(); ++i)
      if (auto p = index_.find(target.label(i))) out[i] = (*this)[*p];
  }
  return Series(target, std::move(out), name_);
}

// ---- Operators ------------------------------------------------------------------------------

#define VELORA_ARITH(OP)                                                                         \
  Series operator OP(const Series& a, const Series& b) {                                       \
    return binary(a, b, [](double x, double y) { return x OP y; });                              \
  }                                                                                              \
  Series operator OP(const Series& a, double b) {                                              \
    return unary(a, [b](double x) { return x OP b; });                                           \
  }                                                                                              \
  Series operator OP(double a, const Series& b) {                                              \
    return unary(b, [a](double y) { return a OP y; });                                           \
  }
// Two series are aligned by label first; NaN and division by zero follow IEEE arithmetic, so 1/0
// gives infinity.
VELORA_ARITH(+)
VELORA_ARITH(-)
VELORA_ARITH(*)
VELORA_ARITH(/)
#undef VELORA_ARITH

Series operator-(const Series& a) { return unary(a, [](double x) { return -x; }); }

#define VELORA_CMP(OP)                                                                           \
  Series operator OP(const Series& a, const Series& b) {                                       \
    return binary(a, b, [](double x, double y) { return x OP y ? 1.0 : 0.0; });                  \
  }                                                                                              \
  Series operator OP(const Series& a, double b) {                                              \
    return unary(a, [b](double x) { return x OP b ? 1.0 : 0.0; });                               \
  }
// Any comparison with NaN is false, so a missing value compares as 0.0, never as NaN.
VELORA_CMP(<)
VELORA_CMP(<=)
VELORA_CMP(>)
VELORA_CMP(>=)
#undef VELORA_CMP

Series eq(const Series& a, double b) { return unary(a, [b](double x) { return x == b ? 1.0 : 0.0; }); }
// NaN differs from everything, so ne marks a missing value as 1.0.
Series ne(const Series& a, double b) { return unary(a, [b](double x) { return x != b ? 1.0 : 0.0; }); }

// The result is 0.0 or 1.0 and never NaN, because a missing value counts as false.
Series operator&(const Series& a, const Series& b) {
  return binary(a, b, [](double x, double y) { return truthy(x) && truthy(y) ? 1.0 : 0.0; });
}
Series operator|(const Series& a, const Series& b) {
  return binary(a, b, [](double x, double y) { return truthy(x) || truthy(y) ? 1.0 : 0.0; });
}
Series operator!(const Series& a) { return unary(a, [](double x) { return truthy(x) ? 0.0 : 1.0; }); }

namespace {
// Unlike Series::max, which skips missing values, any NaN makes the result NaN; on a tie x is
// returned.
double nan_max(double x, double y) { return std::isnan(x) || std::isnan(y) ? kNaN : (x < y ? y : x); }
double nan_min(double x, double y) { return std::isnan(x) || std::isnan(y) ? kNaN : (y < x ? y : x); }
}  // namespace

// Aligns the two series by label first, so a label found in only one of them gives NaN.
Series maximum(const Series& a, const Series& b) { return binary(a, b, nan_max); }
Series minimum(const Series& a, const Series& b) { return binary(a, b, nan_min); }
Series maximum(const Series& a, double b) { return unary(a, [b](double x) { return nan_max(x, b); }); }
Series minimum(const Series& a, double b) { return unary(a, [b](double x) { return nan_min(x, b); }); }

}  // namespace velora
