/*
 * Checks the JPEG marker walk, the choice of trial scan scripts, the 16-byte extension marker at
 * the end of converted files, and the path helpers. The JPEG tests run on byte strings built in
 * memory, mostly by tiny_jpeg, so each broken form differs from a good one in a known place. The
 * marker is tested first as bytes built and parsed, then through real files in a temporary folder.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "images/fixtures.h"
#include "images/jpeg.h"
#include "images/paths.h"
#include "images/trailer.h"

namespace {

using namespace vortle::images;

// Takes ints so that values above 0x7F need no casts at the call, and appends them one at a time
// so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// SOI, a frame header with `components`, a scan with stuffing and a restart marker, EOI.
std::string tiny_jpeg(int components = 3) {
  std::string j = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x41, 0x42});
  // The segment length counts its own 2 bytes, 6 fixed bytes and 3 for each component: 17 for
  // three components, 20 for four.
  const int len = 8 + 3 * components;
  j += bytes({0xFF, 0xC0, 0x00, len, 0x08, 0x00, 0x10, 0x00, 0x10, components});
  for (int c = 0; c < components; ++c) j += bytes({c + 1, 0x11, 0x00});
  j += bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  // FF 00 is a stuffed data byte and FF D0 a restart marker, so neither ends the scan. The first
  // FF of FF FF D9 is a fill byte before the end marker.
  j += bytes({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0xD9});
  return j;
}

TEST(JpegStructure, CompleteAndIncompleteData) {
  const std::string j = tiny_jpeg();
  const JpegStructure s = check_jpeg_structure(j);
  ASSERT_TRUE(s.complete);
  EXPECT_EQ(s.end, j.size());
  // Bytes after the end marker must not move the end, since the length of the trailing data is
  // measured from it.
  EXPECT_EQ(check_jpeg_structure(j + std::string(100, '\0')).end, j.size());

  // The two cuts depend on the last bytes of tiny_jpeg: 4 fewer leaves the scan ending in FF D0, 2
  // fewer leaves it ending in a lone FF. The last case declares 9 bytes where 3 remain.
  struct Case {
    const char* what;
    std::string data;
  } bad[] = {
      {"too short", bytes({0xFF, 0xD8})},
      {"not a JPEG", "hello world"},
      {"ends in the scan data", j.substr(0, j.size() - 4)},
      {"ends after FF in the scan", j.substr(0, j.size() - 2)},
      {"no FF where a marker must be", bytes({0xFF, 0xD8, 0x00, 0xFF, 0xD9})},
      {"length below 2", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9})},
      {"segment past the end", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 0x00})},
  };
  for (const auto& c : bad) EXPECT_FALSE(check_jpeg_structure(c.data).complete) << c.what;
}

TEST(JpegStructure, TranscodabilityAndComponents) {
  EXPECT_TRUE(is_transcodable_jpeg(tiny_jpeg(3)));
  EXPECT_TRUE(is_transcodable_jpeg(tiny_jpeg(1)));
  EXPECT_FALSE(is_transcodable_jpeg(tiny_jpeg(4)));
  EXPECT_FALSE(is_transcodable_jpeg(tiny_jpeg(2)));
  EXPECT_FALSE(is_transcodable_jpeg(tiny_jpeg() + std::string(5'000'000, 'x')));
  // The limit is inclusive: exactly kMaxTrailingAfterJpeg extra bytes still pass.
  EXPECT_TRUE(is_transcodable_jpeg(tiny_jpeg() + std::string(kMaxTrailingAfterJpeg, 'x')));
  // Data that is not a JPEG passes, so a true result does not prove that the data is one.
  EXPECT_TRUE(is_transcodable_jpeg("definitely not a JPEG"));
  EXPECT_EQ(jpeg_component_count(tiny_jpeg(4)), 4);
  EXPECT_EQ(jpeg_component_count(tiny_jpeg(1)), 1);
  // Scan before any frame header: no count, so no scripts.
  EXPECT_FALSE(jpeg_component_count(bytes({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02})));
}

TEST(JpegStructure, ScanScriptsAndTrialPlan) {
  // Script lengths in bytes, in table order; an edit to a script must change its number here too.
  const std::size_t one[] = {88, 73, 102, 60, 75, 59};
  const std::size_t three[] = {162, 147, 117, 147, 148, 162};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(SCAN_SCRIPTS_ONE_COMPONENT[i].size(), one[i]) << i;
    EXPECT_EQ(SCAN_SCRIPTS_THREE_COMPONENTS[i].size(), three[i]) << i;
    EXPECT_EQ(SCAN_SCRIPTS_THREE_COMPONENTS[i].back(), '\n');
  }
  // Levels 3, 4 and 8 are where the number of scripts steps from 1 to 2 to 6, and plain is set
  // from level 8. Without a count of 1 or 3 there are no scripts, so four components at level 7
  // leave nothing to try.
  struct Case {
    std::uint8_t level;
    std::optional<std::uint8_t> comps;
    std::size_t scripts;
    bool plain;
  } cases[] = {{3, 3, 1, false}, {4, 3, 2, false}, {7, 3, 2, false},          {8, 1, 6, true},
               {9, 3, 6, true},  {7, 4, 0, false}, {9, std::nullopt, 0, true}};
  for (const auto& c : cases) {
    const TrialPlan p = trial_plan(c.level, c.comps);
    EXPECT_EQ(p.scripts.size(), c.scripts) << int(c.level);
    EXPECT_EQ(p.plain, c.plain) << int(c.level);
  }
  EXPECT_EQ(trial_plan(3, 1).scripts[0], SCAN_SCRIPTS_ONE_COMPONENT[0]);
}

TEST(Trailer, Format) {
  auto t = build_extension_marker("jpeg");
  // Five zero bytes, the 7 bytes of VL_EXT: and a 4-byte extension field at offset 12 make 16.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.data()), 16),
            std::string("\0\0\0\0\0VL_EXT:jpeg", 16));
  EXPECT_EQ(parse_extension_marker(t.data()), "jpeg");
  t = build_extension_marker("JPG");
  // A shorter extension is padded with zeros, which parsing strips again.
  EXPECT_EQ(t[15], 0);
  EXPECT_EQ(parse_extension_marker(t.data()), "JPG");
  t = build_extension_marker("");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.data() + 12), 4), std::string(4, '\0'));
  EXPECT_FALSE(parse_extension_marker(t.data()));
  // Building accepts any text; it is parsing that refuses unknown extensions and a zero followed
  // by more letters.
  EXPECT_FALSE(parse_extension_marker(build_extension_marker("tiff").data()));
  EXPECT_FALSE(parse_extension_marker(build_extension_marker(std::string("jp\0g", 4)).data()));
  // Cut after the fourth byte, even inside a character.
  t = build_extension_marker("jp\xC3\xA9g");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.data() + 12), 4), "jp\xC3\xA9");
  t = build_extension_marker("png");
  // The leading zeros are part of the signature, so one changed byte there voids the marker.
  t[0] = 1;
  EXPECT_FALSE(parse_extension_marker(t.data()));
}

TEST(Trailer, WriteAndReadFiles) {
  fixtures::TempDir dir;
  const std::string f = dir / "x.jxl";
  fixtures::write_file(f, "image data");
  // O_APPEND puts the marker after the 10 bytes already there, giving the 26 checked below.
  const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(write_extension_marker(fd, "JPG"));
  // The write takes over the descriptor, so the caller must not close it again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(fixtures::read_file(f).size(), 26u);
  auto r = read_extension_marker(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "JPG");

  const auto png = build_extension_marker("png");
  fixtures::write_file(f, std::string(reinterpret_cast<const char*>(png.data()), 16));
  EXPECT_EQ(read_extension_marker(f).value(), "png");
  // Dropping the first zero leaves 15 bytes, too short for a marker. That is a successful read
  // with no extension, unlike the missing file below, which is an error.
  fixtures::write_file(f, std::string(reinterpret_cast<const char*>(png.data()) + 1, 15));
  EXPECT_EQ(read_extension_marker(f).value(), std::nullopt);
  fixtures::write_file(f, std::string(64, '\x5A'));  // a file of someone else's
  EXPECT_EQ(read_extension_marker(f).value(), std::nullopt);
  auto missing = read_extension_marker(dir / "missing.jxl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(ImagePaths, ExtensionsAndText) {
  EXPECT_EQ(extension("/a/b.JPG"), "JPG");
  // A leading dot starts a hidden name, not an extension.
  EXPECT_EQ(extension("/a/.jpg"), std::nullopt);
  EXPECT_EQ(extension("/a/b"), std::nullopt);
  EXPECT_EQ(extension("/a.d/b"), std::nullopt);
  EXPECT_EQ(with_extension("/a/b.JPG", "jxl"), "/a/b.jxl");
  EXPECT_EQ(with_extension("/a/b", "jxl"), "/a/b.jxl");
  EXPECT_EQ(with_extension("/a/b.tar.jpeg", "jxl"), "/a/b.tar.jxl");
  EXPECT_EQ(parent_folder("/a/b.jpg"), "/a");
  EXPECT_EQ(parent_folder("/b.jpg"), "/");
  EXPECT_EQ(parent_folder("b.jpg"), std::nullopt);
  // The stray FF and the cut-off sequence E2 82 each become one replacement character, not one per
  // byte.
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9 \xFF \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD");
  const std::string name = random_temp_name("jpg");
  // The prefix .vl- takes 4 characters, the hex digits 32 and .jpg 4.
  ASSERT_EQ(name.size(), 4 + 32 + 4u);
  EXPECT_EQ(name.substr(0, 4), ".vl-");
  EXPECT_EQ(name[4 + 12], '4');  // version 4
  // The 17th hex digit holds the UUID variant, whose two fixed top bits leave only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(name[4 + 16]), std::string::npos);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), 36u);
  EXPECT_EQ(name.substr(36), ".jpg");
}

}  // namespace
