// A small host: loads the bundled sample data (or a data folder given as the first
// argument) through qfeed and prints, section by section, what the library says about it.
//
//   velora_host [DATA_DIR]
//
// Each section is one function over the shared Context; a module adds its own section to
// kSections below.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qfeed/central_hub.hpp"
#include "qfeed/markets.hpp"
#include "qfeed/qfeed.hpp"
#include "velora/_basis.hpp"
#include "velora/adaptrend.hpp"
#include "velora/cn_reversion.hpp"
#include "velora/core/error.hpp"
#include "velora/core/named_args.hpp"
#include "velora/core/resample.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/core/yaml.hpp"
#include "velora/etf_profile.hpp"
#include "velora/grid.hpp"
#include "velora/grid_counsel.hpp"
#include "velora/grid_tuning.hpp"
#include "velora/mood_thermometer.hpp"
#include "velora/oversold_basing.hpp"
#include "velora/portfolio_grid_counsel.hpp"
#include "velora/sector_rotor.hpp"
#include "velora/signal_engines_core.hpp"
#include "velora/signal_engines_simulation.hpp"
#include "velora/tactical_setups.hpp"
#include "velora/timeframes.hpp"
#include "velora/us_mood.hpp"
#include "velora/us_playbook.hpp"
#include "velora/us_regime.hpp"
#include "velora/us_regime_router.hpp"
#include "velora/us_sector_rotor.hpp"
#include "velora/us_reversion_pair.hpp"
#include "velora/us_weekly_playbook.hpp"
#include "velora/vezo_feed.hpp"
#include "velora/vezo_gauge.hpp"
#include "velora/vezo_micro.hpp"
#include "velora/weekly_tide.hpp"
#include "velora/radar_selectors/anomaly.hpp"
#include "velora/radar_selectors/radar_selectors.hpp"
#include "velora/setup_radar.hpp"
#include "velora/us_setup_radar.hpp"
#include "velora/qdii_premium.hpp"
#include "velora/setup_lifecycle.hpp"
#include "velora/radar_digest.hpp"
#include "velora/radar_eventstudy.hpp"

namespace {

// A plain text table: columns padded to their widest cell, numbers right-aligned.
class TextTable {
 public:
  // Columns without an alignment flag default to left-aligned; resize also drops surplus flags, so
  // right_ holds exactly one flag per header column.
  explicit TextTable(std::vector<std::string> header, std::vector<bool> right_aligned = {})
      : header_(std::move(header)), right_(std::move(right_aligned)) {
    right_.resize(header_.size(), false);
  }
  // Rows are padded with empty cells or cut to the header's width, so print can index every cell
  // by column; a short error row such as {symbol, "-", message} leaves its remaining columns
  // blank.
  void add(std::vector<std::string> row) {
    row.resize(header_.size());
    rows_.push_back(std::move(row));
  }
  // Two passes: first each column's width becomes the longest of its header and all its cells,
  // then every line is padded to those widths. Rows added after a print only show up in a later
  // print.
  void print() const {
    std::vector<std::size_t> width(header_.size());
    for (std::size_t c = 0; c < header_.size(); ++c) {
      width[c] = header_[c].size();
      for (const auto& r : rows_) width[c] = std::max(width[c], r[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        // The pad never goes negative because width[c] is at least every cell's size; with width
        // 6, "yes" gets three spaces, giving "   yes" when right-aligned and "yes   " otherwise.
        const std::string pad(width[c] - cells[c].size(), ' ');
        out += right_[c] ? pad + cells[c] : cells[c] + pad;
        // Columns are separated by two spaces, with none after the last cell.
        if (c + 1 < cells.size()) out += "  ";
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      // The text is passed as an argument to "%s", so a cell holding a percent sign prints
      // literally.
      std::printf("%s\n", out.c_str());
    };
    line(header_);
    for (const auto& r : rows_) line(r);
  }

 private:
  std::vector<std::string> header_;
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// Formats v with exactly `decimals` digits after the point, rounding as printf does:
// fixed(3.14159, 2) gives "3.14" and fixed(0.0, 2) gives "0.00".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// What every section may use: the symbols to report on, in display order.
struct Context {
  // Index symbols come first, then the codes of each profile in turn; a code listed by two
  // profiles appears twice, which is why some sections skip codes they have already pooled.
  std::vector<std::string> symbols;
  // Set by main after build_context returns, so build_context itself cannot read it.
  std::filesystem::path data_dir;  // the folder qfeed reads
};

// The market indices the data folder holds bars for, then the codes of each universe the hub serves.
Context build_context() {
  // Every later section loops over ctx.symbols, so the order built here is the row order of their
  // tables.
  Context ctx;
  // Each index is probed by loading its bars; it joins the list only when the optional holds a
  // table.
  for (auto m : qfeed::markets::kMarketIndexMembers) {
    const std::string symbol = qfeed::markets::index_symbol(m);
    try {
      if (qfeed::get_any_ohlc(symbol)) ctx.symbols.push_back(symbol);
    } catch (const qfeed::QFeedFetchError&) {
      // An index the folder has no bars for is left out of every section.
    }
  }
  // Each listed profile names a category, and that category's YAML document is fetched and parsed
  // to collect its codes.
  for (const auto& entry : qfeed::central_hub::list_etf_profiles()) {
    const std::string category = entry.at("category").get<std::string>();
    const velora::Value doc = velora::yaml::load(qfeed::central_hub::fetch_etf_profile(category));
    // A document that is not an object with an "etf" array is skipped whole; inside the array,
    // non-string entries are skipped one by one.
    if (!doc.is_object() || !doc.contains("etf") || !doc.at("etf").is_array()) continue;
    for (const auto& code : doc.at("etf")) {
      if (code.is_string()) ctx.symbols.push_back(code.get<std::string>());
    }
  }
  return ctx;
}

void section_bars(const Context& ctx) {
  // Row counts and the last close are right-aligned; symbol and dates stay left.
  TextTable table({"symbol", "rows", "first", "last", "last close"}, {false, true, false, false, true});
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      // An empty optional and a fetch error are reported differently: the first gives a row of
      // zero rows, the second a row marked "no data".
      if (!df) {
        table.add({symbol, "0", "-", "-", "-"});
        continue;
      }
      const auto& dates = df->index().timestamps();
      // The row shows the canonical symbol text, the first and last index dates and the final
      // close to three decimals.
      table.add({qfeed::normalize_symbol(symbol).text(), std::to_string(df->rows()),
                 velora::time::format_date(dates.front()), velora::time::format_date(dates.back()),
                 fixed(df->values("close").back(), 3)});
    } catch (const qfeed::QFeedFetchError&) {
      table.add({symbol, "-", "-", "-", "no data"});
    }
  }
  table.print();
}

// Weekly trend quality of each symbol: score, trend state and rating.
void section_weekly_tide(const Context& ctx) {
  // The score column is right-aligned; state and rating are text.
  TextTable table({"symbol", "score", "state", "rating"}, {false, true, false, false});
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) {
        table.add({symbol, "-", "-", "no data"});
        continue;
      }
      // The evaluation receives the symbol as listed in ctx, while the row shows its canonical
      // form.
      velora::weekly_tide::EvaluateOptions options;
      options.symbol = symbol;
      const velora::Value r = velora::weekly_tide::evaluate_weekly_tide(*df, options);
      // The score is read as an integer and printed without decimals.
      table.add({qfeed::normalize_symbol(symbol).text(), std::to_string(r.at("weekly_tide_score").get<int>()),
                 r.at("trend_state").get<std::string>(), r.at("rating").get<std::string>()});
    } catch (const qfeed::QFeedFetchError&) {
      table.add({symbol, "-", "-", "no data"});
    } catch (const velora::Error& e) {
      // A library error fills the rating column with its message so the other symbols still get
      // their rows.
      table.add({symbol, "-", "-", e.what()});
    }
  }
  table.print();
}

// The bar frequency each table is read as, and the strategy profile of A-share codes.
void section_timeframe_profile(const Context& ctx) {
  // All three columns are left-aligned text.
  TextTable table({"symbol", "timeframe", "asset class"});
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // US symbols have no etf_profile entry looked up, so their asset class shows "-"; any other
      // market is looked up by its bare code.
      const std::string asset_class =
          canonical.market == qfeed::Market::US
              ? "-"
              : velora::etf_profile::get_etf_profile(canonical.code).at("asset_class").get<std::string>();
      // The frequency comes from inspecting the table itself; the asset class is still looked up
      // and shown when no table loaded.
      table.add({canonical.text(), df ? velora::timeframes::get_timeframe_config(*df).freq : "-", asset_class});
    } catch (const qfeed::QFeedError& e) {
      // The broader QFeedError is caught here, so normalisation or profile lookup failures also
      // end as a row, with the message in the asset class column.
      table.add({symbol, "-", e.what()});
    }
  }
  table.print();
}

// Side state of each symbol's last bar and its Chinese label.
void section_side_state(const Context& ctx) {
  // The label column is whatever get_state_label_cn returns for the state string.
  TextTable table({"symbol", "side state", "label"});
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      // Without a table the state is the string "UNKNOWN", which still goes through the label
      // lookup below.
      const std::string state =
          df ? velora::_basis::detect_side_state(*df).at("state").get<std::string>() : std::string("UNKNOWN");
      // The canonical symbol is shown, the raw one only in error rows.
      table.add({qfeed::normalize_symbol(symbol).text(), state, velora::_basis::get_state_label_cn(state)});
    } catch (const qfeed::QFeedFetchError&) {
      table.add({symbol, "-", "no data"});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", e.what()});
    }
  }
  table.print();
}

// The folder a section writes into: the one the environment variable names (created), else a
// fresh temporary folder.
std::filesystem::path output_folder(const char* variable, const char* prefix) {
  namespace fs = std::filesystem;
  // An unset variable and one set to the empty string both fall through to a temporary folder.
  if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') {
    // Creates any missing parents and succeeds when the folder already exists.
    fs::create_directories(named);
    return named;
  }
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer that
  // std::string::data() gives.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // This runtime_error is not a velora::Error, so the calling section's handlers let it pass and
  // main's std::exception handler ends the whole run.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}
// Adaptive trend regime and action of each symbol's last bar, and the system's chart of the
// first symbol written as a PNG into $VELORA_CHART_DIR (or a new temporary folder).
void section_adaptrend(const Context& ctx) {
  // Only the score column is right-aligned; it shows the trend score to one decimal.
  TextTable table({"symbol", "regime", "action", "score"}, {false, false, false, true});
  // Only the first symbol that has bars and evaluates without error gets a chart.
  bool charted = false;
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      const std::string code = qfeed::normalize_symbol(symbol).text();
      // The no-data row uses the canonical code since normalisation already succeeded.
      if (!df) {
        table.add({code, "-", "-", "no data"});
        continue;
      }
      const auto r = velora::adaptrend::evaluate_adaptrend_strategy(*df, {.symbol = code});
      // Regime and action are enums printed through their to_string functions.
      table.add({code, std::string(velora::adaptrend::to_string(r.regime)),
                 std::string(velora::adaptrend::to_string(r.action)), fixed(r.trend_score, 1)});
      if (!charted) {
        // The flag is set before the folder is made and the plot drawn, so a failure there is
        // reported once and no later symbol tries again.
        charted = true;
        namespace fs = std::filesystem;
        // Asked for only once, so a single folder is created at most per run.
        const fs::path dir = output_folder("VELORA_CHART_DIR", "velora-chart");
        // Only letters, digits, dots and dashes reach the file name.
        std::string name = "adaptrend_";
        // Any other character becomes an underscore: a code "A/B" gives the name "adaptrend_A_B".
        for (char c : code) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
        // The chart lands as <dir>/adaptrend_<code>.png; an existing file of that name is the one
        // the plot call receives as save_path.
        const fs::path path = dir / (name + ".png");
        // The indicators run over the whole history (no warm-up in view); the last year is drawn.
        velora::adaptrend::plot_adaptrend_system(*df, {.symbol = code, .save_path = path.string(), .last_bars = 250});
        // path.c_str() is a char string on POSIX, the same platform mkdtemp needs.
        std::printf("chart of %s: %s\n", code.c_str(), path.c_str());
      }
    } catch (const qfeed::QFeedFetchError&) {
      table.add({symbol, "-", "-", "no data"});
    } catch (const velora::Error& e) {
      // Errors of the evaluation or the plot both land in this symbol's score column.
      table.add({symbol, "-", "-", e.what()});
    }
  }
  table.print();
}

