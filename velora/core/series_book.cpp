#include "velora/core/series_book.hpp"

#include "velora/core/frame.hpp"

namespace velora {

bool SeriesBook::is_column(std::span<const double> values) const {
  if (values.size() != table_.rows() || values.empty()) return false;
  for (const Frame::Column& c : table_.raw_columns())
    if (c.type() == ColumnType::Double && c.doubles().data() == values.data()) return true;
  return false;
}

std::span<const double> SeriesBook::series(Fn fn, std::span<const double> values, std::int64_t param,
                                           std::vector<double>& own) {
  if (!is_column(values)) {
    own = fn(values, param);
    return own;
  }
  for (const Entry& e : entries_)
    if (e.fn == fn && e.data == values.data() && e.param == param) return e.values;
  entries_.push_back({fn, values.data(), param, fn(values, param)});
  return entries_.back().values;
}

}  // namespace velora
