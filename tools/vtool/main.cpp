// vtool: makes the engine observable during development. Not part of the product.
#include <cstdio>

#include "command.h"

namespace vtool {
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> r;
  return r;
}
}  // namespace vtool

int main(int argc, char** argv) {
  auto& reg = vtool::registry();
  if (argc < 2 || !reg.contains(argv[1])) {
    std::fprintf(stderr, "usage: vtool COMMAND ...\n");
    for (auto& [name, c] : reg) std::fprintf(stderr, "  vtool %s\n", c.usage.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // Asked for help, a command shows its usage rather than taking the word for a path.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::printf("usage: vtool %s\n", reg.at(argv[1]).usage.c_str());
      return 0;
    }
  }
  return reg.at(argv[1]).run(args);
}
