#include "photos/photo_measure.h"

#include <gtest/gtest.h>

#include <thread>

#include "images/fixtures.h"

namespace {

using namespace vortle;
using photos::PhotoMeasurement;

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

  fixtures::age(p, 60);  // too recent
  PhotoMeasurement m = photos::measure_photo(p, tools);
  EXPECT_EQ(m.jxlSaved + m.jpegSaved, 0u);
  EXPECT_EQ(m.jxlSecs + m.jpegSecs, 0);

  fixtures::write_file(p, jpeg.substr(0, jpeg.size() - 2));  // no end-of-image marker
  fixtures::age(p, 7200);
  m = photos::measure_photo(p, tools);
  EXPECT_EQ(m.jxlSecs + m.jpegSecs, 0);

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
    std::atomic<bool> cancel{true};
    photos::PhotoWork work{files, four, next, cancel, slots, tools};
    photos::run_photo_worker(work);
    for (auto& s : slots) EXPECT_FALSE(s.value.has_value());
  }
}

}  // namespace
