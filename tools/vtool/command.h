// Subcommand registry of vtool: each cmd_*.cpp registers one subcommand at static-init time, so
// adding a subcommand touches no other file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vtool {

struct Command {
  std::string usage;  // e.g. "cat PATH"
  std::function<int(const std::vector<std::string>& args)> run;  // args after the name
};

std::map<std::string, Command>& registry();

struct Register {
  Register(const std::string& name, Command c) { registry()[name] = std::move(c); }
};

}  // namespace vtool
