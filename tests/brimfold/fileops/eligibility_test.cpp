/*
 * Builds real files that one eligibility rule rejects, or just lets through, and compares the
 * answer with the expected skip code. A regular file is classified twice, by its path and through
 * an open descriptor, and both answers must agree. Another test compresses a file first and asks
 * again under each recompress policy, which also fixes which rule answers when two apply. The
 * helpers for extensions, stored size and clone sharing are checked on their own.
 */
#include "brimfold/src/eligibility.h"

#include "brimfold/src/engine.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

class Eligibility : public TempDir {
 protected:
  // By the path, and for a regular file through its descriptor too: both must agree.
  std::uint8_t classify(const std::string& p, const EngineOptions& o) {
    auto r = classify_file(p, o);
    EXPECT_TRUE(r.has_value()) << p;
    auto st = platform::lstat(p.c_str());
    if (r && st && S_ISREG(st->st_mode)) {
      // O_NOFOLLOW refuses a link put in the file's place since the lstat, and O_NONBLOCK keeps
      // the open from waiting if the path has become a FIFO.
      auto f = platform::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      EXPECT_TRUE(f) << p;
      if (f) {
        auto fst = f->fstat();
        EXPECT_TRUE(fst) << p;
        if (fst) {
          // The status must be read before this point: the open file moves into the source, and f
          // can't be used after it.
          SourceFile source{*fst, std::move(*f)};
          auto by_fd = classify_open_file(p, source, o);
          EXPECT_TRUE(by_fd.has_value()) << p;
          if (by_fd) {
            EXPECT_EQ(*by_fd, *r) << p << ": through the descriptor";
          }
        }
      }
    }
    // A failed classification has been reported above; 254 only gives the caller's comparison a
    // value.
    return r.value_or(254);
  }
};

std::uint8_t code(SkipReason r) { return static_cast<std::uint8_t>(r); }

TEST_F(Eligibility, SkipReasons) {
  EngineOptions o = test_options();
  o.excluded_extensions = {"jpg"};
  // The limits are met from just outside below: 99 bytes is one too few and 100001 one too many,
  // while the usual 10000 lies between them.
  o.min_size = 100;
  o.max_size = 100000;

  const std::string ok = make("ok.txt", text_bytes(10000));
  EXPECT_EQ(classify(ok, o), kEligible);

  ::symlink("ok.txt", path("link").c_str());
  EXPECT_EQ(classify(path("link"), o), code(SkipReason::Symlink));

  const std::string hard = make("hard", text_bytes(10000));
  ::link(hard.c_str(), path("hard2").c_str());
  EXPECT_EQ(classify(hard, o), code(SkipReason::HardLinked));

  const std::string suid = make("suid", text_bytes(10000));
  ::chmod(suid.c_str(), 04755);
  EXPECT_EQ(classify(suid, o), code(SkipReason::SetIdBits));
  const std::string sgid = make("sgid", text_bytes(10000));
  ::chmod(sgid.c_str(), 02755);
  EXPECT_EQ(classify(sgid, o), code(SkipReason::SetIdBits));

  const std::string sparse = path("sparse");
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    // Growing an empty file by truncation allocates no data blocks. Its 50000 bytes lie within the
    // size limits and it is aged, so neither size nor age can be the reason.
    ASSERT_EQ(::ftruncate(fd, 50000), 0);
    ::close(fd);
    age(sparse);
  }
  EXPECT_EQ(classify(sparse, o), code(SkipReason::Sparse));

  EXPECT_EQ(classify(make("small", text_bytes(99)), o), code(SkipReason::TooSmall));
  EXPECT_EQ(classify(make("large", text_bytes(100001)), o), code(SkipReason::TooLarge));
  EngineOptions blk = o;
  // 1000 bytes would pass the minimum of 100 set above, so only the block size can reject this
  // file.
  blk.min_size.reset();  // the preferred block size is the minimum
  EXPECT_EQ(classify(make("under-block", text_bytes(1000)), blk), code(SkipReason::TooSmall));

  const std::string recent = path("recent");
  // Written without age(), so its modification time is now.
  write_raw(recent, text_bytes(10000));
  EXPECT_EQ(classify(recent, o), code(SkipReason::TooRecent));
  {
    // One second in the future is younger than any minimum age.
    timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += 1;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, recent.c_str(), ts, 0);
  }
  EXPECT_EQ(classify(recent, o), code(SkipReason::TooRecent));
  EngineOptions no_age = o;
  // With no minimum age even a modification time in the future is accepted.
  no_age.min_age.reset();
  EXPECT_EQ(classify(recent, no_age), kEligible);

  // The list holds "jpg": case is ignored, but the whole extension must match, so "jpeg" stays
  // eligible.
  EXPECT_EQ(classify(make("photo.JPG", text_bytes(10000)), o), code(SkipReason::ExcludedExtension));
  EXPECT_EQ(classify(make("photo.jpeg", text_bytes(10000)), o), kEligible);
  EXPECT_EQ(classify(make(".jpg", text_bytes(10000)), o), kEligible)
      << "a leading dot is no extension";

  // A file's own resource fork keeps it as it is, whatever its size (a small one would be
  // compressed inline and lose the fork at its restore).
  const std::string big_fork = make("bigfork", text_bytes(5000));
  const std::string small_fork = make("smallfork", text_bytes(2000));
  for (const std::string& p : {big_fork, small_fork}) {
    ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_RESOURCEFORK_NAME, "fork", 4, 0, 0));
    age(p);
  }
  EXPECT_EQ(classify(big_fork, o), code(SkipReason::HasResourceFork));
  EXPECT_EQ(classify(small_fork, o), code(SkipReason::HasResourceFork));

  // A missing file is an error, not a skip reason, so this calls classify_file directly;
  // classify() would report the error as a failure.
  EXPECT_FALSE(classify_file(path("missing"), o).has_value());
}

