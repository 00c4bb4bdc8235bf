#include "velora/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "velora/core/error.hpp"
#include "velora/core/md5.hpp"

namespace velora::files {

namespace fs = std::filesystem;

namespace detail {
void (*replace_files_step)(std::string_view step) = nullptr;
}

namespace {

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

[[noreturn]] void os_error(const std::string& what, const fs::path& path, int err) {
  throw OSError(what + " " + quoted_path(path) + ": " + std::strerror(err));
}

[[noreturn]] void open_error(const fs::path& path, int err) {
  if (err == ENOENT) throw FileNotFoundError("No such file or directory: " + quoted_path(path));
  os_error("Cannot open", path, err);
}

// Appends the descriptor's bytes up to its end; past `limit` bytes it stops and says so.
bool read_to_end(int fd, const fs::path& path, std::string& text, std::size_t limit) {
  char buffer[1 << 16];
  for (;;) {
    const std::size_t room = limit - text.size();
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error("Cannot read", path, errno);
    }
    if (static_cast<std::size_t>(n) > room) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out(1, '\'');
  out += path.native();
  out += '\'';
  return out;
}

void check_path(const fs::path& path) {
  const auto& native = path.native();
  const auto nul = native.find('\0');
  if (nul != std::string::npos)
    throw ValueError("embedded null byte in path " + quoted_path(native.substr(0, nul)));
}

std::string read_text(const fs::path& path) {
  check_path(path);
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) open_error(path, errno);
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  read_to_end(fd.get(), path, text, std::numeric_limits<std::size_t>::max() - 1);
  return text;
}

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  check_path(path);
  // Non-blocking, so that opening a FIFO returns at once; a regular file reads as usual.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) open_error(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) os_error("Cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted_path(path));
  const auto too_long = [&] {
    return OSError("Longer than " + std::to_string(max_bytes) + " bytes: " + quoted_path(path));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_long();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // The size can change between the look and the read: the bound holds for what is read.
  if (!read_to_end(fd.get(), path, text, max_bytes)) throw too_long();
  return text;
}

// ---- replacing a folder's files --------------------------------------------------------------

namespace {

void step(std::string_view name) {
  if (detail::replace_files_step) detail::replace_files_step(name);
}

Fd open_dir_at(int at, const std::string& name, const fs::path& shown) {
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) os_error("Cannot open the folder", shown, errno);
  return fd;
}

// The names in a folder, "." and ".." aside.
std::vector<std::string> entry_names(int dir_fd, const fs::path& shown) {
  const int own = ::dup(dir_fd);
  if (own < 0) os_error("Cannot list", shown, errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int err = errno;
    ::close(own);
    os_error("Cannot list", shown, err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) os_error("Cannot list", shown, err);
  return names;
}

struct stat stat_at(int at, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) os_error("Cannot read", shown, errno);
  return st;
}

// Whether something is mounted at the entry: a bind mount of the same file system included,
// which its device number alone does not show.
bool is_mount_root(int at, const std::string& name, const struct stat& st, dev_t device) {
  if (st.st_dev != device) return true;
  struct statx sx {};
  if (::statx(at, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

void write_new_file(int dir_fd, const std::string& name, const std::string& bytes, const fs::path& shown) {
  const Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) os_error("Cannot create", shown, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error("Cannot write", shown, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the swap, so that a power cut never shows the new set with empty files.
  if (::fsync(fd.get()) != 0) os_error("Cannot write", shown, errno);
}

// Owner (where permitted), mode and, for a folder whose content is unchanged, times of a
// rebuilt folder as the original has them. Set once the folder is filled: a mode without
// write permission would stop the filling.
void copy_folder_attributes(int fd, const struct stat& st, bool times) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give a folder away; the folder stays the caller's then.
  }
  ::fchmod(fd, st.st_mode & 07777);
  if (times) {
    const timespec both[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, both);
  }
}

// Hard links in `to` to every entry of `from` (but the names in `skip`); folders are rebuilt
// of links. An entry on another file system (a mount point) is refused: it could neither be
// linked nor be left in the old folder that is removed afterwards.
void link_entries(int from, int to, const fs::path& shown, dev_t device, const std::set<std::string>& skip) {
  for (const std::string& name : entry_names(from, shown)) {
    if (skip.contains(name)) continue;
    const fs::path entry = shown / name;
    const struct stat st = stat_at(from, name, entry);
    if (is_mount_root(from, name, st, device))
      throw OSError("Another file system is mounted at " + quoted_path(entry) +
                    ": its folder cannot be replaced in one step");
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0700) != 0) os_error("Cannot create", entry, errno);
      const Fd sub_from = open_dir_at(from, name, entry);
      const Fd sub_to = open_dir_at(to, name, entry);
      link_entries(sub_from.get(), sub_to.get(), entry, device, {});
      copy_folder_attributes(sub_to.get(), st, true);
    } else if (::linkat(from, name.c_str(), to, name.c_str(), 0) != 0) {
      os_error("Cannot link", entry, errno);
    }
  }
}

// Sibling folders of earlier replacements of this folder share this prefix: short, so that a
// folder name of any allowed length still leaves room, and the folder's own, so that
// replacements of other folders in the same parent are never touched.
std::string staging_prefix(const std::string& folder_name) { return ".vx-" + md5_hex(folder_name).substr(0, 8) + "-"; }

// A replacement holds a lock on its sibling folder while it builds it; a folder of the prefix
// that nobody holds was left by a replacement that was killed (the kernel drops the locks of
// a dead process) or by one that had swapped already. Those are removed.
void remove_leftovers(int parent_fd, const fs::path& parent, const std::string& prefix) {
  for (const std::string& name : entry_names(parent_fd, parent)) {
    if (!name.starts_with(prefix)) continue;
    const Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    fs::remove_all(parent / name, ignored);
  }
}