// The signal of the last bar of each A-share ETF from engines 1 and 3 through the dispatcher
// and from engine 2 called directly (no selector reaches it), with 510300's bars as the
// benchmark: buy, sell, tier, state (engine 3: regime and action) and stop.
void section_signals(const Context& ctx) {
  namespace se = velora::signal_engines;
  // Only the stop column is right-aligned; it shows four decimals.
  TextTable table({"symbol", "engine", "buy", "sell", "tier", "state", "stop"},
                  {false, false, false, false, false, false, true});
  // One options object serves every symbol and both dispatched engines; it carries only market_df
  // when 510300 loads and is empty otherwise.
  velora::NamedArgs options;
  try {
    // The benchmark table is moved into a shared const Frame, so every engine call reads the same
    // copy.
    if (auto market = qfeed::get_any_ohlc("510300"))
      options.set_table("market_df", std::make_shared<const velora::Frame>(std::move(*market)));
  } catch (const qfeed::QFeedFetchError&) {
    // Without 510300 the engines run without a benchmark.
  }
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol sym = qfeed::normalize_symbol(symbol);
      // A fund code here is a Shanghai code starting with 5 or a Shenzhen code starting with 15;
      // rfind(prefix, 0) == 0 is a prefix test.
      const bool a_share_etf = (sym.market == qfeed::Market::SH && (sym.code[0] == '5')) ||
                               (sym.market == qfeed::Market::SZ && sym.code.rfind("15", 0) == 0);
      // Every other symbol, including indices and US tickers, gets no row at all.
      if (!a_share_etf) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      // Engines 1 and 3 are selected by name through the dispatcher, one row each.
      for (const char* engine : {"engine1", "engine3"}) {
        const se::StrategySignalEvent ev = se::get_strategy_signal(engine, *df, sym.code, options);
        // The state is empty when the event has none; a present action is appended, giving "STATE
        // / ACTION".
        std::string state = ev.state().value_or("");
        if (const velora::Value* action = ev.find("action")) state += " / " + action->get<std::string>();
        table.add({sym.text(), engine, ev.buy_signal() ? "yes" : "-", ev.sell_signal() ? "yes" : "-",
                   ev.signal_tier().value_or("-"), state, fixed(ev.stop_loss(), 4)});
      }
      // A per-symbol copy: symbol and asset type are added to it, so the shared options stay as
      // they were for the next fund.
      velora::NamedArgs reversal = options;
      reversal.set("symbol", sym.code).set("asset_type", "etf");
      // Engine 2 returns its own signal type, read through the same buy, sell, tier, state and
      // stop accessors.
      const se::ExtremeReversalSignal ev = se::get_extreme_reversal_signal(*df, reversal);
      table.add({sym.text(), "engine2", ev.buy_signal() ? "yes" : "-", ev.sell_signal() ? "yes" : "-",
                 ev.signal_tier().value_or("-"), ev.state().value_or(""), fixed(ev.stop_loss(), 4)});
    } catch (const qfeed::QFeedFetchError&) {
      // The message column here is "state", the sixth of seven.
      table.add({symbol, "-", "-", "-", "-", "no data", "-"});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", "-", "-", e.what(), "-"});
    }
  }
  table.print();
}

// Today's US macro regime (SPY with SHY as cash), then a regime router driven day by day
// over SPY's history with the default defensive pool, and its allocation of the US symbols.
void section_us_regime(const Context& ctx) {
  namespace ur = velora::us_regime;
  namespace rr = velora::us_regime_router;
  // One try covers the whole section: any feed or library error prints a single line and skips the
  // rest of it.
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    // SHY is optional; without it the snapshot is computed from SPY alone through a null pointer.
    const ur::USRegimeSnapshot s = ur::get_latest_us_regime_snapshot(*spy, shy ? &*shy : nullptr);
    // The suggested equity ratio is a fraction and is printed as a whole percentage, 0.6 giving
    // 60%.
    std::printf("%s  %s  SPY %.2f  SMA200 %.2f  momentum %.4f vs cash %.4f  risk score %.2f  equity %.0f%%  heat %.1f %s\n",
                s.date.c_str(), std::string(ur::to_string(s.regime)).c_str(), s.spy_close, s.sma200, s.momentum_10m,
                s.cash_momentum_10m, s.risk_score, s.suggested_equity_ratio * 100.0, s.macro_temperature,
                s.heat_zone.c_str());

    // A default-constructed router supplies the defensive symbols, benchmark symbol and cash
    // equivalent used below.
    rr::USRegimeRouter router;
    rr::DefensiveTables full;
    // Defensive tables keep only the close column; a symbol without bars stays out of the pool.
    for (const auto& sym : router.defensive_symbols)
      if (auto df = qfeed::get_any_ohlc(sym))
        full.emplace(sym, std::make_shared<const velora::Frame>(df->select({"close"})));
    // The router is given only high, low and close of SPY.
    const velora::Frame bench = spy->select({"high", "low", "close"});
    rr::MacroStateResult last;
    // Replays day by day: for n from 1 to the row count the router sees SPY's first n rows and
    // each defensive table cut to the last of those dates, so no later bar is visible; each step
    // copies its tables, so the work grows with the square of the history.
    for (std::size_t n = 1; n <= bench.rows(); ++n) {
      const velora::Frame day = bench.head(n);
      rr::DefensiveTables pool;
      for (const auto& [sym, df] : full)
        pool.emplace(sym, std::make_shared<const velora::Frame>(df->asof(day.index().timestamps().back())));
      // Every day's call goes to the same router object and only the final day's result is kept.
      last = router.evaluate_macro_regime(day, pool);
    }
    // With no SPY rows the loop never runs and `last` stays default-constructed.
    std::printf("router: %s - %s\n", std::string(rr::to_string(last.regime)).c_str(), last.reason.c_str());

    TextTable table({"symbol", "role", "weight"}, {false, false, true});
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market != qfeed::Market::US) continue;
      const std::string& code = canonical.code;
      // Membership in the router's defensive list decides the "defensive pool" role.
      const bool pooled = std::find(router.defensive_symbols.begin(), router.defensive_symbols.end(), code) !=
                          router.defensive_symbols.end();
      // The benchmark role wins over pool membership when a code is both.
      const std::string role = code == router.benchmark_symbol ? "benchmark" : pooled ? "defensive pool" : "-";
      const auto w = last.target_weights.find(code);
      // In RISK_ON the router names no targets: the caller keeps its own offensive allocation.
      const std::string weight = last.regime == rr::MacroRegime::RISK_ON ? "own allocation"
                                 : w != last.target_weights.end()        ? fixed(w->second, 2)
                                                                         : fixed(0.0, 2);
      // A US symbol the router gives no weight to shows 0.00 outside RISK_ON.
      table.add({canonical.text(), role, weight});
    }
    // A target outside the sample (the cash equivalent) gets its own row.
    // Named members, not a structured binding: clang before 16 refuses to capture one.
    for (const auto& target : last.target_weights) {
      // Targets are matched against the bare codes of the sample's symbols, so only codes absent
      // from the sample get an extra row here.
      const std::string& code = target.first;
      if (std::none_of(ctx.symbols.begin(), ctx.symbols.end(),
                       [&](const std::string& s) { return qfeed::normalize_symbol(s).code == code; }))
        table.add({code, code == router.cash_equivalent ? "cash equivalent" : "-", fixed(target.second, 2)});
    }
    table.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// A rotation's metrics, best composite momentum first, with the day they describe.
template <class Metrics>
void print_rotation(const char* title, const char* members, Metrics metrics, std::size_t pool_size) {
  // metrics is taken by value, so sorting leaves the caller's result alone; stable_sort keeps the
  // library's order among equal composite momentum.
  std::stable_sort(metrics.begin(), metrics.end(), [](const auto& a, const auto& b) {
    return a.second.composite_momentum > b.second.composite_momentum;
  });
  // The date comes from the best entry after sorting; an empty result prints "-" and "0 of N".
  std::printf("%s on %s (%zu of %zu %s current)\n", title,
              metrics.empty() ? "-" : metrics.front().second.date.c_str(), metrics.size(), pool_size, members);
  // The three numeric columns are right-aligned.
  TextTable rot({"symbol", "composite %", "RS pct", "RS slope", "quadrant", "abs. momentum"},
                {false, true, true, true, false, false});
  for (const auto& [code, m] : metrics)
    rot.add({code, fixed(m.composite_momentum, 2), fixed(m.rs_percentile, 1), fixed(m.rs_slope, 3),
             std::string(m.quadrant.value()), m.is_absolute_momentum_pos ? "yes" : "no"});
  // Printed after the header line, so the header is the only output when no symbol is current.
  rot.print();
}

