#include "date_cases.hpp"

#include <memory>
#include <utility>

#include "us_fixtures.hpp"
#include "velora/core/bar_dates.hpp"
#include "velora/core/numbers.hpp"
#include "velora/us_regime.hpp"

namespace velora::date_cases {

std::vector<DateCase> all_cases() {
  std::vector<DateCase> out;
  for (auto family : {signals_cases, trend_cases, radar_cases, lifecycle_cases, grid_cases, mood_cases, markets_cases,
                      us_playbook_cases, us_radar_cases}) {
    std::vector<DateCase> cases = family();
    out.insert(out.end(), std::make_move_iterator(cases.begin()), std::make_move_iterator(cases.end()));
  }
  return out;
}

void PrintTo(const DateCase& c, std::ostream* out) { *out << c.header << " " << c.name << ", " << c.table; }

SharedTable shared(Frame table) { return std::make_shared<const Frame>(std::move(table)); }

const std::shared_ptr<const Frame>& us_macro() {
  static const auto macro = std::make_shared<const Frame>(us_regime::compute_us_regime_series(us_bars("SPY", 700)));
  return macro;
}

Series column(const Frame& bars, const std::string& name) {
  // A series carries its dates in its index: made from a table dated by a column, it is made on
  // those dates, as a caller would make it.
  std::optional<Frame> held;
  const Frame& dated = dated_table(bars, held);
  return Series(dated.index(), std::vector<double>(dated.values(name).begin(), dated.values(name).end()), name);
}

std::string text(const Series& s) { return testing::series_text(s); }

std::string text(const Frame& f) { return f.to_csv(); }

std::string text(bool b) { return b ? "true" : "false"; }

std::string text(double x) { return shortest(x); }

}  // namespace velora::date_cases
