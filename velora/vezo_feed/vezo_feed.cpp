/*
 * Reads the ETF pool file into VezoUniverseItem records, serves the pool's codes as a cached
 * whitelist, and fetches fund scales, premiums, quotes and a price cross-section for the pool. In
 * the pool file each member is a "- code # name" line, and members are grouped under "# -----"
 * category lines. load_vezo_universe and _find_vezo_universe_item both go through
 * resolve_pool_file, read_utf8 and walk_pool_file, and each member gets a retail beta from
 * keywords in its name. The whitelist, and any batch loader given an empty code list, read the
 * default pool through load_vezo_universe. load_vezo_cross_section takes the pool path, start date
 * and frequency from VezoGaugeConfig and hands them to mood_data.
 */
#include "velora/vezo_feed.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "qfeed/qfeed.hpp"
#include "velora/core/error.hpp"
#include "velora/core/numbers.hpp"
#include "velora/core/text.hpp"
#include "velora/core/time.hpp"
#include "velora/core/value.hpp"
#include "velora/universe_loader.hpp"
#include "velora/vezo_feed/internal.hpp"

namespace velora::vezo_feed {
namespace fs = std::filesystem;
namespace {

// Scale given to a code whose source value is absent, null, NaN, zero or negative, and to every
// code when the scale request or its answer fails.
constexpr double kFallbackScale = 20.0;

// Category of the items that come before any "# -----" header line.
constexpr std::string_view kDefaultCategory = "未分类";
// A name holding any of these gives beta 0.75; this is tested before the category and the
// speculative list.
constexpr std::string_view kDefensiveKeywords[] = {"红利", "价值", "自由现金", "银行",
                                                   "电力", "煤炭", "化工",     "公用事业"};
// A name holding any of these gives beta 1.2, but only when no defensive keyword matched and the
// category is not "策略".
constexpr std::string_view kSpeculativeKeywords[] = {"芯片", "半导体", "游戏", "证券",     "机器人",
                                                     "消费电子", "新药", "AI",   "人工智能", "光伏",
                                                     "电池", "军工",   "稀土", "旅游"};

// Byte-wise substring search, so matching is case-sensitive: "AI智能" matches "AI", but "人工ai"
// matches nothing.
bool holds_any(std::string_view name, std::span<const std::string_view> keywords) {
  for (std::string_view k : keywords)
    if (name.find(k) != std::string_view::npos) return true;
  return false;
}

// Drops every byte listed in `chars`. The callers pass only ASCII characters, so multibyte UTF-8
// sequences are never cut.
std::string without_chars(std::string_view s, std::string_view chars) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

// The code point starting at s[i] and its length in bytes; an invalid byte counts as one
// code point that is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. For example 0xE7 >> 4 == 0xE, so it starts 3 bytes. A continuation byte or
  // 0xF8 and above gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence that runs past the end, yields U+FFFD with length 1, so callers
  // move on by a single byte.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds its low 6 bits.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// The first word of a trimmed text (words separated by runs of white space).
std::string first_word(std::string_view s) {
  // Steps over whole code points, so the space test never sees part of a multibyte character and
  // the cut at i falls on a character boundary.
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = decode_at(s, i);
    if (text::is_space(cp)) return std::string(s.substr(0, i));
    i += n;
  }
  return std::string(s);
}

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The pool file as given, else under the repository root.
fs::path resolve_pool_file(std::string_view config_path) {
  // The path is first tried as given, which is relative to the working directory for a relative
  // path.
  const fs::path given{std::string(config_path)};
  if (regular_file(given)) return given;
  // For an absolute `given`, operator/ returns `given` itself, so this second try repeats the
  // first.
  const fs::path under_root = universe_loader::REPO_ROOT() / given;
  if (regular_file(under_root)) return under_root;
  // The message names config_path as the caller wrote it, not either resolved form.
  throw FileNotFoundError("无法找到 ETF 配置文件: " + std::string(config_path));
}

std::string read_utf8(const fs::path& path) {
  // Binary mode keeps bytes unchanged, so "\r" reaches walk_pool_file and it can recognise every
  // line-end style itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("无法读取 ETF 配置文件: " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as an error; hitting end-of-file while reading is normal.
  if (in.bad()) throw OSError("无法读取 ETF 配置文件: " + path.string());
  for (std::size_t i = 0; i < content.size();) {
    const auto [cp, n] = decode_at(content, i);
    // A U+FFFD of length 1 on a byte >= 0x80 marks malformed UTF-8. An ASCII byte never gives it,
    // and a literal U+FFFD in the file decodes with length 3 and passes.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(content[i]) >= 0x80) {
      throw ValueError("'utf-8' codec can't decode byte at position " + std::to_string(i) + " of " +
                       path.string());
    }
    i += n;
  }
  return content;
}