TEST_F(Eligibility, AlreadyCompressedByPolicyAndFamily) {
  const std::string z = make("z.txt", text_bytes(200000));
  FileProgress progress;
  auto r = compress_path(z, test_options(2), &progress);  // Zlib(6)
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->get_if<CompressOutcome::Compressed>());

  EngineOptions o = test_options(7);  // has a Zlib candidate
  o.recompress_policy = 0;
  // z is Zlib and so is a candidate in o: policies 0 and 1 leave it alone, and policy 2 takes it.
  // Policy 1 gives way only when no candidate is of the file's own family.
  EXPECT_EQ(classify(z, o), code(SkipReason::AlreadyCompressed));
  o.recompress_policy = 1;
  EXPECT_EQ(classify(z, o), code(SkipReason::AlreadyCompressed));
  EngineOptions nine = test_options(9);  // no Zlib candidate: may be recompressed
  nine.recompress_policy = 1;
  EXPECT_EQ(classify(z, nine), kEligible);
  o.recompress_policy = 2;
  EXPECT_EQ(classify(z, o), kEligible);

  // The budget basis of a compressed file is its compression attributes, asked by length.
  const std::uint64_t decmpfs = platform::getxattr(z.c_str(), platform::XATTR_DECMPFS_NAME, nullptr,
                                                   0, 0, platform::XATTR_SHOWCOMPRESSION)
                                    .value();
  const std::uint64_t fork = platform::getxattr(z.c_str(), platform::XATTR_RESOURCEFORK_NAME,
                                                nullptr, 0, 0, platform::XATTR_SHOWCOMPRESSION)
                                 .value();
  // The second argument is the answer for a file without such attributes or one that can't be
  // read; here 123 must not come back.
  EXPECT_EQ(stored_data_size(z, 123), decmpfs + fork);
  EXPECT_EQ(stored_data_size(make("plain", text_bytes(10)), 123), 123u);
  EXPECT_EQ(stored_data_size(path("missing"), 5), 5u);

  // Two links: AlreadyCompressed under policy 0, HardLinked under policy 2.
  ::link(z.c_str(), path("z2").c_str());
  o.recompress_policy = 0;
  // The order of the rules shows here: under policy 0 the compressed state is answered before the
  // link count, and once policy 2 lets the file past that rule, the link count stops it.
  EXPECT_EQ(classify(z, o), code(SkipReason::AlreadyCompressed));
  o.recompress_policy = 2;
  EXPECT_EQ(classify(z, o), code(SkipReason::HardLinked));
}

TEST(EligibilityHelpers, Extensions) {
  const std::vector<std::string> list = {"jpg", "PnG"};
  EXPECT_TRUE(extension_listed("JPG", list));
  EXPECT_TRUE(extension_listed("png", list));
  EXPECT_FALSE(extension_listed("jpeg", list));
  EXPECT_FALSE(extension_listed("", list));
  EXPECT_EQ(path_extension("/a/b.tar.gz"), "gz");
  // A final dot gives an empty extension, which differs from having none at all; a dot in a
  // folder's name doesn't count, and a slash at the end is ignored.
  EXPECT_EQ(path_extension("/a/name."), "");
  EXPECT_EQ(path_extension("/a/.profile"), std::nullopt);
  EXPECT_EQ(path_extension("/a.d/name"), std::nullopt);
  EXPECT_EQ(path_extension("x.txt/"), "txt");
}

TEST_F(Eligibility, SharingOnAFileSystemWithoutClonesIsNotShared) {
  const std::string p = make("f", text_bytes(10000));
  auto s = clone_share_state(p);
  // Having no clones must come back as an answer, not as an error.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kind, ShareState::Kind::NotShared);
}

}  // namespace
}  // namespace fileops_test
