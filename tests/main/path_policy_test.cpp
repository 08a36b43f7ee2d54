/*
 * Checks which paths the strict policy accepts, where no value means accepted and a text gives the
 * reason for refusal. The comparison of components is tested on plain strings, the policy itself
 * on real files in a folder made by root. The policy cases share that folder and run in sequence,
 * so each change to it has to be undone before the next case relies on it.
 */
#include "main/daemon/path_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;

// Doubled slashes, "." and a trailing slash do not count. ".." is compared as written, not
// resolved, and case matters.
TEST(PathPolicy, ComponentComparison) {
  EXPECT_TRUE(same_components("/Library/Foo/bar", "/Library//Foo/bar"));
  EXPECT_TRUE(same_components("/Library/Foo/bar", "/Library/./Foo/bar/"));
  EXPECT_FALSE(same_components("/Library/Foo/bar", "/Library/Foo/../Foo/bar"));
  EXPECT_FALSE(same_components("/a/b", "/a/B"));
}

// A root-owned folder of mode 0755 holding the files of each case.
class StrictPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned folders need root";
    char tmpl[] = "/var/tmp/vortle-policy-XXXXXX";
    // mkdtemp makes the folder with mode 0700 and the umask can take bits from mkdir's mode, so
    // both modes are set explicitly afterwards.
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    ::mkdir((root_ + "/Foo").c_str(), 0755);
    ::chmod((root_ + "/Foo").c_str(), 0755);
    file_ = root_ + "/Foo/bar";
    std::ofstream(file_) << "data";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; root_ is then empty and there is nothing to
    // remove.
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string root_, file_;
};

TEST_F(StrictPaths, Cases) {
  const std::string canonical_text = "the path goes through a symlink or is not canonical";
  const std::string folder_text = "its folder can be written by someone other than root";
  EXPECT_EQ(strict_path_refusal(file_), std::nullopt);
  const std::string dotted = root_ + "//Foo/./bar";
  EXPECT_EQ(strict_path_refusal(dotted), std::nullopt);
  EXPECT_EQ(strict_path_refusal("Foo/bar"), "not an absolute path");
  EXPECT_EQ(strict_path_refusal(""), "not an absolute path");
  // This leads to the same file, but its components differ from those of the canonical path.
  EXPECT_EQ(strict_path_refusal(root_ + "/Foo/../Foo/bar"), canonical_text);
  EXPECT_EQ(strict_path_refusal(root_ + "/missing"), "No such file or directory (os error 2)");

  // A link is refused both as a folder on the way and, below, as the last component.
  fs::create_directory_symlink(root_ + "/Foo", root_ + "/Link");
  EXPECT_EQ(strict_path_refusal(root_ + "/Link/bar"), canonical_text);
  fs::create_symlink(file_, root_ + "/Foo/alias");
  EXPECT_EQ(strict_path_refusal(root_ + "/Foo/alias"), canonical_text);

  EXPECT_EQ(strict_path_refusal(root_ + "/Foo"), "not a regular file with a single link");
  // A second name raises the link count to 2, so even the original name is refused until it is
  // removed.
  fs::create_hard_link(file_, root_ + "/Foo/second");
  EXPECT_EQ(strict_path_refusal(file_), "not a regular file with a single link");
  fs::remove(root_ + "/Foo/second");

  // Write permission for the group, for others, and for everyone with the sticky bit: each is
  // enough for a refusal.
  for (mode_t mode : {0775, 0757, 01777}) {
    ::chmod((root_ + "/Foo").c_str(), mode);
    EXPECT_EQ(strict_path_refusal(file_), folder_text) << std::oct << mode;
  }
  ::chmod((root_ + "/Foo").c_str(), 0755);
  // The mode is 0755 again, but an owner other than root can write to the folder.
  ASSERT_EQ(::chown((root_ + "/Foo").c_str(), 12345, 0), 0);
  EXPECT_EQ(strict_path_refusal(file_), folder_text);
  ASSERT_EQ(::chown((root_ + "/Foo").c_str(), 0, 0), 0);
  // With owner and mode back, the file is accepted again, so the refusals came from the folder
  // alone.
  EXPECT_EQ(strict_path_refusal(file_), std::nullopt);

  // A file straight in a folder everyone may write to (here /var/tmp, mode 1777).
  char tmpl[] = "/var/tmp/vortle-policy-file-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The file is root's own with mode 0600, yet its folder decides.
  EXPECT_EQ(strict_path_refusal(tmpl), folder_text);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace vortle::daemon
