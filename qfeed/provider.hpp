#pragma once
// Where the library's data come from. One provider serves the whole process; the default
// reads a local data folder (LocalFolderProvider), tests install an InMemoryProvider and a
// host may install its own (a live service, another folder).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfeed/symbols.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"

namespace qfeed {

// Daily bars as plain columns. Dates ascending and unique; every price column has the
// length of `dates`; `amount` is empty when the source has no turnover.
struct Bars {
  std::vector<velora::Timestamp> dates;
  std::vector<double> open, high, low, close, volume, amount;

  std::size_t size() const noexcept { return dates.size(); }
  bool has_amount() const noexcept { return !amount.empty(); }
};

// Inclusive day range; an absent end is unbounded on that side. Compared by calendar day.
struct DateRange {
  std::optional<velora::Timestamp> start;
  std::optional<velora::Timestamp> end;

  bool contains(velora::Timestamp t) const;
};

// One row of the A-share ETF list.
struct EtfInfo {
  std::string code;
  std::string name;
  double scale_yi = 0.0;  // fund scale in units of 100 million yuan
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Bars of the symbol within the range (possibly none). A symbol the provider does not
  // know is a QFeedFetchError naming it.
  virtual Bars daily_bars(const Symbol& symbol, const DateRange& range) = 0;
  // Every ETF the provider lists, in its own order.
  virtual std::vector<EtfInfo> etf_list() = 0;
  // The YAML text of a universe category; an unknown category is a QFeedFetchError.
  virtual std::string etf_profile(std::string_view category) = 0;
  // The categories etf_profile serves.
  virtual std::vector<std::string> etf_profile_categories() = 0;

  // Batch answers for a list of fund codes, one call for the whole list. Codes are looked
  // up as given, never turned into file names. The answers come as the source holds them,
  // so cells may be text; readers convert. A provider that serves none of them keeps these
  // defaults, which fail with a QFeedFetchError.
  //   etf_scales:   a map code -> fund scale (100 million yuan) for the codes it knows;
  //   etf_premiums: rows "code", "premium_rate", "iopv", "nav", "price", or none;
  //   quotes:       rows "code", "turnover", "amount", "price", or none.
  // Any column of a table may be missing; the row index is the row number.
  virtual velora::Value etf_scales(const std::vector<std::string>& codes);
  virtual std::optional<velora::Frame> etf_premiums(const std::vector<std::string>& codes);
  virtual std::optional<velora::Frame> quotes(const std::vector<std::string>& codes);
};

// The installed provider, or a LocalFolderProvider over default_data_dir() when none is.
// Safe to call from any thread; the returned pointer keeps its provider alive.
std::shared_ptr<Provider> current_provider();
// Installs a provider for the whole process; nullptr goes back to the default.
void set_provider(std::shared_ptr<Provider> provider);
// Installs a LocalFolderProvider over the folder.
void set_data_dir(const std::filesystem::path& folder);

// The default folder: $QFEED_DATA_DIR when set and not empty, else the bundled sample data
// (data/sample under velora::package_root(): installed beside the library, or the source tree).
// Read anew at each call, so the variable may change while the process runs.
std::filesystem::path default_data_dir();

// Installs a provider for a scope and restores the previous one on destruction.
class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<Provider> provider);
  ~ScopedProvider();
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  std::shared_ptr<Provider> previous_;
};

}  // namespace qfeed
