#pragma once
// Selector family tests: one pool of items as result maps and as records, run through a
// selector in both forms, with the checks every selector owes its caller.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velora/core/value.hpp"
#include "velora/radar_selectors/primitives.hpp"
#include "velora/setup_radar.hpp"

namespace velora::radar_selectors::testing {

struct Pool {
  std::vector<Value> maps;
  std::vector<SetupRadarItem> records;
  explicit Pool(std::vector<Value> items) : maps(std::move(items)) {
    for (const Value& m : maps) records.push_back(setup_radar::_build_radar_item(m));
  }
};

inline std::vector<std::string> symbols_of(const ItemList& list) {
  std::vector<std::string> out;
  for (ItemRef it : list) out.push_back(read_text(it, "symbol"));
  return out;
}

// Runs `select` over the maps and over the records: both forms give the same symbols, every
// result is one of the input's own objects, and the input is unchanged. Returns the symbols.
// The pool as text (NaN never equals itself; its text form does).
inline std::string snapshot(const Pool& pool) {
  std::string out;
  for (const Value& m : pool.maps) out += m.dump() + "\n";
  for (const SetupRadarItem& r : pool.records) out += r.to_dict().dump() + "\n";
  return out;
}

inline std::vector<std::string> run_both(Pool& pool, const std::function<ItemList(const RadarSource&)>& select) {
  const std::string before = snapshot(pool);
  const ItemList from_maps = select(RadarSource(pool.maps));
  const ItemList from_records = select(RadarSource(pool.records));
  for (ItemRef it : from_maps)
    EXPECT_TRUE(it.map() >= pool.maps.data() && it.map() < pool.maps.data() + pool.maps.size());
  for (ItemRef it : from_records)
    EXPECT_TRUE(it.record() >= pool.records.data() && it.record() < pool.records.data() + pool.records.size());
  EXPECT_EQ(snapshot(pool), before) << "the input changed";
  const auto symbols = symbols_of(from_maps);
  EXPECT_EQ(symbols_of(from_records), symbols) << "records and maps differ";
  return symbols;
}

using Symbols = std::vector<std::string>;

}  // namespace velora::radar_selectors::testing
