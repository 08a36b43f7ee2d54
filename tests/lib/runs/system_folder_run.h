// A run over a folder whose path is a system location by its byte prefix ("/Library..."), with
// the scripted helper standing in for the helper daemon. Such a folder can be made only by root.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "run_fixture.h"
#include "scripted_helper.h"

namespace run_test {

class SystemFolderRun : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    char tmpl[] = "/LibraryVortleTest-XXXXXX";
    if (::geteuid() != 0 || ::mkdtemp(tmpl) == nullptr)
      GTEST_SKIP() << "needs root to make a folder in /";
    system_dir_ = tmpl;
    ::setenv("VORTLE_SOCKET_PATH", helper_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORTLE_SOCKET_PATH");
    if (!system_dir_.empty()) std::filesystem::remove_all(system_dir_);
    RunTest::TearDown();
  }
  ScriptedHelper helper_;
  std::filesystem::path system_dir_;
};

}  // namespace run_test
