// A file of bars answers the same whatever way its dates are written: every form the one date
// reader reads, through Frame's CSV reader, into operations that drop undated rows (the weekly
// tide, the grid) and one that refuses them (an engine).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/grid.hpp"
#include "velora/core/named_args.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/weekly_tide.hpp"

namespace velora::date_cases {
namespace {

// The bars as a CSV file would hold them, each date written by `write`.
std::string csv_of(const Frame& bars, const std::function<std::string(Timestamp)>& write) {
  std::string text = "date";
  for (const std::string& c : bars.columns()) text += "," + c;
  text += "\n";
  for (std::size_t r = 0; r < bars.rows(); ++r) {
    text += write(bars.index().timestamp(r));
    for (const std::string& c : bars.columns()) text += "," + bars.cell_text(r, c);
    text += "\n";
  }
  return text;
}

std::string short_date(Timestamp t) {
  const auto d = time::ymd(t);
  return std::to_string(static_cast<int>(d.year())) + "/" + std::to_string(static_cast<unsigned>(d.month())) + "/" +
         std::to_string(static_cast<unsigned>(d.day()));
}

TEST(FileDateForms, AFileAnswersAsTheCleanFileWhateverFormItsDatesAreWrittenIn) {
  // 510300 from 2021 on: most of its dates have a one-digit month or day.
  const Frame bars = sample_bars("sh.510300", 1180, "2025-11-14");
  const struct {
    const char* name;
    std::function<std::string(Timestamp)> write;
  } forms[] = {
      {"short", short_date},
      {"a UTC offset", [](Timestamp t) { return time::format_date(t) + " 00:00:00+08:00"; }},
      {"Z", [](Timestamp t) { return time::format_date(t) + "T00:00:00Z"; }},
      {"compact", [](Timestamp t) { std::string s = time::format_date(t); return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2); }},
  };
  const std::vector<std::pair<const char*, std::function<std::string(const Frame&)>>> operations = {
      {"weekly tide", [](const Frame& t) { return weekly_tide::evaluate_weekly_tide(t, {.symbol = "510300"}).dump(); }},
      {"grid backtest", [](const Frame& t) { return grid::simulate_grid_strategy(t, "510300").dump(); }},
      {"engine 1", [](const Frame& t) {
         return signal_engines::get_strategy_signal("engine1", t, "510300", NamedArgs().set("enable_vezo_filter", false))
             .to_map()
             .dump();
       }},
  };
  const Frame clean = Frame::from_csv_text(csv_of(bars, time::format_date));
  ASSERT_EQ(clean.rows(), bars.rows());
  for (const auto& form : forms) {
    const Frame read = Frame::from_csv_text(csv_of(bars, form.write));
    EXPECT_FALSE(read.index().has_nat()) << form.name;
    for (const auto& [name, answer] : operations) EXPECT_EQ(answer(read), answer(clean)) << form.name << ", " << name;
  }
}

}  // namespace
}  // namespace velora::date_cases
