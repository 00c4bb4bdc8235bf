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
#include "velora/core/time.hpp"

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
