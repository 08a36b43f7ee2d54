// Fixtures of the image tests: a temporary folder, generated JPEG files, fake tools.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "images/tools.h"
#include "qos/tool_process.h"

namespace fixtures {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vortle-img-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      (void)vortle::qos::spawn_with_qos("/bin/rm", {"-rf", path_});
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Names in a folder, "." and ".." left out.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Sets both times to `secs_ago` seconds before now.
inline void age(const std::string& p, long secs_ago) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec t{now.tv_sec - secs_ago, 0};
  const timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A tool from the system, or none.
inline std::optional<std::string> tool(const char* name) {
  vortle::images::ToolLocations where;
  auto p = vortle::images::locate_tool(where, name);
  if (!p) return std::nullopt;
  return *p;
}

// A noisy colour (or grey) picture as PPM/PGM: noise makes JPEG data that the tools can shrink.
inline std::string pnm(int w, int h, bool grey, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s =
      std::string(grey ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < (grey ? 1 : 3); ++c) {
        s += static_cast<char>(((x * 3 + y * 5 + c * 40) / 4 + static_cast<int>(rng() % 40)) & 255);
      }
    }
  }
  return s;
}

// Writes a JPEG made by cjpeg at `path`, aged two hours; false when cjpeg is missing or fails.
inline bool make_jpeg(const std::string& path, int w = 192, int h = 128, bool grey = false,
                      unsigned seed = 1, int quality = 92) {
  auto cjpeg = tool("cjpeg");
  if (!cjpeg) return false;
  const std::string src = path + ".pnm";
  write_file(src, pnm(w, h, grey, seed));
  auto run = vortle::qos::spawn_with_qos(
      *cjpeg, {"-quality", std::to_string(quality), "-outfile", path, src});
  ::unlink(src.c_str());
  if (!run || run->wait_status != 0) return false;
  age(path, 7200);
  return true;
}

// An empty file that may be executed.
inline void write_tool(const std::string& p) {
  write_file(p, "");
  ::chmod(p.c_str(), 0755);
}

// An executable shell script standing in for a tool.
inline std::string fake_tool(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string p = dir / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace fixtures
