// Looks one ETF up in the vezo index's snapshot of a day and prints its item.
//
//   vezo_tracker -s CODE [-d DATA_DIR] [DATE]
//
// DATE: "YYYY-MM-DD", the latest day when left out. With a data folder that carries its own
// pool (vezo_pool.yaml, as the bundled sample does), that pool is scored from the folder's
// bars with the SH index's volume alone; otherwise the default pool through get_vezo_snapshot.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qfeed/provider.hpp"
#include "velora/mood_data.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_gauge.hpp"

namespace {

velora::vezo_types::VezoSnapshot snapshot(const std::filesystem::path& folder, const std::optional<std::string>& date) {
  namespace vf = velora::vezo_feed;
  const std::filesystem::path pool_file = folder / "vezo_pool.yaml";
  if (!std::filesystem::is_regular_file(pool_file)) return velora::vezo_gauge::get_vezo_snapshot(date);
  const std::vector<vf::VezoUniverseItem> pool = vf::load_vezo_universe(pool_file.string());
  std::vector<std::string> codes;
  for (const auto& item : pool) codes.push_back(item.code());
  velora::mood_data::SentimentConfigFields fields;
  fields.combine_market_volume = false;
  fields.min_etf_per_day = static_cast<int>(codes.size() < 10 ? codes.size() : 10);
  const velora::mood_data::CrossSection cs = velora::mood_data::load_cross_section(
      velora::mood_data::SentimentConfig(fields), {.start = "2023-01-01", .codes = codes});
  const vf::VezoGaugeConfig config({.universe_path = pool_file.string()});
  return velora::vezo_gauge::compute_vezo_snapshot(
      {.date = date, .cross_section = &cs, .universe_items = &pool, .config = &config});
}

int usage() {
  std::fprintf(stderr, "usage: vezo_tracker -s CODE [-d DATA_DIR] [DATE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> code, date;
  std::filesystem::path folder = qfeed::default_data_dir();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      code = argv[++i];
    } else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      folder = argv[++i];
      qfeed::set_data_dir(folder);
    } else if (argv[i][0] != '-' && !date) {
      date = argv[i];
    } else {
      return usage();
    }
  }
  if (!code) return usage();
  try {
    const auto snap = snapshot(folder, date);
    const auto* item = snap.get_item(*code);
    std::printf("%s  temperature %.1f  %s\n", snap.date().c_str(), snap.temperature(), snap.zone_name().c_str());
    if (item == nullptr) {
      std::printf("%s: no vezo score on this day (not in the pool, or no bar)\n", code->c_str());
      return 1;
    }
    std::printf("%s %s [%s]  rank %lld  vezo score %.1f  retail beta %.2f\n  %s\n", item->code().c_str(),
                item->name().c_str(), item->category().c_str(), static_cast<long long>(item->rank()),
                item->vezo_score(), item->retail_beta(), item->warning_tag().c_str());
    std::printf("  scale %.1f  turnover %.2f%%  premium %.2f%%  iopv %.4f\n", item->scale_billion(),
                item->turnover_pct(), item->premium_rate(), item->iopv());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vezo_tracker: %s\n", e.what());
    return 1;
  }
  return 0;
}
