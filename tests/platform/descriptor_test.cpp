// The calls that reach a file through a descriptor (or its folder's), against their path forms
// on the same files, and what a handle keeps of its file's state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/acl.h"
#include "platform/attrlist.h"
#include "platform/clonefile.h"
#include "platform/file.h"
#include "platform/file_hold.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/state_attr.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform::test {
namespace {

using DescBytes = std::vector<std::uint8_t>;

DescBytes desc_read_all(File& f) {
  DescBytes out;
  std::uint8_t buf[7001];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// A compressed file as the engine leaves it: fork, header, empty data fork, flag (and another
// flag of its own).
void desc_make_compressed(const std::string& p, const DescBytes& data) {
  const ForkBytes form = zlib_fork_form(data);
  write_raw(p, {});
  {
    auto fork = open((p + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fork) << fork.error();
    ASSERT_TRUE(fork->pwrite(form.fork.data(), form.fork.size(), 0));
  }
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, form.header.data(), form.header.size(), 0,
                       XATTR_NOFOLLOW));
  ASSERT_TRUE(lchflags(p.c_str(), UF_COMPRESSED | UF_HIDDEN));
}

void desc_expect_same_stat(const Stat& a, const Stat& b) {
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mode, b.st_mode);
  EXPECT_EQ(a.st_size, b.st_size);
  EXPECT_EQ(a.st_blocks, b.st_blocks);
  EXPECT_EQ(a.st_flags, b.st_flags);
}

// What the path and the descriptor forms must agree on.
struct DescFiles {
  TempDir dir;
  DescBytes data = text_bytes(150000, 11);
  std::string plain = dir / "plain", compressed = dir / "compressed", folder = dir / "folder",
              link = dir / "link", forked = dir / "forked";

  DescFiles() {
    write_raw(plain, random_bytes(5000, 2));
    EXPECT_TRUE(setxattr(plain.c_str(), "org.example.tag", "v", 1, 0, XATTR_NOFOLLOW));
    desc_make_compressed(compressed, data);
    ::mkdir(folder.c_str(), 0755);
    EXPECT_TRUE(lchflags(folder.c_str(), UF_HIDDEN));
    ::symlink("plain", link.c_str());
    write_raw(forked, random_bytes(3000, 3));
    auto fork = open((forked + kNamedForkSuffix).c_str(), O_RDWR | O_CREAT, 0);
    EXPECT_TRUE(fork);
    if (fork) {
      EXPECT_TRUE(fork->pwrite("rsrc", 4, 0));
    }
  }
};

TEST(Descriptor, StatusAndContentsAgreeWithThePathForms) {
  DescFiles f;
  UniqueFd dirfd{::open(f.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dirfd.fd, 0);
  for (const char* name : {"plain", "compressed", "folder", "link", "forked"}) {
    SCOPED_TRACE(name);
    const std::string p = f.dir / name;
    auto by_path = lstat(p.c_str());
    ASSERT_TRUE(by_path) << by_path.error();
    auto by_dir = fstatat_full(dirfd.fd, name);
    ASSERT_TRUE(by_dir) << by_dir.error();
    desc_expect_same_stat(*by_dir, *by_path);
    if (std::string(name) == "link") continue;
    UniqueFd fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd.fd, 0);
    auto by_fd = fstat(fd.fd);
    ASSERT_TRUE(by_fd) << by_fd.error();
    desc_expect_same_stat(*by_fd, *by_path);
    if (std::string(name) == "folder") continue;
    // The logical bytes, through the folder and through the raw descriptor.
    auto opened = open(p.c_str(), O_RDONLY);
    auto at = openat(dirfd.fd, name, O_RDONLY);
    auto again = reopen(fd.fd, O_RDONLY);
    ASSERT_TRUE(opened && at && again);
    const DescBytes want = desc_read_all(*opened);
    EXPECT_EQ(desc_read_all(*at), want);
    EXPECT_EQ(desc_read_all(*again), want);
    EXPECT_EQ(again->kind(), opened->kind());
    auto at_st = at->fstat();
    ASSERT_TRUE(at_st);
    EXPECT_EQ(at_st->st_size, by_path->st_size);
  }
  UniqueFd plain{::open(f.plain.c_str(), O_RDONLY | O_CLOEXEC)};
  EXPECT_EQ(reopen(plain.fd, O_RDWR).error(), EINVAL);
  // A fork through the folder descriptor, as through the path.
  auto fork = openat(dirfd.fd, "forked/..namedfork/rsrc", O_RDONLY);
  ASSERT_TRUE(fork) << fork.error();
  EXPECT_EQ(fork->fstat()->st_size, 4);
  EXPECT_EQ(openat(dirfd.fd, "plain/..namedfork/rsrc", O_RDONLY).error(), ENOENT);
  // No fork of anything but a regular file, and a FIFO does not hold the open.
  ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(openat(dirfd.fd, "fifo/..namedfork/rsrc", O_RDONLY).error(), ENOENT);
  ASSERT_EQ(::mkdir((f.dir / "sub").c_str(), 0700), 0);
  EXPECT_EQ(openat(dirfd.fd, "sub/..namedfork/rsrc", O_RDONLY).error(), EISDIR);
}

