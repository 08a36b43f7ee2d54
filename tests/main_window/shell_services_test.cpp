// The services around the window: dialog hand-offs to the main thread, the App Management panel,
// restarting from the recorded path, and start-up without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "display.h"
#include "main/window/dialogs.h"
#include "main/window/gtk_shell.h"
#include "main/window/restart.h"
#include "permissions_setup/app_management_panel.h"

namespace vortle::window {
namespace {

using testing::pump_until;

// A shell whose main thread is the test's: hand-offs are kept until the test runs or drops them.
class HeldShell final : public app::Shell {
 public:
  void emit(const std::string&, const Json&) override {}
  // Called from the picking thread while the test thread reads the queue, hence the lock. False
  // means the function was not kept and will never run.
  bool run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex);
    if (ended) return false;
    held.push_back(std::move(fn));
    return true;
  }
  const app::AppHandle& app() const override { return handle; }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return held.size();
  }

  std::mutex mutex;
  std::vector<std::function<void()>> held;
  bool ended = false;
  app::AppHandle handle;
};

TEST(Dialogs, AnswersComeFromTheMainThreadHandOff) {
  // Two scripted answers: the first pick gets both paths, the second gets null, which counts as
  // cancelled.
  auto stand_in =
      std::make_shared<DialogStandIn>(Json::array({Json::array({"/a", "/b"}), nullptr}));
  GtkDialogs dialogs(stand_in);
  HeldShell shell;
  // The first three are written by the thread and read only after the join, so they need no lock.
  app::PickResult chosen, cancelled, dropped, ended;
  // Each pick blocks until its hand-off is run or destroyed, so the three reach the shell one at a
  // time and in this order.
  std::thread t([&] {
    chosen = dialogs.pick_files(shell, "Select Files", {}, true);
    cancelled = dialogs.pick_files(shell, std::nullopt, {{"Images", {"png"}}}, true);
    dropped = dialogs.pick_files(shell, "Select Files", {}, true);
  });
  for (int step = 0; step < 3; ++step) {
    // Exactly one hand-off can be waiting, since the thread can't start the next pick before this
    // one is settled.
    ASSERT_TRUE(pump_until([&] { return shell.count() == 1; }));
    std::function<void()> fn;
    {
      std::lock_guard lock(shell.mutex);
      fn = std::move(shell.held.back());
      // The queue is emptied before fn runs, because running it lets the thread queue its next
      // pick at once; a leftover entry would make the next count 2 instead of 1.
      shell.held.clear();
    }
    // On the last step fn is destroyed at the end of the loop body, and that alone must wake the
    // blocked pick with an error.
    if (step < 2) fn();  // the third is dropped unrun, as when the loop ends with it queued
  }
  t.join();
  {
    std::lock_guard lock(shell.mutex);
    shell.ended = true;
  }
  // This runs on the test's own thread, where nobody would be left to run a queued hand-off; it
  // can return only because the shell refuses.
  ended = dialogs.pick_files(shell, "Select Files", {}, true);
  EXPECT_EQ(chosen.kind, app::PickResult::Kind::chosen);
  EXPECT_EQ(chosen.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(cancelled.kind, app::PickResult::Kind::cancelled);
  EXPECT_EQ(dropped.kind, app::PickResult::Kind::failed);
  EXPECT_EQ(dropped.error, "receiving on a closed channel");
  EXPECT_EQ(ended.kind, app::PickResult::Kind::failed);
  // With the same ended shell, the directory picker is expected to report a cancel where the file
  // picker reports a failure.
  EXPECT_EQ(dialogs.pick_directories(shell, "Select Directory").kind,
            app::PickResult::Kind::cancelled);
}

TEST(Dialogs, GtkShellRefusesHandOffsOnceTheLoopHasEnded) {
  GtkShell shell(app::AppHandle{});
  std::atomic<bool> ran{false};
  // A plain bool is enough: the join orders the thread's write before the read.
  bool posted = false;
  // From another thread the work is queued (on the main thread it would run at once).
  std::thread([&] { posted = shell.run_on_main([&] { ran = true; }); }).join();
  ASSERT_TRUE(posted);
  shell.end_loop();  // queued work is now dropped unrun
  // Turns the loop long enough for the queued work to have run if it were still going to, which
  // gives the check on ran its meaning.
  testing::pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(shell.run_on_main([] {}));
}

TEST(AppManagementPanel, OneUtilityPanelWithTheTextsAndACopyOnlyIconDrag) {
  GtkShell shell(app::AppHandle{});
  const std::string bundle = (testing::scratch() / "Vortle.app").string();
  std::filesystem::create_directories(bundle);
  // Shown from elsewhere than the main thread: nothing happens.
  std::thread([&] { permissions_setup::show_app_management_panel(bundle); }).join();
  EXPECT_EQ(permissions_setup::current_app_management_panel(), nullptr);

  // Waits for the current panel to differ from the one before, not merely to exist, because on the
  // second call a panel is already up.
  auto show = [&] {
    void* before = permissions_setup::current_app_management_panel();
    ASSERT_TRUE(shell.run_on_main([&] { shell.show_app_management_panel(bundle); }));
    ASSERT_TRUE(
        pump_until([&] { return permissions_setup::current_app_management_panel() != before; }));
  };
  show();
  GtkWidget* first = GTK_WIDGET(permissions_setup::current_app_management_panel());
  // GObject sets first to null when the widget goes away, so the test can see the closing without
  // touching a dead widget.
  g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
  show();
  EXPECT_EQ(first, nullptr) << "the first panel is closed when the second is shown";
  auto* panel = GTK_WINDOW(permissions_setup::current_app_management_panel());
  ASSERT_NE(panel, nullptr);
  EXPECT_STREQ(gtk_window_get_title(panel), "Add Vortle to App Management");
  EXPECT_EQ(gtk_window_get_type_hint(panel), GDK_WINDOW_TYPE_HINT_UTILITY);
  EXPECT_FALSE(gtk_window_get_resizable(panel));
  // The size is known only after layout, so the width is polled first and the height read once it
  // has settled.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(panel)) == 450; }));
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(panel)), 220);

  std::vector<std::string> labels;
  GtkWidget* drag = nullptr;
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(panel));
  GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
  // Labels are gathered in the container's order, which the expected list relies on. The event box
  // is the draggable icon.
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_LABEL(c->data)) labels.emplace_back(gtk_label_get_text(GTK_LABEL(c->data)));
    if (GTK_IS_EVENT_BOX(c->data)) drag = GTK_WIDGET(c->data);
  }
  // Frees only the list cells; the widgets still belong to the container.
  g_list_free(children);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Drag the app icon below into the App Management list.",
                                      "Then turn on Vortle in System Settings.", "Vortle"}));
  ASSERT_NE(drag, nullptr);
  char* tip = gtk_widget_get_tooltip_text(drag);
  EXPECT_STREQ(tip, "Drag this app icon into App Management");
  g_free(tip);
  GtkTargetList* targets = gtk_drag_source_get_target_list(drag);
  ASSERT_NE(targets, nullptr);
  guint info = 0;
  EXPECT_TRUE(gtk_target_list_find(targets, gdk_atom_intern("text/uri-list", FALSE), &info));
  // Destroying the widget directly must also clear the current panel, or later callers would get a
  // dangling pointer.
  gtk_widget_destroy(GTK_WIDGET(panel));
  EXPECT_EQ(permissions_setup::current_app_management_panel(), nullptr);
}

TEST(Restart, RecordsTheRunningPathAndStartsThatPathAgain) {
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  const StartInfo info = record_start_info(1, argv);
  // The path comes from the running process, not from argv[0], which is just "test" here.
  EXPECT_EQ(info.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(info.argv, std::vector<std::string>{"test"});

  // A successful restart replaces the process image, so it is tried in a child to keep the test
  // itself running.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the shell starts, the child exits with 7; if the call returns, it exits with 1, so the
    // status tells the two apart.
    restart_process(StartInfo{"/bin/sh", {"sh", "-c", "exit 7"}});
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Nothing can be started from this path, so the call returns here, without a fork, and its text
  // must name the path.
  EXPECT_NE(
      restart_process(StartInfo{"/nonexistent/vortle", {"vortle"}}).find("/nonexistent/vortle"),
      std::string::npos);
}

}  // namespace
}  // namespace vortle::window
