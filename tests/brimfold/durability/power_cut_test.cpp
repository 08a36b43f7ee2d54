// What a power cut leaves: after each answer of success the loop device of an ext4 volume is
// copied as the disk holds it (O_DIRECT, no sync), the copy is repaired and mounted, and every
// file must read back whole. A killed process would leave its writes in the page cache, which
// still reach the disk; a power cut does not, so only what was flushed counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "brimfold/src/records.h"
#include "brimfold/src/staging.h"
#include "images/fixtures.h"
#include "platform/file.h"
#include "platform/stat.h"
#include "support/loop_volume.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace vortle;

// Text-like bytes that compress well, different for every seed.
Bytes text_bytes(std::size_t n, unsigned seed) {
  static const char* words[] = {"volume ", "block ", "journal ", "inode ", "extent ",
                                "commit ", "flush ", "barrier ", "cache ", "power\n"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

void write_file(const std::string& p, const Bytes& data) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The file's bytes as the system reads them (a compressed file decoded); nothing when it cannot
// be read.
std::optional<Bytes> read_logical(const std::string& p) {
  auto f = platform::open(p.c_str(), O_RDONLY);
  if (!f) return std::nullopt;
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool flagged(const std::string& p) {
  auto st = platform::lstat(p.c_str());
  return st && (st->st_flags & platform::UF_COMPRESSED) != 0;
}

using test_support::LoopVolume;

brimfold::EngineOptions options(std::uint8_t level, bool recompress) {
  auto o = brimfold::level_options(level, recompress);
  o.min_size = 1;
  o.min_age = brimfold::Duration{0, 0};
  if (recompress) o.recompress_policy = 2;
  return o;
}

// Run: a processing run that compresses; RunRestore: one that restores; Photos: one that
// converts the photos to JPEG XL, PhotoRestore one that brings converted photos back. Pinned and
// PinnedRestore go through a path-only descriptor of the folder, as the helper does for root.
enum class Op {
  Compress,
  Recompress,
  Restore,
  Run,
  RunRestore,
  Photos,
  PhotoRestore,
  Pinned,
  PinnedRestore
};

struct Case {
  const char* name;
  const char* type;  // the file system
  Op op;
  const char* mount_options;
};

class PowerCut : public ::testing::TestWithParam<Case> {};

// A data folder off the loop volume for a run's savings totals, whose flush at the end of the
// run would otherwise commit the names of the run's files for them. Removed at the end.
struct OffVolumeData {
  std::string dir;
  OffVolumeData() {
    char tmpl[] = "/tmp/vortle-power-cut-data-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~OffVolumeData() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A processing run over photos alone in their folder, the totals off the volume, so that no
// other flush of the run commits a photo's new name for it: a conversion to JPEG XL, or (with
// `restore`) a run that brings converted photos back. Right after its answer the power goes.
void photo_run(LoopVolume& vol, bool restore) {
  if (!fixtures::tool("cjpeg") || !fixtures::tool("cjxl") || !fixtures::tool("djxl"))
    GTEST_SKIP() << "the image tools are missing";
  ASSERT_EQ(::mkdir((vol / "photos").c_str(), 0755), 0);
  std::vector<Bytes> jpegs;
  for (int i = 0; i < 6; ++i) {
    const std::string p = vol / ("photos/p" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(fixtures::make_jpeg(p, 160 + i * 16, 120, false, static_cast<unsigned>(i + 1)));
    jpegs.push_back(*read_logical(p));
  }
  const OffVolumeData data;
  ASSERT_FALSE(data.dir.empty());
  auto run = [&](const char* how) {
    return "XDG_DATA_HOME=" + data.dir + " " VTOOL_EXE " run " + how + " " + (vol / "photos") +
           " --level 3 --images jxl >/dev/null 2>&1";
  };
  auto count_jxl = [](const std::string& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
      n += e.path().extension() == ".jxl" ? 1 : 0;
    return n;
  };
  if (restore) {
    ASSERT_EQ(std::system(run("compress").c_str()), 0);
    ASSERT_EQ(count_jxl(vol / "photos"), 6) << "the photos were not converted";
  }
  vol.sync();
  ASSERT_EQ(std::system(run(restore ? "restore" : "compress").c_str()), 0);
  const std::string wrong = vol.cut_power();
  ASSERT_TRUE(wrong.empty()) << wrong;
  // What the run left in the folder is on the disk as it is on the volume: the same names,
  // the same bytes.
  const std::vector<std::string> live = names_in(vol / "photos");
  EXPECT_EQ(names_in(vol.in_copy("photos")), live);
  for (const std::string& n : live) {
    SCOPED_TRACE(n);
    auto want = read_logical(vol / ("photos/" + n));
    auto got = read_logical(vol.in_copy("photos/" + n));
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(*got == *want) << "differs from the volume's";
  }
  if (!restore) {
    EXPECT_EQ(count_jxl(vol / "photos"), 6) << "the photos were not converted";
    return;
  }
  EXPECT_EQ(count_jxl(vol / "photos"), 0) << "the photos were not restored";
  for (int i = 0; i < 6; ++i) {
    auto got = read_logical(vol.in_copy("photos/p" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(got) << "p" << i << ".jpg is not on the disk";
    EXPECT_TRUE(*got == jpegs[i]) << "p" << i << ".jpg is not the photo it was";
  }
}

TEST_P(PowerCut, EveryFileAnsweredIsWholeOnTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and mount a loop device";
  const Case& c = GetParam();
  LoopVolume vol(c.type, c.mount_options);
  if (!vol.ok()) GTEST_SKIP() << "no loop-mounted " << c.type << " here: " << vol.why();
  if (c.op == Op::Photos || c.op == Op::PhotoRestore) {
    photo_run(vol, c.op == Op::PhotoRestore);
    return;
  }

  // Sizes from a few blocks to a few chunks, so that both inline and fork forms are written.
  constexpr int kFiles = 16;
  std::vector<Bytes> data;
  std::vector<std::string> names;
  ASSERT_EQ(::mkdir((vol / "files").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(text_bytes(20000 + static_cast<std::size_t>(i) * 61000, 7 + i));
    names.push_back("files/f" + std::to_string(i) + ".txt");
    write_file(vol / names.back(), data.back());
  }
  // Old enough for a processing run, which leaves files changed lately alone.
  for (const std::string& n : names) {
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (vol / n).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  // The starting point is on the disk: compressed already for a restore or a recompression.
  const bool restoring = c.op == Op::Restore || c.op == Op::RunRestore || c.op == Op::PinnedRestore;
  if (c.op == Op::Recompress || restoring) {
    for (const std::string& n : names) {
      auto r = brimfold::compress_path(vol / n, options(1, false), nullptr);
      ASSERT_TRUE(r && r->get_if<brimfold::CompressOutcome::Compressed>()) << n;
    }
  }
  vol.sync();

  if (c.op == Op::Run || c.op == Op::RunRestore) {
    // A processing run as a user starts it, a compressing one with its savings totals on the
    // same volume (they must reach the disk too), a restoring one with them off it.
    const OffVolumeData off;
    ASSERT_FALSE(off.dir.empty());
    const std::string cmd = "XDG_DATA_HOME=" + (restoring ? off.dir : vol / "data") +
                            " " VTOOL_EXE + (restoring ? " run restore " : " run compress ") +
                            (vol / "files") + " --level 3 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string wrong = vol.cut_power();
    ASSERT_TRUE(wrong.empty()) << wrong;
    for (int j = 0; j < kFiles; ++j) {
      SCOPED_TRACE(names[j]);
      auto got = read_logical(vol.in_copy(names[j]));
      ASSERT_TRUE(got) << "cannot be read";
      EXPECT_TRUE(*got == data[j]) << "holds " << got->size() << " bytes that are not the file's";
      EXPECT_EQ(flagged(vol.in_copy(names[j])), !restoring);
    }
    // A file a swap replaced, whose removal had not reached the disk, is still beside the file
    // that took its place; the next run's walk sweeps it. Then the folder holds what the volume
    // does: the same names.
    (void)brimfold::sweep_stale_staging(vol.in_copy("files"), std::chrono::seconds(0));
    EXPECT_EQ(names_in(vol.in_copy("files")), names_in(vol / "files"));
    if (restoring) return;
    std::string totals;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vol.in_copy("data"), ec))
      if (e.path().filename() == "savings.json") totals = e.path();
    ASSERT_FALSE(totals.empty()) << "the savings totals are not on the disk";
    auto text = read_logical(totals);
    ASSERT_TRUE(text && !text->empty());
    EXPECT_EQ(text->front(), '{') << std::string(text->begin(), text->end());
    return;
  }
  const bool pinned = c.op == Op::Pinned || c.op == Op::PinnedRestore;
  const int folder =
      pinned ? ::open((vol / "files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  ASSERT_TRUE(!pinned || folder >= 0);
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_folder{folder};
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = vol / names[i];
    const std::string name = fs::path(names[i]).filename();
    bool done = false;
    if (c.op == Op::PinnedRestore) {
      auto r = brimfold::restore_path_in(folder, name, p);
      ASSERT_TRUE(r) << r.error().message;
      done = !flagged(p);
    } else if (c.op == Op::Pinned) {
      auto r = brimfold::compress_path_in(folder, name, p, options(3, false), nullptr);
      ASSERT_TRUE(r) << r.error().message;
      done = r->get_if<brimfold::CompressOutcome::Compressed>() != nullptr;
    } else if (c.op == Op::Restore) {
      auto r = brimfold::restore_path(p);
      ASSERT_TRUE(r) << r.error().message;
      done = !flagged(p);
    } else {
      auto r = brimfold::compress_path(
          p, options(c.op == Op::Compress ? 3 : 9, c.op == Op::Recompress), nullptr);
      ASSERT_TRUE(r) << r.error().message;
      // A recompression may find no saving over the first form: the file then stays as it was.
      done = r->get_if<brimfold::CompressOutcome::Compressed>() != nullptr ||
             (c.op == Op::Recompress && r->get_if<brimfold::CompressOutcome::Unchanged>());
    }
    ASSERT_TRUE(done) << names[i] << " was not " << (restoring ? "restored" : "compressed");
    // The power goes right after an answer: after the first, half way and after the last.
    if (i != 0 && i != kFiles / 2 && i != kFiles - 1) continue;
    const std::string wrong = vol.cut_power();
    ASSERT_TRUE(wrong.empty()) << wrong;
    for (int j = 0; j < kFiles; ++j) {
      SCOPED_TRACE(names[j] + " after the answer for " + names[i]);
      const std::string q = vol.in_copy(names[j]);
      auto got = read_logical(q);
      ASSERT_TRUE(got) << "cannot be read";
      EXPECT_TRUE(*got == data[j]) << "holds " << got->size() << " bytes that are not the file's";
      // What was answered is what the disk holds.
      if (j <= i) {
        EXPECT_EQ(flagged(q), !restoring);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PowerCut,
    ::testing::Values(Case{"Ext4Compress", "ext4", Op::Compress, ""},
                      Case{"Ext4Recompress", "ext4", Op::Recompress, ""},
                      Case{"Ext4Restore", "ext4", Op::Restore, ""},
                      Case{"Ext4RestoreWithoutAutoDaAlloc", "ext4", Op::Restore, "noauto_da_alloc"},
                      Case{"Ext4ProcessingRun", "ext4", Op::Run, ""},
                      Case{"Ext4RestoreRun", "ext4", Op::RunRestore, ""},
                      Case{"Ext4PhotoConversion", "ext4", Op::Photos, ""},
                      Case{"Ext4PhotoRestore", "ext4", Op::PhotoRestore, ""},
                      Case{"Ext4WithoutJournalCompress", "ext4-nojournal", Op::Compress, ""},
                      Case{"Ext4PinnedFolderCompress", "ext4", Op::Pinned, ""},
                      Case{"Ext4PinnedFolderRestore", "ext4", Op::PinnedRestore, ""},
                      Case{"XfsPinnedFolderCompress", "xfs", Op::Pinned, ""},
                      Case{"XfsCompress", "xfs", Op::Compress, ""},
                      Case{"XfsRestore", "xfs", Op::Restore, ""},
                      Case{"XfsRecompress", "xfs", Op::Recompress, ""},
                      Case{"XfsProcessingRun", "xfs", Op::Run, ""},
                      Case{"XfsRestoreRun", "xfs", Op::RunRestore, ""},
                      Case{"XfsPhotoConversion", "xfs", Op::Photos, ""},
                      Case{"XfsPhotoRestore", "xfs", Op::PhotoRestore, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The case's name in place of its bytes in the test's listing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace
