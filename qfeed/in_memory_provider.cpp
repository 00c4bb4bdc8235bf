/*
 * Serves bars, the ETF list, profile texts and batch tables from maps filled by the setters. A
 * single mutex guards all of them, so tests can fetch from several threads while other threads
 * change the data. Bar and batch requests first count themselves in calls_. Every request then
 * asks maybe_fail whether an injected failure is queued, and maybe_fail throws before any data is
 * looked up. Bars are keyed by canonical symbol text. The ETF list, the profiles and the batches
 * use '@'-prefixed keys in the same failure and call maps.
 */
#include "qfeed/in_memory_provider.hpp"

#include <utility>

#include "qfeed/errors.hpp"
#include "velora/core/error.hpp"
#include "velora/core/value.hpp"

namespace qfeed {
namespace {

// Keys of the non-symbol operations; '@' never occurs in a canonical symbol.
constexpr const char* kEtfListKey = "@etf_list";
constexpr const char* kProfilesKey = "@profiles";
// The order must match the Batch enumerators (Scales, Premiums, Quotes), because batch_key indexes
// this array by the enumerator's value.
constexpr const char* kBatchKeys[] = {"@etf_scales", "@etf_premiums", "@quotes"};

// For example, Batch::Premiums has value 1 and gives "@etf_premiums".
const char* batch_key(InMemoryProvider::Batch b) { return kBatchKeys[static_cast<int>(b)]; }

// Maps each FailureKind to the exception type it throws. The message passes through unchanged.
[[noreturn]] void raise(InMemoryProvider::FailureKind kind, const std::string& message) {
  using K = InMemoryProvider::FailureKind;
  switch (kind) {
    case K::Fetch: throw QFeedFetchError(message);
    case K::Param: throw QFeedParamError(message);
    case K::Runtime: throw velora::RuntimeError(message);
    case K::Value: throw velora::ValueError(message);
    case K::Type: throw velora::TypeError(message);
  }
  // This line is reached only when kind holds a value outside the listed enumerators, which a cast
  // can produce. Such a value falls back to a fetch error.
  throw QFeedFetchError(message);
}

}  // namespace

// Stores the bars under the normalized symbol text, so any spelling that normalizes alike finds
// them. The tests store "SH510300" and fetch "510300.SH".
void InMemoryProvider::add_bars(std::string_view symbol, Bars bars) {
  const std::string key = normalize_symbol(symbol).text();
  const std::size_t n = bars.size();
  // Each required column must be as long as n = bars.size(). For example, a close column with 2
  // values against 3 dates is refused.
  for (const auto* col : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.volume}) {
    if (col->size() != n) throw QFeedParamError("qfeed: bars of " + key + " have columns of unequal length");
  }
  // The amount column is optional: it may be empty, but a non-empty one must be full length.
  if (!bars.amount.empty() && bars.amount.size() != n) {
    throw QFeedParamError("qfeed: bars of " + key + " have columns of unequal length");
  }
  // The dates are compared by day, and the negated < refuses both equal days and descending ones.
  // Two timestamps on the same day therefore count as a repeat.
  for (std::size_t i = 1; i < n; ++i) {
    if (!(velora::time::floor_day(bars.dates[i - 1]) < velora::time::floor_day(bars.dates[i]))) {
      throw QFeedParamError("qfeed: bars of " + key + " need ascending unique dates");
    }
  }
  // All checks run before the lock, so refused bars leave the stored ones untouched. Accepted bars
  // replace any earlier bars for the key.
  std::lock_guard lock(mutex_);
  bars_[key] = std::move(bars);
}

void InMemoryProvider::set_etf_list(std::vector<EtfInfo> rows) {
  std::lock_guard lock(mutex_);
  etfs_ = std::move(rows);
}

void InMemoryProvider::set_profile(std::string category, std::string yaml_text) {
  std::lock_guard lock(mutex_);
  profiles_[std::move(category)] = std::move(yaml_text);
}

// Replaces any failure still queued for the symbol instead of adding to its count. A count of 0 or
// less never fires.
void InMemoryProvider::fail_next(std::string_view symbol, int count, FailureKind kind, std::string message) {
  const std::string key = normalize_symbol(symbol).text();
  std::lock_guard lock(mutex_);
  failures_[key] = Failure{count, kind, std::move(message)};
}

void InMemoryProvider::fail_next_etf_list(int count, FailureKind kind, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[kEtfListKey] = Failure{count, kind, std::move(message)};
}

void InMemoryProvider::fail_next_profiles(int count, FailureKind kind, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[kProfilesKey] = Failure{count, kind, std::move(message)};
}

int InMemoryProvider::calls(std::string_view symbol) const {
  const std::string key = normalize_symbol(symbol).text();
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second;
}

// Used-up entries stay in the map, and a remaining count of 0 just stops them firing. An empty
// injected message falls back to the caller's default text.
void InMemoryProvider::maybe_fail(const std::string& key, const std::string& default_message) {
  // Called with the mutex held.
  const auto it = failures_.find(key);
  if (it == failures_.end() || it->second.remaining <= 0) return;
  --it->second.remaining;
  raise(it->second.kind, it->second.message.empty() ? default_message : it->second.message);
}

