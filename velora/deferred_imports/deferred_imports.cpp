/*
 * Opens a shared object by name on first use and hands out the addresses of its symbols or of
 * members written onto it. LazyModule keeps its name and options under a mutex. _import calls
 * dlopen once, takes the path the loader reports, and wraps the handle in a const Module shared by
 * pointer. A Module looks up written members first, then dlsym, and rejects symbols that belong to
 * a dependency. Written members are keyed by dlopen handle in a process-wide map, so LazyModules
 * that open the same object see the same writes.
 */
#include "velora/deferred_imports.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <spdlog/spdlog.h>

#include "velora/core/error.hpp"
#include "velora/core/log.hpp"

namespace velora::deferred_imports {

// Members written onto one loaded object; shared by every Module of that handle.
struct Module::Written {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, void*, std::less<>> members;
};

namespace {

// dlopen returns the same handle when an already loaded object is opened again, so every Module of
// one object gets the same Written. Entries are never removed from this map.
std::shared_ptr<Module::Written> written_for(void* handle) {
  static std::mutex mutex;
  static std::map<void*, std::shared_ptr<Module::Written>> by_handle;
  std::lock_guard lock(mutex);
  auto& slot = by_handle[handle];
  if (!slot) slot = std::make_shared<Module::Written>();
  return slot;
}

// Names of the symbols that an ELF object defines and exports, read from its dynamic
// symbol table on disk. Nothing (not an error) when the file cannot be read as ELF.
std::vector<std::string> exported_symbols(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path, std::ios::binary);
  if (!in) return names;
  auto read_at = [&in](std::streamoff offset, void* out, std::size_t size) {
    in.seekg(offset);
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
  };
  ElfW(Ehdr) eh{};
  // The file is parsed only when its magic, its class matching this process's word size and its
  // section header size all fit; anything else yields an empty list.
  if (!read_at(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0)
    return names;
  std::vector<ElfW(Shdr)> sections(eh.e_shnum);
  if (!read_at(static_cast<std::streamoff>(eh.e_shoff), sections.data(), sections.size() * sizeof(ElfW(Shdr))))
    return names;
  for (const auto& sh : sections) {
    // Only dynamic symbol tables are read, and the index of their string table is range-checked
    // before it is used.
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(ElfW(Sym)))
      continue;
    const auto& strsec = sections[sh.sh_link];
    std::string strtab(strsec.sh_size, '\0');
    std::vector<ElfW(Sym)> symbols(sh.sh_size / sizeof(ElfW(Sym)));
    if (!read_at(static_cast<std::streamoff>(strsec.sh_offset), strtab.data(), strtab.size()) ||
        !read_at(static_cast<std::streamoff>(sh.sh_offset), symbols.data(), symbols.size() * sizeof(ElfW(Sym))))
      return names;
    for (const auto& sym : symbols) {
      const auto bind = ELF64_ST_BIND(sym.st_info);
      const auto type = ELF64_ST_TYPE(sym.st_info);
      const auto visibility = ELF64_ST_VISIBILITY(sym.st_other);
      // Undefined entries are imports, name offset 0 is the empty name, and an offset past the
      // table would read outside it.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || sym.st_name >= strtab.size()) continue;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      if (type == STT_SECTION || type == STT_FILE) continue;
      // Local, hidden and internal symbols are not exported, so they are not listed.
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      // The name runs to the next NUL; the std::string's own terminator ends the last one.
      names.emplace_back(strtab.c_str() + sym.st_name);
    }
  }
  return names;
}

}  // namespace

Module::Module(std::string name, std::string path, void* handle)
    : name_(std::move(name)), path_(std::move(path)), handle_(handle), written_(written_for(handle)) {}

std::string Module::repr() const { return "<module '" + name_ + "' from '" + path_ + "'>"; }

// A written member shadows an exported symbol of the same name. The lock is released before dlsym
// is called.
void* Module::find(std::string_view member) const {
  {
    std::lock_guard lock(written_->mutex);
    auto it = written_->members.find(member);
    if (it != written_->members.end()) return it->second;
  }
  const std::string symbol(member);
  void* address = dlsym(handle_, symbol.c_str());
  if (address == nullptr) return nullptr;
  // A handle's lookup also searches the objects it depends on (libc under libm): a name
  // found there is no member of this object.
  Dl_info info{};
  link_map* owner = nullptr;
  link_map* self = nullptr;
  // The owner of the address comes from dladdr1, and this handle's own link map from dlinfo. If
  // either call fails, the address is kept.
  if (dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 && owner != nullptr &&
      dlinfo(handle_, RTLD_DI_LINKMAP, &self) == 0 && self != nullptr && owner != self)
    return nullptr;
  return address;
}

