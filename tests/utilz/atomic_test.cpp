/*
 * Checks WriteFileAtomic by what it leaves on disk: content, mode and folder listing after a
 * success, message and listing after a failure. Each test has a TempDir of its own, so a listing
 * that names only the target shows that no temporary file stayed beside it.
 */
#include "utilz/atomic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace utilz {
namespace {

using ovtest::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // The mask drops the file type bits, so 0100644 becomes 0644. A missing path gives 0, which no
  // test here expects.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFileAtomic, ReplacesWithModeAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.file("set.json");
  ovtest::writeFile(path, "old content that is longer");
  ::chmod(path.c_str(), 0600);
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(ovtest::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(ovtest::listDir(dir.path()), std::vector<std::string>{"set.json"});
}

TEST(WriteFileAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const std::string target = dir.file("target");
  ovtest::writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(dir.file("link"), "new", 0640));
  EXPECT_EQ(ovtest::readFile(target), "keep");
  // symlink_status looks at the name itself, so a surviving link would fail here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("link"))));
  EXPECT_EQ(modeOf(dir.file("link")), 0640u);
}

TEST(WriteFileAtomic, FailuresLeaveNothingBehind) {
  TempDir dir;
  // The rename fails: the destination is a non-empty folder.
  const std::string path = dir.file("busy");
  std::filesystem::create_directories(path + "/inside");
  Error err = WriteFileAtomic(path, "x", 0644);
  ASSERT_TRUE(err);
  // The part between ".busy." and ".tmp" varies, so only both ends are compared.
  EXPECT_TRUE(err.message().starts_with("rename " + dir.path() + "/.busy.")) << err.message();
  EXPECT_TRUE(err.message().ends_with(".tmp to " + path + ": is a directory")) << err.message();
  EXPECT_EQ(ovtest::listDir(dir.path()), std::vector<std::string>{"busy"});

  err = WriteFileAtomic(dir.file("missing/file"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "create temporary file next to " + dir.file("missing/file") + ": no such file or directory");
}

}  // namespace
}  // namespace utilz