// The code of an item line ("- " already tested): what precedes its comment, without dashes
// and quotes; empty when it holds none.
std::string item_code(std::string_view line) {
  // Takes the text before the first '#', removes every '-', single quote and double quote, then
  // trims. Example: "- '510300'  # 沪深300ETF" gives " 510300  " and then "510300".
  return std::string(text::strip(without_chars(line.substr(0, line.find('#')), "-'\"")));
}

// One item line ("- " already tested) as a member, or nullopt when it holds no code.
std::optional<VezoUniverseItem> parse_item(std::string_view line, const std::string& category) {
  const std::size_t hash = line.find('#');
  std::string code = item_code(line);
  if (code.empty()) return std::nullopt;
  std::string_view comment;
  if (hash != std::string_view::npos) {
    const std::string_view rest = line.substr(hash + 1);
    // The comment is the trimmed text between the first '#' and the next one.
    comment = text::strip(rest.substr(0, rest.find('#')));
  }
  // An absent or empty comment makes the name the code itself. Otherwise the name is the comment's
  // first word, e.g. "基金510300" for "# 基金510300".
  std::string name = comment.empty() ? code : first_word(comment);
  const double beta = _determine_retail_beta(code, name, category);
  return VezoUniverseItem(code, std::move(name), category, beta);
}

// File order with repeats kept; this throws when the default pool cannot be read or has no
// members.
std::vector<std::string> default_pool_codes() {
  std::vector<std::string> codes;
  for (const auto& item : load_vezo_universe()) codes.push_back(item.code());
  return codes;
}

// ---- table cells ------------------------------------------------------------------------

// The "code" cell of a row as trimmed text ("" without the column); a number prints in
// its shortest round-trip form.
std::string code_cell(const Frame& t, std::size_t row) {
  // Without a "code" column every row yields "", and batch_records skips such rows.
  if (!t.has_column("code")) return {};
  switch (t.column_type("code")) {
    case ColumnType::Text: return std::string(text::strip(t.text("code")[row]));
    case ColumnType::Int: return std::to_string(t.ints("code")[row]);
    case ColumnType::Double: return shortest(t.values("code")[row]);
  }
  return {};
}

// A value cell as a double. `missing` stands for an absent column or a missing cell (NaN,
// or an empty text); other text is read as the host's float() does and fails otherwise.
double number_cell(const Frame& t, std::size_t row, std::string_view column, double missing) {
  if (!t.has_column(column)) return missing;
  switch (t.column_type(column)) {
    case ColumnType::Double: {
      const double v = t.values(column)[row];
      // NaN in a double column counts as a missing cell.
      return std::isnan(v) ? missing : v;
    }
    case ColumnType::Int: return static_cast<double>(t.ints(column)[row]);
    case ColumnType::Text: {
      const std::string& s = t.text(column)[row];
      if (s.empty()) return missing;
      // Unparsable text such as "abc" throws here, and batch_records catches it.
      return to_float(Value(s), column);
    }
  }
  return missing;
}

// Reads the table's rows in order into `out` by `read_row`; a failing cell ends the reading
// with the rows so far kept. Every requested code still missing gets the default record.
template <class Record, class ReadRow>
vezo_types::OrderedMap<Record> batch_records(const std::vector<std::string>& codes,
                                             const std::function<std::optional<Frame>()>& fetch, ReadRow read_row) {
  vezo_types::OrderedMap<Record> out;
  try {
    // The whole list goes out in one request; any exception from fetch or from a cell ends the
    // try.
    const std::optional<Frame> raw = fetch();
    if (raw && !raw->empty()) {
      for (std::size_t r = 0; r < raw->rows(); ++r) {
        std::string code = code_cell(*raw, r);
        // Rows with an empty code are skipped and are not an error.
        if (code.empty()) continue;
        Record rec = read_row(*raw, r);
        // Codes that were not requested are kept too. The tests show that a repeated code keeps
        // its first position while the later row's values win.
        out.set(std::move(code), rec);
      }
    }
  } catch (const std::exception&) {
    // The source's failures leave neutral records; nothing is logged.
  }
  // Requested codes that were not read are appended after the table's codes, in request order,
  // each with a default-constructed record.
  for (const auto& code : codes)
    if (!out.contains(code)) out.set(code, Record{});
  return out;
}