TEST(Descriptor, AttributesFlagsAclAndExtentsAgreeWithThePathForms) {
  DescFiles f;
  for (const std::string& p : {f.plain, f.compressed, f.forked}) {
    SCOPED_TRACE(p);
    UniqueFd fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd.fd, 0);
    for (int options : {0, XATTR_SHOWCOMPRESSION}) {
      char a[512], b[512];
      auto la = listxattr(p.c_str(), a, sizeof a, options | XATTR_NOFOLLOW);
      auto lb = flistxattr(fd.fd, b, sizeof b, options);
      ASSERT_EQ(la.has_value(), lb.has_value());
      if (la) {
        EXPECT_EQ(std::string(a, *la), std::string(b, *lb));
      }
      for (const char* name : {XATTR_DECMPFS_NAME, XATTR_RESOURCEFORK_NAME, "org.example.tag"}) {
        SCOPED_TRACE(name);
        std::vector<char> va(1 << 20), vb(1 << 20);
        auto ga = getxattr(p.c_str(), name, va.data(), va.size(), 0, options | XATTR_NOFOLLOW);
        auto gb = fgetxattr(fd.fd, name, vb.data(), vb.size(), 0, options);
        ASSERT_EQ(ga.has_value(), gb.has_value());
        if (!ga) {
          EXPECT_EQ(ga.error(), gb.error());
          continue;
        }
        EXPECT_EQ(std::string(va.data(), *ga), std::string(vb.data(), *gb));
        EXPECT_EQ(fgetxattr(fd.fd, name, nullptr, 0, 0, options), ga);
      }
      // Names and values together, as the listing and one read of each give them; a value over
      // the size asked for by its length alone.
      for (const std::size_t max : {std::size_t{2}, std::size_t{1} << 20}) {
        auto all = flistxattr_values(fd.fd, max, options);
        ASSERT_TRUE(all) << all.error();
        std::string names;
        for (const XattrEntry& e : *all) {
          SCOPED_TRACE(e.name);
          names += e.name + '\0';
          std::vector<char> v(1 << 20);
          auto g = fgetxattr(fd.fd, e.name.c_str(), v.data(), v.size(), 0, options);
          ASSERT_TRUE(g) << g.error();
          EXPECT_EQ(e.length, *g);
          ASSERT_EQ(e.value.has_value(), *g <= max);
          if (e.value) {
            EXPECT_EQ(std::string(e.value->begin(), e.value->end()), std::string(v.data(), *g));
          }
        }
        EXPECT_EQ(names, la ? std::string(a, *la) : std::string());
        // With the status read in the same pass: the same entries, and what fstat reports.
        Stat st;
        auto with = flistxattr_values(fd.fd, max, options, &st);
        ASSERT_TRUE(with) << with.error();
        ASSERT_EQ(with->size(), all->size());
        for (std::size_t i = 0; i < all->size(); ++i) {
          EXPECT_EQ((*with)[i].name, (*all)[i].name);
          EXPECT_EQ((*with)[i].length, (*all)[i].length);
          EXPECT_EQ((*with)[i].value, (*all)[i].value);
        }
        // From a status the caller read: the same entries again.
        struct ::stat sys {};
        ASSERT_EQ(::fstat(fd.fd, &sys), 0);
        auto given = flistxattr_values(fd.fd, max, options, nullptr, {&sys, nullptr});
        ASSERT_TRUE(given) << given.error();
        ASSERT_EQ(given->size(), all->size());
        for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*given)[i].value, (*all)[i].value);
        auto alone = fstat(fd.fd);
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(st.st_size, alone->st_size);
        EXPECT_EQ(st.st_flags, alone->st_flags);
        EXPECT_EQ(st.st_blocks, alone->st_blocks);
        EXPECT_EQ(st.st_ino, alone->st_ino);
        EXPECT_EQ(st.st_mode, alone->st_mode);
      }
    }
    attrlist list;
    list.bitmapcount = ATTR_BIT_MAP_COUNT;
    list.commonattr = ATTR_CMN_RETURNED_ATTRS;
    list.forkattr = ATTR_CMNEXT_PRIVATESIZE | ATTR_CMNEXT_EXT_FLAGS;
    unsigned char ba[64] = {}, bb[64] = {};
    ASSERT_TRUE(getattrlist(p.c_str(), list, ba, sizeof ba, FSOPT_ATTR_CMN_EXTENDED));
    ASSERT_TRUE(fgetattrlist(fd.fd, list, bb, sizeof bb, FSOPT_ATTR_CMN_EXTENDED));
    EXPECT_EQ(std::memcmp(ba, bb, sizeof ba), 0);
    EXPECT_EQ(fgetattrlist(fd.fd, list, bb, sizeof bb, 0).error(), EINVAL);
    // Through a handle, which knows what it opened.
    auto handle = open(p.c_str(), O_RDONLY);
    ASSERT_TRUE(handle) << handle.error();
    unsigned char bh[64] = {};
    ASSERT_TRUE(fgetattrlist(*handle, list, bh, sizeof bh, FSOPT_ATTR_CMN_EXTENDED));
    EXPECT_EQ(std::memcmp(ba, bh, sizeof ba), 0);
    struct ::stat sys {};
    ASSERT_EQ(::fstat(handle->native_handle(), &sys), 0);
    ASSERT_TRUE(handle->system_status_at_open());
    EXPECT_EQ(handle->system_status_at_open()->st_size, sys.st_size);
    EXPECT_EQ(handle->system_status_at_open()->st_ino, sys.st_ino);
    // The names its open listed are the file's raw ones, and the attribute values read from them
    // are those of a listing of its own.
    if (const auto& names = handle->names_at_open()) {
      char raw[1024];
      const ssize_t n = ::flistxattr(handle->native_handle(), raw, sizeof raw);
      ASSERT_GE(n, 0);
      std::vector<std::string> expect;
      for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(raw + i)) + 1)
        expect.emplace_back(raw + i);
      EXPECT_EQ(*names, expect);
      auto from_names = flistxattr_values(handle->native_handle(), 1 << 20, XATTR_SHOWCOMPRESSION,
                                          nullptr, {nullptr, &*names});
      auto own = flistxattr_values(handle->native_handle(), 1 << 20, XATTR_SHOWCOMPRESSION);
      ASSERT_TRUE(from_names && own);
      ASSERT_EQ(from_names->size(), own->size());
      for (std::size_t i = 0; i < own->size(); ++i)
        EXPECT_EQ((*from_names)[i].value, (*own)[i].value);
    }
  }

  {
    // A write-only descriptor cannot read the contents the fork lives in, yet reads the fork.
    UniqueFd wo{::open(f.forked.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(wo.fd, 0);
    char v[8] = {};
    auto n = fgetxattr(wo.fd, XATTR_RESOURCEFORK_NAME, v, sizeof v, 0, 0);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(v, *n), "rsrc");
  }

  // Changes through a descriptor opened read-only, read back through the path: an attribute,
  // the fork (which lives in the contents) and the flags.
  UniqueFd fd{::open(f.plain.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_TRUE(fsetxattr(fd.fd, "org.example.other", "xy", 2, 0, 0));
  EXPECT_EQ(*getxattr(f.plain.c_str(), "org.example.other", nullptr, 0, 0, 0), 2u);
  ASSERT_TRUE(fremovexattr(fd.fd, "org.example.other", 0));
  EXPECT_EQ(getxattr(f.plain.c_str(), "org.example.other", nullptr, 0, 0, 0).error(), ENOATTR);
  EXPECT_EQ(fsetxattr(fd.fd, "vortle", "x", 1, 0, 0).error(), EPERM);
  ASSERT_TRUE(fsetxattr(fd.fd, XATTR_RESOURCEFORK_NAME, "fork!", 5, 0, 0));
  EXPECT_EQ(*getxattr(f.plain.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, 0), 5u);
  EXPECT_EQ(lstat(f.plain.c_str())->st_size, 5000);
  ASSERT_TRUE(fremovexattr(fd.fd, XATTR_RESOURCEFORK_NAME, 0));
  EXPECT_EQ(read_raw(f.plain).size(), 5000u);
  ASSERT_TRUE(fchflags(fd.fd, UF_NODUMP));
  EXPECT_EQ(lstat(f.plain.c_str())->st_flags, UF_NODUMP);

  // The ACL: none beyond the mode, then one, as the path form reads it.
  EXPECT_EQ(acl_get_fd_np(fd.fd, ACL_TYPE_EXTENDED).error(), ENOENT);
  EXPECT_EQ(acl_get_fd_np(fd.fd, ACL_TYPE_EXTENDED, S_IFREG | 0644).error(), ENOENT);
  EXPECT_EQ(acl_get_fd_np(fd.fd, 0).error(), EINVAL);
  if (!acl_set_link_np(f.plain.c_str(), ACL_TYPE_EXTENDED,
                       "user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::r--\n"))
    GTEST_SKIP() << "no ACLs on this file system";
  auto by_path = acl_get_link_np(f.plain.c_str(), ACL_TYPE_EXTENDED);
  auto by_fd = acl_get_fd_np(fd.fd, ACL_TYPE_EXTENDED);
  UniqueFd pinned{::open(f.plain.c_str(), O_PATH | O_CLOEXEC)};
  auto by_pinned = acl_get_fd_np(pinned.fd, ACL_TYPE_EXTENDED);
  auto by_known_mode = acl_get_fd_np(fd.fd, ACL_TYPE_EXTENDED, S_IFREG | 0644);
  ASSERT_TRUE(by_path && by_fd && by_pinned && by_known_mode);
  EXPECT_EQ(by_fd->to_text(), by_path->to_text());
  EXPECT_EQ(by_known_mode->to_text(), by_path->to_text());
  EXPECT_EQ(by_pinned->to_text(), by_path->to_text());
}

TEST(Descriptor, HandleKeepsTheStateItOpenedWithAndItsOwnChanges) {
  TempDir d;
  const std::string p = d / "f";
  const DescBytes data = random_bytes(10000, 5);
  write_raw(p, data);
  auto h = open(p.c_str(), O_RDWR);
  ASSERT_TRUE(h);
  // Damaged after the open: the handle goes on with what it read; a new open fails closed.
  const std::uint8_t junk[3] = {9, 9, 9};
  ASSERT_EQ(::lsetxattr(p.c_str(), "user.vortle", junk, sizeof junk, 0), 0);
  std::uint8_t buf[100];
  EXPECT_EQ(h->pread(buf, sizeof buf, 0), sizeof buf);
  EXPECT_EQ(std::memcmp(buf, data.data(), sizeof buf), 0);
  EXPECT_EQ(h->fstat()->st_size, 10000);
  EXPECT_EQ(open(p.c_str(), O_RDONLY).error(), EIO);
  ASSERT_EQ(::lremovexattr(p.c_str(), "user.vortle"), 0);

  // Its own fork writes and truncates, through a fork handle and the data handle at once.
  auto fork = open((p + kNamedForkSuffix).c_str(), O_RDWR | O_CREAT, 0);
  ASSERT_TRUE(fork);
  const DescBytes rsrc = random_bytes(9000, 6);
  ASSERT_TRUE(fork->pwrite(rsrc.data(), rsrc.size(), 0));
  ASSERT_TRUE(fork->ftruncate(8000));
  EXPECT_EQ(fork->fstat()->st_size, 8000);
  DescBytes back(9000);
  EXPECT_EQ(fork->pread(back.data(), back.size(), 0), 8000u);
  EXPECT_TRUE(std::equal(rsrc.begin(), rsrc.begin() + 8000, back.begin()));
  EXPECT_EQ(fork->pread(back.data(), 10, 1u << 31), 0u);
  ASSERT_TRUE(fork->close());
  auto data_handle = open(p.c_str(), O_RDWR);
  ASSERT_TRUE(data_handle);
  // Growing the data fork past the fork's start moves the fork up.
  const DescBytes more = random_bytes(20000, 7);
  ASSERT_TRUE(data_handle->pwrite(more.data(), more.size(), 9000));
  EXPECT_EQ(data_handle->fstat()->st_size, 29000);
  EXPECT_EQ(*data_handle->lseek(0, SEEK_END), 29000u);
  ASSERT_TRUE(data_handle->ftruncate(500));
  EXPECT_EQ(data_handle->pread(back.data(), back.size(), 0), 500u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 500, back.begin()));
  EXPECT_EQ(lstat(p.c_str())->st_size, 500);
  auto fork_again = open((p + kNamedForkSuffix).c_str(), O_RDONLY);
  ASSERT_TRUE(fork_again);
  EXPECT_EQ(desc_read_all(*fork_again), DescBytes(rsrc.begin(), rsrc.begin() + 8000));

  // The header set through the path while the handle is open stays when the handle sets flags.
  ASSERT_TRUE(data_handle->ftruncate(0));
  const ForkBytes form = zlib_fork_form(random_bytes(100, 8));
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, form.header.data(), form.header.size(), 0,
                       XATTR_NOFOLLOW));
  ASSERT_TRUE(fchflags(*data_handle, UF_COMPRESSED));
  EXPECT_EQ(*getxattr(p.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow), form.header.size());
  EXPECT_EQ(data_handle->fstat()->st_flags, UF_COMPRESSED);
}

