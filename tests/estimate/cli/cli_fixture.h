// A small temporary tree for the command-line and race tests.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vortle::estimate::testing {

class TempTree {
 public:
  TempTree() {
    std::string t = (std::filesystem::temp_directory_path() / "vortle-est-cli-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

  // A file of `size` bytes: text that compresses well, or pseudo-random bytes that do not.
  std::string write(const std::string& rel, std::size_t size, bool compressible = true,
                    bool old = false) {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::string data(size, '\0');
    std::uint64_t x = 0x1234567 + size;
    for (std::size_t i = 0; i < size; ++i) {
      if (compressible) {
        data[i] = "the quick brown fox jumps over the lazy dog. "[i % 45];
      } else {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x);
      }
    }
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    if (old) {
      // Older than the engine's minimum age, so the engine would compress it.
      struct timeval tv[2];
      ::gettimeofday(&tv[0], nullptr);
      tv[0].tv_sec -= 7200;
      tv[1] = tv[0];
      ::utimes(p.c_str(), tv);
    }
    return p.string();
  }

 private:
  std::string root_;
};

}  // namespace vortle::estimate::testing
