#include "platform/root_only_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vortle::platform::test {
namespace {

namespace fs = std::filesystem;

// A uid that no account on the machine needs to have.
constexpr uid_t kOtherUser = 4242;

// Who can change a file is judged on its real path, from / down: every folder and the file
// itself root's and closed to group and others, except that a folder others may write counts
// when it is sticky and root's (they cannot replace root's entry below it).
TEST(RootOnlyPath, WhoCanChangeWhatThePathLeadsTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of root's and of another user need root";
  // Under /run (root's, 0755), so that the chain above each case is root's alone.
  char tmpl[] = "/run/vortle-root-only-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);

  // Each case in a folder of its own, made as "a/b/prog" (root's, 0755) before `make` changes
  // it; `make` answers the path to judge, relative to the case's folder.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> make;
    std::optional<std::string> changeable;  // relative to the case's folder
    std::string real = "a/b/prog";
  };
  const auto set = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  };
  const Case cases[] = {
      {"root's folders and program", [](const std::string&) { return "a/b/prog"; }, std::nullopt},
      {"a folder of another user's",
       [&](const std::string& d) {
         set(d + "/a", 0755, kOtherUser);
         return "a/b/prog";
       },
       "a"},
      {"a folder its group may write",
       [&](const std::string& d) {
         set(d + "/a/b", 0775);
         return "a/b/prog";
       },
       "a/b"},
      {"a folder others may write, not sticky",
       [&](const std::string& d) {
         set(d + "/a", 0777);
         return "a/b/prog";
       },
       "a"},
      {"a sticky folder others may write, root's entry below",
       [&](const std::string& d) {
         set(d + "/a", 01777);
         return "a/b/prog";
       },
       std::nullopt},
      {"a sticky folder others may write, another user's entry below",
       [&](const std::string& d) {
         set(d + "/a", 01777);
         set(d + "/a/b", 0755, kOtherUser);
         return "a/b/prog";
       },
       "a/b"},
      {"a sticky folder of another user's",
       [&](const std::string& d) {
         set(d + "/a", 01777, kOtherUser);
         return "a/b/prog";
       },
       "a"},
      {"the program writable by others",
       [&](const std::string& d) {
         set(d + "/a/b/prog", 0757);
         return "a/b/prog";
       },
       "a/b/prog"},
      {"the program of another user's",
       [&](const std::string& d) {
         set(d + "/a/b/prog", 0755, kOtherUser);
         return "a/b/prog";
       },
       "a/b/prog"},
      {"a link to root's folders",
       [](const std::string& d) {
         fs::create_directory_symlink(d + "/a", d + "/l");
         return "l/b/prog";
       },
       std::nullopt},
      {"a link to another user's folder",
       [&](const std::string& d) {
         set(d + "/a", 0755, kOtherUser);
         fs::create_directory_symlink("a", d + "/l");
         return "l/b/prog";
       },
       "a"},
      // The link itself lies where another user could change it, but what is judged (and what
      // the caller names the file by) is where it led.
      {"a link in another user's folder to root's program",
       [&](const std::string& d) {
         fs::create_directory(d + "/u");
         set(d + "/u", 0755, kOtherUser);
         fs::create_symlink(d + "/a/b/prog", d + "/u/prog");
         return "u/prog";
       },
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = base + "/" + std::to_string(++n);
    fs::create_directories(dir + "/a/b");
    std::ofstream(dir + "/a/b/prog") << "#!/bin/sh\n";
    for (const std::string& p : {dir, dir + "/a", dir + "/a/b", dir + "/a/b/prog"}) set(p, 0755);
    const std::string path = dir + "/" + c.make(dir);
    const auto judged = judge_root_only(path);
    ASSERT_TRUE(judged) << path << ": " << judged.error();
    EXPECT_EQ(judged->real_path, dir + "/" + c.real);
    EXPECT_EQ(judged->changeable_by_others,
              c.changeable ? std::optional(dir + "/" + *c.changeable) : std::nullopt);
    EXPECT_EQ(only_root_can_change(path), !c.changeable);
  }

  // Nothing but a regular file that is there, named by an absolute path, is judged.
  const struct {
    std::string path;
    int error;
  } unjudged[] = {
      {base + "/1/a", EINVAL},
      {base + "/missing", ENOENT},
      {"relative/prog", EINVAL},
      {"", EINVAL},
  };
  for (const auto& u : unjudged) {
    SCOPED_TRACE(u.path);
    EXPECT_EQ(judge_root_only(u.path), std::unexpected(u.error));
    EXPECT_FALSE(only_root_can_change(u.path));
  }
}

}  // namespace
}  // namespace vortle::platform::test
