// A process that opens the file for writing in the last moments before the swap must not lose
// what it writes. Where the file can be held, the engine holds it from its last look through the
// swap and the look after it: a writer who comes meanwhile waits, the engine does not swap or
// swaps back, and only then lets the writer go on. Where it cannot, fresh snapshots look before
// the swap and at the replaced file after it. The moments are made with the step hook.
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "brimfold/src/engine.h"
#include "helpers.h"
#include "platform/file_hold.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

struct Case {
  EngineStep step;
  bool holds;  // else the hold is unavailable and the snapshots look
};

bool after_swap(EngineStep s) {
  return s == EngineStep::AfterSwap || s == EngineStep::RestoreAfterSwap;
}
bool held_at(const Case& c) {
  return c.holds && c.step != EngineStep::BeforeOpenCheck &&
         c.step != EngineStep::RestoreBeforeOpenCheck;
}

std::string describe(const Case& c) {
  return std::to_string(static_cast<int>(c.step)) + (c.holds ? " held" : " snapshots");
}

class LateWriter : public TempDir {
 protected:
  void TearDown() override {
    set_step_hook_for_testing({});
    platform::set_file_holds_unavailable_for_testing(false);
    finish_writer();
    TempDir::TearDown();
  }
  // At the case's step, opens for writing the file that was at `p` when the run began (after
  // the swap it is under the staging name). While the file is held the open waits, from another
  // thread, and the hook returns once the kernel shows the writer waiting; otherwise it opens
  // from this very thread, after letting the cached snapshots see the file as not open (as an
  // earlier check would have).
  void open_writer_at(const Case& c, const std::string& p, std::uint64_t ino) {
    set_step_hook_for_testing([this, c, p, ino](EngineStep s, const std::string& at) {
      if (s != c.step || at != p || fd_ >= 0 || opener_.joinable()) return;
      std::string target = p;
      if (after_swap(s)) {
        const auto names = staging_leftovers(stage_);
        ASSERT_EQ(names.size(), 1u);
        target = names[0];
      }
      ASSERT_EQ(lst(target).st_ino, ino);
      if (!held_at(c)) {
        EXPECT_FALSE(is_file_open(target));
        fd_ = ::open(target.c_str(), O_WRONLY | O_APPEND);  // raw: the platform would decompress
        EXPECT_GE(fd_.load(), 0);
        return;
      }
      opener_ = std::thread([this, target] { fd_ = ::open(target.c_str(), O_WRONLY | O_APPEND); });
      EXPECT_TRUE(eventually([&] { return lease_breaking(ino); }));
      EXPECT_EQ(fd_.load(), -1) << "the writer waits while the file is held";
    });
  }
  void finish_writer() {
    if (opener_.joinable()) opener_.join();
  }
  // The writer's last bytes, appended raw, and closed.
  void write_tail() {
    finish_writer();
    ASSERT_GE(fd_.load(), 0);
    EXPECT_EQ(::write(fd_, "tail", 4), 4);
    ::close(fd_);
    fd_ = -1;
  }

  std::atomic<int> fd_{-1};
  std::thread opener_;
};

TEST_F(LateWriter, CompressLeavesTheFileToAWriterThatCameInTheLastMoments) {
  const Case cases[] = {
      {EngineStep::BeforeOpenCheck, true}, {EngineStep::BeforePromote, true},
      {EngineStep::AfterSwap, true},       {EngineStep::BeforeOpenCheck, false},
      {EngineStep::BeforePromote, false},  {EngineStep::AfterSwap, false},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    platform::set_file_holds_unavailable_for_testing(!c.holds);
    const Bytes data = text_bytes(300000, ++seed);
    const std::string p = make("f" + std::to_string(seed), data);
    const std::uint64_t ino = lst(p).st_ino;
    forget_open_file_snapshots();
    open_writer_at(c, p, ino);
    auto out = compress_path(p, test_options(), nullptr);
    set_step_hook_for_testing({});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto* u = out->get_if<CompressOutcome::Unchanged>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, UnchangedReason::InUse);
    EXPECT_FALSE(flagged(p));
    EXPECT_EQ(lst(p).st_ino, ino) << "the writer's file is the one at the path";

    // What the writer writes afterwards reaches the file at the path.
    write_tail();
    Bytes expected = data;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(read_all(p), expected);
  }
}

TEST_F(LateWriter, RestoreLeavesTheFileToAWriterThatCameInTheLastMoments) {
  const Case cases[] = {
      {EngineStep::RestoreBeforeOpenCheck, true}, {EngineStep::RestoreBeforePromote, true},
      {EngineStep::RestoreAfterSwap, true},       {EngineStep::RestoreBeforeOpenCheck, false},
      {EngineStep::RestoreBeforePromote, false},  {EngineStep::RestoreAfterSwap, false},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    const Bytes data = text_bytes(300000, ++seed);
    const std::string p = make("r" + std::to_string(seed), data);
    auto compressed = compress_path(p, test_options(), nullptr);
    ASSERT_TRUE(compressed && compressed->get_if<CompressOutcome::Compressed>() != nullptr);
    platform::set_file_holds_unavailable_for_testing(!c.holds);
    const std::uint64_t ino = lst(p).st_ino;
    forget_open_file_snapshots();
    open_writer_at(c, p, ino);
    auto out = restore_path(p);
    set_step_hook_for_testing({});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Could not decompress " + p +
                                       ": the file is open for writing by another process - "
                                       "left as it is");
    EXPECT_EQ(lst(p).st_ino, ino) << "the writer's file is the one at the path";
    EXPECT_TRUE(flagged(p));
    EXPECT_EQ(read_all(p), data);

    // The writer's bytes land in the file at the path (raw: they follow its compressed form).
    write_tail();
    const int raw = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(raw, 0);
    char last[4] = {};
    EXPECT_EQ(::pread(raw, last, 4, ::lseek(raw, 0, SEEK_END) - 4), 4);
    ::close(raw);
    EXPECT_EQ(std::string(last, 4), "tail");
  }
}

}  // namespace
}  // namespace fileops_test