// An empty list means the default pool, read into `storage`, so the returned reference lives only
// as long as `storage`. Pool errors here are outside any try and reach the caller.
const std::vector<std::string>& or_default_pool(const std::vector<std::string>& codes,
                                                std::vector<std::string>& storage) {
  if (!codes.empty()) return codes;
  storage = default_pool_codes();
  return storage;
}

}  // namespace

// ---- pool member --------------------------------------------------------------------------

VezoUniverseItem::VezoUniverseItem(std::string code, std::string name, std::string category, double retail_beta)
    : code_(std::move(code)), name_(std::move(name)), category_(std::move(category)), retail_beta_(retail_beta) {}

std::string VezoUniverseItem::repr() const {
  // Python-like text; the beta prints through shortest, so 1.0 shows as "1.0".
  return "VezoUniverseItem(code=" + text::repr(code_) + ", name=" + text::repr(name_) +
         ", category=" + text::repr(category_) + ", retail_beta=" + shortest(retail_beta_) + ")";
}

// ---- configuration --------------------------------------------------------------------------

VezoGaugeConfig::VezoGaugeConfig() : VezoGaugeConfig(VezoGaugeConfigFields{}) {}

VezoGaugeConfig::VezoGaugeConfig(VezoGaugeConfigFields fields) : f_(std::move(fields)) {
  // Only case is normalised, not blanks: "w" becomes "W", but " D" is rejected.
  const std::string freq = text::upper(f_.freq);
  if (freq != "D" && freq != "W") {
    throw ValueError("未知频次 freq=" + text::repr(f_.freq) + ", 可选: 'D' (日线), 'W' (周线)");
  }
  f_.freq = freq;
  if (freq == "W") {
    // An explicit 250 or 60 cannot be told from the daily default and moves too.
    if (f_.quantile_window == 250) f_.quantile_window = 52;
    if (f_.min_history == 60) f_.min_history = 26;
  }
}

// ---- pool file ------------------------------------------------------------------------------

double _determine_retail_beta(std::string_view /*code*/, std::string_view name, std::string_view category) {
  // The order of these tests matters. "证券红利" holds both a defensive and a speculative keyword and
  // gives 0.75. "科创芯片" in category "策略" gives 0.75.
  if (holds_any(name, kDefensiveKeywords)) return 0.75;
  // Exact comparison, so "策略 " with a trailing blank does not match.
  if (category == "策略") return 0.75;
  if (holds_any(name, kSpeculativeKeywords)) return 1.2;
  return 1.0;
}

namespace {

// Hands each item line of the pool file's text to `item(line, category)` in file order, until
// it returns false.
template <class OnItem>
void walk_pool_file(std::string_view content, OnItem&& item) {
  // The current category carries over to every item until the next non-empty header.
  std::string category(kDefaultCategory);
  std::size_t pos = 0;
  // `<=` lets a last line without a line end be read. When the text ends in a line break, one
  // extra empty line is read and skipped.
  while (pos <= content.size()) {
    // Line ends as a text reader sees them: "\n", "\r\n" and a lone "\r".
    const std::size_t nl = content.find_first_of("\r\n", pos);
    const std::string_view raw = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // For "\r\n" both bytes are consumed, so no empty line appears between them. Past the last
    // line end, pos is set to size()+1, which stops the loop.
    pos = nl == std::string::npos ? content.size() + 1
          : (content[nl] == '\r' && nl + 1 < content.size() && content[nl + 1] == '\n') ? nl + 2
                                                                                      : nl + 1;

    const std::string_view line = text::strip(raw);
    // "# ===" banner lines are dropped before the header test.
    if (line.empty() || line.starts_with("# ===")) continue;
    if (line.starts_with("# -----")) {
      // Example: "# ----- 宽基 -----" gives "宽基". A header made only of '#' and '-' leaves the
      // category unchanged.
      const std::string header(text::strip(without_chars(line, "#-")));
      if (!header.empty()) category = header;
      continue;
    }
    // Only lines starting with "- " are items; "-'510300'", "etf:" and plain comments are ignored.
    if (!line.starts_with("- ")) continue;
    // The callback returns false to stop the walk early.
    if (!item(line, std::as_const(category))) return;
  }
}

[[noreturn]] void throw_no_members(std::string_view config_path) {
  throw ValueError("配置文件 " + std::string(config_path) + " 中未解析到任何有效 ETF 标的");
}

}  // namespace

