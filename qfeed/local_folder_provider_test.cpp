/*
 * Exercises LocalFolderProvider through the library's free functions (get_any_ohlc,
 * get_filtered_etfs) rather than through its methods. Each fixture installs a provider with
 * ScopedProvider, so those functions route to it, and the earlier provider comes back when the
 * fixture ends. QfeedSampleData reads the bundled sample folder. QfeedSmallFolder writes small
 * files into a temporary folder before each call and relies on the provider reading files afresh
 * on every call. The QfeedDataDir tests install a null provider to reach the default folder lookup
 * through QFEED_DATA_DIR and set_data_dir.
 */
#include "qfeed/local_folder_provider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "qfeed/errors.hpp"
#include "qfeed/qfeed.hpp"
#include "test_support.hpp"

namespace qfeed::local_folder_provider_test {
namespace {

using velora::testing::source_path;
using velora::testing::TempDir;
namespace fs = std::filesystem;

// Parent directories are created first so that bars/<symbol>.csv can be written into a fresh
// temporary folder. Binary mode keeps "\r\n" endings as written, so CRLF files reach the parser
// unchanged.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the message of any std::exception the call throws. When nothing is thrown it returns
// "<no error>", so a search for an expected fragment fails visibly instead of matching nothing
// silently.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The bundled sample folder, installed explicitly so that QFEED_DATA_DIR cannot interfere.
class QfeedSampleData : public ::testing::Test {
 protected:
  // Installed for the lifetime of each test and restored on destruction, so the free functions
  // below read data/sample whatever provider or environment was there before.
  ScopedProvider scope{std::make_shared<LocalFolderProvider>(source_path("data/sample"))};
};

TEST_F(QfeedSampleData, Serves510300WithinTheRange) {
  const auto df = get_any_ohlc("510300", "2024-01-01", "2024-12-31");
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->rows(), 242u);
  EXPECT_EQ(df->columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume", "amount"}));
  const auto& dates = df->index().timestamps();
  EXPECT_EQ(velora::time::format_date(dates.front()), "2024-01-02");
  EXPECT_EQ(velora::time::format_date(dates.back()), "2024-12-31");
  // Numbers arrive exactly as written in the file.
  EXPECT_EQ(df->values("close").front(), 3.306046638203328);
  EXPECT_EQ(df->values("volume").front(), 942930577.9999999);
  // A range whose start and end are the same day selects only the row of that day.
  const auto oct8 = df->loc_range(velora::time::parse_date("2024-10-08"), velora::time::parse_date("2024-10-08"));
  ASSERT_EQ(oct8.rows(), 1u);
  EXPECT_EQ(oct8.values("close")[0], 4.314667565963504);
  EXPECT_EQ(oct8.values("amount")[0], 38303717305.0);
}

TEST_F(QfeedSampleData, WholeHistoryWithoutBounds) {
  const auto df = get_any_ohlc("sh.510300");
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->rows(), 1910u);
  EXPECT_EQ(velora::time::format_date(df->index().timestamps().front()), "2018-01-02");
  EXPECT_EQ(velora::time::format_date(df->index().timestamps().back()), "2025-11-17");
  EXPECT_EQ(df->values("close").back(), 4.71);
  // Empty texts leave a side open, like absent ones.
  EXPECT_EQ(get_any_ohlc("510300", "", "")->rows(), 1910u);
  // A nullopt start leaves that side open, and the end bound is inclusive, so the file's first two
  // rows (2018-01-02 and 2018-01-03) are kept.
  EXPECT_EQ(get_any_ohlc("510300", std::nullopt, "2018-01-03")->rows(), 2u);
}

TEST_F(QfeedSampleData, IndicesAndUsSymbols) {
  const auto sh = get_any_ohlc("sh.000001", "2024-10-08", "2024-10-08");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->values("close")[0], 3489.78);
  // The Shanghai index counts in lots of 100 shares; the library serves shares like SZ.
  EXPECT_EQ(sh->values("volume")[0], 131346019500.0);
  const auto sz = get_any_ohlc("sz.399001", "2024-10-08", "2024-10-08");
  ASSERT_TRUE(sz.has_value());
  // No multiplier is configured for this symbol, so its volume is taken as written.
  EXPECT_EQ(sz->values("volume")[0], 158791179957.0);
  // The frame gains an amount column only when the file has one.
  EXPECT_FALSE(sz->has_column("amount"));

