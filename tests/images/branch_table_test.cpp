// The image branches over a table of small photos each: what each answers, which tools ran, that
// a file left alone is untouched, and that nothing temporary is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "brimfold/src/openfiles.h"
#include "images/convert.h"
#include "images/photo_set.h"
#include "images/reencode.h"

namespace {

using namespace vortle;
using namespace vortle::images;
using fixtures::Photo;
using Kind = ImageOutcome::Kind;

// State put on the photo before the branch is called.
enum class Extra { None, OpenForWriting, Acl };

// One table line. Rows are filled by position, so the order of the fields matters, and the
// defaults describe the plain case: called by absolute path, nothing special about the file,
// converted.
struct Row {
  const char* what;
  Photo photo;
  const char* file;           // relative to the row's own folder
  const char* cwd = nullptr;  // with a working folder (relative to the row's folder) the branch
  const char* arg = nullptr;  // is given `arg`, else the absolute path
  Extra extra = Extra::None;
  Kind kind = Kind::Converted;
  // Compared only when the kind is Skipped; for other kinds the value has no effect.
  ImageSkipReason reason = ImageSkipReason::NotRegularFile;
  bool no_tool = false;  // no tool may run
};

// Each test gets three folders: one for the photos, one for tool wrappers that write to a log, and
// one that TMPDIR points to so leftovers can be seen. The folders are declared first because the
// paths below are built from them.
struct BranchTable : ::testing::Test {
  fixtures::TempDir dir, tools, tmp;
  std::string log = tools / "log";
  std::string cjxl = tools / "cjxl", djxl = tools / "djxl", jpegtran = tools / "jpegtran";
  std::string saved_tmpdir;
  // Tells a TMPDIR that was not set from one that was set to an empty string.
  bool had_tmpdir = false;

