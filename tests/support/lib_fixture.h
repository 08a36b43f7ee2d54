// What the command tests share: one private environment for the whole test program (home,
// opener, service registry, privacy root), set before any command reads it, and small helpers
// for files and for the lines a call produced.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/app/headless_shell.h"
#include "lib/app/privacy.h"
#include "platform/opener.h"
#include "platform/service_registry.h"

namespace lib_test {

namespace fs = std::filesystem;
using vortle::app::HeadlessRecord;
using vortle::app::Json;

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable)
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

struct LibEnv {
  fs::path root;      // everything below lives here
  fs::path home;      // HOME
  fs::path opened;    // one line per target the opener was started with
  fs::path registry;  // the service manager's unit folder
  fs::path privacy;   // the privacy root
  fs::path lsof_calls;

  std::vector<std::string> opened_targets() const {
    std::vector<std::string> out;
    std::ifstream in(opened);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The opener runs detached: wait (bounded) until it has written `count` lines.
  std::vector<std::string> wait_opened(std::size_t count) const {
    for (int i = 0; i < 500 && opened_targets().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return opened_targets();
  }
};

inline const LibEnv& lib_env() {
  static const LibEnv env = [] {
    LibEnv e;
    // A death test's child started anew (the threadsafe style) inherits the folder of the
    // process that runs the test, and leaves it to that process: it ends without exit handlers.
    constexpr const char* kInherited = "VORTLE_LIB_TEST_ROOT";
    if (const char* inherited = ::getenv(kInherited)) {
      e.root = inherited;
    } else {
      char tmpl[] = "/tmp/vortle-lib-test-XXXXXX";
      e.root = ::mkdtemp(tmpl);
      ::setenv(kInherited, tmpl, 1);
      // Every test process makes one of these: removed when the process ends, or a run of the
      // suite leaves hundreds behind. The path is kept in storage no destructor touches, and a
      // forked child that exits leaves it to the process that made it.
      static char* const made = ::strdup(tmpl);
      static const pid_t maker = ::getpid();
      std::atexit([] {
        if (::getpid() != maker) return;
        std::error_code ec;
        fs::remove_all(made, ec);
      });
    }
    e.home = e.root / "home";
    e.opened = e.root / "opened.txt";
    e.registry = e.root / "registry";
    e.privacy = e.root / "privacy";
    e.lsof_calls = e.root / "lsof-calls.txt";
    fs::create_directories(e.home);
    fs::create_directories(e.registry);
    fs::create_directories(e.privacy);
    write_file(e.root / "opener.sh",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + e.opened.string() + "'\n", true);
    // A stand-in lsof that names nothing and counts its runs.
    write_file(e.root / "lsof.sh", "#!/bin/sh\necho run >> '" + e.lsof_calls.string() + "'\n",
               true);
    ::setenv("HOME", e.home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv(vortle::platform::kOpenerVariable, (e.root / "opener.sh").c_str(), 1);
    ::setenv(vortle::platform::kUnitFolderVariable, e.registry.c_str(), 1);
    ::unsetenv(vortle::platform::kSystemctlVariable);
    ::setenv(vortle::app::kPrivacyRootVariable, e.privacy.c_str(), 1);
    ::setenv(vortle::app::kLsofVariable, (e.root / "lsof.sh").c_str(), 1);
    return e;
  }();
  return env;
}

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vortle-lib-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::vector<std::string> lines(const std::vector<HeadlessRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.line().dump());
  return out;
}

// The records of one channel, in order.
inline std::vector<Json> channel_records(const std::vector<HeadlessRecord>& records,
                                         const std::string& name) {
  std::vector<Json> out;
  for (const auto& r : records) {
    if (r.kind == HeadlessRecord::Kind::channel && r.name == name) out.push_back(r.value);
  }
  return out;
}

inline const HeadlessRecord& outcome(const std::vector<HeadlessRecord>& records) {
  return records.back();
}

// Every command test starts from the shared environment and a fresh application.
class CommandTest : public ::testing::Test {
 protected:
  const LibEnv& env() const { return env_; }
  const LibEnv& env_ = lib_env();  // before the application, which reads HOME
  std::unique_ptr<vortle::app::HeadlessApp> app = std::make_unique<vortle::app::HeadlessApp>();
};

}  // namespace lib_test
