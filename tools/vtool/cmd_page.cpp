// vtool page SOCKET JS...: runs each JS text (the body of an async function) in the page of a
// running window started with VORTLE_AUTOMATION_SOCKET=SOCKET, and prints each answer line,
// {"ok": value} or {"error": text}.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: vtool page SOCKET JS...\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (args[0].size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "vtool page: the socket path is too long\n");
    return 2;
  }
  std::memcpy(a.sun_path, args[0].c_str(), args[0].size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "vtool page: cannot connect to %s: %s\n", args[0].c_str(),
                 std::strerror(errno));
    return 1;
  }
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string line = nlohmann::json{{"js", args[i]}}.dump() + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    std::cout << answer << '\n' << std::flush;
    if (answer.rfind("{\"ok\"", 0) != 0) status = 1;
  }
  ::close(fd);
  return status;
}

const vtool::Register reg("page", {"page SOCKET JS...", run});

}  // namespace
