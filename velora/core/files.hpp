#pragma once
// Reading whole files with the library's error kinds, and replacing a folder's files at once.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velora::files {

// The path in single quotes, as error messages show it.
std::string quoted_path(const std::filesystem::path& path);

// A path holding a NUL byte is a ValueError: the system calls would stop at the NUL and
// reach a file the caller did not name.
void check_path(const std::filesystem::path& path);

// The file's bytes. A missing file is a FileNotFoundError naming the path; any other failure
// to open or read it is an OSError naming the path.
std::string read_text(const std::filesystem::path& path);

// The bytes of a regular file (links followed) of at most max_bytes. A missing file is a
// FileNotFoundError; anything that is not a regular file (a folder, a FIFO, a device), a file
// longer than max_bytes and a failed read are OSErrors naming the path. A FIFO is never
// waited on and a device never read.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// One file of a set that replace_files writes.
struct FileBytes {
  std::string name;  // a plain file name, no separator
  std::string bytes;
};

// Writes the files into the folder (created with its parents, links to it followed) so that
// at every moment, a crash included, the folder holds either all its earlier entries or the
// new files beside every earlier entry of another name. The new set is built in a fresh
// sibling folder that holds the new files and hard links to the folder's other entries (its
// subfolders rebuilt of links), then takes the folder's place in one exchange of the two
// names; the old folder is removed after that. Sibling folders left by a replacement that
// was killed are removed by the next one. A name given twice, or one that is not a plain
// name, is a ValueError; an entry of a new file's name that is a folder, an entry on another
// file system, and every failure of the file system are OSErrors, and leave the folder as it
// was. The folder's parent must be writable, and its file system must exchange names in one
// step (Linux renameat2 with RENAME_EXCHANGE: ext4, xfs, btrfs, tmpfs and others).
void replace_files(const std::filesystem::path& folder, std::span<const FileBytes> files);

namespace detail {
// Tests set this to stop a replacement at one of its steps. It is called with each step's
// name as the step is reached: "staged", "write <name>" before each new file, "linked",
// "swapped", "merged" and "removed".
extern void (*replace_files_step)(std::string_view step);
}  // namespace detail

}  // namespace velora::files
