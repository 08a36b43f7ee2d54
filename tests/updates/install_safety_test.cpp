// What an install leaves and what it installs: staging swept after killed and stopped installs,
// unpacking bounded, modes made safe, only programs that can start, hard links kept inside.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app/update_commands.h"
#include "update_fixture.h"
#include "updates/staging.h"

namespace {

namespace fs = std::filesystem;
namespace app = vortle::app;
using namespace vortle::test;

std::vector<fs::path> staging_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".vortle-update-")) out.push_back(e.path());
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Only staging folders of our own that no install holds are swept, at start-up and before an
// install: not a folder another install has locked, not another user's, not a file or a link
// that merely has the name.
TEST_F(UpdateCommands, StaleStagingIsSweptAndHeldStagingKept) {
  const fs::path install = program_.parent_path();
  auto stale = [&](const std::string& name) {
    write_text(install / name / "archive", std::string(1 << 20, 'x'));
    return install / name;
  };
  const fs::path killed = stale(".vortle-update-killed");
  const fs::path held = stale(".vortle-update-held");
  const fs::path theirs = stale(".vortle-update-theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  write_text(install / ".vortle-update-file", "a file\n");
  write_text(dir_ / "elsewhere/keep", "kept\n");
  fs::create_directory_symlink(dir_ / "elsewhere", install / ".vortle-update-link");
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(held / "archive"));
  EXPECT_TRUE(fs::exists(theirs / "archive"));
  EXPECT_TRUE(fs::exists(install / ".vortle-update-file"));
  EXPECT_EQ(read_text(install / ".vortle-update-link/keep"), "kept\n");

  // An install sweeps too, and leaves the held one.
  const fs::path again = stale(".vortle-update-again");
  ASSERT_TRUE(offer(*primary_).contains("ok"));
  EXPECT_EQ(invoke("install_update").dump(), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(held / "archive"));
  ::close(lock);
  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  EXPECT_FALSE(fs::exists(held));
}

// An install stopped by SIGTERM, SIGINT or SIGHUP in the middle of a download removes its staging
// folder and ends as the signal would have ended it; one killed outright leaves the folder, which
// the next start sweeps.
TEST_F(UpdateCommands, AStoppedOrKilledInstallLeavesNoStaging) {
  auto update = offered(server_->url("/trickle/100/200"), make_archive("vortle-1.0.4.tar.gz"));
  auto up = updater();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      (void)up.download_and_install(update);
      ::_exit(0);
    }
    // Wait until the download is under way.
    bool downloading = false;
    for (int i = 0; i < 400 && !downloading; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      for (const auto& s : staging_in(program_.parent_path()))
        downloading = downloading || fs::exists(s / "archive");
    }
    ASSERT_TRUE(downloading) << strsignal(sig);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
    if (sig == SIGKILL) {
      EXPECT_EQ(staging_in(program_.parent_path()).size(), 1u);
      app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
    }
    EXPECT_TRUE(staging_in(program_.parent_path()).empty()) << strsignal(sig);
    EXPECT_EQ(read_text(program_), "old program\n");
  }
}

// A child forked while an install runs inherits the stop handlers but not the install: a signal
// that ends the child leaves the parent's staging folder alone.
TEST_F(UpdateCommands, AForkedChildStoppedLeavesItsParentsStaging) {
  auto staging = vortle::updates::Staging::create(program_.parent_path());
  ASSERT_TRUE(staging) << staging.error();
  write_text(staging->path() / "archive", "downloading\n");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_text(staging->path() / "archive"), "downloading\n");
}

// Removing a staging folder goes through the folder that was checked: a folder mounted inside
// it (a bind mount shares the device) is left whole, and a folder put in its place after it was
// made is not what its end removes.
TEST_F(UpdateCommands, StagingRemovalKeepsToTheCheckedFolder) {
  const fs::path install = program_.parent_path();
  const fs::path stale = install / ".vortle-update-mounted";
  write_text(stale / "archive", "stale\n");
  fs::create_directories(stale / "inside/mnt");
  write_text(dir_ / "elsewhere/keep", "kept\n");
  if (::mount((dir_ / "elsewhere").c_str(), (stale / "inside/mnt").c_str(), nullptr, MS_BIND,
              nullptr) != 0)
    GTEST_SKIP() << "no bind mount could be made: " << std::strerror(errno);
  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  const bool kept = fs::exists(dir_ / "elsewhere/keep");
  const bool archive_left = fs::exists(stale / "archive");
  ASSERT_EQ(::umount((stale / "inside/mnt").c_str()), 0);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(archive_left);
  app::sweep_update_staging(app::AppHandle{&config_, app::AppPaths{}, program_});
  EXPECT_FALSE(fs::exists(stale));

  auto made = vortle::updates::Staging::create(program_.parent_path());
  ASSERT_TRUE(made) << made.error();
  std::optional<vortle::updates::Staging> staging(std::move(*made));
  const fs::path path = staging->path();
  write_text(path / "archive", "downloading\n");
  fs::rename(path, install / "moved");
  write_text(path / "theirs", "kept\n");
  staging.reset();
  EXPECT_EQ(read_text(path / "theirs"), "kept\n");
  EXPECT_FALSE(fs::exists(install / "moved/archive"));
}

