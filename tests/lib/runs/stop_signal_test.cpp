// A command-line run stopped by a signal (a logout, a closed terminal, Ctrl-C) winds its files in
// flight down before it ends: no staged clone is left beside the files, and every file reads as
// it did. vtool runs as a real child process on a loop-mounted ext4 volume, off /tmp's volume, so
// its clones are staged beside the files.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "run_fixture.h"

namespace run_test {
namespace {

std::vector<std::string> clones_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".brimfold.tmp.")) out.push_back(e.path());
  return out;
}

class StopSignal : public LoopVolumeRun<96> {};

TEST_F(StopSignal, RunEndsWithTheSignalAndLeavesNoCloneBesideTheFiles) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    const fs::path dir = mnt_ / "d";
    fs::remove_all(dir);
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) {
      contents.push_back(compressible(3 << 20, static_cast<unsigned>(i)));
      write_old(dir / ("f" + std::to_string(i)), contents.back());
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::unsetenv("TMPDIR");
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(VTOOL_EXE, "vtool", "run", "compress", dir.c_str(), "--level", "1",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The signal comes while a clone is staged beside a file.
    bool seen = false;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      seen = !clones_in(dir).empty();
      if (!seen && ::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(ended) << "the run ended before any clone was seen";
    ASSERT_TRUE(seen) << "no clone was staged beside the files";
    ::kill(child, sig);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(clones_in(dir), std::vector<std::string>{});
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(read_file(dir / ("f" + std::to_string(i))), contents[i]) << i;
  }
}

}  // namespace
}  // namespace run_test
