// What a release carries and what binds it: the version the build sets, and the signed trusted
// comment that must name the very release a manifest offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/shell/build_config.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace app = vortle::app;
using namespace vortle::test;

// The program calls itself by the version its build was configured with, and the update check
// compares against that: a manifest naming it offers nothing, a higher one is offered over it.
TEST_F(UpdateCommands, TheCheckUsesTheBuildsVersion) {
  app::BuildConfig built = app::build_config();
  EXPECT_EQ(built.version, VORTLE_CONFIGURED_VERSION);
  built.update_endpoint = config_.update_endpoint;
  built.update_pubkey = config_.update_pubkey;
  built.update_recovery_key = config_.update_recovery_key;
  built.update_ca_file = config_.update_ca_file;
  built.update_placeholder_keys = false;
  config_ = built;
  headless_ = std::make_unique<app::HeadlessApp>(
      app::AppHandle{&config_, app::AppPaths{dir_ / "data", dir_ / "logs"}, program_});
  EXPECT_EQ(invoke("get_app_version").dump(),
            std::string(R"({"ok":")") + VORTLE_CONFIGURED_VERSION + "\"}");
  write_manifest(VORTLE_CONFIGURED_VERSION, server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(), R"({"ok":null})");
  write_manifest("999.0.0", server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(),
            std::string(R"({"ok":{"version":"999.0.0","currentVersion":")") +
                VORTLE_CONFIGURED_VERSION + R"(","notes":null}})");
}

// A build configured with another version (as a release is) is that version: configured afresh
// from this source tree, its build settings compiled and asked. A version that is not a semantic
// version stops the configuration.
TEST(VersionSetting, AConfiguredVersionIsTheProgramsVersion) {
  const fs::path dir = fs::temp_directory_path() / ("vortle-version-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string src = VORTLE_SOURCE_ROOT, build = (dir / "build").string();
  const std::string configure = "'" + std::string(VORTLE_CMAKE) + "' -S '" + src + "' -B '" +
                                build + "' -G Ninja -DVORTLE_TESTS=OFF -DVORTLE_BENCH=OFF";
  run_command(configure + " -DVORTLE_VERSION=1.0.4 2>&1");
  std::string object = run_command("ninja -C '" + build + "' -t targets all");
  const auto at = object.find("lib/shell/build_config.cpp.o");
  ASSERT_NE(at, std::string::npos);
  object = object.substr(0, at + std::strlen("lib/shell/build_config.cpp.o"));
  object = object.substr(object.rfind('\n') + 1);
  run_command("ninja -C '" + build + "' '" + object + "' 2>&1");
  write_text(dir / "probe.cpp",
             "#include <cstdio>\n#include \"lib/shell/build_config.h\"\n"
             "int main() { std::puts(vortle::app::build_config().version.c_str()); }\n");
  run_command("g++ -std=c++23 -I '" + src + "/src' '" + (dir / "probe.cpp").string() + "' '" +
              build + "/" + object + "' -o '" + (dir / "probe").string() + "' 2>&1");
  EXPECT_EQ(run_command("'" + (dir / "probe").string() + "'"), "1.0.4\n");

  // Not versions, or not in the strict form a build must carry.
  for (const std::string bad : {"1.0", "1.0.4-rc.01", "v1.0.4"}) {
    int status = 0;
    const std::string out = run_command(configure + " -DVORTLE_VERSION=" + bad + " 2>&1", &status);
    EXPECT_NE(status, 0) << bad;
    EXPECT_NE(
        out.find("VORTLE_VERSION must be a semantic version such as 1.0.4, not '" + bad + "'"),
        std::string::npos)
        << out;
  }
  fs::remove_all(dir);
}

// A signature binds its release: the trusted comment must read "vortle VERSION TARGET-ARCH" for
// the manifest's version and this platform. An older release once signed, a release for another
// platform, or any other comment is refused before anything is replaced, whichever key signed it.
TEST_F(UpdateCommands, TheSignatureMustNameTheOfferedRelease) {
  const std::string required =
      "\" where \"vortle 1.0.4 linux-x86_64\" is required: it was not "
      "signed for this release";
  struct Case {
    const char* what;
    const char* comment;
    bool recovery;
  } cases[] = {
      {"an older release", "vortle 1.0.1 linux-x86_64", false},
      {"another platform", "vortle 1.0.4 linux-aarch64", false},
      {"free text", "test release", false},
      {"more words", "vortle 1.0.4 linux-x86_64 final", false},
      {"the version written otherwise", "vortle v1.0.4 linux-x86_64", false},
      {"an older release signed with the recovery key", "vortle 1.0.1 linux-x86_64", true},
  };
  for (const auto& c : cases) {
    fs::path archive = make_archive("vortle-1.0.4.tar.gz");
    const MinisignPair& signer = c.recovery ? *recovery_ : *primary_;
    write_manifest("1.0.4", server_->url("/dl/vortle-1.0.4.tar.gz"),
                   signer.sign(archive, c.comment));
    ASSERT_TRUE(invoke("check_for_update").contains("ok")) << c.what;
    app::Json out = invoke("install_update");
    ASSERT_TRUE(out.contains("error")) << c.what << ": " << out.dump();
    const std::string text = out["error"].get<std::string>();
    const std::string refusal =
        "The update's signature names \"" + std::string(c.comment) + required;
    if (c.recovery) {
      EXPECT_TRUE(text.starts_with("Update signature invalid (primary key: ")) << text;
      EXPECT_NE(text.find("recovery key: " + refusal + ")"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, refusal) << c.what;
    }
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

}  // namespace