// The weekly super-trend of a few US ETFs on Friday-labelled weekly bars, gated by the
// daily macro series of SPY (SHY as cash); then the weekly rotation of the sample's sector
// and asset ETFs against SPY, best composite momentum first.
void section_us_weekly(const Context& ctx) {
  namespace uw = velora::us_weekly_playbook;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    // The macro series is computed once from daily SPY (and SHY when present) and shared by all
    // four runs.
    const auto macro =
        std::make_shared<const velora::Frame>(velora::us_regime::compute_us_regime_series(*spy, shy ? &*shy : nullptr));
    TextTable runs({"symbol", "trades", "win rate %", "total return %", "CAGR %", "Sharpe", "max drawdown %"},
                   {false, true, true, true, true, true, true});
    // A symbol of this fixed list without bars is skipped without a row.
    for (const char* symbol : {"SPY", "QQQ", "IWM", "XLK"}) {
      const auto daily = qfeed::get_any_ohlc(symbol);
      if (!daily) continue;
      // "W-FRI" weeks end on Friday, so each weekly bar carries a Friday label.
      const velora::Frame weekly = velora::resample_ohlcv(*daily, "W-FRI");
      const auto r = uw::run_us_weekly_super_trend_strategy(weekly, {.symbol = symbol, .macro_series = macro});
      runs.add({symbol, std::to_string(r.total_trades), fixed(r.win_rate, 2), fixed(r.total_return_pct, 2),
                fixed(r.cagr, 2), fixed(r.sharpe_ratio, 2), fixed(r.max_drawdown_pct, 2)});
    }
    runs.print();

    // The pool: every US symbol of the sample but the benchmark and cash. The files end on
    // different days: the benchmark is cut to the last day cash has, and the rotation skips
    // the symbols more than two weeks behind it.
    std::vector<std::pair<std::string, velora::Frame>> daily;
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // SPY and SHY are left out because they are the benchmark and the cash table.
      if (canonical.market != qfeed::Market::US || canonical.code == "SPY" || canonical.code == "SHY") continue;
      // The daily table is copied into the list; empty tables are skipped.
      if (auto df = qfeed::get_any_ohlc(canonical.code); df && df->rows() > 0) daily.emplace_back(canonical.code, *df);
    }
    // For example, with SPY ending on a Friday and SHY on the Wednesday before, end becomes that
    // Wednesday and every table is cut there before resampling.
    velora::Timestamp end = spy->index().timestamps().back();
    if (shy && shy->rows() > 0) end = std::min(end, shy->index().timestamps().back());
    const velora::Frame bench = velora::resample_ohlcv(spy->asof(end), "W-FRI");
    // With no SHY the cash Frame stays empty and the rotation gets a null pointer instead.
    const velora::Frame cash = shy ? velora::resample_ohlcv(shy->asof(end), "W-FRI") : velora::Frame();
    uw::RotationPool pool;
    for (const auto& [code, df] : daily)
      pool.emplace_back(code, std::make_shared<const velora::Frame>(velora::resample_ohlcv(df.asof(end), "W-FRI")));
    // pool.size() is the total the "of" count refers to.
    print_rotation("rotation", "symbols", uw::compute_us_weekly_rotation_metrics(pool, bench, shy ? &cash : nullptr),
                   pool.size());
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// The routed signal of day T of every US symbol of the sample (SPY up to the same day as the
// market), then the daily rotation of the sector pool against SPY with SHY as cash, best
// composite momentum first.
void section_us_signals(const Context& ctx) {
  namespace up = velora::us_playbook;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    // Only the stop column is right-aligned; it shows two decimals.
    TextTable table({"symbol", "class", "date", "signal", "tier", "stop", "state", "reason"},
                    {false, false, false, false, false, true, false, false});
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market != qfeed::Market::US) continue;
      // A symbol outside the routing map shows "-" as its class but is still signalled.
      const std::string* category = up::DEFAULT_US_ROUTING_MAP.find(canonical.code);
      try {
        const auto df = qfeed::get_any_ohlc(canonical.code);
        // Symbols with no table or no rows are skipped without a row.
        if (!df || df->rows() == 0) continue;
        velora::NamedArgs options;
        // SPY is cut to this symbol's own last date, so the signal of day T never sees a later
        // market bar.
        options.set_table("market_df", std::make_shared<const velora::Frame>(spy->asof(df->index().timestamps().back())));
        const auto ev = up::generate_routed_us_playbook_signal(*df, canonical.code, nullptr, nullptr, options);
        // Buy takes precedence when both flags are set.
        const std::string signal = ev.buy_signal() ? "buy" : ev.sell_signal() ? "sell" : "-";
        table.add({canonical.text(), category ? *category : "-", ev.date().value_or(""), signal,
                   ev.signal_tier().value_or("-"), fixed(ev.stop_loss(), 2), ev.state().value_or(""),
                   ev.reason().value_or("")});
      } catch (const velora::Error& e) {
        // The message goes to the reason column and the row keeps the class.
        table.add({canonical.text(), category ? *category : "-", "-", "-", "-", "-", "-", e.what()});
      }
    }
    table.print();

    // The sector pool: the sample's XL* funds. The files end on different days: SPY is cut to
    // the pool's last day (SHY, ending earlier, is carried forward) and the rotation leaves out
    // the funds more than ten days behind it.
    const auto shy = qfeed::get_any_ohlc("SHY");
    up::RotationPool pool;
    // A default timestamp is the starting point for the maximum; with an empty pool it stays so
    // and is not used, because the benchmark falls back to all of SPY.
    velora::Timestamp end{};
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // Only US codes starting with "XL" join the sector pool.
      if (canonical.market != qfeed::Market::US || canonical.code.rfind("XL", 0) != 0) continue;
      if (auto df = qfeed::get_any_ohlc(canonical.code); df && df->rows() > 0) {
        end = std::max(end, df->index().timestamps().back());
        // The table is moved into the pool, as it is not used afterwards.
        pool.emplace_back(canonical.code, std::make_shared<const velora::Frame>(std::move(*df)));
      }
    }
    const velora::Frame bench = pool.empty() ? *spy : spy->asof(end);
    // SHY is passed whole, not cut to end.
    print_rotation("daily rotation", "sector funds", up::compute_us_rotation_metrics(pool, bench, shy ? &*shy : nullptr),
                   pool.size());
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// The routed backtest of every US symbol of the sample with SPY's macro series (SHY as
// cash), SPY's weekly backtest through the unified entry, and the monthly top-3
// dual-momentum portfolio of the sector pool against SPY with SHY as the cash hurdle.
void section_us_backtests(const Context& ctx) {
  namespace up = velora::us_playbook;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    const auto macro =
        std::make_shared<const velora::Frame>(velora::us_regime::compute_us_regime_series(*spy, shy ? &*shy : nullptr));
    // Every column but symbol and class is right-aligned.
    TextTable runs({"symbol", "class", "trades", "total return %", "CAGR %", "Sharpe", "max drawdown %",
                    "buy-and-hold %", "excess %"},
                   {false, false, true, true, true, true, true, true, true});
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market != qfeed::Market::US) continue;
      const std::string* category = up::DEFAULT_US_ROUTING_MAP.find(canonical.code);
      try {
        const auto df = qfeed::get_any_ohlc(canonical.code);
        if (!df || df->rows() == 0) continue;
        // Each symbol's routed backtest receives the shared macro series and its code.
        const auto r = up::run_us_routed_backtest(*df, {.symbol = canonical.code, .macro_series = macro});
        runs.add({canonical.text(), category ? *category : "unlisted", std::to_string(r.total_trades),
                  fixed(r.total_return_pct, 2), fixed(r.cagr, 2), fixed(r.sharpe_ratio, 2),
                  fixed(r.max_drawdown_pct, 2), fixed(r.bh_return_pct, 2), fixed(r.excess_return_pct, 2)});
      } catch (const velora::Error& e) {
        // An error row fills only three cells: the message lands in the trades column and the rest
        // stay blank.
        runs.add({canonical.text(), category ? *category : "-", e.what()});
      }
    }
    runs.print();

    // With timeframe "W" the weekly alternative is expected; std::get throws
    // std::bad_variant_access otherwise, and that exception reaches main, not this section's
    // handlers.
    const auto weekly = up::run_us_playbook(*spy, {.symbol = "SPY", .macro_series = macro, .timeframe = "W"});
    const auto& w = std::get<velora::us_weekly_playbook::USWeeklyTideBacktestResult>(weekly);
    // total_trades is cast to long long to match %lld.
    std::printf("SPY weekly: %lld trades, total return %s %%, CAGR %s %%, Sharpe %s, max drawdown %s %%\n",
                static_cast<long long>(w.total_trades), fixed(w.total_return_pct, 2).c_str(), fixed(w.cagr, 2).c_str(),
                fixed(w.sharpe_ratio, 2).c_str(), fixed(w.max_drawdown_pct, 2).c_str());

    // The sector pool: the sample's XL* funds; SPY is cut to the pool's last day so that the
    // calendar does not run past the funds' data.
    up::RotationPool pool;
    // As in the signals section, end is the latest last date among the XL funds.
    velora::Timestamp end{};
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market != qfeed::Market::US || canonical.code.rfind("XL", 0) != 0) continue;
      if (auto df = qfeed::get_any_ohlc(canonical.code); df && df->rows() > 0) {
        end = std::max(end, df->index().timestamps().back());
        pool.emplace_back(canonical.code, std::make_shared<const velora::Frame>(std::move(*df)));
      }
    }
    // SPY is used whole when the pool is empty.
    const velora::Frame bench = pool.empty() ? *spy : spy->asof(end);
    // A null pointer means no cash table for the portfolio.
    const std::shared_ptr<const velora::Frame> cash = shy ? std::make_shared<const velora::Frame>(*shy) : nullptr;
    const auto p = up::run_us_dual_momentum_portfolio_backtest(pool, bench, {.cash_df = cash});
    std::string last = "-";
    // The last rebalance is summarised as "DATE: XLK XLE"; with no selected symbol it reads "DATE:
    // cash", and with no rebalance at all "-".
    if (!p.rebalance_history.empty()) {
      const auto& e = p.rebalance_history.back();
      last = e.execution_date + ":";
      for (const auto& s : e.selected_symbols) last += " " + s;
      if (e.selected_symbols.empty()) last += " cash";
    }
    // %zu takes pool.size(); top_k and total_rebalances are cast to long long for %lld.
    std::printf("sector portfolio (%zu funds, monthly, top %lld): total return %s %%, CAGR %s %%, Sharpe %s, "
                "max drawdown %s %%, %lld rebalances, last %s\n",
                pool.size(), static_cast<long long>(p.top_k), fixed(p.total_return_pct, 2).c_str(),
                fixed(p.cagr, 2).c_str(), fixed(p.sharpe_ratio, 2).c_str(), fixed(p.max_drawdown_pct, 2).c_str(),
                static_cast<long long>(p.total_rebalances), last.c_str());
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// Grid plan of each symbol on its daily bars with its market's default profile: the state,
// the risk flag of a refusal and the grid bounds.
void section_grid_plan(const Context& ctx) {
  // Lower, upper and close are right-aligned.
  TextTable table({"symbol", "profile", "state", "flag", "lower", "upper", "close"},
                  {false, false, false, false, true, true, true});
  // Non-numeric values, such as a null bound, print "-" rather than failing a conversion.
  auto num = [](const velora::Value& v) { return v.is_number() ? fixed(v.get<double>(), 3) : std::string("-"); };
  for (const auto& symbol : ctx.symbols) {
    try {
      const auto df = qfeed::get_any_ohlc(symbol);
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // US symbols use the US_ETF defaults, every other market CN_ETF.
      const char* profile = canonical.market == qfeed::Market::US ? "US_ETF" : "CN_ETF";
      if (!df) {
        // The no-data row puts its marker in the flag column, the fourth.
        table.add({canonical.text(), profile, "-", "no data"});
        continue;
      }
      // The profile's defaults are turned into options once per symbol.
      const auto options = velora::grid::grid_plan_options(velora::grid::get_grid_plan_defaults(profile));
      const velora::Value plan = velora::grid::build_grid_plan(*df, canonical.text(), options);
      const velora::Value& flags = plan.at("risk_flags");
      // Only the first risk flag is shown; an empty list shows "-".
      table.add({canonical.text(), profile, plan.at("state").get<std::string>(),
                 flags.empty() ? "-" : flags[0].get<std::string>(), num(plan.at("bounds").at("lower")),
                 num(plan.at("bounds").at("upper")), num(plan.at("close"))});
    } catch (const qfeed::QFeedError& e) {
      table.add({symbol, "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", e.what()});
    }
  }
  table.print();
}

// Today's A-share sentiment of the sample pool (the "cn" universe the hub serves). The sample's
// SZ index ends before its SH index, so the market volume is the SH index's alone here.
void section_sentiment(const Context&) {
  namespace mt = velora::mood_thermometer;
  try {
    velora::mood_data::SentimentConfigFields fields;
    fields.combine_market_volume = false;
    fields.min_etf_per_day = 10;
    // use_cache = false makes the snapshot recompute from the data folder on every run.
    const velora::Value r =
        mt::compute_sentiment_snapshot({.config = mt::SentimentConfig(fields), .use_cache = false});
    const double temp = r.at("temperature").get<double>();
    // The ETF count is read as int to match %d.
    std::printf("date %s  temperature %s  state %s  direction %s  confidence %s  ETFs %d\n",
                r.at("date").get<std::string>().c_str(), fixed(temp, 1).c_str(),
                r.at("state").get<std::string>().c_str(), r.at("direction").get<std::string>().c_str(),
                fixed(r.at("confidence").get<double>(), 2).c_str(), r.at("n_etf").get<int>());
    // The zone title is derived from the same temperature printed above.
    std::printf("zone %s\n", mt::get_sentiment_zone_desc(temp).zone_title.c_str());
    TextTable table({"factor", "score"}, {false, true});
    // Each factor of the result becomes one row, its score read as an integer.
    for (const auto& [name, score] : r.at("factors").items()) table.add({name, std::to_string(score.get<int>())});
    table.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// Heat score of each US symbol's last bar and its zone.
void section_us_heat(const Context& ctx) {
  namespace um = velora::us_mood;
  // Heat is right-aligned with one decimal.
  TextTable table({"symbol", "date", "heat", "zone"}, {false, false, true, false});
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // Non-US symbols are skipped before any fetch.
      if (canonical.market != qfeed::Market::US) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      // No table gives an empty series, reported the same way as an empty result.
      const velora::Series heat = df ? um::compute_single_us_heat_score(*df) : velora::Series();
      if (heat.empty()) {
        table.add({canonical.text(), "-", "-", "no data"});
        continue;
      }
      // iloc(-1) is the last value, and its date is the label of the last index position.
      const double last = heat.iloc(-1);
      // The zone is derived from the last heat value itself.
      table.add({canonical.text(), heat.index().label_text(heat.size() - 1), fixed(last, 1),
                 std::string(um::to_string(um::from_temperature(last)))});
    } catch (const qfeed::QFeedError& e) {
      table.add({symbol, "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", e.what()});
    }
  }
  table.print();
}