// Unpacking stops at the bound an archive's size sets, at the entry count, at sparse files and
// at the free space, each before the entry is written.
TEST_F(UpdateCommands, UnpackingIsBounded) {
  struct Case {
    const char* what;
    std::string python;  // writes the archive `out`
    std::string error;
  } cases[] = {
      {"a bomb",
       "class Z(io.RawIOBase):\n"
       "  def __init__(s): s.left = 64 << 20\n"
       "  def readable(s): return True\n"
       "  def readinto(s, b):\n"
       "    n = min(len(b), s.left); b[:n] = bytes(n); s.left -= n; return n\n"
       "t = tarfile.open(out, 'w:gz')\n"
       "i = tarfile.TarInfo('vortle'); i.size = 64 << 20; i.mode = 0o755\n"
       "t.addfile(i, io.BufferedReader(Z())); t.close()\n",
       "The update archive unpacks to more than its limit of "},
      {"too many entries",
       "t = tarfile.open(out, 'w:gz')\n"
       "d = tarfile.TarInfo('vortle'); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)\n"
       "for n in range(9):\n"
       "  i = tarfile.TarInfo('vortle/f%d' % n); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
       "t.close()\n",
       "The update archive holds more than 8 entries"},
      {"a sparse program",
       "os.system(\"mkdir -p sparse && truncate -s 8G sparse/vortle && chmod 755 sparse/vortle\"\n"
       "          \" && tar -C sparse -S -czf '%s' vortle && rm -r sparse\" % out)\n",
       "The update archive holds a sparse file: vortle"},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_ / "www/dl/bounded.tar.gz";
    python_archive(archive, "os.chdir('" + dir_.string() + "')\n" + c.python);
    auto update = offered(server_->url("/dl/bounded.tar.gz"), archive);
    auto r = updater_with([](vortle::updates::UpdaterConfig& u) {
               u.unpack_limits.allowance = 1 << 20;
               u.unpack_limits.max_entries = 8;
             }).download_and_install(update);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.what << ": " << r.error().text;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }

  // A small volume: 16 MiB of it cannot also keep its reserve free.
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
  program_ = small / "vortle";
  write_text(program_, "old program\n");
  auto update =
      offered(server_->url("/dl/vortle-1.0.4.tar.gz"), make_archive("vortle-1.0.4.tar.gz"));
  auto r = updater().download_and_install(update);
  const std::vector<fs::path> left = strays();
  const std::string kept = read_text(program_);
  ::umount(small.c_str());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text.starts_with("The update does not fit in the free space beside the "
                                 "program ("))
      << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" bytes free, 64 MiB of them kept free): vortle"))
      << r.error().text;
  EXPECT_EQ(kept, "old program\n");
  EXPECT_TRUE(left.empty());
}

// Modes come out safe whatever the archive says: owner-writable, no setuid or setgid, nobody
// else may write.
TEST_F(UpdateCommands, InstalledModesAreMadeSafe) {
  const std::pair<mode_t, mode_t> cases[] = {
      {0777, 0755}, {04755, 0755}, {06775, 0755}, {0500, 0700}, {0711, 0711}};
  for (const auto& [packed, installed] : cases) {
    fs::path src = dir_ / "src-mode";
    fs::remove_all(src);
    write_text(src / "vortle", kNewProgram);
    write_text(src / kNewModule, kNewModuleContent);
    ASSERT_EQ(::chmod((src / "vortle").c_str(), packed), 0);
    ASSERT_EQ(::chmod((src / kNewModule).c_str(), packed), 0);
    const fs::path archive = dir_ / "www/dl/mode.tar.gz";
    fs::create_directories(archive.parent_path());
    run_command("tar -C '" + src.string() + "' -czf '" + archive.string() + "' vortle " +
                kNewModule);
    // Each case installs anew: the last case's module, kept if already there, goes first.
    write_text(program_, "old program\n");
    fs::remove(program_.parent_path() / kNewModule);
    auto r = updater().download_and_install(offered(server_->url("/dl/mode.tar.gz"), archive));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(mode_of(program_), installed) << std::oct << packed;
    EXPECT_EQ(mode_of(program_.parent_path() / kNewModule), installed) << std::oct << packed;
  }
}

