// The single-file commands' failures as the caller reads them: every text names the file, once.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/runs/single_file_commands.h"
#include "main/throwaway_user.h"
#include "support/lib_fixture.h"

namespace lib_test {
namespace {

class SingleFileTexts : public CommandTest {
 protected:
  std::string rejection(const char* command, const std::string& path) {
    const Json line = outcome(app->invoke(command, {{"src", path}})).line();
    EXPECT_TRUE(line.contains("error")) << command << " " << line.dump();
    return line.value("error", std::string());
  }
  TempDir dir;
};

TEST_F(SingleFileTexts, EveryFailureNamesThePath) {
  const std::string d = dir.path().string();
  write_file(dir.path() / "file", "plain");
  ASSERT_EQ(::symlink("file", (dir.path() / "link").c_str()), 0);
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string path;
    const char* command;
    std::string reason;  // after "Could not compress|decompress <path>: "
  } cases[] = {
      {d + "/none", "transparently_compress", missing},
      {d + "/none", "undo_transparent_compression", missing},
      {d + "/no-folder/f", "transparently_compress", missing},
      {d + "/no-folder/f", "undo_transparent_compression", missing},
      {d + "/file/f", "transparently_compress", "Not a directory (os error 20)"},
      {d + "/file/f", "undo_transparent_compression", "Not a directory (os error 20)"},
      {d + "/" + std::string(300, 'n'), "transparently_compress",
       "File name too long (os error 36)"},
      {d + "/" + std::string(300, 'n'), "undo_transparent_compression",
       "File name too long (os error 36)"},
      {d + "/link", "undo_transparent_compression",
       "SECURITY VIOLATION: Unsafe symlink traversal rejected."},
  };
  for (const Case& c : cases) {
    const std::string verb =
        std::string_view(c.command) == "transparently_compress" ? "compress " : "decompress ";
    EXPECT_EQ(rejection(c.command, c.path), "Could not " + verb + c.path + ": " + c.reason)
        << c.command << " " << c.path;
  }
}

// A file the caller cannot reach: the account's own rights decide, and the text says which file.
TEST_F(SingleFileTexts, AnUnreachableFileIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  auto user = vortle::testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "useradd is not available";
  ::chmod(dir.path().c_str(), 0700);  // root's own folder: no way in for the account
  const std::string p = (dir.path() / "f").string();
  write_file(p, std::string(100000, 'a'));

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0) ::_exit(3);
    auto c = vortle::app::transparently_compress(p);
    auto r = vortle::app::undo_transparent_compression(p);
    const std::string text =
        (c ? std::string("ok") : c.error()) + "\n" + (r ? std::string("ok") : r.error()) + "\n";
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "Could not compress " + p + ": Permission denied (os error 13)\n" +
                     "Could not decompress " + p + ": Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace lib_test