// Oversold-and-stabilised state of each sample A-share ETF on its last bar.
void section_oversold(const Context& ctx) {
  TextTable table({"symbol", "status", "oversold", "stabilised", "score", "drawdown", "daily signals", "reason"},
                  {false, false, false, false, true, true, false, false});
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // A-share funds only: Shanghai 5xxxxx, Shenzhen 1xxxxx (indices and US tickers are left out).
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      // The check runs with asset type "etf" on the fund's daily bars.
      const velora::Value r = velora::oversold_basing::check_oversold_stabilized(*df, {.asset_type = "etf"});
      std::string signals;
      // Daily signal codes are joined with commas, with no trailing one.
      for (const auto& code : r.at("daily_signals")) {
        if (!signals.empty()) signals += ',';
        signals += code.get<std::string>();
      }
      // drawdown_pct is a fraction: 0.153 prints as "15.3%". Only the first reason is shown.
      table.add({canonical.text(), r.at("status").get<std::string>(), r.at("is_oversold").get<bool>() ? "yes" : "no",
                 r.at("is_weekly_stabilized").get<bool>() ? "yes" : "no",
                 fixed(r.at("weekly_bottom_score").get<double>(), 2),
                 fixed(100.0 * r.at("drawdown_pct").get<double>(), 1) + "%", signals.empty() ? "-" : signals,
                 r.at("reasons").at(0).get<std::string>()});
    } catch (const qfeed::QFeedError& e) {
      // Error rows put the message in the reason column, the eighth.
      table.add({symbol, "-", "-", "-", "-", "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", e.what()});
    }
  }
  table.print();
}

// The weekly mean reversion engine on each A-share fund: today's decision (flat), then the
// engine simulated from 2024-01-01 with next-open fills.
void section_mean_reversion(const Context& ctx) {
  namespace cr = velora::cn_reversion;
  // Stop and every figure of the simulation are right-aligned.
  TextTable table({"symbol", "state", "tier", "stop", "trades", "return", "b&h", "max dd", "win rate", "fill rate",
                   "reason"},
                  {false, false, false, true, true, true, true, true, true, true, false});
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      // One argument set serves both calls in order: the signal gets only the symbol, the
      // simulation afterwards also gets name and start date.
      velora::NamedArgs args;
      args.set("symbol", canonical.code);
      const cr::CnReversionSignal sig = cr::get_cn_reversion_signal(*df, args);
      // Added after the signal call, so today's decision does not see the simulation's start date.
      args.set("name", canonical.code).set("start_date", "2024-01-01");
      const cr::CnReversionBacktestResult run = cr::run_cn_reversion_simulation(*df, args);
      // pct appends a percent sign after two decimals: 12.345 gives "12.35%".
      auto pct = [](double x) { return fixed(x, 2) + "%"; };
      table.add({canonical.text(), sig.state().value_or(""), sig.signal_tier().value_or("-"),
                 fixed(sig.stop_loss(), 4), std::to_string(run.total_trades()), pct(run.total_return_pct()),
                 pct(run.bh_return_pct()), pct(run.max_drawdown_pct()), pct(run.win_rate_pct()),
                 fixed(run.fill_rate_pct(), 1) + "%", sig.reason().value_or("")});
    } catch (const qfeed::QFeedError& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", "-", "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", "-", "-", "-", e.what()});
    }
  }
  table.print();
}

// The vezo index of the data folder's pool (vezo_pool.yaml): the snapshot of the latest day,
// then each A-share fund's own vezo score on its last bar. The cross-section is loaded as the
// sentiment section loads it (the SH index's volume alone, a minimum count the sample meets).
void print_vezo_items(const char* title, const std::vector<velora::vezo_types::VezoRankItem>& items) {
  // The title line comes before each list's table.
  std::printf("%s\n", title);
  // Rank and score are right-aligned; the score shows one decimal.
  TextTable table({"rank", "code", "name", "score", "tag"}, {true, false, false, true, false});
  for (const auto& item : items)
    table.add({std::to_string(item.rank()), item.code(), item.name(), fixed(item.vezo_score(), 1), item.warning_tag()});
  table.print();
}

void section_vezo(const Context& ctx) {
  namespace vf = velora::vezo_feed;
  // Declared outside the try so the per-fund table below can still look members up; it stays empty
  // when loading fails.
  std::vector<vf::VezoUniverseItem> pool;
  try {
    // data_dir must already be set, which main does before running the sections.
    const std::string pool_file = (ctx.data_dir / "vezo_pool.yaml").string();
    pool = vf::load_vezo_universe(pool_file);
    // The cross-section is restricted to the pool's codes.
    std::vector<std::string> codes;
    for (const auto& item : pool) codes.push_back(item.code());
    velora::mood_data::SentimentConfigFields fields;
    fields.combine_market_volume = false;
    fields.min_etf_per_day = 10;
    const velora::mood_data::CrossSection cs = velora::mood_data::load_cross_section(
        velora::mood_data::SentimentConfig(fields), {.start = "2023-01-01", .codes = codes});
    // The gauge config is pointed at the same pool file.
    const vf::VezoGaugeConfig config({.universe_path = pool_file});
    // The snapshot receives pointers to cs, pool and config, which live until the end of this
    // block.
    const auto snap = velora::vezo_gauge::compute_vezo_snapshot(
        {.cross_section = &cs, .universe_items = &pool, .config = &config});
    std::printf("date %s  temperature %s  zone %s\n", snap.date().c_str(), fixed(snap.temperature(), 1).c_str(),
                snap.zone_name().c_str());
    print_vezo_items("chasing traps", snap.top_chasing_traps());
    print_vezo_items("bottom bargains", snap.bottom_bargains());
    TextTable means({"category", "mean score"}, {false, true});
    // One row per category with its mean score.
    for (const auto& [category, mean] : snap.category_ranks()) means.add({category, fixed(mean, 1)});
    means.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }

  // Score and retail beta are right-aligned.
  TextTable table({"symbol", "date", "vezo score", "retail beta"}, {false, false, true, true});
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      // A fund outside the pool, or any fund when the pool did not load, gets a null item.
      const auto member = std::find_if(pool.begin(), pool.end(), [&](const auto& m) { return m.code() == canonical.code; });
      const vf::VezoUniverseItem* item = member == pool.end() ? nullptr : &*member;
      // The score is computed with the pool member when there is one.
      const velora::Series score = velora::vezo_micro::compute_single_symbol_vezo_score(*df, {.universe_item = item});
      // An empty score series gives no row.
      if (score.empty()) continue;
      table.add({canonical.text(), score.index().label_text(score.size() - 1), fixed(score.iloc(-1), 1),
                 fixed(item ? item->retail_beta() : 1.0, 2)});
    } catch (const qfeed::QFeedError& e) {
      table.add({symbol, "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", e.what()});
    }
  }
  table.print();
}

// The US dual core per US symbol: the backtest with SPY as benchmark and SPY's macro series
// (SHY as cash), the reversion scan's last signal and the dispatcher's dual-core event of the
// last day (active engine, buy, tier, state).
void section_us_dual_core(const Context& ctx) {
  namespace urp = velora::us_reversion_pair;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    // One macro table built from SPY and SHY serves the backtest, the scan and the dispatcher.
    const auto macro_table =
        std::make_shared<const velora::Frame>(velora::us_regime::compute_us_regime_series(*spy, shy ? &*shy : nullptr));
    // SPY is copied into a shared table used as the backtest benchmark.
    const auto spy_table = std::make_shared<const velora::Frame>(*spy);
    velora::NamedArgs event_args;
    // The dispatcher's arguments carry only the macro series.
    event_args.set_table("macro_series", macro_table);
    TextTable table({"symbol", "trades", "win rate %", "total return %", "buy and hold %", "excess %", "profit factor",
                     "last signal", "side", "reason", "day T", "engine", "buy", "tier", "state"},
                    {false, true, true, true, true, true, true, false, false, false, false, false, false, false, false});
    // Only US symbols are run.
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market != qfeed::Market::US) continue;
      const std::string& code = canonical.code;
      try {
        const auto df = qfeed::get_any_ohlc(symbol);
        if (!df) continue;
        // The backtest gets the code, the macro table and SPY as benchmark.
        const auto r = urp::run_us_dual_core_strategy(
            *df, {.symbol = code, .macro_series = macro_table, .benchmark_df = spy_table});
        const auto scan = urp::generate_us_reversion_pair_signals(*df, code, {.macro_series = macro_table});
        std::string date = "-", side = "-", reason = "-";
        // The scan's last signal fills date, side and reason; with no signals they stay "-".
        if (!scan.signals.empty()) {
          const urp::USReversionPairSignal& last = scan.signals.back();
          date = last.date;
          side = last.buy_signal ? "buy" : last.sell_signal ? "sell" : "-";
          reason = last.reason;
        }
        // The dispatcher is called by enum here rather than by name; the active engine is read
        // from the event's details.
        const auto ev = velora::signal_engines::get_strategy_signal(velora::signal_engines::StrategyEngine::US_DUAL_CORE, *df, code, event_args);
        table.add({code, std::to_string(r.total_trades), fixed(r.win_rate, 1), fixed(r.total_return_pct, 2),
                   fixed(r.bh_return_pct, 2), fixed(r.excess_return_pct, 2), fixed(r.profit_factor, 2), date, side,
                   reason, ev.date().value_or("-"), ev.details().at("active_engine").get<std::string>(),
                   ev.buy_signal() ? "yes" : "no", ev.signal_tier().value_or("-"), ev.state().value_or("-")});
      } catch (const velora::Error& e) {
        // The message lands in the tenth column, reason.
        table.add({code, "-", "-", "-", "-", "-", "-", "-", "-", e.what()});
      }
    }
    table.print();
  } catch (const qfeed::QFeedError& e) {
    // Only the fetches of SPY and SHY outside the loop end here.
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// Grid advice for each A-share fund: its volatility class, the grid switch with ADX, +DI and
// -DI, the tuned step range when the tuned table has the fund, and the daily and weekly strict
// screens (pass, or the first fail reason).
void section_grid_advice(const Context& ctx) {
  namespace gc = velora::grid_counsel;
  TextTable table({"symbol", "class", "switch", "ADX", "+DI", "-DI", "tuned steps", "daily screen", "weekly screen"},
                  {false, false, false, true, true, true, false, false, false});
  // The listing is loaded once with a threshold of 0.0.
  std::vector<std::pair<std::string, std::string>> names;
  // Each listed fund's code and name are kept for the name lookup below.
  for (const auto& etf : qfeed::get_filtered_etfs(0.0)) names.emplace_back(etf.code, etf.name);
  // The tuned table is loaded once for all funds.
  const velora::Value tuned = velora::grid_tuning::load_etf_grid_best_params();
  const velora::Value profile = velora::grid::get_grid_plan_defaults("CN_ETF");
  // An empty policy object is passed to the overrides.
  const velora::Value policy = velora::Value::object();
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      std::string name;
      // A linear search; when a code is listed twice the last name wins, and an unlisted fund has
      // an empty name.
      for (const auto& [code, n] : names)
        if (code == canonical.code) name = n;
      const std::string state = velora::_basis::detect_side_state(*df).at("state").get<std::string>();
      // The switch mode is evaluated from the side state and the bars; its ADX and DI values come
      // from its metrics object.
      const velora::Value sw = gc::eval_grid_switch_mode(state, *df);
      const velora::Value& m = sw.at("metrics");
      std::string steps = "-";
      // Only a fund present in the tuned table gets a step range.
      if (tuned.contains(canonical.code)) {
        const auto [p, q] = velora::grid_tuning::apply_etf_grid_overrides(canonical.code, profile, policy, &tuned);
        // Step fractions become percentages: 0.008 and 0.02 give "0.8%~2.0%".
        steps = fixed(100.0 * p.at("min_step_pct").get<double>(), 1) + "%~" +
                fixed(100.0 * p.at("max_step_pct").get<double>(), 1) + "%";
      }
      // Runs the strict screen once per grid kind and shows "pass" or only the first fail reason.
      auto screen = [&](bool weekly) {
        const velora::Value r = gc::evaluate_strict_grid_candidate(*df, canonical.code, 100000.0, 8,
                                                                   {.name = name, .is_weekly_grid = weekly});
        return r.at("is_strict_pass").get<bool>() ? std::string("pass")
                                                  : r.at("strict_fail_reasons").at(0).get<std::string>();
      };
      // The volatility class uses the code and the listed name.
      table.add({canonical.text(), gc::classify_etf_volatility(canonical.code, name), sw.at("state").get<std::string>(),
                 fixed(m.at("adx").get<double>(), 2), fixed(m.at("plus_di").get<double>(), 2),
                 fixed(m.at("minus_di").get<double>(), 2), steps, screen(false), screen(true)});
    } catch (const qfeed::QFeedError& e) {
      // The message goes to the ninth column, the weekly screen.
      table.add({symbol, "-", "-", "-", "-", "-", "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", "-", e.what()});
    }
  }
  table.print();
}

