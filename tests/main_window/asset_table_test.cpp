// The embedded asset table: exact lookup, Brotli content decoded byte for byte, MIME types and
// the policy's <meta>.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "display.h"
#include "main/window/invoke_key.h"
#include "main/window/main_window.h"

namespace vortle::window {
namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetTable, EveryFileIsFoundByItsExactPathAndDecodesToItsBytes) {
  const AssetTable& table = vortle_test_assets();
  const std::filesystem::path root = VORTLE_TEST_PAGE_DIR;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(e.path(), root).generic_string();
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->path, key);
    // Small files may grow a little when packed, so the bound allows up to 63 extra bytes: a
    // 10-byte file may take 73.
    EXPECT_LT(asset->packed.size(), asset->size + 64) << key;
    const auto decoded = decode_asset(*asset);
    ASSERT_TRUE(decoded.has_value()) << key;
    EXPECT_EQ(*decoded, file_bytes(e.path())) << key;
  }
  // The loop shows that no file is missing from the table; equal counts then show that it holds no
  // extra entries.
  EXPECT_EQ(table.entries.size(), files);
}

TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  const AssetTable& table = vortle_test_assets();
  ASSERT_NE(table.find("/assets/selftest-Dc31snkV.js"), nullptr);
  // Lookup does no normalising: a change of case, a missing leading slash, a trailing space or
  // slash, a bare folder and a path with dot segments each miss, even where a file system or web
  // server might resolve them.
  for (const char* miss : {"/INDEX.HTML", "/Index.html", "index.html",
                           "/assets/selftest-dc31snkv.js", "/assets/selftest-Dc31snkV.js ",
                           "/assets/", "/", "", "/index.html/", "/assets/../index.html"}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
}

TEST(AssetTable, CorruptOrMisSizedStreamsAreNotServed) {
  const EmbeddedAsset* real = vortle_test_assets().find("/assets/ramp-Zz9_Yy8x.woff2");
  ASSERT_NE(real, nullptr);
  // Brotli carries no checksum, so only a stream that does not parse or ends early is caught.
  const std::string garbage(64, '\xff');
  EXPECT_FALSE(decode_asset(EmbeddedAsset{real->path, garbage, real->size}).has_value());
  // The stream itself is intact here and in the next check. The declared size must match the
  // decoded length exactly, so being one byte over or one byte under is refused.
  EXPECT_FALSE(decode_asset(EmbeddedAsset{real->path, real->packed, real->size + 1}).has_value());
  EXPECT_FALSE(decode_asset(EmbeddedAsset{real->path, real->packed, real->size - 1}).has_value());
  EXPECT_FALSE(
      decode_asset(EmbeddedAsset{real->path, real->packed.substr(0, 10), real->size}).has_value());
}

// The extension is taken from the last path segment and compared by exact case. That is why
// /weird.JS and /dir.js/file both fall back to the general binary type.
TEST(AssetTable, MimeTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-ZYSgCsYj.js", "text/javascript"},
      {"/assets/index-Bfp1hNkP.css", "text/css"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
      {"/vite.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/assets/.js", "application/octet-stream"},  // a dot file has no extension
      {"/README", "application/octet-stream"},
      {"/weird.JS", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(AssetTable, PolicyMetaGoesRightAfterTheHeadTag) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp; c\">";
  // The quotes and the ampersand must come out escaped, or the policy's own quotes would close the
  // content attribute early.
  const std::string p = "a \"b\" & c";
  EXPECT_EQ(with_policy_meta("<html><head><title>x</title></head></html>", p),
            "<html><head>" + meta + "<title>x</title></head></html>");
  // The tag is matched in either case and may carry attributes; the meta goes after its closing
  // bracket.
  EXPECT_EQ(with_policy_meta("<HTML><HEAD lang=en>", p), "<HTML><HEAD lang=en>" + meta);
  // <header> must not be taken for <head>. With no head tag at all, the meta goes in front of the
  // whole page.
  EXPECT_EQ(with_policy_meta("<body><header>x</header>", p), meta + "<body><header>x</header>");
}

TEST(InvokeKey, Z85AndFreshKeys) {
  // Z85 turns each 4 bytes, read as a big-endian number, into 5 base-85 digits. 0x864FD26F is
  // 2253378159, whose digits 43, 14, 21, 21, 24 spell "Hello".
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  // The smallest and largest groups: zero keeps its leading zeros to fill five characters, and
  // 0xffffffff gives the digits 82, 23, 54, 12, 0, or "%nSc0".
  const std::uint8_t edges[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(edges), "00000%nSc0");
  // A length that is not a multiple of 4 gives no result, as there is no padding.
  EXPECT_FALSE(z85_encode(std::span(hello, 3)).has_value());

  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  const auto a = make_invoke_key();
  const auto b = make_invoke_key();
  ASSERT_TRUE(a && b);
  // Twenty characters are four groups of five, the encoding of 16 bytes.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(a->find_first_not_of(alphabet), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(keys_equal(*a, *a));
  EXPECT_FALSE(keys_equal(*a, *b));
  // A key cut short by one character must not match, so a shared prefix is not enough.
  EXPECT_FALSE(keys_equal(*a, a->substr(0, 19)));
}

TEST(Drops, UriListGivesLocalPathsInOrder) {
  // Comment lines and URIs that are not file: are skipped without ending the list. Percent escapes
  // are decoded byte by byte, so %C3%A9 becomes the two UTF-8 bytes of é.
  EXPECT_EQ(paths_from_uri_list(
                "file:///home/u/a%20b.txt\r\n# comment\r\nhttps://example.invalid/x\r\nfile:///tmp/"
                "%C3%A9t%C3%A9\r\n"),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/été"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

}  // namespace
}  // namespace vortle::window
