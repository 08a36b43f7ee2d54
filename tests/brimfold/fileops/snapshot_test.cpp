#include "brimfold/src/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "brimfold/src/engine.h"
#include "brimfold/src/siphash.h"
#include "helpers.h"
#include "platform/acl.h"
#include "platform/unique_fd.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

TEST(SipHash13, KnownValues) {
  SipHasher13 h;
  h.write_u64(0);
  EXPECT_EQ(h.finish(), 0xbd60acb658c79e45ULL);
  // Feeding in pieces gives the same hash as feeding at once.
  const Bytes data = text_bytes(1000);
  SipHasher13 a, b;
  a.write(data.data(), data.size());
  for (std::size_t i = 0; i < data.size(); i += 7)
    b.write(data.data() + i, std::min<std::size_t>(7, data.size() - i));
  EXPECT_EQ(a.finish(), b.finish());
}

class Snapshot : public TempDir {
 protected:
  FileSnapshot take(const std::string& p) {
    FileSnapshot s = snapshot_from_stat(lst(p));
    s.fingerprint = metadata_fingerprint(p).value();
    return s;
  }
  void set_attr(const std::string& p, const char* name, const std::string& v) {
    ASSERT_TRUE(platform::setxattr(p.c_str(), name, v.data(), v.size(), 0, 0));
  }
};

TEST_F(Snapshot, FingerprintOfBareFileIsTheMissingAclAlone) {
  const std::string p = make("bare", text_bytes(100));
  EXPECT_EQ(metadata_fingerprint(p).value(), 0xbd60acb658c79e45ULL);
}

// The fingerprint by its definition, for a list of names too long for one small read.
TEST_F(Snapshot, FingerprintOfManyLongNamesIsTheDefinedHash) {
  const std::string p = make("many", text_bytes(100));
  std::vector<std::pair<std::string, std::string>> attrs;
  for (int i = 0; i < 15; ++i)
    attrs.push_back(
        {"user.note." + std::string(70, static_cast<char>('a' + i % 26)) + std::to_string(i),
         std::string(static_cast<std::size_t>(i), 'v')});
  for (const auto& [name, value] : attrs) set_attr(p, name.c_str(), value);
  std::sort(attrs.begin(), attrs.end());
  SipHasher13 h;
  for (const auto& [name, value] : attrs) {
    h.write_u64(name.size());
    h.write(name.data(), name.size());
    h.write_u64(value.size());
    h.write_u64(value.size());
    h.write(value.data(), value.size());
  }
  h.write_u64(0);  // no ACL
  EXPECT_EQ(metadata_fingerprint(p).value(), h.finish());
}

TEST_F(Snapshot, FingerprintSeesAttributesUpTo64KiBOnly) {
  const std::string p = make("f", text_bytes(100));
  const std::uint64_t bare = metadata_fingerprint(p).value();
  set_attr(p, "user.note", "one");
  const std::uint64_t one = metadata_fingerprint(p).value();
  EXPECT_NE(one, bare);
  set_attr(p, "user.note", "two");
  EXPECT_NE(metadata_fingerprint(p).value(), one);

  // A resource fork above 64 KiB counts by its size alone.
  const Bytes fork_a(70000, 'a');
  Bytes fork_b = fork_a;
  fork_b[100] = 'b';
  ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_RESOURCEFORK_NAME, fork_a.data(),
                                 fork_a.size(), 0, 0));
  const std::uint64_t with_a = metadata_fingerprint(p).value();
  ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_RESOURCEFORK_NAME, fork_b.data(),
                                 fork_b.size(), 0, 0));
  EXPECT_EQ(metadata_fingerprint(p).value(), with_a);
}

