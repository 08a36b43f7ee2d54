/*
 * Each body passes the result of one helper function to the call, as its single answer or
 * rejection.
 */
#include "lib/app/service_commands.h"

#include "lib/app/task_runtime.h"
#include "lib/helper/helper_registration.h"

namespace vortle::app {

void cmd_helper_state(Call& call) { call.resolve(lib::helper_state()); }

void cmd_helper_setup(Call& call) { call.resolve(lib::helper_setup().to_json()); }

void cmd_install_helper(Call& call) {
  auto outcome = run_blocking([] { return lib::install_helper(); });
  // The outer result fails when the install threw, the inner one when it returned an error; a
  // value exists only past both.
  if (!outcome) return call.reject(outcome.error());
  if (!*outcome) return call.reject(outcome->error());
  call.resolve(**outcome);
}

void cmd_uninstall_helper(Call& call) {
  auto outcome = lib::uninstall_helper();
  if (!outcome) return call.reject(outcome.error());
  call.resolve(*outcome);
}

void cmd_get_helper_status(Call& call) { call.resolve(lib::get_helper_status()); }

}  // namespace vortle::app
