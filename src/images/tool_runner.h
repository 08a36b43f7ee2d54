// Running a shipped tool for an image branch: the run's share of the memory budget first, then
// the tool at the utility class. The blocking pool of the task runtime is the calling thread
// here: these calls block until the tool has ended.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mem_budget/mem_budget.h"
#include "qos/tool_process.h"

namespace vortle::images {

using qos::ToolOutput;

// The tool's name for messages: the path's last component as text.
std::string tool_name(const std::string& program);

// The blocking job: spawn_with_qos at the utility class.
std::expected<ToolOutput, qos::OsError> run_tool_task(const std::string& program,
                                                      const std::vector<std::string>& args);

// Takes the permits for `kind` estimated on `input`, runs the tool, returns the permits. A tool
// that cannot be run: "Failed to run {tool}: {error}".
std::expected<ToolOutput, std::string> run_tool(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& input,
                                                mem_budget::BudgetKind kind);

// As run_tool; a status other than 0 is "{tool} exited with error: {stderr}".
std::expected<ToolOutput, std::string> run_tool_checked(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& input,
                                                        mem_budget::BudgetKind kind);

}  // namespace vortle::images