struct Target {
  fs::path parent;
  std::string name;
  struct stat st {};
};

// The folder itself, links resolved: its parent is where the sibling must live.
Target resolve_target(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OSError("Cannot create the folder " + quoted_path(folder) + ": " + ec.message());
  const fs::path real = fs::canonical(folder, ec);
  if (ec) throw OSError("Cannot resolve the folder " + quoted_path(folder) + ": " + ec.message());
  if (!real.has_filename() || real == real.root_path())
    throw OSError("Cannot replace the files of the root folder " + quoted_path(real));
  Target t{real.parent_path(), real.filename().string()};
  if (::stat(real.c_str(), &t.st) != 0) os_error("Cannot read", real, errno);
  if (!S_ISDIR(t.st.st_mode)) throw OSError("Not a directory: " + quoted_path(folder));
  return t;
}

void check_names(std::span<const FileBytes> files) {
  std::set<std::string> seen;
  for (const FileBytes& f : files) {
    if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find('/') != std::string::npos ||
        f.name.find('\0') != std::string::npos)
      throw ValueError("not a plain file name: " + quoted_path(f.name));
    if (!seen.insert(f.name).second) throw ValueError("file name given twice: " + quoted_path(f.name));
  }
}

// Builds the new set in the locked sibling folder `stage`.
void fill_staging(int stage, int old, const Target& t, std::span<const FileBytes> files,
                  const std::set<std::string>& names) {
  const fs::path shown = t.parent / t.name;
  for (const FileBytes& f : files) {
    step("write " + f.name);
    write_new_file(stage, f.name, f.bytes, shown / f.name);
  }
  link_entries(old, stage, shown, t.st.st_dev, names);
  copy_folder_attributes(stage, t.st, false);
  if (::fsync(stage) != 0) os_error("Cannot write", shown, errno);
  step("linked");
}

// Entries that appeared in the old folder while the new set was built: moved across, so
// that they are not removed with it.
void carry_late_entries(int old, int fresh, const fs::path& shown) {
  const std::vector<std::string> present = entry_names(fresh, shown);
  const std::set<std::string> have(present.begin(), present.end());
  for (const std::string& name : entry_names(old, shown))
    if (!have.contains(name)) ::renameat2(old, name.c_str(), fresh, name.c_str(), RENAME_NOREPLACE);
}

// A process working in the folder (or below it) would be left in the removed old one after
// the swap, where every relative path fails: it is to move to the same path, then the new
// folder's. Read before the swap, which moves the old folder's name.
std::string working_directory_within(const fs::path& folder) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  const std::string& c = cwd.native();
  const std::string& f = folder.native();
  if (c == f || (c.size() > f.size() && c.starts_with(f) && c[f.size()] == '/')) return c;
  return {};
}

}  // namespace

void replace_files(const fs::path& folder, std::span<const FileBytes> files) {
  check_path(folder);
  check_names(files);
  const Target t = resolve_target(folder);
  const fs::path shown = t.parent / t.name;
  const Fd parent = open_dir_at(AT_FDCWD, t.parent.string(), t.parent);
  struct stat parent_st {};
  if (::fstat(parent.get(), &parent_st) != 0) os_error("Cannot read", t.parent, errno);
  if (is_mount_root(parent.get(), t.name, t.st, parent_st.st_dev))
    throw OSError(quoted_path(shown) + " is the root of a file system: its files cannot be replaced in one step");
  const Fd old = open_dir_at(parent.get(), t.name, shown);

  std::set<std::string> names;
  for (const FileBytes& f : files) {
    names.insert(f.name);
    struct stat st {};
    if (::fstatat(old.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      throw OSError("Is a directory: " + quoted_path(shown / f.name));
  }

  const std::string return_to = working_directory_within(shown);
  const std::string prefix = staging_prefix(t.name);
  remove_leftovers(parent.get(), t.parent, prefix);
  std::string path = (t.parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(path.data())) os_error("Cannot create a folder in", t.parent, errno);
  const fs::path staging_path = path;
  const std::string staging = staging_path.filename().string();
  const Fd stage(::openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  try {
    // Another replacement's cleanup may have taken the new folder for a leftover between its
    // creation and this lock: then it is not ours any more.
    struct stat by_fd {}, by_name {};
    if (!stage || ::flock(stage.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(stage.get(), &by_fd) != 0 ||
        ::fstatat(parent.get(), staging.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        by_fd.st_ino != by_name.st_ino)
      throw OSError("Cannot hold the folder " + quoted_path(staging_path) + ": another process removed it");
    step("staged");
    fill_staging(stage.get(), old.get(), t, files, names);
    if (::renameat2(parent.get(), staging.c_str(), parent.get(), t.name.c_str(), RENAME_EXCHANGE) != 0)
      os_error("Cannot swap in the new files of", shown, errno);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(staging_path, ignored);
    throw;
  }
  step("swapped");
  if (!return_to.empty() && ::chdir(return_to.c_str()) != 0) {
    // A folder below it that is gone by now: nothing better to go to.
  }
  // The new set is in place and the call has done its work: what follows only tidies up, and
  // a failure there leaves the old folder for the next replacement to remove.
  try {
    carry_late_entries(old.get(), stage.get(), shown);
  } catch (const OSError&) {
    return;
  }
  ::fsync(parent.get());
  step("merged");
  std::error_code ignored;
  fs::remove_all(staging_path, ignored);
  step("removed");
}

}  // namespace velora::files
