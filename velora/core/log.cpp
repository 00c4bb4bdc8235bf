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

// Loggers made here, and sinks that every one of them (present and future) receives. Every
// change to these lists and to the loggers' sink lists happens under the mutex.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> global_sinks;
  // In a forked worker only: the one sink of every logger, and the sinks they had, kept
  // alive so that no destructor of the parent's (a file's flush) runs in the child.
  std::shared_ptr<MemorySink> worker_sink;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> parked;
};

Registry& registry() {
  static Registry r;
  return r;
}

void detach(spdlog::logger& logger, const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& sinks = logger.sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// A worker's logger: the one of that name made here, or a new one that only the worker sink
// receives. spdlog's registry is left alone, a thread of the parent may have held its lock.
std::shared_ptr<spdlog::logger> worker_logger(Registry& reg, const std::string& name) {
  for (const auto& logger : reg.loggers)
    if (logger->name() == name) return logger;
  auto logger = std::make_shared<spdlog::logger>(name, reg.worker_sink);
  logger->set_level(spdlog::level::debug);
  reg.loggers.push_back(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  std::string key(name);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.worker_sink) return worker_logger(reg, key);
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
  std::lock_guard lock(registry().mutex);
  impl_->one->sinks().push_back(impl_->sink);
}

CaptureLog::~CaptureLog() {
  std::shared_ptr<spdlog::sinks::sink> sink = impl_->sink;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (impl_->one) {
    detach(*impl_->one, sink);
    return;
  }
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

// ---- forked workers ----------------------------------------------------------------------

ForkGuard::ForkGuard() : lock_(registry().mutex) {}

ForkGuard::~ForkGuard() = default;

void ForkGuard::in_child() {
  // The child's only thread: the lock is this guard's copy, taken before the fork.
  auto& reg = registry();
  reg.worker_sink = std::make_shared<MemorySink>();
  for (auto& logger : reg.loggers) {
    auto& sinks = logger->sinks();
    reg.parked.insert(reg.parked.end(), sinks.begin(), sinks.end());
    sinks.assign(1, reg.worker_sink);
  }
  lock_.unlock();
}

std::vector<Record> worker_records() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.worker_sink ? reg.worker_sink->snapshot() : std::vector<Record>{};
}

void replay(const std::vector<Record>& records) {
  for (const Record& r : records) get(r.logger)->log(r.level, r.message);
}

}  // namespace velora::log
