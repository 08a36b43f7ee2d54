// The window's code is a module beside the program, opened by the window mode alone: the other
// modes (the root daemon among them) never map the toolkit, the web engine or their libraries.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vortle::window_loader {

// The window's entry: run_app on the module's embedded page; it ends the process.
using WindowMain = int (*)(int argc, char** argv);

// Where the module of the program at `program`, of `version`, lives: beside it, named for that
// version ("vortle-window-1.0.4.so"), so that a module of another version left or put there is
// never the one opened. A program replaced while it runs ("/dir/vortle (deleted)") still finds
// its own module in its folder.
std::filesystem::path window_module_path(const std::filesystem::path& program,
                                         std::string_view version);

// Opens the module at `path` and finds its entry. A module that cannot be opened, lacks the
// entry, or was built for another version than `version` is refused with the reason.
std::expected<WindowMain, std::string> open_window_module(const std::filesystem::path& path,
                                                          std::string_view version);

// The window mode: opens the module beside the running program and runs it. A module that cannot
// be opened is said in one line on standard error, with status 101 (a failed start).
int run_window(int argc, char** argv);

}  // namespace vortle::window_loader
