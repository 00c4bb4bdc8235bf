// Temporary definitions while the kernels land.
#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/resample.hpp"

namespace velora {
namespace {
// Throws RuntimeError. [[noreturn]] lets the functions below that return a value end without a
// return statement.
[[noreturn]] void pending() { throw RuntimeError("not implemented yet"); }
}  // namespace
namespace ops {
// Every definition in this file takes unnamed parameters, ignores them and throws through
// pending(), so a call reaches no computation and never returns a value.
Values rolling_sum(Window, std::size_t, std::size_t) { pending(); }
Values rolling_mean(Window, std::size_t, std::size_t) { pending(); }
Values rolling_var(Window, std::size_t, std::size_t, int) { pending(); }
Values rolling_std(Window, std::size_t, std::size_t, int) { pending(); }
Values rolling_min(Window, std::size_t, std::size_t) { pending(); }
Values rolling_max(Window, std::size_t, std::size_t) { pending(); }
Values rolling_count(Window, std::size_t) { pending(); }
Values rolling_median(Window, std::size_t, std::size_t) { pending(); }
Values rolling_quantile(Window, std::size_t, std::size_t, double) { pending(); }
Values rolling_rank_pct(Window, std::size_t, std::size_t) { pending(); }
Values rolling_corr(Window, Window, std::size_t, std::size_t) { pending(); }
Values rolling_apply(Window, std::size_t, std::size_t, const std::function<double(std::span<const double>)>&) { pending(); }
Values expanding_sum(Window, std::size_t) { pending(); }
Values expanding_mean(Window, std::size_t) { pending(); }
Values expanding_var(Window, std::size_t, int) { pending(); }
Values expanding_std(Window, std::size_t, int) { pending(); }
Values expanding_min(Window, std::size_t) { pending(); }
Values expanding_max(Window, std::size_t) { pending(); }
// Even this const member of Ewm throws, so code that only needs the resolved alpha still gets a
// RuntimeError.
double Ewm::resolved_alpha() const { pending(); }
Values ewm_mean(Window, const Ewm&) { pending(); }
// shift, diff and pct_change throw before reading their long argument, whether it is positive,
// negative or zero.
Values shift(Window, long) { pending(); }
Values diff(Window, long) { pending(); }
Values pct_change(Window, long, bool) { pending(); }
// Passing a fill limit or leaving it empty makes no difference; both throw.
Values ffill(Window, std::optional<std::size_t>) { pending(); }
Values bfill(Window, std::optional<std::size_t>) { pending(); }
Values fillna(Window, double) { pending(); }
Values cummax(Window) { pending(); }
Values cummin(Window) { pending(); }
Values cumsum(Window) { pending(); }
Values rank(Window, bool) { pending(); }
}  // namespace ops
// Each Frame text and CSV member here throws RuntimeError on every call, whatever frame, path or
// text it is given, so a caller gets the exception in place of output or a parsed frame.
std::string Frame::cell_text(std::size_t, std::string_view) const { pending(); }
std::string Frame::to_csv(std::string_view, bool) const { pending(); }
void Frame::to_csv_file(const std::filesystem::path&, std::string_view, bool) const { pending(); }
std::string Frame::to_markdown(std::string_view, bool) const { pending(); }
Frame Frame::read_csv(const std::filesystem::path&, std::string_view) { pending(); }
Frame Frame::from_csv_text(std::string_view, std::string_view) { pending(); }
// Resampling, period grouping and the OHLCV forms throw the same way for both Frame and Series
// input, as does period_label for any timestamp.
Frame resample(const Frame&, std::string_view, const std::vector<AggSpec>&) { pending(); }
Series resample(const Series&, std::string_view, Agg, std::size_t) { pending(); }
Frame group_period(const Frame&, std::string_view, const std::vector<AggSpec>&) { pending(); }
Series group_period(const Series&, std::string_view, Agg, std::size_t) { pending(); }
Frame resample_ohlcv(const Frame&, std::string_view) { pending(); }
Frame group_period_ohlcv(const Frame&, std::string_view) { pending(); }
Timestamp period_label(Timestamp, std::string_view) { pending(); }
}  // namespace velora
