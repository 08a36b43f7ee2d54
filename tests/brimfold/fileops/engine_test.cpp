/*
 * Runs compress and restore on real files and checks the returned outcome against what is then on
 * disk: data, times, owner, flags, names and staging leftovers. Step hooks let a test change the
 * file at a chosen moment, such as before the open, the staging or the promotion, and the swap
 * hook stands in front of the exchange of the finished copy with the file. The hooks outlive a
 * single call, so they have to be cleared before the variables they capture go away. Cases that
 * need another user or a small volume of their own are skipped without root.
 */
#include "brimfold/src/engine.h"

#include <sys/mount.h>

#include "brimfold/src/fsops.h"
#include "brimfold/src/staging.h"
#include "helpers.h"
#include "platform/decmpfs_reader.h"
#include "platform/flags.h"
#include "platform/rename.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

// Asks only for the length of each attribute. XATTR_SHOWCOMPRESSION is needed because the platform
// layer otherwise hides the attributes of a compressed file, and the answer would be false for the
// very files it is meant to find.
bool has_compression_attrs(const std::string& p) {
  for (const char* name : {platform::XATTR_DECMPFS_NAME, platform::XATTR_RESOURCEFORK_NAME})
    if (platform::getxattr(p.c_str(), name, nullptr, 0, 0,
                           platform::XATTR_NOFOLLOW | platform::XATTR_SHOWCOMPRESSION))
      return true;
  return false;
}

