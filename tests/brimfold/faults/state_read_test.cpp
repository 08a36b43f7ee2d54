// A file's emulated state that cannot be read is the error of the call that asked, never "no
// state": one failed read of a compressed file's state must not show it as a plain file, whose
// data fork is empty. Each case fails the first read of the state attribute once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "brimfold/src/eligibility.h"
#include "fault_injector.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/test_support.h"
#include "platform/xattr.h"

namespace {

namespace pf = vortle::platform;
namespace pt = vortle::platform::test;

std::size_t call_named(const std::string& name) {
  const auto& n = faults::call_names();
  return static_cast<std::size_t>(std::find(n.begin(), n.end(), name) - n.begin());
}

// A compressed file in the current layout (written through the platform) and one in the older
// three-attribute layout.
struct StateFiles : ::testing::Test {
  pt::TempDir dir;
  std::vector<std::uint8_t> data = pt::text_bytes(150000, 7);
  std::string current = dir / "current", old = dir / "old";

  void SetUp() override {
    const pt::ForkBytes form = pt::zlib_fork_form(data);
    pt::write_old_layout_file(old, form, pf::UF_COMPRESSED);
    pt::write_old_layout_file(current, form, pf::UF_COMPRESSED | pf::UF_HIDDEN);
    // Any write of the state moves it to the current layout.
    ASSERT_TRUE(pf::lchflags(current.c_str(), pf::UF_COMPRESSED));
    ASSERT_EQ(pt::raw_attr_names(current), std::vector<std::string>{"user.vortle"});
  }
};

TEST_F(StateFiles, AFailedStateReadFailsTheCallThatAsked) {
  struct Case {
    const char* what;
    const char* call;                            // the read that fails once
    std::function<int(const std::string&)> run;  // the error the call answered, 0 for none
  };
  // The walk's look at an entry of a folder it holds open.
  const auto walk_stat = [](const std::string& p) {
    const std::string folder = p.substr(0, p.rfind('/'));
    const int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    auto st = pf::fstatat(d, p.substr(p.rfind('/') + 1).c_str(), folder);
    ::close(d);
    return st ? 0 : st.error();
  };
  const Case cases[] = {
      {"open for reading", "fgetxattr",
       [](const std::string& p) {
         auto f = pf::open(p.c_str(), O_RDONLY);
         return f ? 0 : f.error();
       }},
      {"open for writing", "fgetxattr",
       [](const std::string& p) {
         auto f = pf::open(p.c_str(), O_WRONLY);
         return f ? 0 : f.error();
       }},
      {"lstat", "lgetxattr",
       [](const std::string& p) {
         auto st = pf::lstat(p.c_str());
         return st ? 0 : st.error();
       }},
      {"stat", "getxattr",
       [](const std::string& p) {
         auto st = pf::stat(p.c_str());
         return st ? 0 : st.error();
       }},
      {"the walk's listing", "listxattrat", walk_stat},
      {"the walk's read", "getxattrat", walk_stat},
      {"the hidden decmpfs attribute", "lgetxattr",
       [](const std::string& p) {
         auto n =
             pf::getxattr(p.c_str(), pf::XATTR_DECMPFS_NAME, nullptr, 0, 0, pf::XATTR_NOFOLLOW);
         return n ? 0 : n.error();
       }},
      {"the attribute names", "lgetxattr",
       [](const std::string& p) {
         char names[1024];
         auto n = pf::listxattr(p.c_str(), names, sizeof names, pf::XATTR_NOFOLLOW);
         return n ? 0 : n.error();
       }},
      {"chflags", "lgetxattr",
       [](const std::string& p) {
         auto r = pf::lchflags(p.c_str(), pf::UF_COMPRESSED | pf::UF_NODUMP);
         return r ? 0 : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    faults::arm({faults::Action::Fail, call_named(c.call), 1, EIO});
    const int e = c.run(current);
    const bool fired = faults::fired();
    faults::disarm();
    if (!fired) {
      // The call never read the state that way (the folder-relative calls need Linux 6.13).
      EXPECT_TRUE(std::string(c.call).ends_with("at"));
      continue;
    }
    EXPECT_EQ(e, EIO);
    // Nothing was changed: the file still reads whole, still compressed.
    auto st = pf::lstat(current.c_str());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_flags, pf::UF_COMPRESSED);
    EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
  }
}

TEST_F(StateFiles, TheWalkReadsBothLayouts) {
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  for (const char* name : {"current", "old"}) {
    SCOPED_TRACE(name);
    auto st = pf::fstatat(d, name, dir.path());
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->st_flags, pf::UF_COMPRESSED);
    EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
    // The walk's answer is lstat's.
    auto full = pf::lstat((dir / name).c_str());
    ASSERT_TRUE(full);
    EXPECT_EQ(st->st_blocks, full->st_blocks);
  }
  ::close(d);
}

// A file with a fork of its own is left alone: a fork that could not be looked at may be there,
// so the look's failure is the answer, by the path and through the open file alike.
TEST(ForkLookup, AForkThatCannotBeLookedAtMakesNoFileEligible) {
  namespace bf = vortle::brimfold;
  pt::TempDir dir;
  const std::string p = dir / "forked";
  pt::write_raw(p, pt::text_bytes(20000, 3));
  ASSERT_TRUE(
      pf::setxattr(p.c_str(), pf::XATTR_RESOURCEFORK_NAME, "fork", 4, 0, pf::XATTR_NOFOLLOW));
  bf::EngineOptions o;
  o.min_age.reset();
  o.min_size = 1;
  auto st = pf::lstat(p.c_str());
  ASSERT_TRUE(st);
  ASSERT_EQ(bf::classify_file(p, *st, o),
            static_cast<std::uint8_t>(bf::SkipReason::HasResourceFork));

  faults::arm({faults::Action::Fail, call_named("lgetxattr"), 1, EIO});
  auto by_path = bf::classify_file(p, *st, o);
  EXPECT_TRUE(faults::fired());
  faults::disarm();
  EXPECT_FALSE(by_path.has_value()) << "taken as: " << static_cast<int>(*by_path);

  auto f = pf::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  ASSERT_TRUE(f);
  auto fst = f->fstat();
  ASSERT_TRUE(fst);
  bf::SourceFile source{*fst, std::move(*f)};
  faults::arm({faults::Action::Fail, call_named("fstat"), 1, EIO});
  auto by_fd = bf::classify_open_file(p, source, o);
  EXPECT_TRUE(faults::fired());
  faults::disarm();
  EXPECT_FALSE(by_fd.has_value()) << "taken as: " << static_cast<int>(*by_fd);
}

}  // namespace