// A CN paper account over the sample's last 60 trading days: its A-share ETFs, 1,000,000 CNY,
// three grid slots, weekly grids. The host plays the executor: every operation pending after
// a day fills in full at the next day's open. Each day's status, market action and
// operations; then the account.
void section_grid_advisor(const Context&) {
  namespace pgc = velora::portfolio_grid_counsel;
  // etfs and bars are built from the same filtered list, so every symbol in etfs has a table in
  // bars.
  velora::Value etfs = velora::Value::array();
  std::map<std::string, pgc::Table> bars;
  // Every listed fund with bars joins; a fund whose fetch fails or whose table is empty is
  // skipped.
  for (const auto& etf : qfeed::get_filtered_etfs(0.0)) {
    std::optional<velora::Frame> df;
    try {
      df = qfeed::get_any_ohlc(etf.code);
    } catch (const qfeed::QFeedFetchError&) {
      continue;  // a listed fund the folder has no bars for
    }
    if (!df || df->rows() == 0) continue;
    bars[etf.code] = std::make_shared<const velora::Frame>(std::move(*df));
    etfs.push_back(velora::Value{{"symbol", etf.code}, {"name", etf.name}});
  }
  // 510300's table supplies the calendar of the loop, so without it the section stops.
  if (!bars.count("510300")) {
    std::printf("no bars of 510300 in the data folder\n");
    return;
  }
  const velora::Frame& ref = *bars.at("510300");
  // days = min(60, rows − 1), so the last advised day always has a next day to fill on: with 100
  // rows, d runs from 39 to 98 and the final fill uses row 99; a single row gives no day at all.
  const std::size_t days = std::min<std::size_t>(60, ref.rows() - 1);
  // The pool's cash, currency, slot count and grid timeframe are parsed from one JSON literal.
  const velora::Value pool = velora::Value::parse(
      R"({"total_cash": 1000000, "currency": "CNY", "max_active_symbols": 3, "grid_timeframe": "weekly"})");
  // account starts null, so the first call gets no account state and the advisor starts from the
  // pool; reports starts empty, so day one carries no fills.
  velora::Value account, reports = velora::Value::array(), report;
  TextTable table({"date", "status", "action", "operations"});
  // d + 1 < rows keeps a next day for the executor.
  for (std::size_t d = ref.rows() - 1 - days; d + 1 < ref.rows(); ++d) {
    const std::string date = ref.index().label_text(d);
    // Each call gets that day as both as-of and start date, the state the previous call returned,
    // and the fills made since.
    report = pgc::build_etf_grid_advice({.market = "CN",
                                         .asof_date = date,
                                         .pool = &pool,
                                         .etfs = &etfs,
                                         .ohlcv_by_symbol = bars,
                                         .account_state = account.is_null() ? nullptr : &account,
                                         .execution_reports = &reports,
                                         .start_date = date});
    // The returned account state is carried to the next day.
    account = report.at("account_state");
    std::string ops;
    // Operations are joined as "action symbol qty status", separated by semicolons.
    for (const auto& op : report.at("operations")) {
      if (!ops.empty()) ops += "; ";
      ops += op.at("action").get<std::string>() + " " + op.at("symbol").get<std::string>() + " " +
             velora::text_form(op.at("order").at("qty")) + " " + op.at("status").get<std::string>();
    }
    table.add({date, report.at("status").get<std::string>(), report.at("market_action").get<std::string>(),
               ops.empty() ? "-" : ops});
    // The executor: fills at the next day's open.
    const std::string next = ref.index().label_text(d + 1);
    // Reset before filling so each fill report goes to the advisor exactly once.
    reports = velora::Value::array();
    // Pending operations are read from the account state the advisor has just returned.
    for (const auto& op : account.at("pending_operations")) {
      const velora::Frame& b = *bars.at(op.at("symbol").get<std::string>());
      // The fill day is looked up in the fund's own index; a fund without a bar that day gets no
      // report for it.
      const auto row = b.index().find(velora::time::parse_date(next));
      if (!row) continue;
      // Each report is a full fill of the ordered quantity at the next day's open, with no fee.
      reports.push_back(velora::Value{{"operation_id", op.at("operation_id")},
                                      {"status", "FILLED"},
                                      {"filled_qty", op.at("order").at("qty")},
                                      {"filled_price", b.values("open")[*row]},
                                      {"fee", 0.0},
                                      {"executed_at", next}});
    }
  }
  // The table is printed after the last day, followed by the final account.
  table.print();
  std::printf("cash %s  market value %s  equity %s\n", fixed(account.at("cash").get<double>(), 2).c_str(),
              fixed(account.at("market_value").get<double>(), 2).c_str(),
              fixed(account.at("equity").get<double>(), 2).c_str());
  TextTable holdings({"symbol", "qty", "avg cost", "last", "value", "days"}, {false, true, true, true, true, true});
  // A holding without last_price shows "-", one without holding_days shows 0.
  for (const auto& [sym, h] : account.at("holdings").items())
    holdings.add({sym, velora::text_form(h.at("qty")), fixed(h.at("avg_cost").get<double>(), 4),
                  h.at("last_price").is_null() ? "-" : fixed(h.at("last_price").get<double>(), 3),
                  fixed(h.at("market_value").get<double>(), 2), velora::text_form(h.value("holding_days", velora::Value(0)))});
  holdings.print();
  std::string plans;
  // Active plan symbols are joined with commas, or "-" when none.
  for (const auto& [sym, plan] : account.at("active_plans").items()) plans += (plans.empty() ? "" : ", ") + sym;
  std::printf("active plans: %s\n", plans.empty() ? "-" : plans.c_str());
  // A missing rotation history counts as empty.
  for (const auto& r : account.value("rotation_history", velora::Value::array()))
    std::printf("rotation %s: %s -> %s  %s\n", r.at("date").get<std::string>().c_str(),
                r.at("rotated_out").get<std::string>().c_str(), r.at("rotated_in").get<std::string>().c_str(),
                r.at("reason").get<std::string>().c_str());
}

// The sample's other A-share ETFs against 510300 on the last date, then the rotation backtest
// from 2024-01-01.
void section_sector_rotation(const Context& ctx) {
  namespace sr = velora::sector_rotor;
  const auto bench = qfeed::get_any_ohlc("510300");
  // Without 510300 the section prints nothing.
  if (!bench) return;
  sr::UniverseDfs pool;
  std::vector<std::string> codes;
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // US tickers, non-fund codes, the benchmark itself and codes already pooled are skipped, so
      // repeated symbols in ctx do not enter twice.
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1') ||
          canonical.code == "510300" || pool.count(canonical.code))
        continue;
      if (auto df = qfeed::get_any_ohlc(symbol)) {
        // codes keeps the order of first appearance, which the engine and the backtest both
        // receive.
        pool[canonical.code] = std::make_shared<const velora::Frame>(std::move(*df));
        codes.push_back(canonical.code);
      }
    } catch (const qfeed::QFeedError&) {
      // A fund the folder has no bars for stays out of the pool.
    }
  }
  try {
    // The engine is built once from the pooled codes.
    sr::SectorRotorEngine engine(codes);
    TextTable table({"code", "quadrant", "RS pct", "slope", "score", "eligible", "reversion"},
                    {false, false, true, true, true, false, false});
    // Every metric of the universe evaluation, in its returned order, becomes a row.
    for (const sr::SectorMetric& m : engine.evaluate_universe(pool, &*bench, -1)) {
      // The quadrant title comes from its metadata; a metric without a reversion signal shows "-".
      table.add({m.symbol, sr::get_quadrant_meta(m.quadrant)["title"].get<std::string>(), fixed(m.rs_percentile, 1),
                 fixed(m.rs_slope, 5), fixed(m.composite_score, 2), m.mr_eligible ? "yes" : "no",
                 m.reversion_signal ? m.reversion_signal->state().value_or("") : "-"});
    }
    table.print();
    // The backtest uses the same pool, benchmark and codes, starting 2024-01-01.
    const velora::Value r = sr::run_sector_rotor_backtest(pool, &*bench, codes, {.start_date = "2024-01-01"});
    // The profit/loss ratio and market regime are read with defaults, so their absence prints 0.00
    // and "-".
    std::printf("\nbacktest from 2024-01-01: total %s%%, benchmark %s%%, excess %s%%, max drawdown %s%%, Sharpe %s, "
                "win rate %s%%, P/L %s, trades %d, regime %s\n",
                fixed(r["total_return_pct"].get<double>(), 2).c_str(), fixed(r["bh_return_pct"].get<double>(), 2).c_str(),
                fixed(r["excess_return_pct"].get<double>(), 2).c_str(),
                fixed(r["max_drawdown_pct"].get<double>(), 2).c_str(), fixed(r["sharpe_ratio"].get<double>(), 2).c_str(),
                fixed(r["win_rate_pct"].get<double>(), 2).c_str(), fixed(r.value("profit_loss_ratio", 0.0), 2).c_str(),
                r["total_trades"].get<int>(), r.value("market_regime", std::string("-")).c_str());
  } catch (const velora::Error& e) {
    std::printf("sector rotation: %s\n", e.what());
  }
}

