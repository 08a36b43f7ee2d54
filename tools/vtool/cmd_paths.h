#pragma once
// Path handling shared by the engine's subcommands.

#include <unistd.h>

#include <string>

namespace vtool {

// The engine wants absolute paths when it runs as root; the path is made absolute by text only,
// never resolved, so a link at the path stays a link.
inline std::string absolute_text(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  std::string out = cwd;
  if (out.back() != '/') out += '/';
  return out + p;
}

}  // namespace vtool
