// A real drag from another program onto the real window: a small GTK drag source offering
// text/uri-list, driven with xdotool under a window manager (openbox) on the virtual display,
// dropped onto the Compress screen. What was dropped must be queued there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_process.h"
#include "display.h"
#include "pointer.h"
#include "support/shell_run.h"

extern char** environ;

namespace vortle::window::testing::drag {
namespace {

using app::Json;
namespace fs = std::filesystem;
using std::chrono::seconds;

#if defined(VORTLE_EMBEDS_REAL_PAGE)
constexpr bool kRealPage = true;
#else
constexpr bool kRealPage = false;
#endif

bool on_path(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output_of(const std::string& cmd) { return test_support::run_shell(cmd).output; }

pid_t spawn(std::vector<std::string> args, const fs::path& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return e == 0 ? pid : -1;
}

// The client area of the window titled exactly `title`, on the screen, as xdotool finds it.
std::optional<GdkRectangle> window_titled(const std::string& title) {
  const std::string id =
      output_of("xdotool search --onlyvisible --name '^" + title + "$' | head -n1");
  if (id.empty()) return std::nullopt;
  std::istringstream shell(output_of("xdotool getwindowgeometry --shell " + id));
  GdkRectangle r{-1, -1, 0, 0};
  for (std::string line; std::getline(shell, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = v;
    if (key == "Y") r.y = v;
    if (key == "WIDTH") r.width = v;
    if (key == "HEIGHT") r.height = v;
  }
  if (r.width <= 0) return std::nullopt;
  return r;
}

// A small window of this test process whose label can be dragged away as a text/uri-list.
class DragSource {
 public:
  explicit DragSource(std::string uris) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Drag source");
    gtk_window_set_default_size(GTK_WINDOW(window_), 220, 160);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Drag me"));
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&DragSource::on_get), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(&DragSource::on_end), this);
    gtk_window_move(GTK_WINDOW(window_), 10, 10);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;
  int asked() const { return asked_; }
  bool ended() const { return ended_; }

 private:
  static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                     gpointer self) {
    auto* me = static_cast<DragSource*>(self);
    ++me->asked_;
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(me->uris_.data()),
                           static_cast<gint>(me->uris_.size()));
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
    static_cast<DragSource*>(self)->ended_ = true;
  }
  std::string uris_;
  GtkWidget* window_ = nullptr;
  int asked_ = 0;
  bool ended_ = false;
};

constexpr const char* kPrelude = R"JS(
  const text = (e) => e.textContent.replace(/\s+/g, " ").trim();
  const button = (label) => [...document.querySelectorAll("button")]
      .find((b) => !b.classList.contains("tab") && text(b) === label);
  const tab = (label) => [...document.querySelectorAll("button.tab")].find((b) => text(b) === label);
)JS";

