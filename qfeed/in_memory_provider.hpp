#pragma once
// A provider held in memory, for tests: bars per symbol, the ETF list and profile texts,
// with failures that can be injected per call. Thread-safe.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qfeed/provider.hpp"

namespace qfeed {

class InMemoryProvider : public Provider {
 public:
  // The kind of error an injected failure throws: QFeedFetchError, QFeedParamError,
  // velora::RuntimeError, velora::ValueError or velora::TypeError.
  enum class FailureKind { Fetch, Param, Runtime, Value, Type };

  // Stores the bars under the canonical symbol (replacing earlier ones). The dates must be
  // ascending and unique and every column as long as `dates` (amount may be empty):
  // otherwise a QFeedParamError.
  void add_bars(std::string_view symbol, Bars bars);
  void set_etf_list(std::vector<EtfInfo> rows);
  void set_profile(std::string category, std::string yaml_text);

  // The next `count` bar requests for the symbol fail with the given kind; the message is
  // the given text, or one naming the symbol.
  void fail_next(std::string_view symbol, int count, FailureKind kind, std::string message = {});
  // The next `count` calls of etf_list / of either profile call fail likewise.
  void fail_next_etf_list(int count, FailureKind kind, std::string message = {});
  void fail_next_profiles(int count, FailureKind kind, std::string message = {});

  // Bar requests made so far for the symbol (failed ones included).
  int calls(std::string_view symbol) const;

  // The batch answers, served as set whatever codes are asked for (so a test decides
  // which rows are missing, repeated or extra). Until set: an empty scale map, no premium
  // table, no quote table.
  enum class Batch { Scales, Premiums, Quotes };
  void set_etf_scales(velora::Value scales);  // a map code -> number, text or null
  void set_etf_premiums(std::optional<velora::Frame> table);
  void set_quotes(std::optional<velora::Frame> table);
  // The next `count` requests of that batch fail with the given kind.
  void fail_next_batch(Batch batch, int count, FailureKind kind, std::string message = {});
  // Requests of that batch made so far (failed ones included) and the codes of the last.
  int batch_calls(Batch batch) const;
  std::vector<std::string> last_batch_codes(Batch batch) const;

  Bars daily_bars(const Symbol& symbol, const DateRange& range) override;
  std::vector<EtfInfo> etf_list() override;
  std::string etf_profile(std::string_view category) override;
  std::vector<std::string> etf_profile_categories() override;
  velora::Value etf_scales(const std::vector<std::string>& codes) override;
  std::optional<velora::Frame> etf_premiums(const std::vector<std::string>& codes) override;
  std::optional<velora::Frame> quotes(const std::vector<std::string>& codes) override;

 private:
  struct Failure {
    int remaining = 0;
    FailureKind kind = FailureKind::Fetch;
    std::string message;
  };
  // Throws when a failure is pending for the key, consuming one.
  void maybe_fail(const std::string& key, const std::string& default_message);

  mutable std::mutex mutex_;
  std::map<std::string, Bars> bars_;
  std::vector<EtfInfo> etfs_;
  std::map<std::string, std::string> profiles_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> calls_;
  // Recorded before a batch answer; calls_ and failures_ use the batch's key.
  void note_batch(Batch batch, const std::vector<std::string>& codes);
  std::shared_ptr<const velora::Value> scales_;
  std::optional<velora::Frame> premiums_;
  std::optional<velora::Frame> quotes_;
  std::array<std::vector<std::string>, 3> last_codes_;
};

}  // namespace qfeed
