#include "velora/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velora/core/error.hpp"

namespace velora::files {

std::string quoted_path(const std::filesystem::path& path) {
  std::string out(1, '\'');
  out += path.native();
  out += '\'';
  return out;
}

void check_path(const std::filesystem::path& path) {
  const auto& native = path.native();
  const auto nul = native.find('\0');
  if (nul != std::string::npos)
    throw ValueError("embedded null byte in path " + quoted_path(native.substr(0, nul)));
}

std::string read_text(const std::filesystem::path& path) {
  check_path(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileNotFoundError("No such file or directory: " + quoted_path(path));
    throw OSError("Cannot open " + quoted_path(path) + ": " + std::strerror(err));
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw OSError("Cannot read " + quoted_path(path) + ": " + std::strerror(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace velora::files
