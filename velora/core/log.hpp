#pragma once
// Named loggers. The library never prints: its loggers have no sinks until a host (or a
// test) attaches one, and their level lets an attached sink see debug messages and up.
#include <memory>
#include <mutex>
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

// ---- forked workers ----------------------------------------------------------------------

// Forking a worker while other threads may be logging. A thread of the parent may hold a
// sink's lock, or the loggers' own, at the moment of fork(); the child has that lock taken
// forever. So: hold a ForkGuard across fork() (it holds the loggers' own lock, so the child
// starts with it free and the logger lists whole) and call in_child() first thing in the
// child. From then on every logger of this layer writes only into a buffer of the child's own
// and never touches the sinks it had (they stay alive, unused, until the child _exits);
// loggers first used in the child are made without spdlog's registry. The child sends
// worker_records() home and the parent replay()s them through its loggers, where the sinks
// take them under their own locks.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();  // in the parent: releases the lock
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  void in_child();

 private:
  std::unique_lock<std::mutex> lock_;
};

// In a child after ForkGuard::in_child(): what its loggers have written so far.
std::vector<Record> worker_records();
// Sends records on through the loggers of their names.
void replay(const std::vector<Record>& records);

}  // namespace velora::log
