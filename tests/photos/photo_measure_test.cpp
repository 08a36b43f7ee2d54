/*
 * Runs the trial conversions on real JPEG files made for each test and checks what was saved, how
 * long it took and that nothing was left behind. A time of zero is the sign that a trial did not
 * run, and the table test confirms this with tools that log their calls. Two tests point TMPDIR at
 * an empty folder of their own, so leftovers are easy to see, and put the old value back
 * afterwards. The worker test shares one list and one counter between two threads.
 */
#include "photos/photo_measure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "images/fixtures.h"
#include "images/photo_set.h"

namespace {

using namespace vortle;
using photos::PhotoMeasurement;

// Each test gets a fresh folder and the paths of the installed tools. If cjxl, jpegtran or cjpeg
// is missing, the skip in SetUp keeps the test body from running.
struct PhotoTrials : ::testing::Test {
  fixtures::TempDir dir;
  images::ImageTools tools;

  void SetUp() override {
    auto c = fixtures::tool("cjxl"), j = fixtures::tool("jpegtran");
    if (!c || !j || !fixtures::tool("cjpeg")) {
      GTEST_SKIP() << "cjxl, jpegtran or cjpeg is not installed";
    }
    tools = {*c, *j};
  }
};

TEST_F(PhotoTrials, BothTrialsOnAnOrdinaryPhotoWhichStaysUntouched) {
  const std::string p = dir / "p.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(p));
  const std::string before = fixtures::read_file(p);
  fixtures::TempDir tmp;  // the trials' own folder
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because setenv may overwrite the storage getenv points to. Afterwards old
  // serves only to tell an unset variable from one set to an empty string.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const PhotoMeasurement m = photos::measure_photo(p, tools);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fixtures::list_dir(tmp.path()).empty());  // script and trial files removed
  EXPECT_GT(m.jxlSaved, 0u);
  EXPECT_GT(m.jpegSaved, 0u);
  EXPECT_GT(m.jxlSecs, 0);
  EXPECT_GT(m.jpegSecs, 0);
  EXPECT_EQ(fixtures::read_file(p), before);
  EXPECT_EQ(fixtures::list_dir(dir.path()), std::vector<std::string>{"p.jpg"});
}

TEST_F(PhotoTrials, ZerosWhereATrialMustNotRun) {
  const std::string p = dir / "p.jpg";
  ASSERT_TRUE(fixtures::make_jpeg(p));
  const std::string jpeg = fixtures::read_file(p);

  // The photo is otherwise good, so its age alone must stop both trials.
  fixtures::age(p, 60);  // too recent
  PhotoMeasurement m = photos::measure_photo(p, tools);
  EXPECT_EQ(m.jxlSaved + m.jpegSaved, 0u);
  EXPECT_EQ(m.jxlSecs + m.jpegSecs, 0);

  // The last two bytes of a JPEG are its end marker.
  fixtures::write_file(p, jpeg.substr(0, jpeg.size() - 2));  // no end-of-image marker
  // Writing the file makes it new again. Without ageing it anew, the trials would be refused for
  // its age and the case would prove nothing about its content.
  fixtures::age(p, 7200);
  m = photos::measure_photo(p, tools);
  EXPECT_EQ(m.jxlSecs + m.jpegSecs, 0);

  // Four bytes after the end marker rule out only the jpegtran trial; the cjxl trial still has to
  // take measurable time.
  fixtures::write_file(p, jpeg + "text");  // no re-encoding, but a conversion trial
  fixtures::age(p, 7200);
  m = photos::measure_photo(p, tools);
  EXPECT_EQ(m.jpegSaved, 0u);
  EXPECT_EQ(m.jpegSecs, 0);
  EXPECT_GT(m.jxlSecs, 0);
}

TEST_F(PhotoTrials, WorkersShareTheListAndStopWhenCancelled) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir / ("f" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(fixtures::make_jpeg(files.back(), 96, 64, false, i + 1));
  }
  // The entries are indexes into files, here the third and the first. The results go by position
  // in this list, so there is one slot per entry and not one per file.
  std::vector<std::size_t> photos_list = {2, 0};
  {
    std::vector<photos::PhotoSlot> slots(2);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancel{false};
    photos::PhotoWork work{files, photos_list, next, cancel, slots, tools};
    std::thread a([&] { photos::run_photo_worker(work); });
    std::thread b([&] { photos::run_photo_worker(work); });
    a.join();
    b.join();
    for (auto& s : slots) EXPECT_TRUE(s.value.has_value());
  }
  {
    std::vector<std::size_t> four = {0, 1, 2, 0};
    std::vector<photos::PhotoSlot> slots(4);
    std::atomic<std::size_t> next{0};
    // Cancelled before the worker starts: it must return without filling a slot, even though four
    // entries are waiting.
    std::atomic<bool> cancel{true};
    photos::PhotoWork work{files, four, next, cancel, slots, tools};
    photos::run_photo_worker(work);
    for (auto& s : slots) EXPECT_FALSE(s.value.has_value());
  }
}

