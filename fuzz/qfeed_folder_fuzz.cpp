// qfeed's folder provider over a folder made from the input: its parts, split at lines
// "%%", become bars/sh.510300.csv, volume_units.csv, etf_list.csv, premiums.csv and
// quotes.csv (a part that is not there leaves its file out). Every failure is a qfeed
// error; bars that load are whole: one value of each column per date, dates rising by day;
// batch tables hold only requested codes, as text.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "qfeed/errors.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "qfeed/symbols.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace {

namespace fs = std::filesystem;

// One folder per process, removed at exit (the path is never destroyed, so the exit
// handler may still read it).
const fs::path& folder() {
  static const fs::path* const path = [] {
    std::string pattern = (fs::temp_directory_path() / "qfeed_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "bars");
    return new fs::path(pattern);
  }();
  static const bool cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(*path, ec);
  }) == 0;
  (void)cleanup;
  return *path;
}

std::vector<std::string_view> parts_of(std::string_view text) {
  static constexpr std::string_view kSeparator = "\n%%\n";
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  return parts;
}

void lay(const fs::path& file, const std::vector<std::string_view>& parts, std::size_t i) {
  std::error_code ec;
  fs::remove(file, ec);
  if (i >= parts.size()) return;
  std::ofstream(file, std::ios::binary).write(parts[i].data(), static_cast<std::streamsize>(parts[i].size()));
}

void check_bars(const qfeed::Bars& bars) {
  const std::size_t n = bars.dates.size();
  FUZZ_CHECK(bars.open.size() == n && bars.high.size() == n && bars.low.size() == n);
  FUZZ_CHECK(bars.close.size() == n && bars.volume.size() == n);
  FUZZ_CHECK(bars.amount.empty() || bars.amount.size() == n);
  for (std::size_t i = 1; i < n; ++i) {
    FUZZ_CHECK(velora::time::floor_day(bars.dates[i - 1]) < velora::time::floor_day(bars.dates[i]));
  }
}

void check_batch_table(const std::optional<velora::Frame>& table, const std::vector<std::string>& codes) {
  if (!table || !table->has_column("code")) return;
  FUZZ_CHECK(table->column_type("code") == velora::ColumnType::Text);
  for (const auto& code : table->text("code")) {
    const std::string trimmed(velora::text::strip(code));
    FUZZ_CHECK(std::find(codes.begin(), codes.end(), trimmed) != codes.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = parts_of(velora::fuzz::text_of(data, size));
  lay(folder() / "bars" / "sh.510300.csv", parts, 0);
  lay(folder() / "volume_units.csv", parts, 1);
  lay(folder() / "etf_list.csv", parts, 2);
  lay(folder() / "premiums.csv", parts, 3);
  lay(folder() / "quotes.csv", parts, 4);

  qfeed::LocalFolderProvider provider(folder());
  const qfeed::Symbol symbol = qfeed::normalize_symbol("510300");
  try {
    check_bars(provider.daily_bars(symbol, {}));
    // A range keeps the rows within it and nothing else.
    const qfeed::DateRange range{velora::time::parse_date("2020-01-01"), velora::time::parse_date("2020-12-31")};
    const qfeed::Bars within = provider.daily_bars(symbol, range);
    check_bars(within);
    for (const auto t : within.dates) FUZZ_CHECK(range.contains(t));
  } catch (const qfeed::QFeedError&) {
  }
  try {
    (void)provider.etf_list();
  } catch (const qfeed::QFeedError&) {
  }
  const std::vector<std::string> codes = {"510300", "159915"};
  try {
    const velora::Value scales = provider.etf_scales(codes);
    for (const auto& [code, v] : scales.items()) {
      FUZZ_CHECK(code == "510300" || code == "159915");
    }
  } catch (const qfeed::QFeedError&) {
  }
  try {
    check_batch_table(provider.etf_premiums(codes), codes);
    check_batch_table(provider.quotes(codes), codes);
  } catch (const qfeed::QFeedError&) {
  }
  return 0;
}
