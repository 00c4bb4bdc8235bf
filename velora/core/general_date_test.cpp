#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"

namespace core_general_date_test {

namespace vt = velora::time;
using namespace std::chrono_literals;

// Every form a table's dates come in, and texts that are no date: the one reader of them all.
TEST(GeneralDate, ReadsEveryFormATablesDatesComeIn) {
  const auto d = vt::make_date(2021, 1, 4);
  const struct {
    const char* text;
    std::optional<velora::Timestamp> want;
  } cases[] = {
      {"2021-01-04", d},
      {"2021-1-4", d},
      {"2021/01/04", d},
      {"2021/1/4", d},
      {"20210104", d},
      {" 2021-01-04 ", d},
      {"2021-01-04\r", d},
      {"2021-01-04 09:30", d + 570min},
      {"2021-1-4 09:30:15", d + 34215s},
      {"2021/1/4T09:30", d + 570min},
      {"20210104T09:30:15", d + 34215s},
      {"2021-01-04 09:30:15.250", d + 34215s},
      // A zone is read as the date and time written: a daily bar keeps its day.
      {"2021-01-04T00:00:00Z", d},
      {"2021-01-04 00:00:00+08:00", d},
      {"2021-01-04T23:00:00-05:00", d + 23h},
      {"2021-01-04 00:00:00+0800", d},
      {"2021-01-04 00:00:00+08", d},
      {"2021-01-04 00:00:00 +08:00", d},
      {"2021/1/4 15:00:00.5Z", d + 15h},
      // No dates.
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"2021-13-01", std::nullopt},
      {"20210230", std::nullopt},
      {"2021-1/4", std::nullopt},
      {"2021-001-04", std::nullopt},
      {"202101041", std::nullopt},
      {"2021-01-04x", std::nullopt},
      {"2021-01-04 25:00", std::nullopt},
      {"2021-01-04 00:00:00+08:0", std::nullopt},
      {"2021-01-04 00:00:00+24:00", std::nullopt},
      {"2021-01-04Z", std::nullopt},
      {"2021-01-04 Z", std::nullopt},
      {"2021-01-04T", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::parse_general_date(c.text), c.want) << "'" << c.text << "'";
}

// A file's dates are read by the same reader, whatever form they are written in.
TEST(GeneralDate, AFilesDatesInEveryFormReadAsTheCleanFile) {
  const std::string clean = "date,close\n2021-01-04,1\n2021-01-05,2\n2021-02-10,3\n";
  const velora::Frame want = velora::Frame::from_csv_text(clean);
  ASSERT_FALSE(want.index().has_nat());
  for (const char* text : {"date,close\n2021/1/4,1\n2021/1/5,2\n2021/2/10,3\n",
                           "date,close\n2021-1-4,1\n2021-1-5,2\n2021-2-10,3\n",
                           "date,close\n2021-01-04 00:00:00+08:00,1\n2021-01-05 00:00:00+08:00,2\n2021-02-10 00:00:00+08:00,3\n",
                           "date,close\n2021-01-04T00:00:00Z,1\n2021-01-05T00:00:00Z,2\n2021-02-10T00:00:00Z,3\n",
                           "date,close\n20210104,1\n20210105,2\n20210210,3\n"}) {
    EXPECT_EQ(velora::Frame::from_csv_text(text).to_csv(), want.to_csv()) << text;
  }
}

}  // namespace core_general_date_test
