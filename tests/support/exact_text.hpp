#pragma once
// A bit-exact text form of a result value, and the check of such a text against a fixture
// kept under tests/data: results are compared as text, so that any change of any double,
// however small, shows as a difference.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.hpp"
#include "velora/core/value.hpp"

namespace velora::testing {

// A double in its shortest form that reads back as the same double (every bit kept), with
// ".0" on whole numbers so that doubles stay apart from integers; NaN and infinities by name.
inline std::string exact_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The value as compact JSON text with doubles by exact_number (NaN kept, where JSON writes
// null), keys in map order.
inline void append_exact(const Value& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += Value(it.key()).dump();
      out += ':';
      append_exact(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      append_exact(v[i], out);
    }
    out += ']';
  } else if (v.is_number_float()) {
    out += exact_number(v.get<double>());
  } else {
    out += v.dump();
  }
}

// One line: the label, a tab, the value's exact text.
inline std::string exact_text(const Value& v, const std::string& label) {
  std::string out = label + "\t";
  append_exact(v, out);
  return out + "\n";
}

// Compares `actual` with the fixture tests/data/<relative>. On a difference the actual text
// is written into the build tree (<build>/tests/actual/<file name>) for inspection, and the
// first differing line is reported; the fixture itself is never written.
inline void expect_fixture_text(const std::string& actual, const std::string& relative) {
  std::ifstream in(data_path(relative), std::ios::binary);
  std::stringstream expected;
  if (in) expected << in.rdbuf();
  if (in && expected.str() == actual) return;
  const std::filesystem::path dump =
      std::filesystem::path(VELORA_TEST_ACTUAL_DIR) / std::filesystem::path(relative).filename();
  std::filesystem::create_directories(dump.parent_path());
  std::ofstream(dump, std::ios::binary) << actual;
  if (!in) {
    ADD_FAILURE() << "fixture " << relative << " missing; actual output written to " << dump;
    return;
  }
  std::istringstream a(actual), e(expected.str());
  std::string la, le;
  std::size_t line = 0;
  while (true) {
    ++line;
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool ge = static_cast<bool>(std::getline(e, le));
    if (!ga && !ge) break;
    if (!ga || !ge || la != le) {
      // Lines are long: show where they part, with some context.
      std::size_t at = 0;
      while (ga && ge && at < la.size() && at < le.size() && la[at] == le[at]) ++at;
      const std::size_t from = at > 80 ? at - 80 : 0;
      ADD_FAILURE() << relative << " differs at line " << line << ", byte " << at
                    << "\n  expected: " << (ge ? le.substr(from, 200) : "<end>")
                    << "\n  actual:   " << (ga ? la.substr(from, 200) : "<end>") << "\n(actual output written to "
                    << dump << ")";
      return;
    }
  }
}

}  // namespace velora::testing
