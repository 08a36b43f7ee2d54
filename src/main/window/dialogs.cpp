#include "main/window/dialogs.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>

namespace vortle::window {

using app::PickResult;

std::shared_ptr<DialogStandIn> DialogStandIn::from_environment() {
  const char* answers = std::getenv("VORTLE_DIALOG_ANSWERS");
  if (answers == nullptr) return nullptr;
  Json parsed = Json::parse(answers, nullptr, false);
  if (!parsed.is_array()) parsed = Json::array();
  const char* log = std::getenv("VORTLE_DIALOG_LOG");
  return std::make_shared<DialogStandIn>(std::move(parsed), log ? log : "");
}

DialogStandIn::DialogStandIn(Json answers, std::string log_path) : log_path_(std::move(log_path)) {
  for (auto& a : answers) answers_.push_back(std::move(a));
}

Json DialogStandIn::answer(const Json& shown) {
  std::lock_guard lock(mutex_);
  if (!log_path_.empty()) {
    // The temporary stream is closed at the end of this statement, so the line has left the
    // stream's buffer before the answer is used.
    std::ofstream(log_path_, std::ios::app) << shown.dump() << "\n";
  }
  // Becomes JSON null, which canned reads as cancelled and message as neither true nor false.
  if (answers_.empty()) return nullptr;
  Json a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::vector<std::string> chooser_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f != nullptr; f = f->next) {
    // Entries without a local path (remote locations) are left out.
    if (char* path = g_file_get_path(G_FILE(f->data))) {
      char* text = g_filename_display_name(path);  // invalid UTF-8 becomes U+FFFD
      out.emplace_back(text);
      g_free(text);
      g_free(path);
    }
  }
  // The list and one reference to each file in it belong to the caller, entries without a local
  // path included.
  g_slist_free_full(files, g_object_unref);
  return out;
}

namespace {

// The one answer of a main-thread dialog. Closed without an answer when the task is dropped
// unrun (the loop ended first).
struct AnswerBox {
  // Guards both the answer and the closed flag.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<PickResult> answer;
  bool closed = false;

  // The first answer stays; a later one is dropped.
  void give(PickResult r) {
    std::lock_guard lock(mutex);
    if (!answer) answer = std::move(r);
    cv.notify_all();
  }
  // Also runs after a normal answer, which it leaves in place.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
};

// Closes the box when its last holder goes, whether the closure that holds it ran or was destroyed
// unrun. It cannot be copied, since the end of a copy would close the box too early.
struct CloseOnDrop {
  explicit CloseOnDrop(std::shared_ptr<AnswerBox> b) : box(std::move(b)) {}
  CloseOnDrop(const CloseOnDrop&) = delete;
  CloseOnDrop& operator=(const CloseOnDrop&) = delete;
  ~CloseOnDrop() { box->close(); }
  std::shared_ptr<AnswerBox> box;
};

Json filters_json(const std::vector<app::FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

// Marks even an empty list as chosen. The real dialogs therefore call it only when there are paths
// and otherwise keep the default result.
PickResult chosen_or_cancelled(std::vector<std::string> paths) {
  PickResult r;
  r.kind = PickResult::Kind::chosen;
  r.paths = std::move(paths);
  return r;
}

}  // namespace

// Runs body on the main thread and blocks until it has answered. Called from inside the loop's own
// thread, the hand-off runs body at once, so the answer is already in the box when the wait
// begins.
PickResult GtkDialogs::on_main(app::Shell& shell, std::function<PickResult()> body) {
  auto box = std::make_shared<AnswerBox>();
  auto guard = std::make_shared<CloseOnDrop>(box);
  if (!shell.run_on_main([guard, body = std::move(body)] { guard->box->give(body()); })) {
    return PickResult{PickResult::Kind::failed, {}, "The event loop has ended."};
  }
  // The queued closure must hold the last reference. If this one were kept, a task dropped unrun
  // would never close the box and the wait below would not end.
  guard.reset();
  std::unique_lock lock(box->mutex);
  box->cv.wait(lock, [&] { return box->answer.has_value() || box->closed; });
  // Looked at before the closed flag, because after a normal run both can be set.
  if (box->answer) return std::move(*box->answer);
  return PickResult{PickResult::Kind::failed, {}, "receiving on a closed channel"};
}

PickResult GtkDialogs::pick_files(app::Shell& shell, const std::optional<std::string>& title,
                                  const std::vector<app::FileFilter>& filters, bool multiple) {
  // Folders can be picked along with files only here: several entries allowed and no filter given.
  // With even one filter the plain file chooser is used.
  if (multiple && filters.empty()) {
    return on_main(shell, [this, title] { return run_files_and_folders(title); });
  }
  return on_main(shell, [this, title, filters, multiple] {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, multiple);
  });
}

PickResult GtkDialogs::pick_directories(app::Shell& shell,
                                        const std::optional<std::string>& title) {
  PickResult r = on_main(shell, [this, title] {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, true);
  });
  // The folder picker reports no errors of its own.
  if (r.kind == PickResult::Kind::failed) return PickResult{};
  return r;
}

