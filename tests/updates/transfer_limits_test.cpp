// Hosts that keep a request alive without ever finishing it: a trickle below the lowest speed,
// a manifest that never ends, and a status line sent byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vortle::test;
using std::chrono::seconds;

// One byte every 0.2 s resets any clock of silence; the speed limit ends the check and the
// download alike, naming the host. (Unmended, each ran for the 20 s the host keeps trickling.)
TEST_F(UpdateCommands, ATrickleIsCutOffBelowTheLowestSpeed) {
  const std::string url = server_->url("/trickle/200/100");
  auto slow_limited = [&] {
    return updater_with([](vortle::updates::UpdaterConfig& c) { c.low_speed_time = seconds(2); });
  };
  const std::string cut = "The host 127.0.0.1 is sending too slowly: less than 1 KiB/s for 2 s";
  config_.update_endpoint = url;
  auto found = slow_limited().check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Could not fetch a valid release JSON from the remote: " + cut);

  config_.update_endpoint = server_->url("/updates/{{target}}-{{arch}}.json");
  auto update = offered(url, make_archive("vortle-1.0.4.tar.gz"));
  auto r = slow_limited().download_and_install(update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, cut);
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

// A manifest that arrives fast enough but never ends is cut at the check's deadline. (Unmended,
// it ran until the manifest's size limit, 25 s here.)
TEST_F(UpdateCommands, ACheckEndsAtItsDeadline) {
  config_.update_endpoint = server_->url("/drip/100/400");
  auto found = updater_with([](vortle::updates::UpdaterConfig& c) {
                 c.check_deadline = seconds(2);
               }).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "Could not fetch a valid release JSON from the remote: The host 127.0.0.1 did not "
            "send its whole answer within 2 s");
}

// Bytes of a status line arrive, but no whole line: the text must not say that nothing did.
TEST_F(UpdateCommands, AStatusLineSentByteByByteIsNamedForWhatItIs) {
  config_.update_endpoint = server_->url("/slow-status/400");
  auto found = updater(1ull << 30, seconds(60), seconds(1)).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "Could not fetch a valid release JSON from the remote: The host 127.0.0.1 sent no "
            "complete header line for 1 s");
}

}  // namespace

namespace {

// A download just fast enough for the speed floor ends at its own deadline: the margin plus the
// announced length at the configured rate, or the cap when no length is announced. (Unmended, a
// host announcing 1 GiB at about 1 KiB/s held the install for days.)
TEST_F(UpdateCommands, ADownloadEndsAtADeadlineFromItsLength) {
  struct Case {
    const char* what;
    std::string path;
    const char* within;
  } cases[] = {
      // 1 MiB announced at 1 MiB/s: one second more than the margin.
      {"an announced length", "/announce/1048576/100/10000", "5 s"},
      // No length: the cap, 3 MiB, at 1 MiB/s.
      {"no length", "/drip/100/10000", "7 s"},
  };
  for (const auto& c : cases) {
    auto update = offered(server_->url(c.path), make_archive("vortle-1.0.4.tar.gz"));
    auto r = updater_with([](vortle::updates::UpdaterConfig& u) {
               u.max_download = 3 << 20;
               u.download_margin = seconds(4);
               u.download_rate = 1 << 20;
             }).download_and_install(update);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text,
              std::string("The host 127.0.0.1 did not send its whole answer within ") + c.within)
        << c.what;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

}  // namespace
