#include "velora/core/series_book.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "velora/core/frame.hpp"
#include "velora/core/rolling.hpp"
#include "velora/core/ta.hpp"

namespace velora {

bool SeriesBook::is_column(std::span<const double> values) const {
  if (table_ == nullptr || values.empty() || values.size() != table_->rows()) return false;
  for (const Frame::Column& c : table_->raw_columns())
    if (c.type() == ColumnType::Double && c.doubles().data() == values.data()) return true;
  return false;
}

const SeriesBook::Entry* SeriesBook::find(const void* fn, std::int64_t param, const Inputs& in) const {
  // The very view an entry keeps is a table column (a copy's buffer is never handed out), so
  // the same pointer is the same values; anything else is compared to the bit.
  auto same = [](std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.data() == b.data() || a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
  };
  for (const Entry& e : entries_)
    if (e.fn == fn && e.param == param && same(in[0], e.inputs[0]) && same(in[1], e.inputs[1]) &&
        same(in[2], e.inputs[2]))
      return &e;
  return nullptr;
}

std::span<const double> SeriesBook::keep(const void* fn, std::int64_t param, const Inputs& in,
                                         std::vector<double> values) {
  Entry e{fn, param, {}, {}, std::move(values)};
  std::array<bool, 3> column{};
  std::size_t copied = 0;
  for (std::size_t k = 0; k < in.size(); ++k) {
    column[k] = is_column(in[k]);
    if (!column[k]) copied += in[k].size();
  }
  e.copies.reserve(copied);  // the views below point into it: it must not grow again
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (column[k]) {
      e.inputs[k] = in[k];
      continue;
    }
    const std::size_t at = e.copies.size();
    e.copies.insert(e.copies.end(), in[k].begin(), in[k].end());
    e.inputs[k] = std::span<const double>(e.copies.data() + at, in[k].size());
  }
  entries_.push_back(std::move(e));
  return entries_.back().values;
}

std::span<const double> SeriesBook::series(Fn fn, std::span<const double> values, std::int64_t param) {
  const Inputs in{values, {}, {}};
  const void* key = reinterpret_cast<const void*>(fn);
  if (const Entry* e = find(key, param, in)) return e->values;
  return keep(key, param, in, fn(values, param));
}

std::span<const double> SeriesBook::series(Fn3 fn, std::span<const double> high, std::span<const double> low,
                                           std::span<const double> close, std::int64_t param) {
  const Inputs in{high, low, close};
  const void* key = reinterpret_cast<const void*>(fn);
  if (const Entry* e = find(key, param, in)) return e->values;
  return keep(key, param, in, fn(high, low, close, param));
}

namespace shared_series {

std::vector<double> rsi(std::span<const double> close, std::int64_t period) {
  return ta::RSI(close, static_cast<int>(period));
}

std::vector<double> atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                        std::int64_t period) {
  return ta::ATR(high, low, close, static_cast<int>(period));
}

std::vector<double> rolling_mean(std::span<const double> values, std::int64_t window) {
  return ops::rolling_mean(values, static_cast<std::size_t>(window), 1);
}

}  // namespace shared_series

MacdLines macd_of(SeriesBook* book, std::span<const double> values, int fast, int slow, int signal,
                  std::array<std::vector<double>, 3>& own) {
  auto compute = [&] {
    const ta::MacdResult m = ta::MACD(values, {.fastperiod = fast, .slowperiod = slow, .signalperiod = signal});
    return std::array<std::vector<double>, 3>{to_vector(m.macd.span()), to_vector(m.signal.span()),
                                              to_vector(m.hist.span())};
  };
  constexpr int kPeriodBits = 20;  // the three periods side by side in one key
  const auto fits = [](int p) { return p >= 0 && p < (1 << kPeriodBits); };
  if (book == nullptr || !fits(fast) || !fits(slow) || !fits(signal)) {
    own = compute();
    return {own[0], own[1], own[2]};
  }
  static constexpr char kLine = 0, kSignal = 0, kHist = 0;
  const std::int64_t param = static_cast<std::int64_t>(fast) | static_cast<std::int64_t>(slow) << kPeriodBits |
                             static_cast<std::int64_t>(signal) << (2 * kPeriodBits);
  // The first line asked computes all three; the others are then kept from that one call.
  std::optional<std::array<std::vector<double>, 3>> made;
  auto line = [&](std::size_t k) {
    if (!made) made = compute();
    return std::move((*made)[k]);
  };
  const std::span<const double> macd = book->series_made(&kLine, values, param, [&] { return line(0); });
  const std::span<const double> sig = book->series_made(&kSignal, values, param, [&] { return line(1); });
  const std::span<const double> hist = book->series_made(&kHist, values, param, [&] { return line(2); });
  return {macd, sig, hist};
}

std::span<const double> rolling_mean_of(SeriesBook* book, std::span<const double> values, std::size_t window,
                                        std::size_t min_periods, std::vector<double>& own) {
  // Alone, or a window the lone call refuses (its own error then).
  if (book == nullptr || window == 0 || min_periods > window || window > 0xFFFFFFFFu) {
    own = ops::rolling_mean(values, window, min_periods);
    return own;
  }
  const auto w = static_cast<std::int64_t>(window);
  if (min_periods <= 1) return book->series(&shared_series::rolling_mean, values, w);
  // The window's accumulator does not depend on min_periods: only which rows show differs, so
  // each min_periods is the one mean with its short windows blanked, kept in the book too.
  static constexpr char kMasked = 0;
  const std::int64_t param = w | static_cast<std::int64_t>(min_periods) << 32;
  return book->series_made(&kMasked, values, param, [&] {
    const std::span<const double> all = book->series(&shared_series::rolling_mean, values, w);
    std::vector<double> out(all.begin(), all.end());
    const std::vector<double> present = ops::rolling_count(values, window);
    for (std::size_t i = 0; i < out.size(); ++i)
      if (present[i] < static_cast<double>(min_periods)) out[i] = std::nan("");
    return out;
  });
}

}  // namespace velora