  void SetUp() override {
    if (!fixtures::logging_tools(tools, log) || ::access("/usr/bin/cjpeg", X_OK) != 0 ||
        ::access("/usr/bin/djpeg", X_OK) != 0) {
      GTEST_SKIP() << "cjxl, djxl, jpegtran, cjpeg or djpeg is not installed";
    }
    if (const char* t = std::getenv("TMPDIR")) {
      had_tmpdir = true;
      saved_tmpdir = t;
    }
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The log keeps growing until it is emptied, which happens just before each branch call, so this
  // returns what that call ran.
  std::string ran() { return fixtures::read_file(log); }

  // Sorted, because a folder is listed in no particular order and these lists are compared whole.
  static std::vector<std::string> names(const std::string& folder) {
    auto v = fixtures::list_dir(folder);
    std::sort(v.begin(), v.end());
    return v;
  }

  // Pixels of JPEG bytes as djpeg decodes them.
  std::string pixels(const std::string& jpeg_bytes) {
    // The copy lies in the watched temporary folder and has to be removed again, or the check for
    // leftovers would find it. djpeg is called directly, not through a wrapper, so it leaves the
    // log alone.
    const std::string p = tmp / "pixels.jpg";
    fixtures::write_file(p, jpeg_bytes);
    auto out = qos::spawn_with_qos("/usr/bin/djpeg", {"-pnm", p});
    ::unlink(p.c_str());
    return out && out->wait_status == 0 ? out->stdout : std::string("(failed)");
  }

  // What the photo and its folder looked like right before the call, for comparison afterwards.
  // The writer descriptor is closed by check_common, so one Prepared serves one check.
  struct Prepared {
    std::string path, folder, bytes, acl;
    std::vector<std::string> names;
    mode_t mode = 0;
    int writer = -1;  // descriptor held open for writing
  };

  // Opens the photo for writing and drops the engine's cached view of open files, which may
  // predate the descriptor.
  static void hold_open(Prepared& p) {
    // Appending makes the later test write land behind the content instead of over it.
    // Close-on-exec keeps the tools started by the branch from inheriting the descriptor.
    p.writer = ::open(p.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(p.writer, 0);
    brimfold::SnapshotCache& cache = brimfold::write_fd_cache();
    // The cached view is shared, so it is dropped under its own lock.
    std::lock_guard lock(cache.mutex);
    cache.current.reset();
  }

  // Makes the row's photo in a folder of its own.
  Prepared prepare(const Row& row, std::size_t i) {
    Prepared p;
    const std::string root = dir / ("row" + std::to_string(i));
    p.path = root + "/" + row.file;
    p.folder = p.path.substr(0, p.path.rfind('/'));
    std::filesystem::create_directories(p.folder);
    // The working folder may differ from the photo's folder, as in the ../w.jpg row, so it is
    // created separately.
    if (row.cwd) std::filesystem::create_directories(root + "/" + row.cwd);
    EXPECT_TRUE(fixtures::make_photo(row.photo, p.path)) << row.what;
    if (row.extra == Extra::Acl && !fixtures::grant_nobody(p.path)) {
      ADD_FAILURE() << row.what << ": the file system takes no ACL";
    }
    // The ACL and the open descriptor come before the snapshot below, so they belong to the state
    // that has to survive.
    if (row.extra == Extra::OpenForWriting) hold_open(p);
    p.bytes = fixtures::photo_bytes(p.path);
    p.names = names(p.folder);
    p.acl = fixtures::acl_text(p.path);
    p.mode = platform::lstat(p.path.c_str())->st_mode;
    // Emptied last, so that whatever making the photo may have logged is not blamed on the branch.
    fixtures::write_file(log, "");
    return p;
  }

  // Calls the branch as the row says: with the absolute path, or relative in a working folder.
  ImageOutcome call(const Row& row, std::size_t i, const Prepared& p,
                    const std::function<ImageOutcome(const std::string&)>& branch) {
    if (!row.cwd) return branch(p.path);
    char old[4096];
    EXPECT_TRUE(::getcwd(old, sizeof old));
    // The working folder belongs to the whole process, so it is put back before returning, and the
    // outcome is held in a variable until then.
    EXPECT_EQ(::chdir((dir / ("row" + std::to_string(i)) + "/" + row.cwd).c_str()), 0);
    ImageOutcome o = branch(row.arg);
    EXPECT_EQ(::chdir(old), 0);
    return o;
  }

  // What every row must show: the answer, the tools that ran, nothing left in the temporary
  // folder or beside the photo, no destination claimed while a tool ran, and a photo left alone
  // exactly as it was (a late write of its writer reaching it).
  void check_common(const Row& row, const Prepared& p, const ImageOutcome& o) {
    EXPECT_EQ(o.kind, row.kind) << row.what << ": " << image_outcome_json(o);
    if (row.kind == Kind::Skipped) {
      EXPECT_EQ(o.reason, row.reason) << row.what;
    }
    const std::string tools_ran = ran();
    if (row.no_tool) {
      EXPECT_EQ(tools_ran, "") << row.what;
    }
    // The wrappers' log is searched for the word that marks a destination already there while a
    // tool was running.
    EXPECT_EQ(tools_ran.find("present "), std::string::npos) << row.what << "\n" << tools_ran;
    EXPECT_TRUE(fixtures::list_dir(tmp.path()).empty()) << row.what;
    // rfind with position 0 can only match at the start, so this tests for the prefix and nothing
    // further along the name.
    for (const auto& n : names(p.folder)) EXPECT_NE(n.rfind(".vl-", 0), 0u) << row.what << n;
    if (p.writer >= 0) {
      // Written before the content is compared. Had the branch swapped in a new file, even one
      // with equal bytes, the descriptor would still point to the old one and LATE would be
      // missing from the path.
      EXPECT_EQ(::write(p.writer, "LATE", 4), 4);
      ::close(p.writer);
    }
    if (o.kind != Kind::Converted) {
      // The descriptor is closed by now; its number only tells whether there was a late write.
      const std::string late = p.writer >= 0 ? "LATE" : "";
      EXPECT_EQ(fixtures::photo_bytes(p.path), p.bytes + late) << row.what;
      EXPECT_EQ(names(p.folder), p.names) << row.what;
    }
  }

  // The result is a different file from the photo, so mode and ACL are there only if they were
  // carried over. The path is passed in because a conversion may change the name.
  void check_permissions_kept(const Row& row, const Prepared& p, const std::string& now) {
    const auto st = platform::lstat(now.c_str());
    ASSERT_TRUE(st) << row.what;
    EXPECT_EQ(st->st_mode, p.mode) << row.what;
    EXPECT_EQ(fixtures::acl_text(now), p.acl) << row.what;
  }
};

// Working folder for the library rows. They pass names such as x.jpg, whose text shows no library,
// so the branch has to look at where the relative path leads.
constexpr const char* kLibrary = "L.photoslibrary/originals/A";

TEST_F(BranchTable, ConversionToJxl) {
  using R = ImageSkipReason;
  // Adds the effort to the shared row, so the common helpers can take it as a plain Row.
  struct ConvertRow : Row {
    unsigned effort = 7;
  };
  auto row = [](Row r, unsigned effort = 7) {
    ConvertRow c;
    // Only the Row part is assigned; the effort is set separately on the next line.
    static_cast<Row&>(c) = r;
    c.effort = effort;
    return c;
  };
  // An effort the converter does not take fails the file before any tool runs.
  auto out_of_range_effort = [&](const char* what, unsigned effort) {
    return row({what, Photo::Real, "e.jpg", nullptr, nullptr, Extra::None, Kind::Failure, {}, true},
               effort);
  };
  const ConvertRow rows[] = {
      row({"a real JPEG", Photo::Real, "a.jpg"}),
      row({"another real JPEG, upper-case extension", Photo::OtherReal, "b.JPG"}),
      row({"one component", Photo::Grey, "g.jpeg"}),
      row({"a PNG named .jpg", Photo::Png, "p.jpg", nullptr, nullptr, Extra::None, Kind::Skipped,
           R::PngSource, true}),
      row({"CMYK", Photo::Cmyk, "c.jpg", nullptr, nullptr, Extra::None, Kind::Skipped,
           R::NotTranscodable, true}),
      row({"truncated: cjxl refuses it", Photo::Truncated, "t.jpg", nullptr, nullptr, Extra::None,
           Kind::Skipped, R::NotTranscodable}),
      out_of_range_effort("effort 0", 0),
      out_of_range_effort("effort 10", 10),
      row({"x.jpg inside a library", Photo::Real, "L.photoslibrary/originals/A/x.jpg", kLibrary,
           "x.jpg", Extra::None, Kind::Skipped, R::InLibraryOrPackage, true}),
      row({"./z.jpg inside a library", Photo::Real, "L.photoslibrary/originals/A/z.jpg", kLibrary,
           "./z.jpg", Extra::None, Kind::Skipped, R::InLibraryOrPackage, true}),
      row({"../w.jpg inside a library", Photo::Real, "L.photoslibrary/originals/w.jpg", kLibrary,
           "../w.jpg", Extra::None, Kind::Skipped, R::InLibraryOrPackage, true}),
      row({"relative, outside any library", Photo::Real, "Pictures/r.jpg", "Pictures", "r.jpg"}),
      row({"no extension", Photo::Real, "noext", nullptr, nullptr, Extra::None, Kind::Skipped,
           R::UnsupportedExtension, true}),
      row({"extension jpe", Photo::Real, "p.jpe", nullptr, nullptr, Extra::None, Kind::Skipped,
           R::UnsupportedExtension, true}),
      row({"transparently compressed", Photo::Compressed, "k.jpg"}),
      row({"open for writing", Photo::Real, "o.jpg", nullptr, nullptr, Extra::OpenForWriting,
           Kind::Skipped, R::OpenForWriting}),
      row({"with an ACL", Photo::Real, "acl.jpg", nullptr, nullptr, Extra::Acl}),
  };
  // Each row is converted, checked, and then restored, so one pass covers both directions for the
  // same photo.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const ConvertRow& r = rows[i];
    const Prepared p = prepare(r, i);
    const ImageOutcome o = call(r, i, p, [&](const std::string& path) {
      return convert_to_jxl(path, cjxl, djxl, static_cast<std::uint8_t>(r.effort));
    });
    check_common(r, p, o);
    if (r.kind == Kind::Failure) {
      EXPECT_EQ(o.message, "invalid effort " + std::to_string(r.effort) +
                               ": cjxl takes an effort from 1 to 9");
    }
    // Rows left alone are done here, since check_common has already compared their bytes and
    // folder.
    if (o.kind != Kind::Converted) continue;
    const std::string jxl = with_extension(p.path, "jxl");
    EXPECT_FALSE(fixtures::exists(p.path)) << r.what;
    EXPECT_EQ(o.size_before, p.bytes.size()) << r.what;
    EXPECT_EQ(o.size_after, fixtures::read_file(jxl).size()) << r.what;
    check_permissions_kept(r, p, jxl);
    // And back, byte for byte, under the original name.
    const ImageOutcome back = restore_from_jxl(jxl, djxl);
    ASSERT_EQ(back.kind, Kind::Converted) << r.what << ": " << image_outcome_json(back);
    // The original name comes back as well as the bytes: b.JPG and g.jpeg return with their own
    // extension, not as .jpg.
    EXPECT_EQ(fixtures::read_file(p.path), p.bytes) << r.what;
    EXPECT_EQ(names(p.folder), p.names) << r.what;
    // By now mode and ACL have been carried over twice, once to the JPEG XL file and once back.
    check_permissions_kept(r, p, p.path);
  }
}

TEST_F(BranchTable, RestoreFromJxl) {
  using R = ImageSkipReason;
  // How the row's JPEG XL file comes about, which decides whether it can be turned back into a
  // JPEG.
  enum class Source { Converted, ForgedTrailer, NoTrailer, CompressedConverted };
  struct RestoreRow {
    Row row;
    Source source;
  };
  const RestoreRow rows[] = {
      {{"converted from a real JPEG", Photo::Real, "a.jxl"}, Source::Converted},
      {{"converted from one component", Photo::Grey, "g.jxl"}, Source::Converted},
      {{"a PNG's JPEG XL with a trailer claiming jpg",
        Photo::Png,
        "f.jxl",
        nullptr,
        nullptr,
        Extra::None,
        Kind::Declined,
        {},
        true},
       Source::ForgedTrailer},
      {{"made elsewhere, no trailer",
        Photo::Real,
        "n.jxl",
        nullptr,
        nullptr,
        Extra::None,
        Kind::Declined,
        {},
        true},
       Source::NoTrailer},
      {{"converted, then transparently compressed", Photo::Real, "k.jxl"},
       Source::CompressedConverted},
      {{"open for writing", Photo::Real, "o.jxl", nullptr, nullptr, Extra::OpenForWriting,
        Kind::Skipped, R::OpenForWriting},
       Source::Converted},
      {{"with an ACL", Photo::Real, "acl.jxl", nullptr, nullptr, Extra::Acl}, Source::Converted},
  };
  // The photo here has to start as a .jxl, so prepare does not fit and the Prepared is filled in
  // by hand in the same order: extras, snapshot, empty log.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i].row;
    const std::string root = dir / ("row" + std::to_string(i));
    ::mkdir(root.c_str(), 0755);
    const std::string jxl = root + "/" + r.file;
    const std::string jpeg = with_extension(jxl, "jpg");
    // Stays empty for the sources that are declined, which never get as far as the comparison.
    std::string original;
    switch (rows[i].source) {
      case Source::Converted:
      case Source::CompressedConverted:
        ASSERT_TRUE(fixtures::make_photo(r.photo, jpeg));
        original = fixtures::read_file(jpeg);
        // The setup uses the installed tools directly instead of the wrappers. A conversion
        // removes the JPEG, leaving only the .jxl in the folder.
        ASSERT_EQ(convert_to_jxl(jpeg, "/usr/bin/cjxl", "/usr/bin/djxl", 7).kind, Kind::Converted);
        if (rows[i].source == Source::CompressedConverted) {
          // Made two hours old so that the engine does not turn it down as freshly written.
          fixtures::age(jxl, 7200);
          auto opts = brimfold::level_options(5, false);
          opts.ratio = 4.0;  // a JXL hardly shrinks: take the form whatever the volume's blocks
          ASSERT_TRUE(brimfold::compress_path(jxl, opts, nullptr));
          // Without this flag the row would quietly repeat the plain case.
          ASSERT_TRUE(platform::lstat(jxl.c_str())->st_flags & platform::UF_COMPRESSED);
        }
        break;
      case Source::ForgedTrailer:
        ASSERT_TRUE(fixtures::forged_jxl(jxl));
        break;
      case Source::NoTrailer:
        ASSERT_TRUE(fixtures::make_photo(r.photo, jpeg));
        // The lossless mode keeps what is needed to rebuild the JPEG, so it is the missing trailer
        // that gets this file declined.
        ASSERT_TRUE(fixtures::run_ok("/usr/bin/cjxl", {jpeg, jxl, "--lossless_jpeg=1"}));
        ::unlink(jpeg.c_str());
        break;
    }
    // Each source has just written the file, so its age is set again, and before a descriptor is
    // opened on it.
    fixtures::age(jxl, 7200);
    Prepared p;
    p.path = jxl;
    p.folder = root;
    if (r.extra == Extra::Acl) {
      ASSERT_TRUE(fixtures::grant_nobody(jxl));
    }
    if (r.extra == Extra::OpenForWriting) hold_open(p);
    p.bytes = fixtures::photo_bytes(jxl);
    p.names = names(root);
    p.acl = fixtures::acl_text(jxl);
    p.mode = platform::lstat(jxl.c_str())->st_mode;
    fixtures::write_file(log, "");

    const ImageOutcome o = restore_from_jxl(jxl, djxl);
    check_common(r, p, o);
    if (o.kind != Kind::Converted) continue;
    EXPECT_FALSE(fixtures::exists(jxl)) << r.what;
    // The restored JPEG has to match the original bytes, not merely show the same picture.
    EXPECT_EQ(fixtures::read_file(jpeg), original) << r.what;
    EXPECT_EQ(o.size_after, original.size()) << r.what;
    check_permissions_kept(r, p, jpeg);
  }
}

TEST_F(BranchTable, JpegReencoding) {
  using R = ImageSkipReason;
  struct ReencodeRow {
    Row row;
    std::uint8_t level = 9;
    bool plain_only = false;  // jpegtran runs only its own progressive sequence
  };
  // The same value as Converted; the loop below is what lets such a row be declined too.
  const Kind kEither = Kind::Converted;  // converted or declined, never anything else
  const ReencodeRow rows[] = {
      {{"a real JPEG", Photo::Real, "a.jpg", nullptr, nullptr, Extra::None, kEither}},
      {{"another real JPEG", Photo::OtherReal, "b.jpg", nullptr, nullptr, Extra::None, kEither}},
      {{"one component", Photo::Grey, "g.jpg"}, 3},
      {{"a PNG named .jpg", Photo::Png, "p.jpg", nullptr, nullptr, Extra::None, Kind::Skipped,
        R::IncompleteJpeg, true}},
      {{"CMYK: no script fits", Photo::Cmyk, "c.jpg", nullptr, nullptr, Extra::None,
        Kind::Declined},
       7,
       true},
      {{"truncated", Photo::Truncated, "t.jpg", nullptr, nullptr, Extra::None, Kind::Skipped,
        R::IncompleteJpeg, true}},
      {{"y.jpg inside a library", Photo::Grey, "L.photoslibrary/originals/A/y.jpg", kLibrary,
        "y.jpg", Extra::None, Kind::Skipped, R::InLibraryOrPackage, true}},
      {{"transparently compressed", Photo::Compressed, "k.jpg", nullptr, nullptr, Extra::None,
        kEither}},
      {{"open for writing", Photo::Grey, "o.jpg", nullptr, nullptr, Extra::OpenForWriting,
        Kind::Skipped, R::OpenForWriting},
       3},
      {{"with an ACL", Photo::Grey, "acl.jpg", nullptr, nullptr, Extra::Acl}, 3},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // A copy, because the expected kind may be changed below.
    Row r = rows[i].row;
    const Prepared p = prepare(r, i);
    const std::string px = pixels(p.bytes);
    const ImageOutcome o = call(r, i, p, [&](const std::string& path) {
      return reencode_jpeg(path, jpegtran, rows[i].level);
    });
    // One-component photos are left out, so those rows must really shrink. For the others a
    // decline is accepted, and the expectation is changed before check_common, which then also
    // demands an untouched file.
    const bool either = r.kind == kEither && r.photo != Photo::Grey;
    if (either && o.kind == Kind::Declined) r.kind = Kind::Declined;
    check_common(r, p, o);
    if (rows[i].plain_only) {
      // The log holds the arguments of each run, so it shows that jpegtran was called but never
      // with a scan script.
      EXPECT_EQ(ran().find("-scans"), std::string::npos) << r.what;
      EXPECT_NE(ran().find("-progressive"), std::string::npos) << r.what;
    }
    if (o.kind != Kind::Converted) continue;
    const std::string now = fixtures::read_file(p.path);
    // The new file has to be strictly smaller, and the pixels below must match, as only the coding
    // may change.
    EXPECT_LT(now.size(), p.bytes.size()) << r.what;
    EXPECT_EQ(o.size_after, now.size()) << r.what;
    EXPECT_EQ(pixels(now), px) << r.what;
    // The result replaces the photo under its own name, so the folder lists exactly what it did
    // before.
    EXPECT_EQ(names(p.folder), p.names) << r.what;
    check_permissions_kept(r, p, p.path);
  }
}

}  // namespace