  const auto spy = get_any_ohlc("us.SPY", "2024-10-08", "2024-10-08");
  ASSERT_TRUE(spy.has_value());
  EXPECT_EQ(spy->values("close")[0], 573.17);
  // The suffix form resolves to the same symbol as "us.SPY".
  EXPECT_EQ(get_any_ohlc("SPY.US", "2024-10-08", "2024-10-08")->values("close")[0], 573.17);
  EXPECT_FALSE(spy->has_column("amount"));
}

TEST_F(QfeedSampleData, EveryBundledFileLoadsCleanly) {
  // Loads every bundled file by its stem, which is the canonical symbol. For each file it checks
  // that dates strictly increase, that no price or volume is NaN, and that every close is above
  // zero.
  for (const auto& entry : fs::directory_iterator(source_path("data/sample/bars"))) {
    const std::string stem = entry.path().stem().string();
    const auto df = get_any_ohlc(stem);
    ASSERT_TRUE(df.has_value()) << stem;
    EXPECT_GT(df->rows(), 500u) << stem;
    EXPECT_TRUE(df->index().is_time()) << stem;
    const auto& t = df->index().timestamps();
    // A strict less-than also rules out a date that appears twice.
    for (std::size_t i = 1; i < t.size(); ++i) ASSERT_LT(t[i - 1], t[i]) << stem;
    for (const char* col : {"open", "high", "low", "close", "volume"}) {
      for (double v : df->values(col)) ASSERT_FALSE(std::isnan(v)) << stem << " " << col;
    }
    for (double v : df->values("close")) ASSERT_GT(v, 0.0) << stem;
  }
}

TEST_F(QfeedSampleData, NoRowsInRangeIsAbsent) {
  // An empty result comes back as nullopt, not as an error.
  EXPECT_FALSE(get_any_ohlc("510300", "2010-01-01", "2010-12-31").has_value());
  EXPECT_FALSE(get_any_ohlc("510300", "2024-12-31", "2024-01-01").has_value());  // start after end
  EXPECT_FALSE(get_any_ohlc("510300", "2024-01-01", "2024-01-01").has_value());  // a holiday
}

TEST_F(QfeedSampleData, UnknownSymbolIsAFetchErrorNamingIt) {
  // The bare code is resolved to "sz.159999" before lookup, and the message names the resolved
  // symbol.
  const std::string msg = message_of([] { get_any_ohlc("159999", "2024-01-01", "2024-12-31"); });
  EXPECT_NE(msg.find("sz.159999"), std::string::npos) << msg;
  EXPECT_THROW(get_any_ohlc("159999"), QFeedFetchError);
  // A bare 000001 is the Shenzhen stock, not the Shanghai index.
  EXPECT_THROW(get_any_ohlc("000001"), QFeedFetchError);
  EXPECT_THROW(get_any_ohlc("us.NOPE"), QFeedFetchError);
}

TEST_F(QfeedSampleData, BadDatesAndSymbolsAreParamErrors) {
  // Each entry breaks the strict YYYY-MM-DD form required of query dates: no zero padding, another
  // separator, no separators, month 13, a day that does not exist, a word, a time part, a leading
  // space. Bar files accept looser date forms (see DatesInEveryForm...).
  const char* bad_dates[] = {"2024-1-01", "2024/01/01", "20240101", "2024-13-01", "2024-02-30",
                             "yesterday", "2024-01-01 10:00", " 2024-01-01"};
  for (const char* d : bad_dates) {
    EXPECT_THROW(get_any_ohlc("510300", d, "2024-12-31"), QFeedParamError) << d;
    EXPECT_THROW(get_any_ohlc("510300", "2024-01-01", d), QFeedParamError) << d;
  }
  EXPECT_NE(message_of([] { get_any_ohlc("510300", "2024-13-01"); }).find("2024-13-01"), std::string::npos);
  // Symbols that contain path separators or ".." are parameter errors, not fetch errors.
  for (const char* s : {"../etc/passwd", "a/b", "..", "bars/../sh.510300"}) {
    EXPECT_THROW(get_any_ohlc(s), QFeedParamError) << s;
  }
}

TEST_F(QfeedSampleData, FilteredEtfsKeepOrderAndThreshold) {
  const auto all = get_filtered_etfs(0.0);
  ASSERT_FALSE(all.empty());
  const auto big = get_filtered_etfs(100.0);
  ASSERT_FALSE(big.empty());
  EXPECT_LT(big.size(), all.size());
  // The threshold is inclusive: a scale equal to it is kept.
  for (const auto& e : big) EXPECT_GE(e.scale_yi, 100.0) << e.code;
  bool found = false;
  for (const auto& e : all) {
    EXPECT_EQ(e.code.size(), 6u) << e.code;
    EXPECT_FALSE(e.name.empty()) << e.code;
    if (e.code == "510300") found = true;
  }
  EXPECT_TRUE(found);
  // A threshold above every scale gives an empty list, not an error, while a NaN threshold is a
  // parameter error.
  EXPECT_TRUE(get_filtered_etfs(1e12).empty());
  EXPECT_THROW(get_filtered_etfs(std::nan("")), QFeedParamError);
}

// A small folder of hand-made files.
class QfeedSmallFolder : public ::testing::Test {
 protected:
  // dir is declared before provider, so it is constructed first and its path exists when provider
  // is built from it.
  TempDir dir;
  std::shared_ptr<LocalFolderProvider> provider = std::make_shared<LocalFolderProvider>(dir.path());
  ScopedProvider scope{provider};
};

TEST_F(QfeedSmallFolder, RangeCutIsInclusiveAndAmountOptional) {
  // Four consecutive days; the range keeps the middle two, which shows both bounds are inclusive.
  // A volume of 0 stays 0 rather than becoming missing.
  write(dir.path() / "bars/sh.510300.csv",
        "date,open,high,low,close,volume\n"
        "2024-01-02,1,2,0.5,1.5,100\n"
        "2024-01-03,1.5,2,1,1.8,200\n"
        "2024-01-04,1.8,2.1,1.7,2.0,0\n"
        "2024-01-05,2,2.2,1.9,2.1,300\n");
  const auto df = get_any_ohlc("510300", "2024-01-03", "2024-01-04");
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->rows(), 2u);
  EXPECT_EQ(df->columns(), (std::vector<std::string>{"open", "high", "low", "close", "volume"}));
  EXPECT_EQ(velora::to_vector(df->values("close")), (std::vector<double>{1.8, 2.0}));
  EXPECT_EQ(velora::to_vector(df->values("volume")), (std::vector<double>{200, 0}));
}

TEST_F(QfeedSmallFolder, ColumnsAreFoundByNameAndRowsSorted) {
  // Columns in another order, a CRLF file, rows out of order, an empty amount cell.
  write(dir.path() / "bars/us.ABC.csv",
        "Close,date,volume,open,high,low,amount\r\n"
        "11,2024-01-03,20,10,12,9,\r\n"
        "10,2024-01-02,10,9,11,8,100\r\n");
  // The lower-case code "abc" finds us.ABC.csv.
  const auto df = get_any_ohlc("abc");
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(velora::time::format_date(df->index().timestamps()[0]), "2024-01-02");
  EXPECT_EQ(velora::to_vector(df->values("close")), (std::vector<double>{10, 11}));
  EXPECT_EQ(velora::to_vector(df->values("open")), (std::vector<double>{9, 10}));
  EXPECT_EQ(df->values("amount")[0], 100.0);
  // The empty amount cell of the 2024-01-03 row (second after sorting) reads as NaN.
  EXPECT_TRUE(std::isnan(df->values("amount")[1]));
}

TEST_F(QfeedSmallFolder, DatesInEveryFormServeTheBarsOfTheCleanFile) {
  // Rewrites the bars file with the three given dates and returns the CSV text of a fixed range.
  // Equal output for every form shows that each form parses to the same days as the clean dates.
  const auto file = [&](const std::string& d1, const std::string& d2, const std::string& d3) {
    write(dir.path() / "bars/sh.510300.csv", "date,open,high,low,close,volume\n" + d1 + ",1,2,0.5,1.5,100\n" + d2 +
                                                 ",1.5,2,1,1.8,200\n" + d3 + ",1.8,2.1,1.7,2.0,50\n");
    return get_any_ohlc("510300", "2021-01-04", "2021-02-10")->to_csv();
  };
  const std::string clean = file("2021-01-04", "2021-01-05", "2021-02-10");
  // Thirty characters are enough to show the date column comes first, followed by the price and
  // volume columns.
  EXPECT_EQ(clean.substr(0, 30), "date,open,high,low,close,volum");
  EXPECT_NE(clean.find("2021-02-10,1.8"), std::string::npos) << clean;
  const struct {
    const char* name;
    std::string d1, d2, d3;
  } forms[] = {
      {"short", "2021/1/4", "2021/1/5", "2021/2/10"},
      {"no leading zeros", "2021-1-4", "2021-1-5", "2021-2-10"},
      {"a UTC offset", "2021-01-04 00:00:00+08:00", "2021-01-05 00:00:00+08:00", "2021-02-10 00:00:00+08:00"},
      {"Z", "2021-01-04T00:00:00Z", "2021-01-05T00:00:00Z", "2021-02-10T00:00:00Z"},
  };
  for (const auto& f : forms) EXPECT_EQ(file(f.d1, f.d2, f.d3), clean) << f.name;
}

TEST_F(QfeedSmallFolder, ImpossibleNumbersReadAsMissing) {
  // Each row holds one impossible value in another column; the rest of the row stays.
  write(dir.path() / "bars/sh.510300.csv",
        "date,open,high,low,close,volume,amount\n"
        "2024-01-02,inf,2,1,1.5,100,10\n"
        "2024-01-03,1,-inf,1,1.5,100,10\n"
        "2024-01-04,1,2,Infinity,1.5,100,10\n"
        "2024-01-05,1,2,1,1e309,100,10\n"
        "2024-01-08,1,2,1,1.5,-5,10\n"
        "2024-01-09,1,2,1,1.5,100,-1e309\n"
        "2024-01-10,-0.5,2,1,1.5,100,10\n"
        "2024-01-11,1,0.5,1,0,0,0\n");  // a high under its low and zeros are what the file says
  const auto df = get_any_ohlc("510300");
  ASSERT_TRUE(df.has_value());
  ASSERT_EQ(df->rows(), 8u);
  const char* columns[] = {"open", "high", "low", "close", "volume", "amount"};
  // kept holds the ordinary value of each column. missing_in_row[r] names the column that must be
  // NaN in row r.
  const double kept[] = {1, 2, 1, 1.5, 100, 10};
  // Row 6 has a negative open, so column 0 is missing there. Row 7 (-1: none) is outside the loop
  // and is checked one value at a time below.
  const int missing_in_row[] = {0, 1, 2, 3, 4, 5, 0, -1};
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t c = 0; c < 6; ++c) {
      const double v = df->values(columns[c])[r];
      if (static_cast<int>(c) == missing_in_row[r]) {
        EXPECT_TRUE(std::isnan(v)) << "row " << r << " " << columns[c] << " = " << v;
      } else {
        EXPECT_EQ(v, kept[c]) << "row " << r << " " << columns[c];
      }
    }
  }
  EXPECT_EQ(df->values("high")[7], 0.5);
  EXPECT_EQ(df->values("low")[7], 1.0);
  EXPECT_EQ(df->values("close")[7], 0.0);
  EXPECT_EQ(df->values("volume")[7], 0.0);
  EXPECT_EQ(df->values("amount")[7], 0.0);
}

