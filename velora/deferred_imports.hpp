#pragma once
// Shared objects loaded by name on first use. A LazyModule is a handle that names a shared
// object and opens it (dlopen) the first time one of its members is asked for, so that a
// program that never calls into the object never loads it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>

namespace velora::deferred_imports {

// Options of the load call.
struct ImportArgs {
  // The file to open: a soname searched on the library path ("libm.so.6") or a path.
  // Empty: the module's name itself is the file.
  std::string file;
  // Make the object's symbols available to objects loaded after it (RTLD_GLOBAL).
  bool global = false;
};

// A loaded shared object. Members written through a LazyModule live here, shared by every
// handle of the same object in the process.
class Module {
 public:
  const std::string& name() const noexcept { return name_; }
  // Absolute path of the object as the dynamic loader found it.
  const std::string& path() const noexcept { return path_; }
  void* handle() const noexcept { return handle_; }
  // "<module 'talib' from '/usr/lib/.../libvelora_ta.so.0'>"
  std::string repr() const;

  // The member's address: a member written through a handle, else the exported symbol;
  // nullptr when there is neither.
  void* find(std::string_view member) const;
  // Exported symbols defined by the object and written members, sorted, without repeats.
  std::vector<std::string> members() const;

  struct Written;  // the written members of one handle

 private:
  friend class LazyModule;
  Module(std::string name, std::string path, void* handle);
  void set(std::string member, void* value) const;

  std::string name_;
  std::string path_;
  void* handle_;
  std::shared_ptr<Written> written_;  // shared by all Module objects of one handle
};

class LazyModule {
 public:
  // Loads at once when delay_until_use is false (ImportError on failure).
  explicit LazyModule(std::string name, bool delay_until_use = true, ImportArgs import_args = {});
  LazyModule(const LazyModule&) = delete;
  LazyModule& operator=(const LazyModule&) = delete;

  // The wrapper's own attributes. Writing them loads nothing.
  const std::string& name() const noexcept { return name_; }
  bool delay_until_use() const noexcept { return delay_until_use_; }
  const ImportArgs& import_args() const noexcept { return import_args_; }
  const std::shared_ptr<spdlog::logger>& logger() const noexcept { return logger_; }
  void set_name(std::string name);
  void set_delay_until_use(bool delay_until_use);
  void set_import_args(ImportArgs import_args);
  void set_logger(std::shared_ptr<spdlog::logger> logger);
  // Names of the attributes above, which live on the wrapper rather than on the module.
  static bool is_reserved(std::string_view attribute) noexcept;

  // The loaded module (also its "_real_module"), or null while nothing is loaded.
  std::shared_ptr<const Module> module() const;
  bool loaded() const { return module() != nullptr; }

  // Opens the object unless it is open. Failure: ImportError
  // "懒加载失败：无法导入 <name> - <loader message>", and the next use tries again.
  // The first success writes the debug message "首次导入完成：<name>" to the logger.
  void _import();

  // Loads, then the member's address; AttributeError when the object has no such member.
  void* getattr(std::string_view member);
  // Loads, then the member as a function of type Fn: talib().function<TA_EMA_fn>("TA_EMA").
  template <class Fn>
  Fn* function(std::string_view member) {
    return reinterpret_cast<Fn*>(getattr(member));
  }
  // Loads, then the names of the module's members.
  std::vector<std::string> dir();
  // Loads (a non-reserved name), then writes the member onto the module, where every
  // handle of the same object sees it. A reserved name is an AttributeError: those are
  // written by their own setters.
  void setattr(std::string_view member, void* value);

  // Before loading "<LazyModule 'talib' (not loaded yet)>", afterwards the module's own
  // text form. Never loads.
  std::string repr() const;

 private:
  void first_import_done();

  std::string name_;
  bool delay_until_use_;
  std::shared_ptr<const Module> module_;
  ImportArgs import_args_;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex mutex_;  // two first uses on two threads open and announce once
};

// The indicator library's shared object, by its soname.
inline constexpr std::string_view TALIB_SHARED_OBJECT = "libvelora_ta.so.0";

// The published handle of the indicator library ("talib"); nothing is loaded until its
// first member read.
LazyModule& talib();

}  // namespace velora::deferred_imports