// Each photo of the table measured once: which trials ran, what they found, the photo untouched
// and the temporary folder left empty.
TEST_F(PhotoTrials, TableOfPhotos) {
  using fixtures::Photo;
  fixtures::TempDir stand_ins, tmp;
  const std::string log = stand_ins / "log";
  if (!fixtures::logging_tools(stand_ins, log)) GTEST_SKIP() << "cjxl or jpegtran is missing";
  // These stand in for the real tools and write to the log, so a row can check which of them were
  // started apart from what the measurement reports.
  const images::ImageTools logged{stand_ins / "cjxl", stand_ins / "jpegtran"};
  struct Row {
    const char* what;
    Photo photo;
    const char* file;
    const char* cwd = nullptr;  // with a working folder the photo is given by `arg`
    const char* arg = nullptr;
    // A row that leaves these out expects both trials to run and the conversion to save space.
    // Rows that change them must also spell out the two null pointers before them.
    bool jxl_trial = true, jxl_saves = true, jpeg_trial = true;
  };
  const Row rows[] = {
      {"a real JPEG", Photo::Real, "a.jpg"},
      {"one component", Photo::Grey, "g.jpg"},
      {"a PNG named .jpg", Photo::Png, "p.jpg", nullptr, nullptr, false, false, false},
      {"CMYK: only the re-encoding", Photo::Cmyk, "c.jpg", nullptr, nullptr, false, false, true},
      {"truncated", Photo::Truncated, "t.jpg", nullptr, nullptr, false, false, false},
      {"x.jpg inside a library", Photo::Real, "L.photoslibrary/originals/A/x.jpg",
       "L.photoslibrary/originals/A", "x.jpg", false, false, false},
      {"../w.jpg inside a library", Photo::Real, "L.photoslibrary/w.jpg",
       "L.photoslibrary/originals", "../w.jpg", false, false, false},
      {"transparently compressed", Photo::Compressed, "k.jpg"},
  };
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const std::string root = dir / ("row" + std::to_string(i));
    const std::string path = root + "/" + r.file;
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    // For the "../w.jpg" row the working folder is not a parent of the photo, so it would not
    // exist without this.
    if (r.cwd) std::filesystem::create_directories(root + "/" + r.cwd);
    ASSERT_TRUE(fixtures::make_photo(r.photo, path)) << r.what;
    const std::string before = fixtures::read_file(path);
    // Emptied after the photo is made and before it is measured, so the log speaks for this row's
    // measurement alone.
    fixtures::write_file(log, "");
    PhotoMeasurement m;
    if (r.cwd) {
      char old[4096];
      ASSERT_TRUE(::getcwd(old, sizeof old));
      ASSERT_EQ(::chdir((root + "/" + r.cwd).c_str()), 0);
      // The argument does not name the library: "x.jpg" lies in one only when resolved against the
      // working folder, and still neither trial may run.
      m = photos::measure_photo(r.arg, logged);
      ASSERT_EQ(::chdir(old), 0);
    } else {
      m = photos::measure_photo(path, logged);
    }
    const std::string ran = fixtures::read_file(log);
    EXPECT_EQ(m.jxlSecs > 0, r.jxl_trial) << r.what << "\n" << ran;
    EXPECT_EQ(m.jxlSaved > 0, r.jxl_saves) << r.what;
    EXPECT_EQ(m.jpegSecs > 0, r.jpeg_trial) << r.what << "\n" << ran;
    EXPECT_EQ(ran.find("cjxl") != std::string::npos, r.jxl_trial) << r.what << "\n" << ran;
    EXPECT_EQ(ran.find("jpegtran") != std::string::npos, r.jpeg_trial) << r.what << "\n" << ran;
    EXPECT_EQ(fixtures::read_file(path), before) << r.what;
    // Checked for each row, so that a leftover file is reported with the photo that caused it.
    EXPECT_TRUE(fixtures::list_dir(tmp.path()).empty()) << r.what;
  }
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