class Engine : public TempDir {
 protected:
  // A failed ASSERT leaves the test before its own clearing of the hooks, and the hooks capture
  // the test's locals by reference. Left in place, they would run in the next test on variables
  // that no longer exist.
  void TearDown() override {
    set_step_hook_for_testing({});
    set_swap_hook_for_testing({});
    platform::set_decode_corruption_hook_for_testing({});
    TempDir::TearDown();
  }
  // A caller that doesn't look at the byte count passes no progress; the local one then lives as
  // long as the call does.
  std::expected<CompressOutcome, FileOpError> compress(const std::string& p, const EngineOptions& o,
                                                       FileProgress* progress = nullptr) {
    FileProgress local;
    return compress_path(p, o, progress ? progress : &local);
  }
  UnchangedReason unchanged_reason(const std::string& p, const EngineOptions& o) {
    auto r = compress(p, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // NotPermitted is a reason that no test here expects, so the caller's comparison fails as well
    // after the failure reported above.
    if (!r) return UnchangedReason::NotPermitted;
    auto* u = r->get_if<CompressOutcome::Unchanged>();
    EXPECT_NE(u, nullptr) << p;
    return u ? u->reason : UnchangedReason::NotPermitted;
  }
  CompressOutcome::Compressed compressed(const std::string& p, const EngineOptions& o) {
    auto r = compress(p, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    auto* c = r ? r->get_if<CompressOutcome::Compressed>() : nullptr;
    EXPECT_NE(c, nullptr) << p;
    // The outcome is copied out, since the pointer leads into r, which ends with this function.
    // After a failure the caller gets a default one.
    return c ? *c : CompressOutcome::Compressed{};
  }
};

struct RoundTripCase {
  const char* name;
  std::vector<Algorithm> candidates;
  std::size_t size;
  // The largest accepted result as a multiple of what the file takes now: 1.0 admits no growth,
  // 2.0 lets a form through that saves nothing.
  double ratio;
};

TEST_F(Engine, CompressThenRestoreKeepsEverything) {
  // An inline attribute this long takes an attribute block of its own on ext4, as many blocks as
  // the data took: only a ratio above 1 accepts that.
  const RoundTripCase cases[] = {
      {"zlib-inline", {Algorithm::zlib(6)}, 3000, 2.0},
      {"zlib-fork", {Algorithm::zlib(6)}, 1 << 20, 1.0},
      {"lz4-inline", {Algorithm::lz4()}, 3500, 2.0},
      {"lz4-fork", {Algorithm::lz4()}, 300000, 1.0},
      // A stored form is never smaller, so it needs room above the file's size.
      {"stored-inline", {Algorithm::stored()}, 2000, 2.0},
      {"stored-fork", {Algorithm::stored()}, 200000, 2.0},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = text_bytes(c.size, static_cast<unsigned>(c.size));
    const std::string p = make(c.name, data);
    ASSERT_EQ(::chown(p.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(platform::setxattr(p.c_str(), "user.keep", "me", 2, 0, 0));
    age(p, 7200);
    // Taken after owner, mode, attribute and age are set, so that it holds everything compress and
    // restore have to keep.
    const platform::Stat before = lst(p);

    EngineOptions o = test_options();
    o.candidates = c.candidates;
    o.ratio = c.ratio;
    const auto out = compressed(p, o);
    EXPECT_EQ(out.logical_size, c.size);
    // Sizes in an outcome other than logical_size are space on the disk, counted in units of 512
    // bytes. With 4096-byte blocks a file of 3000 bytes takes 8 units, so original_size is 4096
    // while logical_size stays 3000.
    EXPECT_EQ(out.original_size, static_cast<std::uint64_t>(before.st_blocks) * 512);
    const platform::Stat mid = lst(p);
    EXPECT_TRUE(mid.st_flags & platform::UF_COMPRESSED);
    EXPECT_EQ(out.compressed_size, static_cast<std::uint64_t>(mid.st_blocks) * 512);
    // A file within one block has no block to save, and a ratio of 2.0 accepts growth, so only the
    // two fork cases at ratio 1.0 must come out smaller.
    if (c.ratio == 1.0 && c.size > 4096) {
      EXPECT_LT(mid.st_blocks, before.st_blocks) << "the saving is real";
    }
    EXPECT_EQ(mid.st_size, before.st_size);
    // A time set anew on the way would almost surely differ in its nanoseconds.
    EXPECT_EQ(mid.st_atimespec.tv_nsec, before.st_atimespec.tv_nsec);
    EXPECT_EQ(mid.st_mtimespec.tv_nsec, before.st_mtimespec.tv_nsec);
    EXPECT_EQ(read_all(p), data);  // reading may move the access time
    // The restore has to keep the access time as it finds it, which is the one this read left, so
    // the restored file is compared with this status and not with the first.
    const platform::Stat read = lst(p);

    auto back = restore_path(p);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // In a restore's result the names follow the order of events: original_size is what the
    // compressed file took, and compressed_size is what the restored file takes.
    EXPECT_EQ(back->original_size, out.compressed_size);
    const platform::Stat after = lst(p);
    EXPECT_EQ(back->compressed_size, static_cast<std::uint64_t>(after.st_blocks) * 512);
    EXPECT_EQ(read_all(p), data);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtimespec.tv_sec, before.st_mtimespec.tv_sec);
    EXPECT_EQ(after.st_mtimespec.tv_nsec, before.st_mtimespec.tv_nsec);
    EXPECT_EQ(after.st_atimespec.tv_sec, read.st_atimespec.tv_sec);
    EXPECT_EQ(after.st_atimespec.tv_nsec, read.st_atimespec.tv_nsec);
    EXPECT_FALSE(after.st_flags & platform::UF_COMPRESSED);
    EXPECT_FALSE(has_compression_attrs(p));
    // The attribute is stored as two bytes without a terminator; the zeroed buffer supplies the
    // one that the string comparison needs.
    char keep[8] = {};
    EXPECT_EQ(platform::getxattr(p.c_str(), "user.keep", keep, sizeof keep, 0, 0).value_or(0), 2u);
    EXPECT_STREQ(keep, "me");
  }
}

TEST_F(Engine, MissingPathAndLinks) {
  auto r = compress(path("missing"), test_options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FileOpError::Kind::Other);
  // The form of the ending matters beyond display: is_no_space_message() reads the code in the
  // last parentheses.
  EXPECT_EQ(r.error().message,
            "Could not compress " + path("missing") + ": No such file or directory (os error 2)");

  const std::string target = make("target", text_bytes(100000));
  ::symlink("target", path("link").c_str());
  // The link is judged as itself and never followed, so the file it leads to must stay
  // uncompressed.
  EXPECT_EQ(unchanged_reason(path("link"), test_options()), UnchangedReason::Skipped);
  EXPECT_FALSE(flagged(target));
}

TEST_F(Engine, IneligibleFilesAreSkipped) {
  EngineOptions o = test_options();
  o.min_size = 100;
  o.max_size = 1 << 20;
  o.excluded_extensions = {"jpg"};
  const std::string hard = make("hard", text_bytes(10000));
  ::link(hard.c_str(), path("hard2").c_str());
  const std::string suid = make("suid", text_bytes(10000));
  ::chmod(suid.c_str(), 04755);
  const std::string sparse = path("sparse");
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    // 524288 bytes are under the maximum of 1048576, so the missing blocks are what rules this
    // file out.
    ASSERT_EQ(::ftruncate(fd, 1 << 19), 0);
    ::close(fd);
    age(sparse);
  }
  const std::string recent = path("recent");
  write_raw(recent, text_bytes(10000));
  for (const std::string& p :
       {hard, suid, sparse, make("small", text_bytes(50)), make("large", text_bytes((1 << 20) + 1)),
        recent, make("x.JPG", text_bytes(10000))}) {
    SCOPED_TRACE(p);
    FileProgress progress;
    auto r = compress(p, o, &progress);
    ASSERT_TRUE(r.has_value());
    auto* u = r->get_if<CompressOutcome::Unchanged>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, UnchangedReason::Skipped);
    EXPECT_EQ(u->original_size, static_cast<std::uint64_t>(lst(p).st_blocks) * 512);
    // A skipped file still counts its whole length as done. For the sparse one that is 524288
    // bytes, although original_size, taken from its blocks, is far smaller.
    EXPECT_EQ(progress.bytes_done.load(), static_cast<std::uint64_t>(lst(p).st_size));
    EXPECT_FALSE(flagged(p));
  }
}

TEST_F(Engine, AnotherUsersFileCannotKeepItsOwner) {
  const std::string p = make("roots", text_bytes(100000));
  ::symlink("roots", path("roots-link").c_str());
  ::lchown(path("roots-link").c_str(), 0, 0);
  // As an ordinary user: another user's regular file is cantPreserveOwner, its link skipped.
  const int status = run_as(65534, 65534, [&] {
    FileProgress progress;
    auto a = compress_path(p, test_options(), &progress);
    auto b = compress_path(path("roots-link"), test_options(), &progress);
    auto* ua = a ? a->get_if<CompressOutcome::Unchanged>() : nullptr;
    auto* ub = b ? b->get_if<CompressOutcome::Unchanged>() : nullptr;
    // A failed expectation in a forked child would not reach this process, so the verdict travels
    // as the exit status: 1 when the file has the wrong outcome, 2 when the link has.
    if (!ua || ua->reason != UnchangedReason::CantPreserveOwner) return 1;
    if (!ub || ub->reason != UnchangedReason::Skipped) return 2;
    return 0;
  });
  // Without root the child can't become the other user, so its status is dropped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(flagged(p));
}

TEST_F(Engine, GroupThatTheOwnerCannotSetIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file a foreign group";
  // The owner is not a member of the file's group: a clone made as the owner cannot get it.
  const uid_t uid = 56000 + static_cast<uid_t>(::getpid() % 1000);
  // In process 12345 the owner is 56345 and the group 56346, while the child runs with group
  // 56345. Taking the number from the process keeps two runs at the same time from easily sharing
  // the staging folder of one user.
  const gid_t foreign = uid + 1;
  // Small enough for the inline form, which is built on the calling thread: a forked child has
  // no pool workers.
  const std::string p = make("f", text_bytes(3000));
  ASSERT_EQ(::chown(p.c_str(), uid, foreign), 0);
  // The child must be able to create and rename in the folder; otherwise it would fail for want of
  // permission before the group matters.
  ASSERT_EQ(::chown(dir_.c_str(), uid, uid), 0);
  ::unsetenv("TMPDIR");
  const int status = run_as(uid, uid, [&] {
    FileProgress progress;
    auto r = compress_path(p, test_options(), &progress);
    auto* u = r ? r->get_if<CompressOutcome::Unchanged>() : nullptr;
    if (!u) return 1;
    // Adding 10 keeps an unexpected reason readable in the exit status and apart from 1 (no
    // unchanged outcome) and 2 (wrong byte count).
    if (u->reason != UnchangedReason::CantPreserveGroup) return 10 + static_cast<int>(u->reason);
    return progress.bytes_done.load() == 3000 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(flagged(p));
  EXPECT_EQ(lst(p).st_gid, foreign);
  // TMPDIR was unset before the child started, so both processes work out this folder from the
  // same environment. It lies outside the test's own folder and is removed by hand.
  const std::string mine = per_user_staging_dir(uid);
  EXPECT_TRUE(staging_leftovers(mine).empty());
  std::error_code ec;
  fs::remove_all(mine, ec);
}

TEST_F(Engine, FilesInUse) {
  const std::string w = make("w", text_bytes(100000));
  const std::string r = make("r", text_bytes(100000));
  Holder hw(w, Holder::Mode::Write), hr(r, Holder::Mode::Read);
  ASSERT_TRUE(hw.ok() && hr.ok());
  // A snapshot of open files taken before the two holders started would not list them, so it has
  // to go after they are known to be running.
  forget_open_file_snapshots();
  EXPECT_EQ(unchanged_reason(w, test_options()), UnchangedReason::InUse);
  EXPECT_FALSE(flagged(w));
  // Only a writer blocks compression; a file that is merely being read is still replaced.
  compressed(r, test_options());
  EXPECT_TRUE(flagged(r));
}

TEST_F(Engine, FileChangedBeforeStagingIsLeftAlone) {
  // The clone is made from the status the open read: a file grown or shrunk since is still seen.
  const Bytes data = text_bytes(200000);
  // The contents expected afterwards, built apart from the hook: the late change has to survive
  // exactly, whichever way the size moved.
  Bytes appended = data;
  for (char ch : std::string("appended")) appended.push_back(static_cast<std::uint8_t>(ch));
  const Bytes halved(data.begin(), data.begin() + data.size() / 2);
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grown" : "shrunk");
    const std::string p = make(grow ? "grown" : "shrunk", data);
    set_step_hook_for_testing([&](EngineStep step, const std::string& at) {
      // The hook is called at other steps too; without this test the change would be made more
      // than once or too early.
      if (step != EngineStep::BeforeStage || at != p) return;
      if (grow) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the engine goes on.
        std::ofstream(p, std::ios::app) << "appended";
      } else {
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(halved.size())), 0);
      }
    });
    EXPECT_EQ(unchanged_reason(p, test_options()), UnchangedReason::Skipped);
    // Cleared within the pass, because the hook refers to this pass's p and grow.
    set_step_hook_for_testing(nullptr);
    EXPECT_FALSE(flagged(p));
    EXPECT_EQ(read_all(p), grow ? appended : halved);
  }
}

