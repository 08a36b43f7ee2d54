// vtool cat PATH: the file's bytes as the system reads them (a compressed file is decoded by the
// platform's reader), written to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "command.h"
#include "platform/file.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vtool cat PATH\n");
    return 2;
  }
  auto f = vortle::platform::open(args[0].c_str(), O_RDONLY);
  if (!f) {
    std::fprintf(stderr, "vtool cat: %s: %s\n", args[0].c_str(), std::strerror(f.error()));
    return 1;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "vtool cat: %s: %s\n", args[0].c_str(), std::strerror(n.error()));
      return 1;
    }
    if (*n == 0) return 0;
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = ::write(STDOUT_FILENO, buf.data() + done, *n - done);
      if (w <= 0) {
        std::fprintf(stderr, "vtool cat: write: %s\n", std::strerror(errno));
        return 1;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

vtool::Register r("cat", {"cat PATH", run});

}  // namespace
