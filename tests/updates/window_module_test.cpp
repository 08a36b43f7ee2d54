// A single-file program's update brings the new program's window module, named for its version,
// beside it: the new program finds its own module, the running one keeps its own, and what is
// left of older versions goes at the next start.
#include "main/window_loader/window_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/app/update_commands.h"
#include "update_fixture.h"
#include "updates/window_module_file.h"

namespace {

namespace fs = std::filesystem;
using namespace vortle::test;

// Python that adds entries to the tar `t`: add(name, data) for a file, with `kind` a link or a
// folder.
const std::string kTarHelpers =
    "def add(t, name, data=b'', mode=0o755, kind=tarfile.REGTYPE, link=''):\n"
    "  i = tarfile.TarInfo(name); i.mode = mode; i.type = kind; i.linkname = link\n"
    "  i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
    "  t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
    "prog = b'#!/bin/sh\\necho new program\\n'\n"
    "t = tarfile.open(out, 'w:gz')\n";

TEST_F(UpdateCommands, TheUpdateBringsTheNewProgramsModuleAndTheNextStartSweepsTheOld) {
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_EQ(read_text(program_), kNewProgram);
  // The old module stays while the old program may still run; the new one is where the new
  // program's loader looks.
  EXPECT_EQ(modules(), (std::vector<std::string>{kOldModule, kNewModule}));
  EXPECT_EQ(read_text(program_.parent_path() / kOldModule), "old module\n");
  const fs::path found = vortle::window_loader::window_module_path(program_, "1.0.4");
  EXPECT_EQ(found, program_.parent_path() / kNewModule);
  EXPECT_EQ(read_text(found), kNewModuleContent);
  EXPECT_TRUE(strays().empty());

  // The new program's start.
  config_.version = "1.0.4";
  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  EXPECT_EQ(modules(), std::vector<std::string>{kNewModule});
}

// A module of the new version already beside the program is never replaced (a failure would
// then remove it): the same bytes (an install killed after placing it) are kept and the install
// goes on; other bytes refuse the install and stay.
TEST_F(UpdateCommands, AModuleAlreadyThereIsKeptOrRefusesTheInstall) {
  const fs::path there = program_.parent_path() / kNewModule;
  write_text(there, "someone else's module\n");
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  EXPECT_EQ(invoke("install_update")["error"].get<std::string>(),
            "The update's window module cannot be placed: another " + there.string() +
                " is already beside the program");
  EXPECT_EQ(read_text(there), "someone else's module\n");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());

  write_text(there, kNewModuleContent);
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_EQ(read_text(program_), kNewProgram);
  EXPECT_EQ(read_text(there), kNewModuleContent);
}

