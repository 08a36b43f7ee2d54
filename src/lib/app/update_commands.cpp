#include "lib/app/update_commands.h"

#include "lib/app/app_management.h"
#include "updates/staging.h"
#include "updates/updater.h"

namespace vortle::app {

namespace {

updates::UpdaterConfig updater_config(const Call& call, const std::string& pubkey) {
  const AppHandle& app = call.managed.shell.app();
  return updates::UpdaterConfig{
      .endpoints = {app.config->update_endpoint},
      .pubkey = pubkey,
      .ca_file = app.config->update_ca_file,
      .current_version = app.config->version,
      .install_path = program_path(app),
      .placeholder_keys = app.config->update_placeholder_keys,
  };
}

}  // namespace

void sweep_update_staging(const AppHandle& app) {
  const auto program = program_path(app);
  if (!program.empty()) updates::sweep_stale_staging(program.parent_path());
}

void cmd_check_for_update(Call& call) {
  auto updater = updates::Updater::create(
      updater_config(call, call.managed.shell.app().config->update_pubkey));
  if (!updater) return call.reject(updater.error());
  auto found = updater->check();
  if (!found) return call.reject(found.error());
  Json answer = nullptr;
  if (*found) {
    answer = Json::object();
    answer["version"] = (*found)->version;
    answer["currentVersion"] = (*found)->current_version;
    answer["notes"] = (*found)->notes ? Json(*(*found)->notes) : Json(nullptr);
  }
  {
    std::lock_guard lock(call.managed.pending.mutex);
    call.managed.pending.update = std::move(*found);
  }
  call.resolve(answer);
}

void cmd_install_update(Call& call) {
  std::optional<updates::AvailableUpdate> taken;
  {
    std::lock_guard lock(call.managed.pending.mutex);
    taken.swap(call.managed.pending.update);
  }
  if (!taken) return call.reject("No pending update. Check for updates first.");
  const BuildConfig& config = *call.managed.shell.app().config;
  auto updater = updates::Updater::create(updater_config(call, config.update_pubkey));
  if (!updater) return call.reject(updater.error());
  auto first = updater->download_and_install(*taken);
  if (first) return call.resolve(nullptr);
  if (first.error().kind != updates::UpdateError::Kind::signature)
    return call.reject(first.error().text);
  const std::string primary = first.error().text;

  // One more try with the recovery key, on what a fresh check finds.
  auto recovery = updates::Updater::create(updater_config(call, config.update_recovery_key));
  if (!recovery) return call.reject(recovery.error());
  auto again = recovery->check();
  if (!again) return call.reject(again.error());
  if (!*again) return call.reject("Update is no longer available.");
  auto second = recovery->download_and_install(**again);
  if (second) return call.resolve(nullptr);
  call.reject("Update signature invalid (primary key: " + primary +
              "; recovery key: " + second.error().text + ")");
}

}  // namespace vortle::app
