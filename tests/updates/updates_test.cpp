// The update commands against a real HTTPS server on the loopback address, with archives signed by
// the minisign command line.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "lib/app/headless_shell.h"
#include "update_fixture.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
namespace app = vortle::app;
using namespace vortle::test;

// The running version is 1.0.3 throughout. The signature in these manifests is just the word
// "sig", so the test also shows that a check does not verify signatures; that is left to the
// install.
TEST_F(UpdateCommands, CheckAnswersOnlyANewerVersion) {
  write_manifest("1.0.4", server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(),
            R"({"ok":{"version":"1.0.4","currentVersion":"1.0.3","notes":null}})");
  write_manifest("1.0.5", server_->url("/dl/x.tar.gz"), "sig", true);
  EXPECT_EQ(invoke("check_for_update").dump(),
            R"({"ok":{"version":"1.0.5","currentVersion":"1.0.3","notes":"Faster scans"}})");
  // The same version and two older ones answer null. The last is a prerelease of 1.0.4, which
  // ranks below 1.0.4 but above 1.0.3, so it is offered, with its prerelease and build parts kept
  // in the reported version.
  for (const char* v : {"1.0.3", "1.0.2", "0.9.9", "1.0.4-rc.1+x"}) {
    write_manifest(v, server_->url("/dl/x.tar.gz"), "sig");
    if (std::string(v) == "1.0.4-rc.1+x") {
      EXPECT_EQ(invoke("check_for_update").dump(),
                R"({"ok":{"version":"1.0.4-rc.1+x","currentVersion":"1.0.3","notes":null}})");
    } else {
      EXPECT_EQ(invoke("check_for_update").dump(), R"({"ok":null})") << v;
    }
  }
}