TEST(Descriptor, EitherReadOrderGivesTheSameState) {
  TempDir d;
  const ForkBytes form = zlib_fork_form(text_bytes(70000, 12));
  const std::string none = d / "none", other = d / "other", current = d / "current",
                    old = d / "old", damaged = d / "damaged", too_long = d / "too-long";
  write_raw(none, {1});
  write_raw(other, {2});
  ASSERT_EQ(::lsetxattr(other.c_str(), "user.org.example.tag", "v", 1, 0), 0);
  desc_make_compressed(current, text_bytes(70000, 12));
  write_old_layout_file(old, form, UF_COMPRESSED);
  write_raw(damaged, {3});
  const std::uint8_t bad[24] = {2};
  ASSERT_EQ(::lsetxattr(damaged.c_str(), "user.vortle", bad, sizeof bad, 0), 0);
  write_raw(too_long, {4});
  const std::vector<std::uint8_t> big(100, 1);
  ASSERT_EQ(::lsetxattr(too_long.c_str(), "user.vortle", big.data(), big.size(), 0), 0);
  for (const std::string& p : {none, other, current, old, damaged, too_long}) {
    SCOPED_TRACE(p);
    const detail::Target t = detail::Target::of_path(p.c_str(), false);
    auto first = detail::read_state(t, detail::StateGuess::Present);
    auto listed = detail::read_state(t, detail::StateGuess::Absent);
    ASSERT_EQ(first.has_value(), listed.has_value());
    if (!first) {
      EXPECT_EQ(first.error(), EIO);
      EXPECT_EQ(listed.error(), EIO);
      continue;
    }
    EXPECT_EQ(first->flags, listed->flags);
    EXPECT_EQ(first->fork.has_value(), listed->fork.has_value());
    if (first->fork && listed->fork) {
      EXPECT_EQ(first->fork->offset, listed->fork->offset);
      EXPECT_EQ(first->fork->data_len, listed->fork->data_len);
    }
    EXPECT_EQ(first->header, listed->header);
    EXPECT_EQ(first->legacy, listed->legacy);
  }
  // And the answers are the ones the layouts give.
  EXPECT_EQ(detail::read_state(detail::Target::of_path(current.c_str(), false))->flags,
            UF_COMPRESSED | UF_HIDDEN);
  EXPECT_TRUE(detail::read_state(detail::Target::of_path(old.c_str(), false))->legacy);
}