// The eleven US sector ETFs against SPY: the ranked snapshot on the last day every table
// reaches, then the rotation backtest from 2024-01-01 under each momentum model, with SPY cut
// to that day (a later benchmark bar would only hold the positions at their last closes).
void section_us_sector_rotation(const Context&) {
  namespace usr = velora::us_sector_rotor;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    // A SPY table without rows is treated the same as no SPY.
    if (!spy || spy->rows() == 0) {
      std::printf("no SPY data\n");
      return;
    }
    usr::UniverseDfs pool;
    std::vector<std::string> sectors;
    // asof starts at SPY's last date and is pulled down to each sector's last date: if XLRE ends
    // two days before the others, asof becomes that day.
    velora::Timestamp asof = spy->index().timestamps().back();
    for (const char* code : {"XLK", "XLF", "XLE", "XLV", "XLY", "XLP", "XLI", "XLU", "XLB", "XLRE", "XLC"}) {
      try {
        auto df = qfeed::get_any_ohlc(code);
        if (!df || df->rows() == 0) continue;
        asof = std::min(asof, df->index().timestamps().back());
        // A sector only joins after its fetch succeeded, so sectors lists exactly the pooled
        // codes.
        pool.set(code, std::make_shared<const velora::Frame>(std::move(*df)));
        sectors.push_back(code);
      } catch (const qfeed::QFeedError&) {
        // A sector the folder has no bars for stays out of the pool.
      }
    }
    // SPY is cut to asof so the benchmark ends on the same day as the shortest sector.
    const velora::Frame bench = spy->asof(asof);
    // The metrics count is the number of sectors above their trend, compared with sectors.size()
    // below.
    const auto metrics = usr::evaluate_us_universe_metrics(pool, bench, asof);
    std::printf("snapshot on %s (%zu of %zu sectors above their trend)\n", velora::time::format_date(asof).c_str(),
                metrics.size(), sectors.size());
    TextTable snap({"rank", "symbol", "momentum", "RS pct", "slope", "quadrant", "trend"},
                   {true, false, true, true, true, false, false});
    for (const auto& m : metrics)
      snap.add({std::to_string(m.rank), m.symbol, fixed(m.momentum_score, 4), fixed(m.rs_pct, 1), fixed(m.rs_slope, 5),
                std::string(m.quadrant.value()), m.trend_above_200 ? "above" : "below"});
    snap.print();

    std::printf("\nbacktest from 2024-01-01 (top 4, rebalance every 10 bars)\n");
    TextTable runs({"model", "total %", "CAGR %", "benchmark %", "excess %", "max dd %", "Sharpe", "win rate %",
                    "profit factor", "trades", "open"},
                   {false, true, true, true, true, true, true, true, true, true, true});
    // The four models are run on the same pool, benchmark and sector list, one row each.
    for (auto model : {usr::USRotationModel::QUARTERLY_MOMENTUM, usr::USRotationModel::DUAL_MOMENTUM_12M,
                       usr::USRotationModel::FABER_COMPOSITE, usr::USRotationModel::CLENOW_REGRESSION}) {
      const auto r = usr::run_us_sector_rotor_backtest(pool, bench, sectors, {.rotation_model = model});
      // The open column counts trades whose exit reason equals that exact literal.
      const auto open = std::count_if(r.trades.begin(), r.trades.end(),
                                      [](const usr::USSectorTrade& t) { return t.exit_reason == "回测期末未平仓结算"; });
      runs.add({std::string(usr::to_string(model)), fixed(r.total_return_pct, 2), fixed(r.cagr, 2),
                fixed(r.benchmark_return_pct, 2), fixed(r.excess_return_pct, 2), fixed(r.max_drawdown_pct, 2),
                fixed(r.sharpe_ratio, 2), fixed(r.win_rate_pct, 1), fixed(r.profit_factor, 2),
                std::to_string(r.total_trades), std::to_string(open)});
    }
    runs.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("US sector rotation: %s\n", e.what());
  }
}

// The local engine simulation: engine 1 for every A-share fund from 2024-01-01 with 510300 as
// the market, then engine 3 and the combined family for 510300 alone (they ask the engines on
// every bar, so the host keeps them to one fund).
void section_engine_simulation(const Context& ctx) {
  namespace se = velora::signal_engines;
  // Stays null when 510300 is absent; then every run goes without a market table.
  std::shared_ptr<const velora::Frame> market;
  // The funds are gathered first so the market is known before any run.
  std::vector<std::pair<std::string, velora::Frame>> funds;
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      // 510300's table is copied for the market, then moved into the funds list like any other
      // fund.
      if (canonical.code == "510300") market = std::make_shared<const velora::Frame>(*df);
      funds.emplace_back(canonical.code, std::move(*df));
    } catch (const qfeed::QFeedError&) {
      // A fund without bars is left out.
    }
  }
  TextTable table({"symbol", "engine", "trades", "return", "b&h", "max dd", "sharpe", "vezo rej", "fill rate"},
                  {false, false, true, true, true, true, true, true, true});
  auto pct = [](double x) { return fixed(x, 2) + "%"; };
  // Each run catches its own library errors, so one failing engine leaves the others' rows.
  auto add = [&](const std::string& code, const velora::Frame& df, const se::EngineSelector& engine) {
    try {
      se::EngineSimulationOptions o;
      o.symbol = code;
      // Every run shares one market pointer; funds listed before 510300 still get it because all
      // runs happen after the collection loop.
      o.market_df = market;
      o.start_date = "2024-01-01";
      const se::EngineBacktestResult r = se::run_strategy_engine_simulation(engine, df, o);
      table.add({code, r.engine(), std::to_string(r.total_trades()), pct(r.total_return_pct()),
                 pct(r.bh_return_pct()), pct(r.max_drawdown_pct()), fixed(r.sharpe_ratio(), 2),
                 std::to_string(r.vezo_rejected_count()), fixed(r.fill_rate_pct(), 1) + "%"});
    } catch (const velora::Error& e) {
      table.add({code, "-", "-", "-", "-", "-", "-", "-", e.what()});
    }
  };
  // Engine 1 runs for every fund.
  for (const auto& [code, df] : funds) add(code, df, se::StrategyEngine::ENGINE1_TREND);
  // Engine 3 and the combined family run only for 510300, after all engine 1 rows.
  for (const auto& [code, df] : funds)
    if (code == "510300") {
      add(code, df, se::StrategyEngine::ENGINE3_ADAPTREND);
      add(code, df, se::StrategyEngine::COMBINED);
    }
  table.print();
}

// The four tactical buy points on each A-share fund's last bar: every signal that fires, else
// what each detector found missing.
void section_tactical_setups(const Context& ctx) {
  namespace ts = velora::tactical_setups;
  // Entry, stop and weight are right-aligned.
  TextTable table({"symbol", "date", "setup", "tier", "entry", "stop", "weight", "score / reason"},
                  {false, false, false, false, true, true, true, false});
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // A-share funds only: Shanghai 5xxxxx, Shenzhen 1xxxxx (indices and US tickers are left out).
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      const auto df = qfeed::get_any_ohlc(symbol);
      if (!df) continue;
      const auto signals = ts::scan_tactical_setups(*df, {.symbol = canonical.text()});
      // A fired signal's weight fraction prints as a whole percentage: 0.15 gives "15%".
      for (const auto& s : signals)
        table.add({s.symbol, s.date, s.label, s.signal_tier, fixed(s.entry_price, 3), fixed(s.stop_loss, 3),
                   fixed(100.0 * s.suggested_weight_pct, 0) + "%", fixed(s.score, 1)});
      // The detectors' reasons are shown only when no setup fired.
      if (!signals.empty()) continue;
      // The date is the last bar's label, or "-" for an empty table.
      const std::string date = df->rows() ? df->index().label_text(df->rows() - 1) : "-";
      const std::pair<const char*, ts::DetectorResult> misses[] = {
          {"BOTTOM_REVERSAL", ts::detect_bottom_reversal(*df)},
          {"MOVING_AVERAGE_STARTUP", ts::detect_ma_startup(*df)},
          {"VOLUME_BREAKOUT", ts::detect_volume_breakout(*df)},
          {"PULLBACK_LOW_ABSORB", ts::detect_pullback_low_absorb(*df)},
      };
      // Each detector contributes its first reason only.
      for (const auto& [name, r] : misses) table.add({canonical.text(), date, name, "-", "-", "-", "-", r.reasons.at(0)});
    } catch (const qfeed::QFeedError& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", e.what()});
    } catch (const velora::Error& e) {
      table.add({symbol, "-", "-", "-", "-", "-", "-", e.what()});
    }
  }
  table.print();
}

// The sample's A-share funds as a radar pool (code -> name, bars), 510300 the market frame.
struct RadarScan {
  // Entries are code -> {name, table}, with the code also used as the name.
  velora::setup_radar::RadarPool pool;
  // Null when 510300 is not in the sample.
  std::shared_ptr<const velora::Frame> market;
};

RadarScan radar_pool(const Context& ctx) {
  RadarScan scan;
  for (const auto& symbol : ctx.symbols) {
    try {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      if (canonical.market == qfeed::Market::US || (canonical.code[0] != '5' && canonical.code[0] != '1')) continue;
      // A code already pooled is skipped, since ctx.symbols can repeat codes.
      if (std::any_of(scan.pool.begin(), scan.pool.end(), [&](const auto& m) { return m.first == canonical.code; }))
        continue;
      if (auto df = qfeed::get_any_ohlc(symbol)) {
        auto table = std::make_shared<const velora::Frame>(std::move(*df));
        // The market shares the very table of its pool entry, not a copy.
        if (canonical.code == "510300") scan.market = table;
        scan.pool.push_back({canonical.code, {canonical.code, table}});
      }
    } catch (const qfeed::QFeedError&) {
      // A fund without bars stays out of the pool.
    }
  }
  return scan;
}

// The three-column scan: every column with grade, priority, tier, quadrant and action tag;
// the Top-N actionable picks; then the four-column scan's column sizes.
void section_radar(const Context& ctx) {
  namespace sr = velora::setup_radar;
  // Built before the try, so a feed failure is absorbed inside radar_pool and only analysis errors
  // are reported here.
  const RadarScan scan = radar_pool(ctx);
  try {
    const sr::SetupRadarDigest d =
        sr::analyze_setup_radar(scan.pool, {.frequency = "daily", .market_context_df = scan.market, .workers = 2});
    std::printf("as of %s, %zu funds\n", d.as_of_date.c_str(), d.all_items.size());
    TextTable table({"column", "symbol", "grade", "priority", "tier", "quadrant", "action"},
                    {false, false, false, true, false, false, false});
    // The three columns are printed in this order, each item with its column name.
    const std::pair<const char*, const std::vector<sr::RadarItemPtr>*> columns[] = {
        {"anomaly", &d.vol_list}, {"opportunity", &d.opp_list}, {"risk", &d.risk_list}};
    for (const auto& [name, items] : columns)
      for (const auto& i : *items)
        table.add({name, i->symbol, i->grade, fixed(i->priority_score, 2), i->signal_tier.value_or("-"), i->quadrant,
                   i->action_tag});
    table.print();
    std::printf("top actionable:");
    // The top actionable picks are printed on one line with their priority scores.
    for (const auto& i : d.get_top_actionable()) std::printf(" %s (%s)", i.symbol.c_str(), fixed(i.priority_score, 2).c_str());
    std::printf("\n");
    // A second scan with include_alerts adds the alert column; only column sizes are printed.
    const sr::SetupRadarDigest four = sr::analyze_setup_radar(
        scan.pool, {.frequency = "daily", .market_context_df = scan.market, .include_alerts = true, .workers = 2});
    std::printf("four columns: anomaly %zu, alert %zu (high quality %zu, routine %zu), opportunity %zu, risk %zu\n",
                four.vol_list.size(), four.alert_list.size(), four.hq_alert_list.size(), four.routine_alert_list.size(),
                four.opp_list.size(), four.risk_list.size());
  } catch (const velora::Error& e) {
    std::printf("radar: %s\n", e.what());
  }
}

// Each selector family's top three symbols over the four-column scan.
void section_selectors(const Context& ctx) {
  namespace sr = velora::setup_radar;
  namespace rs = velora::radar_selectors;
  // The radar scan is repeated here rather than shared with the radar section.
  const RadarScan scan = radar_pool(ctx);
  try {
    const sr::SetupRadarDigest d = sr::analyze_setup_radar(
        scan.pool, {.frequency = "daily", .market_context_df = scan.market, .include_alerts = true, .workers = 2});
    // An item reference holds either a record or a map; the symbol comes from whichever is set,
    // "?" when the map lacks one.
    auto names = [](const rs::ItemList& items) {
      std::string out;
      for (const rs::ItemRef& r : items) {
        if (!out.empty()) out += ", ";
        out += r.record() ? r.record()->symbol : r.map()->value("symbol", std::string("?"));
      }
      // An empty selector result prints "-".
      return out.empty() ? std::string("-") : out;
    };
    TextTable table({"family", "selector", "top three"});
    table.add({"entry", "actionable watchlist", names(rs::entry::get_actionable_watchlist(d, 3))});
    table.add({"watch", "high-quality setups", names(rs::watchlist_risk::get_high_quality_setups(d, {.top_n = 3}))});
    table.add({"risk", "breakdown risks", names(rs::watchlist_risk::get_breakdown_risks(d, {.top_n = 3}))});
    table.add({"oversold", "oversold watchlist", names(rs::oversold::get_oversold_watchlist(d, {.top_n = 3}))});
    table.add({"anomaly", "actionable anomalies", names(rs::anomaly::filter_actionable_anomalies(d, {.top_n = 3}))});
    table.print();
  } catch (const velora::Error& e) {
    std::printf("selectors: %s\n", e.what());
  }
}

