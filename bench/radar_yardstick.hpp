#pragma once
// The fixed yardstick the radar's roads are reported against: the indicator library's
// EMA(20) over 1,000,000 points, in the same program and run as the road measured, so that
// a road's time over the yardstick's holds from machine to machine. Also the A-share bars
// those roads run on: a folder of <code>.csv daily bars named by VELORA_CN_BARS (for
// example the 77 ETFs of a full market folder, codes starting with 1 or 5, with the CSI 300
// as 000300.csv), else the sample's 15 ETFs of data/sample/bars.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/frame.hpp"
#include "velora/core/ta.hpp"

namespace radar_yardstick {

inline const std::vector<double>& yardstick_points() {
  static const std::vector<double> x = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.01);
    std::vector<double> out(1'000'000);
    double price = 100.0;
    for (double& v : out) v = price *= 1.0 + step(rng);
    return out;
  }();
  return x;
}

inline void BM_Yardstick_EMA20_1M(benchmark::State& state) {
  const std::vector<double>& x = yardstick_points();
  for (auto _ : state) benchmark::DoNotOptimize(velora::ta::EMA(x, 20));
}

// A table's last `bars` rows (all of them when shorter).
inline std::shared_ptr<const velora::Frame> last_bars(const velora::Frame& f, std::size_t bars) {
  const std::size_t n = f.rows();
  return std::make_shared<const velora::Frame>(f.slice(n > bars ? n - bars : 0, n));
}

struct CnBars {
  std::shared_ptr<const velora::Frame> csi300;
  std::vector<std::pair<std::string, std::shared_ptr<const velora::Frame>>> etfs;  // code, full table
  bool sample = true;  // the sample's tables (no VELORA_CN_BARS)
};

inline const CnBars& cn_bars() {
  static const CnBars bars = [] {
    namespace fs = std::filesystem;
    CnBars out;
    if (const char* dir = std::getenv("VELORA_CN_BARS"); dir != nullptr && *dir != '\0') {
      out.sample = false;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".csv") files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& p : files) {
        const std::string code = p.stem().string();
        if (code == "000300") out.csi300 = std::make_shared<const velora::Frame>(velora::Frame::read_csv(p));
        else if (code[0] == '1' || code[0] == '5')
          out.etfs.emplace_back(code, std::make_shared<const velora::Frame>(velora::Frame::read_csv(p)));
      }
      return out;
    }
    const fs::path sample = fs::path(VELORA_SOURCE_DIR) / "data/sample/bars";
    out.csi300 = std::make_shared<const velora::Frame>(velora::Frame::read_csv(sample / "sh.000300.csv"));
    for (const char* f : {"sh.510050", "sh.510300", "sh.510500", "sh.512010", "sh.512100", "sh.512480", "sh.512800",
                          "sh.512880", "sh.513100", "sh.515030", "sh.515220", "sh.518880", "sh.588000", "sz.159915",
                          "sz.159949"})
      out.etfs.emplace_back(std::string(f).substr(3),
                            std::make_shared<const velora::Frame>(velora::Frame::read_csv(sample / (std::string(f) + ".csv"))));
    return out;
  }();
  return bars;
}

inline std::shared_ptr<const velora::Frame> cn_etf(const std::string& code) {
  for (const auto& [c, f] : cn_bars().etfs)
    if (c == code) return f;
  return nullptr;
}

}  // namespace radar_yardstick