// A program that could not start here is refused before anything is replaced; a real program of
// this machine installs and runs.
TEST_F(UpdateCommands, RefusesProgramsThatCannotStartHere) {
  const std::string elf = read_text("/bin/true");
  ASSERT_TRUE(elf.starts_with(ELFMAG));
  std::string other_machine = elf, other_class = elf;
  const Elf64_Half aarch64 = EM_AARCH64;
  std::memcpy(other_machine.data() + EI_NIDENT + 2, &aarch64, 2);
  other_class[EI_CLASS] = ELFCLASS32;
  const std::string data_file = (dir_ / "data-file").string();
  write_text(data_file, "not a program\n");
  // Executable, but nothing the kernel can start.
  const std::string words = (dir_ / "words").string();
  write_text(words, "just words\n");
  fs::permissions(words, fs::perms(0755));
  // The same program naming a loader that is nowhere, and with its loader's entry blanked: a
  // PIE that no loader relocates is no more a program than a library is.
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::string missing = "/lib64/ld-nowhere-x86-64.so";
  std::string no_loader = elf, unloaded = elf;
  const std::size_t at = elf.find(loader + '\0');
  ASSERT_NE(at, std::string::npos) << "this test knows the x86-64 loader only";
  no_loader.replace(at, missing.size() + 1, missing + '\0');
  Elf64_Ehdr eh{};
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const std::size_t off = eh.e_phoff + static_cast<std::size_t>(i) * sizeof ph;
    std::memcpy(&ph, elf.data() + off, sizeof ph);
    if (ph.p_type == PT_INTERP) {
      ph.p_type = PT_NULL;
      std::memcpy(unloaded.data() + off, &ph, sizeof ph);
    }
  }
  // A static PIE needs no loader and starts as it is.
  write_text(dir_ / "static.c", "int main(void) { return 0; }\n");
  int cc = -1;
  run_command("cc -static-pie -o '" + (dir_ / "static").string() + "' '" +
                  (dir_ / "static.c").string() + "' 2>&1",
              &cc);
  const std::string library = read_text("/lib/x86_64-linux-gnu/libm.so.6");
  ASSERT_TRUE(library.starts_with(ELFMAG));
  struct Case {
    const char* what;
    std::string content;
    std::string error;  // empty: installs
  } cases[] = {
      {"an ELF whose loader is missing", no_loader,
       "The update's program needs the loader " + missing +
           ", which does not exist or cannot run: vortle"},
      {"a PIE without its loader", unloaded,
       "The update's program is a shared library, not a program: vortle"},
      {"a shared library", library,
       "The update's program is a shared library, not a program: vortle"},
      {"a script for a program on no folder of the search path",
       "#!/usr/bin/env vortle-no-such-program\n",
       "The update's program is a script whose interpreter vortle-no-such-program is on no "
       "folder of the search path or cannot run: vortle"},
      // The kernel hands env the rest of the line as one name.
      {"a script whose env line has arguments without -S", "#!/usr/bin/env sh -e\nexit 0\n",
       "The update's program is a script whose interpreter sh -e is on no folder of the search "
       "path or cannot run: vortle"},
      {"a script for env with an option it cannot check", "#!/usr/bin/env -i sh\nexit 0\n",
       "The update's program is a script whose interpreter line /usr/bin/env -i sh cannot be "
       "checked: vortle"},
      {"a script for a program on the search path", "#!/usr/bin/env sh\nexit 0\n", ""},
      {"a script for env -S", "#!/usr/bin/env -S sh -e\nexit 0\n", ""},
      {"a static PIE", cc == 0 ? read_text(dir_ / "static") : elf, ""},
      {"an empty file", "", "The update's program is empty: vortle"},
      {"a script without its interpreter", "#!/no/such/interpreter\necho\n",
       "The update's program is a script whose interpreter /no/such/interpreter does not exist "
       "or cannot run: vortle"},
      {"a script whose interpreter cannot run", "#! " + data_file + " -x\n",
       "The update's program is a script whose interpreter " + data_file +
           " does not exist or cannot run: vortle"},
      {"a script whose interpreter is no program", "#!" + words + "\n",
       "The update's program is a script whose interpreter " + words +
           " does not exist or cannot run: vortle"},
      {"text", "just words\n",
       "The update's program is neither a program for this system nor a script: vortle"},
      {"an ELF for another machine", other_machine,
       "The update's program is built for another machine: vortle"},
      {"an ELF of another word size", other_class,
       "The update's program is built for another word size or byte order: vortle"},
      {"this machine's ELF", elf, ""},
  };
  for (const auto& c : cases) {
    write_text(program_, "old program\n");
    const fs::path archive = make_archive("start.tar.gz", c.content);
    auto r = updater().download_and_install(offered(server_->url("/dl/start.tar.gz"), archive));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      EXPECT_EQ(std::system(("'" + program_.string() + "'").c_str()), 0);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(read_text(program_), "old program\n") << c.what;
    EXPECT_TRUE(strays().empty()) << c.what;
  }
}

