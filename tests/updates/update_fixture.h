// The fixture of the update tests: a loopback HTTPS host with a CA of its own, minisign keys, an
// installed program, and the update commands run as the window runs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/app/headless_shell.h"
#include "update_server.h"
#include "updates/updater.h"
#include "updates/window_module_file.h"

namespace vortle::test {

namespace fs = std::filesystem;
namespace app = vortle::app;

// A program this machine can start.
inline const std::string kNewProgram = "#!/bin/sh\necho new program\n";
// The window modules of the installed program (1.0.3) and of the offered one (1.0.4): stand-ins,
// as the updater only places them.
inline const std::string kOldModule = "vortle-window-1.0.3.so";
inline const std::string kNewModule = "vortle-window-1.0.4.so";
inline const std::string kNewModuleContent = "module 1.0.4\n";

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vortle-updates-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www/updates");
    fs::create_directories(dir_ / "install");
    pki_ = std::make_unique<TestPki>(dir_ / "pki");
    server_ = std::make_unique<HttpsServer>(dir_ / "www", *pki_, dir_);
    primary_ = std::make_unique<MinisignPair>(dir_, "primary");
    recovery_ = std::make_unique<MinisignPair>(dir_, "recovery");
    stranger_ = std::make_unique<MinisignPair>(dir_, "stranger");
    config_.product_name = "Vortle";
    config_.version = "1.0.3";
    config_.identifier = "com.quillane.vortle";
    config_.update_endpoint = server_->url("/updates/{{target}}-{{arch}}.json");
    config_.update_pubkey = primary_->pub_base64();
    config_.update_recovery_key = recovery_->pub_base64();
    config_.update_ca_file = pki_->ca_cert.string();
    program_ = dir_ / "install/vortle";
    write_text(program_, "old program\n");
    write_text(dir_ / "install" / kOldModule, "old module\n");
    headless_ = std::make_unique<app::HeadlessApp>(
        app::AppHandle{&config_, app::AppPaths{dir_ / "data", dir_ / "logs"}, program_});
  }
  void TearDown() override {
    headless_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // A gzipped tar of a program "vortle" with `content` and its window module of 1.0.4, served at
  // /dl/NAME.
  fs::path make_archive(const std::string& name, const std::string& content = kNewProgram,
                        fs::perms mode = fs::perms(0755)) {
    fs::path src = dir_ / ("src-" + name);
    write_text(src / "vortle", content);
    fs::permissions(src / "vortle", mode);
    write_text(src / kNewModule, kNewModuleContent);
    fs::path out = dir_ / "www/dl" / name;
    fs::create_directories(out.parent_path());
    run_command("tar -C '" + src.string() + "' -czf '" + out.string() + "' vortle " + kNewModule);
    return out;
  }

  void write_manifest(const std::string& version, const std::string& url,
                      const std::string& signature, bool with_notes = false) {
    app::Json m = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
    if (with_notes) m["notes"] = "Faster scans";
    m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
    write_text(dir_ / "www/updates/linux-x86_64.json", m.dump());
  }

  // Serves a signed 1.0.4 and answers the check's outcome.
  app::Json offer(const MinisignPair& signer, const std::string& content = kNewProgram) {
    fs::path archive = make_archive("vortle-1.0.4.tar.gz", content);
    write_manifest("1.0.4", server_->url("/dl/vortle-1.0.4.tar.gz"), signer.sign(archive));
    return invoke("check_for_update");
  }

  // An updater as the commands make it. Limits are short only where a test wants them to end a
  // request: a loaded machine may take seconds over a handshake.
  vortle::updates::Updater updater(
      std::uint64_t max_download = 1ull << 30,
      std::chrono::milliseconds connect = std::chrono::seconds(60),
      std::chrono::milliseconds stall = std::chrono::seconds(60)) const {
    return updater_with([&](vortle::updates::UpdaterConfig& c) {
      c.max_download = max_download;
      c.connect_timeout = connect;
      c.stall_timeout = stall;
    });
  }
  // The same, with the settings `change` makes.
  template <class F>
  vortle::updates::Updater updater_with(F change) const {
    vortle::updates::UpdaterConfig c{.endpoints = {config_.update_endpoint},
                                     .pubkey = config_.update_pubkey,
                                     .ca_file = config_.update_ca_file,
                                     .current_version = "1.0.3",
                                     .install_path = program_,
                                     .connect_timeout = std::chrono::seconds(60),
                                     .stall_timeout = std::chrono::seconds(60)};
    change(c);
    auto u = vortle::updates::Updater::create(std::move(c));
    if (!u) throw std::runtime_error(u.error());
    return *std::move(u);
  }

  // The update a check finds at `url`, signed by the primary key for `archive`.
  vortle::updates::AvailableUpdate offered(
      const std::string& url, const fs::path& archive,
      const std::string& comment = "vortle 1.0.4 linux-x86_64") {
    write_manifest("1.0.4", url, primary_->sign(archive, comment));
    auto found = updater().check();
    if (!found || !*found) throw std::runtime_error("the check found no update");
    return **found;
  }

  app::Json invoke(const std::string& cmd) {
    auto records = headless_->invoke(cmd, app::Json::object());
    return records.back().line();
  }

  // What is beside the installed program in its folder, window modules aside (modules() tells
  // those).
  std::vector<fs::path> strays() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(program_.parent_path())) {
      if (e.path() != program_ &&
          !vortle::updates::window_module_version_of(e.path().filename().string()))
        out.push_back(e.path());
    }
    return out;
  }

  // The window modules' names beside the installed program, sorted.
  std::vector<std::string> modules() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program_.parent_path())) {
      const std::string name = e.path().filename().string();
      if (vortle::updates::window_module_version_of(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs python3 `code` with `out` (an archive path) and the module tarfile and io at hand.
  void python_archive(const fs::path& out, const std::string& code) {
    fs::create_directories(out.parent_path());
    write_text(dir_ / "make.py", "import tarfile, io, os\nout = '" + out.string() + "'\n" + code);
    run_command("python3 '" + (dir_ / "make.py").string() + "' 2>&1");
  }

  fs::path dir_, program_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<MinisignPair> primary_, recovery_, stranger_;
  app::BuildConfig config_;
  std::unique_ptr<app::HeadlessApp> headless_;
};

}  // namespace vortle::test
