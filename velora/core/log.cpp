#include "velora/core/log.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velora::log {

namespace {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(Record{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                              std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Loggers made here, and sinks that every one of them (present and future) receives.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> global_sinks;
};

Registry& registry() {
  static Registry r;
  return r;
}

void detach(spdlog::logger& logger, const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& sinks = logger.sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  std::string key(name);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, reg.global_sinks.begin(), reg.global_sinks.end());
  logger->set_level(spdlog::level::debug);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime: theirs wins.
    if (auto existing = spdlog::get(key)) return existing;
    throw;
  }
  reg.loggers.push_back(logger);
  return logger;
}

struct CaptureLog::Impl {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<spdlog::logger> one;  // null: every logger
};

CaptureLog::CaptureLog() : impl_(std::make_unique<Impl>()) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.global_sinks.push_back(impl_->sink);
  for (auto& logger : reg.loggers) logger->sinks().push_back(impl_->sink);
}

CaptureLog::CaptureLog(std::string_view name) : impl_(std::make_unique<Impl>()) {
  impl_->one = get(name);
  impl_->one->sinks().push_back(impl_->sink);
}

CaptureLog::~CaptureLog() {
  std::shared_ptr<spdlog::sinks::sink> sink = impl_->sink;
  if (impl_->one) {
    detach(*impl_->one, sink);
    return;
  }
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& globals = reg.global_sinks;
  globals.erase(std::remove(globals.begin(), globals.end(), sink), globals.end());
  for (auto& logger : reg.loggers) detach(*logger, sink);
}

std::vector<Record> CaptureLog::records() const { return impl_->sink->snapshot(); }

std::vector<std::string> CaptureLog::messages() const {
  std::vector<std::string> out;
  for (auto& r : impl_->sink->snapshot()) out.push_back(std::move(r.message));
  return out;
}

bool CaptureLog::contains(std::string_view text) const {
  for (const auto& r : impl_->sink->snapshot())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

void CaptureLog::clear() { impl_->sink->reset(); }

}  // namespace velora::log
