/*
 * Runs one external tool to its end: memory is estimated from the input and taken from the shared
 * budget, the tool is spawned at the utility class, and the budget is given back. Failures come
 * out as message text that names the tool by the last component of its path. A tool that ran but
 * ended with a nonzero status is a success for run_tool; run_tool_checked turns it into an error.
 */
#include "images/tool_runner.h"

#include "images/paths.h"
#include "qos/qos.h"

namespace vortle::images {

std::string tool_name(const std::string& program) { return utf8_lossy(file_name(program)); }

std::expected<ToolOutput, qos::OsError> run_tool_task(const std::string& program,
                                                      const std::vector<std::string>& args) {
  return qos::with_utility_qos([&] { return qos::spawn_with_qos(program, args); });
}

std::expected<ToolOutput, std::string> run_tool(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& input,
                                                mem_budget::BudgetKind kind) {
  const std::string name = tool_name(program);
  const std::uint64_t mib = mem_budget::estimate_image_memory(kind, input);
  mem_budget::BudgetPermit permit =
      mem_budget::acquire_memory_budget(mem_budget::memory_budget(), mib);
  std::expected<ToolOutput, qos::OsError> out;
  // Exceptions derived from std::exception become error text here; others pass on to the caller.
  try {
    out = run_tool_task(program, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("task panicked: ") + e.what());
  }
  // The permit is needed only while the tool runs, so it goes back before the result is examined.
  permit.reset();
  if (!out) return std::unexpected("Failed to run " + name + ": " + out.error().text);
  return std::move(*out);
}

std::expected<ToolOutput, std::string> run_tool_checked(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& input,
                                                        mem_budget::BudgetKind kind) {
  auto out = run_tool(program, args, input, kind);
  if (!out) return out;
  if (out->wait_status != 0) {
    return std::unexpected(tool_name(program) + " exited with error: " + utf8_lossy(out->stderr));
  }
  return out;
}

}  // namespace vortle::images