// The engine takes a file's fingerprint through its descriptor and compares it with ones taken by
// the path (and the other way round): both must be the same hash of the same metadata.
TEST_F(Snapshot, FingerprintThroughTheDescriptorIsThePathsOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make_it;
  };
  const Bytes big_fork(70000, 'f');
  const Bytes small_fork(3000, 's');
  const std::vector<Case> cases = {
      {"bare", [](const std::string&) {}},
      {"attributes",
       [&](const std::string& p) {
         set_attr(p, "note.b", "2");
         set_attr(p, "note.a", std::string(900, 'a'));
       }},
      {"small fork",
       [&](const std::string& p) {
         ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_RESOURCEFORK_NAME,
                                        small_fork.data(), small_fork.size(), 0, 0));
       }},
      {"large fork",
       [&](const std::string& p) {
         ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_RESOURCEFORK_NAME,
                                        big_fork.data(), big_fork.size(), 0, 0));
       }},
      {"compressed",
       [&](const std::string& p) {
         age(p);
         ASSERT_TRUE(compress_path(p, test_options(), nullptr).has_value());
         ASSERT_TRUE(flagged(p));
       }},
      {"acl",
       [&](const std::string& p) {
         if (!platform::acl_set_link_np(
                 p.c_str(), platform::ACL_TYPE_EXTENDED,
                 "user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::r--\n"))
           GTEST_SKIP() << "no ACLs on this file system";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = make(c.name, text_bytes(200000));
    c.make_it(p);
    const platform::UniqueFd fd{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    ASSERT_GE(fd.fd, 0);
    auto by_fd = metadata_fingerprint_fd(fd.fd);
    auto by_path = metadata_fingerprint(p);
    ASSERT_TRUE(by_fd && by_path);
    EXPECT_EQ(*by_fd, *by_path);
    // With the type known, and with the status read in the same pass.
    auto by_mode = metadata_fingerprint_fd(fd.fd, lst(p).st_mode);
    platform::Stat status;
    auto with_status = metadata_fingerprint_fd(fd.fd, status);
    ASSERT_TRUE(by_mode && with_status);
    EXPECT_EQ(*by_mode, *by_path);
    EXPECT_EQ(*with_status, *by_path);
    // From what a read-only open read.
    auto opened = platform::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(opened);
    auto of_open = metadata_fingerprint_of(*opened);
    ASSERT_TRUE(of_open);
    EXPECT_EQ(*of_open, *by_path);
    auto alone = platform::fstat(fd.fd);
    ASSERT_TRUE(alone);
    EXPECT_EQ(status.st_size, alone->st_size);
    EXPECT_EQ(status.st_flags, alone->st_flags);
    EXPECT_EQ(status.st_ino, alone->st_ino);
  }
}

TEST_F(Snapshot, UnchangedCheck) {
  const std::string p = make("f", text_bytes(5000));
  const FileSnapshot s = take(p);
  EXPECT_TRUE(is_unchanged(s, p).value());

  // The access time is not part of the snapshot; a chmod to the same mode moves only the ctime.
  timespec ts[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  ::chmod(p.c_str(), lst(p).st_mode & 07777);
  EXPECT_TRUE(is_unchanged(s, p).value());

  set_attr(p, "user.x", "1");
  EXPECT_FALSE(is_unchanged(s, p).value());
  ASSERT_TRUE(platform::removexattr(p.c_str(), "user.x", 0));
  // The status a "same" rests on is handed back: the path's, after the hash.
  platform::Stat seen;
  EXPECT_TRUE(is_unchanged(s, p, &seen).value()) << "the same metadata again";
  EXPECT_EQ(seen.st_ino, s.inode);
  EXPECT_EQ(seen.st_nlink, 1u);
  EXPECT_EQ(seen.st_ctimespec.tv_nsec, lst(p).st_ctimespec.tv_nsec);

  ::chmod(p.c_str(), 0600);
  EXPECT_FALSE(is_unchanged(s, p).value());
  ::chmod(p.c_str(), s.mode & 07777);

  // Another file at the path, or a link, is a change; a missing path is an error.
  const std::string q = make("g", text_bytes(5000));
  const FileSnapshot s2 = take(q);
  ::rename(p.c_str(), (p + ".old").c_str());
  ::symlink("g", p.c_str());
  EXPECT_FALSE(is_unchanged(s, p).value());
  ::unlink(p.c_str());
  EXPECT_FALSE(is_unchanged(s, p).has_value());
  EXPECT_TRUE(is_unchanged(s2, q).value());
}

}  // namespace
}  // namespace fileops_test
