#include "brimfold/src/openfiles.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;

class OpenFiles : public TempDir {
 protected:
  void TearDown() override {
    vortle::platform::set_file_holds_unavailable_for_testing(false);
    TempDir::TearDown();
  }
};

TEST_F(OpenFiles, WritersAndSharedWritableMappingsCount) {
  const std::string w = make("w", text_bytes(8192));
  const std::string r = make("r", text_bytes(8192));
  const std::string m = make("m", text_bytes(8192));
  const std::string idle = make("idle", text_bytes(8192));
  ::symlink("w", path("link").c_str());
  Holder hw(w, Holder::Mode::Write), hr(r, Holder::Mode::Read),
      hm(m, Holder::Mode::SharedWritableMap);
  ASSERT_TRUE(hw.ok() && hr.ok() && hm.ok());
  // The same answers from a hold and, where none can be had, from the snapshots.
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "held" : "snapshots");
    vortle::platform::set_file_holds_unavailable_for_testing(!holds);
    forget_open_file_snapshots();
    EXPECT_TRUE(is_file_open(w));
    EXPECT_FALSE(is_file_open(r));
    EXPECT_TRUE(is_file_open(m));
    EXPECT_FALSE(is_file_open(idle));
    EXPECT_FALSE(is_file_open(path("missing")));
    // A link is looked up by its own identity, not its target's.
    EXPECT_FALSE(is_file_open(path("link")));
    for (const auto& [file, open] : {std::pair{w, true}, {r, false}, {m, true}, {idle, false}}) {
      auto guard = WriterGuard::take(file, file_identity(lst(file).st_dev, lst(file).st_ino));
      EXPECT_EQ(guard.holds(), holds && !open) << file;
      EXPECT_EQ(guard.writer_seen(), open) << file;
    }
  }
}

TEST_F(OpenFiles, StaleHitIsNotConfirmed) {
  vortle::platform::set_file_holds_unavailable_for_testing(true);
  const std::string w = make("w", text_bytes(8192));
  {
    Holder hw(w, Holder::Mode::Write);
    ASSERT_TRUE(hw.ok());
    forget_open_file_snapshots();
    ASSERT_TRUE(is_file_open(w));
  }
  // The cached snapshot A still lists the file, but the confirming snapshot does not.
  {
    std::lock_guard lock(write_fd_cache().mutex);
    ASSERT_TRUE(write_fd_cache().current);
  }
  EXPECT_FALSE(is_file_open(w));
}

TEST(OpenFileSnapshots, ConcurrentQuestionsShareOneBuild) {
  SnapshotCache cache;
  std::atomic<int> builds{0};
  SnapshotBuilder builder = [&](bool) {
    builds++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = std::make_shared<OpenFileSnapshot>();
    s->identities.insert({1, 2});
    s->started_ns = 1'000'000;  // later than every cutoff below
    return std::shared_ptr<const OpenFileSnapshot>(s);
  };
  std::thread a([&] { cached_snapshot(cache, 1000, builder); });
  std::thread b([&] { cached_snapshot(cache, 1000, builder); });
  a.join();
  b.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(snapshot_contains(2000, {1, 2}, cache, 500, builder));
  EXPECT_FALSE(snapshot_contains(2000, {1, 3}, cache, 500, builder));
}

TEST(OpenFileSnapshots, SlowProcessIsSkippedForAMinute) {
  SlowProcessList slow;
  const pid_t self = ::getpid();
  int walked_self = 0;
  Collector slow_self = [&](pid_t pid, IdentitySet& set, std::uint64_t) {
    if (pid != self) return true;
    ++walked_self;
    set.insert({7, 7});  // found before the deadline: kept
    return false;
  };
  auto s1 = build_open_file_snapshot(slow_self, slow);
  EXPECT_TRUE(s1->contains({7, 7}));
  EXPECT_EQ(walked_self, 1);
  {
    std::lock_guard lock(slow.mutex);
    ASSERT_TRUE(slow.skip_until_ns.contains(self));
  }
  auto s2 = build_open_file_snapshot(slow_self, slow);
  EXPECT_EQ(walked_self, 1) << "skipped while listed as slow";
  EXPECT_FALSE(s2->contains({7, 7}));

  // The last look before a swap walks it all the same, to its end, and leaves the list alone.
  std::uint64_t deadline = 0;
  Collector whole_self = [&](pid_t pid, IdentitySet& set, std::uint64_t d) {
    if (pid != self) return true;
    deadline = d;
    set.insert({7, 7});
    return true;
  };
  auto s3 = build_open_file_snapshot(whole_self, slow, true);
  EXPECT_TRUE(s3->complete);
  EXPECT_TRUE(s3->contains({7, 7}));
  EXPECT_EQ(deadline, std::numeric_limits<std::uint64_t>::max());
  std::lock_guard lock(slow.mutex);
  EXPECT_TRUE(slow.skip_until_ns.contains(self));
}

TEST(OpenFileSnapshots, AFreshLookTakesNoSnapshotThatLeftProcessesOut) {
  SnapshotCache cache;
  std::vector<bool> asked;
  SnapshotBuilder builder = [&](bool complete) {
    asked.push_back(complete);
    auto s = std::make_shared<OpenFileSnapshot>();
    s->started_ns = 1'000'000;
    s->complete = complete;
    return std::shared_ptr<const OpenFileSnapshot>(s);
  };
  cached_snapshot(cache, 1000, builder);        // a cached one, slow processes left out
  cached_snapshot(cache, 1000, builder, true);  // not good enough for a last look
  cached_snapshot(cache, 1000, builder);        // a complete one serves every question
  cached_snapshot(cache, 1000, builder, true);
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace fileops_test