// Hard links that stay inside the archive install as links; one leading out is refused by name.
TEST_F(UpdateCommands, HardLinksStayInsideTheArchive) {
  const fs::path bundle = dir_ / "install/Vortle.app";
  write_text(bundle / "bin/vortle", "old bundle\n");
  auto bundle_updater = [&] {
    return updater_with([&](vortle::updates::UpdaterConfig& u) { u.install_path = bundle; });
  };
  fs::path src = dir_ / "src-links";
  write_text(src / "Vortle.app/bin/vortle", kNewProgram);
  fs::permissions(src / "Vortle.app/bin/vortle", fs::perms(0755));
  fs::create_hard_link(src / "Vortle.app/bin/vortle", src / "Vortle.app/bin/vortle-again");
  const fs::path archive = dir_ / "www/dl/links.tar.gz";
  fs::create_directories(archive.parent_path());
  run_command("tar -C '" + src.string() + "' -czf '" + archive.string() + "' Vortle.app");
  write_manifest("1.0.4", server_->url("/dl/links.tar.gz"), primary_->sign(archive));
  auto found = bundle_updater().check();
  ASSERT_TRUE(found && *found);
  auto r = bundle_updater().download_and_install(**found);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(fs::equivalent(bundle / "bin/vortle", bundle / "bin/vortle-again"));
  EXPECT_EQ(read_text(bundle / "bin/vortle-again"), kNewProgram);

  python_archive(archive,
                 "t = tarfile.open(out, 'w:gz')\n"
                 "d = tarfile.TarInfo('Vortle.app'); d.type = tarfile.DIRTYPE; d.mode = 0o755\n"
                 "t.addfile(d)\n"
                 "i = tarfile.TarInfo('Vortle.app/x'); i.type = tarfile.LNKTYPE\n"
                 "i.linkname = '../outside'; t.addfile(i); t.close()\n");
  write_manifest("1.0.4", server_->url("/dl/links.tar.gz"), primary_->sign(archive));
  found = bundle_updater().check();
  ASSERT_TRUE(found && *found);
  r = bundle_updater().download_and_install(**found);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "The update archive holds a hard link leading outside its folder: Vortle.app/x");
  EXPECT_EQ(read_text(bundle / "bin/vortle"), kNewProgram);
  EXPECT_EQ(strays(), std::vector<fs::path>{bundle});
}

}  // namespace

namespace {

// Makes `levels` nested folders below `top`, each with a file, through descriptors: deeper than
// any path the system takes.
void nest(const fs::path& top, int levels) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    const int f = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "deeper", 0700), 0);
    const int next = ::openat(fd, "deeper", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// However deep a staging folder goes, its install's end removes it, and so does the sweep of
// one left by a killed install. (Unmended, removal stopped at 128 levels and left the folder.)
TEST_F(UpdateCommands, AStagingFolderOfAnyDepthIsRemoved) {
  const fs::path install = program_.parent_path();
  {
    auto staging = vortle::updates::Staging::create(install);
    ASSERT_TRUE(staging) << staging.error();
    nest(staging->path(), 300);
  }
  EXPECT_TRUE(staging_in(install).empty());

  fs::create_directory(install / ".vortle-update-killed");
  nest(install / ".vortle-update-killed", 3000);
  EXPECT_EQ(vortle::updates::sweep_stale_staging(install), 1);
  EXPECT_TRUE(staging_in(install).empty());
  EXPECT_EQ(read_text(program_), "old program\n");
}

}  // namespace
