// A file that some process holds open for writing, or has mapped shared and writable, is neither
// compressed nor restored, whoever that process belongs to and however long it takes to look at:
// through the hold where the file can be held, and through the snapshots where it cannot.
#include <unistd.h>

#include <optional>

#include "brimfold/src/engine.h"
#include "helpers.h"
#include "platform/file_hold.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

constexpr uid_t kNobody = 65534;

struct Writer {
  const char* name;
  Holder::Mode mode;
  bool other_user = false;
  int extra_fds = 0;
};

const Writer kWriters[] = {
    {"another process", Holder::Mode::Write},
    {"another user", Holder::Mode::Write, true},
    {"a shared writable mapping, its descriptor closed", Holder::Mode::SharedWritableMap},
    {"a process with 19,000 descriptors", Holder::Mode::Write, false, 19000},
};

class Writers : public TempDir {
 protected:
  void TearDown() override {
    platform::set_file_holds_unavailable_for_testing(false);
    TempDir::TearDown();
  }
  // Starts the writer on `p`; in the snapshots' case a slow process is also listed as slow, as
  // an earlier look that ran past its deadline would have left it.
  std::optional<Holder> attach(const Writer& w, const std::string& p, bool holds) {
    std::optional<Holder> h;
    h.emplace(p, w.mode, w.other_user ? std::optional<uid_t>(kNobody) : std::nullopt, w.extra_fds);
    EXPECT_TRUE(h->ok());
    forget_open_file_snapshots();
    if (!holds && w.extra_fds > 0) {
      for (SnapshotCache* c : {&write_fd_cache(), &mapping_cache()}) {
        std::lock_guard lock(c->slow.mutex);
        c->slow.skip_until_ns[h->pid()] = UINT64_MAX;
      }
    }
    return h;
  }
  void forget_slow() {
    for (SnapshotCache* c : {&write_fd_cache(), &mapping_cache()}) {
      std::lock_guard lock(c->slow.mutex);
      c->slow.skip_until_ns.clear();
    }
  }
};

TEST_F(Writers, AreLeftTheirFileByCompressAndRestore) {
  unsigned seed = 0;
  for (const Writer& w : kWriters) {
    if (w.other_user && ::geteuid() != 0) continue;  // a second user needs root
    for (bool holds : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (holds ? ", held" : ", snapshots"));
      const Bytes data = text_bytes(200000, ++seed);
      const std::string c = make("c" + std::to_string(seed), data);
      const std::string r = make("r" + std::to_string(seed), data);
      ::chmod(c.c_str(), 0666);
      ::chmod(r.c_str(), 0666);
      auto pre = compress_path(r, test_options(), nullptr);
      ASSERT_TRUE(pre && pre->get_if<CompressOutcome::Compressed>() != nullptr);
      platform::set_file_holds_unavailable_for_testing(!holds);
      {
        auto hc = attach(w, c, holds);
        auto out = compress_path(c, test_options(), nullptr);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        auto* u = out->get_if<CompressOutcome::Unchanged>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->reason, UnchangedReason::InUse);
        EXPECT_FALSE(flagged(c));
        EXPECT_EQ(read_all(c), data);
      }
      {
        auto hr = attach(w, r, holds);
        auto out = restore_path(r);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message,
                  "Could not decompress " + r +
                      ": the file is open for writing by another process - left as it is");
        EXPECT_TRUE(flagged(r));
        EXPECT_EQ(read_all(r), data);
      }
      forget_slow();
      platform::set_file_holds_unavailable_for_testing(false);
    }
  }
}

}  // namespace
}  // namespace fileops_test