std::vector<VezoUniverseItem> load_vezo_universe(std::string_view config_path) {
  const std::string content = read_utf8(resolve_pool_file(config_path));
  std::vector<VezoUniverseItem> items;
  walk_pool_file(content, [&](std::string_view line, const std::string& category) {
    // Every item line with a non-empty code becomes a member, repeated codes included.
    if (auto item = parse_item(line, category)) items.push_back(std::move(*item));
    return true;
  });
  // The path in the message is config_path as given.
  if (items.empty()) throw_no_members(config_path);
  return items;
}

std::optional<VezoUniverseItem> _find_vezo_universe_item(std::string_view code, std::string_view config_path) {
  const std::string content = read_utf8(resolve_pool_file(config_path));
  std::optional<VezoUniverseItem> found;
  bool any = false;
  walk_pool_file(content, [&](std::string_view line, const std::string& category) {
    const std::string line_code = item_code(line);
    // `any` mirrors load_vezo_universe's empty check, so both functions fail on the same files.
    any = any || !line_code.empty();
    // Compared through item_code, the same extraction parse_item uses, so a match always parses
    // into a member.
    if (line_code != code) return true;
    found = parse_item(line, category);
    return false;
  });
  if (!any) throw_no_members(config_path);
  return found;
}

// ---- whitelist ------------------------------------------------------------------------------

namespace {

std::mutex& codes_mutex() {
  // Function-local statics are initialised on first use.
  static std::mutex m;
  return m;
}

std::optional<std::set<std::string>>& codes_cache() {
  static std::optional<std::set<std::string>> cache;
  return cache;
}

}  // namespace

const std::set<std::string>& get_supported_vezo_etf_codes() {
  // The lock is held through the file read, so threads making the first call concurrently read the
  // file only once.
  std::lock_guard lock(codes_mutex());
  auto& cache = codes_cache();
  if (!cache) {
    std::set<std::string> codes;
    for (const auto& item : load_vezo_universe()) codes.insert(item.code());
    cache = std::move(codes);  // only a successful read fills the cache
  }
  // The reference stays valid until _reset_vezo_codes_cache; later edits to the pool file do not
  // reach it.
  return *cache;
}

void _reset_vezo_codes_cache() {
  std::lock_guard lock(codes_mutex());
  codes_cache().reset();
}

bool is_supported_vezo_etf(std::string_view symbol) {
  // An empty symbol is answered before the pool is read, so no file error can occur for it.
  if (symbol.empty()) return false;
  // The tests show normalize_vezo_code trims blanks and drops an "sh" or "sz" prefix in any case;
  // forms with a dot are not found.
  return get_supported_vezo_etf_codes().contains(vezo_types::normalize_vezo_code(symbol));
}

std::string validate_vezo_etf_code(std::string_view symbol) {
  if (symbol.empty()) throw ValueError("证券代码不能为空，收到: " + text::repr(symbol));
  std::string code = vezo_types::normalize_vezo_code(symbol);
  const auto& supported = get_supported_vezo_etf_codes();
  if (supported.contains(code)) return code;

  std::string sample;
  std::size_t n = 0;
  for (const auto& c : supported) {  // a std::set walks in ascending order
    // At most the first eight codes are listed as a sample.
    if (n == 8) break;
    sample += (n++ ? ", " : "") + c;
  }
  // The message shows the symbol exactly as received, blanks included.
  throw ValueError("❌ 标的 [" + std::string(symbol) +
                   "] 不在 56 只核心 ETF 韭菜指数池范围内！\n"
                   "💡 保护原则：韭菜指数基于全市场 56 只核心 ETF 的横截面百分位排名与散户体质先验建模。\n"
                   "不在核心池内的股票/ETF 无法提供横截面基准，坚决不支持计算韭菜指数。\n"
                   "（支持的 56 只核心 ETF 示例: " +
                   sample + "... 详见 data/etf/fliter_cn.yaml）");
}

// ---- market data ----------------------------------------------------------------------------