TEST_F(Engine, PathReplacedByAFifoAfterClassificationIsSkipped) {
  const std::string p = make("f", text_bytes(100000));
  // Classification has seen a regular file by the time this runs, so the open itself has to notice
  // what the path has become.
  set_step_hook_for_testing([&](EngineStep step, const std::string& at) {
    if (step != EngineStep::BeforeOpen || at != p) return;
    ::unlink(p.c_str());
    ::mkfifo(p.c_str(), 0644);
  });
  // Opening a FIFO without a writer would block for ever; the engine must not wait.
  EXPECT_EQ(unchanged_reason(p, test_options()), UnchangedReason::Skipped);
  // The FIFO must still be there: a compressed copy of the old file promoted over it would destroy
  // what another process put in place.
  EXPECT_TRUE(S_ISFIFO(lst(p).st_mode));
}

TEST_F(Engine, RandomDataIsNotWorthwhile) {
  // One size for the inline form and one for the fork form, since each has its own point at which
  // the result is judged too large.
  for (std::size_t size : {3000u, 300000u}) {
    const Bytes data = random_bytes(size);
    const std::string p = make("random" + std::to_string(size), data);
    FileProgress progress;
    auto r = compress(p, test_options(2), &progress);
    ASSERT_TRUE(r.has_value());
    auto* u = r->get_if<CompressOutcome::Unchanged>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, UnchangedReason::NotWorthwhile);
    // The bytes count as done even though the work on them was thrown away.
    EXPECT_EQ(progress.bytes_done.load(), size);
    EXPECT_FALSE(flagged(p));
    EXPECT_EQ(read_all(p), data);
  }
}

