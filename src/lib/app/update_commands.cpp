#include "lib/app/update_commands.h"

#include "lib/app/app_management.h"
#include "updates/staging.h"
#include "updates/updater.h"
#include "updates/window_module_file.h"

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
  if (program.empty()) return;
  updates::sweep_stale_staging(program.parent_path());
  // An update leaves the module of the program it replaced beside the new one.
  updates::sweep_old_window_modules(program.parent_path(), app.config->version);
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

namespace {

const char* phase_name(updates::InstallProgress::Phase phase) {
  switch (phase) {
    case updates::InstallProgress::Phase::downloading:
      return "downloading";
    case updates::InstallProgress::Phase::unpacking:
      return "unpacking";
    case updates::InstallProgress::Phase::installing:
      return "installing";
  }
  return "installing";
}

bool refused_signature(updates::UpdateError::Kind kind) {
  return kind == updates::UpdateError::Kind::signature ||
         kind == updates::UpdateError::Kind::release;
}

std::string signature_invalid(const std::string& primary, const std::string& recovery) {
  return "Update signature invalid (primary key: " + primary + "; recovery key: " + recovery + ")";
}

// Runs the install of `taken` and answers its outcome: the configured key first, the recovery key
// where it can change the answer. Each archive is downloaded at most once for each key that can
// verify it.
std::expected<void, std::string> install(Call& call, const updates::AvailableUpdate& taken,
                                         updates::InstallControl& control) {
  const BuildConfig& config = *call.managed.shell.app().config;
  auto updater = updates::Updater::create(updater_config(call, config.update_pubkey));
  if (!updater) return std::unexpected(updater.error());

  // A release signed with the recovery key goes to it at once: the configured key could only
  // refuse it, after a download.
  if (auto named = updater->signature_names_key(taken); !named) {
    auto recovery = updates::Updater::create(updater_config(call, config.update_recovery_key));
    if (recovery && recovery->signature_names_key(taken)) {
      auto done = recovery->download_and_install(taken, &control);
      if (done) return {};
      // Only a refused signature (or signed release) is a signature failure; a download,
      // unpacking or disk error is said as it is.
      if (!refused_signature(done.error().kind)) return std::unexpected(done.error().text);
      return std::unexpected(signature_invalid(named.error(), done.error().text));
    }
  }
  auto first = updater->download_and_install(taken, &control);
  if (first) return {};
  if (first.error().kind != updates::UpdateError::Kind::signature)
    return std::unexpected(first.error().text);
  const std::string primary = first.error().text;

  // One more try with the recovery key, on what a fresh check finds.
  auto recovery = updates::Updater::create(updater_config(call, config.update_recovery_key));
  if (!recovery) return std::unexpected(recovery.error());
  // The fresh check is part of the install: a cancel ends it too.
  auto again = recovery->check(&control.cancel);
  if (control.cancel.load()) return std::unexpected(updates::kUpdateCancelled);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected("Update is no longer available.");
  // A signature that does not name the recovery key cannot verify with it: no second download.
  if (auto named = recovery->signature_names_key(**again); !named)
    return std::unexpected(signature_invalid(primary, named.error()));
  auto second = recovery->download_and_install(**again, &control);
  if (second) return {};
  if (!refused_signature(second.error().kind)) return std::unexpected(second.error().text);
  return std::unexpected(signature_invalid(primary, second.error().text));
}

}  // namespace

void cmd_install_update(Call& call) {
  ChannelPtr progress;
  if (const Json* payload = std::get_if<Json>(&call.inv.payload);
      payload != nullptr && payload->is_object() && payload->contains("onProgress") &&
      !(*payload)["onProgress"].is_null()) {
    auto channel = call.args().channel("onProgress");
    if (!channel) return call.reject(channel.error());
    progress = *channel;
  }
  auto control = std::make_shared<updates::InstallControl>();
  if (progress) {
    control->on_progress = [progress](const updates::InstallProgress& p) {
      Json record = Json::object();
      record["phase"] = phase_name(p.phase);
      record["receivedBytes"] = p.received;
      record["totalBytes"] = p.total >= 0 ? Json(p.total) : Json(nullptr);
      progress->send(record);
    };
  }
  std::optional<updates::AvailableUpdate> taken;
  {
    std::lock_guard lock(call.managed.pending.mutex);
    if (call.managed.pending.installing) return call.reject("An update is being installed.");
    taken.swap(call.managed.pending.update);
    if (taken) call.managed.pending.installing = control;
  }
  if (!taken) return call.reject("No pending update. Check for updates first.");
  // The install is over before it answers: a call that follows the answer finds none running.
  auto over = [&] {
    std::lock_guard lock(call.managed.pending.mutex);
    call.managed.pending.installing.reset();
  };
  std::expected<void, std::string> outcome;
  try {
    outcome = install(call, *taken, *control);
  } catch (...) {
    over();
    throw;
  }
  over();
  if (outcome) return call.resolve(nullptr);
  call.reject(outcome.error());
}

void cmd_cancel_update(Call& call) {
  std::lock_guard lock(call.managed.pending.mutex);
  if (!call.managed.pending.installing) return call.resolve(false);
  call.managed.pending.installing->cancel.store(true);
  call.resolve(true);
}

}  // namespace vortle::app
