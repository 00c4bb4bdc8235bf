#pragma once
// Named loggers. The library never prints: its loggers have no sinks until a host (or a
// test) attaches one, and their level lets an attached sink see debug messages and up.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>

namespace velora::log {

// The logger of that name (module dotted names, "lazy." + name, ...), created once and
// registered with spdlog on first use. Safe to call from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view name);

struct Record {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

// Captures what loggers emit into memory while alive, for tests and hosts that want the
// messages as data. Attaching and detaching change the loggers' sink lists: create and
// destroy it while no other thread is logging.
class CaptureLog {
 public:
  // Every logger made by get(), including those created while the capture is alive.
  CaptureLog();
  // One logger (created when it does not exist yet).
  explicit CaptureLog(std::string_view name);
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  // True when some captured message contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::log
