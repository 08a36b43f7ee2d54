// Shared pieces of the processing-run tests: a private folder with HOME pointing into it, files
// old enough for the engine, a headless application whose data and log folders live there, and
// readers for the events a run sent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/app/headless_shell.h"
#include "lib/runs/process_run.h"
#include "lib/runs/savings_store.h"
#include "lib/runs/single_file_commands.h"
#include "platform/file.h"

namespace run_test {

namespace fs = std::filesystem;
using vortle::app::Json;

// The file's bytes as every program sees them: a compressed file reads decompressed.
inline std::string read_file(const fs::path& p) {
  auto f = vortle::platform::open(p.c_str(), O_RDONLY);
  if (!f) return "<unreadable>";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Text that compresses well, with some variety so the encoders have work.
inline std::string compressible(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta "};
  std::string s;
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes the file and dates it two hours back, past the engine's minimum age.
inline void write_old(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  const timeval tv[2] = {{::time(nullptr) - 7200, 250000}, {::time(nullptr) - 7200, 500000}};
  ::utimes(p.c_str(), tv);
}

inline Json options(int level = 9) {
  return Json{{"imageCompressionEnabled", false}, {"outputFormat", "jpeg"}, {"effort", 7},
              {"nativeAlgo", "automatic"},        {"level", level},         {"recompress", false}};
}

inline vortle::app::ProcessOptions parsed_options(int level = 9) {
  return *vortle::app::parse_process_options(options(level));
}

struct RunOutput {
  std::vector<Json> events;  // progress payloads in order
  Json outcome;              // {"ok":..} or {"error":..}
  const Json& done() const { return events.back(); }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vortle-run-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    vortle::app::AppHandle handle;
    handle.config = &vortle::app::build_config();
    handle.paths = vortle::app::default_app_paths("com.vortle.test");
    app_ = std::make_unique<vortle::app::HeadlessApp>(std::move(handle));
  }
  void TearDown() override {
    app_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  RunOutput invoke(const std::string& command, const Json& args) {
    RunOutput out;
    for (const auto& r : app_->invoke(command, args)) {
      if (r.kind == vortle::app::HeadlessRecord::Kind::event && r.name == "progress-update")
        out.events.push_back(r.value);
      else if (r.kind != vortle::app::HeadlessRecord::Kind::event)
        out.outcome = r.line();
    }
    return out;
  }
  RunOutput process(const std::vector<std::string>& paths, const std::string& mode,
                    const Json& opts = options()) {
    return invoke("process_paths", {{"paths", paths}, {"mode", mode}, {"options", opts}});
  }
  double stored_savings() { return vortle::app::read_savings(app_->shell.app().paths.data_dir); }

  fs::path root_, home_;
  std::string old_home_;
  std::unique_ptr<vortle::app::HeadlessApp> app_;
};

// A run beside a loop-mounted ext4 volume of `Megabytes` at mnt_, off /tmp's volume.
template <int Megabytes>
class LoopVolumeRun : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount a volume";
    image_ = root_ / "vol.img";
    mnt_ = root_ / "mnt";
    std::filesystem::create_directories(mnt_);
    const std::string cmd = "truncate -s " + std::to_string(Megabytes) + "M " + image_.string() +
                            " && mkfs.ext4 -q -F " + image_.string() +
                            " >/dev/null 2>&1 && mount -o loop " + image_.string() + " " +
                            mnt_.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    RunTest::TearDown();
  }
  std::filesystem::path image_, mnt_;
  bool mounted_ = false;
};

}  // namespace run_test