TEST_F(QfeedSmallFolder, AMultiplierMustBeAFiniteNumberAboveZero) {
  write(dir.path() / "bars/sh.000001.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,1,7\n");
  // Overflowing, infinite, NaN, zero, negative, empty and non-numeric multipliers are all refused
  // as fetch errors.
  for (const char* bad : {"1e309", "inf", "Infinity", "-inf", "nan", "0", "-1", "", "x"}) {
    write(dir.path() / "volume_units.csv", std::string("symbol,multiplier\nsh.000001,") + bad + "\n");
    EXPECT_THROW(get_any_ohlc("sh.000001"), QFeedFetchError) << bad;
  }
  write(dir.path() / "volume_units.csv", "symbol,multiplier\nsh.000001,0.5\n");
  // 7 × 0.5 = 3.5.
  EXPECT_EQ(get_any_ohlc("sh.000001")->values("volume")[0], 3.5);
  // A product beyond a double's range is missing too.
  write(dir.path() / "bars/sh.000001.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,1,1e308\n");
  write(dir.path() / "volume_units.csv", "symbol,multiplier\nsh.000001,100\n");
  // 1e308 × 100 overflows to infinity, which counts as missing like any infinite value.
  EXPECT_TRUE(std::isnan(get_any_ohlc("sh.000001")->values("volume")[0]));
}

TEST_F(QfeedSmallFolder, BrokenFilesAreFetchErrorsNamingFileAndLine) {
  struct Broken {
    const char* text;
    const char* needle;
  };
  const Broken cases[] = {
      {"date,open,high,low,close\n2024-01-02,1,1,1,1\n", "'volume'"},
      {"day,open,high,low,close,volume\n2024-01-02,1,1,1,1,1\n", "'date'"},
      {"date,open,high,low,close,volume\n2024-01-02,1,1,1,1,1\n2024-13-02,1,1,1,1,1\n", "line 3"},
      {"date,open,high,low,close,volume\n2024-01-02,1,1,x,1,1\n", "line 2"},
      {"date,open,high,low,close,volume\n2024-01-02,1,1,1\n", "line 2"},
      {"date,open,high,low,close,volume\n2024-01-02,1,1,1,1,1\n2024-01-02,2,2,2,2,2\n", "2024-01-02"},
      // Columns are found by trimmed lower-case name: two that match one name are refused.
      {"date,open,high,low,close,volume,Close\n2024-01-02,1,1,1,1,1,2\n", "'close' twice"},
      {"date,open,high,low,close,volume, DATE\n2024-01-02,1,1,1,1,1,2024-01-03\n", "'date' twice"},
      {"date,open,high,low,close,volume,note,note\n2024-01-02,1,1,1,1,1,a,b\n", "'note' twice"},
      {"date,open,high,low,close,volume\n2024-01-02,\"1,1,1,1,1\n", "never closed"},
  };
  for (const auto& c : cases) {
    write(dir.path() / "bars/sh.510300.csv", c.text);
    std::string msg;
    try {
      get_any_ohlc("510300");
      msg = "<no error>";
    } catch (const QFeedFetchError& e) {
      msg = e.what();
    }
    EXPECT_NE(msg.find(c.needle), std::string::npos) << c.text << " -> " << msg;
    // Every message also names the file.
    EXPECT_NE(msg.find("sh.510300.csv"), std::string::npos) << msg;
  }
}

TEST_F(QfeedSmallFolder, VolumeUnitsApplyToTheirSymbolOnly) {
  write(dir.path() / "bars/sh.000001.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,1,7\n");
  write(dir.path() / "bars/sz.399001.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,1,7\n");
  write(dir.path() / "volume_units.csv", "symbol,multiplier\nsh.000001,100\n");
  // The multiplier 100 turns 7 into 700 for sh.000001. sz.399001, absent from volume_units.csv,
  // keeps 7.
  EXPECT_EQ(get_any_ohlc("sh.000001")->values("volume")[0], 700.0);
  EXPECT_EQ(get_any_ohlc("sz.399001")->values("volume")[0], 7.0);
  write(dir.path() / "volume_units.csv", "symbol,multiplier\nsh.000001,-1\n");
  EXPECT_THROW(get_any_ohlc("sh.000001"), QFeedFetchError);
}