TEST_F(UpdateCommands, CheckFailuresRejectWithAClearText) {
  write_text(dir_ / "www/updates/linux-x86_64.json", "{not json");
  // The strings are copies, made before the loop starts to overwrite config_. With references, the
  // later rows would see the values set by the earlier ones.
  struct Case {
    const char* what;
    std::string endpoint;
    std::string ca;
    const char* contains;
  } cases[] = {
      {"malformed manifest", config_.update_endpoint, config_.update_ca_file, "valid release JSON"},
      {"server error", server_->url("/status/500/m.json"), config_.update_ca_file,
       "500 Internal Server Error"},
      {"refused connection", "https://127.0.0.1:1/updates/m.json", config_.update_ca_file,
       "127.0.0.1"},
      {"untrusted CA", config_.update_endpoint, pki_->other_ca_cert.string(), "certificate"},
  };
  // Every row sets both the endpoint and the CA, so none inherits a setting from the row before.
  // Each error has to open with the same sentence and then carry its own cause.
  for (const auto& c : cases) {
    config_.update_endpoint = c.endpoint;
    config_.update_ca_file = c.ca;
    app::Json out = invoke("check_for_update");
    ASSERT_TRUE(out.contains("error")) << c.what << ": " << out.dump();
    std::string text = out["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Could not fetch a valid release JSON from the remote")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(UpdateCommands, InstallsWithTheConfiguredKey) {
  // The offer runs a check, and a successful check leaves the pending update that install_update
  // takes.
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_EQ(read_text(program_), kNewProgram);
  EXPECT_TRUE(strays().empty());
  // The update was taken: a second install needs a new check.
  EXPECT_EQ(invoke("install_update").dump(),
            R"({"error":"No pending update. Check for updates first."})");
}

TEST_F(UpdateCommands, InstallsWithTheRecoveryKeyAfterTheRetry) {
  // The primary key does not match this signature, so success here means the recovery key was
  // tried after it.
  ASSERT_TRUE(offer(*recovery_).contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_EQ(read_text(program_), kNewProgram);
}

// A release the recovery key verifies but that cannot be installed says why, not that its
// signature was refused.
TEST_F(UpdateCommands, ARecoverySignedReleaseThatCannotStartSaysWhy) {
  // The signature is good and only the content is wrong, so the error has to come from the look at
  // the program, after verification.
  ASSERT_TRUE(offer(*recovery_, "plain text, not a program\n").contains("ok"));
  const std::string error = invoke("install_update")["error"].get<std::string>();
  EXPECT_TRUE(
      error.starts_with("The update's program is neither a program for this system nor a "
                        "script"))
      << error;
  EXPECT_EQ(read_text(program_), "old program\n");
}

TEST_F(UpdateCommands, RefusesAnArchiveSignedWithNeitherKey) {
  // The check still succeeds, because a wrong signature comes to light only when the archive is
  // installed.
  ASSERT_TRUE(offer(*stranger_).contains("ok"));
  app::Json out = invoke("install_update");
  // Both attempts are named in the one message, so a reader can tell that neither key matched, not
  // just the last one tried.
  EXPECT_EQ(out["error"].get<std::string>(),
            "Update signature invalid (primary key: The signature was created with a different key "
            "than the "
            "one provided; recovery key: The signature was created with a different key than the "
            "one provided)");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

TEST_F(UpdateCommands, PendingUpdateFollowsTheLatestCheck) {
  // Nothing has been checked yet in this test, so there is nothing to install.
  EXPECT_EQ(invoke("install_update").dump(),
            R"({"error":"No pending update. Check for updates first."})");
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  // A check that succeeds but finds nothing newer drops the update offered before it, so the
  // install that follows has nothing to take.
  write_manifest("1.0.3", server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(), R"({"ok":null})");
  EXPECT_EQ(invoke("install_update").dump(),
            R"({"error":"No pending update. Check for updates first."})");

  // A failed check keeps the earlier update.
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  // The manifest is unreadable by the time of the install, which still succeeds: an archive signed
  // with the primary key is installed from what the earlier check stored, without reading the
  // manifest again.
  write_text(dir_ / "www/updates/linux-x86_64.json", "garbage");
  EXPECT_TRUE(invoke("check_for_update").contains("error"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
}

TEST_F(UpdateCommands, WithdrawnUpdateAndMissingArchive) {
  // The stranger's key makes the primary key's attempt fail. The expected answer shows that the
  // manifest is then read again: it now names 1.0.3, which is not newer, so the update counts as
  // withdrawn and no signature error is reported.
  ASSERT_TRUE(offer(*stranger_).contains("ok"));
  write_manifest("1.0.3", server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("install_update").dump(), R"({"error":"Update is no longer available."})");

  // The signature here is no signature at all, but the download fails first, so the 404 is what
  // gets reported.
  write_manifest("1.0.4", server_->url("/dl/missing.tar.gz"), "sig");
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(),
            R"({"error":"Download request failed with status: 404 Not Found"})");
  EXPECT_EQ(read_text(program_), "old program\n");
}

// Archives that would write outside their staging folder are refused before anything moves.
TEST_F(UpdateCommands, RefusesArchivesThatReachOutside) {
  // Each row is a line of Python, placed in a script that opens the archive before it and closes
  // it after.
  struct Case {
    const char* what;
    const char* python;  // adds members to tarfile `t`
  } cases[] = {
      {"dot-dot entry",
       "i=tarfile.TarInfo('../escaped'); d=b'x'; i.size=1; t.addfile(i, io.BytesIO(d))"},
      {"absolute entry",
       "i=tarfile.TarInfo('ABS/escaped'); d=b'x'; i.size=1; t.addfile(i, io.BytesIO(d))"},
      {"outward link",
       "i=tarfile.TarInfo('vortle'); i.type=tarfile.SYMTYPE; i.linkname='../../outside'; "
       "t.addfile(i)"},
  };
  for (const auto& c : cases) {
    std::string body = c.python;
    std::string abs = (dir_ / "abs-escaped").string();
    // The absolute path is known only at run time, so the row carries a marker of 11 characters
    // that is swapped for a path inside the test's own folder. Should the refusal ever fail, the
    // file lands there and not elsewhere on the machine.
    if (auto p = body.find("ABS/escaped"); p != std::string::npos) body.replace(p, 11, abs);
    fs::path archive = dir_ / "www/dl/evil.tar.gz";
    fs::create_directories(archive.parent_path());
    // The members are built by hand because the tar command strips a leading slash or ../ from
    // names by default, which would remove the very thing under test.
    write_text(dir_ / "evil.py", "import tarfile, io\nt=tarfile.open('" + archive.string() +
                                     "', 'w:gz', format=tarfile.GNU_FORMAT)\n" + body +
                                     "\nt.close()\n");
    run_command("python3 '" + (dir_ / "evil.py").string() + "'");
    // Signed with the primary key, so that the refusal can only come from the archive's entries
    // and not from its signature.
    write_manifest("1.0.4", server_->url("/dl/evil.tar.gz"), primary_->sign(archive));
    ASSERT_TRUE(invoke("check_for_update").contains("ok"));
    app::Json out = invoke("install_update");
    ASSERT_TRUE(out.contains("error")) << c.what;
    EXPECT_NE(out["error"].get<std::string>().find("outside"), std::string::npos) << out.dump();
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
    // This is where the dot-dot entry would land if the archive were unpacked in the install
    // folder itself.
    EXPECT_FALSE(fs::exists(dir_ / "install/../escaped")) << c.what;
    EXPECT_FALSE(fs::exists(abs)) << c.what;
  }
}

TEST_F(UpdateCommands, RefusesAnOversizedDownload) {
  // The program's 4096 equal bytes compress to very little, but the archive must still come out
  // above the 64 bytes allowed below.
  fs::path archive = make_archive("big.tar.gz", std::string(4096, 'x'));
  auto update = offered(server_->url("/dl/big.tar.gz"), archive);
  // The updater is called directly here, not through the command, because the limit is given when
  // it is built.
  auto r = updater(64).download_and_install(update);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("larger than the limit"), std::string::npos) << r.error().text;
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

// Hosts that take the connection and then never answer, never finish the handshake, or stop in
// the middle of the body: each request ends at its limit with the host's name.
TEST_F(UpdateCommands, HostsThatStallEndAtTheLimits) {
  SilentListener silent;
  fs::path archive = make_archive("vortle-1.0.4.tar.gz");
  const std::string connect = "127.0.0.1 did not complete a connection within 1 s";
  const std::string no_answer = "127.0.0.1 sent no complete header line for 1 s";
  const std::string stall = "127.0.0.1 stopped sending: no data arrived for 1 s";
  using std::chrono::seconds;
  // Each row sets the limit under test to 1 second and the other to 60. If the wrong limit ended
  // the request, the text would not match and the test would visibly drag.
  struct Case {
    const char* what;
    std::string url;
    seconds connect, stall;
    std::string contains;
  } cases[] = {
      {"no handshake", silent.url("/updates/m.json"), seconds(1), seconds(60), connect},
      {"no answer", server_->url("/silent/m.json"), seconds(60), seconds(1), no_answer},
      {"body stops", server_->url("/stall-after/5000"), seconds(60), seconds(1), stall},
  };
  for (const auto& c : cases) {
    // The check.
    config_.update_endpoint = c.url;
    // The size limit of 1 GiB is far above anything sent here, so only the time limits can end the
    // request.
    auto found = updater(1ull << 30, c.connect, c.stall).check();
    ASSERT_FALSE(found) << c.what;
    EXPECT_TRUE(found.error().starts_with("Could not fetch a valid release JSON from the remote"))
        << found.error();
    EXPECT_NE(found.error().find(c.contains), std::string::npos) << c.what << ": " << found.error();
    // The download.
    config_.update_endpoint = server_->url("/updates/{{target}}-{{arch}}.json");
    // The update's download address is the stalling one while the endpoint is the normal manifest
    // again, so this time the archive request is the one that hangs.
    auto update = offered(c.url, archive);
    auto r = updater(1ull << 30, c.connect, c.stall).download_and_install(update);
    ASSERT_FALSE(r) << c.what;
    // The kind separates a failed transfer from other causes; a stalled host must not be reported
    // as, say, a bad signature.
    EXPECT_EQ(r.error().kind, vortle::updates::UpdateError::Kind::download);
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos)
        << c.what << ": " << r.error().text;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

namespace {

// Reads one figure from the process's own status file. For a line such as "VmRSS:    1234 kB" the
// field name is cut off, and stoull skips the blanks and stops at the unit, giving 1234. The colon
// belongs in `field`. A field that is not there gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

}  // namespace

// An endless body is cut at the limit while the program's memory stays flat: the install runs in
// a child process, whose peak resident size is read against its size at the start.
TEST_F(UpdateCommands, EndlessDownloadIsCutAtTheLimitInFlatMemory) {
  // 192 MiB is 196608 KiB, about twice the growth allowed at the end of the test, so an updater
  // that kept the body in memory could not pass.
  constexpr std::uint64_t kLimit = 192ull << 20;
  fs::path archive = make_archive("vortle-1.0.4.tar.gz");
  // The update and the updater are made before the fork, so their memory is already part of the
  // child's starting size and only the download is measured.
  auto update = offered(server_->url("/endless/vortle.tar.gz"), archive);
  auto up = updater(kLimit);
  // The child has its own copy of the test state, so a failed expectation there would not reach
  // this process. It sends its figures through the pipe instead and the parent does the checking.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child ends with _exit, so it neither runs the fixture's cleanup, which would touch the
  // parent's files, nor carries on with the remaining tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Start the peak from the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t start = status_kib("VmRSS:");
    auto r = up.download_and_install(update);
    const std::uint64_t peak = status_kib("VmHWM:");
    // The first line is the growth in KiB, the rest is the error text. The min keeps the unsigned
    // subtraction from wrapping round should the peak read lower than the start.
    std::string report = std::to_string(peak - std::min(peak, start)) + "\n" +
                         (r ? std::string("installed") : r.error().text);
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  // The loop ends when the last write end is closed, so the parent has to close its own copy first
  // or it would wait for ever. Reading comes before waitpid, so the child cannot get stuck on a
  // full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that crashed or was killed fails here, before its report is taken apart.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  const auto nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos) << report;
  // The bound below works out at 97656 KiB, well under the 196608 KiB of the body that gets
  // through before the cut.
  const std::uint64_t growth_kib = std::stoull(report.substr(0, nl));
  EXPECT_EQ(report.substr(nl + 1),
            "The download is larger than the limit of " + std::to_string(kLimit) + " bytes");
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer holds freed memory in quarantine, up to 256 MB: no bound holds there.)
  EXPECT_LT(growth_kib, 100u * 1000 * 1000 / 1024) << "peak growth in KiB";
#else
  (void)growth_kib;
#endif
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());
}

// A program that could not start is refused before anything is replaced: a file without its
// execute bit, and a bundle with no executable file in it.
TEST_F(UpdateCommands, RefusesAProgramThatCannotStart) {
  // The content is the same program that installs in the other tests; only the mode 0644 differs,
  // so the missing execute bit is the sole reason for refusal.
  fs::path archive = make_archive("vortle-1.0.4.tar.gz", kNewProgram, fs::perms(0644));
  write_manifest("1.0.4", server_->url("/dl/vortle-1.0.4.tar.gz"), primary_->sign(archive));
  ASSERT_TRUE(invoke("check_for_update").contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(),
            R"({"error":"The update's program is not executable: vortle"})");
  EXPECT_EQ(read_text(program_), "old program\n");
  EXPECT_TRUE(strays().empty());

  // An installed bundle and an update bundle whose files are all plain data.
  fs::path bundle = dir_ / "install/Vortle.app";
  write_text(bundle / "Contents/MacOS/vortle", "old bundle\n");
  fs::permissions(bundle / "Contents/MacOS/vortle", fs::perms(0755));
  fs::path src = dir_ / "src-bundle";
  write_text(src / "Vortle.app/Contents/MacOS/vortle", "new bundle\n");
  // Set explicitly, so the result does not depend on the umask: no file in this bundle has an
  // execute bit.
  fs::permissions(src / "Vortle.app/Contents/MacOS/vortle", fs::perms(0644));
  fs::path tarball = dir_ / "www/dl/bundle.tar.gz";
  // -C makes the member names start at Vortle.app and not at the full path of the source folder.
  run_command("tar -C '" + src.string() + "' -czf '" + tarball.string() + "' Vortle.app");
  write_manifest("1.0.4", server_->url("/dl/bundle.tar.gz"), primary_->sign(tarball));
  // Built by hand because this install path is the bundle, while the fixture's updater looks after
  // the single program file.
  auto u = vortle::updates::Updater::create({.endpoints = {config_.update_endpoint},
                                             .pubkey = config_.update_pubkey,
                                             .ca_file = config_.update_ca_file,
                                             .current_version = "1.0.3",
                                             .install_path = bundle});
  ASSERT_TRUE(u);
  auto found = u->check();
  // Two levels: the outer value says that the check worked, the inner one that it found an update.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(found && *found);
  auto r = u->download_and_install(**found);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The update's bundle holds no program that can start: Vortle.app");
  EXPECT_EQ(read_text(bundle / "Contents/MacOS/vortle"), "old bundle\n");
  // The test itself put the bundle into the install folder, so it is listed as a stray. It must be
  // the only one, with no staging folder left beside it.
  EXPECT_EQ(strays(), std::vector<fs::path>{bundle});
}

// The user is told that updates are off, in words that name no build setting.
TEST_F(UpdateCommands, ABuildWithoutReleaseKeysSaysSo) {
  // A newer version is on offer and the endpoint works, so the refusal can only come from this
  // setting.
  config_.update_placeholder_keys = true;
  write_manifest("1.0.4", server_->url("/dl/x.tar.gz"), "sig");
  EXPECT_EQ(invoke("check_for_update").dump(),
            R"({"error":"Updates are turned off in this version."})");
}

// Signatures made by minisign itself, against each cause of refusal.
TEST_F(UpdateCommands, MinisignVerification) {
  namespace up = vortle::updates;
  fs::path file = dir_ / "msg";
  // The file signed by minisign and `msg` below must hold the same bytes, since the signature is
  // made over the one and checked over the other.
  write_text(file, "payload");
  std::string sig = primary_->sign(file);
  auto key = up::parse_minisign_key(primary_->pub_base64());
  ASSERT_TRUE(key);
  std::string msg = "payload";
  // The span only points into the string. A temporary may be passed, as further down, because it
  // lives until the end of the whole expression.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(up::verify_minisign(bytes(msg), sig, *key));
  // Legacy (not prehashed) signatures verify too.
  run_command("minisign -S -l -s '" + primary_->sec.string() + "' -m '" + file.string() + "' -x '" +
              (dir_ / "legacy.minisig").string() + "' 2>&1");
  EXPECT_TRUE(up::verify_minisign(bytes(msg), base64_of_file(dir_ / "legacy.minisig"), *key));

  // One letter differs while the key is the right one, so this gets past the comparison of keys
  // and fails on the signature itself.
  EXPECT_EQ(up::verify_minisign(bytes(std::string("payloaD")), sig, *key).error(),
            "The signature verification failed");
  auto other = up::parse_minisign_key(stranger_->pub_base64());
  EXPECT_EQ(up::verify_minisign(bytes(msg), sig, *other).error(),
            "The signature was created with a different key than the one provided");
  // A trusted comment changed after signing.
  std::string text = *up::base64_decode(sig);
  std::string forged = text;
  // The search text is 18 characters long with its newline, so the replacement starts at the
  // comment's first letter and turns "vort" into "evil". The newline also keeps the search from
  // matching inside "untrusted comment: " on the first line.
  forged.replace(forged.find("\ntrusted comment: ") + 18, 4, "evil");
  // The forged text is passed as it stands, not in base64, so this also shows that a signature is
  // accepted in its plain form.
  EXPECT_EQ(up::verify_minisign(bytes(msg), forged, *key).error(),
            "The trusted comment's signature verification failed");
  EXPECT_TRUE(up::verify_minisign(bytes(msg), "bm90IGEgc2lnbmF0dXJl", *key)
                  .error()
                  .starts_with("malformed signature"));
  EXPECT_TRUE(up::parse_minisign_key("AAAA").error().starts_with("malformed public key"));
}

// The file form of verification reads in pieces; both of minisign's forms over a file of several
// pieces, and a file changed in its last piece.
TEST_F(UpdateCommands, MinisignVerificationOfAFile) {
  namespace up = vortle::updates;
  fs::path file = dir_ / "big";
  // 3 MiB and 12345 bytes, 3158073 in all, so the size is not a round number of MiB and the end of
  // the file falls short of a full one.
  std::string data(3 * (1 << 20) + 12345, '\0');
  // The fixed seed gives the same file on every run.
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  write_text(file, data);
  auto key = up::parse_minisign_key(primary_->pub_base64());
  ASSERT_TRUE(key);
  // Without -l minisign signs a hash of the file; with it, the file itself. The second signature
  // gets a name of its own, so neither overwrites the other.
  std::string prehashed = primary_->sign(file);
  run_command("minisign -S -l -s '" + primary_->sec.string() + "' -m '" + file.string() + "' -x '" +
              (dir_ / "legacy.minisig").string() + "' 2>&1");
  std::string legacy = base64_of_file(dir_ / "legacy.minisig");
  for (const std::string* sig : {&prehashed, &legacy}) {
    EXPECT_TRUE(up::verify_minisign_file(file, *sig, *key));
  }
  // Changes a single bit of the last byte. The signatures stay those of the old content, so a
  // reader that stopped early would wrongly accept both.
  data.back() ^= 1;
  write_text(file, data);
  for (const std::string* sig : {&prehashed, &legacy}) {
    EXPECT_EQ(up::verify_minisign_file(file, *sig, *key).error(),
              "The signature verification failed");
  }
}

namespace {

std::string b64(const std::string& raw) {
  // The length includes the closing zero that libsodium writes: 3 raw bytes need 5, of which 4 are
  // text. The resize below cuts the string at that zero, which cannot occur inside base64 text.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

// Legacy signatures are checked from a streamed hash; the outcome must be libsodium's own over the
// whole message, for good signatures and for each way of spoiling one (a changed message, R or S,
// and S plus the group order, which a careless verifier accepts).
TEST(MinisignLegacy, StreamedVerificationMatchesLibsodium) {
  namespace up = vortle::updates;
  // Must come before any other libsodium call. It returns 1 when the library is already set up, so
  // only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  // The seed fixes the messages, the changes and the piece sizes. The key pairs come from
  // libsodium's own random source and differ from run to run.
  std::mt19937 rng(11);
  // The order of the Ed25519 group, lowest byte first, the same way S is stored in the signature.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int round = 0; round < 40; ++round) {
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    // "KEYID" and a number from 100 to 139 make exactly the 8 characters of a key id.
    const std::string id = "KEYID" + std::to_string(100 + round);
    // Lengths run from 0 to 4999, so an empty message can come up.
    std::string message(rng() % 5000, '\0');
    for (auto& c : message) c = static_cast<char>(rng());
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    // The key is 42 bytes before encoding: the two letters "Ed", the 8 of the id and the 32 of the
    // public key. The id must be the same in the signature below, or it would be refused as made
    // with a different key.
    auto key = up::parse_minisign_key("untrusted comment: k\n" +
                                      b64("Ed" + id.substr(0, 8) + std::string((char*)pk, 32)));
    ASSERT_TRUE(key);
    // 0 leaves the signature good, 1 changes the message, 2 changes R in the first 32 bytes, 3
    // changes S in the last 32, and 4 adds the group order to S.
    for (int spoil = 0; spoil < 5; ++spoil) {
      std::string m = message;
      unsigned char s[64];
      std::memcpy(s, sig, 64);
      // An empty message has nothing to change and stays good. That is why the expected result is
      // asked of libsodium below and not derived from `spoil`.
      if (spoil == 1 && !m.empty()) m[rng() % m.size()] ^= 0x20;
      if (spoil == 2) s[rng() % 32] ^= 1;
      // The offset goes up to 30, so the top byte of S, at index 63, is left alone.
      if (spoil == 3) s[32 + rng() % 31] ^= 1;
      if (spoil == 4) {
        // Adds two 32-byte numbers from the lowest byte up. A byte 0x20 plus 0xed gives 0x10d:
        // 0x0d is stored and 1 is carried. S is below the order, which is itself below 2^253, so
        // nothing is carried out of the last byte.
        for (int i = 0, carry = 0; i < 32; ++i) {
          int v = s[32 + i] + order[i] + carry;
          s[32 + i] = static_cast<unsigned char>(v);
          carry = v >> 8;
        }
      }
      const std::string comment = "t";
      unsigned char global[64];
      // The second signature covers the first one and the trusted comment. It is made anew over
      // the spoiled bytes, so it stays good and the outcome rests on the message's signature
      // alone.
      std::string signed_text = std::string((char*)s, 64) + comment;
      crypto_sign_detached(global, nullptr,
                           reinterpret_cast<const unsigned char*>(signed_text.data()),
                           signed_text.size(), sk);
      const std::string text =
          "untrusted comment: s\n" + b64("Ed" + id.substr(0, 8) + std::string((char*)s, 64)) +
          "\ntrusted comment: " + comment + "\n" + b64(std::string((char*)global, 64)) + "\n";
      // The reference answer, from libsodium over the whole message at once.
      const bool expected =
          crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                      pk) == 0;
      auto v = up::MinisignVerifier::start(text, *key);
      ASSERT_TRUE(v);
      // In uneven pieces, as a download arrives.
      std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
      while (!rest.empty()) {
        // Pieces of 1 to 700 bytes, the last one cut to what is left. An empty message never
        // enters the loop, so finish is then called without any update.
        std::size_t n = std::min<std::size_t>(rest.size(), 1 + rng() % 700);
        v->update(rest.first(n));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(v->finish().has_value(), expected) << "round " << round << " spoil " << spoil;
      // Pins down the reference at both ends: the untouched signature must pass and the one with
      // the order added must fail. Otherwise two verifiers that are wrong in the same way would
      // still agree.
      if (spoil == 0) {
        EXPECT_TRUE(expected);
      }
      if (spoil == 4) {
        EXPECT_FALSE(expected);
      }
    }
  }
}

TEST(SemVer, ComparesByPrecedence) {
  namespace up = vortle::updates;
  // Lowest first. A prerelease comes before its release, a longer one after its own prefix (alpha,
  // alpha.1), numbers before words (alpha.1, alpha.beta), and numbers compare by value, so beta.2
  // comes before beta.11.
  const char* ordered[] = {"0.9.9",        "1.0.3-alpha",   "1.0.3-alpha.1", "1.0.3-alpha.beta",
                           "1.0.3-beta.2", "1.0.3-beta.11", "1.0.3-rc.1",    "1.0.3",
                           "1.0.4",        "1.1.0",         "2.0.0"};
  // Only neighbours are compared, each pair in both directions, so a comparison that always gave
  // the same sign would fail.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = up::parse_semver(ordered[i]), b = up::parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(up::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(up::compare_semver(*b, *a), 0);
  }
  // A leading "v" is accepted, and build metadata after the plus sign does not count in the order.
  EXPECT_EQ(up::compare_semver(*up::parse_semver("v1.0.3+build.7"), *up::parse_semver("1.0.3")), 0);
  // Missing parts, a part that is not a number, a leading zero, empty prerelease identifiers and a
  // fourth part: each must fail to parse and not be read as some nearby version.
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0.0"}) {
    EXPECT_FALSE(up::parse_semver(bad)) << bad;
  }
}

}  // namespace