TEST_F(Engine, AlreadyCompressedByPolicy) {
  const Bytes data = text_bytes(300000);
  const std::string p = make("f", data);
  compressed(p, test_options(2));  // Zlib(6)

  EngineOptions o = test_options(2);
  o.recompress_policy = 0;
  FileProgress progress;
  auto r = compress(p, o, &progress);
  ASSERT_TRUE(r && r->get_if<CompressOutcome::Unchanged>());
  EXPECT_EQ(r->get_if<CompressOutcome::Unchanged>()->reason, UnchangedReason::AlreadyCompressed);
  // A file left as it is counts in full, just like one that was compressed.
  EXPECT_EQ(progress.bytes_done.load(), data.size());
  o.recompress_policy = 1;
  EXPECT_EQ(unchanged_reason(p, o), UnchangedReason::AlreadyCompressed);

  // Policy 2 recompresses from the original bytes; so does policy 1 for another family.
  o.recompress_policy = 2;
  o.candidates = {Algorithm::zlib(1)};
  o.ratio = 4.0;  // a weaker level may come out larger than the form it replaces
  compressed(p, o);
  EXPECT_EQ(read_all(p), data);
  // The file is zlib at this point and LZ4 is the only candidate, so the policy that comes with
  // the options must let another family through.
  EngineOptions lz4 = test_options();
  lz4.candidates = {Algorithm::lz4()};
  lz4.ratio = 4.0;  // LZ4 may be larger than zlib
  compressed(p, lz4);
  EXPECT_TRUE(flagged(p));
  EXPECT_EQ(read_all(p), data);
}

// Flags other than the compressed one belong to the file: compress keeps them, and so does the
// restore that follows.
TEST_F(Engine, OtherFileFlagsSurviveCompressAndRestore) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  const std::uint32_t own = platform::UF_HIDDEN | platform::UF_NODUMP;
  ASSERT_TRUE(platform::lchflags(p.c_str(), own));
  age(p);
  compressed(p, test_options(2));
  // Compared as a whole and not by mask, so a lost flag and a stray one both show.
  EXPECT_EQ(lst(p).st_flags, own | platform::UF_COMPRESSED);
  EXPECT_EQ(read_all(p), data);
  ASSERT_TRUE(restore_path(p).has_value());
  EXPECT_EQ(lst(p).st_flags, own);
  EXPECT_EQ(read_all(p), data);
}

TEST_F(Engine, ReadBackThatDiffersIsReportedAndDiscarded) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  // At 64 KiB a chunk the 200000 bytes make four chunks. Spoiling the decoding of a single one
  // must be enough for the read-back to reject the whole copy.
  platform::set_decode_corruption_hook_for_testing(
      [](const platform::DecodedChunkId& id) { return id.chunk == 1; });
  auto r = compress(p, test_options(2));
  // Cleared before the checks, so that what read_all() sees below is the file's own content and
  // not the hook's.
  platform::set_decode_corruption_hook_for_testing({});
  ASSERT_TRUE(r.has_value());
  auto* v = r->get_if<CompressOutcome::VerifyFailed>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->algo, "Zlib(6)");
  EXPECT_EQ(v->logical_size, data.size());
  EXPECT_FALSE(flagged(p));
  EXPECT_EQ(read_all(p), data);
}

