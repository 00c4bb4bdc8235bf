#include <gtest/gtest.h>

#include "velora/core/time.hpp"

namespace core_general_date_test {

namespace vt = velora::time;

TEST(GeneralDate, ReadsTheFormsCallersType) {
  const auto d = vt::make_date(2020, 1, 5);
  for (const char* text : {"2020-01-05", "2020-1-5", "2020/01/05", "2020/1/5", "20200105", " 2020-01-05 "})
    EXPECT_EQ(vt::parse_general_date(text), d) << text;
  EXPECT_EQ(vt::parse_general_date("2020-1-5 09:30"), vt::add_days(d, 0) + std::chrono::minutes(570));
  EXPECT_EQ(vt::parse_general_date("20200105T09:30:15"), d + std::chrono::seconds(34215));
  for (const char* text : {"", "soon", "2020-13-01", "20200230", "2020-1/5", "2020-001-05", "202001051", "2020-01-05x"})
    EXPECT_FALSE(vt::parse_general_date(text).has_value()) << text;
}

}  // namespace core_general_date_test
