// The table of named commands the web interface calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/app/app_state.h"
#include "lib/shell/shell.h"

namespace vortle::app {

// Answers the call through its responder (inline, or later from a task) and returns true for a
// name of the table; returns false without answering for any other name.
bool dispatch_command(Invocation inv, Managed& managed);

// The names of the table, in its order.
std::vector<std::string_view> command_names();

// "Command NAME not found".
std::string command_not_found(const std::string& name);

}  // namespace vortle::app