TEST_F(Engine, VolumeThatCannotSwapFallsBackToRename) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  int swaps = 0;
  // A positive number from the hook is the error the swap fails with. EINVAL here stands for a
  // volume that knows no swap, and the single call shows that the engine goes over to the rename
  // without trying again.
  set_swap_hook_for_testing([&](const std::string&, const std::string&) {
    ++swaps;
    return EINVAL;
  });
  compressed(p, test_options(2));
  EXPECT_EQ(swaps, 1);
  EXPECT_TRUE(flagged(p));
  EXPECT_EQ(read_all(p), data);
}

// The swap hook swaps for real and then changes the file that came out, as a late writer would.
std::function<int(const std::string&, const std::string&)> late_change(int* calls, int second) {
  // The returned number steers the engine: -1 says the hook has done the swap itself, 0 lets the
  // real swap run, and an error number makes it fail. The first call is the promotion, the second
  // the swap back, whose result the test chooses with `second`. The counter belongs to the caller
  // and must outlive the hook.
  return [calls, second](const std::string& a, const std::string& b) {
    if (++*calls == 1) {
      // After the exchange the user's file is at a, so the attribute set next lands on it and not
      // on the compressed copy.
      if (!platform::renamex_np(a.c_str(), b.c_str(), platform::RENAME_SWAP)) return EIO;
      (void)platform::setxattr(a.c_str(), "user.late", "1", 1, 0, 0);
      return -1;
    }
    return second;
  };
}

TEST_F(Engine, LateChangeIsSwappedBack) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  int calls = 0;
  set_swap_hook_for_testing(late_change(&calls, 0));
  EXPECT_EQ(unchanged_reason(p, test_options(2)), UnchangedReason::Skipped);
  // One swap to put the copy in place and one to take it out again.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(flagged(p));
  EXPECT_EQ(read_all(p), data);
  // The attribute was set on the file that had been swapped out. Finding it at p proves that this
  // very file came back with its late change.
  EXPECT_TRUE(platform::getxattr(p.c_str(), "user.late", nullptr, 0, 0, 0).has_value());
}

TEST_F(Engine, FailedSwapBackSaysWhereTheFileIs) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  int calls = 0;
  // The change is seen after the first swap, and the second then fails with EIO: the compressed
  // copy keeps the name p and the user's file is left without one.
  set_swap_hook_for_testing(late_change(&calls, EIO));
  auto r = compress(p, test_options(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FileOpError::Kind::Other);
  const std::string lead = "Could not compress " + p + ": " + p +
                           " changed while being replaced and couldn't be swapped back; it is at ";
  ASSERT_TRUE(r.error().message.starts_with(lead)) << r.error().message;
  // The message is the lead, then the place, then the error text. Cutting off both known ends
  // leaves the path where the file now is, which the checks below open.
  const std::string rest = r.error().message.substr(lead.size());
  const std::string tail = ": Input/output error (os error 5)";
  ASSERT_TRUE(rest.ends_with(tail)) << rest;
  const std::string where = rest.substr(0, rest.size() - tail.size());
  // Beside the file, under a name that says what it is; never under a staging name, which
  // every sweep of stale staging files would take.
  EXPECT_TRUE(where.starts_with(p + " (Vortle recovered ")) << where;
  EXPECT_TRUE(where.ends_with(")")) << where;
  EXPECT_TRUE(staging_leftovers(stage_).empty());
  // The user's file, with its late change, is where the message says, and stays there.
  EXPECT_EQ(sweep_stale_staging(stage_, std::chrono::seconds(0)), 0u);
  EXPECT_EQ(sweep_stale_staging(dir_, std::chrono::seconds(0)), 0u);
  EXPECT_EQ(read_all(where), data);
  EXPECT_TRUE(platform::getxattr(where.c_str(), "user.late", nullptr, 0, 0, 0).has_value());

  // A second failure of the same kind takes a name of its own, whatever the clock says.
  calls = 0;
  ::unlink(p.c_str());
  // The first failure left the compressed copy at p, so the plain file is written anew. With the
  // counter back at 0 the hook again swaps once and then fails.
  write_raw(p, data);
  age(p);
  auto again = compress(p, test_options(2));
  ASSERT_FALSE(again.has_value());

  // Through a pinned folder, as the helper works, the message names the file as it was given.
  calls = 0;
  ::unlink(p.c_str());
  write_raw(p, data);
  age(p);
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  FileProgress progress;
  // The descriptor and the name "f" reach the file; p is only what the messages call it. The place
  // of the recovered file must therefore be built from p, as the check below demands.
  auto pinned = compress_path_in(folder, "f", p, test_options(2), &progress);
  ::close(folder);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_TRUE(pinned.error().message.starts_with(lead + p + " (Vortle recovered "))
      << pinned.error().message;

  std::vector<std::string> recovered;
  for (auto& e : fs::directory_iterator(dir_))
    if (e.path().string().starts_with(p + " (Vortle recovered ")) recovered.push_back(e.path());
  // Three failures within moments of each other must leave three files, none written over another.
  EXPECT_EQ(recovered.size(), 3u);
  for (const std::string& r : recovered) {
    EXPECT_EQ(read_all(r), data);
    ::unlink(r.c_str());
  }
}

