// The backtest's two steps on chosen containers: fills at the open, and the positions' stops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/frame.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/time.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_sector_rotor/internal.hpp"

namespace us_sector_rotor_orders_test {

namespace {

using namespace velora;
using namespace velora::us_sector_rotor;
using detail::_execute_next_open_orders;
using detail::_update_positions_and_stops;
using detail::AtrMaps;
using detail::SellOrder;
using Positions = TickerMap<USSectorPortfolioPosition>;
using velora::kNaN;

// Three consecutive calendar dates. Most bars sit on kDay1, and a ticker whose only bar is on
// kDay2 has no bar on kDay1, which is how these tests make an order wait a day.
const Timestamp kDay1 = time::make_date(2024, 3, 4);
const Timestamp kDay2 = time::make_date(2024, 3, 5);
const Timestamp kDay3 = time::make_date(2024, 3, 6);

// One daily bar: the date it is indexed by and its four prices.
struct Row {
  Timestamp date;
  double open, high, low, close;
};
// Builds a price table indexed by the rows' dates, kept in the order given, with the open, high,
// low and close columns that the fill and stop steps read.
std::shared_ptr<const Frame> table(const std::vector<Row>& rows) {
  std::vector<Timestamp> ts;
  std::vector<double> o, h, l, c;
  for (const Row& r : rows) {
    ts.push_back(r.date);
    o.push_back(r.open), h.push_back(r.high), l.push_back(r.low), c.push_back(r.close);
  }
  return std::make_shared<const Frame>(
      Index(std::move(ts)),
      std::vector<std::pair<std::string, std::vector<double>>>{{"open", o}, {"high", h}, {"low", l}, {"close", c}});
}
// One bar on kDay1 at `open` (high, low and close the same).
std::shared_ptr<const Frame> at_open(double open) { return table({{kDay1, open, open, open, open}}); }

// A position entered on a fixed earlier date at `entry`, with its highest price equal to the entry
// and its stop 10 % below it. entry_idx defaults to 100, so positions opened by a fill, which take
// the day index passed to the fill, can be told apart from these.
USSectorPortfolioPosition held(const std::string& sym, double shares, double entry, double last_close,
                               std::int64_t entry_idx = 100) {
  return USSectorPortfolioPosition(sym, shares, entry, "2024-02-01", entry_idx, entry, entry * 0.9, last_close);
}

// ---- fills ----------------------------------------------------------------------------------

TEST(UsSectorRotorFills, NoOrdersChangeNothing) {
  Positions pos{{"A", held("A", 10, 50, 55)}};
  const Positions before = pos;
  std::vector<SellOrder> sells;
  std::vector<std::string> buys;
  std::vector<USSectorTrade> trades;
  // With no orders, the returned cash is exactly the cash passed in, even though A has a usable
  // open on this day.
  EXPECT_EQ(_execute_next_open_orders(kDay1, 5, 1234.5, pos, UniverseDfs{{"A", at_open(60)}}, AtrMaps{}, sells, buys,
                                      4, 3.0, trades),
            1234.5);
  EXPECT_EQ(pos, before);
  EXPECT_TRUE(trades.empty() && sells.empty() && buys.empty());
}

// One day of sells. GONE is not held, and A's second order finds A already sold, so both are
// dropped. B has no bar on kDay1 and C's open is unusable, so their orders stay in the list, in
// their first order, for the next day.
TEST(UsSectorRotorFills, SellsFillWaitOrDrop) {
  // C's open on the first day is unusable in each case: its order waits like B's (no bar).
  for (double bad_open : {kNaN, 0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    const UniverseDfs dfs{{"A", at_open(110.004)},
                          {"B", table({{kDay2, 40, 40, 40, 40}})},
                          {"C", table({{kDay1, bad_open, 30, 30, 30}, {kDay2, 31, 31, 31, 31}})}};
    Positions pos{{"A", held("A", 10, 100.0, 105)}, {"B", held("B", 5, 0.0, 38)}, {"C", held("C", 2, 25, 30)}};
    std::vector<SellOrder> sells{{"GONE", "r0"}, {"A", "r1"}, {"B", "r2"}, {"A", "r3"}, {"C", "r4"}};
    std::vector<std::string> buys;
    std::vector<USSectorTrade> trades;
    const std::vector<SellOrder>* where = &sells;

    // Day index 105 against A's entry_idx of 100 gives the 5 holding days. Cash grows by the
    // unrounded open: 10 × 110.004 = 1100.04.
    double cash = _execute_next_open_orders(kDay1, 105, 1000.0, pos, dfs, AtrMaps{}, sells, buys, 4, 3.0, trades);
    EXPECT_EQ(cash, 1000.0 + 10 * 110.004) << bad_open;
    ASSERT_EQ(trades.size(), 1u);
    // The trade keeps prices and return rounded to two decimals. The exit 110.004 becomes 110.0,
    // and (110.004 / 100 − 1) × 100 = 10.004 becomes 10.0.
    EXPECT_EQ(trades[0], USSectorTrade("A", "2024-02-01", 100.0, "2024-03-04", 110.0, 10.0, 5, "r1"));
    EXPECT_EQ(sells, (std::vector<SellOrder>{{"B", "r2"}, {"C", "r4"}})) << bad_open;
    EXPECT_EQ(&sells, where);
    EXPECT_TRUE(pos.contains("B") && pos.contains("C") && !pos.contains("A"));

    // The waiting orders fill on kDay2 at index 106, B at 40 and C at 31, so cash adds 5 × 40 + 2
    // × 31 = 262.
    cash = _execute_next_open_orders(kDay2, 106, cash, pos, dfs, AtrMaps{}, sells, buys, 4, 3.0, trades);
    EXPECT_EQ(cash, 1000.0 + 10 * 110.004 + 5 * 40 + 2 * 31);
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[1], USSectorTrade("B", "2024-02-01", 0.0, "2024-03-05", 40.0, 0.0, 6, "r2"));  // entry 0: 0 %
    EXPECT_EQ(trades[2].exit_price, 31.0);
    // C entered at 25 and left at 31: (31 / 25 − 1) × 100 = 24.
    EXPECT_EQ(trades[2].return_pct, 24.0);
    EXPECT_TRUE(sells.empty() && pos.empty());
  }
}

// One buy scenario. Every held ticker is valued at a last close of 100, and a ticker sold today
// fills at its open of 100.
struct BuyCase {
  const char* what;
  std::int64_t top_k;
  double cash;
  std::vector<std::pair<std::string, double>> holdings;  // shares at last close 100
  std::vector<std::string> sells;                         // held tickers sold today at 100
  std::vector<std::string> buys;
  std::vector<std::pair<std::string, double>> want;       // bought ticker -> money spent
};

TEST(UsSectorRotorFills, BuySizing) {
  // The per-slot target is (cash + held value) / top_k, fixed before any buy. In the second case,
  // 40000 + 2 × 300 × 100 = 100000 over 4 slots is 25000: A takes 25000, B the 15000 left, and C
  // nothing. Sells fill first, so in the third case 10000 + 30000 over 2 slots gives 20000 each.
  // Cash of exactly 100 buys nothing, while 100.5 over 2 slots buys 50.25.
  const std::vector<BuyCase> cases = {
      {"four slots of 25000, the fifth dropped", 4, 100000, {}, {}, {"A", "B", "C", "D", "E"},
       {{"A", 25000}, {"B", 25000}, {"C", 25000}, {"D", 25000}}},
      {"target fixed before the buys; the rest of the cash, then too little", 4, 40000,
       {{"H1", 300}, {"H2", 300}}, {}, {"A", "B", "C"}, {{"A", 25000}, {"B", 15000}}},
      {"today's sell funds and frees the slots first", 2, 10000, {{"H1", 300}}, {"H1"}, {"A", "B"},
       {{"A", 20000}, {"B", 20000}}},
      {"listed twice or held: at most once, never added to", 4, 40000, {{"H1", 100}}, {}, {"H1", "A", "A", "B"},
       {{"A", 12500}, {"B", 12500}}},
      {"opens 0, negative or NaN use no slot", 1, 5000, {}, {}, {"Z0", "ZN", "ZNAN", "A"}, {{"A", 5000}}},
      {"no bar today: skipped", 1, 5000, {}, {}, {"NOBAR", "A"}, {{"A", 5000}}},
      {"cash of exactly 100 buys nothing", 2, 100.0, {}, {}, {"A"}, {}},
      {"cash just above 100 buys", 2, 100.5, {}, {}, {"A"}, {{"A", 50.25}}},
      {"no free slot", 1, 9000, {{"H1", 10}}, {}, {"A"}, {}},
  };
  // H1 and H2 open at 100. Z0, ZN and ZNAN have opens of 0, −3 and NaN. NOBAR has a bar only on
  // kDay2.
  UniverseDfs dfs{{"H1", at_open(100)}, {"H2", at_open(100)}, {"Z0", at_open(0)}, {"ZN", at_open(-3)},
                  {"ZNAN", at_open(kNaN)}, {"NOBAR", table({{kDay2, 50, 50, 50, 50}})}};
  AtrMaps atr;
  // The buyable tickers open at 50 and each carries a one-value ATR array, which a buy needs for
  // its first stop.
  for (const char* s : {"A", "B", "C", "D", "E"}) {
    dfs.set(s, at_open(50));
    atr.set(s, {1.0});
  }
  for (const BuyCase& k : cases) {
    Positions pos;
    for (const auto& [s, shares] : k.holdings) pos.set(s, held(s, shares, 100, 100));
    std::vector<SellOrder> sells;
    for (const auto& s : k.sells) sells.push_back({s, "out"});
    std::vector<std::string> buys = k.buys;
    std::vector<USSectorTrade> trades;
    // Day index 7 marks the positions opened here (entry_idx 7), while held() gives 100.
    double cash = _execute_next_open_orders(kDay1, 7, k.cash, pos, dfs, atr, sells, buys, k.top_k, 3.0, trades);
    // The buy list is emptied whether each name was bought or skipped.
    EXPECT_TRUE(buys.empty()) << k.what;
    double spent = 0;
    std::size_t bought = 0;
    // New positions are matched against `want` in the map's iteration order, each by the money it
    // cost.
    for (const auto& [s, p] : pos) {
      if (p.entry_idx != 7) continue;  // held before
      ASSERT_LT(bought, k.want.size()) << k.what << ": " << s;
      EXPECT_EQ(s, k.want[bought].first) << k.what;
      EXPECT_DOUBLE_EQ(p.shares * p.entry_price, k.want[bought].second) << k.what << ": " << s;
      spent += p.shares * p.entry_price;
      ++bought;
    }
    EXPECT_EQ(bought, k.want.size()) << k.what;
    double sold = 0;
    // Only H1 is ever sold, so each trade adds 100 × H1's shares. In the third case that is 30000.
    for (const auto& t : trades) sold += 100.0 * k.holdings[0].second * (t.symbol == "H1");
    // Cash must equal the start plus the sales minus the spending.
    EXPECT_NEAR(cash, k.cash + sold - spent, 1e-9) << k.what;
  }
}

TEST(UsSectorRotorFills, NewPositionAndItsFirstStop) {
  // A has a bar the day before, so its fill is the second row. The ATR array's second value, 1.5,
  // gives the stop 80 − 3 × 1.5 = 75.5; the 9.0 is not used.
  const UniverseDfs dfs{{"A", table({{kDay1 - std::chrono::days(1), 1, 1, 1, 1}, {kDay1, 80, 82, 79, 81}})},
                        {"B", at_open(50)}};
  const AtrMaps atr{{"A", {9.0, 1.5}}, {"B", {kNaN}}};
  // With a NaN ATR, the first stop falls back to the open less 2 % per unit of multiplier: 50 × (1
  // − 0.02 × 3) = 47.
  for (auto [sym, stop] : {std::pair{"A", 80 - 3 * 1.5}, std::pair{"B", 50 * 0.94}}) {
    Positions pos;
    std::vector<SellOrder> sells;
    std::vector<std::string> buys{sym};
    std::vector<USSectorTrade> trades;
    _execute_next_open_orders(kDay1, 42, 10000, pos, dfs, atr, sells, buys, 1, 3.0, trades);
    const USSectorPortfolioPosition& p = *pos.find(sym);
    const double fill = sym == std::string("A") ? 80 : 50;
    // With top_k 1, the whole 10000 is spent in fractional shares (125 of A, 200 of B). The entry
    // date comes from the bar, and the highest price and last close start at the fill.
    EXPECT_EQ(p, USSectorPortfolioPosition(sym, 10000 / fill, fill, "2024-03-04", 42, fill, stop, fill));
  }
  // ATR of 0 falls back like NaN; a ticker bought without an ATR array is a KeyError.
  Positions pos;
  std::vector<SellOrder> sells;
  std::vector<std::string> buys{"B"};
  std::vector<USSectorTrade> trades;
  // Multiplier 2 with an ATR of 0 gives 50 × (1 − 0.04) = 48.
  _execute_next_open_orders(kDay1, 1, 500, pos, dfs, AtrMaps{{"B", {0.0}}}, sells, buys, 1, 2.0, trades);
  EXPECT_DOUBLE_EQ(pos.find("B")->current_stop, 50 * 0.96);
  pos.clear();
  buys = {"B"};
  EXPECT_THROW(_execute_next_open_orders(kDay1, 1, 500, pos, dfs, AtrMaps{}, sells, buys, 1, 2.0, trades),
               velora::KeyError);
}

// ---- stops ----------------------------------------------------------------------------------

struct StopCase {
  const char* what;
  // The position before the bar: its entry, highest price and stop.
  double entry, highest, stop;
  // Today's bar and the ATR value at its row.
  double high, low, close, atr;
  // Whether the chandelier stop runs, and whether the profit tiers may lift it further.
  bool chandelier, ratchet;
  // The stop expected after the bar, and whether a sell order is expected.
  double want_stop;
  bool exit;
};

TEST(UsSectorRotorStops, ChandelierRatchetAndExit) {
  // The chandelier stop is the new highest price less 3 × ATR and never moves down. A NaN or 0 ATR
  // is replaced by 2 % of the close: close 50 gives ATR 1 and stop 100 − 3 = 97. With the tiers
  // on, a highest price 8 % above entry lifts the stop past the chandelier's 78 to 100.5, and
  // entry 0 takes no tier. The exit is judged against the stop just raised, so a low of 94 on a
  // stop of 94 sells.
  const StopCase cases[] = {
      {"chandelier raises", 95, 95, 90, 100, 98, 99, 2.0, true, true, 94.0, false},
      {"never lowered", 95, 100, 94, 100, 98, 99, 3.0, true, true, 94.0, false},
      {"ATR NaN: 2 % of the close", 95, 95, 80, 100, 98, 100, kNaN, true, true, 94.0, false},
      {"ATR 0: 2 % of the close", 95, 95, 80, 100, 98, 50, 0.0, true, true, 97.0, false},
      {"tier 1 at exactly 8 %", 100, 100, 50, 108, 107, 107, 10.0, true, true, 100.5, false},
      {"tier 2", 100, 100, 50, 116, 115, 115, 10.0, true, true, 108.0, false},
      {"tier 3", 100, 100, 50, 130, 129, 129, 2.0, true, true, 126.0, false},
      {"ratchet off", 100, 100, 50, 130, 129, 129, 2.0, true, false, 124.0, false},
      {"entry 0: no tier", 0, 0, 50, 130, 129, 129, 10.0, true, true, 100.0, false},
      {"NaN high: highest unchanged", 100, 110, 50, kNaN, 108, 109, 1.0, true, false, 107.0, false},
      {"low on the stop exits", 100, 100, 90, 100, 94.0, 99, 2.0, true, false, 94.0, true},
      {"low a cent above stays", 100, 100, 90, 100, 94.01, 99, 2.0, true, false, 94.0, false},
      {"NaN low stays", 100, 100, 90, 100, kNaN, 99, 2.0, true, false, 94.0, false},
      {"chandelier off: nothing moves, no exit", 100, 100, 90, 200, 10, 150, 2.0, false, true, 90.0, false},
  };
  for (const StopCase& k : cases) {
    Positions pos{{"X", USSectorPortfolioPosition("X", 2.0, k.entry, "2024-01-02", 3, k.highest, k.stop, 77)}};
    const UniverseDfs dfs{{"X", table({{kDay1, 1, k.high, k.low, k.close}})}};
    std::vector<SellOrder> sells;
    // Returns the positions' value at the day's close, here 2 × close.
    const double val = _update_positions_and_stops(kDay1, pos, dfs, AtrMaps{{"X", {k.atr}}}, 3.0, k.chandelier,
                                                   k.ratchet, sells);
    const USSectorPortfolioPosition& p = *pos.find("X");
    EXPECT_DOUBLE_EQ(p.current_stop, k.want_stop) << k.what;
    EXPECT_EQ(sells.size(), k.exit ? 1u : 0u) << k.what;
    EXPECT_EQ(p.last_close, k.close) << k.what;
    EXPECT_EQ(val, 2.0 * k.close) << k.what;
    // The highest price follows the day's high even with the chandelier off, and a NaN high leaves
    // it unchanged.
    const double want_high = std::isnan(k.high) ? k.highest : std::max(k.highest, k.high);
    EXPECT_EQ(p.highest_price, want_high) << k.what;
  }
}

TEST(UsSectorRotorStops, ReasonValuationAndUnusableCloses) {
  // No positions: nothing.
  Positions none;
  std::vector<SellOrder> sells;
  // With no positions, the value is 0 and no order is made.
  EXPECT_EQ(_update_positions_and_stops(kDay1, none, UniverseDfs{}, AtrMaps{}, 3.0, true, true, sells), 0.0);
  EXPECT_TRUE(sells.empty());

  // The stop's digits, a ticker without a bar today, and closes that are no price.
  const UniverseDfs dfs{{"S", table({{kDay1, 1, 413, 412, 412.7}})},
                        {"GONE", table({{kDay2, 1, 5, 5, 5}})},
                        {"NAN", table({{kDay1, 1, 30, 29, kNaN}})},
                        {"ZERO", table({{kDay1, 1, 30, 29, 0.0}})}};
  Positions pos{{"S", USSectorPortfolioPosition("S", 1, 500, "d", 0, 413, 412.5, 400)},
                {"GONE", USSectorPortfolioPosition("GONE", 3, 8, "d", 0, 9, 1, 7.5)},
                {"NAN", USSectorPortfolioPosition("NAN", 10, 20, "d", 0, 30, 1, 28)},
                {"ZERO", USSectorPortfolioPosition("ZERO", 10, 20, "d", 0, 30, 1, 27)}};
  const Positions before = pos;
  const AtrMaps atr{{"S", {100.0}}, {"NAN", {1.0}}, {"ZERO", {1.0}}};
  const double val = _update_positions_and_stops(kDay1, pos, dfs, atr, 3.0, true, false, sells);
  // For S, the chandelier 413 − 3 × 100 = 113 stays below the stop of 412.5, and the low of 412
  // breaks that stop. The reason text carries the stop with two decimals.
  EXPECT_EQ(sells, (std::vector<SellOrder>{{"S", "跌破动态吊灯风控线=412.50"}}));
  // A ticker without a bar today is left exactly as it was.
  EXPECT_EQ(*pos.find("GONE"), *before.find("GONE"));
  // NaN and 0 closes do not replace the last close.
  EXPECT_EQ(pos.find("NAN")->last_close, 28);
  EXPECT_EQ(pos.find("ZERO")->last_close, 27);
  // Each position is valued at its last usable close: 412.7 + 22.5 + 280 + 270 = 985.2.
  EXPECT_EQ(val, 412.7 + 3 * 7.5 + 10 * 28 + 10 * 27);
  EXPECT_TRUE(std::isfinite(val));

  // A bar without an ATR array, with the chandelier on, is a KeyError.
  Positions lone{{"S", USSectorPortfolioPosition("S", 1, 500, "d", 0, 413, 412.5, 400)}};
  // The same S bar with the chandelier on and no ATR arrays throws instead of skipping.
  EXPECT_THROW(_update_positions_and_stops(kDay1, lone, dfs, AtrMaps{}, 3.0, true, false, sells), velora::KeyError);
}

TEST(UsSectorRotorStops, BoughtAtTheOpenAndStoppedTheSameBar) {
  // Bought at 100 with 1000 cash, that is 10 shares. The first stop of 100 − 3 × 2 = 94 is raised
  // by the day's high of 101 to 95, which the low of 93.9 breaks on the same bar.
  const UniverseDfs dfs{{"A", table({{kDay1, 100, 101, 93.9, 95}, {kDay2, 96, 97, 95, 96}})}};
  const AtrMaps atr{{"A", {2.0, 2.0}}};
  Positions pos;
  std::vector<SellOrder> sells;
  std::vector<std::string> buys{"A"};
  std::vector<USSectorTrade> trades;
  double cash = _execute_next_open_orders(kDay1, 0, 1000, pos, dfs, atr, sells, buys, 1, 3.0, trades);
  _update_positions_and_stops(kDay1, pos, dfs, atr, 3.0, true, true, sells);
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0].reason, "跌破动态吊灯风控线=95.00");  // 101 - 3 x 2
  // The order fills on kDay2 at 96: 10 × 96 = 960, held one day, (96 / 100 − 1) × 100 = −4.
  cash = _execute_next_open_orders(kDay2, 1, cash, pos, dfs, atr, sells, buys, 1, 3.0, trades);
  EXPECT_EQ(cash, 1000.0 / 100 * 96);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].holding_days, 1);
  EXPECT_EQ(trades[0].return_pct, -4.0);
}

}  // namespace

}  // namespace us_sector_rotor_orders_test