// A drag from another program onto the Compress screen of a fresh window, carried as a hand
// would (slowly, held over the queue before the button is let go) or quickly, as the first drag
// of a fresh window often is: then the page may see no drop of its own, and the shell's report of
// it must queue the paths all the same.
void drag_onto_compress_screen(bool quick) {
  const fs::path dir = scratch() / (quick ? "quick-drag" : "drag");
  fs::create_directories(dir / "home");
  const fs::path folder = dir / "Dropped folder";
  fs::create_directories(folder);
  std::ofstream(folder / "inside.txt") << std::string(100000, 'a');
  const fs::path file = dir / "dropped file.txt";
  std::ofstream(file) << std::string(50000, 'b');

  pid_t wm = spawn({"openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_GT(wm, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap_wm{wm};
  ASSERT_TRUE(pump_until([] { return window_manager_name() != "unknown"; }, seconds(30)))
      << slurp(dir / "openbox.log");

  const fs::path socket = dir / "hook.sock";
  const fs::path home = dir / "home";
  pid_t app = start_process(
      VORTLE_EXE,
      {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
       "XDG_STATE_HOME=" + (home / "state").string(),
       "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_CACHE_HOME=" + (home / "cache").string(), "VORTLE_AUTOMATION_SOCKET=" + socket.string(),
       "VORTLE_DIALOG_ANSWERS=[]", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
      dir / "output.txt");
  Reap reap_app{app};
  Hook hook(socket);
  ASSERT_TRUE(hook.connected()) << slurp(dir / "output.txt");
  hook.run_when_ready("return true");
  const Json ready = hook.wait_for(
      std::string(kPrelude) +
      "const agree = button('I Agree to the Terms'); if (agree) agree.click();"
      "const skip = button('Continue without'); if (skip) skip.click();"
      "const t = tab('Compress'); if (t && !button('Continue without')) t.click();"
      "return !!t && !button('Continue without') && !!document.querySelector('.queue-panel')");
  ASSERT_EQ(ready, (Json{{"ok", true}})) << slurp(dir / "output.txt");

  // What the shell reports of the drop, beside what the page makes of it.
  ASSERT_EQ(hook.run("window.__drops = [];"
                     "await window.__VORTLE_SHELL__.listen('drag-drop', (e) => "
                     "window.__drops.push(e.payload));"
                     // The page's own drag events, for the failure message.
                     "window.__dom = [];"
                     "for (const t of ['dragenter', 'dragover', 'dragleave', 'drop'])"
                     "  document.addEventListener(t, (e) => { if (window.__dom.at(-1) !== t)"
                     "    window.__dom.push(t + ':' + e.dataTransfer.files.length); }, true);"
                     "return true"),
            (Json{{"ok", true}}));

  // Where to drop: the middle of the queue's card, in the window's client area on the screen.
  const Json spot = hook.run(
      "const r = document.querySelector('.queue-panel').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  ASSERT_TRUE(spot.contains("ok") && spot["ok"].is_array()) << spot.dump();
  // The two windows side by side, so that neither covers the other.
  std::optional<GdkRectangle> target;
  pump_until([&] { return window_titled("Vortle").has_value(); }, seconds(20));
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Vortle$' windowmove --sync 300 40"),
            0);
  pump_until(
      [&] {
        target = window_titled("Vortle");
        return target && target->x >= 300;
      },
      seconds(10));
  ASSERT_TRUE(target);

  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  DragSource source(std::string(folder_uri) + "\r\n" + file_uri + "\r\n");
  g_free(folder_uri);
  g_free(file_uri);
  std::optional<GdkRectangle> from;
  pump_until([&] { return window_titled("Drag source").has_value(); }, seconds(20));
  ASSERT_EQ(
      std::system("xdotool search --onlyvisible --name '^Drag source$' windowmove --sync 20 300"),
      0);
  pump_until(
      [&] {
        from = window_titled("Drag source");
        return from && from->x + from->width < target->x;
      },
      seconds(10));
  ASSERT_TRUE(from);

  const int sx = from->x + from->width / 2, sy = from->y + from->height / 2;
  const int tx = target->x + spot["ok"][0].get<int>(), ty = target->y + spot["ok"][1].get<int>();
  auto n = [](int v) { return std::to_string(v); };
  // Pressed on the source, moved past the drag threshold, carried across in small steps and
  // held a moment over the queue before the button is let go, as a hand would: the page takes a
  // drop only where it saw the drag move over it.
  std::vector<std::string> steps{"xdotool", "mousemove", "--sync", n(sx),   n(sy), "sleep",
                                 "0.3",     "mousedown", "1",      "sleep", "0.3"};
  const int moves = quick ? 5 : 24;
  for (int i = 1; i <= moves; ++i) {
    for (const std::string& w :
         {std::string("mousemove"), n(sx + (tx - sx) * i / moves), n(sy + (ty - sy) * i / moves),
          std::string("sleep"), std::string(quick ? "0.02" : "0.05")})
      steps.push_back(w);
  }
  for (int i = 0; i < (quick ? 0 : 6); ++i) {
    for (const std::string& w : {std::string("mousemove"), n(tx + (i % 2 == 0 ? 3 : -3)), n(ty),
                                 std::string("sleep"), std::string("0.1")})
      steps.push_back(w);
  }
  for (const char* w : {"sleep", quick ? "0.05" : "0.5", "mouseup", "1"}) steps.push_back(w);
  pid_t drag = spawn(steps, dir / "xdotool.log");
  ASSERT_GT(drag, 0);
  Reap reap_drag{drag};
  int status = -1;
  ASSERT_TRUE(pump_until(
      [&] {
        if (::waitpid(drag, &status, WNOHANG) != drag) return false;
        reap_drag.pid = -1;  // reaped: its number may be another process's now
        return true;
      },
      seconds(60)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "xdotool.log");
  pump_until([&] { return source.ended(); }, seconds(10));
  EXPECT_GE(source.asked(), 1) << "the window never asked the source for the dragged paths";

  const Json reported =
      hook.wait_for("return window.__drops.length ? window.__drops : null", seconds(10));
  EXPECT_EQ(reported,
            (Json{{"ok", Json::array({Json{{"paths", {folder.string(), file.string()}}}})}}));

  const Json queued = hook.wait_for(
      "const paths = [...document.querySelectorAll('[data-path]')].map((e) => e.dataset.path);"
      "return paths.includes(" +
          Json(folder.string()).dump() + ") && paths.includes(" + Json(file.string()).dump() +
          ") ? paths : null",
      seconds(30));
  EXPECT_TRUE(queued.contains("ok") && queued["ok"].is_array())
      << "nothing of the drop was queued: "
      << hook.run(
                 "return [...document.querySelectorAll('[data-path]')].map((e) => "
                 "e.dataset.path).concat([document.querySelector('[role=status]')?.textContent],"
                 " window.__dom)")
             .dump();
}

bool can_drag(std::string& why) {
  if (!kRealPage) {
    why = "the executable embeds the stand-in page";
    return false;
  }
  for (const char* tool : {"xdotool", "openbox"}) {
    if (!on_path(tool)) {
      why = std::string(tool) + " is missing";
      return false;
    }
  }
  return true;
}

TEST(RealDrag, ADragFromAnotherProgramQueuesWhatWasDroppedOnTheCompressScreen) {
  std::string why;
  if (!can_drag(why)) GTEST_SKIP() << why;
  drag_onto_compress_screen(false);
}

TEST(RealDrag, AFirstQuickDragIsQueuedThoughThePageSawNoDrop) {
  std::string why;
  if (!can_drag(why)) GTEST_SKIP() << why;
  drag_onto_compress_screen(true);
}

}  // namespace
}  // namespace vortle::window::testing::drag