TEST(RecoveredNames, SayWhatTheyAreAndFitAFileName) {
  // A fixed moment, turned into local time here in the same way as expected of the name, so the
  // test holds in any time zone.
  const std::time_t when = 1766000000;
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  EXPECT_EQ(recovered_name("report.txt", when),
            std::string("report.txt (Vortle recovered ") + stamp + ")");
  // The number goes behind the time, inside the parentheses, when the plain name is taken.
  EXPECT_EQ(recovered_name("report.txt", when, 3),
            std::string("report.txt (Vortle recovered ") + stamp + " 3)");
  // A long name gives way, never splitting a UTF-8 sequence.
  std::string long_name;
  while (long_name.size() < 250) long_name += "\xC3\xA9";  // é
  // The name has 250 bytes and the ending 40: 19 for the words, 17 for the time and 4 for the
  // number. With a NAME_MAX of 255 at most 215 bytes of the name fit, and since each character
  // takes two, the cut has to fall at 214 or lower.
  const std::string r = recovered_name(long_name, when, 12);
  EXPECT_LE(r.size(), static_cast<std::size_t>(NAME_MAX));
  EXPECT_TRUE(r.ends_with(std::string(stamp) + " 12)"));
  const std::string head = r.substr(0, r.find(" (Vortle recovered "));
  // The head consists of two-byte characters alone, so an odd length would mean that one was cut
  // in half.
  EXPECT_EQ(head.size() % 2, 0u);
}

TEST_F(Engine, ProgressCountsTheFileOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // 512 chunks of 64 KiB make 32 MiB, so the one extra byte forces a further batch with a single
  // chunk in it, and the count has to be right across the edge between batches.
  const std::size_t size = (32u << 20) + 1;  // still two batches of chunks (512 and 1)
#else
  const std::size_t size = (64u << 20) + 1;  // three batches of chunks (512, 512 and 1)
#endif
  // Cheap to make: one block of text repeated, each copy stamped with its number.
  const Bytes block = text_bytes(1 << 20, 3);
  Bytes data;
  data.reserve(size);
  for (std::uint32_t i = 0; data.size() < size; ++i) {
    data.insert(data.end(), block.begin(), block.end());
    // The number overwrites the first four bytes of the newest copy, so no two copies are alike
    // and a batch written in the wrong place would not go unnoticed.
    std::memcpy(data.data() + data.size() - block.size(), &i, sizeof i);
  }
  // The loop adds whole blocks of 1 MiB and overshoots: for 64 MiB and one byte it makes 65 of
  // them, cut back here.
  data.resize(size);
  const std::string p = make("big", data);
  FileProgress progress;
  // Not zero, so that an engine that sets the counter instead of adding to it is caught. With the
  // larger size the end value is 67109865: each byte once, though it is read, compressed and read
  // back.
  progress.bytes_done = 1000;         // the caller's running count
  EngineOptions o = test_options(1);  // Zlib(2)
  auto r = compress(p, o, &progress);
  ASSERT_TRUE(r && r->get_if<CompressOutcome::Compressed>());
  EXPECT_EQ(progress.bytes_done.load(), 1000 + size);
}

TEST_F(Engine, CancelledBeforeTheStartTouchesNothing) {
  const std::string p = make("f", text_bytes(100000));
  const platform::Stat before = lst(p);
  FileProgress progress;
  progress.cancelled = true;
  auto r = compress(p, test_options(), &progress);
  ASSERT_TRUE(r && r->get_if<CompressOutcome::Cancelled>());
  EXPECT_EQ(progress.bytes_done.load(), 0u);
  const platform::Stat after = lst(p);
  // Any write to the file, its attributes or its link count would move the change time, so an
  // unchanged one shows that nothing was touched.
  EXPECT_EQ(after.st_ctimespec.tv_nsec, before.st_ctimespec.tv_nsec);
  EXPECT_EQ(after.st_atimespec.tv_nsec, before.st_atimespec.tv_nsec);
  EXPECT_FALSE(flagged(p));
}

