#pragma once
// Reads a data folder laid out as described in data/sample/README.md:
//   bars/<symbol>.csv        date,open,high,low,close,volume[,amount], one file per symbol,
//                            named by the canonical symbol ("sh.510300.csv", "us.SPY.csv")
//   volume_units.csv         symbol,multiplier: optional; volume is multiplied on reading
//                            (index files that count in lots of 100 shares); a multiplier
//                            that is not a finite number above 0 is an error
//   etf_list.csv             code,name,scale_yi (also the fund scales of etf_scales)
//   premiums.csv             code,premium_rate,iopv,nav,price: optional (no file: no table)
//   quotes.csv               code,turnover,amount,price: optional (no file: no table)
//   profiles/<category>.yaml universe documents served by the central hub
// Nothing is cached: every call reads the files it needs, so edits show at the next call.
#include <filesystem>

#include "qfeed/provider.hpp"

namespace qfeed {

class LocalFolderProvider : public Provider {
 public:
  explicit LocalFolderProvider(std::filesystem::path folder);

  const std::filesystem::path& folder() const noexcept { return folder_; }

  Bars daily_bars(const Symbol& symbol, const DateRange& range) override;
  std::vector<EtfInfo> etf_list() override;
  std::string etf_profile(std::string_view category) override;
  std::vector<std::string> etf_profile_categories() override;
  // Scales of the requested codes listed in etf_list.csv: a number, null for an empty cell,
  // the cell's text when it is no number. Premium and quote tables hold the rows whose
  // (trimmed) code was requested, "code" as text, other columns numbers when every kept
  // cell is a number or empty (empty: NaN), else text; a file without a "code" column comes
  // back whole.
  velora::Value etf_scales(const std::vector<std::string>& codes) override;
  std::optional<velora::Frame> etf_premiums(const std::vector<std::string>& codes) override;
  std::optional<velora::Frame> quotes(const std::vector<std::string>& codes) override;

  // The bars of one CSV text (`origin` names it in messages): the date column first,
  // then open..volume by name, amount when present; rows outside the range are skipped
  // before their numbers are read. Bad dates or numbers are QFeedFetchErrors naming the
  // origin and line, text that is not CSV (a quote never closed) one naming the origin;
  // out-of-order rows are sorted, a repeated date is an error, and so is a column name
  // (trimmed, any case) that appears twice. A price, volume or amount that is not a finite
  // number, or is below 0 (also after the multiplier), is missing (NaN) like an empty cell;
  // rows are otherwise kept as the file has them.
  static Bars parse_bars(std::string_view csv_text, const DateRange& range,
                         std::string_view origin, double volume_multiplier = 1.0);

 private:
  std::filesystem::path folder_;
};

}  // namespace qfeed