Bars InMemoryProvider::daily_bars(const Symbol& symbol, const DateRange& range) {
  const std::string key = symbol.text();
  std::lock_guard lock(mutex_);
  // The call is counted before the failure check, so failed requests count too. The test with two
  // injected failures therefore sees 3 calls.
  ++calls_[key];
  maybe_fail(key, "qfeed: injected failure for " + key);
  const auto it = bars_.find(key);
  // A missing symbol is reported only after any queued injected failure has had its chance to
  // fire.
  if (it == bars_.end()) throw QFeedFetchError("qfeed: no daily bars for " + key);
  const Bars& all = it->second;
  Bars out;
  // Keeps only the rows whose date lies inside the range. The amount column is copied only when
  // the stored bars have one, so the output's amount is either empty or as long as its dates.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!range.contains(all.dates[i])) continue;
    out.dates.push_back(all.dates[i]);
    out.open.push_back(all.open[i]);
    out.high.push_back(all.high[i]);
    out.low.push_back(all.low[i]);
    out.close.push_back(all.close[i]);
    out.volume.push_back(all.volume[i]);
    if (all.has_amount()) out.amount.push_back(all.amount[i]);
  }
  return out;
}

// Returns a copy made under the lock, so callers never share the stored vector.
std::vector<EtfInfo> InMemoryProvider::etf_list() {
  std::lock_guard lock(mutex_);
  maybe_fail(kEtfListKey, "qfeed: injected failure of the ETF list");
  return etfs_;
}

std::string InMemoryProvider::etf_profile(std::string_view category) {
  std::lock_guard lock(mutex_);
  maybe_fail(kProfilesKey, "qfeed: injected failure of the ETF profiles");
  // The category is looked up exactly as given. Unlike the folder provider, there is no character
  // check, so any unset name is a fetch error.
  const auto it = profiles_.find(std::string(category));
  if (it == profiles_.end()) {
    throw QFeedFetchError("qfeed: no ETF profile for category '" + std::string(category) + "'");
  }
  return it->second;
}

// Shares the "@profiles" failure key with etf_profile, so one queued failure hits whichever of the
// two is called first.
std::vector<std::string> InMemoryProvider::etf_profile_categories() {
  std::lock_guard lock(mutex_);
  maybe_fail(kProfilesKey, "qfeed: injected failure of the ETF profiles");
  std::vector<std::string> out;
  // std::map iterates in key order, so the names come out already sorted.
  for (const auto& [name, text] : profiles_) out.push_back(name);
  return out;
}

// The value is moved into its shared holder before locking, so only the pointer assignment happens
// under the mutex.
void InMemoryProvider::set_etf_scales(velora::Value scales) {
  auto held = std::make_shared<const velora::Value>(std::move(scales));
  std::lock_guard lock(mutex_);
  scales_ = std::move(held);
}

// std::nullopt is allowed and stands for "no premium table". It is also what is served until a
// table is set.
void InMemoryProvider::set_etf_premiums(std::optional<velora::Frame> table) {
  std::lock_guard lock(mutex_);
  premiums_ = std::move(table);
}

void InMemoryProvider::set_quotes(std::optional<velora::Frame> table) {
  std::lock_guard lock(mutex_);
  quotes_ = std::move(table);
}

void InMemoryProvider::fail_next_batch(Batch batch, int count, FailureKind kind, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[batch_key(batch)] = Failure{count, kind, std::move(message)};
}

int InMemoryProvider::batch_calls(Batch batch) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(batch_key(batch));
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> InMemoryProvider::last_batch_codes(Batch batch) const {
  std::lock_guard lock(mutex_);
  return last_codes_[static_cast<std::size_t>(batch)];
}

// Counts the request and records its codes before maybe_fail runs, so a failed request still shows
// in batch_calls and last_batch_codes.
void InMemoryProvider::note_batch(Batch batch, const std::vector<std::string>& codes) {
  // Called with the mutex held.
  const std::string key = batch_key(batch);
  ++calls_[key];
  last_codes_[static_cast<std::size_t>(batch)] = codes;
  // substr(1) drops the '@' from the default message, giving for example "qfeed: injected failure
  // of quotes".
  maybe_fail(key, "qfeed: injected failure of " + key.substr(1));
}

velora::Value InMemoryProvider::etf_scales(const std::vector<std::string>& codes) {
  std::lock_guard lock(mutex_);
  note_batch(Batch::Scales, codes);
  // While set_etf_scales has not been called, scales_ is null and an empty map is served.
  return scales_ ? *scales_ : velora::Value::object();
}

std::optional<velora::Frame> InMemoryProvider::etf_premiums(const std::vector<std::string>& codes) {
  std::lock_guard lock(mutex_);
  note_batch(Batch::Premiums, codes);
  return premiums_;
}

std::optional<velora::Frame> InMemoryProvider::quotes(const std::vector<std::string>& codes) {
  std::lock_guard lock(mutex_);
  note_batch(Batch::Quotes, codes);
  return quotes_;
}

}  // namespace qfeed