// A swap moves one name: a file that has, or gains, a second name is never made into two files.
// Compress leaves it as it is (skipped); restore leaves it compressed and says why.
TEST_F(Engine, HardLinkedFilesStayOneFile) {
  // The moments at which the second name appears: before the call, after the copy is built but
  // before it is promoted, or at the swap itself, when no look beforehand can notice it.
  enum class When { Before, BeforeSwap, AtTheSwap };
  const struct {
    const char* name;
    bool restore;
    When when;
  } cases[] = {
      {"restore, linked before", true, When::Before},
      {"compress, linked before the swap", false, When::BeforeSwap},
      {"restore, linked before the swap", true, When::BeforeSwap},
      {"compress, linked at the swap", false, When::AtTheSwap},
      {"restore, linked at the swap", true, When::AtTheSwap},
  };
  const Bytes data = text_bytes(200000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = make("f", data), g = path("g");
    // Made before any hook is set, so that the hooks act on the restore alone.
    if (c.restore) compressed(p, test_options(2));
    auto link = [&] { ASSERT_EQ(::link(p.c_str(), g.c_str()), 0); };
    if (c.when == When::Before) link();
    if (c.when == When::BeforeSwap)
      set_step_hook_for_testing([&](EngineStep step, const std::string&) {
        // One hook serves both directions: a compress reports the first of these steps and a
        // restore the second.
        if (step == EngineStep::BeforePromote || step == EngineStep::RestoreBeforePromote) link();
      });
    int swaps = 0;
    if (c.when == When::AtTheSwap)
      set_swap_hook_for_testing([&](const std::string&, const std::string&) {
        // Only the first swap adds the name. The second call is the swap back, where linking again
        // would fail because g exists by then.
        if (++swaps == 1) link();  // after every look before the swap
        return 0;
      });
    if (c.restore) {
      auto r = restore_path(p);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, FileOpError::Kind::Other);
      EXPECT_EQ(r.error().message, "Could not decompress " + p +
                                       ": the file has several names (hard links) - left "
                                       "compressed so that they stay one file");
    } else {
      EXPECT_EQ(unchanged_reason(p, test_options(2)), UnchangedReason::Skipped);
    }
    // Cleared in each pass, since the hooks refer to this pass's paths and counters.
    set_step_hook_for_testing({});
    set_swap_hook_for_testing({});
    if (c.when == When::AtTheSwap) {
      // The new name shows only in the link count read after the exchange, so the engine has to
      // undo what it just did.
      EXPECT_EQ(swaps, 2) << "swapped back";
    }
    // The same inode under both names means one file still. Had the swap stood, p would lead to
    // the new copy and g to the old file.
    EXPECT_EQ(lst(p).st_ino, lst(g).st_ino);
    EXPECT_EQ(lst(p).st_nlink, 2u);
    // Each file keeps the state it started in: compressed for a restore, plain for a compress.
    EXPECT_EQ(flagged(p), c.restore);
    EXPECT_EQ(read_all(p), data);
    ::unlink(g.c_str());
    ::unlink(p.c_str());
  }
}

TEST_F(Engine, RestoreRefusals) {
  const Bytes data = text_bytes(200000);
  const std::string p = make("f", data);
  compressed(p, test_options(2));

  ::symlink("f", path("link").c_str());
  // Unlike compress, which skips a link, restore answers it with an error; the file behind it
  // stays compressed in both views.
  auto l = restore_path(path("link"));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, FileOpError::Kind::Other);
  EXPECT_EQ(l.error().message, "Could not decompress " + path("link") +
                                   ": SECURITY VIOLATION: Unsafe symlink traversal rejected.");
  EXPECT_TRUE(flagged(p));

  auto m = restore_path(path("missing"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message,
            "Could not decompress " + path("missing") + ": No such file or directory (os error 2)");

  const std::string plain = make("plain", text_bytes(10000));
  auto pl = restore_path(plain);
  ASSERT_TRUE(pl.has_value());
  // Restoring a file that isn't compressed succeeds without doing anything, so both sizes are the
  // same.
  EXPECT_EQ(pl->original_size, pl->compressed_size);

  // A flag on what is no regular file: nothing is decompressed, and the message says why.
  const std::string folder = path("flagged folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(platform::lchflags(folder.c_str(), platform::UF_COMPRESSED));
  auto fl = restore_path(folder);
  ASSERT_FALSE(fl.has_value());
  EXPECT_EQ(fl.error().message,
            "Could not decompress " + folder + ": not a regular file - left as it is");

  set_step_hook_for_testing([&](EngineStep step, const std::string& at) {
    // An attribute changes no data, yet it counts as a change: promoting the restored copy now
    // would lose user.touched.
    if (step == EngineStep::RestoreBeforePromote && at == p)
      (void)platform::setxattr(p.c_str(), "user.touched", "1", 1, 0, 0);
  });
  auto c = restore_path(p);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, FileOpError::Kind::Other);
  EXPECT_EQ(c.error().message,
            "Could not decompress " + p + ": file changed during decompression - left as it is");
  set_step_hook_for_testing({});
  EXPECT_TRUE(flagged(p));
  EXPECT_EQ(read_all(p), data);

  {
    // The block ends the holder's life, so that the file is no longer in use when it is read
    // below.
    Holder writer(p, Holder::Mode::Write);
    ASSERT_TRUE(writer.ok());
    // Earlier calls in this test may have left a snapshot without the writer.
    forget_open_file_snapshots();
    auto w = restore_path(p);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, FileOpError::Kind::Other);
    EXPECT_EQ(w.error().message, "Could not decompress " + p +
                                     ": the file is open for writing by another process - left "
                                     "as it is");
    EXPECT_TRUE(flagged(p));
  }
  EXPECT_EQ(read_all(p), data);
}

