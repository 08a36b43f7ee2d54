// An installed program is on the disk before the install says so: the new program and its module
// are flushed before they move into place and their folder after, and a flush that fails leaves
// the old program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "support/loop_volume.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vortle::test;

std::string path_of(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Flush {
  std::string path;
  std::string program;  // what the installed program held at that moment
  bool module_placed;   // whether the new module was beside it
};

// The module first (flushed, moved beside the running program, the folder flushed), then the
// program as ever (flushed, exchanged, the folder flushed). A failed flush leaves the old program
// and takes the new module out again.
TEST_F(UpdateCommands, TheNewProgramIsFlushedBeforeItMovesAndItsFolderAfter) {
  struct Case {
    const char* what;
    int fail_at;  // which flush fails (0: none)
    int err;
    const char* error;  // empty: installs
  } cases[] = {
      {"every flush holds", 0, 0, ""},
      {"a signal interrupts each flush", -1, EINTR, ""},
      {"the new module's flush fails", 1, EIO,
       "The update could not be written to the disk: Input/output error"},
      {"the folder's flush after the module fails", 2, EIO,
       "The update could not be written to the disk: Input/output error"},
      {"the new program's flush fails", 3, EIO,
       "The update could not be written to the disk: Input/output error"},
      {"the folder's flush after the program fails", 4, ENOSPC,
       "The update could not be written to the disk: No space left on device"},
  };
  const fs::path new_module = program_.parent_path() / kNewModule;
  for (const auto& c : cases) {
    write_text(program_, "old program\n");
    std::vector<Flush> flushes;
    int calls = 0;
    auto u = updater_with([&](vortle::updates::UpdaterConfig& config) {
      config.sync_file = [&](int fd) {
        ++calls;
        // A signal's interruption comes once for each flush, before it is done.
        if (c.fail_at < 0 && calls % 2 == 1) {
          errno = c.err;
          return -1;
        }
        flushes.push_back({path_of(fd), read_text(program_), fs::exists(new_module)});
        if (static_cast<int>(flushes.size()) == c.fail_at) {
          errno = c.err;
          return -1;
        }
        return ::fsync(fd);
      };
    });
    auto r = u.download_and_install(
        offered(server_->url("/dl/vortle-1.0.4.tar.gz"), make_archive("vortle-1.0.4.tar.gz")));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      ASSERT_EQ(flushes.size(), 4u) << c.what;
      // The new module while it is still staged, with the old program in place...
      EXPECT_TRUE(flushes[0].path.ends_with("/unpacked/" + kNewModule)) << flushes[0].path;
      EXPECT_NE(flushes[0].path.find("/.vortle-update-"), std::string::npos) << flushes[0].path;
      EXPECT_FALSE(flushes[0].module_placed) << c.what;
      // ...the folder once the module is beside the old program...
      EXPECT_EQ(flushes[1].path, program_.parent_path().string()) << c.what;
      EXPECT_TRUE(flushes[1].module_placed) << c.what;
      EXPECT_EQ(flushes[1].program, "old program\n") << c.what;
      // ...the new program while it is still staged...
      EXPECT_TRUE(flushes[2].path.ends_with("/unpacked/vortle")) << flushes[2].path;
      EXPECT_EQ(flushes[2].program, "old program\n") << c.what;
      // ...then the folder, with the new one in place.
      EXPECT_EQ(flushes[3].path, program_.parent_path().string()) << c.what;
      EXPECT_EQ(flushes[3].program, kNewProgram) << c.what;
      EXPECT_EQ(read_text(program_), kNewProgram) << c.what;
      EXPECT_EQ(read_text(new_module), kNewModuleContent) << c.what;
      fs::remove(new_module);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.error) << c.what;
      EXPECT_EQ(static_cast<int>(flushes.size()), c.fail_at) << c.what;
      EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    }
    EXPECT_EQ(modules(), std::vector<std::string>{kOldModule}) << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

// What a power cut leaves right after the install answers: the install folder on a volume of its
// own, whose device is copied past every cache, repaired and mounted. The new program and its
// module are there whole, the old program gone.
TEST_F(UpdateCommands, AnInstallThatAnsweredIsWhatAPowerCutLeaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and mount a loop device";
  for (const char* type : {"ext4", "xfs"}) {
    SCOPED_TRACE(type);
    test_support::LoopVolume vol(type, "");
    if (!vol.ok()) {
      std::cout << "skipped on " << type << ": " << vol.why() << "\n";
      continue;
    }
    // The installed program and its module on that volume, on the disk before the install.
    const fs::path installed = vol / "vortle";
    write_text(installed, "old program\n");
    fs::permissions(installed, fs::perms(0755));
    write_text(vol / kOldModule, "old module\n");
    vol.sync();
    auto u = updater_with(
        [&](vortle::updates::UpdaterConfig& config) { config.install_path = installed; });
    auto r = u.download_and_install(
        offered(server_->url("/dl/vortle-1.0.4.tar.gz"), make_archive("vortle-1.0.4.tar.gz")));
    ASSERT_TRUE(r) << r.error().text;
    const std::string wrong = vol.cut_power();
    ASSERT_TRUE(wrong.empty()) << wrong;
    EXPECT_EQ(read_text(vol.in_copy("vortle")), kNewProgram);
    EXPECT_EQ(read_text(vol.in_copy(kNewModule)), kNewModuleContent);
  }
}

}  // namespace