VezoCrossSection load_vezo_cross_section(const std::optional<VezoGaugeConfig>& config,
                                         const std::optional<std::string>& start,
                                         const std::optional<std::string>& end) {
  // Without a config the defaults apply.
  const VezoGaugeConfig cfg = config ? *config : VezoGaugeConfig();
  std::vector<VezoUniverseItem> items = load_vezo_universe(cfg.universe_path());
  std::vector<std::string> codes;
  codes.reserve(items.size());
  for (const auto& item : items) codes.push_back(item.code());

  // An empty start counts as absent, and then the config's data_start is used.
  const std::string start_date = start && !start->empty() ? *start : cfg.data_start();
  // An absent or empty end means today's date from time::today.
  const std::string end_date = end && !end->empty() ? *end : time::format_date(time::today());

  mood_data::SentimentConfigFields sf;
  sf.index = "SH";
  // The tests show the index volume as the sum of both markets.
  sf.combine_market_volume = true;
  sf.data_start = start_date;
  const mood_data::SentimentConfig sent_cfg(std::move(sf));

  // A start is always passed, so the index and every ETF cover the same span.
  mood_data::CrossSection cs =
      mood_data::load_cross_section(sent_cfg, {.start = start_date, .end = end_date, .codes = std::move(codes)});
  // Weekly resampling happens after the daily load.
  if (cfg.freq() == "W") cs = mood_data::resample_cross_section_to_weekly(cs);
  return {std::move(cs), std::move(items)};
}

Value VezoPremium::to_dict() const {
  Value out = Value::object();
  out["premium_rate"] = premium_rate;
  out["iopv"] = iopv;
  out["nav"] = nav;
  out["price"] = price;
  return out;
}

Value VezoQuote::to_dict() const {
  Value out = Value::object();
  out["turnover"] = turnover;
  out["amount"] = amount;
  out["price"] = price;
  return out;
}

ScaleMap load_vezo_etf_scales(const std::vector<std::string>& codes_in) {
  std::vector<std::string> storage;
  const std::vector<std::string>& codes = or_default_pool(codes_in, storage);
  ScaleMap out;
  try {
    const Value raw = qfeed::get_etf_scale(codes);
    // A non-map answer throws, and the catch below gives every code the fallback.
    if (!raw.is_object()) throw TypeError("get_etf_scale 返回值不是映射");
    for (const auto& code : codes) {
      double scale = kFallbackScale;
      const auto it = raw.find(code);
      if (it != raw.end() && !it->is_null()) {
        // A text cannot be compared with 0.0: the whole answer is unusable.
        if (!it->is_number() && !it->is_boolean()) throw TypeError("规模值不是数字: " + code);
        // true reads 1.0; false reads 0.0 and so falls back.
        const double v = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
        if (v > 0.0) scale = v;  // NaN, zero and negatives fall back
      }
      out.set(code, scale);
    }
  } catch (const std::exception&) {
    // This overwrites any values already set, so a failure part-way through leaves only fallbacks.
    for (const auto& code : codes) out.set(code, kFallbackScale);
  }
  return out;
}

PremiumMap load_vezo_etf_premiums(const std::vector<std::string>& codes_in) {
  std::vector<std::string> storage;
  const std::vector<std::string>& codes = or_default_pool(codes_in, storage);
  return batch_records<VezoPremium>(
      codes, [&] { return qfeed::etf_premium(codes); },
      [](const Frame& t, std::size_t r) {
        // A missing rate stays missing: the record shows that the source had none.
        return VezoPremium{number_cell(t, r, "premium_rate", t.has_column("premium_rate") ? kNaN : 0.0),
                           number_cell(t, r, "iopv", 0.0), number_cell(t, r, "nav", 0.0),
                           number_cell(t, r, "price", 0.0)};
      });
}

QuoteMap load_vezo_etf_quotes(const std::vector<std::string>& codes_in) {
  std::vector<std::string> storage;
  const std::vector<std::string>& codes = or_default_pool(codes_in, storage);
  return batch_records<VezoQuote>(
      codes, [&] { return qfeed::get_quote(codes); },
      [](const Frame& t, std::size_t r) {
        // Every missing quote value reads 0.0.
        return VezoQuote{number_cell(t, r, "turnover", 0.0), number_cell(t, r, "amount", 0.0),
                         number_cell(t, r, "price", 0.0)};
      });
}

}  // namespace velora::vezo_feed

std::size_t std::hash<velora::vezo_feed::VezoUniverseItem>::operator()(
    const velora::vezo_feed::VezoUniverseItem& item) const noexcept {
  // Combines all four fields, hash_combine style, so items that compare equal hash equally.
  std::size_t h = std::hash<std::string>{}(item.code());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(item.name()));
  mix(std::hash<std::string>{}(item.category()));
  mix(std::hash<double>{}(item.retail_beta()));
  return h;
}
