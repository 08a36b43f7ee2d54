// Why a run left files as they are, as its last payload tells the page: an ordinary account's
// run over its own folder that holds a folder of root's. vtool runs as a real child process under
// a throw-away account.
#include <grp.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "main/throwaway_user.h"
#include "run_fixture.h"

namespace run_test {
namespace {

using vortle::app::is_transparently_compressed;

// The "progress-update" payloads of `vtool run compress DIR` run as `user`.
std::vector<nlohmann::json> payloads_as(const vortle::testing::ThrowawayUser& user,
                                        const fs::path& home, const fs::path& dir) {
  // Made before the fork: the child of a threaded process only calls what is safe there.
  const std::string home_var = "HOME=" + home.string();
  char* const argv[] = {const_cast<char*>("vtool"),
                        const_cast<char*>("run"),
                        const_cast<char*>("compress"),
                        const_cast<char*>(dir.c_str()),
                        const_cast<char*>("--level"),
                        const_cast<char*>("1"),
                        nullptr};
  char* const envp[] = {const_cast<char*>(home_var.c_str()),
                        const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int out[2];
  if (null < 0 || ::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::dup2(null, 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0)
      ::_exit(126);
    ::execve(VTOOL_EXE, argv, envp);
    ::_exit(127);
  }
  ::close(null);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "progress-update") events.push_back(j["payload"]);
  }
  return events;
}

TEST_F(RunTest, SkippedFilesAreCountedByWhyTheyWereLeftAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  auto user = vortle::testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "useradd is not available";
  const auto own = [&](const fs::path& p) {
    ASSERT_EQ(::chown(p.c_str(), user->uid(), user->gid()), 0) << p;
  };
  ::chmod(root_.c_str(), 0755);
  const fs::path home = root_ / "account", dir = home / "work", locked = dir / "roots";
  write_old(dir / "mine.txt", compressible(200000, 1));
  // root's folder: root's own files, and one of the account's that it cannot replace there.
  write_old(locked / "a.txt", compressible(200000, 2));
  write_old(locked / "b.txt", compressible(200000, 3));
  write_old(locked / "theirs.txt", compressible(200000, 4));
  for (const fs::path& p : {home, dir, dir / "mine.txt", locked / "theirs.txt"}) own(p);
  ::chmod(locked.c_str(), 0755);

  const std::vector<nlohmann::json> events = payloads_as(*user, home, dir);
  ASSERT_FALSE(events.empty());
  const nlohmann::json& done = events.back();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["compressedCount"], 1);
  EXPECT_EQ(done["skippedCount"], 3);
  EXPECT_EQ(done["skippedReasons"],
            (nlohmann::json{{"cantPreserveOwner", 2}, {"notPermitted", 1}}));
  EXPECT_EQ(done["sudoFailed"], false);
  // The first full payload already carries the key, empty.
  const auto first = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.contains("skippedReasons"); });
  ASSERT_NE(first, events.end());
  EXPECT_EQ((*first)["skippedReasons"], nlohmann::json::object());
  for (const char* f : {"a.txt", "b.txt", "theirs.txt"})
    EXPECT_FALSE(is_transparently_compressed((locked / f).string())) << f;
}

}  // namespace
}  // namespace run_test
