// What a hostile host or a careless release can make of the texts and downloads: redirects of
// the manifest, texts shown in errors, a truncated body, and how often an archive is fetched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "update_fixture.h"
#include "updates/shown_text.h"
#include "updates/unpack.h"

namespace {

namespace fs = std::filesystem;
namespace up = vortle::updates;
using namespace vortle::test;

std::string percent_encoded(const std::string& url) {
  std::string out;
  for (unsigned char c : url) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(ShownText, CutsAndEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"vortle 1.0.4", "vortle 1.0.4"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"quote \" and \\", "quote \\\" and \\\\"},
      // Well-formed UTF-8 is kept and counts one character a letter; stray bytes are escaped.
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"bad \xc3 \xff \xed\xa0\x80", "bad \\xc3 \\xff \\xed\\xa0\\x80"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "..."},
      {std::string(1 << 20, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "\\n";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(up::shown_text(c.in), c.out) << c.in.substr(0, 40);
}

// The manifest decides what is offered: a redirect is followed only on the endpoint's host. The
// archive is signed and may be fetched from anywhere it is sent.
TEST_F(UpdateCommands, TheManifestStaysOnTheEndpointsHost) {
  fs::path archive = make_archive("vortle-1.0.4.tar.gz");
  const std::string elsewhere =
      "https://localhost:" + std::to_string(server_->port()) + "/dl/vortle-1.0.4.tar.gz";
  write_manifest("1.0.4", server_->url("/redirect?to=" + percent_encoded(elsewhere)),
                 primary_->sign(archive));

  config_.update_endpoint =
      server_->url("/redirect?to=" + percent_encoded("/updates/linux-x86_64.json"));
  EXPECT_TRUE(invoke("check_for_update").contains("ok")) << "a redirect on the same host";
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})") << "the archive, sent elsewhere";
  EXPECT_EQ(read_text(program_), kNewProgram);

  config_.update_endpoint = server_->url(
      "/redirect?to=" + percent_encoded("https://localhost:" + std::to_string(server_->port()) +
                                        "/updates/linux-x86_64.json"));
  EXPECT_EQ(invoke("check_for_update").dump(),
            R"({"error":"Could not fetch a valid release JSON from the remote: The host )"
            R"(127.0.0.1 redirected to another host, localhost, which is not followed"})");
  EXPECT_EQ(server_->requests("/updates/linux-x86_64.json"), 1);
}

// Texts from the host and the archive reach an error cut and escaped; the version has a bound.
TEST_F(UpdateCommands, HostTextsInErrorsAreCutAndEscaped) {
  write_manifest(std::string(1000000, '9'), server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(),
            R"({"error":"Could not fetch a valid release JSON from the remote: the version is )"
            R"(longer than 128 characters"})");

  struct Case {
    const char* what;
    std::string code;
    std::string error;
  } cases[] = {
      {"a control sequence in a special file's name",
       "t = tarfile.TarInfo('a\\n\\x1b[2Jb'); t.type = tarfile.FIFOTYPE\n"
       "with tarfile.open(out, 'w:gz') as tf: tf.addfile(t)\n",
       "The update archive holds a special file: a\\n\\x1b[2Jb"},
      {"a long name outside the folder",
       "t = tarfile.TarInfo('../' + 'y' * 3000); t.size = 0\n"
       "with tarfile.open(out, 'w:gz', format=tarfile.PAX_FORMAT) as tf: tf.addfile(t, "
       "io.BytesIO(b''))\n",
       "The update archive holds an entry outside its folder: ../" + std::string(117, 'y') + "..."},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_ / "www/dl/evil.tar.gz";
    python_archive(archive, c.code);
    auto r = updater().download_and_install(offered(server_->url("/dl/evil.tar.gz"), archive));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
  }
}

// A body shorter than its announced length says so, whatever the connection's last word, is not
// taken for a bad signature and is fetched once.
TEST_F(UpdateCommands, ATruncatedDownloadEndedEarly) {
  fs::path archive = make_archive("vortle-1.0.4.tar.gz");
  write_manifest("1.0.4", server_->url("/announce/100000/1/3"), primary_->sign(archive));
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  EXPECT_EQ(
      invoke("install_update").dump(),
      R"({"error":"The download from 127.0.0.1 ended early: 12288 of 100000 bytes arrived"})");
  EXPECT_EQ(server_->requests("/announce/100000/1/3"), 1);
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

// Each archive is fetched only where a download can change the answer: a release signed with the
// recovery key goes to it at once; one signed with neither key is fetched once, for the
// configured key, and the fresh check's signature, naming neither, ends it without a second.
TEST_F(UpdateCommands, AnArchiveIsFetchedOnlyWhereItCanChangeTheAnswer) {
  const std::string path = "/dl/vortle-1.0.4.tar.gz";
  ASSERT_TRUE(offer(*recovery_).contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_EQ(read_text(program_), kNewProgram);
  EXPECT_EQ(server_->requests(path), 1);
  EXPECT_EQ(server_->requests("/updates/linux-x86_64.json"), 1) << "no second check";

  write_text(program_, "old program\n");
  ASSERT_TRUE(offer(*stranger_).contains("ok"));
  const std::string different =
      "The signature was created with a different key than the one provided";
  EXPECT_EQ(
      invoke("install_update")["error"].get<std::string>(),
      "Update signature invalid (primary key: " + different + "; recovery key: " + different + ")");
  EXPECT_EQ(server_->requests(path), 2);
  EXPECT_EQ(read_text(program_), "old program\n");
}

// A write that fails while unpacking says the system's reason.
TEST_F(UpdateCommands, AFailedUnpackingWriteSaysWhy) {
  const fs::path archive = make_archive("big.tar.gz", "#!/bin/sh\n" + std::string(4 << 20, '#'));
  const fs::path dest = dir_ / "unpacked";
  fs::create_directories(dest);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Files may grow to 1 MiB only: the write past it fails with EFBIG, not a signal.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = up::unpack_archive(archive, dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update could not be unpacked: File too large: vortle");
}

}  // namespace
