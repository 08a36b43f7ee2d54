// The exit statuses of the command lines that run and restore: every root a run cannot process
// is named with its reason and fails it, a folder given to the single-file restore is refused,
// and a restore run undoes the photo conversions too. vtool runs as a real child process.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "run_fixture.h"

namespace run_test {
namespace {

class CommandLine : public RunTest {
 protected:
  void TearDown() override {
    if (ro_mounted_) ::umount2((root_ / "ro").c_str(), MNT_DETACH);
    RunTest::TearDown();
  }
  struct Outcome {
    int exit = -1;
    std::string err;
  };
  Outcome vtool(const std::string& args) {
    const fs::path err = root_ / "stderr";
    const int status =
        std::system((VTOOL_EXE " " + args + " >/dev/null 2>" + err.string()).c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }
  // A JPEG from cjpeg, dated two hours back; false when cjpeg is missing.
  bool make_jpeg(const fs::path& p) {
    fs::create_directories(p.parent_path());
    const fs::path pnm = root_ / "photo.ppm";
    {
      std::ofstream out(pnm, std::ios::binary);
      out << "P6\n192 128\n255\n";
      std::mt19937 rng(5);
      for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 192; ++x)
          for (int c = 0; c < 3; ++c)
            out.put(static_cast<char>((x * 3 + y * 5 + c * 40) / 4 + static_cast<int>(rng() % 40)));
    }
    const std::string cmd =
        "cjpeg -quality 92 -outfile " + p.string() + " " + pnm.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(p, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    write_old(p, bytes.str());
    return true;
  }
  bool ro_mounted_ = false;
};

TEST_F(CommandLine, ExitStatusesOfRunAndRestore) {
  const fs::path dir = root_ / "d", file = dir / "a.txt", plain = root_ / "plain.txt";
  const std::string text = compressible(300000, 1);
  write_old(file, text);
  write_old(plain, compressible(100000, 2));
  const fs::path fifo = root_ / "pipe", missing = root_ / "no-such-folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(root_ / "ro");
    ro_mounted_ = ::mount("tmpfs", (root_ / "ro").c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
  }
  const fs::path photos = root_ / "photos", jpeg = photos / "p.jpg", jxl = photos / "p.jxl";
  const bool photo_tools = make_jpeg(jpeg) && std::system("command -v cjxl djxl >/dev/null") == 0;
  std::string jpeg_bytes;
  if (photo_tools) jpeg_bytes = read_file(jpeg);

  const std::string note = "other programs read a compressed file's compressed form";
  const struct Row {
    std::string args;
    int exit;
    std::string err;  // what standard error must hold
    bool runs = true;
  } rows[] = {
      {"run compress " + dir.string(), 0, note},
      {"run compress " + missing.string(), 1,
       missing.string() + ": No such file or directory (os error 2)\n"},
      {"run compress " + fifo.string(), 1, fifo.string() + ": Not a file or folder.\n"},
      {"run compress /dev/null", 1, "/dev/null: Not a file or folder.\n"},
      {"run compress " + (root_ / "ro").string(), 1,
       (root_ / "ro").string() + ": On a read-only volume", ro_mounted_},
      {"restore " + dir.string(), 1, dir.string() + " is a folder"},
      {"restore " + file.string(), 0, ""},
      {"restore " + plain.string(), 0, plain.string() + " was not compressed"},
      // One root that cannot be processed fails a run that did everything else.
      {"run compress " + plain.string() + " " + missing.string(), 1, "1 of 2 files failed"},
      {"run restore " + missing.string(), 1, missing.string() + ": No such file"},
      {"run compress " + photos.string() + " --images jxl", 0, "", photo_tools},
      // Undoing everything takes no flag: the converted photo is a JPEG again.
      {"run restore " + photos.string(), 0, "", photo_tools},
  };
  for (const Row& r : rows) {
    if (!r.runs) {
      std::printf("[ SKIPPED  ] %s: %s\n", r.args.c_str(),
                  root ? "the needed mount or photo tools are missing" : "needs root");
      continue;
    }
    SCOPED_TRACE(r.args);
    const Outcome o = vtool(r.args);
    EXPECT_EQ(o.exit, r.exit) << o.err;
    EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
    if (r.args.starts_with("run restore")) {
      EXPECT_EQ(o.err.find(note), std::string::npos);
    }
    if (r.args == "run compress " + photos.string() + " --images jxl") {
      EXPECT_TRUE(fs::exists(jxl) && !fs::exists(jpeg));
    }
  }
  EXPECT_EQ(read_file(file), text);
  EXPECT_FALSE(is_transparently_compressed(file.string()));
  if (photo_tools) {
    EXPECT_FALSE(fs::exists(jxl));
    EXPECT_EQ(read_file(jpeg), jpeg_bytes);
  }
}

}  // namespace
}  // namespace run_test