TEST(Descriptor, CloneThroughADescriptor) {
  DescFiles f;
  UniqueFd dirfd{::open(f.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Any descriptor of the file serves, and the caller's offset stays where it was.
  UniqueFd src{::open(f.compressed.c_str(), O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(src.fd, 0);
  ASSERT_EQ(::lseek(src.fd, 123, SEEK_SET), 123);
  ASSERT_TRUE(fclonefileat(src.fd, dirfd.fd, "copy", CLONE_ACL));
  EXPECT_EQ(::lseek(src.fd, 0, SEEK_CUR), 123);
  auto cst = lstat((f.dir / "copy").c_str());
  auto ost = lstat(f.compressed.c_str());
  ASSERT_TRUE(cst && ost);
  EXPECT_EQ(cst->st_size, ost->st_size);
  EXPECT_EQ(cst->st_flags, ost->st_flags);
  EXPECT_EQ(cst->st_mode, ost->st_mode);
  auto copy = open((f.dir / "copy").c_str(), O_RDONLY);
  ASSERT_TRUE(copy);
  EXPECT_EQ(desc_read_all(*copy), f.data);
  // A link through an O_PATH descriptor of it is cloned as a link.
  UniqueFd link{::open(f.link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  ASSERT_TRUE(fclonefileat(link.fd, dirfd.fd, "link2", 0));
  char target[16] = {};
  EXPECT_EQ(::readlink((f.dir / "link2").c_str(), target, sizeof target), 5);
  // An existing name stays as it was.
  write_raw(f.dir / "taken", {1, 2, 3});
  EXPECT_EQ(fclonefileat(src.fd, dirfd.fd, "taken", 0).error(), EEXIST);
  EXPECT_EQ(read_raw(f.dir / "taken"), (DescBytes{1, 2, 3}));
  EXPECT_EQ(fclonefileat(src.fd, dirfd.fd, "x", 0x100).error(), EINVAL);
}

TEST(Descriptor, CloneFromAReadableDescriptorKeepsOffsetAndHoles) {
  TempDir d;
  UniqueFd dirfd{::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const std::string dense = d / "dense";
  const DescBytes bytes = random_bytes(200000, 3);
  write_raw(dense, bytes);
  // A sparse file: 1 MiB of hole, then data.
  const std::string sparse = d / "sparse";
  {
    UniqueFd w{::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    ASSERT_EQ(::pwrite(w.fd, bytes.data(), 4096, 1 << 20), 4096);
  }
  // Each with the status asked through the descriptor, and with the caller's own.
  for (const bool given : {false, true})
    for (const std::string& from : {dense, sparse}) {
      SCOPED_TRACE(from + (given ? ", status given" : ""));
      UniqueFd src{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
      ASSERT_EQ(::lseek(src.fd, 77, SEEK_SET), 77);
      struct ::stat known {};
      ASSERT_EQ(::fstat(src.fd, &known), 0);
      const std::string name =
          std::string(from == dense ? "dense" : "sparse") + (given ? ".given" : ".clone");
      auto made = fclonefileat_open(src.fd, dirfd.fd, name.c_str(), 0, given ? &known : nullptr);
      ASSERT_TRUE(made) << made.error();
      UniqueFd clone{*made};
      EXPECT_EQ(::lseek(src.fd, 0, SEEK_CUR), 77);
      EXPECT_EQ(read_raw(d / name), read_raw(from));
      struct ::stat ost {
      }, cst{};
      ASSERT_EQ(::stat(from.c_str(), &ost), 0);
      ASSERT_EQ(::fstat(clone.fd, &cst), 0);
      // The hole stays a hole (the copy allocates no more than the source).
      EXPECT_LE(cst.st_blocks, ost.st_blocks);
      // The answer is the clone itself, open for writing.
      EXPECT_EQ(::pwrite(clone.fd, "x", 1, 0), 1);
      EXPECT_EQ(read_raw(d / name)[0], 'x');
    }
  // Only regular files have a descriptor to answer.
  UniqueFd dir{::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  EXPECT_EQ(fclonefileat_open(dir.fd, dirfd.fd, "d2", 0).error(), ENOTSUP);
}

TEST(Descriptor, CloneThatFailsLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir d;
  const std::string small = d / "small";
  ::mkdir(small.c_str(), 0755);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount tmpfs";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string big = d / "big";
  write_raw(big, random_bytes(1 << 20, 9));
  UniqueFd src{::open(big.c_str(), O_RDONLY | O_CLOEXEC)};
  UniqueFd dirfd{::open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  auto r = fclonefileat(src.fd, dirfd.fd, "clone", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOSPC);
  struct ::stat st {};
  EXPECT_NE(::fstatat(dirfd.fd, "clone", &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Descriptor, HoldOnTheCallersDescriptorBlocksWritersUntilReleased) {
  TempDir d;
  const std::string p = d / "f";
  write_raw(p, random_bytes(4096, 10));
  UniqueFd mine{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(mine.fd, 0);
  // Whether a writer in another process gets in without waiting.
  auto writer_gets_in = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      ::_exit(fd >= 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  // As taken, and moved into another hold (as a guard kept in an optional is).
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "as taken");
    std::optional<FileHold> kept;
    FileHold taken = FileHold::take_fd(mine.fd);  // no move: built in place
    if (moved) kept.emplace(std::move(taken));
    FileHold& h = moved ? *kept : taken;
    ASSERT_EQ(h.answer(), HoldAnswer::Held) << h.error();
    EXPECT_FALSE(h.broken());
    EXPECT_EQ(writer_gets_in(), 1);
    EXPECT_TRUE(h.broken());
    h.release();
    EXPECT_EQ(writer_gets_in(), 0);
  }
  // The caller's descriptor is still its own and still reads.
  std::uint8_t b[16];
  EXPECT_EQ(::pread(mine.fd, b, sizeof b, 0), 16);
  // A descriptor open for writing cannot be held, and that is not another writer.
  UniqueFd rw{::open(p.c_str(), O_RDWR | O_CLOEXEC)};
  FileHold h = FileHold::take_fd(rw.fd);
  EXPECT_EQ(h.answer(), HoldAnswer::Unavailable);
  EXPECT_FALSE(h.held());
}

}  // namespace
}  // namespace vortle::platform::test
