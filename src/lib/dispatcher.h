// The table of named commands the web interface calls.
#pragma once

#include "lib/app_state.h"
#include "lib/shell.h"

namespace vortle::app {

// Answers the call through its responder (inline, or later from a task) and returns true for a
// name of the table; returns false without answering for any other name.
bool dispatch_command(Invocation inv, Managed& managed);

// "Command NAME not found".
std::string command_not_found(const std::string& name);

}  // namespace vortle::app
