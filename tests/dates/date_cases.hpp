#pragma once
// One table of every public operation that reads dated bars, the installed headers' own
// census of them, and the bars the cases run on.
//
// Each case names the operation (the header it is declared in, as "us_playbook" for
// velora/us_playbook.hpp or "setup_lifecycle/operations" for a header of a module folder, and
// its name), the table it varies and how its answer reads as text. The table test runs the
// operation on that table in order, reversed and with one day given twice: each answer must be
// the in-order one, or a ValueError that names the row. The census reads the installed headers
// and fails for any operation taking a table or a dated series that has neither a case here
// nor a reason to stand apart, so an operation added later without its date check is caught.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "date_order.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/series.hpp"
#include "velora/core/shared_table.hpp"

namespace velora::date_cases {

struct DateCase {
  std::string header;  // "us_playbook", "setup_lifecycle/operations"
  std::string name;    // the operation's name as declared there
  std::string table;   // which of its tables the case varies: "df", "market_df", "a member"
  std::function<Frame()> bars;                          // that table, dates ascending
  std::function<std::string(const Frame&)> answer;      // the operation's answer as text
};

// Names the case in a test's report.
void PrintTo(const DateCase& c, std::ostream* out);

// The families of cases, one source each.
std::vector<DateCase> signals_cases();
std::vector<DateCase> trend_cases();
std::vector<DateCase> radar_cases();
std::vector<DateCase> lifecycle_cases();
std::vector<DateCase> grid_cases();
std::vector<DateCase> mood_cases();
std::vector<DateCase> markets_cases();
std::vector<DateCase> us_playbook_cases();
std::vector<DateCase> us_radar_cases();

// All of them, in family order.
std::vector<DateCase> all_cases();

// ---- bars ------------------------------------------------------------------------------------

// Daily bars of the bundled sample (tests/support/date_order.hpp).
using testing::sample_bars;

// A table as the pools and options take it.
SharedTable shared(Frame table);

// A column of a table as a Series on its dates.
Series column(const Frame& bars, const std::string& name);

// ---- answers as text -------------------------------------------------------------------------

std::string text(const Series& s);
std::string text(const Frame& f);
std::string text(bool b);
std::string text(double x);

}  // namespace velora::date_cases