// Null or any other non-array gives the same default result as a cancelled dialog. Elements that
// are not strings are skipped: ["/a", 5] gives "/a" alone, and [] counts as chosen with no paths.
PickResult GtkDialogs::canned(const Json& shown) {
  Json a = stand_in_->answer(shown);
  if (!a.is_array()) return PickResult{};
  std::vector<std::string> paths;
  for (const auto& p : a) {
    if (p.is_string()) paths.push_back(p.get<std::string>());
  }
  return chosen_or_cancelled(std::move(paths));
}

// GTK 3's own chooser picks either files or folders. This one is a file chooser widget in open
// mode inside a dialog of our own, whose Open button takes the selection as it stands, folders
// included; activating a folder still enters it.
PickResult GtkDialogs::run_files_and_folders(const std::optional<std::string>& title) {
  if (stand_in_) {
    return canned(Json{{"dialog", "filesAndFolders"},
                       {"title", title ? Json(*title) : Json(nullptr)},
                       {"files", true},
                       {"folders", true},
                       {"multiple", true},
                       {"createFolders", false}});
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      title ? title->c_str() : "Open", parent_,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 760, 520);
  GtkWidget* chooser = gtk_file_chooser_widget_new(GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // The swapped connection passes the dialog as the handler's first argument. Activating a file
  // thus answers the dialog as the Open button does.
  g_signal_connect_swapped(
      chooser, "file-activated",
      G_CALLBACK((+[](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_ACCEPT); })), dialog);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(area), chooser, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  PickResult r;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Read before the dialog is destroyed, since the chooser is its child and goes with it.
    auto paths = chooser_paths(GTK_FILE_CHOOSER(chooser));
    if (!paths.empty()) r = chosen_or_cancelled(std::move(paths));
  }
  gtk_widget_destroy(dialog);
  return r;
}

PickResult GtkDialogs::run_chooser(GtkFileChooserAction action,
                                   const std::optional<std::string>& title,
                                   const std::vector<app::FileFilter>& filters, bool multiple) {
  const bool folders = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (stand_in_) {
    return canned(Json{{"dialog", folders ? "folders" : "files"},
                       {"title", title ? Json(*title) : Json(nullptr)},
                       {"multiple", multiple},
                       {"filters", filters_json(filters)}});
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title ? title->c_str() : nullptr, parent_, action, "_Cancel", GTK_RESPONSE_CANCEL,
      folders ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without the dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // A new filter's reference is floating and the chooser takes it over, so nothing is released
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  PickResult r;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    auto paths = chooser_paths(chooser);
    if (!paths.empty()) r = chosen_or_cancelled(std::move(paths));
  }
  gtk_widget_destroy(dialog);
  return r;
}

void GtkDialogs::message(const Json& args, std::function<void(Json)> done) {
  // A key that is missing or holds something other than a string gets the fallback.
  auto text = [&](const Json& from, const char* key, const char* fallback) {
    auto it = from.find(key);
    return it != from.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  const std::string message = text(args, "message", "");
  const std::string title = text(args, "title", "Vortle");
  const std::string kind = text(args, "kind", "info");
  // A question has a pair of labels; a plain message one OK button.
  const Json buttons =
      args.contains("buttons") && args["buttons"].is_object() ? args["buttons"] : Json::object();
  const std::string ok = text(buttons, "ok", "OK");
  // An empty label means there is no second button; the code below tells a plain message from a
  // question by it.
  const std::string cancel = text(buttons, "cancel", "");
  if (stand_in_) {
    Json a = stand_in_->answer(Json{{"dialog", "message"},
                                    {"title", title},
                                    {"message", message},
                                    {"kind", kind},
                                    {"ok", ok},
                                    {"cancel", cancel}});
    // With the labels "Yes" and "No", true answers "Yes", and false or null "No". Without a cancel
    // label every answer gives the OK label. The callback runs here, before message returns.
    const bool pressed_ok = a.is_boolean() ? a.get<bool>() : cancel.empty();
    done(Json(pressed_ok || cancel.empty() ? ok : cancel));
    return;
  }
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!cancel.empty())
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The page always gets an answer: a dialog destroyed with its parent counts as cancelled.
  struct Pending {
    // Emptied before it is called, so a second answer finds nothing to call.
    std::function<void(Json)> done;
    std::string ok, cancel;
    void answer(bool pressed_ok) {
      if (auto d = std::exchange(done, nullptr))
        d(Json(pressed_ok || cancel.empty() ? ok : cancel));
    }
  };
  // Owned by the signal connection from here on and deleted when that connection is torn down.
  auto* pending = new Pending{std::move(done), ok, cancel};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK((+[](GtkDialog* d, int response, gpointer data) {
        // Must come before the destroy, which tears down the connection and would otherwise answer
        // as cancelled first.
        static_cast<Pending*>(data)->answer(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      })),
      pending,
      +[](gpointer data, GClosure*) {
        auto* p = static_cast<Pending*>(data);
        // Does nothing after a button's answer; it counts when the dialog goes away without a
        // response.
        p->answer(false);
        delete p;
      },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace vortle::window
