// Fixtures for the file-operation tests: a private temporary folder that is also the staging
// folder (TMPDIR), files with old modification times, child processes that hold files open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brimfold/src/openfiles.h"
#include "brimfold/src/records.h"
#include "platform/file.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "support/file_holder.h"

namespace fileops_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::size_t n, unsigned seed = 1) {
  // Compressible but not trivial: numbered lines with a little noise.
  Bytes out;
  out.reserve(n + 64);
  std::mt19937 rng(seed);
  std::uint64_t line = 0;
  while (out.size() < n) {
    std::string s = "line " + std::to_string(line++) + " value " + std::to_string(rng() % 1000) +
                    " the quick brown fox\n";
    out.insert(out.end(), s.begin(), s.end());
  }
  out.resize(n);
  return out;
}

inline Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline void write_raw(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The file's bytes as the system reads them (decompressed when flagged).
inline Bytes read_all(const std::string& path) {
  Bytes out;
  auto f = vortle::platform::open(path.c_str(), O_RDONLY);
  if (!f) return out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

inline vortle::platform::Stat lst(const std::string& path) {
  auto st = vortle::platform::lstat(path.c_str());
  EXPECT_TRUE(st.has_value()) << path;
  return st ? *st : vortle::platform::Stat{};
}

inline bool flagged(const std::string& path) {
  return (lst(path).st_flags & vortle::platform::UF_COMPRESSED) != 0;
}

inline void age(const std::string& path, int seconds_back = 3600) {
  timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds_back;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Names in `dir` that begin with the staging prefix.
inline std::vector<std::string> staging_leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".brimfold.tmp.")) out.push_back(e.path());
  return out;
}

// A fresh folder per test, used as TMPDIR so every clone is staged in it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/var/tmp/vortle-fileops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    stage_ = dir_ + "/stage";
    ::mkdir(stage_.c_str(), 0700);
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", stage_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(staging_leftovers(stage_).empty()) << "a staged clone survived";
    EXPECT_TRUE(staging_leftovers(dir_).empty()) << "a staged clone survived";
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A regular file with an old modification time.
  std::string make(const std::string& name, const Bytes& data) {
    const std::string p = path(name);
    write_raw(p, data);
    age(p);
    return p;
  }

  std::string dir_, stage_;
  std::optional<std::string> old_tmpdir_;
};

using test_support::eventually;
using test_support::Holder;
using test_support::lease_breaking;

// Forgets the cached open-file snapshots, so that the next question sees processes started just
// now (a cached snapshot may be up to 0.5 s or 5 s old by design).
inline void forget_open_file_snapshots() {
  using namespace vortle::brimfold;
  for (SnapshotCache* c : {&write_fd_cache(), &mapping_cache()}) {
    std::lock_guard lock(c->mutex);
    c->current.reset();
  }
}

// Runs `fn` in a child process as user `uid` (group `gid`); answers its exit status, or -1.
template <class F>
int run_as(uid_t uid, gid_t gid, F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(125);
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Options that compress small test files: old enough, no minimum size.
inline vortle::brimfold::EngineOptions test_options(std::uint8_t level = 2) {
  auto o = vortle::brimfold::level_options(level, false);
  o.min_size = 1;
  return o;
}

}  // namespace fileops_test
