#pragma once
// Reading whole files with the library's error kinds.
#include <filesystem>
#include <string>

namespace velora::files {

// The path in single quotes, as error messages show it.
std::string quoted_path(const std::filesystem::path& path);

// A path holding a NUL byte is a ValueError: the system calls would stop at the NUL and
// reach a file the caller did not name.
void check_path(const std::filesystem::path& path);

// The file's bytes. A missing file is a FileNotFoundError naming the path; any other failure
// to open or read it is an OSError naming the path.
std::string read_text(const std::filesystem::path& path);

}  // namespace velora::files