// What a single-file program's archive must bring beside the program, each refused before
// anything is replaced: the old program and its module stay as they were, and no new module is
// left.
TEST_F(UpdateCommands, AnArchiveWithoutTheNewProgramsModuleIsRefused) {
  const struct {
    const char* what;
    std::string entries;  // python adding to `t`
    std::string error;
  } cases[] = {
      {"the program alone", "add(t, 'vortle', prog)\n",
       "The update archive holds no window module vortle-window-1.0.4.so beside its program: the "
       "new program's window could not start"},
      {"the running version's module",
       "add(t, 'vortle', prog); add(t, '" + kOldModule + "', b'm')\n",
       "The update's window module vortle-window-1.0.3.so is not the one of version 1.0.4 "
       "(vortle-window-1.0.4.so)"},
      {"another module besides its own",
       "add(t, 'vortle', prog); add(t, '" + kNewModule +
           "', b'm'); add(t, 'vortle-window-1.0.5.so', b'm')\n",
       "The update's window module vortle-window-1.0.5.so is not the one of version 1.0.4 "
       "(vortle-window-1.0.4.so)"},
      {"a folder of the module's name",
       "add(t, 'vortle', prog); add(t, '" + kNewModule + "', kind=tarfile.DIRTYPE)\n",
       "The update's window module is not a regular file: vortle-window-1.0.4.so"},
      {"a link of the module's name",
       "add(t, 'vortle', prog); add(t, '" + kNewModule +
           "', kind=tarfile.SYMTYPE, link='vortle')\n",
       "The update's window module is not a regular file: vortle-window-1.0.4.so"},
      {"the module alone", "add(t, '" + kNewModule + "', b'm')\n",
       "The update archive must hold exactly one program or bundle"},
      {"a program that cannot start comes first", "add(t, 'vortle', prog, mode=0o644)\n",
       "The update's program is not executable: vortle"},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_ / "www/dl/module.tar.gz";
    python_archive(archive, kTarHelpers + c.entries + "t.close()\n");
    auto r = updater().download_and_install(offered(server_->url("/dl/module.tar.gz"), archive));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_EQ(modules(), std::vector<std::string>{kOldModule}) << c.what;
    EXPECT_EQ(read_text(program_.parent_path() / kOldModule), "old module\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

// The module is in place before the program's exchange; when the exchange itself fails (the
// staged program gone from under it), the new module goes again and the old program stays.
TEST_F(UpdateCommands, AFailedProgramSwapTakesTheNewModuleOut) {
  bool module_was_placed = false;
  auto u = updater_with([&](vortle::updates::UpdaterConfig& config) {
    config.sync_file = [&](int fd) {
      const int rc = ::fsync(fd);
      char buf[4096];
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      if (path.ends_with("/unpacked/vortle")) {
        module_was_placed = fs::exists(program_.parent_path() / kNewModule);
        fs::remove(path);
      }
      return rc;
    };
  });
  auto r = u.download_and_install(
      offered(server_->url("/dl/vortle-1.0.4.tar.gz"), make_archive("vortle-1.0.4.tar.gz")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The update could not be moved into place: No such file or directory");
  EXPECT_TRUE(module_was_placed);
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_EQ(modules(), std::vector<std::string>{kOldModule});
  EXPECT_TRUE(strays().empty());
}

// The start's sweep takes only older versions' modules: regular files of this user named
// "vortle-window-*.so". The running version's stays, and so does a newer one, which an install
// under way has just put there for the program it is about to swap in.
TEST_F(UpdateCommands, TheStartSweepsOnlyOlderModulesOfOurOwn) {
  const fs::path install = program_.parent_path();
  write_text(dir_ / "elsewhere/target", "kept\n");
  const struct {
    std::string name;
    const char* kind;  // "file", "theirs", "link", "folder"
    bool swept;
  } cases[] = {
      {kOldModule, "file", false},  // the running version's
      {"vortle-window-1.0.2.so", "file", true},
      {"vortle-window-1.0.3-rc.1.so", "file", true},
      {"vortle-window-junk.so", "file", true},
      {kNewModule, "file", false},
      {"vortle-window-1.0.3+other.so", "file", true},
      {"vortle-window.so", "file", false},
      {"vortle-window-1.0.1.so.bak", "file", false},
      {"vortle-window-1.0.0.so", "theirs", false},
      {"vortle-window-0.9.0.so", "link", false},
      {"vortle-window-0.8.0.so", "folder", false},
  };
  for (const auto& c : cases) {
    const fs::path p = install / c.name;
    const std::string kind = c.kind;
    if (kind == "link") {
      fs::create_symlink(dir_ / "elsewhere/target", p);
    } else if (kind == "folder") {
      fs::create_directory(p);
    } else {
      write_text(p, "module\n");
      if (kind == "theirs") {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      }
    }
  }
  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  for (const auto& c : cases) {
    EXPECT_EQ(fs::symlink_status(install / c.name).type() == fs::file_type::not_found, c.swept)
        << c.name;
  }
  EXPECT_EQ(read_text(dir_ / "elsewhere/target"), "kept\n");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_EQ(vortle::updates::sweep_old_window_modules(install, "1.0.3"), 0);
  EXPECT_EQ(vortle::updates::sweep_old_window_modules(install, "not a version"), 0);
}

}  // namespace