TEST_F(QfeedSmallFolder, MissingFolderPiecesAreFetchErrors) {
  // An empty folder has no bars and no etf_list.csv, so both calls are fetch errors.
  EXPECT_THROW(get_any_ohlc("510300"), QFeedFetchError);
  EXPECT_THROW(get_filtered_etfs(0.0), QFeedFetchError);
  // The ETF list is then refused for three reasons in turn: a scale that is not a number, a second
  // code column that differs only in case, and an unclosed quote.
  write(dir.path() / "etf_list.csv", "code,name,scale_yi\n510300,沪深300ETF,abc\n");
  EXPECT_THROW(get_filtered_etfs(0.0), QFeedFetchError);
  write(dir.path() / "etf_list.csv", "code,name,scale_yi,Code\n510300,沪深300ETF,5,510500\n");
  EXPECT_THROW(get_filtered_etfs(0.0), QFeedFetchError);
  write(dir.path() / "etf_list.csv", "code,name,scale_yi\n510300,\"沪深300ETF,5\n");
  EXPECT_THROW(get_filtered_etfs(0.0), QFeedFetchError);
  write(dir.path() / "bars/sh.510300.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,1,7\n");
  // The bars file is valid, yet a malformed volume_units.csv (a duplicated column, then an
  // unclosed quote) still makes the fetch fail.
  write(dir.path() / "volume_units.csv", "symbol,multiplier,multiplier\nsh.510300,100,10\n");
  EXPECT_THROW(get_any_ohlc("510300"), QFeedFetchError);
  write(dir.path() / "volume_units.csv", "symbol,multiplier\n\"sh.510300,100\n");
  EXPECT_THROW(get_any_ohlc("510300"), QFeedFetchError);
}

TEST_F(QfeedSmallFolder, EtfListKeepsCodesAsText) {
  write(dir.path() / "etf_list.csv", "code,name,scale_yi\n159915,创业板ETF,90.5\n000001,x,3\n");
  // The code "000001" keeps its leading zeros, the threshold of 5 drops the row of scale 3, and
  // the unfiltered list keeps the file's order.
  const auto rows = get_filtered_etfs(5.0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, "159915");
  EXPECT_EQ(rows[0].name, "创业板ETF");
  EXPECT_EQ(rows[0].scale_yi, 90.5);
  EXPECT_EQ(get_filtered_etfs(0.0)[1].code, "000001");
}

TEST(QfeedDataDir, EnvironmentVariableNamesAnotherFolder) {
  TempDir dir;
  write(dir.path() / "bars/sh.510300.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,42,1\n");
  // A null provider clears the installed one, so calls fall back to default_data_dir. The previous
  // provider returns when the test ends.
  ScopedProvider none(nullptr);  // the default provider, whatever another test installed
  std::optional<velora::Frame> df;
  {
    // The variable is set only inside this block. Once the block ends, the default lookup on the
    // next call finds the bundled sample again.
    velora::testing::ScopedEnv env("QFEED_DATA_DIR", dir.path().string());
    EXPECT_EQ(default_data_dir(), dir.path());
    df = get_any_ohlc("510300");
  }
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->rows(), 1u);
  EXPECT_EQ(df->values("close")[0], 42.0);
  // Without the variable the bundled sample data serve.
  EXPECT_EQ(fs::canonical(default_data_dir()), fs::canonical(source_path("data/sample")));
  EXPECT_EQ(get_any_ohlc("510300")->rows(), 1910u);
}

TEST(QfeedDataDir, HostSetFolderWinsOverTheEnvironment) {
  TempDir host, env;
  write(host.path() / "bars/sh.510300.csv", "date,open,high,low,close,volume\n2024-01-02,1,1,1,7,1\n");
  ScopedProvider restore(nullptr);
  std::optional<velora::Frame> df;
  {
    velora::testing::ScopedEnv variable("QFEED_DATA_DIR", env.path().string());
    // set_data_dir installs a provider, and an installed provider is used ahead of the
    // environment. At the end of the test, restore puts back what was installed before it,
    // replacing the one set_data_dir installed.
    set_data_dir(host.path());
    df = get_any_ohlc("510300");
  }
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->values("close")[0], 7.0);
}

}  // namespace
}  // namespace qfeed::local_folder_provider_test