// A radar summary: its date, regime and count per state, then every item best first.
template <class Summary>
void print_radar(const char* title, const Summary& s) {
  namespace usr = velora::us_setup_radar;
  // total_scanned is cast to long long for %lld.
  std::printf("%s on %s, regime %s, %lld scanned:", title, s.date.c_str(),
              std::string(velora::us_regime::to_string(s.macro_snapshot.regime)).c_str(),
              static_cast<long long>(s.total_scanned));
  // One count per radar state, each a pass over all items.
  for (usr::USRadarState state : usr::US_RADAR_STATES)
    std::printf(" %s %zu", std::string(velora::us_radar_core::to_string(state)).c_str(),
                static_cast<std::size_t>(std::count_if(s.all_items.begin(), s.all_items.end(),
                                                       [&](const auto& it) { return it.radar_state == state; })));
  std::printf("\n");
  // The numeric columns are right-aligned.
  TextTable table({"symbol", "date", "state", "composite", "trend", "momentum", "pullback", "macro", "quadrant",
                   "RS pct", "action"},
                  {false, false, false, true, true, true, true, true, false, true, false});
  for (const auto& it : s.all_items)
    table.add({it.symbol, it.date, std::string(velora::us_radar_core::to_string(it.radar_state)),
               fixed(it.composite_score, 2), fixed(it.trend_score, 1), fixed(it.momentum_score, 1),
               fixed(it.pullback_score, 1), fixed(it.macro_score, 1), std::string(it.quadrant.value()),
               fixed(it.rs_percentile, 1), it.action_suggestion});
  table.print();
}