// A small volume of its own (root only), so that a full disk can be provoked.
class SmallVolume : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    mnt_ = path("vol");
    ::mkdir(mnt_.c_str(), 0755);
    // The user is checked first, so no mount is tried without root. A mount may also be refused to
    // root, as in a container; the test is then skipped instead of failing.
    if (::geteuid() != 0 || ::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
      mounted_ = false;
    else
      mounted_ = true;
  }
  // The order matters: leftovers can be seen only while the volume is mounted, and it must be gone
  // before the base class removes the folder that holds it. MNT_DETACH takes it away even if
  // something on it is still open.
  void TearDown() override {
    if (mounted_) {
      EXPECT_TRUE(staging_leftovers(mnt_).empty());
      ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    Engine::TearDown();
  }
  // Remounting changes the limit and keeps the files. A tmpfs refuses a limit below what it
  // already holds, in which case this returns false.
  bool resize(const char* size) {
    const std::string opts = std::string("size=") + size + ",mode=0755";
    return ::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
  }
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(SmallVolume, FullVolumeLosesNothing) {
  if (!mounted_) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // Compressing needs room for a whole clone: 3 MiB on a 4 MiB volume has none.
  const Bytes data = text_bytes(3 << 20);
  const std::string p = mnt_ + "/f";
  write_raw(p, data);
  age(p);
  auto r = compress(p, test_options(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FileOpError::Kind::NoSpace);
  EXPECT_EQ(r.error().message,
            "Could not compress " + p + ": No space left on device (os error 28)");
  EXPECT_TRUE(is_no_space_message(r.error().message));
  // A clone that ran out of room must leave the file whole; the leftover check at the end also
  // covers the half-written copy.
  EXPECT_FALSE(flagged(p));
  EXPECT_EQ(read_all(p), data);

  // With room it compresses; then the volume shrinks and restoring has no room.
  ASSERT_TRUE(resize("16m"));
  compressed(p, test_options(2));
  // The compressed file fits under 3 MiB, or the remount would be refused, but its 3 MiB of
  // restored data can't lie beside it.
  ASSERT_TRUE(resize("3m"));
  auto back = restore_path(p);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind, FileOpError::Kind::NoSpace);
  EXPECT_EQ(back.error().message,
            "Could not decompress " + p + ": No space left on device (os error 28)");
  // The restore builds its copy first and replaces the file only afterwards, so the failure leaves
  // the compressed file readable.
  EXPECT_TRUE(flagged(p));
  EXPECT_EQ(read_all(p), data);
}

TEST(EngineTexts, NoSpaceMessagesAndSystemPaths) {
  // 28 is ENOSPC. The number is read from the text, a plus sign is allowed, and with several codes
  // the last one decides.
  EXPECT_TRUE(is_no_space_message("Could not compress /a: No space left on device (os error 28)"));
  EXPECT_TRUE(is_no_space_message("x (os error +28)"));
  EXPECT_TRUE(is_no_space_message("x (os error 2) y (os error 28)"));
  // Only the code that ends the text is the error's own: a path can hold the same words.
  EXPECT_FALSE(is_no_space_message(
      "Could not compress /a/x (os error 28).txt: Input/output error (os error 5)"));
  EXPECT_FALSE(is_no_space_message("Could not compress /a/(os error 28)/b: Is a directory"));
  EXPECT_FALSE(is_no_space_message("x (os error 28) and more"));
  // A used-up quota counts as no space too, and the closing parenthesis may be absent.
  EXPECT_TRUE(is_no_space_message("quota (os error " + std::to_string(EDQUOT)));
  EXPECT_FALSE(is_no_space_message("x (os error 2)"));
  // A minus sign, a space after the number or a missing opening parenthesis each make the text no
  // error code.
  EXPECT_FALSE(is_no_space_message("x (os error -28)"));
  EXPECT_FALSE(is_no_space_message("x (os error 28 )"));
  EXPECT_FALSE(is_no_space_message("x os error 28"));

  EXPECT_TRUE(is_system_path("/"));
  EXPECT_TRUE(is_system_path("/Applications"));
  EXPECT_TRUE(is_system_path("/Library/Fonts/a.ttf"));
  EXPECT_TRUE(is_system_path("/System"));
  // Apart from "/" itself, the comparison is on leading text and not on whole components, so this
  // counts too. It also minds case and doesn't fold a doubled slash, as the last two paths show.
  EXPECT_TRUE(is_system_path("/Systemwide"));
  EXPECT_FALSE(is_system_path("/Users/a/b.txt"));
  EXPECT_FALSE(is_system_path(""));
  EXPECT_FALSE(is_system_path("/library"));
  EXPECT_FALSE(is_system_path("//System"));

  // The byte FF can't occur in UTF-8; it becomes the replacement character U+FFFD, whose three
  // bytes are EF BF BD, so a shown path is valid text.
  EXPECT_EQ(display_path("/a/\xff.txt"), "/a/\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace fileops_test
