/*
 * Tests the file helpers declared in files.hpp: bounded reads of regular files, and the folder
 * replacement that swaps in a staged sibling folder. Small helpers read, write and list files
 * inside a TempDir. The replacement tests check that new files land beside every untouched entry,
 * that refused sets change nothing, that a process working inside the folder still reaches it
 * afterwards, and that a replacement paused through detail::replace_files_step in a forked child
 * keeps its staging folder while the parent runs a whole replacement of its own.
 */
#include "velora/core/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velora/core/error.hpp"

namespace core_files_test {

namespace {

namespace fs = std::filesystem;
namespace files = velora::files;
using velora::testing::TempDir;

// Returns the file's whole contents, read in binary mode so no bytes are translated.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parents are created first, so nested paths such as out/sub/deep/x.txt can be written in one
// call.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Names one level of entries as a sorted set, so comparisons ignore the directory's listing order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The bound is inclusive: ten bytes pass with max_bytes 10 and fail with 9, and an empty file
// passes with a bound of 0.
TEST(FilesReadRegular, ReadsUpToTheBoundAndRefusesTheRest) {
  TempDir tmp;
  write(tmp.path() / "ten", "0123456789");
  EXPECT_EQ(files::read_regular_file(tmp.path() / "ten", 10), "0123456789");
  EXPECT_EQ(files::read_regular_file(tmp.path() / "ten", 1 << 20), "0123456789");
  EXPECT_THROW(files::read_regular_file(tmp.path() / "ten", 9), velora::OSError);
  write(tmp.path() / "empty", "");
  EXPECT_EQ(files::read_regular_file(tmp.path() / "empty", 0), "");
  fs::create_symlink(tmp.path() / "ten", tmp.path() / "link");
  EXPECT_EQ(files::read_regular_file(tmp.path() / "link", 10), "0123456789");
  // A sparse file far past the bound is refused without being read.
  {
    std::ofstream(tmp.path() / "huge") << "";
    // 1 << 40 bytes is far past the 1 << 20 bound, so the size has to be refused before any byte
    // is read.
    fs::resize_file(tmp.path() / "huge", std::uintmax_t{1} << 40);
  }
  EXPECT_THROW(files::read_regular_file(tmp.path() / "huge", 1 << 20), velora::OSError);

  EXPECT_THROW(files::read_regular_file(tmp.path() / "none", 10), velora::FileNotFoundError);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  // A link to a device: it is followed, and the device behind it must be refused rather than read.
  fs::create_symlink("/dev/zero", tmp.path() / "zero");
  for (const char* name : {"fifo", "folder", "zero"}) {
    try {
      files::read_regular_file(tmp.path() / name, 1 << 20);
      ADD_FAILURE() << name << " was read";
    } catch (const velora::FileNotFoundError&) {
      ADD_FAILURE() << name << " taken for a missing file";
    } catch (const velora::OSError& e) {
      // The OSError message must name the path; checking for the leaf name is enough.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// Two files whose contents carry the tag, so later checks can tell which replacement wrote them.
std::vector<files::FileBytes> set_of(const std::string& tag) {
  return {{"a.txt", "a " + tag}, {"b.csv", "b " + tag}};
}

TEST(FilesReplace, NewFilesBesideEveryOtherEntry) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  write(dir / "a.txt", "old a");
  write(dir / "mine.txt", "mine");
  write(dir / "sub" / "deep" / "x.txt", "x");
  fs::create_symlink("mine.txt", dir / "mine.link");
  // b.csv starts as a link leading outside the folder; the replacement must swap the link itself,
  // never write through it.
  fs::create_symlink(tmp.path() / "outside.txt", dir / "b.csv");  // a link under a new name
  write(tmp.path() / "outside.txt", "outside");
  // Mode 0750 on the folder and on a subfolder, checked after the replacement to show rebuilt
  // folders keep their modes.
  fs::permissions(dir / "sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  files::replace_files(dir, set_of("new"));
  EXPECT_EQ(slurp(dir / "a.txt"), "a new");
  EXPECT_FALSE(fs::is_symlink(dir / "b.csv"));
  EXPECT_EQ(slurp(dir / "b.csv"), "b new");
  EXPECT_EQ(slurp(tmp.path() / "outside.txt"), "outside");  // the link was replaced, not written through
  EXPECT_EQ(slurp(dir / "mine.txt"), "mine");
  EXPECT_EQ(slurp(dir / "sub" / "deep" / "x.txt"), "x");
  EXPECT_EQ(fs::read_symlink(dir / "mine.link"), "mine.txt");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.csv", "mine.txt", "mine.link", "sub"}));
  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  EXPECT_EQ(fs::status(dir).permissions(), mode);
  EXPECT_EQ(fs::status(dir / "sub").permissions(), mode);
  // Only the folder and the outside file remain, so no staging sibling is left behind.
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out", "outside.txt"}));

  // A folder that does not exist yet is made with its parents.
  files::replace_files(tmp.path() / "x" / "y", set_of("fresh"));
  EXPECT_EQ(names_in(tmp.path() / "x" / "y"), (std::set<std::string>{"a.txt", "b.csv"}));
  EXPECT_EQ(names_in(tmp.path() / "x"), (std::set<std::string>{"y"}));
}

// The refused sets are, in turn, a repeated name, a name with a separator, an empty name and "..".
TEST(FilesReplace, RefusedSetsLeaveTheFolderAlone) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  write(dir / "a.txt", "old a");
  const std::vector<std::vector<files::FileBytes>> bad = {
      {{"a.txt", "1"}, {"a.txt", "2"}}, {{"../a.txt", "1"}}, {{"", "1"}}, {{"..", "1"}}};
  for (const auto& set : bad) EXPECT_THROW(files::replace_files(dir, set), velora::ValueError) << set[0].name;
  // A folder under a new file's name makes the whole set fail as an OSError.
  fs::create_directory(dir / "b.csv");
  EXPECT_THROW(files::replace_files(dir, set_of("new")), velora::OSError);
  EXPECT_EQ(slurp(dir / "a.txt"), "old a");
  EXPECT_TRUE(fs::is_directory(dir / "b.csv"));
  // Failed attempts leave no staging sibling beside the folder.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"out"});
  write(tmp.path() / "plain", "a file");
  // A path that is a plain file cannot become the folder, and the file stays untouched.
  EXPECT_THROW(files::replace_files(tmp.path() / "plain", set_of("new")), velora::OSError);
  EXPECT_EQ(slurp(tmp.path() / "plain"), "a file");
}

// The working directory is set inside the folder, then the folder's name is exchanged under it.
TEST(FilesReplace, AProcessWorkingInTheFolderStaysInIt) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  write(dir / "sub" / "x.txt", "x");
  const fs::path before = fs::current_path();
  for (const fs::path& inside : {dir, dir / "sub"}) {
    fs::current_path(inside);
    files::replace_files(dir, set_of("new"));
    // Relative paths still reach the folder: the process was moved to its new self.
    EXPECT_EQ(fs::current_path(), fs::canonical(inside));
    EXPECT_EQ(slurp(inside == dir ? "a.txt" : "../a.txt"), "a new") << inside;
    std::ofstream("here.txt") << "here";
    EXPECT_TRUE(fs::exists(inside / "here.txt")) << inside;
  }
  // Restored so later tests in this process see their usual working directory.
  fs::current_path(before);
}

// A replacement that is still building its set keeps its sibling folder: another one of the
// same folder leaves it, and the first then finishes as usual.
int g_wait_fd = -1;
// Pipe ends used only in the forked child, assigned there before the hook is installed.
int g_tell_fd = -1;
// Hook for the "linked" step, when the staging folder is built but not yet swapped in: it sends
// the parent one byte and blocks until the parent answers. Exit codes 3 and 4 mark pipe failures
// in the status the parent checks.
void wait_after_linking(std::string_view step) {
  if (step != "linked") return;
  char c = 0;
  if (::write(g_tell_fd, "x", 1) != 1) ::_exit(3);  // tell the parent, then wait for it
  if (::read(g_wait_fd, &c, 1) != 1) ::_exit(4);
}

TEST(FilesReplace, AReplacementInProgressIsNotTakenForALeftover) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  write(dir / "mine.txt", "mine");
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The child runs a replacement with the pausing hook; the parent drives it through the two
  // pipes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the parent keeps the other ends, so the child never waits on a parent that is gone.
    ::close(to_child[1]);
    ::close(to_parent[0]);
    g_wait_fd = to_child[0];
    g_tell_fd = to_parent[1];
    files::detail::replace_files_step = wait_after_linking;
    try {
      files::replace_files(dir, set_of("child"));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  char c = 0;
  // Blocks until the child reaches "linked", so its staging folder exists now.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  // Two entries: the folder and the child's staging sibling.
  EXPECT_EQ(names_in(tmp.path()).size(), 2u);  // the child's set, beside the folder
  // The parent's full replacement runs while the child is paused; it must not remove the child's
  // sibling as a leftover.
  files::replace_files(dir, set_of("parent"));
  EXPECT_EQ(slurp(dir / "a.txt"), "a parent");
  EXPECT_EQ(names_in(tmp.path()).size(), 2u);  // still there
  // Releases the child to swap and finish.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child's replacement returned; 1 means it threw.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child swapped last, so its a.txt wins, while mine.txt survives both replacements.
  EXPECT_EQ(slurp(dir / "a.txt"), "a child");
  EXPECT_EQ(slurp(dir / "mine.txt"), "mine");
  // The child removed its old folder after the swap, leaving only out.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"out"});
  ::close(to_child[1]);
  ::close(to_parent[0]);
}

}  // namespace

}  // namespace core_files_test