std::vector<std::string> Module::members() const {
  // Symbols are read from disk on every call. The sort and unique steps then drop names that are
  // both exported and written.
  auto names = exported_symbols(path_);
  {
    std::lock_guard lock(written_->mutex);
    for (const auto& [member, value] : written_->members) names.push_back(member);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Module::set(std::string member, void* value) const {
  std::lock_guard lock(written_->mutex);
  written_->members[std::move(member)] = value;
}

LazyModule::LazyModule(std::string name, bool delay_until_use, ImportArgs import_args)
    : name_(std::move(name)),
      delay_until_use_(delay_until_use),
      import_args_(std::move(import_args)),
      logger_(velora::log::get("lazy." + name_)) {
  // An eager load can throw ImportError out of the constructor.
  if (!delay_until_use_) _import();
}

// These setters change only the wrapper: once a module is loaded, _import returns early, so a new
// name or new import_args no longer take effect.
void LazyModule::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}
void LazyModule::set_delay_until_use(bool delay_until_use) {
  std::lock_guard lock(mutex_);
  delay_until_use_ = delay_until_use;
}
void LazyModule::set_import_args(ImportArgs import_args) {
  std::lock_guard lock(mutex_);
  import_args_ = std::move(import_args);
}
void LazyModule::set_logger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

bool LazyModule::is_reserved(std::string_view attribute) noexcept {
  return attribute == "_name" || attribute == "_module" || attribute == "_delay_until_use" ||
         attribute == "_import_args" || attribute == "_logger" || attribute == "__dict__";
}

std::shared_ptr<const Module> LazyModule::module() const {
  std::lock_guard lock(mutex_);
  return module_;
}

void LazyModule::_import() {
  std::lock_guard lock(mutex_);
  // Checking under the same lock that guards the open means two threads calling at once produce a
  // single dlopen and a single log line.
  if (module_) return;
  const std::string& file = import_args_.file.empty() ? name_ : import_args_.file;
  if (file.empty()) throw ImportError("懒加载失败：无法导入 " + name_ + " - Empty module name");
  // Clearing any earlier error makes the dlerror call below report this dlopen.
  dlerror();
  // RTLD_NOW resolves every symbol at open, so a missing dependency fails here with an ImportError
  // rather than at a later call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | (import_args_.global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    const char* cause = dlerror();
    throw ImportError("懒加载失败：无法导入 " + name_ + " - " + (cause ? cause : "cannot be loaded"));
  }
  // The handle stays open for the life of the process: callers keep the addresses they read.
  std::string path = file;
  link_map* map = nullptr;
  // When the loader reports no name, the requested file is kept as the path.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0')
    path = map->l_name;
  module_ = std::shared_ptr<const Module>(new Module(name_, std::move(path), handle));
  // The log line is written only on the call that created the module, and the lock is still held.
  first_import_done();
}

void LazyModule::first_import_done() {
  if (logger_) logger_->debug("首次导入完成：{}", name_);
}

void* LazyModule::getattr(std::string_view member) {
  _import();
  auto mod = module();
  // mod is non-null here: _import either set module_ or threw, and nothing shown clears module_.
  void* address = mod->find(member);
  if (address == nullptr)
    throw AttributeError("module '" + mod->name() + "' has no attribute '" + std::string(member) + "'");
  return address;
}

std::vector<std::string> LazyModule::dir() {
  _import();
  return module()->members();
}

void LazyModule::setattr(std::string_view member, void* value) {
  // The reserved check comes before _import, so a rejected write never opens the object.
  if (is_reserved(member))
    throw AttributeError("'" + std::string(member) + "' is an attribute of the LazyModule itself");
  _import();
  module()->set(std::string(member), value);
}

std::string LazyModule::repr() const {
  std::lock_guard lock(mutex_);
  if (module_) return module_->repr();
  return "<LazyModule '" + name_ + "' (not loaded yet)>";
}

LazyModule& talib() {
  // A function-local static is constructed once, on the first talib() call. Because
  // delay_until_use is true, constructing it opens nothing.
  static LazyModule handle("talib", true, ImportArgs{.file = std::string(TALIB_SHARED_OBJECT)});
  return handle;
}

}  // namespace velora::deferred_imports
