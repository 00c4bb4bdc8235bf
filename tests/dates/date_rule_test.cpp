// Every public operation that reads dated bars answers for them in order, reversed and with a
// day given twice either as in order or with a ValueError naming the row; and the installed
// headers declare no such operation that the table lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "date_cases.hpp"
#include "date_order.hpp"
#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace velora::date_cases {
namespace {

// ---- the table -------------------------------------------------------------------------------

// The first line where two answers part, for a readable failure.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "the same";
    if (!more_a || !more_b || la != lb)
      return "line " + std::to_string(line) + ": got \"" + (more_a ? la : "<end>") + "\", in order \"" +
             (more_b ? lb : "<end>") + "\"";
  }
}

bool names_a_row(const std::string& message) {
  static const std::regex row(R"(\brows? [0-9]+)");
  return std::regex_search(message, row);
}

class DateRule : public ::testing::TestWithParam<DateCase> {};

// An answer to a table out of order: the in-order one, or a ValueError naming the row.
void expect_in_order_or_refused(const DateCase& c, const Frame& bars, const std::string& in_order) {
  try {
    const std::string got = c.answer(bars);
    EXPECT_TRUE(got == in_order) << "a different answer without a word: " << first_difference(got, in_order);
  } catch (const ValueError& e) {
    EXPECT_TRUE(names_a_row(e.what())) << "refused without naming the row: " << e.what();
  }
}

TEST_P(DateRule, AnswersAsInOrderOrRefusesNamingTheRow) {
  const DateCase& c = GetParam();
  const Frame bars = c.bars();
  const std::string in_order = c.answer(bars);
  for (const testing::DatedVariant& v : testing::date_order_variants(bars)) {
    if (v.fault != testing::DateFault::Reversed && v.fault != testing::DateFault::Repeated) continue;
    SCOPED_TRACE(c.header + " " + c.name + ", " + c.table + " " + v.name);
    expect_in_order_or_refused(c, v.bars, in_order);
  }
}

// The same bars on row numbers with their dates in a column, in every form: in order, the answer
// to the bars on dates; reversed, that answer or a refusal naming the row.
TEST_P(DateRule, ReadsADateColumnAsTheIndex) {
  const DateCase& c = GetParam();
  const Frame bars = c.bars();
  const std::string on_dates = c.answer(bars);
  std::vector<std::size_t> reversed(bars.rows());
  for (std::size_t r = 0; r < reversed.size(); ++r) reversed[r] = reversed.size() - 1 - r;
  for (const testing::DateColumnForm& form : testing::date_column_forms()) {
    SCOPED_TRACE(c.header + " " + c.name + ", " + c.table + " on row numbers, " + form.name);
    const Frame by_column = testing::on_row_numbers(bars, form.column, form.text);
    try {
      const std::string got = c.answer(by_column);
      EXPECT_TRUE(got == on_dates) << "in order, another answer than on dates: " << first_difference(got, on_dates);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "in order, refused: " << e.what();
    }
    SCOPED_TRACE("reversed");
    expect_in_order_or_refused(c, by_column.take(reversed), on_dates);
  }
}

