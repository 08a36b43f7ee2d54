// The native dialogs on GTK: the message dialog of the page, the file and folder pickers behind
// DialogService. A canned-answer stand-in replaces every dialog when VORTLE_DIALOG_ANSWERS is set,
// so tests drive the same code paths without a person at the screen.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/app/app_state.h"
#include "lib/shell/shell.h"

namespace vortle::window {

using app::Json;

// VORTLE_DIALOG_ANSWERS: a JSON array, one element per dialog in the order they open. For a
// picker: null (cancelled) or an array of paths; for a message: true (OK) or false. When the
// answers run out a dialog is cancelled. VORTLE_DIALOG_LOG: a file that gets one JSON line per
// dialog describing what it would have shown.
class DialogStandIn {
 public:
  // None when VORTLE_DIALOG_ANSWERS is not set.
  static std::shared_ptr<DialogStandIn> from_environment();
  explicit DialogStandIn(Json answers, std::string log_path = {});

  // Logs the dialog and answers the next canned answer (null when they ran out).
  Json answer(const Json& shown);

 private:
  std::mutex mutex_;
  std::deque<Json> answers_;
  std::string log_path_;
};

// Folder entries of a picker's answer as absolute paths, in the dialog's order.
std::vector<std::string> chooser_paths(GtkFileChooser* chooser);

class GtkDialogs final : public app::DialogService {
 public:
  explicit GtkDialogs(std::shared_ptr<DialogStandIn> stand_in = nullptr)
      : stand_in_(std::move(stand_in)) {}

  // Main thread: the window dialogs are kept above.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  // Any thread; each blocks until the dialog on the main thread is closed.
  app::PickResult pick_files(app::Shell& shell, const std::optional<std::string>& title,
                             const std::vector<app::FileFilter>& filters, bool multiple) override;
  app::PickResult pick_directories(app::Shell& shell,
                                   const std::optional<std::string>& title) override;

  // Main thread: a message dialog that does not block the caller. args: message, title, kind
  // ("info", "warning", "error") and buttons ({ok, cancel} labels of a question; absent: one OK).
  // `done` gets the pressed button's label; a question closed without a button answers cancel.
  void message(const Json& args, std::function<void(Json)> done);

 private:
  // The main-thread parts.
  app::PickResult run_files_and_folders(const std::optional<std::string>& title);
  app::PickResult run_chooser(GtkFileChooserAction action, const std::optional<std::string>& title,
                              const std::vector<app::FileFilter>& filters, bool multiple);
  app::PickResult canned(const Json& shown);
  app::PickResult on_main(app::Shell& shell, std::function<app::PickResult()> body);

  std::shared_ptr<DialogStandIn> stand_in_;
  GtkWindow* parent_ = nullptr;
};

}  // namespace vortle::window