// The US radar of the sample's US ETFs against SPY with SHY as cash: the daily scan, then the
// weekly one through the unified entry (Friday-labelled weeks, gated by the daily regime).
void section_us_radar(const Context& ctx) {
  namespace usr = velora::us_setup_radar;
  try {
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!spy) {
      std::printf("no SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    usr::RotationPool pool;
    for (const auto& symbol : ctx.symbols) {
      const qfeed::Symbol canonical = qfeed::normalize_symbol(symbol);
      // SPY is left out as the benchmark; SHY stays in the pool and is also passed as cash.
      if (canonical.market != qfeed::Market::US || canonical.code == "SPY") continue;
      if (auto df = qfeed::get_any_ohlc(canonical.code))
        pool.emplace_back(canonical.code, std::make_shared<const velora::Frame>(std::move(*df)));
    }
    // A null pointer when SHY has no bars.
    const velora::Frame* cash = shy ? &*shy : nullptr;
    // The analysis returns a tuple-like result: element 0 holds the daily summary.
    print_radar("daily", std::get<0>(usr::analyze_us_radar(pool, *spy, cash)));
    // With "W" the weekly summary is read from element 1; the null argument is passed positionally
    // before the timeframe.
    print_radar("weekly", std::get<1>(usr::analyze_us_radar(pool, *spy, cash, nullptr, "W")));
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// The cross-border premium of 513100 against QQQ with SPY's macro series (SHY as cash): the
// backtest's figures and last three trades, today's opportunity item, and the radar over the
// sample's cross-border pool, each fund against its underlying.
void section_cross_border(const Context&) {
  namespace qp = velora::qdii_premium;
  try {
    // The fund is fetched under its prefixed name; all three tables are required.
    const auto cn = qfeed::get_any_ohlc("sh.513100");
    const auto qqq = qfeed::get_any_ohlc("QQQ");
    const auto spy = qfeed::get_any_ohlc("SPY");
    if (!cn || !qqq || !spy) {
      std::printf("no 513100, QQQ or SPY data\n");
      return;
    }
    const auto shy = qfeed::get_any_ohlc("SHY");
    // The macro series is built from SPY and SHY as in the US sections.
    const auto macro = std::make_shared<const velora::Frame>(
        velora::us_regime::compute_us_regime_series(*spy, shy ? &*shy : nullptr));

    const qp::OverseasBacktestResult r =
        qp::run_qdii_premium_strategy(*cn, *qqq, {.symbol = "513100", .macro_series = macro});
    std::printf("backtest 513100 / %s: %lld trades, win rate %s%%, total return %s%%, CAGR %s%%, Sharpe %s, "
                "drawdown %s%%, profit factor %s, blocked buys %lld\n",
                r.underlying_symbol.c_str(), static_cast<long long>(r.total_trades), fixed(r.win_rate, 2).c_str(),
                fixed(r.total_return_pct, 2).c_str(), fixed(r.cagr, 2).c_str(), fixed(r.sharpe_ratio, 2).c_str(),
                fixed(r.max_drawdown_pct, 2).c_str(), fixed(r.profit_factor, 2).c_str(),
                static_cast<long long>(r.blocked_high_premium_buys));
    TextTable trades({"entry", "price", "z", "exit", "price", "z", "return %", "bars", "exit", "reason"},
                     {false, true, true, false, true, true, true, true, false, false});
    // Keeps the last three trades: with ten trades k runs 7, 8, 9; with two or fewer all are
    // shown.
    const std::size_t from = r.trades.size() > 3 ? r.trades.size() - 3 : 0;
    for (std::size_t k = from; k < r.trades.size(); ++k) {
      const qp::OverseasTrade& t = r.trades[k];
      trades.add({t.entry_date, fixed(t.entry_price, 3), fixed(t.entry_zscore, 2), t.exit_date, fixed(t.exit_price, 3),
                  fixed(t.exit_zscore, 2), fixed(t.return_pct, 2), std::to_string(t.hold_bars),
                  std::string(qp::to_string(t.signal_type)), t.exit_reason});
    }
    trades.print();

    // An empty optional prints nothing for today.
    if (const auto item =
            qp::evaluate_overseas_opportunity_item(*cn, *qqq, {.symbol = "513100", .macro_series = macro})) {
      std::printf("today %s: %s, z-score %s, safe %s, discount %s, bubble %s, breakout %s, pullback %s, weekly bull %s, "
                  "stop %s\n  %s\n",
                  item->date.c_str(), item->action.c_str(), fixed(item->zscore, 2).c_str(),
                  item->is_premium_safe ? "yes" : "no", item->is_discount_arbitrage ? "yes" : "no",
                  item->is_bubble_risk ? "yes" : "no", item->is_us_breakout ? "yes" : "no",
                  item->is_us_pullback ? "yes" : "no", item->is_weekly_bull ? "yes" : "no",
                  fixed(item->stop_loss, 3).c_str(), item->reason.c_str());
    }

    // The cross-border codes come from the hub's "overseas" profile, read as in build_context.
    const velora::Value doc = velora::yaml::load(qfeed::central_hub::fetch_etf_profile("overseas"));
    std::vector<std::string> codes;
    if (doc.is_object() && doc.contains("etf") && doc.at("etf").is_array())
      for (const auto& code : doc.at("etf"))
        if (code.is_string()) codes.push_back(code.get<std::string>());
    std::vector<std::pair<std::string, velora::SharedTable>> cn_dfs;
    std::map<std::string, velora::SharedTable> us_dfs;
    // Each fund's underlying is looked up; a fund without bars still has its underlying fetched.
    for (const auto& code : codes) {
      if (auto df = qfeed::get_any_ohlc(code))
        cn_dfs.emplace_back(code, std::make_shared<const velora::Frame>(std::move(*df)));
      const std::string underlying = qp::get_underlying_for_symbol(code);
      // The map holds each underlying once, so funds sharing one do not fetch it again.
      if (us_dfs.count(underlying)) continue;
      if (auto us = qfeed::get_any_ohlc(underlying))
        us_dfs.emplace(underlying, std::make_shared<const velora::Frame>(std::move(*us)));
    }
    // The radar pairs each fund with its underlying's table and the macro series.
    const qp::OverseasRadarSummary radar = qp::analyze_overseas_radar(cn_dfs, us_dfs, {.macro_series = macro});
    // An empty radar date prints "-".
    std::printf("radar on %s: %lld scanned, %zu opportunities, %zu bubble risks, %zu blocked, %zu watching\n",
                radar.date.empty() ? "-" : radar.date.c_str(), static_cast<long long>(radar.total_scanned),
                radar.opportunities.size(), radar.bubble_risks.size(), radar.blocked_items.size(), radar.watches.size());
    TextTable items({"symbol", "underlying", "action", "z", "signal", "reason"}, {false, false, false, true, false, false});
    for (const auto& it : radar.all_items)
      items.add({it.symbol, it.underlying_symbol, it.action, fixed(it.zscore, 2),
                 it.signal_type ? std::string(qp::to_string(*it.signal_type)) : "-", it.reason});
    items.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// The sample A-share ETFs, 510300 first, each cut to its last `rows` trading days (0: whole).
velora::setup_lifecycle::Pool lifecycle_sample_pool(std::size_t rows) {
  // 510300 is listed first, so when its bars load it becomes the pool's first entry.
  const char* codes[] = {"510300", "510050", "510500", "512010", "512100", "512480", "512800", "512880",
                         "513100", "515030", "515220", "518880", "588000", "159915", "159949"};
  velora::setup_lifecycle::Pool pool;
  for (const char* code : codes) {
    try {
      auto bars = qfeed::get_any_ohlc(code);
      // A fund needs at least max(rows, 20) bars: 20 for the whole history, 250 for the replay.
      if (!bars || bars->rows() < std::max<std::size_t>(rows, 20)) continue;
      // With rows 0 the whole table is moved; otherwise only its last rows are kept.
      pool.push_back({code, {code, std::make_shared<const velora::Frame>(rows ? bars->tail(rows) : std::move(*bars))}});
    } catch (const qfeed::QFeedError&) {
      // A fund the folder has no bars for stays out of the pool.
    }
  }
  return pool;
}

// Each fund's lifecycle on its last bar with the entry checks, then the book of the pool.
void section_lifecycle(const Context&) {
  namespace sl = velora::setup_lifecycle;
  // The whole history of each fund is used.
  const auto pool = lifecycle_sample_pool(0);
  if (pool.empty()) return;
  // The market is the first entry's table: 510300 when it loaded, else the first fund that did.
  const std::shared_ptr<const velora::Frame> market = pool.front().second.df;
  try {
    TextTable table({"code", "stage", "exit", "return %", "support", "tag", "healthy", "pullback entry", "formation"},
                    {false, false, false, true, true, false, false, false, false});
    for (const auto& [code, entry] : pool) {
      // Each fund is tracked with its code, name and the market context.
      const auto item = sl::track_setup_lifecycle(*entry.df, {.symbol = code, .name = entry.name,
                                                              .market_context_df = market});
      const auto pullback = sl::check_volume_surge_pullback_entry(*entry.df);
      const auto formation = sl::confirm_bullish_formation(*entry.df);
      // Pullback and formation show their description only when confirmed, "-" otherwise.
      table.add({code, item.stage_cn(), item.exit_reason_cn(), fixed(item.cumulative_return(), 2),
                 fixed(item.support_price(), 3), item.media_tag(),
                 sl::is_trend_and_market_healthy(*entry.df) ? "yes" : "no",
                 pullback.is_confirmed ? pullback.reason_desc : "-", formation.confirmed ? formation.formation : "-"});
    }
    table.print();
    // The book is scanned over the whole pool with the same market.
    const auto book = sl::scan_and_track_opportunities(pool, {.market_context_df = market});
    // Only the counts object of the book is printed, as JSON.
    std::printf("\nbook of %s: %s\n", book.asof_date.c_str(), book.to_dict()["counts"].dump().c_str());
  } catch (const velora::Error& e) {
    std::printf("lifecycle: %s\n", e.what());
  }
}

// The replay of the pool on the same last 250 trading days over the last 7 of them.
void section_lifecycle_replay(const Context&) {
  namespace sl = velora::setup_lifecycle;
  // Funds with fewer than 250 bars are left out.
  const auto pool = lifecycle_sample_pool(250);
  if (pool.empty()) return;
  try {
    // The replay returns the final book and the events it recorded.
    const auto [book, events] = sl::replay_opportunity_pool(pool, {.track_days = 7});
    for (const auto& e : events) std::printf("%s\n", e.message().c_str());
    // A replay without entry or exit events says so instead of printing nothing.
    if (events.empty()) std::printf("no symbol entered or left the pool\n");
    std::printf("\nbook of %s: %s\n", book.asof_date.c_str(), book.to_dict()["counts"].dump().c_str());
    TextTable table({"code", "stage", "return %", "support", "headline"}, {false, false, true, true, false});
    // Every active item of the final book becomes a row.
    for (const auto& item : book.all_active_items())
      table.add({item.symbol(), item.stage_cn(), fixed(item.cumulative_return(), 2), fixed(item.support_price(), 3),
                 item.headline()});
    table.print();
  } catch (const velora::Error& e) {
    std::printf("lifecycle replay: %s\n", e.what());
  }
}

// The radar event study: QQQ, XLK, TLT and GLD replayed through the US radar against SPY
// with the default settings, thinned by a five-bar cooldown, and what followed the kept
// events per horizon; then 510300 against the CSI 300 through the A-share radar from 2025.
// The US study of the event-study and report sections: QQQ, XLK, TLT and GLD replayed
// against SPY, a 5-bar cooldown, forward outcomes at the default horizons.
struct UsStudy {
  // Only the cooldown is set; horizons, cost, start and in-sample end keep their defaults.
  velora::radar_eventstudy::RadarEventstudyConfig config{.cooldown_bars = 5};
  // The count of events before the cooldown filter.
  std::size_t replayed = 0;
  std::vector<velora::radar_eventstudy::RadarEvent> events;  // after the cooldown
  std::vector<velora::radar_eventstudy::RadarForwardOutcome> outcomes;
};

std::optional<UsStudy> us_study() {
  namespace re = velora::radar_eventstudy;
  auto spy_bars = qfeed::get_any_ohlc("SPY");
  // Without SPY nothing is replayed and the callers print "no SPY data".
  if (!spy_bars) return std::nullopt;
  const auto spy = std::make_shared<const velora::Frame>(std::move(*spy_bars));
  UsStudy study;
  std::vector<re::RadarEvent> events;
  re::SymbolTables pool;
  // A symbol without bars is skipped; the events of the others are concatenated in this order.
  for (const char* symbol : {"QQQ", "XLK", "TLT", "GLD"}) {
    auto bars = qfeed::get_any_ohlc(symbol);
    if (!bars) continue;
    const auto df = std::make_shared<const velora::Frame>(std::move(*bars));
    const auto found =
        re::replay_single_symbol_events(*df, symbol, {.market = "us", .benchmark_df = spy, .config = study.config});
    events.insert(events.end(), found.begin(), found.end());
    // Each replayed table joins the pool that the forward outcomes read prices from.
    pool.emplace_back(symbol, df);
  }
  study.replayed = events.size();
  // Thinned with the same cooldown the config carries.
  study.events = re::filter_events_by_cooldown(events, study.config.cooldown_bars);
  // Outcomes are measured at the config's horizons, net of its cost, with SPY as benchmark for
  // excess returns.
  study.outcomes =
      re::compute_forward_outcomes(study.events, pool, spy.get(), study.config.horizons, study.config.cost_bps);
  return study;
}

// Both this section and the report call us_study, so the US replay runs twice.
void section_event_study(const Context&) {
  namespace re = velora::radar_eventstudy;
  try {
    const std::optional<UsStudy> study = us_study();
    if (!study) {
      std::printf("no SPY data\n");
      return;
    }
    const re::RadarEventstudyConfig& cfg = study->config;
    const auto& kept = study->events;
    // The cooldown is cast to long long for %lld.
    std::printf("US events: %zu, after a %lld-bar cooldown: %zu\n", study->replayed,
                static_cast<long long>(cfg.cooldown_bars), kept.size());
    TextTable first({"date", "symbol", "state", "tier", "score", "cluster"}, {false, false, false, false, true, false});
    // Only the first three kept events are shown.
    for (std::size_t i = 0; i < kept.size() && i < 3; ++i)
      first.add({kept[i].signal_date, kept[i].symbol, kept[i].radar_state, kept[i].signal_tier,
                 fixed(kept[i].tech_score, 2), kept[i].cluster_id.value_or("-")});
    first.print();
    const auto& outcomes = study->outcomes;
    TextTable per({"horizon", "outcomes", "mean return %", "win rate %", "mean excess %"},
                  {true, true, true, true, true});
    // For each horizon, the mean return and win rate are taken over its outcomes and the mean
    // excess only over those with a benchmark: returns 0.02, −0.01, 0.03 and 0.00 give a mean of
    // 1.00 % and a win rate of 50.0 %.
    for (const int h : cfg.horizons) {
      std::size_t n = 0, wins = 0, with_bench = 0;
      double sum = 0.0, excess = 0.0;
      for (const auto& o : outcomes) {
        if (o.horizon != h) continue;
        ++n;
        sum += o.forward_return;
        wins += o.forward_return > 0.0 ? 1 : 0;
        if (o.excess_return) {
          ++with_bench;
          excess += *o.excess_return;
        }
      }
      // A horizon with no outcomes gets no row, which also keeps the divisions below off zero.
      if (n == 0) continue;
      per.add({std::to_string(h), std::to_string(n), fixed(sum / n * 100.0, 2), fixed(100.0 * wins / n, 1),
               with_bench ? fixed(excess / with_bench * 100.0, 2) : "-"});
    }
    per.print();

    // The ETF and the CSI 300 index are fetched under their prefixed names.
    const auto etf = qfeed::get_any_ohlc("sh.510300");
    const auto index = qfeed::get_any_ohlc("sh.000300");
    if (!etf || !index) {
      std::printf("no 510300 or CSI 300 data\n");
      return;
    }
    // The replay starts 2025-01-01 with the index as benchmark; other settings keep their
    // defaults.
    const auto cn = re::replay_single_symbol_events(
        *etf, "510300",
        {.name = "沪深300ETF",
         .benchmark_df = std::make_shared<const velora::Frame>(*index),
         .config = re::RadarEventstudyConfig{.start_date = "2025-01-01"}});
    std::printf("510300 events from 2025-01-01: %zu\n", cn.size());
    TextTable cn_table({"date", "state", "previous", "tier", "score", "trigger", "stop"},
                       {false, false, false, false, true, true, true});
    // Missing trigger or invalidation prices show "-".
    for (const auto& e : cn)
      cn_table.add({e.signal_date, e.radar_state, e.previous_state, e.signal_tier, fixed(e.tech_score, 2),
                    e.trigger_price ? fixed(*e.trigger_price, 3) : "-",
                    e.invalidation_price ? fixed(*e.invalidation_price, 3) : "-"});
    cn_table.print();
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// The US study as a report: the terminal table by state, the full / in-sample / out-of-sample
// overview, then the artifacts exported into $VELORA_REPORT_DIR or a temporary folder.
void section_radar_report(const Context&) {
  namespace rd = velora::radar_digest;
  try {
    const std::optional<UsStudy> study = us_study();
    if (!study) {
      std::printf("no SPY data\n");
      return;
    }
    // The stratified summaries are computed from the kept events and their outcomes.
    const rd::Summaries summaries = rd::compute_stratified_summaries(study->events, study->outcomes);
    // The first summary entry is printed as the terminal table, grouped by radar state.
    std::printf("%s\n", rd::format_ascii_summary_table(summaries.front().second, "radar_state").c_str());
    // Outcomes are split at the config's in-sample end date.
    const auto [is_outcomes, oos_outcomes] =
        rd::split_is_oos(study->events, study->outcomes, study->config.is_end_date);
    TextTable overview({"sample", "count", "win rate %", "avg return %", "median %", "tag"},
                       {false, true, true, true, true, false});
    // Each part is aggregated into count, win rate, average and median return and a sample tag.
    auto add = [&](const char* label, std::span<const velora::radar_eventstudy::RadarForwardOutcome> part) {
      const velora::Value a = rd::aggregate_radar_outcomes(part);
      overview.add({label, std::to_string(a["sample_count"].get<std::int64_t>()),
                    fixed(a["win_rate"].get<double>(), 1), fixed(a["avg_return"].get<double>(), 2),
                    fixed(a["median_return"].get<double>(), 2), a["sample_tag"].get<std::string>()});
    };
    // The vector converts to a span, so the full set and the two parts share one code path.
    add("full", study->outcomes);
    add("in-sample", is_outcomes);
    add("out-of-sample", oos_outcomes);
    overview.print();
    // The markdown report is built from the same events, outcomes, summaries and split.
    const std::string report =
        rd::generate_markdown_report(study->config, study->events, study->outcomes, summaries, is_outcomes, oos_outcomes);
    // The folder is the one VELORA_REPORT_DIR names, else a new temporary one.
    const std::filesystem::path dir = output_folder("VELORA_REPORT_DIR", "velora-report");
    // Each exported artifact's key and file path is printed.
    for (const auto& [key, path] :
         rd::export_backtest_artifacts(dir, study->config, study->events, study->outcomes, summaries, report))
      std::printf("%s -> %s\n", key.c_str(), path.c_str());
  } catch (const qfeed::QFeedError& e) {
    std::printf("no data: %s\n", e.what());
  } catch (const velora::Error& e) {
    std::printf("%s\n", e.what());
  }
}

// Every section takes the shared context by const reference; sections that need none ignore it.
struct Section {
  const char* title;
  void (*run)(const Context&);
};

// The array order is the print order; to add a section, write a function over Context and list it
// here.
const Section kSections[] = {
    {"Daily bars", section_bars},
    {"Weekly trend", section_weekly_tide},
    {"Timeframe and profile", section_timeframe_profile},
    {"Side state", section_side_state},
    {"Adaptive trend", section_adaptrend},
    {"Oversold", section_oversold},
    {"Mean reversion", section_mean_reversion},
    {"US regime", section_us_regime},
    {"US weekly", section_us_weekly},
    {"US signals", section_us_signals},
    {"US backtests", section_us_backtests},
    {"Grid plan", section_grid_plan},
    {"Sentiment", section_sentiment},
    {"Signals", section_signals},
    {"US heat", section_us_heat},
    {"Vezo", section_vezo},
    {"US dual core", section_us_dual_core},
    {"Grid advice", section_grid_advice},
    {"Grid advisor", section_grid_advisor},
    {"Sector rotation", section_sector_rotation},
    {"US sector rotation", section_us_sector_rotation},
    {"Engine simulation", section_engine_simulation},
    {"Tactical setups", section_tactical_setups},
    {"Radar", section_radar},
    {"Selectors", section_selectors},
    {"US radar", section_us_radar},
    {"Cross-border premium", section_cross_border},
    {"Lifecycle", section_lifecycle},
    {"Lifecycle replay", section_lifecycle_replay},
    {"Event study", section_event_study},
    {"Radar report", section_radar_report},
};

}  // namespace

int main(int argc, char** argv) {
  try {
    // The data folder is set before the context is built, so the probes read from it.
    if (argc > 1) qfeed::set_data_dir(argv[1]);
    // The folder printed is the argument, or the library's default.
    std::printf("velora host: data folder %s\n", argc > 1 ? argv[1] : qfeed::default_data_dir().c_str());
    Context ctx = build_context();
    // Set after build_context; the vezo section reads it.
    ctx.data_dir = argc > 1 ? std::filesystem::path(argv[1]) : qfeed::default_data_dir();
    // Sections run one after another; each reports its own errors, so one failing section leaves
    // the rest running.
    for (const auto& section : kSections) {
      std::printf("\n== %s ==\n", section.title);
      section.run(ctx);
    }
  } catch (const std::exception& e) {
    // Any std::exception a section lets through, such as a failed output folder, stops the
    // remaining sections and exits with status 1.
    std::fprintf(stderr, "velora_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