std::string case_name(const ::testing::TestParamInfo<DateCase>& info) {
  std::string name = info.param.header + "_" + info.param.name + "_" + info.param.table + "_" + std::to_string(info.index);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(PublicOperations, DateRule, ::testing::ValuesIn(all_cases()), case_name);

// ---- the census ------------------------------------------------------------------------------

// Operations that take a table or a dated series and stand outside the rule, with the reason.
struct Apart {
  std::string header, name, why;
};

const std::vector<Apart>& standing_apart() {
  static const std::vector<Apart> apart{
      {"timeframes", "get_timeframe_config", "never throws: it reads the dates as given to guess the bar period"},
      {"setup_lifecycle/operations", "find_in_pool", "looks a symbol up; reads no bars"},
      // The US playbook, its weekly form, the US regime router.
      {"us_weekly_playbook", "us_bar_dates", "hands back the table's dates as core reads them, in the order given"},
      {"us_regime_router", "with_targets", "a private step of evaluate_macro_regime, which checks the tables it passes on"},
      // The signal engines, the trend readings, the weekly tide, the reversion and the setups.
      {"signal_engines", "_extract_date_str", "hands back the last row's date as core reads it; reads no bars"},
      // The radar, grid, mood and market modules.
      {"mood_data", "CrossSection", "a constructor of a plain record of tables; checks and reads nothing"},
      {"sector_rotor", "SectorRotorEngine", "keeps its configuration and signal source; reads no bars"},
  };
  return apart;
}

// The header's text without comments, string and character literals, and preprocessor lines.
std::string code_of(const std::string& src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size();) {
    const bool line_start = out.empty() || out.back() == '\n';
    if (line_start) {
      std::size_t j = i;
      while (j < src.size() && (src[j] == ' ' || src[j] == '\t')) ++j;
      if (j < src.size() && src[j] == '#') {
        while (j < src.size() && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
        i = j;
        continue;
      }
    }
    if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (src.compare(i, 2, "/*") == 0) {
      const std::size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? src.size() : end + 2;
      out += ' ';
    } else if (src.compare(i, 2, "R\"") == 0) {
      const std::size_t open = src.find('(', i);
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      i = src.find(close, open) + close.size();
      out += "\"\"";
    } else if (src[i] == '"' || src[i] == '\'') {
      const char quote = src[i++];
      while (i < src.size() && src[i] != quote) i += src[i] == '\\' ? 2 : 1;
      ++i;
      out += quote;
      out += quote;
    } else {
      out += src[i++];
    }
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifiers of a piece of code that name something, not a scope (`Table` of
// `Table::Member`).
std::vector<std::string> identifiers(const std::string& code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size();) {
    if (word_char(code[i]) && !std::isdigit(static_cast<unsigned char>(code[i]))) {
      std::size_t j = i;
      while (j < code.size() && word_char(code[j])) ++j;
      std::size_t k = j;
      while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
      if (code.compare(k, 2, "::") != 0) out.push_back(code.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

bool mentions(const std::string& code, const std::set<std::string>& types) {
  const auto ids = identifiers(code);
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return types.contains(id); });
}

// The position just past the bracket that closes the one at `open`.
std::size_t past_closing(const std::string& code, std::size_t open) {
  const char o = code[open], c = o == '(' ? ')' : o == '{' ? '}' : '>';
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == o) ++depth;
    else if (code[i] == c && --depth == 0) return i + 1;
  }
  return code.size();
}

// The data members a struct's body declares: its statements at its own level, without what
// parentheses and inner braces hold, that declare no function.
std::vector<std::string> data_members(const std::string& body) {
  std::string flat;
  int parens = 0, braces = 0;
  for (std::size_t i = 1; i + 1 < body.size(); ++i) {  // inside the body's own braces
    const char c = body[i];
    if (c == ')') --parens;
    if (c == '}') --braces;
    if (parens == 0 && braces == 0) flat += c == '}' ? ';' : c;
    if (c == '(') ++parens;
    if (c == '{') ++braces;
  }
  std::vector<std::string> out;
  std::istringstream statements(flat);
  for (std::string st; std::getline(statements, st, ';');)
    if (st.find("()") == std::string::npos) out.push_back(st);
  return out;
}

// The names that stand for a table: the frame and the shared table, and every alias of the
// headers that names one (a pool, a map of tables) or struct that holds one as a member (an
// options struct with a benchmark, a request with the bars by symbol), to a fixed point. A
// dated series counts where a parameter takes one.
std::set<std::string> table_types(const std::vector<std::string>& codes) {
  std::set<std::string> types{"Frame", "SharedTable"};
  static const std::regex alias(R"(\busing\s+(\w+)\s*=([^;]*);)");
  static const std::regex record(R"((\benum\s+)?\b(struct|class)\s+(\w+)[^;{()]*\{)");
  for (std::size_t before = 0; before != types.size();) {
    before = types.size();
    for (const std::string& code : codes) {
      for (auto it = std::sregex_iterator(code.begin(), code.end(), alias); it != std::sregex_iterator(); ++it)
        if (mentions((*it)[2], types)) types.insert((*it)[1]);
      for (auto it = std::sregex_iterator(code.begin(), code.end(), record); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].matched) continue;  // an enumeration
        const std::size_t open = static_cast<std::size_t>(it->position() + it->length() - 1);
        const auto members = data_members(code.substr(open, past_closing(code, open) - open));
        if (std::any_of(members.begin(), members.end(), [&](const std::string& m) { return mentions(m, types); }))
          types.insert((*it)[3]);
      }
    }
  }
  types.insert("Series");
  return types;
}

bool is_keyword(const std::string& w) {
  static const std::set<std::string> keywords{"if", "for", "while", "switch", "return", "sizeof", "decltype",
                                              "static_assert", "alignof", "alignas", "noexcept", "requires",
                                              "operator", "catch", "throw", "new", "delete", "explicit"};
  return keywords.contains(w);
}

// Whether what follows a closing parenthesis ends a declaration or starts a definition.
bool ends_declaration(const std::string& code, std::size_t at) {
  static const std::regex tail(R"(^\s*(const\s*)?(&{1,2}\s*)?(noexcept\s*)?(override\s*)?(->[^;{]*)?(;|\{|:[^:]|=\s*(default|delete)))");
  return std::regex_search(code.begin() + static_cast<std::ptrdiff_t>(at),
                           code.begin() + static_cast<std::ptrdiff_t>(std::min(code.size(), at + 200)), tail);
}

// Whether the text before a name makes it an expression (a call, a member, a value) rather
// than a declared function.
bool in_expression(const std::string& code, std::size_t name_at) {
  std::size_t i = name_at;
  while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
  if (i == 0) return false;
  const char before = code[i - 1];
  if (std::string_view("=(,.!<|+-?[").find(before) != std::string_view::npos) return true;
  if (before == '>' && i >= 2 && code[i - 2] == '-') return true;  // p->f(
  std::size_t j = i;
  while (j > 0 && word_char(code[j - 1])) --j;
  const std::string word = code.substr(j, i - j);
  return word == "return" || word == "new" || word == "throw";
}

struct Declared {
  std::string header, name;
  auto operator<=>(const Declared&) const = default;
};

// "velora/us_playbook.hpp" -> "us_playbook"; "velora/setup_lifecycle/operations.hpp" ->
// "setup_lifecycle/operations".
std::string header_key(std::string path) {
  path = path.substr(std::string("velora/").size());
  return path.substr(0, path.size() - std::string(".hpp").size());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OSError("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installed headers of the modules (the platform's core/ and the market-data library
// stand apart: their frames, series and indicators take any index, as the tools they stand
// for do).
std::vector<std::string> module_headers() {
  std::istringstream list(read_file(VELORA_INSTALLED_HEADERS_LIST));
  std::vector<std::string> out;
  for (std::string h; std::getline(list, h);)
    if (h.starts_with("velora/") && !h.starts_with("velora/core/") && h.ends_with(".hpp")) out.push_back(h);
  return out;
}

std::set<Declared> declared_table_readers() {
  const std::vector<std::string> headers = module_headers();
  std::vector<std::string> codes;
  for (const std::string& h : headers) codes.push_back(code_of(read_file(testing::source_path(h).string())));
  const std::set<std::string> types = table_types(codes);
  std::set<Declared> out;
  static const std::regex call(R"(\b([A-Za-z_]\w*)\s*\()");
  for (std::size_t k = 0; k < headers.size(); ++k) {
    const std::string& code = codes[k];
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      const auto at = static_cast<std::size_t>(it->position());
      if (is_keyword(name) || in_expression(code, at)) continue;
      const std::size_t open = at + static_cast<std::size_t>(it->length()) - 1;
      const std::size_t close = past_closing(code, open);
      if (!ends_declaration(code, close)) continue;
      if (mentions(code.substr(open, close - open), types)) out.insert({header_key(headers[k]), name});
    }
  }
  return out;
}

TEST(DateRuleCensus, EveryOperationOfTheInstalledHeadersTakingATableIsInTheTable) {
  const std::set<Declared> declared = declared_table_readers();
  ASSERT_FALSE(declared.empty());
  std::set<Declared> listed;
  for (const DateCase& c : all_cases()) listed.insert({c.header, c.name});
  for (const Apart& a : standing_apart()) listed.insert({a.header, a.name});
  for (const Declared& d : declared)
    EXPECT_TRUE(listed.contains(d)) << d.header << " " << d.name
                                    << ": takes a table or a dated series, but has no case in the table";
  for (const Declared& l : listed)
    EXPECT_TRUE(declared.contains(l)) << l.header << " " << l.name << ": listed, but no installed header declares it";
}

}  // namespace
}  // namespace velora::date_cases
