// A process that opens the file for writing in the last moments before the swap must not lose
// what it writes: the engine looks again with a fresh snapshot before the swap, and after the
// swap checks the replaced file before letting it go. The window is made with the step hook.
#include <unistd.h>

#include <optional>

#include "brimfold/src/engine.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

class LateWriter : public TempDir {
 protected:
  void TearDown() override {
    set_step_hook_for_testing({});
    if (fd_ >= 0) ::close(fd_);
    TempDir::TearDown();
  }
  // At `step`, first let the cached snapshots see the file as not open (as an earlier check
  // would have), then open it for writing from this very process.
  void open_writer_at(EngineStep step, const std::string& p) {
    set_step_hook_for_testing([this, step, p](EngineStep s, const std::string& at) {
      if (s != step || at != p || fd_ >= 0) return;
      EXPECT_FALSE(is_file_open(p));
      fd_ = ::open(p.c_str(), O_WRONLY | O_APPEND);  // raw: the platform would decompress
      EXPECT_GE(fd_, 0);
    });
  }
  int fd_ = -1;
};

TEST_F(LateWriter, CompressLeavesTheFileToAWriterThatOpenedJustBefore) {
  for (EngineStep step : {EngineStep::BeforeOpenCheck, EngineStep::BeforePromote}) {
    SCOPED_TRACE(static_cast<int>(step));
    const Bytes data = text_bytes(300000, static_cast<unsigned>(step));
    const std::string p = make("f" + std::to_string(static_cast<int>(step)), data);
    forget_open_file_snapshots();
    open_writer_at(step, p);
    auto out = compress_path(p, test_options(), nullptr);
    set_step_hook_for_testing({});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto* u = out->get_if<CompressOutcome::Unchanged>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, UnchangedReason::InUse);
    EXPECT_FALSE(flagged(p));

    // What the writer writes afterwards reaches the file at the path.
    ASSERT_EQ(::write(fd_, "tail", 4), 4);
    ::close(fd_);
    fd_ = -1;
    Bytes expected = data;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(read_all(p), expected);
  }
}

TEST_F(LateWriter, RestoreLeavesTheFileToAWriterThatOpenedJustBefore) {
  for (EngineStep step : {EngineStep::RestoreBeforeOpenCheck, EngineStep::RestoreBeforePromote}) {
    SCOPED_TRACE(static_cast<int>(step));
    const Bytes data = text_bytes(300000, static_cast<unsigned>(step));
    const std::string p = make("r" + std::to_string(static_cast<int>(step)), data);
    auto c = compress_path(p, test_options(), nullptr);
    ASSERT_TRUE(c && c->get_if<CompressOutcome::Compressed>() != nullptr);
    const platform::Stat before = lst(p);
    forget_open_file_snapshots();
    open_writer_at(step, p);
    auto out = restore_path(p);
    set_step_hook_for_testing({});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Could not decompress " + p +
                                       ": the file is open for writing by another process - "
                                       "left as it is");
    EXPECT_EQ(lst(p).st_ino, before.st_ino) << "the writer's file is the one at the path";
    EXPECT_TRUE(flagged(p));
    ::close(fd_);
    fd_ = -1;
    EXPECT_EQ(read_all(p), data);
  }
}

}  // namespace
}  // namespace fileops_test
