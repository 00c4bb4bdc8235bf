#pragma once
// The vezo sample pool for tests: the 15 A-share ETFs of data/sample/vezo_pool.yaml with the
// SH and SZ market indices and the sample fund scales, copied from the sample folder into an
// in-memory provider, to which a test adds premium and quote answers or failures.
// Header-only: for the test programs that link the package.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qfeed/in_memory_provider.hpp"
#include "qfeed/local_folder_provider.hpp"
#include "test_support.hpp"
#include "velora/core/value.hpp"
#include "velora/vezo_feed.hpp"

namespace velora::testing {

inline std::filesystem::path vezo_sample_pool_path() { return source_path("data/sample/vezo_pool.yaml"); }

// The pool's codes in file order.
inline std::vector<std::string> vezo_sample_codes() {
  std::vector<std::string> codes;
  for (const auto& item : vezo_feed::load_vezo_universe(vezo_sample_pool_path().string())) codes.push_back(item.code());
  return codes;
}

// Whole histories (the SZ index ends on 2024-11-18, so combined market volume reaches no
// further); volumes in shares, as the sample folder serves them.
inline std::shared_ptr<qfeed::InMemoryProvider> vezo_sample_provider() {
  qfeed::LocalFolderProvider folder(source_path("data/sample"));
  auto p = std::make_shared<qfeed::InMemoryProvider>();
  const std::vector<std::string> codes = vezo_sample_codes();
  for (const auto& code : codes) p->add_bars(code, folder.daily_bars(qfeed::normalize_symbol(code), {}));
  for (const char* index : {"sh.000001", "sz.399001"}) {
    p->add_bars(index, folder.daily_bars(qfeed::normalize_symbol(index), {}));
  }
  p->set_etf_scales(folder.etf_scales(codes));
  return p;
}

}  // namespace velora::testing
