#include "images/convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brimfold/src/staging.h"
#include "images/fixtures.h"
#include "images/jpeg.h"
#include "images/reencode.h"
#include "images/trailer.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace {

using namespace vortle;
using namespace vortle::images;
using Kind = ImageOutcome::Kind;

struct ImageBranches : ::testing::Test {
  fixtures::TempDir dir;
  std::string cjxl, djxl, jpegtran;

  void SetUp() override {
    auto c = fixtures::tool("cjxl"), d = fixtures::tool("djxl"), j = fixtures::tool("jpegtran");
    if (!c || !d || !j || !fixtures::tool("cjpeg") || !fixtures::tool("djpeg")) {
      GTEST_SKIP() << "cjxl, djxl, jpegtran, cjpeg or djpeg is not installed";
    }
    cjxl = *c;
    djxl = *d;
    jpegtran = *j;
  }

  // Pixels of a JPEG as djpeg decodes them.
  std::string pixels(const std::string& jpeg) {
    auto out = qos::spawn_with_qos(*fixtures::tool("djpeg"), {"-pnm", jpeg});
    return out && out->wait_status == 0 ? out->stdout : std::string("(failed)");
  }

  std::vector<std::string> names() {
    auto v = fixtures::list_dir(dir.path());
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(ImageBranches, JpegToJxlAndBackByteForByte) {
  const std::string src = dir / "Photo.JPG";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  ::chmod(src.c_str(), 0604);
  ASSERT_TRUE(platform::setxattr(src.c_str(), "org.example.note", "kept", 4, 0, 0));
  fixtures::age(src, 7200);
  const std::string original = fixtures::read_file(src);
  const auto before = platform::lstat(src.c_str()).value();

  const ImageOutcome c = convert_to_jxl(src, cjxl, djxl, 7);
  ASSERT_EQ(c.kind, Kind::Converted) << image_outcome_json(c);
  EXPECT_EQ(c.size_before, original.size());
  const std::string jxl = dir / "Photo.jxl";
  EXPECT_EQ(names(), std::vector<std::string>{"Photo.jxl"});
  const std::string converted = fixtures::read_file(jxl);
  EXPECT_EQ(c.size_after, converted.size());
  EXPECT_LT(c.size_after, c.size_before);
  EXPECT_EQ(converted.substr(converted.size() - 16), std::string("\0\0\0\0\0VL_EXT:JPG\0", 16));
  const auto after = platform::lstat(jxl.c_str()).value();
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtimespec.tv_sec, before.st_mtimespec.tv_sec);
  char v[4];
  EXPECT_EQ(platform::getxattr(jxl.c_str(), "org.example.note", v, 4, 0, 0).value(), 4u);

  const ImageOutcome r = restore_from_jxl(jxl, djxl);
  ASSERT_EQ(r.kind, Kind::Converted) << image_outcome_json(r);
  EXPECT_EQ(r.size_before, converted.size());
  EXPECT_EQ(r.size_after, original.size());
  EXPECT_EQ(names(), std::vector<std::string>{"Photo.JPG"});
  EXPECT_EQ(fixtures::read_file(src), original);
}

TEST_F(ImageBranches, ConversionLeavesTheJpegAloneWhenItMustNot) {
  const std::string src = dir / "a.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  const std::string original = fixtures::read_file(src);

  // The destination's name is taken.
  fixtures::write_file(dir / "a.jxl", "someone's");
  EXPECT_EQ(convert_to_jxl(src, cjxl, djxl, 3).reason, ImageSkipReason::DestinationExists);
  EXPECT_EQ(fixtures::read_file(dir / "a.jxl"), "someone's");
  ::unlink((dir / "a.jxl").c_str());

  // Modified ten minutes ago.
  fixtures::age(src, 600);
  EXPECT_EQ(convert_to_jxl(src, cjxl, djxl, 3).reason, ImageSkipReason::TooRecent);
  fixtures::age(src, 7200);

  // A PNG is never converted.
  fixtures::write_file(dir / "b.PNG", "\x89PNG");
  fixtures::age(dir / "b.PNG", 7200);
  EXPECT_EQ(convert_to_jxl(dir / "b.PNG", cjxl, djxl, 3).reason, ImageSkipReason::PngSource);
  ::unlink((dir / "b.PNG").c_str());

  // A cjxl that refuses the JPEG; one that is killed; a djxl whose result differs.
  fixtures::TempDir tools;
  const auto refuse = fixtures::fake_tool(tools, "cjxl", "exit 1");
  EXPECT_EQ(convert_to_jxl(src, refuse, djxl, 3).reason, ImageSkipReason::NotTranscodable);
  const auto killed = fixtures::fake_tool(tools, "cjxl-k", "echo dying >&2; kill -9 $$");
  const ImageOutcome k = convert_to_jxl(src, killed, djxl, 3);
  EXPECT_EQ(k.kind, Kind::Failure);
  EXPECT_EQ(k.message, "cjxl exited with error: dying\n");
  const auto bad_djxl = fixtures::fake_tool(tools, "djxl", "printf 'not the same' > \"$2\"");
  EXPECT_EQ(convert_to_jxl(src, cjxl, bad_djxl, 3).reason, ImageSkipReason::RoundTripMismatch);
  const auto failing_djxl = fixtures::fake_tool(tools, "djxl-f", "echo broken >&2; exit 2");
  const ImageOutcome f = convert_to_jxl(src, cjxl, failing_djxl, 3);
  EXPECT_EQ(f.message, "djxl-f exited with error: broken\n");
  EXPECT_EQ(convert_to_jxl(src, dir / "no-cjxl", djxl, 3).message,
            "Failed to run no-cjxl: No such file or directory (os error 2)");

  // Output not smaller than the source by more than the trailer.
  const auto same = fixtures::fake_tool(tools, "cjxl-same", "cp \"$1\" \"$2\"");
  EXPECT_EQ(convert_to_jxl(src, same, djxl, 3).kind, Kind::Declined);
  const auto almost = fixtures::fake_tool(tools, "cjxl-almost",
                                          "head -c $(( $(wc -c < \"$1\") - 16 )) \"$1\" > \"$2\"");
  EXPECT_EQ(convert_to_jxl(src, almost, djxl, 3).kind, Kind::Declined);

  // Every way out left the JPEG as it was and nothing else behind.
  EXPECT_EQ(names(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(fixtures::read_file(src), original);

  // Four components: not converted; cjxl never runs.
  std::string cmyk = "\xFF\xD8\xFF\xC0";
  cmyk += std::string("\x00\x14\x08\x00\x10\x00\x10\x04", 8) + std::string(12, '\x01');
  cmyk += "\xFF\xD9";
  fixtures::write_file(dir / "c.jpg", cmyk);
  fixtures::age(dir / "c.jpg", 7200);
  const auto never = fixtures::fake_tool(tools, "cjxl-never", "touch " + (dir / "ran"));
  EXPECT_EQ(convert_to_jxl(dir / "c.jpg", never, djxl, 3).reason, ImageSkipReason::NotTranscodable);
  EXPECT_FALSE(fixtures::exists(dir / "ran"));
}

TEST_F(ImageBranches, RestoreNeedsItsTrailerAndAFreeName) {
  fixtures::write_file(dir / "made-elsewhere.jxl", std::string(64, '\x11'));
  EXPECT_EQ(restore_from_jxl(dir / "made-elsewhere.jxl", djxl).kind, Kind::Declined);

  const std::string src = dir / "b.jpeg";
  ASSERT_TRUE(fixtures::make_jpeg(src, 160, 120, true, 5));
  ASSERT_EQ(convert_to_jxl(src, cjxl, djxl, 3).kind, Kind::Converted);  // one component
  EXPECT_EQ(read_extension_marker(dir / "b.jxl").value(), "jpeg");
  fixtures::write_file(src, "in the way");
  EXPECT_EQ(restore_from_jxl(dir / "b.jxl", djxl).reason, ImageSkipReason::DestinationExists);
  EXPECT_EQ(fixtures::read_file(src), "in the way");
  fixtures::TempDir tools;
  const auto empty = fixtures::fake_tool(tools, "djxl", ": > \"$2\"");
  ::unlink(src.c_str());
  EXPECT_EQ(restore_from_jxl(dir / "b.jxl", empty).message,
            "djxl succeeded but wrote an empty file");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.jxl", "made-elsewhere.jxl"}));
}

// The state a conversion leaves when it dies between putting the JPEG XL file in place and
// removing the JPEG: both names, the new one marked with the JPEG as it was (when `mark`).
void leave_half_done(const std::string& cjxl, const std::string& jpeg, const std::string& jxl,
                     const std::string& from, bool mark) {
  auto enc = qos::spawn_with_qos(cjxl, {from, jxl, "-d", "0", "--lossless_jpeg=1"});
  ASSERT_TRUE(enc && enc->wait_status == 0);
  const int fd = ::open(jxl.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_extension_marker(fd, "jpg").has_value());
  ::close(fd);
  fixtures::age(jxl, 7200);
  if (mark) {
    const std::string m = replacement_mark_of(platform::lstat(jpeg.c_str()).value());
    ASSERT_TRUE(platform::setxattr(jxl.c_str(), kReplacementMark, m.data(), m.size(), 0,
                                   platform::XATTR_NOFOLLOW));
  }
}

bool has_mark(const std::string& p) {
  return platform::getxattr(p.c_str(), kReplacementMark, nullptr, 0, 0, platform::XATTR_NOFOLLOW)
      .has_value();
}

TEST_F(ImageBranches, HalfDoneConversionIsFinishedOnlyWhenItIsTheRunsOwn) {
  const struct {
    const char* name;
    bool mark;
    bool jpeg_changed_since;
    bool from_another_photo;
    bool finished;
  } cases[] = {
      {"the conversion's own work", true, false, false, true},
      {"a user's own second file", false, false, false, false},
      {"the JPEG changed since", true, true, false, false},
      {"marked, but not the JPEG's bytes", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir here;
    const std::string jpg = here / "p.jpg", jxl = here / "p.jxl", other = here / "o.jpg";
    ASSERT_TRUE(fixtures::make_jpeg(jpg, 192, 128, false, 80));
    ASSERT_TRUE(fixtures::make_jpeg(other, 192, 128, false, 30));
    leave_half_done(cjxl, jpg, jxl, c.from_another_photo ? other : jpg, c.mark);
    ::unlink(other.c_str());
    if (c.jpeg_changed_since) fixtures::age(jpg, 3600);
    const std::string photo = fixtures::read_file(jpg), converted = fixtures::read_file(jxl);

    const ImageOutcome o = convert_to_jxl(jpg, cjxl, djxl, 3);
    if (c.finished) {
      ASSERT_EQ(o.kind, Kind::Converted) << image_outcome_json(o);
      EXPECT_EQ(o.size_before, photo.size());
      EXPECT_EQ(o.size_after, converted.size());
      EXPECT_EQ(fixtures::list_dir(here.path()), std::vector<std::string>{"p.jxl"});
      EXPECT_FALSE(has_mark(jxl));
      ASSERT_EQ(restore_from_jxl(jxl, djxl).kind, Kind::Converted);
      EXPECT_EQ(fixtures::read_file(jpg), photo);
    } else {
      EXPECT_EQ(o.reason, ImageSkipReason::DestinationExists) << image_outcome_json(o);
      EXPECT_EQ(fixtures::read_file(jpg), photo);
      EXPECT_EQ(fixtures::read_file(jxl), converted);
    }
  }
}

// A mark that cannot be taken off the finished photo is tried again, then reported; the next
// run that meets the photo takes it off.
TEST_F(ImageBranches, AMarkLeftOnTheFinishedPhotoGoesWithTheNextRun) {
  for (const int failures : {1, 1000}) {
    SCOPED_TRACE(failures);
    fixtures::TempDir here;
    const std::string jpg = here / "p.jpg", jxl = here / "p.jxl";
    ASSERT_TRUE(fixtures::make_jpeg(jpg));
    int calls = 0;
    set_mark_removal_hook_for_testing([&](const std::string& path) {
      EXPECT_EQ(path, jxl);
      return ++calls <= failures ? EIO : 0;
    });
    const ImageOutcome c = convert_to_jxl(jpg, cjxl, djxl, 3);
    set_mark_removal_hook_for_testing({});
    ASSERT_EQ(c.kind, Kind::Converted) << image_outcome_json(c);
    EXPECT_FALSE(platform::getxattr(jxl.c_str(), brimfold::kCloneMark, nullptr, 0, 0, 0))
        << "a temporary's mark never reaches the photo";
    if (failures == 1) {
      EXPECT_EQ(c.warning, "") << "a second try took it off";
      EXPECT_FALSE(has_mark(jxl));
      continue;
    }
    EXPECT_EQ(c.warning, "Could not remove the attribute com.vortle.replaced from " + jxl + ": " +
                             qos::os_error_text(EIO) +
                             "; the next run that meets the file removes it");
    EXPECT_NE(image_outcome_json(c).find("\"warning\":"), std::string::npos);
    EXPECT_TRUE(has_mark(jxl));
    // A conversion run meets the JPEG XL file, with no JPEG left for its mark to name.
    const ImageOutcome next = convert_to_jxl(jxl, cjxl, djxl, 3);
    EXPECT_EQ(next.reason, ImageSkipReason::UnsupportedExtension);
    EXPECT_EQ(next.warning, "");
    EXPECT_FALSE(has_mark(jxl));
  }
}

// A mark that a run meets stays only while the photo's other name is the file it names: that pair
// is a half-done conversion, which the mark lets the next run finish.
TEST_F(ImageBranches, AMetMarkStaysOnlyForTheFileItNames) {
  enum class Other { TheNamedJpeg, None, AnotherJpeg };
  const struct {
    const char* name;
    Other other;
    bool kept;
  } cases[] = {
      {"the JPEG it names", Other::TheNamedJpeg, true},
      {"no JPEG", Other::None, false},
      {"another JPEG under that name", Other::AnotherJpeg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir here;
    const std::string jpg = here / "p.jpg", jxl = here / "p.jxl";
    ASSERT_TRUE(fixtures::make_jpeg(jpg, 192, 128, false, 80));
    leave_half_done(cjxl, jpg, jxl, jpg, true);
    if (c.other != Other::TheNamedJpeg) ::unlink(jpg.c_str());
    if (c.other == Other::AnotherJpeg) {
      ASSERT_TRUE(fixtures::make_jpeg(jpg, 160, 120, false, 30));
    }
    EXPECT_EQ(convert_to_jxl(jxl, cjxl, djxl, 3).reason, ImageSkipReason::UnsupportedExtension);
    EXPECT_EQ(has_mark(jxl), c.kept);
    if (c.kept) {
      const ImageOutcome o = convert_to_jxl(jpg, cjxl, djxl, 3);
      EXPECT_EQ(o.kind, Kind::Converted) << image_outcome_json(o);
      EXPECT_EQ(fixtures::list_dir(here.path()), std::vector<std::string>{"p.jxl"});
    }
  }
}

// A restore that died between putting the JPEG in place and removing the JPEG XL file: the next
// restore finishes it; without the mark both names stay.
TEST_F(ImageBranches, HalfDoneRestoreIsFinished) {
  for (const bool mark : {true, false}) {
    SCOPED_TRACE(mark ? "marked" : "not marked");
    fixtures::TempDir here;
    const std::string jpg = here / "p.jpg", jxl = here / "p.jxl";
    ASSERT_TRUE(fixtures::make_jpeg(jpg));
    const std::string photo = fixtures::read_file(jpg);
    ASSERT_EQ(convert_to_jxl(jpg, cjxl, djxl, 3).kind, Kind::Converted);
    EXPECT_FALSE(has_mark(jxl)) << "a finished conversion keeps no mark";
    auto dec = qos::spawn_with_qos(djxl, {jxl, jpg});
    ASSERT_TRUE(dec && dec->wait_status == 0);
    if (mark) {
      const std::string m = replacement_mark_of(platform::lstat(jxl.c_str()).value());
      ASSERT_TRUE(platform::setxattr(jpg.c_str(), kReplacementMark, m.data(), m.size(), 0,
                                     platform::XATTR_NOFOLLOW));
    }
    const ImageOutcome o = restore_from_jxl(jxl, djxl);
    if (mark) {
      ASSERT_EQ(o.kind, Kind::Converted) << image_outcome_json(o);
      EXPECT_EQ(fixtures::list_dir(here.path()), std::vector<std::string>{"p.jpg"});
      EXPECT_FALSE(has_mark(jpg));
    } else {
      EXPECT_EQ(o.reason, ImageSkipReason::DestinationExists);
      EXPECT_TRUE(fixtures::exists(jxl));
    }
    EXPECT_EQ(fixtures::read_file(jpg), photo);
  }
}

// Every temporary of a live branch is held, so that a sweep of leftovers never takes it.
TEST_F(ImageBranches, LiveTemporariesAreHeldAndGoWhenDropped) {
  fixtures::TempDir tools;
  const std::string src = dir / "a.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  // A cjxl that looks, while it runs, whether each temporary beside the photo is locked.
  const auto looking = fixtures::fake_tool(
      tools, "cjxl",
      "for f in \"$(dirname \"$1\")\"/.vl-*; do [ -e \"$f\" ] || continue; "
      "flock -n \"$f\" true && { echo \"free: $f\" >&2; kill -9 $$; }; done; exit 1");
  const ImageOutcome o = convert_to_jxl(src, looking, djxl, 3);
  EXPECT_EQ(o.reason, ImageSkipReason::NotTranscodable);
  EXPECT_EQ(names(), std::vector<std::string>{"a.jpg"});
  auto t = claimed_sibling(src, "jxl");
  ASSERT_TRUE(t.has_value());
  const std::string held = t->path();
  EXPECT_NE(std::system(("flock -n '" + held + "' true").c_str()), 0) << "held while it lives";
  t->remove_now();
  EXPECT_FALSE(fixtures::exists(held));
}

TEST_F(ImageBranches, PathsThatLookLikeOptions) {
  ASSERT_TRUE(fixtures::make_jpeg(dir / "-e.jpg"));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const ImageOutcome c = convert_to_jxl("-e.jpg", cjxl, djxl, 3);
  const ImageOutcome r = restore_from_jxl("-e.jxl", djxl);
  const ImageOutcome j = reencode_jpeg("-e.jpg", jpegtran, 3);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(c.kind, Kind::Converted) << image_outcome_json(c);
  EXPECT_EQ(r.kind, Kind::Converted) << image_outcome_json(r);
  EXPECT_EQ(j.kind, Kind::Converted) << image_outcome_json(j);
}

TEST_F(ImageBranches, ReencodingIsLosslessAndSmaller) {
  const std::string src = dir / "r.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  const std::string px = pixels(src);
  const auto size = fixtures::read_file(src).size();
  const ImageOutcome o = reencode_jpeg(src, jpegtran, 9);
  ASSERT_EQ(o.kind, Kind::Converted) << image_outcome_json(o);
  EXPECT_EQ(o.size_before, size);
  EXPECT_LT(o.size_after, size);
  EXPECT_EQ(fixtures::read_file(src).size(), o.size_after);
  EXPECT_EQ(pixels(src), px);
  EXPECT_TRUE(check_jpeg_structure(fixtures::read_file(src)).complete);
  // Once optimised, the best trial is not smaller any more at the same level.
  fixtures::age(src, 7200);
  const std::string optimised = fixtures::read_file(src);
  EXPECT_EQ(reencode_jpeg(src, jpegtran, 9).kind, Kind::Declined);
  EXPECT_EQ(fixtures::read_file(src), optimised);
  EXPECT_EQ(names(), std::vector<std::string>{"r.jpg"});
}

TEST_F(ImageBranches, ReencodingChecksTheJpegFirst) {
  const std::string src = dir / "t.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  const std::string jpeg = fixtures::read_file(src);

  fixtures::write_file(src, jpeg + std::string(100, '\0'));
  fixtures::age(src, 7200);
  EXPECT_EQ(reencode_jpeg(src, jpegtran, 3).kind, Kind::Converted);

  fixtures::write_file(src, jpeg + "abc");
  fixtures::age(src, 7200);
  EXPECT_EQ(reencode_jpeg(src, jpegtran, 3).reason, ImageSkipReason::TrailingData);
  fixtures::write_file(src, jpeg.substr(0, jpeg.size() / 2));
  fixtures::age(src, 7200);
  EXPECT_EQ(reencode_jpeg(src, jpegtran, 3).reason, ImageSkipReason::IncompleteJpeg);

  // Every trial fails and so does the plain run.
  fixtures::write_file(src, jpeg);
  fixtures::age(src, 7200);
  fixtures::TempDir tools;
  const auto broken = fixtures::fake_tool(tools, "jpegtran", "echo 'Not a JPEG file' >&2; exit 1");
  EXPECT_EQ(reencode_jpeg(src, broken, 9).message, "jpegtran exited with error: Not a JPEG file\n");
  // A run that writes an incomplete JPEG is declined.
  const auto cut =
      fixtures::fake_tool(tools, "jpegtran-cut", "head -c 100 \"$(eval echo \\${$#})\"");
  EXPECT_EQ(reencode_jpeg(src, cut, 3).kind, Kind::Declined);
  EXPECT_EQ(fixtures::read_file(src), jpeg);
  EXPECT_EQ(names(), std::vector<std::string>{"t.jpg"});
}

TEST_F(ImageBranches, LibraryFoldersAreNotTouched) {
  ::mkdir((dir / "Library").c_str(), 0755);
  const std::string src = dir / "Library/x.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(src));
  EXPECT_EQ(convert_to_jxl(src, cjxl, djxl, 3).reason, ImageSkipReason::InLibraryOrPackage);
  EXPECT_EQ(reencode_jpeg(src, jpegtran, 3).reason, ImageSkipReason::InLibraryOrPackage);
}

}  // namespace
