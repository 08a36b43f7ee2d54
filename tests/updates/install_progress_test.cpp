// An install shows itself while it runs and can be cancelled: progress records on the caller's
// channel, a cancel that ends it and removes its staging folder, and no second install meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace app = vortle::app;
using namespace vortle::test;

TEST_F(UpdateCommands, AnInstallReportsItsProgress) {
  // A program of 3 MiB that does not compress, so the download comes in many pieces.
  std::string content = "#!/bin/sh\nexit 0\n";
  std::uint32_t x = 12345;
  while (content.size() < (3u << 20)) {
    x = x * 1664525u + 1013904223u;
    content += static_cast<char>(x >> 24);
  }
  ASSERT_TRUE(offer(*primary_, content).contains("ok"));
  const auto size = static_cast<std::int64_t>(fs::file_size(dir_ / "www/dl/vortle-1.0.4.tar.gz"));
  auto records = headless_->invoke("install_update", app::Json{{"onProgress", "$channel"}});
  ASSERT_EQ(records.back().line().dump(), R"({"ok":null})");
  std::vector<app::Json> progress;
  for (const auto& r : records) {
    if (r.kind == app::HeadlessRecord::Kind::channel) progress.push_back(r.value);
  }
  ASSERT_GE(progress.size(), 4u);
  // Downloading with the announced length, never backwards, to the whole archive; then the
  // unpacking and the move into place.
  std::int64_t last = -1;
  std::vector<std::string> phases;
  for (const auto& p : progress) {
    const std::string phase = p["phase"].get<std::string>();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase != "downloading") continue;
    const auto received = p["receivedBytes"].get<std::int64_t>();
    EXPECT_GE(received, last);
    last = received;
    if (received > 0) {
      EXPECT_EQ(p["totalBytes"], size) << p.dump();
    }
  }
  EXPECT_EQ(last, size);
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "unpacking", "installing"}));
  EXPECT_EQ(progress.front().dump(),
            R"({"phase":"downloading","receivedBytes":0,"totalBytes":null})");
  // 256 KiB at least between reports: the page is not flooded.
  EXPECT_LE(progress.size(), 20u);
}

TEST_F(UpdateCommands, ACancelEndsTheInstallAndRemovesItsStaging) {
  EXPECT_EQ(invoke("cancel_update").dump(), R"({"ok":false})") << "nothing to cancel";
  const fs::path archive = make_archive("vortle-1.0.4.tar.gz");
  // A host that sends slowly and never ends.
  write_manifest("1.0.4", server_->url("/drip/50/100000"), primary_->sign(archive));
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  std::mutex m;
  std::condition_variable cv;
  bool arriving = false, ended = false;
  app::Json outcome;
  std::thread install([&] {
    auto records = headless_->invoke(
        "install_update", app::Json{{"onProgress", "$channel"}}, [&](const app::HeadlessRecord& r) {
          if (r.kind == app::HeadlessRecord::Kind::channel && r.value["receivedBytes"] > 0) {
            std::lock_guard lock(m);
            arriving = true;
            cv.notify_all();
          }
        });
    outcome = records.back().line();
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::minutes(2), [&] { return arriving || ended; });
    if (!arriving) {
      lock.unlock();
      install.join();
      FAIL() << "no bytes arrived: " << outcome.dump();
    }
  }
  EXPECT_EQ(strays().size(), 1u) << "the staging folder";
  // One install at a time, whatever a check found meanwhile.
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"error":"An update is being installed."})");
  EXPECT_EQ(invoke("cancel_update").dump(), R"({"ok":true})");
  install.join();
  EXPECT_EQ(outcome.dump(), R"({"error":"The update was cancelled."})");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(invoke("cancel_update").dump(), R"({"ok":false})");
}

// The fresh check for the recovery key, after the configured key refused the archive, is part of
// the install: a cancel ends it too, without waiting for the check's deadline.
TEST_F(UpdateCommands, ACancelEndsTheRecoveryKeysCheck) {
  make_archive("vortle-1.0.4.tar.gz");
  const fs::path other = make_archive("other.tar.gz", "#!/bin/sh\nexit 1\n");
  // Named by the configured key, over other bytes: refused after the download.
  write_manifest("1.0.4", server_->url("/dl/vortle-1.0.4.tar.gz"), primary_->sign(other));
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  config_.update_endpoint = server_->url("/silent/linux-x86_64.json");
  app::Json outcome;
  std::thread install([&] { outcome = invoke("install_update"); });
  for (int i = 0; i < 6000 && server_->requests("/silent/linux-x86_64.json") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server_->requests("/silent/linux-x86_64.json") == 0) {
    invoke("cancel_update");
    install.join();
    FAIL() << "the fresh check never came: " << outcome.dump();
  }
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("cancel_update").dump(), R"({"ok":true})");
  install.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20));
  EXPECT_EQ(outcome.dump(), R"({"error":"The update was cancelled."})");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

}  // namespace
